/*
 * Slow path of the bit reader, which tops up the register one byte at a time until a request is
 * met.
 */
#include "trevane/deflate/bit_reader.h"

namespace vorl::trevane {

bool BitReader::fill_read(uint32_t count, uint32_t& out) {
  // The register already holds the peeked bytes, so the position must pass them before another is
  // fetched.
  s_.position += s_.peeked;
  s_.peeked = 0;
  while (s_.bits_left < count) {
    if (s_.position >= input_.size()) return false;
    s_.reg |= uint64_t{input_[s_.position]} << s_.bits_left;
    s_.bits_left += 8;
    s_.position += 1;
  }
  out = static_cast<uint32_t>(s_.reg & ((uint64_t{1} << count) - 1));
  s_.reg >>= count;
  s_.bits_left -= count;
  return true;
}

vorl::Result<uint32_t, IoError> BitReader::get_fill_register(uint32_t count) {
  uint32_t v;
  if (!fill_read(count, v)) return IoError::unexpected_eof();
  return v;
}

}  // namespace vorl::trevane
