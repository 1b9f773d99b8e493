// The hash functions that the engine models, and the HashAlgorithm value of
// the estimated parameters that selects one of them.
//
// Each hash reads the first 3 or 4 bytes at a position (its width) and gives
// an index into a table of at most 65536 entries. All arithmetic is on
// unsigned 32-bit values; L is the little-endian 32-bit word of the four
// bytes, T the 24-bit word of the first three.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>

#include "le.h"

namespace vorl::trevane {

struct HashAlgorithm {
  enum class Kind : uint16_t {
    NoHash = 0,        // no chains (only when nothing needs predicting)
    ZlibRotating = 1,  // zlib's rolling hash with its mask and shift
    MiniZ = 2,
    Libdeflate4Fast = 3,
    Libflate4Chain = 4,
    ZlibNG = 5,
    RandomVector = 6,
    Crc32c = 7,
  };
  Kind kind = Kind::NoHash;
  uint16_t mask = 0;   // ZlibRotating only
  uint32_t shift = 0;  // ZlibRotating only

  static HashAlgorithm zlib_rotating(uint16_t mask, uint32_t shift) { return {Kind::ZlibRotating, mask, shift}; }
  static HashAlgorithm of(Kind k) { return {k, 0, 0}; }
  bool operator==(const HashAlgorithm&) const = default;
};

// zlib's rolling hash: ((((b0 << s) ^ b1) << s) ^ b2) & mask, s = shift mod 16.
struct ZlibRotatingHash {
  static constexpr uint32_t WIDTH = 3;
  uint16_t mask = 32767;
  uint32_t shift = 5;
  uint32_t operator()(const uint8_t* p) const {
    const uint32_t s = shift & 15;
    return ((((uint32_t{p[0]} << s) ^ p[1]) << s) ^ p[2]) & mask;
  }
};

// The same hash with constant shift and mask, for zlib's common settings.
template <uint32_t SHIFT, uint16_t MASK>
struct ZlibRotatingHashFixed {
  static constexpr uint32_t WIDTH = 3;
  uint32_t operator()(const uint8_t* p) const {
    return ((((uint32_t{p[0]} << SHIFT) ^ p[1]) << SHIFT) ^ p[2]) & MASK;
  }
};

// miniz: (((b1 & 15) << 8) | b0) ^ (b2 >> 1), 12 bits.
struct MiniZHash {
  static constexpr uint32_t WIDTH = 3;
  uint32_t operator()(const uint8_t* p) const { return (((uint32_t{p[1]} & 15) << 8) | p[0]) ^ (uint32_t{p[2]} >> 1); }
};

// libdeflate's 4-byte multiplicative hash, 16 bits.
struct LibdeflateHash4Fast {
  static constexpr uint32_t WIDTH = 4;
  uint32_t operator()(const uint8_t* p) const { return (load_le32(p) * 0x1E35A7BDu) >> 16; }
};

// libdeflate's 3-byte multiplicative hash, 15 bits (the table beside the
// 4-byte chain).
struct LibdeflateHash3 {
  static constexpr uint32_t WIDTH = 3;
  uint32_t operator()(const uint8_t* p) const {
    const uint32_t t = p[0] | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16);
    return (t * 0x1E35A7BDu) >> 17;
  }
};

// zlib-ng's 4-byte multiplicative hash, 16 bits.
struct ZlibNGHash {
  static constexpr uint32_t WIDTH = 4;
  uint32_t operator()(const uint8_t* p) const { return (load_le32(p) * 0x9E3779B1u) >> 16; }
};

// Three rows of 256 random 15-bit values, one per byte position.
extern const std::array<uint16_t, 768> RANDOM_VECTOR;

struct RandomVectorHash {
  static constexpr uint32_t WIDTH = 3;
  uint32_t operator()(const uint8_t* p) const {
    return RANDOM_VECTOR[p[0]] ^ RANDOM_VECTOR[256 + p[1]] ^ RANDOM_VECTOR[512 + p[2]];
  }
};

// The reflected CRC-32C (polynomial 0x82F63B78) table.
inline constexpr std::array<uint32_t, 256> CRC32C_TABLE = [] {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ ((c & 1) ? 0x82F63B78u : 0);
    t[i] = c;
  }
  return t;
}();

// A CRC-32C register run over four bytes from 0, no inversion; the low 16
// bits.
struct Crc32cHash {
  static constexpr uint32_t WIDTH = 4;
  static uint32_t full(const uint8_t* p) {
    uint32_t c = 0;
    for (int i = 0; i < 4; ++i) c = CRC32C_TABLE[(c ^ p[i]) & 255] ^ (c >> 8);
    return c;
  }
  uint32_t operator()(const uint8_t* p) const { return full(p) & 0xFFFF; }
};

}  // namespace vorl::trevane
