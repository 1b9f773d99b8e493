// 8-bit Huffman coder: table entries, stream bytes of the three layouts,
// incomplete and refused codes, round trips over a table of distributions and
// sizes, overrun reports, agreement of the fast decoder with the one-byte
// reference, and a bounded fuzz of the decoder.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "bits.h"
#include "huff8.h"
#include "huffman.h"
#include "util/coded_area.h"
#include "util/testutil.h"

namespace vorl::huff8_test {
namespace {

using bits::Stream;
using huffman::Lengths;
using test::Bytes;
using test::Coded;
using test::Streams;
using test::views;

uint8_t reverse8(uint8_t b) {
  uint8_t r = 0;
  for (int i = 0; i < 8; ++i) r |= ((b >> i) & 1) << (7 - i);
  return r;
}

Coded encode(const Bytes& in, const Lengths& lengths, uint32_t mode) {
  Coded c;
  c.bytes = {0x5A};
  huff8::encode_with(in, huff8::Codes::from_lengths(lengths), mode, c.bytes);
  c.bytes.erase(c.bytes.begin());
  c.area = c.bytes.size();
  for (int i = 0; i < 8; ++i) c.bytes.push_back(0xC3);
  return c;
}

std::pair<Bytes, bool> decode_all(const huff8::Table& t, const Streams& s, size_t n, bool single) {
  Bytes fast(n + 1, 0xEE), ref(n + 1, 0xEE);
  bool o1 = huff8::decode_with(t, s, n, single, fast);
  bool o2 = huff8::decode_reference(t, s, n, single, ref);
  EXPECT_EQ(o1, o2);
  EXPECT_EQ(fast, ref);
  EXPECT_EQ(fast[n], 0xEE);  // nothing written past n
  fast.resize(n);
  return {fast, o1};
}

TEST(Huff8Table, Entries) {
  // A single symbol of length 1: code 0; even indices are it, odd ones 0.
  Lengths one{};
  one['x'] = 1;
  auto t = huff8::Table::build(one);
  ASSERT_TRUE(t);
  for (size_t i = 0; i < 2048; ++i) EXPECT_EQ(t->entries[i], i % 2 == 0 ? (1 << 8 | 'x') : 0) << i;

  // Lengths 1, 2, 3, 3: codes 0, 10, 110, 111, first bit lowest in the index.
  Lengths l{};
  l[0] = 1, l[1] = 2, l[2] = 3, l[3] = 3;
  t = huff8::Table::build(l);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->entries[0b000], 1 << 8 | 0);
  EXPECT_EQ(t->entries[0b001], 2 << 8 | 1);   // code 10 reversed: 01
  EXPECT_EQ(t->entries[0b011], 3 << 8 | 2);   // code 110 reversed: 011
  EXPECT_EQ(t->entries[0b111], 3 << 8 | 3);
  EXPECT_EQ(t->entries[0b101 | 1 << 10], 2 << 8 | 1);
  auto codes = huff8::Codes::from_lengths(l);
  EXPECT_EQ(codes.codes[1], 0b01u);
  EXPECT_EQ(codes.codes[2], 0b011u);
  EXPECT_EQ(codes.lengths[3], 3u);
  EXPECT_EQ(codes.codes[4], 0u);
  EXPECT_EQ(codes.lengths[4], 0u);

  // All lengths 0: an all-zero table.
  t = huff8::Table::build(Lengths{});
  ASSERT_TRUE(t);
  EXPECT_TRUE(std::all_of(t->entries.begin(), t->entries.end(), [](uint16_t e) { return e == 0; }));
}

TEST(Huff8Table, KraftLimit) {
  // 1024 + 512 + 256 + 256 = 2048: full. One more 11-bit code: 2049, refused.
  Lengths l{};
  l[0] = 1, l[1] = 2, l[2] = 3, l[3] = 3;
  EXPECT_TRUE(huff8::Table::build(l));
  l[4] = 11;
  EXPECT_FALSE(huff8::Table::build(l));
  huff8::Table t;
  EXPECT_FALSE(t.rebuild(l));
  // Incomplete codes are accepted.
  Lengths inc{};
  inc[7] = 2, inc[9] = 2, inc[200] = 11;
  EXPECT_TRUE(huff8::Table::build(inc));
  // A length above 11 is refused even when the sum would fit.
  Lengths big{};
  big[0] = 12;
  EXPECT_FALSE(huff8::Table::build(big));
  Lengths full11;
  full11.fill(11);  // 256 x 1 = 256
  EXPECT_TRUE(huff8::Table::build(full11));
}

TEST(Huff8Streams, ExactBytes) {
  // All lengths 8: byte s has code s, so each byte appears bit-reversed.
  Lengths eight;
  eight.fill(8);
  Bytes in = {0x01, 0x80, 0x0F, 0xA5, 0x00};
  Coded c = encode(in, eight, bits::MODE_SINGLE);
  ASSERT_EQ(c.area, in.size());
  for (size_t i = 0; i < in.size(); ++i) EXPECT_EQ(c.bytes[i], reverse8(in[i]));

  // Empty input: mode 2 empty, mode 1 seven zero sizes, mode 0 21 zero bytes
  // of sizes and 8 of padding.
  EXPECT_EQ(encode({}, eight, bits::MODE_SINGLE).area, 0u);
  Coded v9 = encode({}, eight, bits::MODE_V9);
  EXPECT_EQ(Bytes(v9.bytes.begin(), v9.bytes.begin() + v9.area), Bytes(7, 0));
  Coded v8 = encode({}, eight, bits::MODE_V8);
  EXPECT_EQ(Bytes(v8.bytes.begin(), v8.bytes.begin() + v8.area), Bytes(29, 0));

  // Lengths 1, 2, 3, 3 on 'a'..'d': "abcd" is 0 10 110 111 -> bits (first
  // bit lowest) 0,1,0,1,1,0,1,1,1 = 0xDA 0x01.
  Lengths l{};
  l['a'] = 1, l['b'] = 2, l['c'] = 3, l['d'] = 3;
  c = encode(test::bytes_of("abcd"), l, bits::MODE_SINGLE);
  EXPECT_EQ(Bytes(c.bytes.begin(), c.bytes.begin() + c.area), (Bytes{0xDA, 0x01}));

  // Nine bytes in mode 1: stream 0 holds bytes 0 and 8, the others one each.
  Bytes nine = test::bytes_of("abcdabcda");
  c = encode(nine, l, bits::MODE_V9);
  // sizes of streams 0-6: 1 byte each.
  EXPECT_EQ(Bytes(c.bytes.begin(), c.bytes.begin() + 7), Bytes(7, 1));
  Streams s = views(c, bits::MODE_V9);
  EXPECT_EQ(s[0].start[0], 0x00);  // a, a
  EXPECT_EQ(s[1].start[0], 0x01);  // b
  EXPECT_EQ(s[3].start[0], 0x07);  // d
  EXPECT_EQ(s[7].size, 1u);        // d
  huff8::Table t = *huff8::Table::build(l);
  EXPECT_EQ(decode_all(t, s, 9, false).first, nine);
}

TEST(Huff8Streams, ZeroLengthCodeDecodesZeros) {
  huff8::Table t = *huff8::Table::build(Lengths{});
  Bytes empty(8, 0xFF);
  Streams s;
  for (auto& v : s) v = Stream{empty.data(), 8, 0};
  auto [out, over] = decode_all(t, s, 100, false);
  EXPECT_EQ(out, Bytes(100, 0));
  EXPECT_FALSE(over);
  auto [out1, over1] = decode_all(t, s, 37, true);
  EXPECT_EQ(out1, Bytes(37, 0));
  EXPECT_FALSE(over1);
}

struct Dist {
  const char* name;
  Bytes (*make)(size_t n);
};

Bytes one_symbol(size_t n) { return Bytes(n, 'q'); }
Bytes two_symbols(size_t n) {
  Bytes b = test::random_bytes(n, 2);
  for (auto& x : b) x = x < 250 ? 'a' : 'z';
  return b;
}
Bytes skewed(size_t n) {
  // Geometric: deep trees that package-merge has to cut to 11 bits.
  Bytes b = test::random_bytes(n, 3);
  std::mt19937_64 rng(n);
  for (auto& x : b) x = static_cast<uint8_t>(std::min(60, __builtin_ctzll(rng() | (1ull << 60))));
  return b;
}
Bytes uniform64(size_t n) {
  Bytes b = test::random_bytes(n, 4);
  for (auto& x : b) x &= 63;
  return b;
}
// Real files are read once; every size takes a prefix.
Bytes text(size_t n) {
  static const Bytes all = test::system_text(262144);
  return Bytes(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n));
}
Bytes binary(size_t n) {
  static const Bytes all = test::system_binary(262144);
  return Bytes(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n));
}
Bytes random_all(size_t n) { return test::random_bytes(n, 9); }

const Dist DISTS[] = {{"one symbol", one_symbol}, {"two symbols", two_symbols}, {"skewed", skewed},
                      {"uniform 64", uniform64},  {"text", text},               {"binary", binary},
                      {"random", random_all}};
const size_t SIZES[] = {0, 1, 7, 8, 9, 31, 32, 33, 1024, 1025, 4099, 262144};

Lengths lengths_for(const Bytes& in) {
  huffman::Frequencies f{};
  for (uint8_t b : in) ++f[b];
  return huffman::build_lengths(f);
}

TEST(Huff8Streams, RoundTrips) {
  for (const auto& d : DISTS)
    for (size_t n : SIZES)
      for (uint32_t mode : {bits::MODE_V8, bits::MODE_V9, bits::MODE_SINGLE}) {
        if (n == 262144 && mode == bits::MODE_V8 && d.make != text) continue;
        Bytes in = d.make(n);
        Lengths l = lengths_for(in);
        if (n == 0) l['e'] = 1;
        Coded c = encode(in, l, mode);
        huff8::Table t = *huff8::Table::build(l);
        auto [out, over] = decode_all(t, views(c, mode), n, mode == bits::MODE_SINGLE);
        EXPECT_FALSE(over) << d.name << " n=" << n << " mode " << mode;
        EXPECT_EQ(out, in) << d.name << " n=" << n << " mode " << mode;
      }
}

// An incomplete code (Kraft sum below 2048): the bytes that have codes round
// trip, and garbage streams decode without faults.
// The covered entry with the input's total code length puts the eight
// streams' size table in front of them from a guess of its length: the same
// bytes as the plain entry, also where stream sizes straddle 128 or 16384
// bytes (the guess is then wrong for some and the streams move).
TEST(Huff8Streams, CoveredEntryWithTotalBits) {
  std::mt19937_64 rng(31);
  Lengths lengths{};
  for (int v = 0; v < 256; ++v) lengths[v] = 8;
  const auto codes = huff8::Codes::from_lengths(lengths);
  // 8 bits a byte: n bytes make streams of about n / 8 bytes.
  for (size_t n : {1025u, 1030u, 1040u, 1100u, 131000u, 131072u, 131080u, 131200u}) {
    Bytes in(n);
    for (auto& b : in) b = uint8_t(rng());
    Bytes plain = {0x5A}, covered = {0x5A};
    huff8::encode_with(in, codes, bits::MODE_V9, plain);
    huff8::encode_covered_with(in, codes, bits::MODE_V9, covered, 8 * uint64_t(n));
    EXPECT_EQ(covered, plain) << n;
  }
  // Mixed lengths: streams of uneven sizes around 128 bytes.
  Lengths mixed{};
  for (int v = 0; v < 256; ++v) mixed[v] = v < 128 ? 7 : 9;
  const auto mixed_codes = huff8::Codes::from_lengths(mixed);
  for (size_t n = 1025; n < 1300; n += 3) {
    Bytes in(n);
    uint64_t total = 0;
    for (auto& b : in) {
      b = uint8_t(rng() % 200);
      total += mixed[b];
    }
    Bytes plain, covered;
    huff8::encode_with(in, mixed_codes, bits::MODE_V9, plain);
    huff8::encode_covered_with(in, mixed_codes, bits::MODE_V9, covered, total);
    ASSERT_EQ(covered, plain) << n;
  }
}

TEST(Huff8Streams, IncompleteCodes) {
  Lengths l{};
  l['a'] = 2, l['b'] = 3, l['c'] = 11, l['d'] = 5;
  Bytes in;
  std::mt19937_64 rng(3);
  for (int i = 0; i < 5000; ++i) in.push_back("abcd"[rng() % 4]);
  for (uint32_t mode : {bits::MODE_V9, bits::MODE_SINGLE}) {
    Coded c = encode(in, l, mode);
    huff8::Table t = *huff8::Table::build(l);
    auto [out, over] = decode_all(t, views(c, mode), in.size(), mode == bits::MODE_SINGLE);
    EXPECT_FALSE(over);
    EXPECT_EQ(out, in);
  }
}

// Bits past a stream's end read as zeros, whatever bytes follow it: where an
// incomplete code leaves bits that begin no code only in the bytes after the
// stream, and the stream's own bits followed by zeros begin a code, the
// stream needs bits past its end and is overrun. Each stream is decoded alone
// and as all eight streams of an area (the same bytes in each).
TEST(Huff8Streams, BitsPastTheEndReadAsZeros) {
  struct Case {
    const char* name;
    std::vector<std::pair<uint8_t, uint8_t>> lengths;  // byte value, code length
    Bytes stream;
    uint8_t after;  // the bytes that follow the stream
    size_t symbols;
    bool overrun;
    Bytes out;
  };
  const Case cases[] = {
      // "A" = 0; 1 begins no code.
      {"no bits, a set bit after", {{'A', 1}}, {}, 0xFF, 11, true, {}},
      {"no bits, zeros after", {{'A', 1}}, {}, 0x00, 11, true, {}},
      {"whole codes, a set bit after", {{'A', 1}}, {0, 0}, 0xFF, 16, false, Bytes(16, 'A')},
      {"whole codes of byte 0, a set bit after", {{0, 1}}, {0, 0}, 0xFF, 16, false, Bytes(16, 0)},
      {"no code in the stream's own bits", {{'A', 1}}, {0x80}, 0x00, 9, false,
       {'A', 'A', 'A', 'A', 'A', 'A', 'A', 0, 0}},
      // "A" = 0, "B" = 10; 11 begins no code.
      {"half a no-code in the stream", {{'A', 1}, {'B', 2}}, {0x80}, 0xFF, 8, true, {}},
      {"half a code in the stream", {{'A', 1}, {'B', 2}}, {0x80}, 0x00, 8, true, {}},
      {"no code at all", {}, {}, 0xFF, 5, false, Bytes(5, 0)},
  };
  for (const Case& c : cases) {
    Lengths l{};
    for (auto [value, len] : c.lengths) l[value] = len;
    const huff8::Table t = *huff8::Table::build(l);
    Bytes bytes = c.stream;
    bytes.resize(bytes.size() + 16, c.after);
    Streams one{}, eight{};
    one[0] = Stream{bytes.data(), bytes.size(), c.stream.size()};
    for (auto& v : eight) v = one[0];
    auto [out, over] = decode_all(t, one, c.symbols, true);
    EXPECT_EQ(over, c.overrun) << c.name;
    if (!c.overrun) {
      EXPECT_EQ(out, c.out) << c.name;
    }
    auto [out8, over8] = decode_all(t, eight, 8 * c.symbols, false);
    EXPECT_EQ(over8, c.overrun) << c.name << ", eight streams";
    if (!c.overrun) {
      Bytes want;
      for (uint8_t b : c.out) want.insert(want.end(), 8, b);
      EXPECT_EQ(out8, want) << c.name << ", eight streams";
    }
  }
}

TEST(Huff8Streams, Overrun) {
  for (const auto& d : DISTS)
    for (size_t n : {size_t(1), size_t(9), size_t(100), size_t(1025), size_t(5000)})
      for (uint32_t mode : {bits::MODE_V9, bits::MODE_SINGLE}) {
        Bytes in = d.make(n);
        Lengths l = lengths_for(in);
        Coded c = encode(in, l, mode);
        huff8::Table t = *huff8::Table::build(l);
        Streams s = views(c, mode);
        size_t count = mode == bits::MODE_SINGLE ? 1 : 8;
        for (size_t j = 0; j < count; ++j) {
          if (s[j].size == 0) continue;
          Streams cut = s;
          cut[j].size -= 1;
          EXPECT_TRUE(decode_all(t, cut, n, mode == bits::MODE_SINGLE).second)
              << d.name << " n=" << n << " stream " << j;
        }
      }
}

TEST(Huff8Streams, BoundedFuzz) {
  std::mt19937_64 rng(77);
  Bytes in = text(4000);
  Lengths full = lengths_for(in);
  Lengths partial{};  // an incomplete code over a few of the bytes
  partial['e'] = 2, partial[' '] = 2, partial['t'] = 4, partial['\n'] = 11;
  for (uint32_t mode : {bits::MODE_V9, bits::MODE_SINGLE}) {
    Coded base = encode(in, full, mode);
    for (int t = 0; t < 400; ++t) {
      Coded c = base;
      for (int k = 0; k < 1 + t % 4; ++k) c.bytes[rng() % c.area] ^= static_cast<uint8_t>(1 + rng() % 255);
      Streams s = views(base, mode);
      std::vector<Bytes> owned(8);
      size_t count = mode == bits::MODE_SINGLE ? 1 : 8;
      for (size_t j = 0; j < count; ++j) {
        size_t off = s[j].start - base.bytes.data();
        size_t size = t % 3 == 0 ? rng() % (s[j].size + 3) : s[j].size;
        size_t readable = std::min(size + 8, c.bytes.size() - off);
        size = std::min(size, readable - 8);
        owned[j].assign(c.bytes.begin() + off, c.bytes.begin() + off + readable);
        s[j] = Stream{owned[j].data(), owned[j].size(), size};
      }
      size_t n = t % 5 == 0 ? rng() % 8000 : in.size();
      huff8::Table table = *huff8::Table::build(t % 2 ? full : partial);
      decode_all(table, s, n, mode == bits::MODE_SINGLE);
    }
  }
}

}  // namespace
}  // namespace vorl::huff8_test
