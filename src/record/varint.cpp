#include "record/varint.h"

namespace vorl::record {

Result<uint64_t> get_varint(std::span<const uint8_t> data, size_t& pos) {
  uint64_t v = 0;
  size_t p = pos;
  for (int i = 0; i < 10; ++i) {
    if (p >= data.size()) return CodecError::corrupted("record image: truncated varint");
    uint8_t b = data[p++];
    if (i == 9) {
      if (b & 0x80) return CodecError::corrupted("record image: varint too long");
      v |= static_cast<uint64_t>(b & 1) << 63;
      pos = p;
      return v;
    }
    v |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
    if (!(b & 0x80)) {
      pos = p;
      return v;
    }
  }
  return CodecError::corrupted("record image: varint too long");  // not reached
}

void put_varint(std::vector<uint8_t>& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v) | 0x80);
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

}  // namespace vorl::record

namespace vorl {

std::optional<uint64_t> get_varint64(std::span<const uint8_t> data, size_t& pos) {
  uint64_t v = 0;
  size_t p = pos;
  for (int i = 0; i < 10; ++i) {
    if (p >= data.size()) return std::nullopt;
    uint8_t b = data[p++];
    if (i == 9) {
      if (b & 0x80) return std::nullopt;
      v |= static_cast<uint64_t>(b & 1) << 63;
      pos = p;
      return v;
    }
    v |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
    if (!(b & 0x80)) {
      pos = p;
      return v;
    }
  }
  return std::nullopt;
}

}  // namespace vorl
