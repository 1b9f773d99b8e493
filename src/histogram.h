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

// log2(n / c) for the counts c of n bytes, evaluated once per count below
// 256 (small inputs have few distinct counts; a log2 is the same value each
// time).
class Log2Ratio {
 public:
  explicit Log2Ratio(size_t n) : total_(double(n)) {}
  double operator()(uint32_t c) {
    if (c >= 256) return std::log2(total_ / double(c));
    const uint64_t bit = uint64_t(1) << (c & 63);
    if (!(known_[c >> 6] & bit)) {
      memo_[c] = std::log2(total_ / double(c));
      known_[c >> 6] |= bit;
    }
    return memo_[c];
  }

 private:
  double total_;
  double memo_[256];
  uint64_t known_[4] = {0, 0, 0, 0};
};

// The order-0 entropy in bits of n bytes with these counts: c x log2(n / c)
// in double precision over the non-zero counts, added in byte-value order.
// Each product is rounded to a double before it is added (the library is
// built without contraction into fused multiply-adds), so borderline
// decisions do not depend on compiler flags.
inline double order0_bits(const std::array<uint32_t, 256>& counts, size_t n) {
  Log2Ratio lg(n);
  double bits = 0;
  for (uint32_t c : counts)
    if (c) bits += double(c) * lg(c);
  return bits;
}

// The same sum in four interleaved parts (no chain of dependent additions):
// within a relative 1e-13 of order0_bits, for bounds that allow for that.
inline double order0_bits_reordered(const std::array<uint32_t, 256>& counts, size_t n) {
  Log2Ratio lg(n);
  double part[4] = {0, 0, 0, 0};
  for (size_t v = 0; v < 256; v += 4)
    for (size_t k = 0; k < 4; ++k)
      if (const uint32_t c = counts[v + k]) part[k] += double(c) * lg(c);
  return (part[0] + part[1]) + (part[2] + part[3]);
}

}  // namespace vorl::histogram
