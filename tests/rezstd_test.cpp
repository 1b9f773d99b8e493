// The zstd re-creator's building blocks against exact values: parameter
// rows, checksum, FSE normalisation and descriptions, sequence codes, the
// literal Huffman table, and the frame decoder's acceptance rules.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <numeric>
#include <sstream>

#include "byte_token_blocks.h"
#include "rezstd/block.h"
#include "rezstd/decode.h"
#include "rezstd/fast.h"
#include "rezstd/split.h"
#include "rezstd/fse.h"
#include "rezstd/huf.h"
#include "rezstd/mod.h"
#include "rezstd/xxh64.h"
#include "util/testutil.h"

// A namespace of the file's own: the using-directive below must not reach
// the test files compiled after this one in the same batch.
namespace vorl::rezstd_test {
namespace {

using test::Bytes;
using namespace rezstd;

constexpr uint64_t NO_LIMIT = uint64_t{1} << 32;

std::optional<decode::Decoded> decode_frame(const Bytes& frame) {
  return decode::decompress_blocks(frame, NO_LIMIT);
}

TEST(RezstdParametersTest, RowsAdjustedToLength) {
  struct Case {
    int level;
    uint64_t n;
    CompressionParameters p;
  } cases[] = {
      {1, 300000, {19, 13, 14, 1, 7, 0, STRATEGY_FAST}},
      {3, 1000, {10, 10, 11, 2, 4, 0, STRATEGY_DFAST}},
      {1, 10, {10, 6, 7, 1, 5, 0, STRATEGY_FAST}},
      {3, 300000, {19, 16, 17, 1, 5, 0, STRATEGY_DFAST}},
      {3, 8 << 20, {21, 16, 17, 1, 5, 0, STRATEGY_DFAST}},
      {1, 131073, {18, 13, 14, 1, 6, 0, STRATEGY_FAST}},
      {1, 16385, {15, 12, 13, 1, 6, 0, STRATEGY_FAST}},
      {7, 16384, {14, 14, 15, 2, 4, 0, STRATEGY_DFAST}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(parameters(c.level, c.n), c.p);
  }
}

TEST(RezstdParametersTest, ChecksumOfNothing) {
  const uint32_t low = static_cast<uint32_t>(xxh64::xxh64({}));
  const uint8_t bytes[4] = {uint8_t(low), uint8_t(low >> 8), uint8_t(low >> 16), uint8_t(low >> 24)};
  EXPECT_EQ(Bytes(bytes, bytes + 4), (Bytes{0x99, 0xE9, 0xD8, 0x51}));
  EXPECT_EQ(xxh64::xxh64({}), 0xEF46DB3751D8E999ull);
}

// ---- FSE ---------------------------------------------------------------

TEST(RezstdFseTest, NormalizeExactValues) {
  {
    const uint32_t counts[2] = {3, 1};
    int16_t norm[2] = {};
    ASSERT_TRUE(fse::normalize_count(norm, 5, counts, 4, 1, false));
    EXPECT_EQ(norm[0], 24);
    EXPECT_EQ(norm[1], 8);
  }
  {
    // One symbol holds the whole total: success, the rest untouched.
    const uint32_t counts[3] = {0, 10, 0};
    int16_t norm[3] = {77, 77, 77};
    ASSERT_TRUE(fse::normalize_count(norm, 5, counts, 10, 2, false));
    EXPECT_EQ(norm[0], 0);
    EXPECT_EQ(norm[1], 77);
    EXPECT_EQ(norm[2], 77);
  }
  {
    // Table log below the minimum for the symbols, and above 12.
    const uint32_t counts[40] = {500, 500};
    int16_t norm[40] = {};
    EXPECT_FALSE(fse::normalize_count(norm, 5, counts, 1000, 39, false));
    EXPECT_TRUE(fse::normalize_count(norm, 7, counts, 1000, 39, false));
    EXPECT_FALSE(fse::normalize_count(norm, 13, counts, 2, 1, false));
  }
}

TEST(RezstdFseTest, NormalizedSumsAndDescriptionsRoundTrip) {
  // Skewed, flat and sparse counts at several logs: the distribution sums to
  // the table size and its description reads back the same.
  uint64_t x = 5;
  for (int round = 0; round < 60; ++round) {
    const uint32_t max_symbol = 1 + round % 52;
    std::vector<uint32_t> counts(max_symbol + 1);
    uint64_t total = 0;
    for (auto& c : counts) {
      x = x * 6364136223846793005ull + 1442695040888963407ull;
      c = round % 3 == 0 ? uint32_t(x >> 60) : round % 3 == 1 ? uint32_t(1 + (x >> 62)) : uint32_t((x >> 40) % 5000);
      total += c;
    }
    if (total == 0) continue;
    for (uint32_t log : {5u, 6u, 8u, 9u}) {
      std::vector<int16_t> norm(max_symbol + 1);
      if (!fse::normalize_count(norm, log, counts, total, max_symbol, round & 1)) continue;
      int sum = 0;
      for (int16_t v : norm) sum += std::abs(v);
      EXPECT_EQ(sum, 1 << log);
      auto desc = fse::write_ncount(1000, norm, max_symbol, log);
      ASSERT_TRUE(desc);
      auto back = decode::read_ncount(*desc, max_symbol);
      ASSERT_TRUE(back);
      EXPECT_EQ(back->table_log, log);
      EXPECT_EQ(back->used, desc->size());
      EXPECT_EQ(back->norm, norm);
    }
  }
}

TEST(RezstdFseTest, ZeroRunDescription) {
  // 31, thirty zeros, 1 at log 5: the first zero as a value, then 24 zeros
  // as 0xFFFF, one 3-flag and a final 2-flag.
  std::vector<int16_t> norm(32, 0);
  norm[0] = 31;
  norm[31] = 1;
  auto desc = fse::write_ncount(100, norm, 31, 5);
  ASSERT_TRUE(desc);
  EXPECT_EQ(*desc, (Bytes{0xE0, 0xF7, 0xFF, 0xBF, 0x03}));
  EXPECT_FALSE(fse::write_ncount(4, norm, 31, 5));
  auto back = decode::read_ncount(*desc, 31);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->norm, norm);
}

TEST(RezstdFseTest, BitWriterClose) {
  EXPECT_EQ(*fse::BitWriter(100).close(), Bytes{0x01});
  fse::BitWriter w(100);
  w.add(0x5, 3);
  EXPECT_EQ(*std::move(w).close(), Bytes{0x0D});
  // Nine bytes into a capacity of 16: within capacity - 8 fails.
  fse::BitWriter full(16);
  full.add(0xFFFFFFFF, 32);
  full.add(0xFFFFFFFF, 32);
  EXPECT_FALSE(std::move(full).close());
}

TEST(RezstdFseTest, LowProbabilityFlagAt2048) {
  // 2048 codes whose last occurs once keep the total 2048 (rare codes -1);
  // with the last code frequent the total drops to 2047 (rare codes 1).
  for (bool last_rare : {true, false}) {
    std::vector<uint8_t> codes(2040, 0);
    if (last_rare) {
      codes.insert(codes.end(), 7, 2);
      codes.push_back(1);
    } else {
      codes.push_back(1);
      codes.insert(codes.end(), 7, 2);
    }
    uint32_t counts[3] = {2040, 1, 7};
    Bytes out;
    fse::CTable slot;
    ASSERT_TRUE(block::build_ctable(out, 1000, slot, 9, block::MODE_COMPRESSED, counts, 2, codes, block::LL_PREDEFINED,
                                    slot));
    auto back = decode::read_ncount(out, 2);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->table_log, 8u);
    EXPECT_EQ(back->norm[1], last_rare ? -1 : 1);
  }
}

TEST(RezstdFseTest, SequenceCodes) {
  struct Case {
    uint32_t value, ll, ml;
  } cases[] = {{0, 0, 0},       {15, 15, 15},     {16, 16, 16},     {17, 16, 17},   {63, 24, 39},
               {64, 25, 40},    {127, 25, 42},    {128, 26, 43},    {131, 26, 43},  {65535, 34, 51},
               {65536, 35, 52}, {70000, 35, 52}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(block::ll_code(c.value), c.ll);
    EXPECT_EQ(block::ml_code(c.value), c.ml);
  }
  // The marked long literal length: code 35, the low 16 bits as extra bits.
  fast::SeqStore store;
  store.seqs.push_back(fast::Seq::make(4, 70000, 0));
  store.long_length_type = fast::LONG_LITERAL;
  store.long_length_pos = 0;
  const SequenceCodes codes = sequence_codes(store);
  EXPECT_EQ(codes.ll[0], 35);
  EXPECT_EQ(store.seqs[0].lit_len(), 4464);
  int sum_ll = 0, sum_ml = 0, sum_of = 0;
  for (int16_t v : block::LL_DEFAULT_NORM) sum_ll += std::abs(v);
  for (int16_t v : block::ML_DEFAULT_NORM) sum_ml += std::abs(v);
  for (int16_t v : block::OF_DEFAULT_NORM) sum_of += std::abs(v);
  EXPECT_EQ(sum_ll, 64);
  EXPECT_EQ(sum_ml, 64);
  EXPECT_EQ(sum_of, 32);
}

// ---- Literal Huffman ---------------------------------------------------

TEST(RezstdHufTest, SmallTableCodes) {
  std::vector<uint32_t> counts(101, 0);
  counts['a'] = 5;
  counts['b'] = 3;
  counts['c'] = 1;
  counts['d'] = 1;
  const huf::Table t = build_huf_table(counts, 'd', 10);
  EXPECT_EQ(t.max_bits, 3u);
  struct Want {
    char s;
    int bits, code;
  } want[] = {{'a', 1, 1}, {'b', 2, 1}, {'c', 3, 0}, {'d', 3, 1}};
  for (const auto& w : want) {
    EXPECT_EQ(t.bits[uint8_t(w.s)], w.bits) << w.s;
    EXPECT_EQ(t.code[uint8_t(w.s)], w.code) << w.s;
  }
  EXPECT_EQ(estimate_huf_size(t, counts, 'd'), (5 * 1 + 3 * 2 + 3 + 3) / 8u);
}

TEST(RezstdHufTest, HeightLimitKeepsKraftExact) {
  // Fibonacci counts make a chain 12 deep under the large symbol; the target
  // for 4376 literals is 11.
  std::vector<uint32_t> counts(13);
  uint32_t a = 1, b = 1;
  for (int i = 0; i < 12; ++i) {
    counts[i] = a;
    const uint32_t c = a + b;
    a = b;
    b = c;
  }
  counts[12] = 4000;
  const uint64_t n = std::accumulate(counts.begin(), counts.end(), uint64_t{0});
  ASSERT_EQ(n, 4376u);
  const huf::Table t = build_huf_table(counts, 12, n);
  EXPECT_EQ(t.max_bits, 11u);
  uint64_t kraft = 0;
  int deepest = 0;
  for (int s = 0; s <= 12; ++s) {
    ASSERT_GT(t.bits[s], 0);
    kraft += uint64_t{1} << (t.max_bits - t.bits[s]);
    deepest = std::max<int>(deepest, t.bits[s]);
  }
  EXPECT_EQ(kraft, uint64_t{1} << 11);
  EXPECT_EQ(deepest, 11);
  // Prefix-free: no code is a prefix of another.
  for (int s = 0; s <= 12; ++s) {
    for (int r = 0; r <= 12; ++r) {
      if (r == s || t.bits[r] < t.bits[s]) continue;
      EXPECT_FALSE((t.code[r] >> (t.bits[r] - t.bits[s])) == t.code[s]) << s << " " << r;
    }
  }
}

TEST(RezstdHufTest, QuickSortRotatesEqualCounts) {
  // Nine equal counts: each partition swaps the range's first node with its
  // last, so the last comes first and the rest keep their order.
  std::vector<huf::Node> nodes(9);
  for (int i = 0; i < 9; ++i) nodes[i] = {164, 0, uint8_t(i), 0};
  huf::quick_sort(nodes, 0, 8);
  std::vector<int> order;
  for (const auto& nd : nodes) order.push_back(nd.symbol);
  EXPECT_EQ(order, (std::vector<int>{8, 0, 1, 2, 3, 4, 5, 6, 7}));
  // Eight or fewer: insertion sort, stable.
  std::vector<huf::Node> few(8);
  for (int i = 0; i < 8; ++i) few[i] = {uint32_t(i % 2 ? 200 : 300), 0, uint8_t(i), 0};
  huf::quick_sort(few, 0, 7);
  order.clear();
  for (const auto& nd : few) order.push_back(nd.symbol);
  EXPECT_EQ(order, (std::vector<int>{0, 2, 4, 6, 1, 3, 5, 7}));
}

TEST(RezstdHufTest, FourStreamSegments) {
  std::vector<uint32_t> counts(2, 0);
  counts[0] = 7;
  counts[1] = 6;
  const huf::Table t = build_huf_table(counts, 1, 13);
  struct Case {
    size_t n;
    std::vector<size_t> segments;
  } cases[] = {{12, {3, 3, 3, 3}}, {13, {4, 4, 4, 1}}};
  for (const auto& c : cases) {
    Bytes lits(c.n);
    for (size_t i = 0; i < c.n; ++i) lits[i] = uint8_t(i % 3 == 0);
    Bytes out;
    ASSERT_TRUE(huf::compress_streams(out, 1000, lits, true, t));
    size_t at = 6, from = 0;
    for (int k = 0; k < 4; ++k) {
      auto one = huf::compress_1x(std::span(lits).subspan(from, c.segments[k]), t, 1000);
      ASSERT_TRUE(one);
      if (k < 3) {
        EXPECT_EQ(out[2 * k] | out[2 * k + 1] << 8, int(one->size()));
      }
      EXPECT_EQ(Bytes(out.begin() + at, out.begin() + at + one->size()), *one);
      at += one->size();
      from += c.segments[k];
    }
    EXPECT_EQ(at, out.size());
  }
  // Fewer than 12 literals or too little room: no four streams.
  Bytes out;
  EXPECT_FALSE(huf::compress_streams(out, 1000, Bytes(11, 0), true, t));
  EXPECT_FALSE(huf::compress_streams(out, 16, Bytes(40, 0), true, t));
  EXPECT_TRUE(out.empty());
}

TEST(RezstdHufTest, RawLiteralHeaders) {
  struct Case {
    size_t n;
    Bytes header;
  } cases[] = {{31, {0xF8}}, {32, {0x04, 0x02}}, {4095, {0xF4, 0xFF}}, {4096, {0x0C, 0x00, 0x01}}};
  for (const auto& c : cases) {
    Bytes out;
    ASSERT_TRUE(block::raw_literals(out, c.n + c.header.size(), Bytes(c.n, 'x')));
    EXPECT_EQ(Bytes(out.begin(), out.begin() + c.header.size()), c.header) << c.n;
    EXPECT_EQ(out.size(), c.n + c.header.size());
    EXPECT_FALSE(block::raw_literals(out, c.n + c.header.size() - 1, Bytes(c.n, 'x')));
  }
}

TEST(RezstdHufTest, WeightDescriptions) {
  // 200 symbols of spread counts: FSE-coded weights with room, and no
  // description when the room is too small (the direct form holds 128).
  std::vector<uint32_t> counts(201);
  for (int s = 0; s <= 200; ++s) counts[s] = 1 + (s * 37) % 90 + (s % 7 == 0 ? 400 : 0);
  const uint64_t n = std::accumulate(counts.begin(), counts.end(), uint64_t{0});
  const huf::Table t = build_huf_table(counts, 200, n);
  auto desc = write_huf_weights(t, 200, 1000);
  ASSERT_TRUE(desc);
  EXPECT_LT((*desc)[0], 128);
  EXPECT_EQ(desc->size(), size_t{(*desc)[0]} + 1);
  EXPECT_FALSE(write_huf_weights(t, 200, 20));
  // Few symbols: four-bit weights, header 127 + maximum symbol.
  std::vector<uint32_t> few = {5, 3, 1, 1};
  const huf::Table small = build_huf_table(few, 3, 10);
  auto direct = write_huf_weights(small, 3, 100);
  ASSERT_TRUE(direct);
  EXPECT_EQ(*direct, (Bytes{130, 0x32, 0x10}));
}

// ---- Match finders and pre-splitter ----------------------------------------

TEST(RezstdFinderTest, HashesPerMinMatch) {
  const Bytes abc = test::bytes_of("abcdefgh");
  struct Case {
    uint32_t mls;
    uint64_t slot;
  } cases[] = {{4, 0x18C3}, {5, 0x84D}, {6, 0x2D8B}, {7, 0x2CAE}, {8, 0x13BE}};
  for (const auto& c : cases) EXPECT_EQ(fast::hash(abc.data(), 0, 14, c.mls), c.slot) << c.mls;
}

TEST(RezstdFinderTest, ShortBlocksAreAllLiterals) {
  // The first block's start is the lowest prefix position, so the search
  // starts one byte later: 12 equal bytes stay literals, 13 find the repeat.
  const CompressionParameters p = parameters(1, 1000);
  for (size_t n : {12u, 13u}) {
    const Bytes a(n, 'a');
    std::vector<uint32_t> table(size_t{1} << p.hash_log);
    fast::SeqStore store;
    uint32_t rep[3] = {1, 4, 8};
    fast::compress_block(store, a, 0, n, table.data(), p, fast::Window{2, 2, p.window_log}, rep, true, true);
    EXPECT_EQ(store.seqs.empty(), n == 12) << n;
    size_t covered = store.literals.size();
    for (auto s : store.seqs) covered += s.ml_base() + 3;
    EXPECT_EQ(covered, n);
  }
}

TEST(RezstdFinderTest, SavedRepeatOffsetsPerGeneration) {
  // Repeat offsets beyond the history at the block start are set aside and
  // come back at its end: the oldest generation gives rep[0]'s saved value
  // to both slots, the newer ones each slot its own.
  const CompressionParameters p = parameters(1, 1000);
  const Bytes rnd = test::random_bytes(200, 4);
  for (bool split : {false, true}) {
    std::vector<uint32_t> table(size_t{1} << p.hash_log);
    fast::SeqStore store;
    uint32_t rep[3] = {500, 600, 8};
    fast::compress_block(store, rnd, 0, rnd.size(), table.data(), p, fast::Window{2, 2, p.window_log}, rep, split,
                         split);
    EXPECT_TRUE(store.seqs.empty());
    EXPECT_EQ(rep[0], 500u);
    EXPECT_EQ(rep[1], split ? 600u : 500u);
  }
}

TEST(RezstdSplitTest, BordersAndChunks) {
  // Borders: first and last 512 bytes differing by 448 bytes of histogram
  // mass split (the middle equals the start: 98304); 446 do not.
  for (size_t changed : {223u, 224u}) {
    Bytes b(131072, 'a');
    for (size_t i = 0; i < changed; ++i) b[131072 - 512 + i] = 'b';
    EXPECT_EQ(rezstd::split::split_block(b, false), changed == 224 ? 98304u : 131072u) << changed;
  }
  // Chunks: the same distribution never splits; a change of distribution
  // splits at its chunk.
  const Bytes rnd = test::random_bytes(8192, 3);
  Bytes same;
  for (int i = 0; i < 16; ++i) same.insert(same.end(), rnd.begin(), rnd.end());
  EXPECT_EQ(rezstd::split::split_block(same, true), 131072u);
  Bytes changes = same;
  const Bytes text = test::text_bytes(65536, 2);
  std::copy(text.begin(), text.end(), changes.begin() + 65536);
  EXPECT_EQ(rezstd::split::split_block(changes, true), 65536u);
}

// ---- Block body ------------------------------------------------------------

TEST(RezstdBodyTest, LiteralsAndSequenceModes) {
  auto body_of = [](const fast::SeqStore& s) {
    BlockState prev, next;
    Bytes body;
    auto n = write_body(body, s, STRATEGY_FAST, 1 << 20, prev, next);
    EXPECT_TRUE(n);
    return body;
  };
  fast::SeqStore s;
  EXPECT_EQ(body_of(s), (Bytes{0x00, 0x00}));  // no literals, no sequences
  s.literals.assign(64, 'x');
  EXPECT_EQ(body_of(s), (Bytes{0x05, 0x04, 'x', 0x00}));  // RLE literals
  s.literals.assign(63, 'x');
  Bytes raw = {0xF4, 0x03};
  raw.insert(raw.end(), 63, 'x');
  raw.push_back(0);
  EXPECT_EQ(body_of(s), raw);  // 63 literals: raw
  // Two equal literal-length codes: predefined; three: RLE. Offset codes
  // from 29 on: a described offsets table, or RLE when all share the code.
  struct Case {
    std::vector<uint32_t> offsets;
    uint8_t modes;
  } cases[] = {
      {{1000, 1000}, 0x00},
      {{1000, 1000, 1000}, 0x54},
      {{1u << 29, 1u << 30, 1u << 29}, 0x64},
      {{1u << 30, 1u << 30, (1u << 30) + 5}, 0x54},
  };
  for (const auto& c : cases) {
    fast::SeqStore q;
    q.literals.assign(10, 'y');
    for (uint32_t o : c.offsets) q.seqs.push_back(fast::Seq::make(o + 3, 3, 4));
    const Bytes b = body_of(q);
    ASSERT_GE(b.size(), 13u);
    EXPECT_EQ(b[11], c.offsets.size());
    EXPECT_EQ(b[12], c.modes) << c.offsets.size();
  }
}

// ---- Frame decoder -----------------------------------------------------

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes block_header(bool last, int type, uint32_t size) {
  const uint32_t h = (last ? 1 : 0) | type << 1 | size << 3;
  return {uint8_t(h), uint8_t(h >> 8), uint8_t(h >> 16)};
}

const Bytes FRAME_MAGIC = {0x28, 0xB5, 0x2F, 0xFD};

// Two compressed blocks: "ab" and "cd" each followed by a three-byte match at
// offset 1, then "x" and its match.
Bytes two_block_frame() {
  const Bytes a = {0x20, 'a', 'b', 'c', 'd', 0x02, 0x54, 0x02, 0x02, 0x00, 0x10};
  const Bytes b = {0x08, 'x', 0x01, 0x54, 0x01, 0x02, 0x00, 0x04};
  return concat({FRAME_MAGIC, {0x00, 0x00}, block_header(false, 2, uint32_t(a.size())), a,
                     block_header(true, 2, uint32_t(b.size())), b});
}

TEST(RezstdDecodeTest, AcceptsAndRefuses) {
  const Bytes empty = {0x28, 0xB5, 0x2F, 0xFD, 0x20, 0x00, 0x01, 0x00, 0x00};
  const Bytes ab_body = {0x10, 'a', 'b', 0x00};
  const Bytes ab = concat({FRAME_MAGIC, {0x20, 0x02}, block_header(true, 2, 4), ab_body});
  const Bytes abcd_raw = concat({FRAME_MAGIC, {0x00, 0x00}, block_header(false, 0, 4), {'a', 'b', 'c', 'd'}});
  // Offset value 4 is offset 1; value 3 with no literals is rep1 - 1 = 0.
  const Bytes off1 = concat({abcd_raw, block_header(true, 2, 7), {0x00, 0x01, 0x54, 0x00, 0x02, 0x00, 0x04}});
  const Bytes off0 = concat({abcd_raw, block_header(true, 2, 7), {0x00, 0x01, 0x54, 0x00, 0x01, 0x00, 0x03}});
  Bytes raw200k = concat({FRAME_MAGIC, {0x00, 0x00}, block_header(true, 0, 200000)});
  raw200k.resize(raw200k.size() + 200000, 'r');
  const Bytes rle131072 = concat({FRAME_MAGIC, {0x00, 0x00}, block_header(true, 1, 131072), {'z'}});
  const Bytes rle131073 = concat({FRAME_MAGIC, {0x00, 0x00}, block_header(true, 1, 131073), {'z'}});
  const Bytes empty_checksum = {0x28, 0xB5, 0x2F, 0xFD, 0x24, 0x00, 0x01, 0x00, 0x00, 0x99, 0xE9, 0xD8, 0x51};
  Bytes bad_checksum = empty_checksum;
  bad_checksum.back() ^= 1;
  struct Case {
    const char* name;
    Bytes frame;
    std::optional<std::string> plain;
    std::vector<size_t> sizes;
  } cases[] = {
      {"empty raw block", empty, "", {0}},
      {"empty with checksum", empty_checksum, "", {0}},
      {"wrong checksum", bad_checksum, std::nullopt, {}},
      {"trailing byte", concat({empty, {0}}), std::nullopt, {}},
      {"two frames", concat({empty, empty}), std::nullopt, {}},
      {"four bytes", Bytes(empty.begin(), empty.begin() + 4), std::nullopt, {}},
      {"bare single-segment header", Bytes(empty.begin(), empty.begin() + 5), std::nullopt, {}},
      {"dictionary id", concat({FRAME_MAGIC, {0x21, 0x00, 0x00, 0x01, 0x00, 0x00}}), std::nullopt, {}},
      {"reserved bit", concat({FRAME_MAGIC, {0x28, 0x00, 0x01, 0x00, 0x00}}), std::nullopt, {}},
      {"unused bit ignored", concat({FRAME_MAGIC, {0x30, 0x00, 0x01, 0x00, 0x00}}), "", {0}},
      {"content size differs", concat({FRAME_MAGIC, {0x20, 0x01, 0x01, 0x00, 0x00}}), std::nullopt, {}},
      {"block type 3", concat({FRAME_MAGIC, {0x00, 0x00}, block_header(true, 3, 0)}), std::nullopt, {}},
      {"empty compressed block", concat({FRAME_MAGIC, {0x00, 0x00}, block_header(true, 2, 0)}),
       std::nullopt, {}},
      {"no sequences", ab, "ab", {2}},
      {"no sequences, a byte after",
       concat({FRAME_MAGIC, {0x20, 0x02}, block_header(true, 2, 5), ab_body, {0}}), std::nullopt, {}},
      {"offset 1", off1, "abcdddd", {4, 3}},
      {"offset 0", off0, std::nullopt, {}},
      {"two compressed blocks", two_block_frame(), "abbbbcddddxxxx", {10, 4}},
      {"raw block of 200000", raw200k, std::string(200000, 'r'), {200000}},
      {"rle block of 131072", rle131072, std::string(131072, 'z'), {131072}},
      {"rle block of 131073", rle131073, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = decode_frame(c.frame);
    ASSERT_EQ(d.has_value(), c.plain.has_value());
    if (!d) continue;
    EXPECT_EQ(std::string(d->plain.begin(), d->plain.end()), *c.plain);
    EXPECT_EQ(d->block_sizes, c.sizes);
  }
}

TEST(RezstdDecodeTest, BitReaderEnds) {
  // One data bit under the end mark; bits past the start read as 0.
  const Bytes one = {0x03};
  auto r = decode::BitReader::make(one);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->consumed, 63u);
  EXPECT_FALSE(r->finished());
  EXPECT_EQ(r->read(1), 1u);
  EXPECT_TRUE(r->finished());
  EXPECT_EQ(r->read(20), 0u);
  EXPECT_EQ(r->consumed, 84u);
  EXPECT_FALSE(r->finished());
  EXPECT_TRUE(r->overflowed());
  EXPECT_FALSE(decode::BitReader::make(Bytes{}));
  EXPECT_FALSE(decode::BitReader::make(Bytes{0x05, 0x00}));
  // Nine bytes: the last eight are loaded, the first on demand.
  const Bytes nine_bytes = {0xAB, 0, 0, 0, 0, 0, 0, 0, 0x80};
  auto nine = decode::BitReader::make(nine_bytes);
  ASSERT_TRUE(nine);
  EXPECT_EQ(nine->position, 1u);
  EXPECT_EQ(nine->read(31), 0u);
  EXPECT_EQ(nine->read(24), 0u);
  EXPECT_EQ(nine->read(8), 0u);
  EXPECT_EQ(nine->read(8), 0xABu);
  EXPECT_TRUE(nine->finished());
}

TEST(RezstdDecodeTest, PlainLimitAndBombs) {
  // Ten thousand RLE blocks of 128 KiB in a 40 KB frame.
  Bytes rle = concat({FRAME_MAGIC, {0x00, 0x00}});
  for (int i = 0; i < 10000; ++i) {
    const Bytes h = block_header(i == 9999, 1, 131072);
    rle.insert(rle.end(), h.begin(), h.end());
    rle.push_back('q');
  }
  EXPECT_FALSE(decode::decompress_blocks(rle, 1 << 20));
  // One block of 40000 matches of 131074 bytes each.
  const uint32_t count = 40000;
  Bytes body = {0x00, 0xFF, uint8_t(count - 0x7F00), uint8_t((count - 0x7F00) >> 8), 0x54, 0x00, 0x00, 52};
  body.insert(body.end(), count * 2, 0xFF);
  body.push_back(0x01);
  const Bytes bomb = concat({FRAME_MAGIC, {0x00, 0x00}, block_header(false, 0, 8), Bytes(8, 'b'),
                                 block_header(true, 2, uint32_t(body.size())), body});
  EXPECT_FALSE(decode::decompress_blocks(bomb, uint64_t{1} << 40));
  // The same frames under the limit they need pass it exactly.
  const Bytes two = two_block_frame();
  EXPECT_TRUE(decode::decompress_blocks(two, 14));
  EXPECT_FALSE(decode::decompress_blocks(two, 13));
}

TEST(RezstdDecodeTest, DISABLED_RezstdDump) {
  const std::string path = std::string(std::getenv("VORL_TEST_CHILD_OUT")) + ".err";
  std::fflush(stderr);
  const int saved = dup(2);
  FILE* f = std::fopen(path.c_str(), "w");
  dup2(fileno(f), 2);
  auto d = decode_frame(two_block_frame());
  std::fflush(stderr);
  dup2(saved, 2);
  close(saved);
  std::fclose(f);
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  std::remove(path.c_str());
  test::child_write((d ? "ok\n" : "refused\n") + ss.str());
}

TEST(RezstdDecodeTest, DumpInChildProcesses) {
  const std::string lines =
      "ok\nseq 0 ll 2 off 1 ml 3 at 2\nseq 1 ll 2 off 1 ml 3 at 7\nseq 0 ll 1 off 1 ml 3 at 11\n";
  struct Case {
    const char* value;
    bool prints;
  } cases[] = {{nullptr, false}, {"", true}, {"1", true}, {"h\xC3\xA9", true}, {"\xFF", false}, {"\xC0\xAF", false}};
  for (const auto& c : cases) {
    std::vector<std::pair<const char*, const char*>> env;
    if (c.value) env.push_back({"REZSTD_DUMP", c.value});
    EXPECT_EQ(test::run_child("RezstdDump", env), c.prints ? lines : "ok\n") << (c.value ? c.value : "unset");
  }
}

}  // namespace
}  // namespace vorl::rezstd_test
