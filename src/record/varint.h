// Unsigned LEB128 varints: seven bits a byte, least significant group first,
// the high bit set on every byte but the last. This is the one reader and the
// one writer of the library: block headers, sub-stream tables, envelopes,
// containers, record images and snappy preambles all go through them.
//
// Each format bounds its varints by a byte count: 10 for 64-bit values, 5 for
// 32-bit ones, and 5 for a snappy preamble read into 64 bits. The last allowed
// byte must have its high bit clear, and a field with bits beyond the value's
// width (a 32-bit count of n + 2^32) is damage, not a value: no writer makes
// one, and reading it as n would let two encodings stand for one field.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "error.h"

namespace vorl {

enum class VarintEnd { ok, truncated, too_long };

// Reads a varint of at most `max_bytes` bytes at pos into v (T unsigned).
// pos moves past the varint only when it is whole. A last allowed byte with
// its high bit set, or with bits past T's width, is too_long.
template <class T>
inline VarintEnd read_varint(std::span<const uint8_t> data, size_t& pos, T& v,
                             unsigned max_bytes = (8 * sizeof(T) + 6) / 7) {
  constexpr unsigned WIDTH = 8 * sizeof(T);
  v = 0;
  size_t p = pos;
  for (unsigned i = 0;; ++i) {
    if (p >= data.size()) return VarintEnd::truncated;
    const uint8_t b = data[p++];
    if (i + 1 == max_bytes) {
      if (b & 0x80) return VarintEnd::too_long;
      const unsigned room = 7 * i < WIDTH ? WIDTH - 7 * i : 0;
      if (room < 7 && (b >> room) != 0) return VarintEnd::too_long;
      v |= static_cast<T>(static_cast<T>(b) << (7 * i));
      break;
    }
    v |= static_cast<T>(static_cast<T>(b & 0x7F) << (7 * i));
    if (!(b & 0x80)) break;
  }
  pos = p;
  return VarintEnd::ok;
}

// The 64-bit reader of the envelopes and containers: absent when the data
// ends first or a tenth byte is above 1.
inline std::optional<uint64_t> get_varint64(std::span<const uint8_t> data, size_t& pos) {
  uint64_t v;
  if (read_varint(data, pos, v) != VarintEnd::ok) return std::nullopt;
  return v;
}

// The 32-bit reader of block headers, sub-stream tables and the envelopes'
// 32-bit counts and lengths: at most 5 bytes, a fifth byte at most 15.
inline std::optional<uint32_t> get_varint32(std::span<const uint8_t> data, size_t& pos) {
  uint32_t v;
  if (read_varint(data, pos, v) != VarintEnd::ok) return std::nullopt;
  return v;
}

// Writes the shortest encoding of v (1 to 10 bytes) at op; returns the end.
inline uint8_t* put_varint(uint8_t* op, uint64_t v) {
  while (v >= 0x80) {
    *op++ = static_cast<uint8_t>(v) | 0x80;
    v >>= 7;
  }
  *op++ = static_cast<uint8_t>(v);
  return op;
}

// The length of v's encoding.
constexpr size_t varint_len(uint64_t v) { return v < 0x80 ? 1 : size_t(std::bit_width(v) + 6) / 7; }

}  // namespace vorl

namespace vorl::record {

// The record images' reader: 64 bits, at most 10 bytes as get_varint64.
// Fails with "record image: truncated varint" when the data ends first and
// "record image: varint too long" when a tenth byte is above 1.
Result<uint64_t> get_varint(std::span<const uint8_t> data, size_t& pos);

// Appends the shortest encoding of v (1 to 10 bytes).
void put_varint(std::vector<uint8_t>& out, uint64_t v);

}  // namespace vorl::record
