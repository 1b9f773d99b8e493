/*
 * Adapts the shared varint code to record images: failed reads become corruption errors, and
 * writes append to a vector.
 */
#include "record/varint.h"

namespace vorl::record {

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
  // Sixty-four bits in groups of seven need at most ten bytes.
  uint8_t b[10];
  out.insert(out.end(), b, vorl::put_varint(b, v));
}

}  // namespace vorl::record
