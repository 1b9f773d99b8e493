// Fixed-point base-2 logarithms for the encoder's cost arithmetic.
//
// Costs are compared across machines and must not depend on floating-point
// rounding, so both logarithms are pure integer code:
//  - log2_q16: log2(a) x 65536 for any a >= 1, found bit by bit by repeated
//    squaring of the mantissa (sixteen 64x64->128-bit products). The optimal
//    parser's prices and the split-point costs use it.
//  - log2_fast_q16: a cheap approximation for 32-bit values: the integer part
//    from a leading-zero count, the fraction from the 8 bits below the leading
//    one through a 256-entry table. The block-length splitter uses it.
#pragma once

#include <array>
#include <bit>
#include <cstdint>

namespace vorl::fixlog {

// FRAC[i] = floor(65536 x log2(1 + i / 256)).
extern const std::array<uint16_t, 256> FRAC;

// log2(a) x 65536, a >= 1 (0 is a broken invariant). The fraction bits are
// those of the repeated-squaring method, truncated at each step.
uint64_t log2_q16(uint64_t a);

// ((31 - z) << 16) + FRAC[8 bits after the leading one], z = leading zeros of
// x; x > 0.
inline uint32_t log2_fast_q16(uint32_t x) {
  const int z = std::countl_zero(x);
  const uint32_t top = uint32_t(x << z);  // z < 32 because x > 0
  return (uint32_t(31 - z) << 16) + FRAC[(top >> 23) & 255];
}

}  // namespace vorl::fixlog
