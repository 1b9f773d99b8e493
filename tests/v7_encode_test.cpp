// Coded-block encoder: the codes and extras words of single sequences (exact
// vectors, repeat offsets, rotation, the 57-bit bound), the tANS cost table,
// and the entropy stage's choices (raw, kept or fresh tables per section,
// single or eight sub-streams) checked through the sub-header and by decoding
// every payload with the real decoder, block after block of one unit.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>

#include "huffman.h"
#include "tans_cost.h"
#include "v7_decode.h"
#include "v7_encode.h"
#include "v7_format.h"
#include "util/testutil.h"

namespace vorl::v7_encode_test {
namespace {

using test::Bytes;
using v7_encode::EncScratch;
using v7_encode::Repeats;
using v7_encode::Sequence;
using v7_encode::Tables;

struct CodedSeq {
  uint8_t ll, ml, of;
  uint64_t word;
  Repeats reps;
};

CodedSeq code_one(uint32_t ll, uint32_t ml, uint32_t off, Repeats reps = v7_encode::FIRST_REPEATS) {
  EncScratch s;
  v7_encode::code_sequence(ll, ml, off, reps, s);
  return {s.ll_codes.at(0), s.ml_codes.at(0), s.of_codes.at(0), s.extras.at(0), reps};
}

uint64_t word(uint64_t value, uint64_t bits) { return value | bits << 57; }

TEST(SequenceCoding, ExactVectors) {
  struct Case {
    const char* name;
    uint32_t ll, ml, off;
    Repeats reps_in;
    CodedSeq want;
  } cases[] = {
      {"literals only", 100, 0, 0, {1, 4, 8}, {25, 0, 0, word(36, 6), {1, 4, 8}}},
      {"LL 0, rep1 coded 2", 0, 3, 1, {1, 4, 8}, {0, 0, 2, 0, {1, 4, 8}}},
      {"LL 0, rep2 coded 0", 0, 3, 4, {1, 4, 8}, {0, 0, 0, 0, {4, 1, 8}}},
      {"LL 0, rep3 coded 1", 0, 3, 8, {1, 4, 8}, {0, 0, 1, 0, {8, 1, 4}}},
      {"LL 1, rep1 coded 0", 1, 3, 1, {1, 4, 8}, {1, 0, 0, 0, {1, 4, 8}}},
      {"LL 1, rep2 coded 1", 1, 3, 4, {1, 4, 8}, {1, 0, 1, 0, {4, 1, 8}}},
      {"LL 1, rep3 coded 2", 1, 3, 8, {1, 4, 8}, {1, 0, 2, 0, {8, 1, 4}}},
      {"new offset 1", 2, 4, 1, {2, 4, 8}, {2, 1, 3, 0, {1, 2, 4}}},
      {"new offset 2^22", 2, 4, 1u << 22, {1, 4, 8}, {2, 1, 25, word(0, 22), {1u << 22, 1, 4}}},
      {"equal reps: rep1 first", 3, 5, 5, {5, 5, 9}, {3, 2, 0, 0, {5, 5, 9}}},
      {"equal reps: rep2 before rep3", 3, 5, 7, {4, 7, 7}, {3, 2, 1, 0, {7, 4, 7}}},
      {"LL 63", 63, 3, 1, {1, 4, 8}, {24, 0, 0, word(15, 4), {1, 4, 8}}},
      {"LL 64", 64, 3, 1, {1, 4, 8}, {25, 0, 0, word(0, 6), {1, 4, 8}}},
      {"ML 130", 1, 130, 1, {1, 4, 8}, {1, 42, 0, word(31, 5), {1, 4, 8}}},
      {"ML 131", 1, 131, 1, {1, 4, 8}, {1, 43, 0, word(0, 7), {1, 4, 8}}},
      {"three fields packed", 17, 36, 5, {1, 4, 8}, {16, 32, 5, word(1 | 1 << 1 | 1 << 2, 4), {5, 1, 4}}},
      {"LL 262144", 262144, 0, 0, {1, 4, 8}, {37, 0, 0, word(0, 18), {1, 4, 8}}},
      {"ML 262144", 0, 262144, 9, {1, 4, 8}, {0, 53, 6, word(131069 | uint64_t(1) << 17, 20), {9, 1, 4}}},
  };
  for (const auto& c : cases) {
    CodedSeq got = code_one(c.ll, c.ml, c.off, c.reps_in);
    EXPECT_EQ(got.ll, c.want.ll) << c.name;
    EXPECT_EQ(got.ml, c.want.ml) << c.name;
    EXPECT_EQ(got.of, c.want.of) << c.name;
    EXPECT_EQ(got.word, c.want.word) << c.name;
    EXPECT_EQ(got.reps, c.want.reps) << c.name;
  }
}

// The codes agree with the decoder's code tables for every length.
TEST(SequenceCoding, CodesInvertThroughTheCodeTables) {
  const auto& t = v7_format::WALK_SPLIT;
  for (uint32_t v = 0; v <= 262144; v += (v < 2000 ? 1 : 97)) {
    CodedSeq c = code_one(v, v < 3 ? 3 : v, 1, {1, 4, 8});
    auto ll = t[v7_format::LIT_LEN][c.ll];
    auto ml = t[v7_format::MATCH_LEN][c.ml];
    uint64_t bits = c.word >> 57;
    ASSERT_EQ(bits, ll.bits + ml.bits) << v;
    ASSERT_EQ(ll.base + (c.word & ((1u << ll.bits) - 1)), v);
    ASSERT_EQ(ml.base + ((c.word >> ll.bits) & ((1u << ml.bits) - 1)), v < 3 ? 3 : v);
  }
  for (uint32_t off = 9; off < (1u << 27); off = off * 3 + 1) {
    CodedSeq c = code_one(0, 3, off, {1, 4, 8});
    auto of = t[v7_format::OFFSET][c.of];
    ASSERT_EQ(of.base + (c.word & ((uint64_t(1) << of.bits) - 1)), off);
    ASSERT_LT(c.of, v7_encode::OF_ALPHABET);
  }
}

// The encoder's inlined code lookups agree with the payload format's own.
TEST(SequenceCoding, SplitsAgreeWithTheFormat) {
  auto same = [](v7_encode::Split a, v7_format::Coded b) {
    return a.code == b.code && a.bits == b.bits && a.extra == b.extra;
  };
  for (uint32_t v = 0; v <= 262144; ++v) {
    ASSERT_TRUE(same(v7_encode::split_lit_len(v), v7_format::code_lit_len(v))) << v;
    ASSERT_TRUE(same(v7_encode::split_match_len(v), v7_format::code_match_len(v))) << v;
  }
  for (uint32_t o = 1; o < (1u << 27); o += (o < 5000 ? 1 : o / 7))
    ASSERT_TRUE(same(v7_encode::split_offset(o), v7_format::code_offset(o))) << o;
}

TEST(SequenceCodingDeathTest, WidestSequenceStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // 17 + 16 + 26 = 59 extra bits.
  Bytes lits(131072, 'a');
  const Sequence wide[] = {{131072, 131072, 1u << 26}, {0, 0, 0}};
  auto run = [&](std::span<const Sequence> seqs) {
    Tables tables;
    EncScratch scratch;
    Bytes out;
    v7_encode::encode_block_with(seqs, lits, 0, tables, scratch, true, out);
  };
  EXPECT_DEATH(run(wide), "sequence length beyond the block bound");
  // With a repeat offset the same lengths need 33 bits and are accepted.
  const Sequence narrow[] = {{131072, 131072, 8}, {0, 0, 0}};
  run(narrow);
}

TEST(TansCost, ExactValues) {
  using fixlog::tans_cost_q16::COST;
  EXPECT_EQ(COST[0], 0u);
  EXPECT_EQ(COST[1], 655360u);
  EXPECT_EQ(COST[512], 65536u);
  EXPECT_EQ(COST[1024], 0u);
  EXPECT_EQ(COST[3], 551488u);
  for (uint32_t p = 1; p <= 1024; ++p) {
    double v = 65536.0 * std::log2(1024.0 / p);
    ASSERT_EQ(COST[p], static_cast<uint32_t>(std::ceil(v))) << p;
    if (p > 1) {
      ASSERT_LT(COST[p], COST[p - 1]);
    }
  }
}

TEST(EntropyHelpers, Hist8AndLengthTableSize) {
  std::mt19937_64 rng(3);
  for (size_t n : {0, 1, 2047, 2048, 5000}) {
    Bytes s(n);
    std::array<uint32_t, 64> want{};
    for (auto& b : s) want[b = uint8_t(rng() % 64)]++;
    EXPECT_EQ(v7_encode::hist8(s), want) << n;
  }
  for (int t = 0; t < 200; ++t) {
    huffman::Lengths l{};
    for (auto& x : l) x = rng() % 3 == 0 ? 0 : uint8_t(1 + rng() % 11);
    if (t % 5 == 0) l.fill(0);
    Bytes packed;
    size_t bytes = huffman::pack_lengths_v8(l, packed);
    EXPECT_EQ((v7_encode::length_table_nibbles(l) + 1) / 2, bytes);
  }
  huffman::Lengths zero{};
  EXPECT_EQ(v7_encode::length_table_nibbles(zero), 32u);
}

// The extras section against a plain bit-at-a-time writer, over widths 0 to
// 57 and runs that bring 7 pending bits to a 57-bit word (all 64 bits of a
// store used at once), in one stream and in eight.
TEST(EntropyHelpers, ExtrasSectionBits) {
  std::mt19937_64 rng(9);
  for (size_t n : {0, 1, 9, 1024, 1025, 4099}) {
    std::vector<uint64_t> words(n);
    for (size_t i = 0; i < n; ++i) {
      const size_t stream = n < 1025 ? 0 : i % 8;
      const size_t k = n < 1025 ? i : i / 8;  // index within its stream
      uint64_t width = k % 3 == 0 ? 7 : k % 3 == 1 ? 57 : rng() % 58;
      if (stream == 5) width = rng() % 58;
      words[i] = (rng() & ((uint64_t(1) << width) - 1)) | width << 57;
    }
    const size_t streams = n < 1025 ? 1 : 8;
    std::vector<Bytes> plain(streams);
    for (size_t j = 0; j < streams; ++j) {
      size_t bit = 0;
      for (size_t i = j; i < n; i += streams)
        for (uint64_t b = 0; b < (words[i] >> 57); ++b, ++bit) {
          if (bit % 8 == 0) plain[j].push_back(0);
          plain[j].back() |= uint8_t(((words[i] >> b) & 1) << (bit % 8));
        }
    }
    Bytes want = {0xEE};  // appended behind what the output holds
    if (streams == 8)
      for (size_t j = 0; j < 7; ++j) {
        size_t v = plain[j].size();
        do {
          want.push_back(uint8_t((v & 0x7F) | (v >= 0x80 ? 0x80 : 0)));
          v >>= 7;
        } while (v);
      }
    for (const Bytes& p : plain) want.insert(want.end(), p.begin(), p.end());
    Bytes out = {0xEE};
    v7_encode::extras_section(words, out);
    EXPECT_EQ(out, want) << n;
  }
}

TEST(EntropyHelpersDeathTest, Hist8RefusesLargeCodes) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Bytes s = {1, 2, 64};
  EXPECT_DEATH(v7_encode::hist8(s), "alphabet");
}

// ---------------------------------------------------------------------------
// Entropy stage, through the decoder.

// A unit under construction: blocks are coded with one Tables value and
// decoded with one set of decoder tables, like the drivers and the
// block-stream decoders do.
class Unit {
 public:
  Unit() : out_(1 << 23) {}

  struct Block {
    Bytes payload;
    v7_format::SubHeader sub;
    Bytes raw;
  };

  // Codes and decodes one block; the decoded bytes must equal the reference.
  Block add(const std::vector<Sequence>& seqs, const Bytes& lits) {
    Block b;
    b.raw = execute(seqs, lits);
    v7_encode::encode_block_with(seqs, lits, 0, tables_, scratch_, true, b.payload);
    auto parsed = v7_format::SubHeader::parse_compact(b.payload, 0);
    EXPECT_TRUE(parsed.has_value());
    if (parsed) b.sub = parsed->header;
    auto r = v7_decode::decode_block_avx2(b.payload.data(), b.payload.size(), true, true, false,
                                          uint32_t(seqs.size()), uint32_t(lits.size()), out_.data() + pos_,
                                          out_.size() - pos_, out_.data(), uint32_t(b.raw.size()), dec_, dscratch_,
                                          std::nullopt, true);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().to_string());
    EXPECT_TRUE(std::equal(b.raw.begin(), b.raw.end(), out_.begin() + pos_)) << "decoded bytes differ";
    pos_ += b.raw.size();
    return b;
  }

  size_t pos() const { return pos_; }
  const Tables& tables() const { return tables_; }

 private:
  Bytes execute(const std::vector<Sequence>& seqs, const Bytes& lits) {
    Bytes raw;
    size_t q = 0;
    for (const Sequence& s : seqs) {
      raw.insert(raw.end(), lits.begin() + q, lits.begin() + q + s.lit_len);
      q += s.lit_len;
      for (uint32_t k = 0; k < s.match_len; ++k) {
        size_t at = pos_ + raw.size();
        uint8_t v = at >= s.offset ? (at - s.offset >= pos_ ? raw[at - s.offset - pos_] : out_[at - s.offset]) : 0;
        raw.push_back(v);
      }
    }
    return raw;
  }

  Bytes out_;
  size_t pos_ = 0;
  Tables tables_;
  EncScratch scratch_;
  v7_decode::DecTables dec_;
  v7_decode::Scratch dscratch_;
};

struct Gen {
  std::mt19937_64 rng;
  uint32_t lit_max = 8, ml_max = 20;
  uint8_t alphabet = 16;
  bool repeats = true;

  // n sequences plus the literal-only tail; offsets stay within `history`
  // bytes before the block plus what the block has produced.
  std::pair<std::vector<Sequence>, Bytes> block(size_t n, size_t history) {
    std::vector<Sequence> seqs;
    Bytes lits;
    size_t produced = history;
    uint32_t last = 1;
    for (size_t i = 0; i < n; ++i) {
      uint32_t ll = uint32_t(rng() % (lit_max + 1));
      uint32_t ml = 3 + uint32_t(rng() % (ml_max - 2));
      for (uint32_t k = 0; k < ll; ++k) lits.push_back(uint8_t('a' + rng() % alphabet));
      produced += ll;
      if (produced == 0) {
        lits.push_back('a');
        ++ll;
        ++produced;
      }
      uint32_t off = repeats && rng() % 3 == 0 ? last : 1 + uint32_t(rng() % std::min<size_t>(produced, 1u << 26));
      if (off > produced) off = uint32_t(produced);
      last = off;
      seqs.push_back({ll, ml, off});
      produced += ml;
    }
    uint32_t tail = uint32_t(rng() % (lit_max + 1));
    for (uint32_t k = 0; k < tail; ++k) lits.push_back(uint8_t('a' + rng() % alphabet));
    seqs.push_back({tail, 0, 0});
    return {seqs, lits};
  }
};

// The entropy bound that skips building lengths for literals stored raw:
// whenever it says raw, the exact estimate from built lengths says raw too;
// it does say so for noise, and never for text.
TEST(EntropyStage, SurelyRawAgreesWithTheExactEstimate) {
  size_t said_raw = 0;
  for (size_t n : {64, 1000, 1024, 1025, 4096, 65536, 262144}) {
    for (int skew = 0; skew <= 12; ++skew) {
      // Noise whose byte values are squeezed towards 0 more and more: the
      // entropy falls from 8 bits through the threshold.
      std::array<uint32_t, 256> counts{};
      Bytes noise = test::random_bytes(n, 40 + skew);
      for (uint8_t& b : noise) b = uint8_t((b >> (skew % 4)) & (skew < 4 ? 255 : skew < 8 ? 127 : 63));
      for (uint8_t b : noise) counts[b]++;
      huffman::Frequencies f{};
      int present = 0;
      for (int v = 0; v < 256; ++v) f[v] = counts[v], present += counts[v] != 0;
      huffman::Lengths lens{};
      if (present >= 2) lens = huffman::build_lengths(f);
      uint64_t bits = 0;
      for (int v = 0; v < 256; ++v) bits += uint64_t(counts[v]) * lens[v];
      const uint64_t exact =
          bits / 8 + (v7_encode::length_table_nibbles(lens) + 1) / 2 + n / 50 + v7_encode::SUBSTREAM_OVERHEAD[v7_encode::mode_of(n)];
      if (v7_encode::literals_surely_raw(counts, n)) {
        EXPECT_GE(exact, n) << n << " " << skew;
        ++said_raw;
      }
      if (skew == 0) {  // short noise too: its length table alone outweighs what coding saves
        EXPECT_TRUE(v7_encode::literals_surely_raw(counts, n)) << n;
      }
    }
  }
  EXPECT_GE(said_raw, 2u);
  Bytes text = test::text_bytes(65536, 3);
  std::array<uint32_t, 256> counts{};
  for (uint8_t b : text) counts[b]++;
  EXPECT_FALSE(v7_encode::literals_surely_raw(counts, text.size()));
}

TEST(EntropyStage, RoundTripsOverShapes) {
  struct Shape {
    const char* name;
    size_t seqs;
    uint32_t lit_max, ml_max;
    uint8_t alphabet;
  } shapes[] = {
      {"empty", 0, 0, 3, 1},         {"tiny", 3, 4, 10, 4},         {"1023", 1023, 6, 30, 20},
      {"1024", 1024, 6, 30, 20},     {"1025", 1025, 6, 30, 20},     {"long literals", 40, 3000, 300, 200},
      {"long matches", 40, 2, 6000, 10}, {"many", 20000, 4, 8, 26},   {"one literal value", 600, 10, 5, 1},
  };
  for (const auto& s : shapes) {
    Unit unit;
    Gen g{std::mt19937_64(s.seqs + 1), s.lit_max, s.ml_max, s.alphabet};
    for (int b = 0; b < 3; ++b) {
      auto [seqs, lits] = g.block(s.seqs, unit.pos());
      SCOPED_TRACE(std::string(s.name) + " block " + std::to_string(b));
      unit.add(seqs, lits);
    }
  }
}

TEST(EntropyStage, LiteralTableChoices) {
  Unit unit;
  auto only_literals = [](const Bytes& lits) { return std::vector<Sequence>{{uint32_t(lits.size()), 0, 0}}; };
  // Under 64 literals with no kept table: raw.
  Bytes small(63);
  for (size_t i = 0; i < small.size(); ++i) small[i] = uint8_t('a' + i % 4);
  auto b = unit.add(only_literals(small), small);
  EXPECT_EQ(b.sub.modes & 1, 0);
  // 4000 literals of 16 values: fresh Huffman table.
  Bytes sixteen(4000);
  for (size_t i = 0; i < sixteen.size(); ++i) sixteen[i] = uint8_t('a' + i % 16);
  b = unit.add(only_literals(sixteen), sixteen);
  EXPECT_EQ(b.sub.modes & 1, 1);
  EXPECT_EQ(b.sub.reuse & 1, 0);
  // Eight covered literals reuse the kept table.
  Bytes eight = {'a', 'b', 'c', 'd', 'a', 'b', 'c', 'd'};
  b = unit.add(only_literals(eight), eight);
  EXPECT_EQ(b.sub.modes & 1, 1);
  EXPECT_EQ(b.sub.reuse & 1, 1);
  // Seven are too few even with a kept table.
  Bytes seven(eight.begin(), eight.begin() + 7);
  b = unit.add(only_literals(seven), seven);
  EXPECT_EQ(b.sub.modes & 1, 0);
  // Raw literals keep the table: skewed data under 4096 literals still reuses it.
  Bytes skewed(4095, 'a');
  for (int k = 0; k < 16; ++k) skewed[k * 100] = uint8_t('a' + k);
  b = unit.add(only_literals(skewed), skewed);
  EXPECT_EQ(b.sub.reuse & 1, 1);
  // From 4096 literals the fresh table wins when it is cheaper.
  skewed.push_back('a');
  b = unit.add(only_literals(skewed), skewed);
  EXPECT_EQ(b.sub.modes & 1, 1);
  EXPECT_EQ(b.sub.reuse & 1, 0);
  // A byte value missing from the kept table forces fresh lengths; with one
  // distinct value that is a single 1-bit code.
  Bytes ones(5000, 'z');
  b = unit.add(only_literals(ones), ones);
  EXPECT_EQ(b.sub.modes & 1, 1);
  EXPECT_EQ(b.sub.reuse & 1, 0);
  EXPECT_EQ(unit.tables().lit_lens['z'], 1);
  EXPECT_EQ(unit.tables().lit_lens['a'], 0);
}

TEST(EntropyStage, CodeTableChoices) {
  for (size_t n : {300, 511, 512, 2000}) {
    SCOPED_TRACE(n);
    Unit unit;
    Gen g{std::mt19937_64(n), 6, 30, 8};
    auto [seqs, lits] = g.block(n, 0);
    auto b = unit.add(seqs, lits);
    EXPECT_EQ(b.sub.modes & 0xE, 0xE);
    EXPECT_EQ(b.sub.reuse & 2, 0);
    // The same statistics again: the kept tables win (they cost no table).
    Gen g2{std::mt19937_64(n), 6, 30, 8};
    auto [seqs2, lits2] = g2.block(n, 0);
    b = unit.add(seqs2, lits2);
    EXPECT_EQ(b.sub.modes & 0xE, 0xE);
    EXPECT_EQ(b.sub.reuse & 2, 2);
  }
}

TEST(EntropyStage, KeptPassWithARawStreamIsRedoneFresh) {
  Unit unit;
  Gen g{std::mt19937_64(4), 6, 30, 8};
  auto [seqs, lits] = g.block(2000, 0);
  // One sequence with literal length 7 (code 7, count 1 in the fresh table).
  Sequence tail = seqs.back();
  seqs.pop_back();
  lits.erase(lits.end() - tail.lit_len, lits.end());
  seqs.push_back({7, 5, 1});
  lits.insert(lits.end(), 7, 'r');
  seqs.push_back(tail);
  lits.insert(lits.end(), tail.lit_len, 's');
  auto b = unit.add(seqs, lits);
  ASSERT_EQ(b.sub.modes & 0xE, 0xE);
  ASSERT_EQ(unit.tables().ll_counts->at(7), 1);
  // Four sequences whose literal-length codes are all that rare code: the
  // kept tables cover them (kept pass below 512 sequences), but 4 x 10 bits
  // estimate at 5 bytes for 4 codes, so the pass is redone fresh, where the
  // count tables make every stream raw.
  std::vector<Sequence> few = {{7, 3, 1}, {7, 3, 1}, {7, 3, 1}, {7, 0, 0}};
  Bytes fl(28, 'q');
  b = unit.add(few, fl);
  EXPECT_EQ(b.sub.modes & 0xE, 0);
  EXPECT_EQ(b.sub.reuse & 2, 0);
  EXPECT_FALSE(unit.tables().has_counts());
  // Nothing is kept, so the next block writes fresh tables.
  auto [seqs3, lits3] = g.block(2000, unit.pos());
  b = unit.add(seqs3, lits3);
  EXPECT_EQ(b.sub.modes & 0xE, 0xE);
  EXPECT_EQ(b.sub.reuse & 2, 0);
}

TEST(EntropyStage, OneSymbolStreamTakesTheWholeTable) {
  // Every code equal: counts {1024}, zero cost; tANS once the table size plus
  // n / 50 is below n.
  for (size_t n : {3, 21, 22, 100}) {
    Unit unit;
    std::vector<Sequence> seqs(n, Sequence{1, 3, 1});
    seqs.push_back({1, 0, 0});  // literal-only tail: codes 1, 0, 0 like the others
    Bytes lits(seqs.size(), 'k');
    auto b = unit.add(seqs, lits);
    const size_t count = seqs.size();
    // Table: byte 38 + 4-bit widths, 11 for the one symbol (10 value bits).
    const size_t table = v7_format::tans_table_size(tans::normalize(std::vector<uint32_t>(64, 0), 38));
    const bool coded = table + count / 50 < count;
    EXPECT_EQ((b.sub.modes >> 1) & 1, coded ? 1 : 0) << n;
    // With 101 codes all three streams are coded, and the counts are kept.
    if (n == 100) {
      ASSERT_TRUE(unit.tables().has_counts());
      EXPECT_EQ(unit.tables().ll_counts->at(1), 1024);
    }
  }
}

TEST(EntropyStage, SubHeaderIsCompactWithoutGap) {
  Unit unit;
  std::vector<Sequence> seqs = {{5, 0, 0}};
  Bytes lits = test::bytes_of("hello");
  auto b = unit.add(seqs, lits);
  // Flags 0, sizes 5, 1, 1, 1; extras: LL 5 has no extra bits, so nothing.
  EXPECT_EQ(b.payload, (Bytes{0, 5, 1, 1, 1, 'h', 'e', 'l', 'l', 'o', 5, 0, 0}));
}


// The sub-header goes in front of the literal section before that section is
// written, sized from the literals' coded bits: Huffman-coded literals whose
// section size crosses a LEB128 step (16384) still come out in place, and a
// payload left unwritten (raw literals past `unwritten_from`) reports the
// size the written one has.
TEST(EntropyStage, SubHeaderRoomAndUnwrittenPayloads) {
  // Literal-only blocks from a skewed source, each the first of its unit:
  // at these lengths the section lands just below 16384 bytes while a guess
  // from the coded bits says 16384 or more, and the sections move.
  std::mt19937_64 rng(0);
  for (size_t n = 65400; n < 65540; ++n) {
    Bytes lits(n);
    for (auto& b : lits) b = uint8_t('a' + std::countr_zero(rng() | (uint64_t(1) << 15)));
    if (n != 65486 && n != 65539) continue;
    Unit unit;
    auto b = unit.add({{uint32_t(n), 0, 0}}, lits);
    EXPECT_TRUE(b.sub.modes & v7_format::MODE_LIT_HUFFMAN);
    EXPECT_LT(b.sub.section_sizes[0], 16384u);
    EXPECT_EQ(b.payload[0], v7_format::MODE_LIT_HUFFMAN);
  }

  const Bytes noise = test::random_bytes(5000, 22);
  const std::vector<Sequence> seqs = {{3000, 40, 1000}, {2000, 0, 0}};
  Tables written_tables, unwritten_tables;
  EncScratch scratch;
  Bytes written, unwritten;
  const size_t size = v7_encode::encode_block_with(seqs, noise, 0, written_tables, scratch, true, written);
  EXPECT_EQ(size, written.size());
  EXPECT_EQ(v7_encode::encode_block_with(seqs, noise, 0, unwritten_tables, scratch, true, unwritten, size), size);
  EXPECT_TRUE(unwritten.empty());
  EXPECT_EQ(unwritten_tables.has_counts(), written_tables.has_counts());
  EXPECT_EQ(unwritten_tables.lit_kept, written_tables.lit_kept);
  // One byte more than the payload: written.
  EXPECT_EQ(v7_encode::encode_block_with(seqs, noise, 0, unwritten_tables, scratch, true, unwritten, size + 1), size);
  EXPECT_EQ(unwritten, written);
}

// The literals-only coding from counts the caller holds is the coding of the
// one literal-only sequence, tables included, on fresh and on kept tables.
TEST(EntropyStage, LiteralsOnlyFromKnownCounts) {
  for (const Bytes& in : {test::text_bytes(30000, 3), test::random_bytes(3000, 4)}) {
    std::array<uint32_t, 256> counts{};
    for (uint8_t b : in) counts[b]++;
    Tables kept;
    EncScratch scratch;
    Bytes first;
    v7_encode::encode_block_with(std::vector<Sequence>{{uint32_t(in.size() / 2), 0, 0}}, in, 0, kept, scratch, true,
                                 first);
    for (const Tables& start : {Tables{}, kept}) {
      Tables a = start, b = start;
      Bytes pa, pb;
      const size_t sa = v7_encode::encode_block_with(std::vector<Sequence>{{uint32_t(in.size()), 0, 0}}, in, 0, a,
                                                     scratch, true, pa);
      const size_t sb = v7_encode::encode_literals_only(in, counts, 0, b, scratch, true, pb);
      EXPECT_EQ(sa, sb);
      EXPECT_EQ(pa, pb);
      EXPECT_EQ(scratch.size(), 1u);
      EXPECT_EQ(a.lit_kept, b.lit_kept);
      EXPECT_EQ(a.lit_lens, b.lit_lens);
      EXPECT_EQ(a.has_counts(), b.has_counts());
    }
  }
}

}  // namespace
}  // namespace vorl::v7_encode_test
