/*
 * Rebuilds a block in one pass over the tokens, with separate cursors into the extras, offsets and
 * literals sections. Each token yields its literals first, then an optional match copied from
 * earlier output. Lengths and offsets are checked before the copy they govern, so an error can
 * leave a partly written block.
 */
#include "fallback.h"

namespace vorl::fallback {

Result<size_t> decompress_fallback_raw(const x86_decompress::Sections& s, uint8_t* out, size_t capacity,
                                       const uint8_t* earliest, uint32_t raw_len, uint32_t min, uint32_t base) {
  if (capacity < raw_len) return CodecError::output_too_small(raw_len, capacity);
  size_t ext = 0, off = 0, lit = 0, pos = 0;
  const size_t before = size_t(out - earliest);
  // One byte covers 0 to 254; 255 adds a little-endian 16-bit value, so 255, 44, 1 gives 255 + 300
  // = 555.
  auto read_ext = [&](uint32_t& value) {
    if (ext >= s.extras.size()) return false;
    uint32_t x = s.extras[ext++];
    if (x == 255) {
      if (s.extras.size() - ext < 2) return false;
      x = 255 + (uint32_t(s.extras[ext]) | uint32_t(s.extras[ext + 1]) << 8);
      ext += 2;
    }
    value = x;
    return true;
  };
  for (uint8_t token : s.tokens) {
    uint32_t l = token & 7, c = (token >> 3) & 15;
    uint32_t nlit = l, nmatch = 0, x = 0;
    if (l == 7) {
      if (!read_ext(x)) return CodecError::corrupted("Insufficient extras in bitstream");
      nlit = 7 + x;
    }
    if (c == 15) {
      if (!read_ext(x)) return CodecError::corrupted("Insufficient extras in bitstream");
      nmatch = base + x;
    } else if (c != 0) {
      // With min 7, codes 1 to 14 give 7 to 20, and code 15 continues from base 21.
      nmatch = c + min - 1;
    }
    // pos never exceeds raw_len, so the subtraction cannot wrap; with raw_len within capacity,
    // this bounds both copies.
    if (uint64_t(nlit) + nmatch > raw_len - pos)
      return CodecError::corrupted("Token output exceeds declared block length");
    if (s.literals.size() - lit < nlit) return CodecError::corrupted("Literal stream overrun");
    for (uint32_t k = 0; k < nlit; ++k) out[pos++] = s.literals[lit++];
    if (nmatch) {
      if (s.offsets.size() - off < 2) return CodecError::corrupted("Insufficient match offsets in bitstream");
      // Token bit 7 is bit 16 of the offset, which reaches 131071.
      size_t offset = size_t(s.offsets[off]) | size_t(s.offsets[off + 1]) << 8 | size_t(token >> 7) << 16;
      off += 2;
      size_t available = before + pos;
      if (offset == 0 || offset > available) return CodecError::offset_out_of_bounds(offset, available);
      // out - offset may lie before out (earlier blocks): index from `earliest`.
      uint8_t* dst = out + pos;
      const uint8_t* src = earliest + (before + pos - offset);
      // Must run forward byte by byte: with offset 1, each step reads the byte just written and so
      // repeats it.
      for (uint32_t k = 0; k < nmatch; ++k) dst[k] = src[k];
      pos += nmatch;
    }
  }
  if (pos < raw_len) return CodecError::corrupted("Decompressed length mismatch");
  return size_t(raw_len);
}

}  // namespace vorl::fallback
