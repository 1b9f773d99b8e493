// Length-limited Huffman code builder: exact lengths for given histograms
// (tie rules included), canonical codes, the nibble table of the lengths.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>

#include "huffman.h"
#include "util/testutil.h"

namespace vorl::huffman_test {
namespace {

using huffman::Frequencies;
using huffman::Lengths;

Frequencies freqs_of(std::initializer_list<uint64_t> f) {
  Frequencies out{};
  size_t s = 0;
  for (uint64_t v : f) out[s++] = v;
  return out;
}

std::vector<int> head(const Lengths& l, size_t n) { return std::vector<int>(l.begin(), l.begin() + n); }

uint64_t kraft(const Lengths& l) {
  uint64_t k = 0;
  for (uint8_t v : l)
    if (v) k += 1u << (11 - v);
  return k;
}

uint64_t cost(const Frequencies& f, const Lengths& l) {
  uint64_t c = 0;
  for (size_t s = 0; s < 256; ++s) c += f[s] * l[s];
  return c;
}

// The optimal cost of a code limited to `limit` bits, by the textbook
// coin-collector formulation: every symbol contributes one coin of its weight
// per level; the cheapest 2k - 2 items of the final merged list win. Written
// independently of the library's version (full sorts per level, no tie rules).
uint64_t optimal_limited_cost(const Frequencies& f, unsigned limit) {
  std::vector<uint64_t> leaves;
  for (uint64_t v : f)
    if (v) leaves.push_back(v);
  std::sort(leaves.begin(), leaves.end());
  size_t k = leaves.size();
  if (k < 2) return leaves.empty() ? 0 : leaves[0];
  std::vector<uint64_t> list = leaves;
  for (unsigned level = 1; level < limit; ++level) {
    std::vector<uint64_t> next = leaves;
    for (size_t j = 0; j + 1 < list.size(); j += 2) next.push_back(list[j] + list[j + 1]);
    std::sort(next.begin(), next.end());
    list = next;
  }
  uint64_t c = 0;
  for (size_t i = 0; i < 2 * k - 2; ++i) c += list[i];
  return c;
}

// The two-queue build's tie rules, taken literally: the leaves by increasing
// weight then decreasing symbol; a leaf is taken only when strictly lighter
// than the internal front; of the front run of equal internal weights the
// last is taken and removed. Returns the depths, or nothing when the tree is
// deeper than 11 bits.
std::optional<Lengths> reference_tree_lengths(const Frequencies& f) {
  std::vector<std::pair<uint64_t, int>> leaves;  // (weight, symbol)
  for (int s = 0; s < 256; ++s)
    if (f[s]) leaves.push_back({f[s], s});
  std::sort(leaves.begin(), leaves.end(), [](auto a, auto b) { return a.first != b.first ? a.first < b.first : a.second > b.second; });
  struct Node {
    uint64_t w;
    int symbol;
    int parent = -1;
  };
  std::vector<Node> nodes;
  for (auto [w, s] : leaves) nodes.push_back({w, s});
  std::vector<int> internal;
  size_t next_leaf = 0;
  auto take = [&] {
    if (internal.empty() || (next_leaf < leaves.size() && nodes[next_leaf].w < nodes[internal[0]].w))
      return int(next_leaf++);
    size_t last = 0;
    while (last + 1 < internal.size() && nodes[internal[last + 1]].w == nodes[internal[0]].w) ++last;
    const int n = internal[last];
    internal.erase(internal.begin() + last);
    return n;
  };
  for (size_t i = 0; i + 1 < leaves.size(); ++i) {
    const int a = take(), b = take();
    nodes.push_back({nodes[a].w + nodes[b].w, -1});
    nodes[a].parent = nodes[b].parent = int(nodes.size() - 1);
    internal.push_back(int(nodes.size() - 1));
  }
  Lengths l{};
  for (size_t i = 0; i < leaves.size(); ++i) {
    int d = 0;
    for (int n = int(i); nodes[n].parent >= 0; n = nodes[n].parent) ++d;
    if (d > 11) return std::nullopt;
    l[nodes[i].symbol] = uint8_t(d);
  }
  return l;
}

// Tie-heavy histograms (small counts, as in short blocks, and equal runs),
// weights around 1024 and heavy weights (above 2^56) give the literal rule's
// lengths.
TEST(HuffmanLengths, TieRulesAgreeWithALiteralBuild) {
  std::mt19937_64 rng(11);
  int compared = 0;
  for (int t = 0; t < 400; ++t) {
    Frequencies f{};
    const size_t k = 2 + rng() % 255;
    for (size_t i = 0; i < k; ++i) {
      const size_t s = rng() % 256;
      if (t % 5 == 0) f[s] = 1 + rng() % 3;
      if (t % 5 == 1) f[s] = 1 + rng() % 12;
      if (t % 5 == 2) f[s] = uint64_t(1 + rng() % 3) << (1 + rng() % 3);
      if (t % 5 == 3) f[s] = (uint64_t(1) << 56) + rng() % 5;
      if (t % 5 == 4) f[s] = 1000 + rng() % 50;  // on both sides of the counting sort's bound
    }
    const auto want = reference_tree_lengths(f);
    if (!want) continue;
    EXPECT_EQ(huffman::build_lengths(f), *want) << t;
    ++compared;
  }
  EXPECT_GT(compared, 300);
}

TEST(HuffmanLengths, ExactValues) {
  struct Case {
    const char* name;
    Frequencies freq;
    std::vector<int> want;  // lengths of the first want.size() symbols; the rest 0
  } cases[] = {
      {"nothing present", Frequencies{}, {0, 0, 0}},
      {"one symbol", freqs_of({0, 0, 7}), {0, 0, 1}},
      {"two symbols, any frequencies", freqs_of({1, 1000000000}), {1, 1}},
      {"three equal: leaves 2, 1, 0", freqs_of({1, 1, 1}), {1, 2, 2}},
      // Depth 12 as a tree, so package-merge decides.
      {"fibonacci 13", freqs_of({1, 1, 2, 3, 5, 8, 13, 21, 34, 55, 89, 144, 233}),
       {11, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 2, 2}},
      // Depth 11: the tree stands.
      {"fibonacci 12", freqs_of({1, 1, 2, 3, 5, 8, 13, 21, 34, 55, 89, 144}),
       {11, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1}},
      // A leaf that weighs as much as the internal front waits; internal
      // nodes of equal weight are taken last-first.
      {"equal leaf and node", freqs_of({1, 1, 2}), {2, 2, 1}},
      // Three nodes of weight 4 queue up with the leaf 8 (also 4) waiting: the
      // last of the run ({2,1}) pairs with leaf 0; taking the first instead
      // would give 3, 3, 3, 3, 3, 3, 4, 4, 2.
      {"run of equal nodes", freqs_of({2, 2, 2, 2, 2, 2, 1, 1, 4}), {3, 4, 4, 3, 3, 3, 4, 4, 2}},
  };
  for (const auto& c : cases) {
    Lengths got = huffman::build_lengths(c.freq);
    EXPECT_EQ(head(got, c.want.size()), c.want) << c.name;
    for (size_t s = c.want.size(); s < 256; ++s) EXPECT_EQ(got[s], 0) << c.name << " symbol " << s;
  }
}

// Lengths against an independent optimum: the Huffman pass and package-merge
// both give minimal cost, full codes and at most 11 bits, over histograms from
// real files and from skewed and uniform distributions.
TEST(HuffmanLengths, OptimalAndComplete) {
  std::vector<Frequencies> hists;
  for (const auto& data : {test::system_text(1 << 16), test::system_binary(1 << 16), test::random_bytes(5000, 3)}) {
    Frequencies f{};
    for (uint8_t b : data) ++f[b];
    hists.push_back(f);
  }
  std::mt19937_64 rng(7);
  for (int t = 0; t < 300; ++t) {
    Frequencies f{};
    size_t k = 2 + rng() % 255;
    int shape = t % 3;
    for (size_t i = 0; i < k; ++i) {
      size_t s = rng() % 256;
      if (shape == 0) f[s] = 1 + rng() % 1000;               // flat-ish
      if (shape == 1) f[s] = 1ull << (rng() % 40);           // very skewed: package-merge runs
      if (shape == 2) f[s] = 1 + (rng() % 4) * (rng() % 3);  // many ties
    }
    hists.push_back(f);
  }
  int limited = 0;
  for (const auto& f : hists) {
    Lengths l = huffman::build_lengths(f);
    size_t present = 0;
    unsigned max_len = 0;
    for (size_t s = 0; s < 256; ++s) {
      EXPECT_EQ(l[s] == 0, f[s] == 0);
      present += f[s] != 0;
      max_len = std::max<unsigned>(max_len, l[s]);
    }
    EXPECT_LE(max_len, 11u);
    if (present >= 2) {
      EXPECT_EQ(kraft(l), 2048u);
    }
    EXPECT_EQ(cost(f, l), optimal_limited_cost(f, 11));
    if (optimal_limited_cost(f, 11) != optimal_limited_cost(f, 64)) ++limited;
  }
  EXPECT_GT(limited, 20);  // the skewed shapes do reach package-merge
}

TEST(HuffmanCodes, Canonical) {
  Lengths l{};
  l[0] = 1, l[1] = 2, l[2] = 3, l[3] = 3;
  auto codes = huffman::build_codes(l);
  EXPECT_EQ(codes[0], 0);
  EXPECT_EQ(codes[1], 2);
  EXPECT_EQ(codes[2], 6);
  EXPECT_EQ(codes[3], 7);
  EXPECT_EQ(codes[4], 0);

  // Deflate's example (RFC 1951 3.2.2): lengths 3,3,3,3,3,2,4,4 for A..H.
  Lengths d{};
  uint8_t dl[] = {3, 3, 3, 3, 3, 2, 4, 4};
  std::copy(std::begin(dl), std::end(dl), d.begin() + 'A');
  auto dc = huffman::build_codes(d);
  uint16_t want[] = {2, 3, 4, 5, 6, 0, 14, 15};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(dc['A' + i], want[i]) << char('A' + i);

  // 256 lengths of 8: byte s has code s.
  Lengths eight;
  eight.fill(8);
  auto ec = huffman::build_codes(eight);
  for (int s = 0; s < 256; ++s) EXPECT_EQ(ec[s], s);
}

TEST(HuffmanNibbleTable, ExactBytes) {
  struct Case {
    const char* name;
    Lengths lengths;
    std::vector<uint8_t> bytes;
  };
  Lengths zero{};
  Lengths eight;
  eight.fill(8);
  Lengths some{};
  some[0] = 1, some[1] = 2, some[19] = 3, some[20] = 15;
  // 1, 2 | zero run 16 (0, 15) | zero run 1 (0, 0) | 3, 15 | runs of 16 x 14 | run of 11 (0, 10)
  std::vector<uint8_t> some_bytes = {0x21, 0xF0, 0x00, 0xF3};
  for (int i = 0; i < 14; ++i) some_bytes.push_back(0xF0);
  some_bytes.push_back(0xA0);
  std::vector<Case> cases = {
      {"all zero", zero, std::vector<uint8_t>(16, 0xF0)},
      {"all eight", eight, std::vector<uint8_t>(128, 0x88)},
      {"mixed", some, some_bytes},
  };
  Lengths odd{};
  odd[255] = 5;  // run of 16 x 15 then 15 more, then the 5: odd nibble count
  std::vector<uint8_t> odd_bytes(15, 0xF0);
  odd_bytes.push_back(0xE0);
  odd_bytes.push_back(0x05);
  cases.push_back({"odd nibble count", odd, odd_bytes});

  for (const auto& c : cases) {
    std::vector<uint8_t> out = {0xAA};
    size_t n = huffman::pack_lengths_v8(c.lengths, out);
    EXPECT_EQ(n, c.bytes.size()) << c.name;
    EXPECT_EQ(std::vector<uint8_t>(out.begin() + 1, out.end()), c.bytes) << c.name;
    // Read back, with trailing bytes after the table.
    std::vector<uint8_t> more = c.bytes;
    more.push_back(0x37);
    auto u = huffman::unpack_lengths_v8(more);
    ASSERT_TRUE(u) << c.name;
    EXPECT_EQ(u->lengths, c.lengths) << c.name;
    EXPECT_EQ(u->size, c.bytes.size()) << c.name;
    // Every proper prefix is short.
    for (size_t cut = 0; cut < c.bytes.size(); ++cut)
      EXPECT_FALSE(huffman::unpack_lengths_v8(std::span(c.bytes.data(), cut))) << c.name << " cut " << cut;
  }
}

TEST(HuffmanNibbleTable, RefusedAndLenient) {
  // A zero run that passes symbol 255: 15 runs of 16 then a run of 17 cannot
  // be written, but a run of 16 starting at 241 can be read as passing.
  std::vector<uint8_t> past(15, 0xF0);
  past.push_back(0x10);  // length 1 at symbol 240
  past.push_back(0xF0);  // 16 zeros from 241: passes 255
  EXPECT_FALSE(huffman::unpack_lengths_v8(past));
  // Lengths 12 to 15 unpack; the table build refuses them later.
  std::vector<uint8_t> big(128, 0xFC);
  auto u = huffman::unpack_lengths_v8(big);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->lengths[0], 12);
  EXPECT_EQ(u->lengths[1], 15);
}

TEST(HuffmanNibbleTable, RoundTripsBuiltLengths) {
  std::mt19937_64 rng(11);
  for (int t = 0; t < 200; ++t) {
    Frequencies f{};
    for (int s = 0; s < 256; ++s)
      if (rng() % 4 == 0) f[s] = 1 + rng() % 5000;
    Lengths l = huffman::build_lengths(f);
    std::vector<uint8_t> out;
    size_t n = huffman::pack_lengths_v8(l, out);
    auto u = huffman::unpack_lengths_v8(out);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->lengths, l);
    EXPECT_EQ(u->size, n);
  }
}

// Arbitrary bytes: the reader either refuses them or reports a table that lies
// within them, whose lengths pack back to a table that reads the same.
TEST(HuffmanNibbleTable, BoundedFuzz) {
  std::mt19937_64 rng(21);
  int read = 0;
  for (int t = 0; t < 3000; ++t) {
    std::vector<uint8_t> bytes(rng() % 160);
    for (auto& b : bytes) {
      // Mostly zero runs, so that many inputs complete all 256 lengths.
      b = rng() % 3 ? static_cast<uint8_t>(rng() % 16 << 4) : static_cast<uint8_t>(rng());
    }
    auto u = huffman::unpack_lengths_v8(std::span<const uint8_t>(bytes.data(), bytes.size()));
    if (!u) continue;
    ++read;
    EXPECT_LE(u->size, bytes.size());
    EXPECT_GE(u->size, 1u);
    std::vector<uint8_t> again;
    huffman::pack_lengths_v8(u->lengths, again);
    auto v = huffman::unpack_lengths_v8(again);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->lengths, u->lengths);
  }
  EXPECT_GT(read, 300);
}

}  // namespace
}  // namespace vorl::huffman_test
