#include "record/varint.h"

namespace vorl {

namespace {

enum class VarintEnd { ok, truncated, too_long };

// Reads at most 10 bytes into v; only the lowest bit of a tenth byte counts.
// pos moves past the varint only when it is whole.
VarintEnd read_varint(std::span<const uint8_t> data, size_t& pos, uint64_t& v) {
  v = 0;
  size_t p = pos;
  for (int i = 0; i < 10; ++i) {
    if (p >= data.size()) return VarintEnd::truncated;
    const uint8_t b = data[p++];
    if (i == 9) {
      if (b & 0x80) return VarintEnd::too_long;
      v |= static_cast<uint64_t>(b & 1) << 63;
      break;
    }
    v |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
    if (!(b & 0x80)) break;
  }
  pos = p;
  return VarintEnd::ok;
}

}  // namespace

std::optional<uint64_t> get_varint64(std::span<const uint8_t> data, size_t& pos) {
  uint64_t v;
  if (read_varint(data, pos, v) != VarintEnd::ok) return std::nullopt;
  return v;
}

namespace record {

Result<uint64_t> get_varint(std::span<const uint8_t> data, size_t& pos) {
  uint64_t v;
  switch (read_varint(data, pos, v)) {
    case VarintEnd::ok:
      return v;
    case VarintEnd::truncated:
      return CodecError::corrupted("record image: truncated varint");
    case VarintEnd::too_long:
      break;
  }
  return CodecError::corrupted("record image: varint too long");
}

void put_varint(std::vector<uint8_t>& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v) | 0x80);
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

}  // namespace record

}  // namespace vorl
