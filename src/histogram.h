// Byte histograms for the encoder's estimates (block splitter, literal
// sections, code streams, the literals-only test).
//
// Counting one byte at a time into one table makes every repeat of a value
// wait for the store of the previous one. The bytes are therefore counted
// into four tables, one per position mod 4, from 8-byte loads, and the tables
// are summed at the end; the counts are the same.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vorl::histogram {

// Four partial tables of 256 counts.
struct Partial {
  uint32_t t[4][256];

  void clear() { std::memset(t, 0, sizeof t); }

  // Counts p[0, n).
  void add(const uint8_t* p, size_t n) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      t[0][w & 0xFF]++;
      t[1][(w >> 8) & 0xFF]++;
      t[2][(w >> 16) & 0xFF]++;
      t[3][(w >> 24) & 0xFF]++;
      t[0][(w >> 32) & 0xFF]++;
      t[1][(w >> 40) & 0xFF]++;
      t[2][(w >> 48) & 0xFF]++;
      t[3][w >> 56]++;
    }
    for (; i < n; ++i) t[i & 3][p[i]]++;
  }

  // out[v] = the sum of the four tables' counts of v.
  template <class Count>
  void sum_into(Count* out) const {
    for (int v = 0; v < 256; ++v) out[v] = Count(t[0][v] + t[1][v] + t[2][v] + t[3][v]);
  }
};

// Counts of the 256 byte values of p[0, n).
inline std::array<uint32_t, 256> byte_counts(const uint8_t* p, size_t n) {
  std::array<uint32_t, 256> c{};
  if (n < 1024) {
    for (size_t i = 0; i < n; ++i) c[p[i]]++;
    return c;
  }
  Partial part;
  part.clear();
  part.add(p, n);
  part.sum_into(c.data());
  return c;
}

// The order-0 entropy in bits of n bytes with these counts: c x log2(n / c)
// in double precision over the non-zero counts, in byte-value order, each
// product added with a fused multiply-add (the product is not rounded before
// the addition). Small inputs have few distinct counts, so log2 is evaluated
// once per count below 256; a log2 is the same value each time, so the sum
// does not change.
inline double order0_bits(const std::array<uint32_t, 256>& counts, size_t n) {
  const double total = double(n);
  double memo[256];
  uint64_t known[4] = {0, 0, 0, 0};
  double bits = 0;
  for (uint32_t c : counts) {
    if (c == 0) continue;
    double lg;
    if (c < 256) {
      const uint64_t bit = uint64_t(1) << (c & 63);
      if (!(known[c >> 6] & bit)) {
        memo[c] = std::log2(total / double(c));
        known[c >> 6] |= bit;
      }
      lg = memo[c];
    } else {
      lg = std::log2(total / double(c));
    }
    bits = std::fma(double(c), lg, bits);
  }
  return bits;
}

}  // namespace vorl::histogram
