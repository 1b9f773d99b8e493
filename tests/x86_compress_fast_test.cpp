// The fast and turbo encoders: their token sequences on a block of one
// repeated byte, the turbo level's 10-byte minimum, the fast level's longest
// match, and round trips through the block decoder.
#include <gtest/gtest.h>

#include "block.h"
#include "byte_token_blocks.h"
#include "finder.h"
#include "format.h"
#include "x86_compress.h"

namespace vorl::x86_compress_fast_test {
namespace {

using test::Bytes;
using test::parse_stream;
using test::restore_sequential;
using test::TokenSeq;

using Level = void (*)(std::span<const uint8_t>, std::vector<uint8_t>&);
struct LevelCase {
  const char* name;
  Level fn;
  uint16_t kind;
};
const LevelCase LEVELS[] = {{"fast", compress_into_fast, BLOCK_DENSE}, {"turbo", compress_into_turbo, BLOCK_TURBO}};

Bytes run(Level fn, const Bytes& in) {
  Bytes out;
  fn(in, out);
  return out;
}

TEST(FastTurboTest, EmptyAndThreeBytes) {
  Bytes abc = run(compress_into, test::bytes_of("abc"));
  ASSERT_EQ(abc.size(), 39u);
  for (const auto& l : LEVELS) {
    EXPECT_TRUE(run(l.fn, {}).empty()) << l.name;
    // 1 token + 3 literals is not below 3 - 0: one raw block, as the default level writes.
    EXPECT_EQ(run(l.fn, test::bytes_of("abc")), abc) << l.name;
  }
}

TEST(FastTurboTest, OneRepeatedByteBlock) {
  Bytes in(MAX_BLOCK_SIZE, 'z');
  // Fast: 1 literal and 530 at distance 1, then 530 at distance 2 (the entry
  // made 2 bytes before each match's end), the last match cut by the block.
  std::vector<TokenSeq> fast = {{1, 530, 1}};
  for (int k = 0; k < 493; ++k) fast.push_back({0, 530, 2});
  fast.push_back({0, 323, 2});
  // Turbo: 10 literals (matches of 8 and 9 bytes are dropped), doubling
  // matches while the table keeps position 0, then 320 at 320.
  std::vector<TokenSeq> turbo = {{10, 10, 10}, {0, 20, 20}, {0, 40, 40}, {0, 80, 80}, {0, 160, 160}};
  for (int k = 0; k < 818; ++k) turbo.push_back({0, 320, 320});
  turbo.push_back({0, 64, 320});
  const std::vector<TokenSeq>* expected[] = {&fast, &turbo};
  for (int l = 0; l < 2; ++l) {
    Bytes out = run(LEVELS[l].fn, in);
    auto blocks = parse_stream(out);
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].h.flags, LEVELS[l].kind | BLOCK_UNIT_START | BLOCK_CRC32C);
    EXPECT_EQ(blocks[0].seqs, *expected[l]) << LEVELS[l].name;
    EXPECT_EQ(restore_sequential(out, in.size()), in);
  }
}

// Random data with one copy of `len` bytes from 1000 to 5000 (the bytes
// around both differ), scanned by a finder directly.
std::vector<TokenSeq> scan_with_copy(size_t len, bool turbo) {
  Bytes in = test::random_bytes(8000, 21);
  std::copy(in.begin() + 1000, in.begin() + 1000 + len, in.begin() + 5000);
  in[4999] = static_cast<uint8_t>(in[999] + 1);
  in[5000 + len] = static_cast<uint8_t>(in[1000 + len] + 1);
  x86_compress::ChainTable table(in);
  x86_compress::Sections s;
  s.prepare(in.size());
  if (turbo) {
    x86_compress::compress_chained_turbo(in, 0, in.size(), table, s);
  } else {
    x86_compress::compress_chained_avx2<finder::Lzav>(in, 0, in.size(), table, s);
  }
  std::vector<TokenSeq> matches;
  for (const TokenSeq& q : test::parse_tokens(s.tokens(), s.offsets(), s.extras(), turbo ? 10 : 7))
    if (q.len) matches.push_back({0, q.len, q.off});
  return matches;
}

TEST(FastTurboTest, TurboNeverCodesANineByteRepetition) {
  using V = std::vector<TokenSeq>;
  EXPECT_EQ(scan_with_copy(9, false), (V{{0, 9, 4000}})) << "the default level codes it";
  EXPECT_EQ(scan_with_copy(9, true), V{});
  EXPECT_EQ(scan_with_copy(10, true), (V{{0, 10, 4000}}));
  // And through the whole level: no turbo match is ever shorter than 10.
  Bytes text = test::system_text(400000);
  for (const auto& b : parse_stream(run(compress_into_turbo, text)))
    for (const TokenSeq& q : b.seqs) ASSERT_TRUE(q.len == 0 || q.len >= 10);
}

TEST(FastTurboTest, FastMatchReaches546Bytes) {
  // Over random data every probe misses, and the probe positions follow
  // i += 1 + (misses - 1) / 64. Place a copy of the input's first 600 bytes
  // so that the first probe inside it lands 16 bytes in, where the step is
  // above 16: it finds position 16 (probed at step 1), extends 530 bytes
  // forward and 16 backward.
  size_t i = 0, misses = 0;
  while (!(i > 10000 && (misses - 1) / 64 >= 16)) {
    ++misses;
    i += 1 + (misses - 1) / 64;
  }
  const size_t copy_at = i - 16;
  Bytes in = test::random_bytes(copy_at + 620, 8);
  std::copy(in.begin(), in.begin() + 600, in.begin() + copy_at);
  Bytes out = run(compress_into_fast, in);
  auto blocks = parse_stream(out);
  ASSERT_EQ(blocks.size(), 1u);
  ASSERT_TRUE(blocks[0].h.flags & BLOCK_DENSE);
  ASSERT_FALSE(blocks[0].seqs.empty());
  uint32_t c = static_cast<uint32_t>(copy_at);
  EXPECT_EQ(blocks[0].seqs[0], (TokenSeq{c, 546, c}));
  // Its extensions: the literal run, then 255 and u16 546 - 19 - 255 = 272.
  const uint8_t* ext = out.data() + 36 + blocks[0].h.payload_len + blocks[0].h.offsets_len;
  Bytes want = {255, uint8_t((c - 262) & 0xFF), uint8_t((c - 262) >> 8), 255, 0x10, 0x01};
  EXPECT_EQ(Bytes(ext, ext + 6), want);
  EXPECT_EQ(restore_sequential(out, in.size()), in);
}

// A block is written in its token kind only when its sections come below
// n - floor(n / 25): one that saves exactly 4% is stored raw.
TEST(FastTurboTest, ExactlyFourPercentIsStoredRaw) {
  Bytes random = test::random_bytes(20000, 17);
  for (const auto& l : LEVELS) {
    auto sections_of = [&](const Bytes& in) {
      x86_compress::Sections s;
      s.prepare(in.size());
      if (l.kind == BLOCK_DENSE) {
        std::vector<uint32_t> table(x86_compress::FAST_TABLE, 0);
        x86_compress::compress_fast_block(in, 0, in.size(), table.data(), s);
      } else {
        x86_compress::ChainTable table(in);
        x86_compress::compress_chained_turbo(in, 0, in.size(), table, s);
      }
      return s.total();
    };
    // Random bytes and then a run of one byte: each byte more of the run
    // lowers the bound by about one while the sections hardly grow, so the
    // sum meets the bound exactly at some run length. While the sum is above
    // the bound the search steps by the excess: the bound grows by at most
    // one a byte and the sections do not shrink, so no step passes the
    // lengths where they meet (a step that did would leave them unseen and
    // fail the test).
    bool saw_equal = false, saw_below = false;
    for (size_t run_len = 200, step = 1; run_len < 3000 && !(saw_equal && saw_below); run_len += step) {
      Bytes in = random;
      in.resize(random.size() + run_len, 'z');
      const size_t n = in.size(), total = sections_of(in), bound = n - n / 25;
      step = total > bound ? total - bound : 1;
      if (total != bound && total + 1 != bound) continue;
      auto blocks = parse_stream(run(l.fn, in));
      ASSERT_EQ(blocks.size(), 1u);
      if (total == bound) {
        saw_equal = true;
        EXPECT_TRUE(blocks[0].h.flags & BLOCK_RAW) << l.name << " " << n;
      } else {
        saw_below = true;
        EXPECT_EQ(blocks[0].h.flags & (BLOCK_RAW | BLOCK_DENSE | BLOCK_TURBO), l.kind) << l.name << " " << n;
      }
    }
    EXPECT_TRUE(saw_equal && saw_below) << l.name;
  }
}

TEST(FastTurboTest, RoundTripsAroundBlockBoundaries) {
  const size_t sizes[] = {1, 8, 9, 13, 14, 100, MAX_BLOCK_SIZE - 1, MAX_BLOCK_SIZE, MAX_BLOCK_SIZE + 1};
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
  Bytes big = test::system_text(3 << 20);
  for (const auto& l : LEVELS) {
    const uint32_t shortest = l.kind == BLOCK_TURBO ? 10 : 5;
    for (const auto& sh : shapes) {
      for (size_t n : sizes) {
        Bytes in(sh.data.begin(), sh.data.begin() + n);
        Bytes out = run(l.fn, in);
        auto blocks = parse_stream(out);
        ASSERT_EQ(blocks.size(), (n + MAX_BLOCK_SIZE - 1) / MAX_BLOCK_SIZE);
        for (size_t b = 0; b < blocks.size(); ++b) {
          uint16_t f = blocks[b].h.flags;
          EXPECT_EQ(bool(f & BLOCK_UNIT_START), b == 0);
          EXPECT_TRUE((f & BLOCK_RAW) || (f & (BLOCK_DENSE | BLOCK_TURBO)) == l.kind) << l.name;
          for (const TokenSeq& q : blocks[b].seqs)
            ASSERT_TRUE(q.len == 0 || (q.len >= shortest && q.len <= 546 && q.off >= 1 && q.off < 131072));
        }
        ASSERT_EQ(restore_sequential(out, n), in) << l.name << " " << sh.name << " " << n;
      }
    }
    Bytes out = run(l.fn, big);
    EXPECT_LT(out.size(), big.size() / 2) << l.name;
    EXPECT_EQ(restore_sequential(out, big.size()), big);
  }
}

}  // namespace
}  // namespace vorl::x86_compress_fast_test
