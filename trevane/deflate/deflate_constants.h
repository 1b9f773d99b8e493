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

// The order in which the code-length code's lengths are sent.
inline constexpr std::array<uint8_t, 19> CLEN_ORDER = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// Code-length symbols 16, 17, 18: extra bits and repeat-count base.
inline constexpr std::array<uint8_t, 3> CLEN_EXTRA = {2, 3, 7};
inline constexpr std::array<uint8_t, 3> CLEN_BASE = {3, 3, 11};

inline constexpr uint32_t END_OF_BLOCK = 256;
inline constexpr uint32_t MAX_DISTANCE = 32768;
inline constexpr uint32_t MAX_STORED_LEN = 65535;

}  // namespace vorl::trevane
