#include "trevane/deflate/huffman_calc.h"

#include <gtest/gtest.h>

#include <vector>

namespace vorl::trevane::huffman_calc {
namespace {

using L = std::vector<uint8_t>;

std::vector<uint16_t> freqs(std::initializer_list<uint16_t> f) { return f; }

TEST(CalcBitLengths, FewerThanTwoSymbols) {
  // An empty dynamic block: only end of block (256) counted.
  std::vector<uint16_t> lit(316, 0);
  lit[256] = 1;
  L r = calc_bit_lengths(lit, 15);
  ASSERT_EQ(r.size(), 257u);
  for (size_t i = 0; i < r.size(); ++i) EXPECT_EQ(r[i], (i == 0 || i == 256) ? 1 : 0) << i;

  std::vector<uint16_t> dist(30, 0);
  EXPECT_EQ(calc_bit_lengths(dist, 15), (L{1, 1}));  // no references
  dist[0] = 7;
  EXPECT_EQ(calc_bit_lengths(dist, 15), (L{1, 1}));  // only distance code 0
  dist[0] = 0;
  dist[5] = 3;
  EXPECT_EQ(calc_bit_lengths(dist, 15), (L{1, 0, 0, 0, 0, 1}));  // only code 5
}

TEST(CalcBitLengths, TiesAndSmallTrees) {
  struct Case {
    std::vector<uint16_t> f;
    L want;
  } cases[] = {
      {freqs({5, 5, 5, 5}), {2, 2, 2, 2}},
      {freqs({1, 1, 2}), {2, 2, 1}},
      {freqs({1, 1}), {1, 1}},
      {freqs({0, 3, 0, 3, 0}), {0, 1, 0, 1}},
      {freqs({1, 2, 4, 8}), {3, 3, 2, 1}},
      // Equal frequencies: the depth tie-break keeps the tree balanced.
      {freqs({2, 1, 1, 2}), {2, 2, 2, 2}},
      {freqs({3, 1, 1, 1, 1, 3}), {2, 3, 3, 3, 3, 2}},
  };
  for (const Case& c : cases) EXPECT_EQ(calc_bit_lengths(c.f, 15), c.want);
}

// Fibonacci counts give a tree as deep as it has symbols; the fix-up must
// bring every length to the limit, giving the longest codes to the nodes
// that left the heap first (the rarest symbols).
TEST(CalcBitLengths, OverLongCodesAreFixedLeavesOnly) {
  std::vector<uint16_t> f;
  uint16_t a = 1, b = 1;
  for (int i = 0; i < 20; ++i) {
    f.push_back(a);
    const uint16_t c = static_cast<uint16_t>(a + b);
    a = b;
    b = c;
  }
  const L r = calc_bit_lengths(f, 15);
  ASSERT_EQ(r.size(), 20u);
  for (uint8_t l : r) {
    EXPECT_GE(l, 1);
    EXPECT_LE(l, 15);
  }
  // Lengths never grow with the frequency.
  for (size_t i = 1; i < r.size(); ++i) EXPECT_LE(r[i], r[i - 1]) << i;
  EXPECT_EQ(r[0], 15);
  EXPECT_EQ(r[19], 1);
  // Exact values of the fix-up (the rare symbols share the limit).
  EXPECT_EQ(r, (L{15, 15, 15, 15, 15, 15, 15, 14, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1}));

  // The same profile under the code-length-code limit of 7: only leaves count
  // as overflow, which over-subscribes the code here; as a prediction it stays.
  std::vector<uint16_t> g(f.begin(), f.begin() + 12);
  const L s = calc_bit_lengths(g, 7);
  uint32_t kraft = 0;  // in 128ths
  for (uint8_t l : s) {
    EXPECT_LE(l, 7);
    kraft += l ? 128u >> l : 0;
  }
  EXPECT_EQ(s, (L{7, 7, 7, 7, 7, 7, 7, 6, 4, 3, 2, 1}));
  EXPECT_EQ(kraft, 129u);  // one 128th over
}

}  // namespace
}  // namespace vorl::trevane::huffman_calc
