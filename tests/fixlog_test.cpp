// Fixed-point logarithms: the exact values costs depend on, and agreement with
// the real logarithm.
#include "fixlog.h"

#include <gtest/gtest.h>

#include <cmath>

namespace vorl::fixlog::fixlog_test {
namespace {

TEST(Log2Q16, ExactValues) {
  EXPECT_EQ(log2_q16(1), 0u);
  EXPECT_EQ(log2_q16(2), 65536u);
  EXPECT_EQ(log2_q16(3), 103872u);  // floor(65536 log2 3)
  for (unsigned e = 0; e < 64; e++) EXPECT_EQ(log2_q16(uint64_t(1) << e), e * 65536ull) << e;
  // Top of the range: the mantissa drops its lowest bit.
  EXPECT_EQ(log2_q16(~uint64_t(0)), 64u * 65536 - 1);
  EXPECT_EQ(log2_q16(3ull << 62), 63u * 65536 + (103872 - 65536));
}

// floor(65536 log2 a) from long double, or -1 where the value lies too close
// to an integer for long double to decide.
int64_t floor_q16(uint64_t a) {
  const long double v = 65536.0L * log2l((long double)a);
  const long double f = floorl(v);
  if (v - f < 1e-9L || f + 1 - v < 1e-9L) return -1;
  return int64_t(f);
}

TEST(Log2Q16, AgreesWithTheLogarithm) {
  uint64_t prev = 0, undecided = 0;
  for (uint64_t a = 1; a <= 300000; a++) {
    const uint64_t r = log2_q16(a);
    ASSERT_GE(r, prev) << a;  // non-decreasing
    prev = r;
    ASSERT_EQ(r >> 16, uint64_t(63 - std::countl_zero(a))) << a;  // integer part exact
    const int64_t f = floor_q16(a);
    if (f < 0) {
      undecided++;
      continue;
    }
    ASSERT_EQ(int64_t(r), f) << a;
  }
  EXPECT_LT(undecided, 40u);
  // Sparse samples over the whole 64-bit range.
  uint64_t x = 1;
  for (int i = 0; i < 20000; i++) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    const uint64_t a = x >> (i % 60);
    if (!a) continue;
    const int64_t f = floor_q16(a);
    if (f >= 0) {
      ASSERT_LE(std::llabs(int64_t(log2_q16(a)) - f), 1) << a;
    }
  }
}

TEST(Log2FastQ16, TableAndValues) {
  EXPECT_EQ(FRAC[0], 0);
  EXPECT_EQ(FRAC[1], 368);
  EXPECT_EQ(FRAC[128], 38336);
  EXPECT_EQ(FRAC[255], 65351);
  for (int i = 1; i < 256; i++) {
    EXPECT_GT(FRAC[i], FRAC[i - 1]);
    EXPECT_EQ(FRAC[i], uint16_t(floorl(65536.0L * log2l(1.0L + i / 256.0L)))) << i;
  }
  struct Case {
    uint32_t x, want;
  } cases[] = {
      {1, 0},
      {2, 65536},
      {3, 65536 + 38336},          // 1.1 in binary: table entry 128
      {257, 8 * 65536 + 368},
      {513, 9 * 65536 + 0},  // the 9th bit below the leading one is dropped
      {384, 8 * 65536 + 38336},
      {0xFFFFFFFFu, 31 * 65536 + 65351},
      {0x80000000u, 31 * 65536},
  };
  for (auto& c : cases) EXPECT_EQ(log2_fast_q16(c.x), c.want) << c.x;
}

}  // namespace
}  // namespace vorl::fixlog::fixlog_test
