// tANS coder: normalisation, spread and table values, the stream bytes of the
// three layouts, round trips over a table of distributions and sizes, overrun
// reports, agreement of the fast decoders with the one-symbol reference, and
// a bounded fuzz of the decoders. Also the sub-stream splitters.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <random>

#include "bits.h"
#include "record/varint.h"
#include "tans.h"
#include "util/coded_area.h"
#include "util/testutil.h"

namespace vorl::tans_test {
namespace {

using bits::Stream;
using test::Bytes;
using test::Coded;
using test::Streams;
using test::views;

std::vector<uint16_t> norm(std::vector<uint32_t> hist, size_t n) { return tans::normalize(hist, n); }

TEST(TansNormalize, ExactVectors) {
  struct Case {
    const char* name;
    std::vector<uint32_t> hist;
    size_t n;
    std::vector<uint16_t> want;
  } cases[] = {
      {"all zero", {0, 0, 0}, 3, {1024, 0, 0}},
      {"one non-zero", {0, 0, 77, 0}, 4, {0, 0, 1024, 0}},
      {"1 and 1023", {1, 1023}, 2, {1, 1023}},
      {"rare raised to 1", {1, 1000000}, 2, {1, 1023}},
      {"three equal: first absorbs", {1, 1, 1}, 3, {342, 341, 341}},
      {"tie for largest: lower absorbs", {3, 5, 5}, 3, {236, 395, 393}},
      {"histogram longer than n", {10, 30, 99999}, 2, {256, 768}},
      {"zero counts stay zero", {0, 500, 0, 1, 0}, 5, {0, 1022, 0, 2, 0}},
      {"large values in 64 bits", {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 1}, 4, {341, 341, 341, 1}},
  };
  for (const auto& c : cases) EXPECT_EQ(norm(c.hist, c.n), c.want) << c.name;
}

// Every histogram of up to 64 symbols normalises to positive counts for its
// present symbols, summing to 1024 (the process would stop otherwise).
TEST(TansNormalize, AlwaysValid) {
  std::mt19937_64 rng(5);
  for (int t = 0; t < 3000; ++t) {
    size_t n = 1 + rng() % 64;
    std::vector<uint32_t> hist(n);
    for (auto& h : hist) {
      switch (t % 4) {
        case 0: h = static_cast<uint32_t>(rng() % 3); break;
        case 1: h = rng() % 2 ? 1 : static_cast<uint32_t>(rng()); break;
        case 2: h = static_cast<uint32_t>(1u << (rng() % 32)); break;
        default: h = static_cast<uint32_t>(rng() % 100000); break;
      }
    }
    auto c = tans::normalize(hist, n);
    uint32_t sum = 0;
    bool any = false;
    for (size_t s = 0; s < n; ++s) {
      sum += c[s];
      if (hist[s]) {
        EXPECT_GE(c[s], 1);
      } else {
        any |= c[s] != 0;
      }
    }
    EXPECT_EQ(sum, 1024u);
    bool all_zero = std::all_of(hist.begin(), hist.end(), [](uint32_t h) { return h == 0; });
    if (!all_zero) {
      EXPECT_FALSE(any);
    }
  }
}

TEST(TansTables, SpreadAndEntries) {
  // Occurrence m goes to (m * 643) mod 1024: the one copy of symbol 1 is
  // occurrence 1023, at position 381.
  std::vector<uint16_t> counts = {1023, 1};
  std::array<uint8_t, 1024> sp;
  tans::spread(counts, sp);
  for (int p = 0; p < 1024; ++p) EXPECT_EQ(sp[p], p == 381 ? 1 : 0) << p;

  std::vector<uint16_t> c3 = {3, 1, 1020};
  tans::spread(c3, sp);
  EXPECT_EQ(sp[0], 0);
  EXPECT_EQ(sp[643], 0);
  EXPECT_EQ(sp[262], 0);  // 1286 mod 1024
  EXPECT_EQ(sp[905], 1);  // 1929 mod 1024
  EXPECT_EQ(sp[524], 2);  // 2572 mod 1024

  auto enc = tans::EncodeTable::build(counts);
  ASSERT_TRUE(enc);
  EXPECT_EQ(enc->bits_delta[0], (1u << 16) - 2046u);
  EXPECT_EQ(enc->state_delta[0], -1023);
  EXPECT_EQ(enc->bits_delta[1], (10u << 16) - 1024u);
  EXPECT_EQ(enc->state_delta[1], 1023 - 1);
  EXPECT_EQ(enc->state_table[1023], 1024 + 381);
  EXPECT_EQ(enc->state_table[0], 1024 + 0);
  EXPECT_EQ(enc->state_table[1], 1024 + 1);

  tans::DecodeTable dec;
  ASSERT_TRUE(dec.rebuild(counts));
  // Position 381 holds symbol 1 with g = 1: 10 bits, base 0.
  uint64_t e = dec.entries[381];
  EXPECT_EQ(tans::DecodeTable::nb(e), 10u);
  EXPECT_EQ(tans::DecodeTable::symbol(e), 1);
  EXPECT_EQ(tans::DecodeTable::mask(e), 1023u);
  EXPECT_EQ(tans::DecodeTable::base(e), 0u);
  // Position 0 is symbol 0's first occurrence: g = 1023, 1 bit, base 1022.
  e = dec.entries[0];
  EXPECT_EQ(e, uint64_t(1) | uint64_t(0) << 8 | uint64_t(1) << 16 | uint64_t(2046 - 1024) << 32);

  // A count of 1024: every entry 0 bits, that symbol, and base = its own index.
  std::vector<uint16_t> one = {0, 0, 1024};
  ASSERT_TRUE(dec.rebuild(one));
  for (uint32_t k = 0; k < 1024; ++k) {
    EXPECT_EQ(tans::DecodeTable::nb(dec.entries[k]), 0u);
    EXPECT_EQ(tans::DecodeTable::symbol(dec.entries[k]), 2);
    EXPECT_EQ(tans::DecodeTable::base(dec.entries[k]), k);
  }
  auto one_enc = tans::EncodeTable::build(one);
  ASSERT_TRUE(one_enc);
  EXPECT_EQ(one_enc->bits_delta[2], 0xFFFFFC00u);
  EXPECT_EQ(one_enc->state_delta[2], -1024);
}

TEST(TansTables, RefusedCounts) {
  std::vector<std::vector<uint16_t>> bad = {
      {}, {1023}, {1025}, {512, 511}, std::vector<uint16_t>(65, 0), {1024, 1},
  };
  bad[4][0] = 1024;  // 65 counts summing to 1024
  for (const auto& c : bad) {
    EXPECT_FALSE(tans::EncodeTable::build(c)) << c.size();
    tans::DecodeTable d;
    EXPECT_FALSE(d.rebuild(c)) << c.size();
  }
  std::vector<uint16_t> ok(64, 16);
  EXPECT_TRUE(tans::EncodeTable::build(ok));
  // In place over a used table: the same entries as a fresh build, absent
  // symbols back to 0; refused counts leave it alone.
  tans::EncodeTable t = *tans::EncodeTable::build(ok);
  const std::vector<uint16_t> few = {1000, 0, 24};
  ASSERT_TRUE(t.fill(few));
  const tans::EncodeTable want = *tans::EncodeTable::build(few);
  EXPECT_EQ(t.state_table, want.state_table);
  EXPECT_EQ(t.bits_delta, want.bits_delta);
  EXPECT_EQ(t.state_delta, want.state_delta);
  EXPECT_FALSE(t.fill(bad[1]));
  EXPECT_EQ(t.bits_delta, want.bits_delta);
}

// The spread and the decode entries against a plain walk written from their
// definitions (occurrence m at m * 643 mod 1024; positions in increasing
// order numbering each symbol's g from its count), over random count sets of
// 1 to 64 symbols, including zero counts and a single symbol of 1024.
TEST(TansTables, EntriesMatchPlainWalk) {
  std::mt19937 rng(11);
  for (int round = 0; round < 300; ++round) {
    size_t n = 1 + rng() % 64;
    std::vector<uint32_t> hist(n);
    for (auto& h : hist) h = rng() % 4 == 0 ? 0 : rng() % (1u << (rng() % 16));
    std::vector<uint16_t> counts = norm(hist, n);
    std::array<uint8_t, 1024> want_sp{};
    uint32_t m = 0;
    for (size_t s = 0; s < n; ++s)
      for (uint32_t k = 0; k < counts[s]; ++k, ++m) want_sp[(m * 643) % 1024] = static_cast<uint8_t>(s);
    std::array<uint8_t, 1024> sp{};
    tans::spread(counts, sp);
    ASSERT_EQ(sp, want_sp) << round;
    tans::DecodeTable d;
    ASSERT_TRUE(d.rebuild(counts));
    std::vector<uint32_t> g(counts.begin(), counts.end());
    for (uint32_t p = 0; p < 1024; ++p) {
      uint32_t s = want_sp[p], gp = g[s]++;
      uint32_t log2g = 0;
      while ((gp >> (log2g + 1)) != 0) ++log2g;
      uint32_t nb = 10 - log2g;
      uint64_t want = nb | uint64_t(s) << 8 | uint64_t((1u << nb) - 1) << 16 | ((uint64_t(gp) << nb) - 1024) << 32;
      ASSERT_EQ(d.entries[p], want) << round << " " << p;
    }
    // Encode table: each symbol's positions in increasing order, as states
    // 1024 + p, in its run from its cumulative count; the upper half 1024.
    auto e = tans::EncodeTable::build(counts);
    ASSERT_TRUE(e);
    std::array<uint16_t, 2048> want_states;
    want_states.fill(1024);
    std::vector<uint32_t> at(n + 1, 0);
    for (size_t s = 0; s < n; ++s) at[s + 1] = at[s] + counts[s];
    for (uint32_t p = 0; p < 1024; ++p) want_states[at[want_sp[p]]++] = uint16_t(1024 + p);
    ASSERT_EQ(e->state_table, want_states) << round;
  }
}

// --- streams ---------------------------------------------------------------

Coded encode(const Bytes& in, const std::vector<uint16_t>& counts, uint32_t mode) {
  auto t = tans::EncodeTable::build(counts);
  if (!t) ADD_FAILURE() << "counts";
  std::vector<uint32_t> groups;
  Coded c;
  c.bytes = {0x5A};  // the area is appended after existing output
  tans::encode8_into(in, *t, groups, mode, c.bytes);
  c.bytes.erase(c.bytes.begin());
  c.area = c.bytes.size();
  for (int i = 0; i < 8; ++i) c.bytes.push_back(0xC3);  // slack: never part of a symbol
  return c;
}

// Decodes with the fast decoder, the reference and (single streams) the
// three-stream decoder; checks they agree; returns the symbols and overrun.
std::pair<Bytes, bool> decode_all(const std::vector<uint16_t>& counts, const Streams& s, size_t n, bool single) {
  tans::DecodeTable d;
  EXPECT_TRUE(d.rebuild(counts));
  const size_t row = 24;
  size_t cells = row * (n / 8 + 1);
  Bytes fast(cells, 0xEE), ref(cells, 0xEE);
  bool o1 = tans::decode8_rows_with(d, s, n, row, single, fast);
  bool o2 = tans::decode8_rows_reference(d, s, n, row, single, ref);
  EXPECT_EQ(o1, o2);
  EXPECT_EQ(fast, ref);
  if (single) {
    Bytes three(cells, 0xEE);
    tans::DecodeTable d2;
    std::vector<uint16_t> flat(counts.size(), 0);
    flat[0] = 1024;
    EXPECT_TRUE(d2.rebuild(flat));  // a second table: 0 bits per symbol
    uint8_t zeros[16] = {};
    Stream empty2{zeros, 16, 2};
    bool o3 = tans::decode_single3({&d, &d2, &d}, {s[0], empty2, s[0]}, n, row, three);
    EXPECT_EQ(o3, o1);
    for (size_t i = 0; i < n; ++i) {
      size_t at = row * (i / 8) + i % 8;
      EXPECT_EQ(three[at], fast[at]);
      EXPECT_EQ(three[at + 8], 0);
      EXPECT_EQ(three[at + 16], fast[at]);
    }
  }
  Bytes out(n);
  for (size_t i = 0; i < n; ++i) out[i] = fast[row * (i / 8) + i % 8];
  return {out, o1};
}

TEST(TansStreams, ExactBytes) {
  std::vector<uint16_t> one = {1024};
  // Empty input.
  EXPECT_EQ(encode({}, one, bits::MODE_SINGLE).bytes, (Bytes{0, 0, 0xC3, 0xC3, 0xC3, 0xC3, 0xC3, 0xC3, 0xC3, 0xC3}));
  Coded v9 = encode({}, one, bits::MODE_V9);
  Bytes want9 = {2, 2, 2, 2, 2, 2, 2};
  want9.resize(7 + 16, 0);
  EXPECT_EQ(Bytes(v9.bytes.begin(), v9.bytes.begin() + v9.area), want9);
  Coded v8 = encode({}, one, bits::MODE_V8);
  Bytes want8;
  for (int j = 0; j < 7; ++j) want8.insert(want8.end(), {2, 0, 0});
  want8.resize(21 + 16 + 8, 0);
  EXPECT_EQ(Bytes(v8.bytes.begin(), v8.bytes.begin() + v8.area), want8);

  // One symbol of count 1024: zero bits per symbol, every stream 2 bytes.
  Coded big = encode(Bytes(5000, 0), one, bits::MODE_V9);
  EXPECT_EQ(Bytes(big.bytes.begin(), big.bytes.begin() + big.area), want9);

  // Counts 1 and 1023, input {1, 0}, encoded from the back. Symbol 0 (count
  // 1, position 0) from state 1024 costs 10 bits (all zero) and leads to
  // state_table[0] = 1024. Symbol 1 (count 1023) from 1024 costs 0 bits and
  // leads to state_table[1024 + 1 - 1023] = its second position, 2: 1026.
  // Stream: 2 in 10 bits, then 0 bits, then 10 zero bits.
  std::vector<uint16_t> c2 = {1, 1023};
  Coded s = encode({1, 0}, c2, bits::MODE_SINGLE);
  EXPECT_EQ(Bytes(s.bytes.begin(), s.bytes.begin() + s.area), (Bytes{0x02, 0x00, 0x00}));
  auto [out, over] = decode_all(c2, views(s, bits::MODE_SINGLE), 2, true);
  EXPECT_EQ(out, (Bytes{1, 0}));
  EXPECT_FALSE(over);

  // Seven symbols in eight streams: streams 0-6 one symbol each, stream 7
  // none (two zero bytes).
  std::vector<uint16_t> c4 = {256, 256, 256, 256};
  Coded seven = encode({0, 1, 2, 3, 0, 1, 2}, c4, bits::MODE_V9);
  Streams v = views(seven, bits::MODE_V9);
  for (int j = 0; j < 7; ++j) EXPECT_EQ(v[j].size, 2u) << j;  // 10 + 2 bits
  EXPECT_EQ(v[7].size, 2u);
  EXPECT_EQ(v[7].start[0], 0);
  EXPECT_EQ(v[7].start[1], 0);
  EXPECT_EQ(decode_all(c4, v, 7, false).first, (Bytes{0, 1, 2, 3, 0, 1, 2}));
}

// Stream bytes of a small hand-checked case: counts {512, 512} give each
// symbol one bit from every state, so a stream is the final state and one bit
// per symbol.
TEST(TansStreams, HandCheckedBits) {
  std::vector<uint16_t> c = {512, 512};
  for (uint8_t sym : {0, 1}) {
    Coded s = encode({sym}, c, bits::MODE_SINGLE);
    EXPECT_EQ(s.area, 2u);  // 10 + 1 bits
    auto t = tans::EncodeTable::build(c);
    // From state 1024: nb = 1, group bit = 0, next state
    // state_table[(1024 >> 1) + cumul - 512].
    uint32_t next = t->state_table[512 + (sym ? 512 : 0) - 512];
    uint32_t stream = s.bytes[0] | uint32_t(s.bytes[1]) << 8;
    EXPECT_EQ(stream & 1023, next - 1024);
    EXPECT_EQ((stream >> 10) & 1, 0u);   // the low bit of 1024
    EXPECT_EQ(stream >> 11, 0u);         // zero-completed
  }
}

struct CodeDist {
  const char* name;
  size_t alphabet;
  Bytes (*make)(size_t n);
};

Bytes one_code(size_t n) { return Bytes(n, 3); }
Bytes two_codes(size_t n) {
  Bytes b = test::random_bytes(n, 2);
  for (auto& x : b) x = x < 200 ? 0 : 1;
  return b;
}
Bytes skewed_codes(size_t n) {
  Bytes b = test::random_bytes(n, 3);
  for (auto& x : b) x = static_cast<uint8_t>(std::min(37, __builtin_ctz(x | 0x100u) * 5 + (x & 1)));
  return b;
}
Bytes uniform_codes(size_t n) {
  Bytes b = test::random_bytes(n, 4);
  for (auto& x : b) x &= 63;
  return b;
}
Bytes text_codes(size_t n) {
  // Real text folded into 54 codes, as a code section would see it.
  static const Bytes all = test::system_text(262144);
  Bytes b(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n));
  for (auto& x : b) x = static_cast<uint8_t>(x % 54);
  return b;
}

const CodeDist CODE_DISTS[] = {
    {"one symbol", 38, one_code}, {"two symbols", 38, two_codes}, {"skewed", 38, skewed_codes},
    {"uniform 64", 64, uniform_codes},  {"text", 54, text_codes},
};
const size_t CODE_SIZES[] = {0, 1, 7, 8, 9, 31, 32, 33, 1024, 1025, 4099, 4150, 262144};

std::vector<uint16_t> counts_for(const Bytes& in, size_t alphabet) {
  std::vector<uint32_t> hist(64, 0);
  for (uint8_t x : in) ++hist[x];
  return tans::normalize(hist, alphabet);
}

TEST(TansStreams, RoundTrips) {
  for (const auto& d : CODE_DISTS)
    for (size_t n : CODE_SIZES)
      for (uint32_t mode : {bits::MODE_V8, bits::MODE_V9, bits::MODE_SINGLE}) {
        if (mode == bits::MODE_V8 && n == 262144 && d.make != text_codes) continue;
        Bytes in = d.make(n);
        auto counts = counts_for(in, d.alphabet);
        Coded c = encode(in, counts, mode);
        // The plain writer (one group at a time) gives the same bytes.
        std::vector<uint32_t> groups(n + 7, 0xA5A5A5A5u);
        Bytes plain = {0x5A};
        tans::encode8_plain_into(in, *tans::EncodeTable::build(counts), groups, mode, plain);
        EXPECT_EQ(Bytes(plain.begin() + 1, plain.end()), Bytes(c.bytes.begin(), c.bytes.begin() + c.area))
            << d.name << " n=" << n << " mode " << mode;
        auto [out, over] = decode_all(counts, views(c, mode), n, mode == bits::MODE_SINGLE);
        EXPECT_FALSE(over) << d.name << " n=" << n << " mode " << mode;
        EXPECT_EQ(out, in) << d.name << " n=" << n << " mode " << mode;
        // Compression sanity: within 1% + table overhead of the entropy.
        if (n >= 4096 && mode == bits::MODE_V9) {
          double bits_total = 0;
          std::vector<size_t> h(64);
          for (uint8_t x : in) ++h[x];
          for (size_t x : h)
            if (x) bits_total -= double(x) * std::log2(double(x) / double(n));
          EXPECT_LE(double(c.area), bits_total / 8 * 1.02 + 64) << d.name << " n=" << n;
        }
      }
}

// A stream one byte shorter than its bits need is overrun; the exact size is
// not. In eight-stream mode a stream without symbols still needs its 10-bit
// start value.
TEST(TansStreams, Overrun) {
  for (const auto& d : CODE_DISTS)
    for (size_t n : {size_t(1), size_t(9), size_t(100), size_t(1025), size_t(5000)})
      for (uint32_t mode : {bits::MODE_V9, bits::MODE_SINGLE}) {
        Bytes in = d.make(n);
        auto counts = counts_for(in, d.alphabet);
        Coded c = encode(in, counts, mode);
        Streams s = views(c, mode);
        size_t count = mode == bits::MODE_SINGLE ? 1 : 8;
        for (size_t j = 0; j < count; ++j) {
          Streams cut = s;
          ASSERT_GE(cut[j].size, 2u);
          cut[j].size -= 1;
          // Only a stream whose last byte holds bits is overrun by the cut;
          // every tANS stream's last byte holds at least one bit.
          EXPECT_TRUE(decode_all(counts, cut, n, mode == bits::MODE_SINGLE).second)
              << d.name << " n=" << n << " stream " << j;
        }
      }
  // Empty streams in eight-stream mode: 0 bytes is overrun even without
  // symbols; 2 bytes is not.
  uint8_t zeros[64] = {};
  Streams s;
  for (auto& v : s) v = Stream{zeros, 64, 2};
  std::vector<uint16_t> one = {1024};
  EXPECT_FALSE(decode_all(one, s, 3, false).second);
  s[7].size = 1;
  EXPECT_TRUE(decode_all(one, s, 3, false).second);
}

// Mutated streams (bytes flipped, sizes changed, readable bytes shortened)
// decode without reading outside their views, and the fast decoders agree with
// the reference. Under the sanitizers this is the memory-safety check.
TEST(TansStreams, BoundedFuzz) {
  std::mt19937_64 rng(99);
  Bytes in = text_codes(3000);
  auto counts = counts_for(in, 54);
  for (uint32_t mode : {bits::MODE_V9, bits::MODE_SINGLE}) {
    Coded base = encode(in, counts, mode);
    for (int t = 0; t < 400; ++t) {
      Coded c = base;
      for (int k = 0; k < 1 + t % 4; ++k) c.bytes[rng() % c.area] ^= static_cast<uint8_t>(1 + rng() % 255);
      // Each view gets its own exact-size heap copy so ASan sees any read past it.
      Streams s = views(base, mode);
      std::vector<Bytes> owned(8);
      size_t count = mode == bits::MODE_SINGLE ? 1 : 8;
      for (size_t j = 0; j < count; ++j) {
        size_t off = s[j].start - base.bytes.data();
        size_t size = t % 3 == 0 ? rng() % (s[j].size + 3) : s[j].size;
        size_t readable = std::max<size_t>(size + 8, 8 + rng() % 4);
        readable = std::min(readable, c.bytes.size() - off);
        size = std::min(size, readable - 8);
        owned[j].assign(c.bytes.begin() + off, c.bytes.begin() + off + readable);
        s[j] = Stream{owned[j].data(), owned[j].size(), size};
      }
      size_t n = t % 5 == 0 ? rng() % 6000 : in.size();
      decode_all(counts, s, n, mode == bits::MODE_SINGLE);
    }
  }
}

TEST(TansStreams, DecodeSpeed) {
  Bytes in = text_codes(262144);
  auto counts = counts_for(in, 54);
  Coded c = encode(in, counts, bits::MODE_V9);
  Streams s = views(c, bits::MODE_V9);
  tans::DecodeTable d;
  ASSERT_TRUE(d.rebuild(counts));
  Bytes rows(24 * (in.size() / 8 + 1));
  auto t0 = std::chrono::steady_clock::now();
  int reps = 20;
  for (int r = 0; r < reps; ++r) ASSERT_FALSE(tans::decode8_rows_with(d, s, in.size(), 24, false, rows));
  double sec = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  Coded c1 = encode(in, counts, bits::MODE_SINGLE);
  Streams s1 = views(c1, bits::MODE_SINGLE);
  t0 = std::chrono::steady_clock::now();
  for (int r = 0; r < reps; ++r) ASSERT_FALSE(tans::decode8_rows_with(d, s1, in.size(), 24, true, rows));
  double sec1 = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::vector<uint32_t> groups;
  Bytes out;
  auto enc = tans::EncodeTable::build(counts);
  t0 = std::chrono::steady_clock::now();
  for (int r = 0; r < reps; ++r) {
    out.clear();
    tans::encode8_into(in, *enc, groups, bits::MODE_V9, out);
  }
  double sece = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  double mb = double(in.size()) * reps / 1e6;
  RecordProperty("decode8_MBps", static_cast<int>(mb / sec));
  std::printf("tANS decode: 8 streams %.0f MB/s, single %.0f MB/s; encode %.0f MB/s\n", mb / sec, mb / sec1,
              mb / sece);
}

// --- sub-stream splitters ----------------------------------------------------

TEST(SubStreams, Version8Table) {
  // 29 bytes with seven zero sizes: seven empty streams and an empty stream 7.
  Bytes area(29, 0);
  auto s = Stream::split(area.data(), area.size());
  ASSERT_TRUE(s);
  for (int j = 0; j < 8; ++j) {
    EXPECT_EQ((*s)[j].size, 0u);
    EXPECT_EQ((*s)[j].start, area.data() + 21);
    EXPECT_EQ((*s)[j].readable, 8u);
  }
  EXPECT_FALSE(Stream::split(area.data(), 28));
  // Sizes 1..7 in a 21 + 28 + 3 + 8 byte area: stream 7 gets 3 bytes.
  Bytes a2(21 + 28 + 3 + 8, 0);
  for (int j = 0; j < 7; ++j) a2[3 * j] = static_cast<uint8_t>(j + 1);
  s = Stream::split(a2.data(), a2.size());
  ASSERT_TRUE(s);
  size_t at = 21;
  for (int j = 0; j < 7; ++j) {
    EXPECT_EQ((*s)[j].start, a2.data() + at);
    EXPECT_EQ((*s)[j].size, size_t(j + 1));
    EXPECT_EQ((*s)[j].readable, a2.size() - at);
    at += j + 1;
  }
  EXPECT_EQ((*s)[7].size, 3u);
  // A stream reaching into the padding is refused; one ending at it is fine.
  a2[18] = 11;
  EXPECT_FALSE(Stream::split(a2.data(), a2.size()));
  a2[18] = 10;
  s = Stream::split(a2.data(), a2.size());
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)[7].size, 0u);
  // A 24-bit size near 2^24 is refused rather than wrapped.
  a2[0] = 0xFF, a2[1] = 0xFF, a2[2] = 0xFF;
  EXPECT_FALSE(Stream::split(a2.data(), a2.size()));
}

TEST(SubStreams, Version9Table) {
  Bytes buf = {1, 2, 0, 0, 0, 0, 3, 0xAA, 0xBB, 0xBB, 0xCC, 0xCC, 0xCC, 0xDD};
  size_t area = buf.size();
  buf.resize(area + 8, 0);
  auto s = Stream::split_compact(buf.data(), area, buf.size(), false);
  ASSERT_TRUE(s);
  size_t sizes[8] = {1, 2, 0, 0, 0, 0, 3, 1};
  size_t at = 7;
  for (int j = 0; j < 8; ++j) {
    EXPECT_EQ((*s)[j].size, sizes[j]) << j;
    EXPECT_EQ((*s)[j].start, buf.data() + at) << j;
    EXPECT_EQ((*s)[j].readable, buf.size() - at) << j;
    at += sizes[j];
  }
  // Single stream: the whole area, others empty.
  s = Stream::split_compact(buf.data(), area, buf.size(), true);
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)[0].size, area);
  EXPECT_EQ((*s)[0].readable, buf.size());
  EXPECT_EQ((*s)[1].size, 0u);
  EXPECT_EQ((*s)[1].readable, 0u);
  // Sizes past the area, a table past the area, a refused fifth varint byte.
  Bytes bad = {1, 2, 0, 0, 0, 0, 5, 0xAA, 0xBB, 0xBB, 0xCC};
  bad.resize(bad.size() + 8);
  EXPECT_FALSE(Stream::split_compact(bad.data(), bad.size() - 8, bad.size(), false));
  Bytes short_table = {0, 0, 0, 0, 0, 0};
  short_table.resize(14);
  EXPECT_FALSE(Stream::split_compact(short_table.data(), 6, 14, false));
  Bytes huge = {0xFF, 0xFF, 0xFF, 0xFF, 0x8F, 0, 0, 0, 0, 0, 0};
  huge.resize(huge.size() + 8);
  EXPECT_FALSE(Stream::split_compact(huge.data(), huge.size() - 8, huge.size(), false));
  // A size of 2^32 - 1 does not wrap the position.
  Bytes wrap = {0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0, 0, 0, 0, 0, 0, 1};
  wrap.resize(wrap.size() + 8);
  EXPECT_FALSE(Stream::split_compact(wrap.data(), wrap.size() - 8, wrap.size(), false));
}

TEST(SubStreams, WriterAndLeb) {
  Bytes out;
  bits::Writer w(out, 0);
  w.put(0x5, 3);
  w.put(0x1FFFFFFFFFFFFFFull, 57);
  w.put(0, 0);
  w.put(0x3, 2);
  EXPECT_EQ(w.finish(), 8u);  // 62 bits
  EXPECT_EQ(load_le64(out.data()), 0x5ull | 0x1FFFFFFFFFFFFFFull << 3 | 0x3ull << 60);
  Bytes leb;
  record::put_varint(leb, 0);
  record::put_varint(leb, 300);
  record::put_varint(leb, 0xFFFFFFFFu);
  EXPECT_EQ(leb, (Bytes{0, 0xAC, 0x02, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}));
}

}  // namespace
}  // namespace vorl::tans_test
