// The fixed tables of the deflate format (RFC 1951).
#pragma once

#include <array>
#include <cstdint>

namespace vorl::trevane {

// Length symbols 257..285: extra bits and base length minus 3.
inline constexpr std::array<uint8_t, 29> LENGTH_EXTRA = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                         2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
inline constexpr std::array<uint8_t, 29> LENGTH_BASE = {0,  1,  2,  3,  4,  5,  6,   7,   8,   10,
                                                        12, 14, 16, 20, 24, 28, 32,  40,  48,  56,
                                                        64, 80, 96, 112, 128, 160, 192, 224, 255};

// Distance symbols 0..29: extra bits and base distance.
inline constexpr std::array<uint8_t, 30> DIST_EXTRA = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                                       6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
inline constexpr std::array<uint16_t, 30> DIST_BASE = {1,    2,    3,    4,    5,    7,     9,     13,    17,    25,
                                                       33,   49,   65,   97,   129,  193,   257,   385,   513,   769,
                                                       1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};

// Length symbol index (symbol - 257) by stored length (length - 3); 258 is
// always symbol 285.
inline constexpr std::array<uint8_t, 256> LENGTH_SYMBOL = [] {
  std::array<uint8_t, 256> t{};
  for (uint32_t i = 0; i < 28; ++i) {
    const uint32_t end = i + 1 < 28 ? LENGTH_BASE[i + 1] : 255;
    for (uint32_t l = LENGTH_BASE[i]; l < end; ++l) t[l] = static_cast<uint8_t>(i);
  }
  t[255] = 28;
  return t;
}();

// Distance symbol by distance - 1 below 256, and by 256 + ((distance - 1) >> 7)
// above.
inline constexpr std::array<uint8_t, 512> DIST_SYMBOL = [] {
  std::array<uint8_t, 512> t{};
  auto sym = [](uint32_t d) {
    uint32_t s = 0;
    while (s + 1 < 30 && DIST_BASE[s + 1] <= d) ++s;
    return static_cast<uint8_t>(s);
  };
  for (uint32_t d = 1; d <= 256; ++d) t[d - 1] = sym(d);
  for (uint32_t i = 2; i < 256; ++i) t[256 + i] = sym((i << 7) + 1);
  return t;
}();

// The distance symbol (0..29) of a distance 1..32768.
inline uint32_t dist_symbol(uint32_t dist) {
  return dist <= 256 ? DIST_SYMBOL[dist - 1] : DIST_SYMBOL[256 + ((dist - 1) >> 7)];
}

// The order in which the code-length code's lengths are sent.
inline constexpr std::array<uint8_t, 19> CLEN_ORDER = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// Code-length symbols 16, 17, 18: extra bits and repeat-count base.
inline constexpr std::array<uint8_t, 3> CLEN_EXTRA = {2, 3, 7};
inline constexpr std::array<uint8_t, 3> CLEN_BASE = {3, 3, 11};

inline constexpr uint32_t END_OF_BLOCK = 256;
inline constexpr uint32_t MAX_DISTANCE = 32768;
inline constexpr uint32_t MAX_STORED_LEN = 65535;

}  // namespace vorl::trevane
