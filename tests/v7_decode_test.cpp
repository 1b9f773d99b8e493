// Coded-block decoder: exact payloads of versions 7, 8 and 9, every failure
// message, repeat offsets, copies from an external history, kept tables across
// blocks and their reset at unit starts, the fast paths against the exact
// ones, round trips of real data and a bounded fuzz.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "block.h"
#include "lib/unit_decode.h"
#include "parallel.h"
#include "util/testutil.h"
#include "util/v7_builder.h"
#include "v7_decode.h"
#include "v7_format.h"
#include "v7_sequences.h"

namespace vorl::v7_decode_test {
namespace {

using test::Bytes;
using test::Seq;
using v7_format::SubHeader;

constexpr uint16_t UNIT = BLOCK_UNIT_START;
constexpr uint16_t ROT = BLOCK_REP_ROTATION;

// A payload put together section by section.
struct Payload {
  int version = 9;
  uint8_t modes = 0, reuse = 0;
  uint32_t dict = 0;
  std::array<Bytes, 5> sec;

  Bytes bytes() const {
    SubHeader h;
    h.modes = modes;
    h.reuse = reuse;
    h.dict_id = dict;
    for (int i = 0; i < 5; ++i) h.section_sizes[i] = static_cast<uint32_t>(sec[i].size());
    Bytes out;
    if (version == 9) h.write_compact(out);
    else h.write(out);
    for (const auto& s : sec) out.insert(out.end(), s.begin(), s.end());
    return out;
  }
};

// The extras area of a version (mode 1/2 by count in version 9, the version-8
// table, or its version-7 rewrite).
Bytes extras_area(int version, const std::vector<uint64_t>& words) {
  Bytes area;
  v7_format::write_extras(words, version == 9 ? v7_format::compact_mode(words.size()) : 0, area);
  if (version == 7) area = test::detail::v8_area_to_v7(area);
  return area;
}

struct Block {
  Bytes payload;
  int version = 9;
  uint32_t seqs = 0, lits = 0, raw = 0;
  uint16_t flags = UNIT | ROT;
};

// The kept tables of the blocks that run() decodes, as one stream's.
v7_decode::DecTables& kept_tables() {
  static v7_decode::DecTables tables;
  return tables;
}

// Decodes one block with decode_block: version-9 payloads get 8 slack bytes of
// `slack_byte` unless `slack` is false; the destination has `capacity` bytes
// (raw + 200 by default).
Result<Bytes> run(const Block& b, std::optional<size_t> capacity = std::nullopt, bool slack = true,
                  uint8_t slack_byte = 0xA5, std::optional<std::span<const uint8_t>> ext = std::nullopt,
                  size_t lead = 0) {
  format::BlockHeader h;
  h.version = static_cast<uint16_t>(b.version);
  h.flags = b.flags;
  h.raw_len = b.raw;
  h.seq_count = b.seqs;
  h.lit_count = b.lits;
  h.payload_len = static_cast<uint32_t>(b.payload.size());
  Bytes in = b.payload;
  if (slack) in.insert(in.end(), 8, slack_byte);
  size_t cap = capacity.value_or(size_t(b.raw) + 200);
  Bytes out(lead + cap, 0xCC);
  auto r = v7_decode::decode_block(h, in.data(), in.size(), out.data() + lead, cap, out.data(), ext, kept_tables());
  if (!r.ok()) return r.error();
  EXPECT_EQ(*r, b.raw);
  return Bytes(out.begin() + static_cast<std::ptrdiff_t>(lead),
               out.begin() + static_cast<std::ptrdiff_t>(lead + b.raw));
}

void expect_error(const Result<Bytes>& r, const char* msg, const std::string& what = "") {
  ASSERT_FALSE(r.ok()) << what << ": expected " << msg;
  EXPECT_EQ(r.error().kind, CodecError::Kind::CorruptedBitstream) << what << ": " << r.error().to_string();
  EXPECT_STREQ(r.error().message, msg) << what;
}

// "abcabcabc": three literals, then 6 bytes at the new offset 3 (code 4, one
// extra bit of value 1), then an empty literal-only sequence.
Block abc_block(int version) {
  Payload p;
  p.version = version;
  p.sec[0] = test::bytes_of("abc");
  p.sec[1] = {3, 0};
  p.sec[2] = {3, 0};
  p.sec[3] = {4, 0};
  p.sec[4] = extras_area(version, {1 | uint64_t(1) << 57, 0});
  return Block{p.bytes(), version, 2, 3, 9};
}

TEST(DecodeBlockTest, HandBuiltPayloadsOfEachVersion) {
  Block v9 = abc_block(9);
  EXPECT_EQ(v9.payload, (Bytes{0x00, 3, 2, 2, 2, 'a', 'b', 'c', 3, 0, 3, 0, 4, 0, 0x01}));
  for (int version : {7, 8, 9}) {
    auto r = run(abc_block(version));
    ASSERT_TRUE(r.ok()) << version << ": " << r.error().to_string();
    EXPECT_EQ(*r, test::bytes_of("abcabcabc")) << version;
  }
}

TEST(DecodeBlockTest, Version9InPlaceEqualsCopy) {
  Block b = abc_block(9);
  auto a = run(b, std::nullopt, true, 0x00);
  auto c = run(b, std::nullopt, true, 0xFF);
  auto copy = run(b, std::nullopt, false);
  ASSERT_TRUE(a.ok() && c.ok() && copy.ok());
  EXPECT_EQ(*a, *c);
  EXPECT_EQ(*a, *copy);
}

TEST(DecodeBlockTest, EmptyBlockAndSizeLimits) {
  Payload p;
  p.sec[4] = {};
  EXPECT_TRUE(run(Block{p.bytes(), 9, 0, 0, 0}).ok()) << "all counts 0 with empty raw sections";
  expect_error(run(Block{p.bytes(), 9, 0, 0, 5}), "v7: sequence totals disagree with header", "seq_count 0");

  // 87382 sequences pass the size check, 87383 do not.
  Block big{Bytes{0x00, 0, 0, 0, 0}, 9, 87382, 0, 0};
  expect_error(run(big), "v7: raw code stream length", "87382 sequences pass the size check");
  big.seqs = 87383;
  expect_error(run(big), "v7: block header sizes");
  expect_error(run(Block{Bytes{0x00, 0, 0, 0, 0}, 9, 0, 262145, 0}), "v7: block header sizes");

  // raw_len one above the capacity fails first, even with a malformed payload.
  auto small = run(Block{Bytes{0xFF}, 9, 99999999, 0, 100}, size_t(99));
  ASSERT_FALSE(small.ok());
  EXPECT_EQ(small.error(), CodecError::output_too_small(100, 99));
}

// One row per failure message (and per order between two checks).
TEST(DecodeBlockTest, EveryFailureMessage) {
  auto v9 = [](auto&& edit) {
    Payload p;
    p.sec[0] = test::bytes_of("abc");
    p.sec[1] = {3, 0};
    p.sec[2] = {3, 0};
    p.sec[3] = {4, 0};
    p.sec[4] = {0x01};
    edit(p);
    return p;
  };
  auto block = [](const Payload& p, uint32_t seqs = 2, uint32_t lits = 3, uint32_t raw = 9) {
    return Block{p.bytes(), p.version, seqs, lits, raw};
  };
  // A tANS section for two codes: two symbols of count 512 (one bit each),
  // then a single stream of one byte where 12 bits are needed.
  Bytes tans_short;
  v7_format::write_tans_table(std::vector<uint16_t>{512, 512}, tans_short);
  tans_short.push_back(0x00);
  Bytes all8(128, 0x88);                          // 256 lengths of 8, version-8/9 form

  struct Case {
    std::string what;
    Block b;
    const char* msg;
  } cases[] = {
      {"payload layout: header past payload", Block{Bytes{0x00, 3, 2}, 9, 2, 3, 9}, "v7: payload layout"},
      {"payload layout: full form short", Block{Bytes(25, 0), 8, 2, 3, 9}, "v7: payload layout"},
      {"payload layout: full form sizes", Block{Bytes(27, 0), 7, 0, 0, 0}, "v7: payload layout"},
      {"payload layout: full form sizes whose 32-bit sum wraps",
       [] {
         Payload p;
         p.version = 8;
         p.sec[0].resize(0);
         Bytes b = p.bytes();
         b[6] = b[7] = b[8] = b[9] = 0xFF;  // section 0 of 2^32 - 1 bytes
         b[10] = 1;                          // section 1 of 1 byte
         return Block{b, 8, 0, 0, 0};
       }(),
       "v7: payload layout"},
      {"reuse bit 1 with raw offsets, before a bad code section",
       block(v9([](Payload& p) { p.modes = 0x06; p.reuse = 2; p.sec[1] = {1, 2, 3}; })),
       "v7: table reuse on a raw stream"},
      {"reuse bit 0 with raw literals", block(v9([](Payload& p) { p.reuse = 1; })), "v7: table reuse on a raw stream"},
      {"raw code stream length", block(v9([](Payload& p) { p.sec[2] = {3}; })), "v7: raw code stream length"},
      {"literal-length section checked before match-length",
       block(v9([](Payload& p) { p.sec[1] = {3}; p.sec[2] = {60, 60}; })), "v7: raw code stream length"},
      {"raw code out of range (38 in version 8)",
       [&] {
         Payload p = v9([](Payload&) {});
         p.version = 8;
         p.sec[1] = {38, 0};
         p.sec[4] = extras_area(8, {1 | uint64_t(1) << 57, 0});
         return block(p);
       }(),
       "v7: raw code out of range"},
      {"offset code 30 in version 9", block(v9([](Payload& p) { p.sec[3] = {30, 0}; })), "v7: raw code out of range"},
      {"tANS reuse after a unit start",
       block(v9([](Payload& p) { p.modes = 0x0E; p.reuse = 2; })), "v7: table reuse without a table"},
      {"count table truncated", block(v9([](Payload& p) { p.modes = 0x02; p.sec[1] = {}; })), "v7: table truncated"},
      {"count table symbol count", block(v9([](Payload& p) { p.modes = 0x02; p.sec[1] = {39, 0, 0}; })),
       "v7: table symbol count"},
      {"count width", block(v9([](Payload& p) { p.modes = 0x02; p.sec[1] = {1, 0x0F}; })), "v8: table count width"},
      {"count table only byte 0", block(v9([](Payload& p) { p.modes = 0x02; p.sec[1] = {1}; })),
       "v8: table truncated"},
      {"counts not summing to 1024", block(v9([](Payload& p) { p.modes = 0x02; p.sec[1] = {1, 0x0A, 0x00, 0, 0}; })),
       "v7: tANS counts"},
      {"code stream overrun", block(v9([&](Payload& p) { p.modes = 0x02; p.sec[1] = tans_short; })),
       "v7: code stream overrun"},
      {"v9 sub-stream table of 1025 extras",
       [&] {
         Payload p;
         p.sec[1] = Bytes(1025, 0);
         p.sec[2] = Bytes(1025, 0);
         p.sec[3] = Bytes(1025, 0);
         p.sec[4] = {9, 9, 9};
         return block(p, 1025, 0, 3075);
       }(),
       "v9: sub-stream table"},
      {"v8 sub-stream table under 29 bytes",
       [&] {
         Payload p = v9([](Payload&) {});
         p.version = 8;
         p.sec[4] = Bytes(28, 0);
         return block(p);
       }(),
       "v8: sub-stream table"},
      {"v7 sub-stream table truncated",
       [&] {
         Payload p = v9([](Payload&) {});
         p.version = 7;
         p.sec[4] = Bytes(31, 0);
         return block(p);
       }(),
       "v7: sub-stream table truncated"},
      {"extra bits overrun", block(v9([](Payload& p) { p.sec[4] = {}; })), "v7: extra bits overrun"},
      {"totals before a malformed literal section",
       block(v9([](Payload& p) { p.modes = 1; p.sec[0] = {}; }), 2, 3, 10), "v7: sequence totals disagree with header"},
      {"raw literal length", block(v9([](Payload& p) { p.sec[0] = test::bytes_of("ab"); })), "v7: raw literal length"},
      {"literal table reuse without a table", block(v9([](Payload& p) { p.modes = 1; p.reuse = 1; })),
       "v7: literal table reuse without a table"},
      {"v8 literal table truncated", block(v9([&](Payload& p) { p.modes = 1; p.sec[0] = Bytes(10, 0x88); })),
       "v8: literal table truncated"},
      {"v7 literal table truncated",
       [&] {
         Payload p = v9([](Payload&) {});
         p.version = 7;
         p.modes = 1;
         p.sec[0] = Bytes(127, 0x88);
         p.sec[4] = extras_area(7, {1 | uint64_t(1) << 57, 0});
         return block(p);
       }(),
       "v7: literal table truncated"},
      {"literal code lengths", block(v9([&](Payload& p) { p.modes = 1; p.sec[0] = Bytes(128, 0x11); })),
       "v7: literal code lengths"},
      {"literal stream overrun",
       block(v9([&](Payload& p) {
         p.modes = 1;
         p.sec[0] = all8;
         p.sec[0].insert(p.sec[0].end(), {'a', 'b'});
       })),
       "v7: literal stream overrun"},
  };
  for (const auto& c : cases) expect_error(run(c.b), c.msg, c.what);
}

// Sequences stage on hand-set codes: seq_count sequences, codes given per
// sequence, extras from one stream of `extra` bytes.
struct SeqRun {
  std::vector<std::array<uint8_t, 3>> codes;
  Bytes extra;
  bool rotate = false;
  bool single = true;

  // With `defer`, the offsets are left in rule form and resolved afterwards.
  Result<v7_decode::SequenceTotals> go(std::vector<uint32_t>& rows, bool exact, int version = 9,
                                       bool defer = false) const {
    std::vector<uint8_t> code_rows(v7_decode::ROW * (codes.size() / 8 + 1), 0);
    rows.assign(code_rows.size(), 0);
    for (size_t i = 0; i < codes.size(); ++i)
      for (int k = 0; k < 3; ++k) code_rows[v7_decode::row_index(i) + 8 * k] = codes[i][k];
    static Bytes buf;
    buf = extra;
    buf.resize(extra.size() + 8, 0);
    std::array<bits::Stream, 8> s{};
    s[0] = bits::Stream{buf.data(), buf.size(), extra.size()};
    auto r = v7_decode::sequences(code_rows.data(), static_cast<uint32_t>(codes.size()), s, single,
                                  v7_format::code_table(version), rotate, rows.data(), exact, defer);
    if (r.ok() && r->rules) v7_decode::resolve_repeats(rows.data(), static_cast<uint32_t>(codes.size()));
    return r;
  }
};

uint32_t offset_of(const std::vector<uint32_t>& rows, size_t i) { return rows[v7_decode::row_index(i) + 16]; }

TEST(SequencesTest, RepeatOffsetsAndRotation) {
  struct Case {
    bool rotate;
    uint8_t ll_code, of_code;
    uint32_t offset;
  } cases[] = {
      {false, 1, 0, 1}, {false, 1, 1, 4}, {false, 1, 2, 8}, {false, 0, 0, 1}, {false, 0, 1, 4}, {false, 0, 2, 8},
      {true, 0, 0, 4},  {true, 0, 1, 8},  {true, 0, 2, 1},  {true, 1, 0, 1},  {true, 1, 1, 4},  {true, 1, 2, 8},
  };
  for (const auto& c : cases) {
    SeqRun r;
    r.rotate = c.rotate;
    r.codes = {{c.ll_code, 0, c.of_code}, {0, 0, 0}};
    std::vector<uint32_t> rows;
    ASSERT_TRUE(r.go(rows, false).ok());
    EXPECT_EQ(offset_of(rows, 0), c.offset) << c.rotate << " " << int(c.ll_code) << " " << int(c.of_code);
  }
  // Updates: new 5 -> (5,1,4); code 1 -> 1, (1,5,4); code 2 -> 4, (4,1,5);
  // code 0 -> 4; rotated code 0 (empty literals) -> 1, (1,4,5); code 2 -> 5.
  SeqRun r;
  r.rotate = true;
  r.codes = {{1, 0, 5}, {1, 0, 1}, {1, 0, 2}, {1, 0, 0}, {0, 0, 0}, {1, 0, 2}, {0, 0, 0}};
  r.extra = {0x01};  // offset code 5: base 4, two bits of value 1
  for (bool defer : {false, true}) {
    std::vector<uint32_t> rows;
    auto t = r.go(rows, false, 9, defer);
    ASSERT_TRUE(t.ok());
    uint32_t want[] = {5, 1, 4, 4, 1, 5, 0};
    for (size_t i = 0; i < 7; ++i) EXPECT_EQ(offset_of(rows, i), want[i]) << i << " " << defer;
    EXPECT_EQ(t->lit_sum, 5u);
    EXPECT_EQ(t->match_sum, 18u);
  }
}

TEST(SequencesTest, LastSequenceAndExtraBitRules) {
  std::vector<uint32_t> rows;
  // Literal-only last sequence reads only its literal-length bits: a match
  // code and offset code of the last sequence would need more.
  SeqRun last;
  last.codes = {{16, 0, 29}};  // 1 literal-length bit; offset code ignored
  last.extra = {0x01};
  auto a = last.go(rows, false);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->lit_sum, 17u);
  EXPECT_EQ(a->match_sum, 0u);
  // A last sequence with another match code is an ordinary match.
  last.codes = {{1, 32, 3}};  // match code 32: 35 + 1 bit
  auto b = last.go(rows, false);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->match_sum, 36u);
  last.extra = {};
  auto over = last.go(rows, false);
  ASSERT_FALSE(over.ok());
  EXPECT_STREQ(over.error().message, "v7: extra bits overrun");
  // Match code 0 on any other sequence is a match of 3.
  SeqRun mid;
  mid.codes = {{0, 0, 3}, {0, 0, 0}};
  ASSERT_TRUE(mid.go(rows, false).ok());
  EXPECT_EQ(rows[v7_decode::row_index(0) + 8], 3u);

  // A group of 61 extra bits is refused on both paths, wherever it stands.
  for (bool exact : {false, true}) {
    SeqRun wide;
    wide.single = true;
    for (int i = 0; i < 20; ++i) wide.codes.push_back({1, 0, 3});
    wide.codes[2] = {37, 53, 29};
    wide.codes.push_back({0, 0, 0});
    wide.extra = Bytes(200, 0);
    auto w = wide.go(rows, exact);
    ASSERT_FALSE(w.ok());
    EXPECT_STREQ(w.error().message, "v7: extra bits group too wide") << exact;
  }
}

TEST(SequencesTest, FastPathEqualsExactPath) {
  std::mt19937 rng(11);
  std::vector<uint8_t> code_rows(v7_decode::Scratch::ROWS_LEN);
  std::vector<uint32_t> fast(v7_decode::Scratch::ROWS_LEN), exact(v7_decode::Scratch::ROWS_LEN),
      deferred(v7_decode::Scratch::ROWS_LEN);
  int fast_rounds = 0;
  for (int round = 0; round < 150; ++round) {
    bool single = round % 2;
    int version = 7 + round % 3;
    auto alpha = v7_format::alphabets(version);
    size_t n = 1 + rng() % (single ? 1024 : 3000);
    for (size_t i = 0; i < n; ++i) {
      // Mostly small codes so that groups stay within 57 bits.
      code_rows[v7_decode::row_index(i)] = rng() % 4 ? rng() % 20 : rng() % alpha.lit_len;
      code_rows[v7_decode::row_index(i) + 8] = rng() % 4 ? rng() % 32 : rng() % alpha.match_len;
      code_rows[v7_decode::row_index(i) + 16] = rng() % 4 ? rng() % 12 : rng() % alpha.offset;
    }
    // Stream sizes around what the codes need, so that overruns happen too.
    std::array<Bytes, 8> bufs;
    std::array<bits::Stream, 8> s{};
    for (int j = 0; j < 8; ++j) {
      size_t size = (single ? n : n / 8 + 1) * (2 + rng() % 3);
      bufs[j].resize(size + 8);
      for (auto& x : bufs[j]) x = static_cast<uint8_t>(rng());
      s[j] = bits::Stream{bufs[j].data(), bufs[j].size(), size};
    }
    const auto& table = v7_format::code_table(version);
    // A group over 57 bits sends the fast path back to the exact one from
    // the start: count the rounds that the fast path decodes itself.
    bool wide = false;
    for (size_t i = 0; i + 1 < n; ++i) {
      const size_t at = v7_decode::row_index(i);
      wide |= table[0][code_rows[at]].bits + table[1][code_rows[at + 8]].bits + table[2][code_rows[at + 16]].bits >
              v7_format::MAX_EXTRA_BITS;
    }
    // With and without the rotation of empty literal runs (the fast path
    // has its own code entries for each).
    const bool rotate = round % 4 < 2;
    auto a = v7_decode::sequences(code_rows.data(), static_cast<uint32_t>(n), s, single, table, rotate, fast.data());
    auto b = v7_decode::sequences(code_rows.data(), static_cast<uint32_t>(n), s, single, table, rotate, exact.data(),
                                  true);
    // Offsets left in rule form and resolved afterwards, as the block
    // decoder does.
    auto c = v7_decode::sequences(code_rows.data(), static_cast<uint32_t>(n), s, single, table, rotate,
                                  deferred.data(), false, true);
    ASSERT_EQ(a.ok(), b.ok()) << round;
    ASSERT_EQ(c.ok(), b.ok()) << round;
    if (!a.ok()) {
      EXPECT_STREQ(a.error().message, b.error().message);
      EXPECT_STREQ(c.error().message, b.error().message);
      continue;
    }
    EXPECT_EQ(a->lit_sum, b->lit_sum);
    EXPECT_EQ(a->match_sum, b->match_sum);
    EXPECT_EQ(c->lit_sum, b->lit_sum);
    EXPECT_EQ(c->match_sum, b->match_sum);
    ASSERT_TRUE(c->rules);
    v7_decode::resolve_repeats(deferred.data(), static_cast<uint32_t>(n));
    for (size_t i = 0; i < n; ++i)
      for (int k = 0; k < 3; ++k) {
        ASSERT_EQ(fast[v7_decode::row_index(i) + 8 * k], exact[v7_decode::row_index(i) + 8 * k]) << round << " " << i;
        ASSERT_EQ(deferred[v7_decode::row_index(i) + 8 * k], exact[v7_decode::row_index(i) + 8 * k])
            << round << " " << i;
      }
    fast_rounds += !wide;
  }
  EXPECT_GT(fast_rounds, 20);
}

// The logical byte-by-byte execution, the reference for every copy path.
Bytes reference_execute(const std::vector<Seq>& seqs, const Bytes& literals, const Bytes& ext) {
  Bytes all = ext;
  size_t q = 0;
  for (const auto& s : seqs) {
    all.insert(all.end(), literals.begin() + q, literals.begin() + q + s.lit_len);
    q += s.lit_len;
    for (uint32_t k = 0; k < s.match_len; ++k) all.push_back(all[all.size() - s.offset]);
  }
  return Bytes(all.begin() + ext.size(), all.end());
}

struct ExecRun {
  std::vector<Seq> seqs;
  Bytes literals;
  uint32_t raw = 0;

  void set(std::vector<Seq> s, uint64_t seed) {
    seqs = std::move(s);
    size_t lits = 0;
    raw = 0;
    for (auto& x : seqs) lits += x.lit_len, raw += x.lit_len + x.match_len;
    literals = test::random_bytes(lits, seed);
  }
  // lead: output bytes before dst that belong to the window.
  Result<Bytes> go(size_t capacity, bool exact, const Bytes* ext = nullptr, size_t lead = 0,
                   const Bytes& lead_bytes = {}) const {
    std::vector<uint32_t> rows(v7_decode::ROW * (seqs.size() / 8 + 1));
    for (size_t i = 0; i < seqs.size(); ++i) {
      rows[v7_decode::row_index(i)] = seqs[i].lit_len;
      rows[v7_decode::row_index(i) + 8] = seqs[i].match_len;
      rows[v7_decode::row_index(i) + 16] = seqs[i].offset;
    }
    Bytes lit = literals;
    lit.resize(literals.size() + 96, 0x77);
    Bytes out(lead + capacity, 0x55);
    std::copy(lead_bytes.begin(), lead_bytes.end(), out.begin());
    std::optional<std::span<const uint8_t>> h;
    if (ext) h = std::span<const uint8_t>(*ext);
    auto r = v7_decode::execute_sequences(rows.data(), static_cast<uint32_t>(seqs.size()), lit.data(),
                                          static_cast<uint32_t>(literals.size()), out.data() + lead, capacity, raw,
                                          out.data(), h, exact);
    if (!r.ok()) return r.error();
    return Bytes(out.begin() + static_cast<std::ptrdiff_t>(lead),
                 out.begin() + static_cast<std::ptrdiff_t>(lead + raw));
  }
};

TEST(ExecuteTest, OverlappingCopies) {
  ExecRun e;
  e.set({{1, 20, 1}, {3, 20, 3}, {0, 0, 0}}, 3);
  auto r = e.go(e.raw, true);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, reference_execute(e.seqs, e.literals, {}));
  EXPECT_EQ(Bytes(r->begin(), r->begin() + 21), Bytes(21, (*r)[0])) << "offset 1 repeats the byte";
}

TEST(ExecuteTest, ExternalHistoryAndWindowStart) {
  Bytes ext = test::bytes_of("0123456789");
  ExecRun e;
  // Offset 10 at the window start reaches the history's first byte.
  e.set({{0, 4, 10}, {0, 0, 0}}, 1);
  auto r = e.go(e.raw + 100, false, &ext);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, test::bytes_of("0123"));
  e.set({{0, 4, 11}, {0, 0, 0}}, 1);
  auto bad = e.go(e.raw + 100, false, &ext);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), CodecError::offset_out_of_bounds(11, 0));
  // Without history: an offset equal to the distance copies the window start,
  // one more fails.
  e.set({{4, 3, 4}, {0, 0, 0}}, 2);
  auto ok = e.go(e.raw, true);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, reference_execute(e.seqs, e.literals, {}));
  e.set({{4, 3, 5}, {0, 0, 0}}, 2);
  auto far = e.go(e.raw, true);
  ASSERT_FALSE(far.ok());
  EXPECT_EQ(far.error(), CodecError::offset_out_of_bounds(5, 4));
  e.set({{4, 3, 0}, {0, 0, 0}}, 2);
  EXPECT_EQ(e.go(e.raw, true).error(), CodecError::offset_out_of_bounds(0, 4));
  // A match starting 5 bytes before the window start, 12 long: 5 bytes from
  // the history's end, 7 from the window start on.
  e.set({{3, 12, 8}, {0, 0, 0}}, 4);
  auto split = e.go(e.raw, true, &ext);
  ASSERT_TRUE(split.ok());
  Bytes want = {e.literals[0], e.literals[1], e.literals[2], '5', '6', '7', '8', '9'};
  want.insert(want.end(), {e.literals[0], e.literals[1], e.literals[2], '5', '6', '7', '8'});
  EXPECT_EQ(*split, want);
  // The window may start before dst: the bytes between belong to it.
  Bytes lead = test::bytes_of("LEADING!");
  e.set({{0, 6, 12}, {1, 5, 3}, {0, 0, 0}}, 5);
  auto w = e.go(e.raw, true, &ext, lead.size(), lead);
  ASSERT_TRUE(w.ok());
  Bytes full = reference_execute(e.seqs, e.literals, [&] { Bytes x = ext; x.insert(x.end(), lead.begin(), lead.end()); return x; }());
  EXPECT_EQ(*w, full);
}

TEST(ExecuteTest, WidePathEqualsExactPath) {
  std::mt19937 rng(21);
  Bytes ext = test::random_bytes(300, 9);
  for (int round = 0; round < 400; ++round) {
    std::vector<Seq> seqs;
    size_t produced = 0;
    size_t n = 1 + rng() % 60;
    for (size_t i = 0; i + 1 < n; ++i) {
      uint32_t ll = rng() % 3 ? rng() % 8 : rng() % 200;
      uint32_t ml = 3 + (rng() % 3 ? rng() % 20 : rng() % 300);
      uint32_t reach = static_cast<uint32_t>(produced + ll + (round % 3 == 0 ? ext.size() : 0));
      uint32_t off = rng() % 2 ? 1 + rng() % 40 : 1 + rng() % std::max<uint32_t>(reach + 2, 1);
      if (off > reach && round % 5) off = std::max<uint32_t>(1, reach);  // mostly valid
      if (reach == 0) ml = 0, off = 0;
      seqs.push_back({ll, ml, off});
      produced += ll + ml;
    }
    seqs.push_back({static_cast<uint32_t>(rng() % 50), 0, 0});
    ExecRun e;
    e.set(seqs, round);
    const Bytes* h = round % 3 == 0 ? &ext : nullptr;
    for (size_t extra_cap : {size_t(0), size_t(40), size_t(96), size_t(500)}) {
      auto a = e.go(e.raw + extra_cap, false, h);
      auto b = e.go(e.raw + extra_cap, true, h);
      ASSERT_EQ(a.ok(), b.ok()) << round;
      if (!a.ok()) {
        EXPECT_EQ(a.error(), b.error());
        continue;
      }
      ASSERT_EQ(*a, *b) << round << " cap+" << extra_cap;
      ASSERT_EQ(*a, reference_execute(seqs, e.literals, h ? *h : Bytes{})) << round;
    }
  }
}

// ---- Blocks made with the test builder and the entropy coders ----

struct Shape {
  const char* name;
  Bytes data;
};

std::vector<Shape> shapes() {
  Bytes runs;
  for (int i = 0; i < 5000; ++i) runs.insert(runs.end(), 1 + i % 37, static_cast<uint8_t>(i * 7));
  Bytes small_offsets;
  for (int i = 0; i < 30000; ++i) small_offsets.push_back(static_cast<uint8_t>("abcabd"[i % 6] + (i / 997) % 3));
  return {{"text", test::system_text(200000)},
          {"binary", test::system_binary(150000)},
          {"random", test::random_bytes(5000, 3)},
          {"runs", runs},
          {"small offsets", small_offsets},
          {"one byte", Bytes{42}},
          {"few sequences", test::bytes_of("hello hello hello hello, world")}};
}

test::BlockSpec spec_of(int version, unsigned variant) {
  test::BlockSpec s;
  s.version = version;
  s.huff_literals = variant & 1;
  s.tans = {bool(variant & 2), bool(variant & 4), bool(variant & 8)};
  return s;
}

Bytes decode_stream(const Bytes& stream, size_t total, std::optional<std::span<const uint8_t>> history = std::nullopt,
                    CodecError* err = nullptr) {
  Bytes out(total + 64, 0);
  auto r = decompress_sequential_impl(stream, out.data(), out.size(), history);
  if (!r.ok()) {
    if (err) *err = r.error();
    else ADD_FAILURE() << r.error().to_string();
    return {};
  }
  out.resize(*r);
  return out;
}


// Cuts `data` into blocks of `block` bytes, parses each with matches reaching
// into everything before it (and into `history`), and builds a stream of one
// unit. Returns the stream.
Bytes build_stream(const Bytes& data, const test::BlockSpec& spec, size_t block, const Bytes& history = {},
                   std::vector<test::BlockSpec> per_block = {}) {
  Bytes all = history;
  all.insert(all.end(), data.begin(), data.end());
  Bytes stream;
  test::BuilderTables kept;
  size_t first = history.size();
  size_t index = 0;
  for (size_t at = 0; at < data.size() || (at == 0 && data.empty()); at += block, ++index) {
    size_t n = std::min(block, data.size() - at);
    std::span<const uint8_t> upto(all.data(), first + at + n);
    std::vector<Seq> seqs = test::greedy_parse(upto, first + at, spec.version == 7 ? (1u << 20) : (1u << 22));
    const test::BlockSpec& s = index < per_block.size() ? per_block[index] : spec;
    auto b = test::build_block(std::span<const uint8_t>(all.data() + first + at, n), seqs, s, kept);
    uint16_t flags = (at == 0 ? UNIT : 0) | (s.rotate ? ROT : 0);
    test::append_block(b, s.version, flags, stream);
    if (data.empty()) break;
  }
  return stream;
}

TEST(CodedRoundTripTest, VersionsAndSectionChoices) {
  // Variants: bit 0 Huffman literals, bits 1-3 tANS literal-length, match-length, offset codes.
  const unsigned variants[] = {0, 15, 14, 1, 5, 10};
  for (const auto& shape : shapes()) {
    for (int version : {7, 8, 9}) {
      for (unsigned v : variants) {
        test::BlockSpec spec = spec_of(version, v);
        Bytes stream = build_stream(shape.data, spec, 100000);
        ASSERT_EQ(decode_stream(stream, shape.data.size()), shape.data)
            << shape.name << " version " << version << " variant " << v;
      }
    }
  }
}

TEST(CodedRoundTripTest, RotationOffAndMaximalBlocks) {
  Bytes text = test::system_text(MAX_BLOCK_SIZE * 2);
  for (bool rotate : {false, true}) {
    test::BlockSpec spec = spec_of(9, 15);
    spec.rotate = rotate;
    Bytes stream = build_stream(text, spec, MAX_BLOCK_SIZE);
    EXPECT_EQ(decode_stream(stream, text.size()), text) << rotate;
  }
}

TEST(CodedRoundTripTest, HistoryCopiesThroughTheStreamDecoder) {
  Bytes history = test::system_text(50000);
  Bytes data(history.begin() + 1000, history.begin() + 31000);  // repeats the history
  Bytes stream = build_stream(data, spec_of(9, 15), 20000, history);
  EXPECT_EQ(decode_stream(stream, data.size(), std::span<const uint8_t>(history)), data);
  CodecError err;
  Bytes none = decode_stream(stream, data.size(), std::nullopt, &err);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(err.kind, CodecError::Kind::OffsetOutOfBounds);
}

TEST(CodedStreamTest, DictionaryIdsAreRefused) {
  for (int version : {7, 8, 9}) {
    Block b = abc_block(version);
    if (version == 9) {
      b.payload[0] |= 0x80;
      b.payload.insert(b.payload.begin() + 1, {1, 0, 0, 0});
    } else {
      b.payload[2] = 1;
    }
    test::BuiltBlock bb;
    bb.payload = b.payload;
    bb.raw = test::bytes_of("abcabcabc");
    bb.seq_count = b.seqs;
    bb.lit_count = b.lits;
    Bytes stream;
    test::append_block(bb, version, UNIT, stream);
    CodecError err;
    decode_stream(stream, 9, std::nullopt, &err);
    EXPECT_STREQ(err.message, "dictionary id mismatch") << version;
  }
}

// Blocks of one unit whose sub-headers reuse kept tables.
struct ReuseCase {
  const char* what;
  std::vector<test::BlockSpec> specs;
  const char* msg;  // nullptr: decodes
};

TEST(KeptTablesTest, ReuseAcrossBlocksOfAUnit) {
  auto spec = [](bool huff, std::array<bool, 3> tans, bool reuse_lit, bool reuse_tans) {
    test::BlockSpec s;
    s.huff_literals = huff;
    s.tans = tans;
    s.reuse_lit = reuse_lit;
    s.reuse_tans = reuse_tans;
    return s;
  };
  const std::array<bool, 3> all{true, true, true}, raw_ml{true, false, true};
  ReuseCase cases[] = {
      {"reuse of both tables", {spec(true, all, false, false), spec(true, all, true, true)}, nullptr},
      {"reuse after raw match lengths",
       {spec(true, all, false, false), spec(true, raw_ml, false, false), spec(true, all, false, true)},
       "v7: table reuse without a table"},
      {"literal table kept through raw literals",
       {spec(true, all, false, false), spec(false, all, false, false), spec(true, all, true, false)}, nullptr},
      {"literal reuse without any table", {spec(false, all, false, false), spec(true, all, true, false)},
       "v7: literal table reuse without a table"},
  };
  // Every block holds the same bytes, so kept tables cover them.
  Bytes chunk = test::system_text(30000);
  for (const auto& c : cases) {
    Bytes data;
    for (size_t i = 0; i < c.specs.size(); ++i) data.insert(data.end(), chunk.begin(), chunk.end());
    Bytes stream;
    test::BuilderTables kept;
    kept.lit_lengths.fill(8);  // lets the builder code literals with a table the decoder never saw
    for (size_t i = 0; i < c.specs.size(); ++i) {
      auto seqs = test::greedy_parse(chunk);
      auto b = test::build_block(chunk, seqs, c.specs[i], kept);
      test::append_block(b, 9, (i == 0 ? UNIT : 0) | ROT, stream);
    }
    CodecError err;
    Bytes out = decode_stream(stream, data.size(), std::nullopt, &err);
    if (c.msg) {
      EXPECT_STREQ(err.message, c.msg) << c.what;
    } else {
      EXPECT_EQ(out, data) << c.what;
    }
  }
}

TEST(KeptTablesTest, EmptiedAtEveryUnitStartAndStreamStart) {
  Bytes chunk = test::system_text(20000);
  auto seqs = test::greedy_parse(chunk);
  test::BuilderTables kept;
  test::BlockSpec fresh = spec_of(9, 15);
  test::BlockSpec reuse = fresh;
  reuse.reuse_lit = reuse.reuse_tans = true;
  auto a = test::build_block(chunk, seqs, fresh, kept);
  auto c = test::build_block(chunk, seqs, reuse, kept);

  // A, then C reusing A's tables: fine.
  Bytes ac;
  test::append_block(a, 9, UNIT | ROT, ac);
  test::append_block(c, 9, ROT, ac);
  Bytes twice = chunk;
  twice.insert(twice.end(), chunk.begin(), chunk.end());
  EXPECT_EQ(decode_stream(ac, twice.size()), twice);

  // A raw block flagged unit start between them empties the tables.
  Bytes arc;
  test::append_block(a, 9, UNIT | ROT, arc);
  write_raw_block(chunk, UNIT, arc);
  test::append_block(c, 9, ROT, arc);
  CodecError err;
  decode_stream(arc, 3 * chunk.size(), std::nullopt, &err);
  EXPECT_STREQ(err.message, "v7: table reuse without a table");

  // A stream that begins with C fails even right after a stream that left
  // tables behind on this thread: every stream starts empty.
  Bytes c_only;
  test::append_block(c, 9, ROT, c_only);
  EXPECT_EQ(decode_stream(ac, twice.size()), twice);
  err = {};
  decode_stream(c_only, chunk.size(), std::nullopt, &err);
  EXPECT_STREQ(err.message, "v7: table reuse without a table");

  // decode_block keeps the tables it is given across calls until they are
  // emptied.
  Block ba{a.payload, 9, a.seq_count, a.lit_count, static_cast<uint32_t>(chunk.size()), UNIT | ROT};
  Block bc{c.payload, 9, c.seq_count, c.lit_count, static_cast<uint32_t>(chunk.size()), ROT};
  ASSERT_TRUE(run(ba).ok());
  auto again = run(bc);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, chunk);
  kept_tables().clear();
  expect_error(run(bc), "v7: table reuse without a table", "after emptying the tables");
  // A failed count table leaves its slot empty.
  ASSERT_TRUE(run(ba).ok());
  Payload bad;
  bad.modes = 0x0E;
  bad.sec[1] = {1, 0x0A, 0, 0};  // one count of 512
  Block bb{bad.bytes(), 9, 0, 0, 0, 0};
  expect_error(run(bb), "v7: tANS counts");
  expect_error(run(Block{c.payload, 9, c.seq_count, c.lit_count, static_cast<uint32_t>(chunk.size()), ROT}),
               "v7: table reuse without a table", "after a failed build");
}

// Crafted blocks whose literal or match sums wrap in 32 bits to the header's
// counts: refused, nothing written beyond the destination.
TEST(CraftedTest, SumsThatWrapIn32Bits) {
  struct Case {
    const char* what;
    int version;
    uint32_t count;  // sequences before the last
    uint8_t ll_code, ml_code;
    uint32_t ll_bits, ll_extra, ml_bits, ml_extra;
    uint8_t last_code;
    uint32_t last_bits, last_extra;
    uint32_t lit_count, raw_len;
  } cases[] = {
      {"v7 literal sum", 7, 4096, 31, 0, 19, (1u << 19) - 1, 0, 0, 24, 12, 0, 0, 4096 * 3},
      {"v9 literal sum", 9, 8192, 37, 0, 18, (1u << 18) - 1, 0, 0, 31, 12, 4096, 0, 8192 * 3},
      {"v9 match sum", 9, 16384, 0, 53, 0, 0, 17, 262144 - 131075, 0, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    Payload p;
    p.version = c.version;
    std::vector<uint64_t> words;
    for (uint32_t i = 0; i < c.count; ++i) {
      p.sec[1].push_back(c.ll_code);
      p.sec[2].push_back(c.ml_code);
      p.sec[3].push_back(0);
      words.push_back(c.ll_extra | uint64_t(c.ml_extra) << c.ll_bits | uint64_t(c.ll_bits + c.ml_bits) << 57);
    }
    p.sec[1].push_back(c.last_code);
    p.sec[2].push_back(0);
    p.sec[3].push_back(0);
    words.push_back(c.last_extra | uint64_t(c.last_bits) << 57);
    p.sec[4] = extras_area(c.version, words);
    Block b{p.bytes(), c.version, c.count + 1, c.lit_count, c.raw_len, UNIT};
    expect_error(run(b, size_t(c.raw_len)), "v7: sequence totals disagree with header", c.what);
  }
}

// Valid blocks of every layout, mutated: every result is a value or a
// CodecError, never a fault (run under the sanitizers in CI).
TEST(DecodeFuzzTest, MutatedPayloadsAndStreams) {
  const char* env = std::getenv("VORL_FUZZ_ITERS");
#ifdef VORL_SANITIZE
  const int default_iters = 400;
#else
  const int default_iters = 1500;
#endif
  const int iters = env ? std::atoi(env) : default_iters;
  Bytes text = test::system_text(24000);
  Bytes bin = test::system_binary(3000);
  struct Seed {
    Bytes data;
    test::BlockSpec spec;
  };
  std::vector<Seed> seeds;
  for (int version : {7, 8, 9})
    for (unsigned v : {15u, 0u, 6u})
      for (const Bytes* d : {&text, &bin}) seeds.push_back({*d, spec_of(version, v)});
  std::mt19937 rng(1234);
  size_t ok = 0;
  for (int it = 0; it < iters; ++it) {
    const Seed& seed = seeds[it % seeds.size()];
    test::BuilderTables kept;
    auto b = test::build_block(seed.data, test::greedy_parse(seed.data), seed.spec, kept);
    Block blk{b.payload, seed.spec.version, b.seq_count, b.lit_count, static_cast<uint32_t>(seed.data.size()),
              UNIT | ROT};
    int kind = rng() % 4;
    if (kind == 0) {
      blk.payload.resize(rng() % (blk.payload.size() + 1));
    } else if (kind == 1) {
      for (int k = 1 + rng() % 3; k > 0; --k) blk.payload[rng() % blk.payload.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
    } else if (kind == 2) {
      size_t at = rng() % blk.payload.size();
      blk.payload[at] = static_cast<uint8_t>(rng());
      if (rng() % 2) blk.seqs += rng() % 5 - 2;
      else blk.lits += rng() % 5 - 2;
    } else {
      blk.raw += rng() % 7 - 3;
      blk.payload[rng() % std::min<size_t>(blk.payload.size(), 40)] ^= 0x10;
    }
    size_t cap = blk.raw + (rng() % 2 ? 0 : 100);
    auto r = run(blk, cap, rng() % 2 == 0);
    if (r.ok()) {
      ++ok;
      // A block that still decodes must still have been bounded by raw_len.
      EXPECT_EQ(r->size(), blk.raw);
    }
  }
  // And whole streams with changed header and payload bytes.
  Bytes stream = build_stream(text, spec_of(9, 15), 8000);
  for (int it = 0; it < iters / 3; ++it) {
    Bytes s = stream;
    if (rng() % 3 == 0) s.resize(rng() % (s.size() + 1));
    for (int k = 1 + rng() % 2; k > 0 && !s.empty(); --k) s[rng() % s.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
    CodecError err;
    decode_stream(s, text.size(), std::nullopt, &err);
  }
  EXPECT_LT(ok, size_t(iters)) << "some mutations must be refused";
}

// Whole blocks through the fast sequence and copy paths against the exact
// ones, sound and damaged, of every layout, with and without an external
// history, at tight and roomy capacities: the same bytes, or the same error.
TEST(DecodeFuzzTest, FastPathsEqualExactPaths) {
  const Bytes history = test::system_text(30000);
  Bytes runs;
  for (int i = 0; i < 3000; ++i) runs.insert(runs.end(), 1 + i % 23, static_cast<uint8_t>(i * 5));
  Bytes short_periods;
  for (int i = 0; i < 20000; ++i) short_periods.push_back(static_cast<uint8_t>("abcdefghijklmnopq"[i % (1 + (i / 700) % 17)]));
  struct Seed {
    Bytes block;
    bool with_history;
  };
  std::vector<Seed> seeds = {{test::system_text(40000), false}, {test::system_binary(30000), false},
                             {runs, false},                       {short_periods, false},
                             {test::system_text(60000), true},    {test::bytes_of("a few literals only"), false}};
  std::mt19937 rng(77);
  auto decode = [](const Bytes& payload, int version, const test::BuiltBlock& b, uint32_t raw, size_t cap,
                   const Bytes* ext, bool exact) -> Result<Bytes> {
    v7_decode::DecTables tables;
    v7_decode::Scratch scratch;
    Bytes in = payload;
    in.insert(in.end(), 8, 0x3C);
    Bytes out(cap, 0xEE);
    std::optional<std::span<const uint8_t>> h;
    if (ext) h = std::span<const uint8_t>(*ext);
    auto r = v7_decode::decode_block_avx2(in.data(), version == 9 ? in.size() : payload.size(), version >= 8,
                                          version == 9, version == 9, b.seq_count, b.lit_count, out.data(), cap,
                                          out.data(), raw, tables, scratch, h, true, exact);
    if (!r.ok()) return r.error();
    return Bytes(out.begin(), out.begin() + raw);
  };
  size_t compared_ok = 0;
  for (int round = 0; round < 240; ++round) {
    const Seed& seed = seeds[round % seeds.size()];
    int version = 7 + (round / 6) % 3;
    test::BlockSpec spec = spec_of(version, (round / 18) % 2 ? 15u : unsigned(rng() % 16));
    std::vector<Seq> seqs;
    if (seed.with_history) {
      Bytes all = history;
      all.insert(all.end(), seed.block.begin(), seed.block.end());
      seqs = test::greedy_parse(all, history.size());
    } else {
      seqs = test::greedy_parse(seed.block);
    }
    test::BuilderTables kept;
    auto b = test::build_block(seed.block, seqs, spec, kept);
    Bytes payload = b.payload;
    uint32_t raw = static_cast<uint32_t>(seed.block.size());
    int kind = round % 4;
    if (kind == 1) {
      for (int k = 1 + rng() % 3; k > 0; --k) payload[rng() % payload.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
    } else if (kind == 2) {
      payload.resize(payload.size() - 1 - rng() % std::min<size_t>(payload.size(), 30));
    } else if (kind == 3) {
      // Flips in the extra bits and the code streams near the end, where the
      // lengths and offsets live.
      size_t from = payload.size() - std::min<size_t>(payload.size(), 400);
      payload[from + rng() % (payload.size() - from)] ^= static_cast<uint8_t>(1 << (rng() % 8));
    }
    const Bytes* ext = seed.with_history ? &history : nullptr;
    for (size_t cap : {size_t(raw), size_t(raw) + 17, size_t(raw) + 300}) {
      auto fast = decode(payload, version, b, raw, cap, ext, false);
      auto exact = decode(payload, version, b, raw, cap, ext, true);
      ASSERT_EQ(fast.ok(), exact.ok()) << round << " cap " << cap;
      if (!fast.ok()) {
        EXPECT_EQ(fast.error(), exact.error()) << round << ": " << fast.error().to_string();
        continue;
      }
      ASSERT_EQ(*fast, *exact) << round << " cap " << cap;
      if (kind == 0) {
        ASSERT_EQ(*fast, seed.block) << round;
        ++compared_ok;
      }
    }
  }
  EXPECT_GT(compared_ok, 100u);
}

// Units of coded blocks that reuse tables inside each unit decode the same on
// one thread, on eight and sequentially; a match into the previous unit is
// refused by the parallel and the sequential decoder alike.
TEST(CodedUnitsTest, ParallelEqualsSequential) {
  Bytes text = test::system_text(120000);
  Bytes bin = test::system_binary(60000);
  Bytes stream, expect;
  test::BlockSpec fresh = spec_of(9, 15), reuse = fresh;
  reuse.reuse_lit = reuse.reuse_tans = true;
  for (int u = 0; u < 6; ++u) {
    const Bytes& src = u % 2 ? bin : text;
    Bytes chunk(src.begin() + u * 9000, src.begin() + u * 9000 + 9000);
    auto seqs = test::greedy_parse(chunk);
    test::BuilderTables kept;
    for (int b = 0; b < 3; ++b) {
      auto blk = test::build_block(chunk, seqs, b == 0 ? fresh : reuse, kept);
      test::append_block(blk, 9, (b == 0 ? UNIT : 0) | ROT, stream);
      expect.insert(expect.end(), chunk.begin(), chunk.end());
    }
  }
  EXPECT_EQ(decode_stream(stream, expect.size()), expect);
  for (size_t threads : {1, 8}) {
    THREADS = threads;
    Bytes out(expect.size());
    auto r = decompress_parallel_impl(stream, out.data(), out.size());
    THREADS = 0;
    ASSERT_TRUE(r.ok()) << threads << ": " << r.error().to_string();
    EXPECT_EQ(out, expect) << threads;
  }

  // Second unit copies from the first.
  Bytes first(text.begin(), text.begin() + 20000);
  Bytes second(text.begin() + 5000, text.begin() + 25000);
  Bytes two = build_stream(first, fresh, 20000);
  Bytes unit2 = build_stream(second, fresh, 20000, first);
  two.insert(two.end(), unit2.begin(), unit2.end());
  Bytes both = first;
  both.insert(both.end(), second.begin(), second.end());
  Bytes seq(both.size());
  auto s = decompress_sequential_impl(two, seq.data(), seq.size());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind, CodecError::Kind::OffsetOutOfBounds);
  Bytes out(both.size());
  auto r = decompress_parallel_impl(two, out.data(), out.size());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, CodecError::Kind::OffsetOutOfBounds);
}
}  // namespace
}  // namespace vorl::v7_decode_test
