// The default-level encoder: exact bytes and token sequences, the token
// emission boundaries, round trips around block boundaries and a bounded fuzz
// of the block decoder over mutated streams. The settings are in
// finder_test.cpp.
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "block.h"
#include "byte_token_blocks.h"
#include "finder.h"
#include "format.h"
#include "parallel.h"
#include "x86_compress.h"

namespace vorl::x86_compress_test {
namespace {

using test::Bytes;
using test::parse_stream;
using test::restore_sequential;
using test::TokenSeq;

using test::compress;

TEST(CompressIntoTest, EmptyAndThreeBytes) {
  EXPECT_TRUE(compress({}).empty());
  const Bytes expected = {'D', 'M', 'I', 'S', 6, 0, 0x23, 0, 0xB7, 0x3F, 0x4B, 0x36, 3, 0, 0, 0,
                          0,   0,   0,   0,   0, 0, 0,    0, 0,    0,    0,    0,    0, 0, 0, 0,
                          3,   0,   0,   0,   'a', 'b', 'c'};
  EXPECT_EQ(compress(test::bytes_of("abc")), expected);
}

TEST(CompressIntoTest, OneRepeatedByteBlock) {
  Bytes in(MAX_BLOCK_SIZE, 'z');
  Bytes out = compress(in);
  auto blocks = parse_stream(out);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].h.flags, BLOCK_UNIT_START | BLOCK_CRC32C);
  // 8 literals, then doubling matches while the table keeps position 0
  // (distances up to 273), then 512 at 512 to the end of the block.
  std::vector<TokenSeq> expected = {{8, 8, 8}, {0, 16, 16}, {0, 32, 32}, {0, 64, 64}, {0, 128, 128}, {0, 256, 256}};
  for (int k = 0; k < 511; ++k) expected.push_back({0, 512, 512});
  EXPECT_EQ(blocks[0].seqs, expected);
  // The first token: 7 literals extended by 1, match code 8 - 7 + 1.
  EXPECT_EQ(out[36], 0x17);
  EXPECT_EQ(restore_sequential(out, in.size()), in);
}

// Token emission in the three kinds: literal runs around 261/262 and 65797/
// 65798, match lengths around base + 254/255.
TEST(TokenEmissionTest, ExtensionBoundaries) {
  Bytes lits = test::random_bytes(140000, 3);
  struct Case {
    uint32_t min;
    size_t lits;
    uint32_t len;
    Bytes tokens, extras;
  };
  const Case cases[] = {
      {7, 6, 0, {0x06}, {}},
      {7, 7, 0, {0x07}, {0}},
      {7, 261, 0, {0x07}, {254}},
      {7, 262, 0, {0x07}, {255, 0, 0}},
      {7, 65797, 0, {0x07}, {255, 0xFF, 0xFF}},
      {7, 65798, 0, {0x07, 0x01}, {255, 0xFF, 0xFF}},
      {7, 2 * 65797 + 8, 0, {0x07, 0x07, 0x07}, {255, 0xFF, 0xFF, 255, 0xFF, 0xFF, 1}},
      {7, 0, 20, {14 << 3}, {}},
      {7, 0, 21, {15 << 3}, {0}},
      {7, 0, 21 + 254, {15 << 3}, {254}},
      {7, 0, 21 + 255, {15 << 3}, {255, 0, 0}},
      {7, 0, 546, {15 << 3}, {255, 14, 1}},
      {5, 0, 5, {1 << 3}, {}},
      {5, 0, 19 + 254, {15 << 3}, {254}},
      {5, 0, 19 + 255, {15 << 3}, {255, 0, 0}},
      {5, 65798, 546, {0x07, 0x01 | 15 << 3}, {255, 0xFF, 0xFF, 255, 16, 1}},
      {10, 0, 10, {1 << 3}, {}},
      {10, 0, 23, {14 << 3}, {}},
      {10, 0, 24 + 254, {15 << 3}, {254}},
      {10, 0, 24 + 255, {15 << 3}, {255, 0, 0}},
      {10, 300, 24, {0x07 | 15 << 3}, {255, 38, 0, 0}},
      // Literal runs before a match, where a one-byte extension is stored
      // in any case and kept only when the count needs it.
      {7, 6, 7, {0x06 | 1 << 3}, {}},
      {7, 7, 7, {0x07 | 1 << 3}, {0}},
      {7, 261, 21, {0x07 | 15 << 3}, {254, 0}},
      {7, 262, 20, {0x07 | 14 << 3}, {255, 0, 0}},
      {5, 6, 18, {0x06 | 14 << 3}, {}},
      {5, 8, 19 + 254, {0x07 | 15 << 3}, {1, 254}},
      {10, 0, 24, {15 << 3}, {0}},
      {10, 20, 23, {0x07 | 14 << 3}, {13}},
  };
  for (const auto& c : cases) {
    x86_compress::Sections s;
    s.prepare(lits.size());
    {
      x86_compress::Emitter e(s, lits.data() + lits.size());
      uint32_t off = c.len ? 70000 : 0;  // needs offset bit 16
      if (c.min == 7) e.sequence<7>(lits.data(), c.lits, c.len, off);
      if (c.min == 5) e.sequence<5>(lits.data(), c.lits, c.len, off);
      if (c.min == 10) e.sequence<10>(lits.data(), c.lits, c.len, off);
    }
    Bytes tokens(s.tokens().begin(), s.tokens().end()), extras(s.extras().begin(), s.extras().end());
    Bytes want_tokens = c.tokens;
    if (c.len) want_tokens.back() |= 0x80;
    EXPECT_EQ(tokens, want_tokens) << c.min << " " << c.lits << " " << c.len;
    EXPECT_EQ(extras, c.extras) << c.min << " " << c.lits << " " << c.len;
    EXPECT_EQ(s.literals().size(), c.lits);
    EXPECT_TRUE(std::equal(s.literals().begin(), s.literals().end(), lits.begin()));
    EXPECT_EQ(s.offsets().size(), c.len ? 2u : 0u);
    if (c.len) {
      EXPECT_EQ(s.offsets()[0] | s.offsets()[1] << 8, 70000 - 65536);
    }
  }
}

// Backward extension: the 16-byte compare counts what the byte loop counts,
// for every cap, on runs of agreeing bytes of every length up to 17 and past
// the start of the data.
TEST(TokenEmissionTest, BackwardExtensionAgreesWithByteLoop) {
  Bytes in = test::random_bytes(4096, 9);
  std::mt19937 rng(10);
  for (int trial = 0; trial < 3000; ++trial) {
    const size_t src = 16 + rng() % 1500;
    const size_t cur = src + 1 + rng() % 2000;
    const size_t run = rng() % 18;
    // run bytes before cur agree with those before src, the one before them not.
    for (size_t k = 1; k <= run && k <= src; ++k) in[cur - k] = in[src - k];
    if (run < src) in[cur - run - 1] = uint8_t(in[src - run - 1] + 1);
    for (size_t most = 0; most <= 16; ++most) {
      ASSERT_EQ(x86_compress::extend_backward(in.data(), cur, src, most),
                x86_compress::extend_backward_scalar(in.data(), cur, src, most))
          << src << " " << cur << " " << run << " " << most;
    }
  }
}

// Round trips around block boundaries: every block of a call but the first
// clears the unit flag, and matches may reach into earlier blocks.
TEST(CompressIntoTest, RoundTripsAroundBlockBoundaries) {
  const size_t sizes[] = {1, 2, 11, 12, 100, MAX_BLOCK_SIZE - 1, MAX_BLOCK_SIZE, MAX_BLOCK_SIZE + 1};
  // One sample per shape, cut to each size.
  const size_t largest = MAX_BLOCK_SIZE + 1;
  struct Shape {
    const char* name;
    Bytes data;
  } shapes[] = {
      {"text", test::system_text(largest)},
      {"binary", test::system_binary(largest)},
      {"random", test::random_bytes(largest, 5)},
  };
  for (const auto& sh : shapes) {
    for (size_t n : sizes) {
      Bytes in(sh.data.begin(), sh.data.begin() + n);
      Bytes out = compress(in);
      auto blocks = parse_stream(out);
      ASSERT_EQ(blocks.size(), (n + MAX_BLOCK_SIZE - 1) / MAX_BLOCK_SIZE) << sh.name << " " << n;
      for (size_t b = 0; b < blocks.size(); ++b) {
        EXPECT_EQ(bool(blocks[b].h.flags & BLOCK_UNIT_START), b == 0);
        EXPECT_TRUE(blocks[b].h.flags & BLOCK_CRC32C);
        EXPECT_FALSE(blocks[b].h.flags & BLOCK_DENSE) << "no dense retry without VORL_DENSE";
        for (const TokenSeq& q : blocks[b].seqs) {
          ASSERT_TRUE(q.len == 0 || (q.off >= 8 && q.off < finder::MAX_WINDOW && q.len <= q.off)) << sh.name;
        }
      }
      ASSERT_EQ(restore_sequential(out, n), in) << sh.name << " " << n;
    }
  }
  // Several MiB of text (5 blocks of varied text, then repeats of it) keeps
  // its ratio and restores.
  Bytes big = test::system_text(3 << 20);
  Bytes out = compress(big);
  EXPECT_LT(out.size(), big.size() / 2);
  EXPECT_EQ(restore_sequential(out, big.size()), big);
}

// Data from a real producer: gzip's output is incompressible (raw blocks),
// and the concatenation of its plain input and output mixes both.
TEST(CompressIntoTest, RealProducerData) {
  Bytes text = test::system_text(600000);
  Bytes gz = test::run_filter("gzip -6 -n", text);
  Bytes mixed = text;
  mixed.insert(mixed.end(), gz.begin(), gz.end());
  for (const Bytes* in : {&gz, &mixed}) {
    Bytes out = compress(*in);
    EXPECT_EQ(restore_sequential(out, in->size()), *in);
    EXPECT_LE(out.size(), in->size() + 36 * (in->size() / MAX_BLOCK_SIZE + 1));
  }
}

// The encoders' working memory is kept per thread: a call must leave nothing
// behind that changes a later call's output, and a nested lease (the thread's
// scratch already in use) gets storage of its own.
TEST(CompressIntoTest, ScratchCarriesNothingBetweenCalls) {
  const Bytes first = test::text_bytes(300000, 7);
  const Bytes second = test::system_text(200000);
  for (LevelFn f : {&compress_into, &compress_into_fast, &compress_into_turbo}) {
    Bytes fresh;
    std::thread([&] { f(second, fresh); }).join();
    Bytes warm;
    f(first, warm);
    warm.clear();
    f(second, warm);
    EXPECT_EQ(warm, fresh);
  }
  x86_compress::Scratch* held;
  {
    x86_compress::ScratchLease outer;
    held = &*outer;
    x86_compress::ScratchLease inner;
    EXPECT_NE(&*inner, held);
  }
  x86_compress::ScratchLease again;
  EXPECT_EQ(&*again, held) << "the thread's scratch is reused";
}

// Every truncation and many single-byte changes of a few compressed streams:
// an error or the right output, never a crash (run under the sanitizers).
TEST(CompressIntoTest, MutatedStreamsFailCleanly) {
  std::mt19937_64 rng(3);
  std::vector<Bytes> inputs = {test::system_text(3000), test::text_bytes(20000, 4), Bytes(5000, 'q')};
  for (const Bytes& in : inputs) {
    Bytes stream = compress(in);
    Bytes out(in.size() + 64);
    auto check = [&](const Bytes& s) {
      auto r = decompress_sequential_impl(s, out.data(), out.size());
      if (r.ok()) {  // a cut at a block end leaves a valid shorter stream
        ASSERT_LE(*r, in.size());
        ASSERT_TRUE(std::equal(in.begin(), in.begin() + *r, out.begin()));
      }
    };
    for (size_t cut = 0; cut < stream.size(); ++cut) check(Bytes(stream.begin(), stream.begin() + cut));
    for (int k = 0; k < 1500; ++k) {
      Bytes s = stream;
      s[rng() % s.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
      check(s);
    }
  }
}

}  // namespace
}  // namespace vorl::x86_compress_test
