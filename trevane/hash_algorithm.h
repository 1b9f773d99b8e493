// The hash functions and chain kinds that the engine models, as the
// estimated parameters name them.
#pragma once

#include <cstdint>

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

}  // namespace vorl::trevane
