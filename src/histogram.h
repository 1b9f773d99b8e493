// Byte histograms for the encoder's estimates (block splitter, literal
// sections, code streams, the literals-only test).
//
// Counting one byte at a time into one table makes every repeat of a value
// wait for the store of the previous one. The bytes are therefore counted
// into several tables, byte i into table i mod T, from 8-byte loads, and the
// tables are summed at the end; the counts are the same.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "le.h"

namespace vorl::histogram {

// Counts p[0, n) into T tables, byte i into table i mod T, from 8-byte loads.
template <size_t T, class Count>
inline void count_into(Count (*t)[256], const uint8_t* p, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const uint64_t w = load_le64(p + i);
    t[0][w & 0xFF]++;
    t[1 % T][(w >> 8) & 0xFF]++;
    t[2 % T][(w >> 16) & 0xFF]++;
    t[3 % T][(w >> 24) & 0xFF]++;
    t[4 % T][(w >> 32) & 0xFF]++;
    t[5 % T][(w >> 40) & 0xFF]++;
    t[6 % T][(w >> 48) & 0xFF]++;
    t[7 % T][w >> 56]++;
  }
  for (; i < n; ++i) t[i % T][p[i]]++;
}

// Four partial tables of 256 counts.
struct Partial {
  uint32_t t[4][256];

  void clear() { std::memset(t, 0, sizeof t); }

  // Counts p[0, n).
  void add(const uint8_t* p, size_t n) { count_into<4>(t, p, n); }

  // out[v] = the sum of the four tables' counts of v.
  template <class Count>
  void sum_into(Count* out) const {
    for (int v = 0; v < 256; ++v) out[v] = Count(t[0][v] + t[1][v] + t[2][v] + t[3][v]);
  }
};

namespace detail {

// Adds the counts of p[0, n) to c: byte i goes to table i mod T of 16-bit
// counts, and the tables are added in every T x 65535 bytes, before a count
// could wrap.
template <size_t T>
void add_counts16(const uint8_t* p, size_t n, uint32_t* c) {
  static_assert(T == 2 || T == 8);
  alignas(64) uint16_t t[T][256];
  size_t i = 0;
  while (i < n) {
    const size_t end = n - i > T * 65535 ? i + T * 65535 : n;
    std::memset(t, 0, sizeof t);
    count_into<T>(t, p + i, end - i);
    i = end;
    for (int v = 0; v < 256; ++v) {
      uint32_t sum = 0;
      for (size_t k = 0; k < T; ++k) sum += t[k][v];
      c[v] += sum;
    }
  }
}

}  // namespace detail

// Counts of the 256 byte values of p[0, n).
//
// Counting into one table makes every repeat of a value wait for the store
// of the previous one; several tables (byte i in table i mod T) take such
// chains apart, but each table costs cache lines. Data where a few values
// make up most bytes (code streams, text, binaries with runs) counts fastest
// in 8 tables; noise, where repeats are rare, in 2. The first 4 KiB are
// counted in 8 tables and pick the tables for the rest: 2 when no value
// came back more than 64 times (noise has about 16 of each). The counts are
// exact either way.
inline std::array<uint32_t, 256> byte_counts(const uint8_t* p, size_t n) {
  std::array<uint32_t, 256> c{};
  if (n < 1024) {
    for (size_t i = 0; i < n; ++i) c[p[i]]++;
    return c;
  }
  constexpr size_t PROBE = 4096;
  const size_t probe = n < PROBE ? n : PROBE;
  detail::add_counts16<8>(p, probe, c.data());
  if (probe == n) return c;
  uint32_t most = 0;
  for (uint32_t v : c) most = most > v ? most : v;
  if (most <= probe / 64)
    detail::add_counts16<2>(p + probe, n - probe, c.data());
  else
    detail::add_counts16<8>(p + probe, n - probe, c.data());
  return c;
}

// The counts of code streams (values below 64, a few of them most of the
// stream): 8 tables throughout.
inline std::array<uint32_t, 256> byte_counts_skewed(const uint8_t* p, size_t n) {
  std::array<uint32_t, 256> c{};
  if (n < 1024) {
    for (size_t i = 0; i < n; ++i) c[p[i]]++;
    return c;
  }
  detail::add_counts16<8>(p, n, c.data());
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
