// Little-endian integers in byte buffers: the one set of loads, stores and
// appends that every format, coder and match finder of the library uses.
//
// Loads and stores go through memcpy, so they are unaligned and compile to a
// single move; the library targets x86-64, whose byte order is the stored one.
// The variable-width forms take 0 to 8 bytes (the low bytes of the value).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace vorl {

inline uint16_t load_le16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

inline uint32_t load_le32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

inline uint64_t load_le64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// The n-byte value at p, n from 0 to 8.
inline uint64_t load_le(const uint8_t* p, size_t n) {
  uint64_t v = 0;
  std::memcpy(&v, p, n);
  return v;
}

inline void store_le16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }
inline void store_le64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }

// Stores the low n bytes of v at p, n from 0 to 8.
inline void store_le(uint8_t* p, uint64_t v, size_t n) { std::memcpy(p, &v, n); }

// Appends the low n bytes of v, n from 0 to 8.
inline void append_le(std::vector<uint8_t>& out, uint64_t v, size_t n) {
  uint8_t b[8];
  std::memcpy(b, &v, 8);
  out.insert(out.end(), b, b + n);
}

}  // namespace vorl
