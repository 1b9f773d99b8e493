// Code tables of zstd's sequences section, the sequence table builder and
// the raw literals section.
//
// A sequence's literal length, match length - 3 and offset value are sent
// as codes through three FSE tables plus extra bits: literal lengths below
// 16 and match lengths below 35 are their own codes, longer ones share a code
// per power-of-two range; the offset code is the bit length of the offset
// value minus one.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "rezstd/fse.h"

namespace vorl::rezstd::block {

inline constexpr std::array<uint8_t, 36> LL_BITS = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1,
                                                    1, 1, 2, 2, 3, 3, 4, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
inline constexpr std::array<uint8_t, 53> ML_BITS = {0, 0, 0, 0, 0, 0, 0,  0,  0,  0,  0,  0,  0,  0,
                                                    0, 0, 0, 0, 0, 0, 0,  0,  0,  0,  0,  0,  0,  0,
                                                    0, 0, 0, 0, 1, 1, 1,  1,  2,  2,  3,  3,  4,  4,
                                                    5, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
inline constexpr std::array<int16_t, 36> LL_DEFAULT_NORM = {4, 3, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2,
                                                            2, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2,
                                                            2, 3, 2, 1, 1, 1, 1, 1, -1, -1, -1, -1};
inline constexpr std::array<int16_t, 53> ML_DEFAULT_NORM = {1, 4, 3, 2, 2, 2, 2, 2, 2, 1, 1, 1, 1, 1,
                                                            1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
                                                            1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
                                                            1, 1, 1, 1, -1, -1, -1, -1, -1, -1, -1};
inline constexpr std::array<int16_t, 29> OF_DEFAULT_NORM = {1, 1, 1, 1, 1, 1, 2, 2, 2, 1, 1, 1, 1, 1, 1,
                                                            1, 1, 1, 1, 1, 1, 1, 1, 1, -1, -1, -1, -1, -1};
constexpr uint32_t LL_DEFAULT_LOG = 6, ML_DEFAULT_LOG = 6, OF_DEFAULT_LOG = 5;
constexpr uint32_t MAX_LL = 35, MAX_ML = 52, MAX_OFF = 31, DEFAULT_MAX_OFF = 28;

// Code of a literal length below 64, and of a match-length base (match
// length - 3) below 128.
extern const std::array<uint8_t, 64> LL_CODE;
extern const std::array<uint8_t, 128> ML_CODE;

uint32_t ll_code(uint32_t lit_len);
uint32_t ml_code(uint32_t ml_base);
inline uint32_t of_code(uint32_t off_base) { return 31 - static_cast<uint32_t>(__builtin_clz(off_base)); }

enum Mode : uint8_t { MODE_PREDEFINED = 0, MODE_RLE = 1, MODE_COMPRESSED = 2, MODE_REPEAT = 3 };

// The predefined distribution of one sequence table.
struct Predefined {
  std::span<const int16_t> norm;
  uint32_t log;
  uint32_t max_symbol;
};
inline const Predefined LL_PREDEFINED{LL_DEFAULT_NORM, LL_DEFAULT_LOG, MAX_LL};
inline const Predefined OF_PREDEFINED{OF_DEFAULT_NORM, OF_DEFAULT_LOG, DEFAULT_MAX_OFF};
inline const Predefined ML_PREDEFINED{ML_DEFAULT_NORM, ML_DEFAULT_LOG, MAX_ML};

// Builds one sequence table into `slot` in the given mode, appending its
// description (mode 2) or its one code (mode 1) to `out`. `counts` may be
// changed (mode 2 takes the last code's count down by one). False when the
// description does not fit.
bool build_ctable(std::vector<uint8_t>& out, uint64_t capacity, fse::CTable& slot, uint32_t max_log, Mode mode,
                  std::span<uint32_t> counts, uint32_t max_symbol, std::span<const uint8_t> codes,
                  const Predefined& predefined, const fse::CTable& previous);

// Appends a raw literals section; false when header and literals exceed the
// capacity.
bool raw_literals(std::vector<uint8_t>& out, uint64_t capacity, std::span<const uint8_t> literals);

}  // namespace vorl::rezstd::block
