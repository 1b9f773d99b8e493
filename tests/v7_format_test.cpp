// Coded payload layout: sub-header forms, code tables, count tables, the
// extra-bits writer and the sub-stream splitters.
#include <gtest/gtest.h>

#include <random>
#include <utility>

#include "util/testutil.h"
#include "util/v7_builder.h"
#include "v7_decode.h"
#include "v7_format.h"

namespace vorl::v7_format_test {
namespace {

using test::Bytes;
using v7_format::SubHeader;

// The first byte packs modes in bits 0-3, reuse in bits 4-5 and a dictionary flag in bit 7, so
// 0x0F and 0x03 give 0x0F | 0x30 = 0x3F. Four sizes follow as LEB128 varints. The fifth is not
// written, because the parser derives it from the payload length.
TEST(SubHeaderTest, CompactFormLengthsAndBytes) {
  SubHeader h;
  h.modes = 0x0F;
  h.reuse = 0x03;
  h.section_sizes = {1, 2, 3, 127, 0};
  Bytes out;
  h.write_compact(out);
  EXPECT_EQ(out, (Bytes{0x3F, 1, 2, 3, 127})) << "dict 0 and sizes below 128: 5 bytes";

  // A nonzero id sets bit 7, turning 0x3F into 0xBF, and puts four little-endian id bytes between
  // the flags and the sizes.
  h.dict_id = 0x11223344;
  out.clear();
  h.write_compact(out);
  EXPECT_EQ(out, (Bytes{0xBF, 0x44, 0x33, 0x22, 0x11, 1, 2, 3, 127})) << "with a dictionary id: 9 bytes";

  h.dict_id = 0;
  // 0xFFFFFFFF needs five varint bytes, the most a 32-bit size can take: 1 + 4 * 5 = 21.
  h.section_sizes = {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0};
  out.clear();
  h.write_compact(out);
  EXPECT_EQ(out.size(), 21u) << "the longest header without an id";
}

TEST(SubHeaderTest, CompactParseDerivesTheLastSectionAndChecksBounds) {
  // flags (bit 6 ignored), sizes 2, 1, 0, 0, then 3 bytes of sections 0-1 and
  // 4 bytes of section 4, then 8 slack bytes.
  Bytes p = {0x41, 2, 1, 0, 0, 9, 9, 9, 7, 7, 7, 7};
  // The second argument of parse_compact is how many bytes at the end of the range are slack, so
  // the payload here is 12 bytes. The header takes 5 and the first four sizes add up to 3, which
  // leaves 12 - 5 - 3 = 4 for the last section.
  Bytes range = p;
  range.insert(range.end(), 8, 0xEE);
  auto r = SubHeader::parse_compact(range, 8);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header_len, 5u);
  EXPECT_EQ(r->header.modes, 1);
  EXPECT_EQ(r->header.reuse, 0);
  EXPECT_EQ(r->header.section_sizes, (std::array<uint32_t, 5>{2, 1, 0, 0, 4}));

  // In the wrapping case the sizes 0xFFFFFFFF, 0xFFFFFFFF, 1 and 1 add up to 2^33, which is 0 in
  // 32 bits. A narrow sum would therefore seem to fit the one byte left after the 13-byte header,
  // so the check has to add in a wider type.
  struct Case {
    Bytes payload;
    const char* why;
  } bad[] = {
      {{}, "empty payload"},
      {{0x80, 0, 0, 0}, "dict id past the payload"},
      {{0x00, 1, 1, 1}, "fourth size missing: the varint would run into the slack"},
      {{0x00, 0x80}, "unfinished varint"},
      {{0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x80, 0, 0, 0}, "fifth varint byte with its top bit set"},
      {{0x00, 3, 0, 0, 0, 1, 2}, "sizes past the payload"},
      {{0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 1, 1, 0}, "sizes whose 32-bit sum wraps"},
  };
  for (const auto& c : bad) {
    // The slack is readable memory but not payload. With 0x01 there, a parser that checked only
    // the readable range would complete the cut varints and accept them.
    Bytes range2 = c.payload;
    range2.insert(range2.end(), 8, 0x01);  // slack bytes that would finish any varint
    EXPECT_FALSE(SubHeader::parse_compact(range2, 8)) << c.why;
  }
  // A size with bits above the 32nd is damage, not the value of its low
  // bits: a fifth byte of 0x10 or more is refused, 0x0F and below taken.
  for (const auto& [fifth, ok] : {std::pair<uint8_t, bool>{0x70, false}, {0x10, false}, {0x00, true}}) {
    // The fifth byte supplies bits 28 and up, so 0x10 would add 2^32. With 0x00 the value is 1 in
    // a longer form than needed, which is still accepted; the header then takes 9 of the 10 bytes
    // and the last one is section 0.
    Bytes five = {0x00, 0x81, 0x80, 0x80, 0x80, fifth, 0, 0, 0, 0};
    five.insert(five.end(), 8, 0);
    auto f = SubHeader::parse_compact(five, 8);
    ASSERT_EQ(static_cast<bool>(f), ok) << "fifth byte " << int(fifth);
    if (ok) EXPECT_EQ(f->header.section_sizes[0], 1u);
  }
}

// The full form has fixed offsets: modes at 0, reuse at 1, the id at 2-5, then five u32 sizes from
// 6 on, the fifth at 6 + 4 * 4 = 22. All five sizes are stored, so they must account for the
// payload exactly.
TEST(SubHeaderTest, FullFormRoundTripAndLayout) {
  SubHeader h;
  h.modes = 0x0B;
  h.reuse = 0x02;
  h.dict_id = 7;
  h.section_sizes = {1, 2, 3, 4, 5};
  Bytes out;
  h.write(out);
  ASSERT_EQ(out.size(), 26u);
  EXPECT_EQ(out[0], 0x0B);
  EXPECT_EQ(out[1], 0x02);
  EXPECT_EQ(out[2], 7);
  EXPECT_EQ(out[6], 1);
  EXPECT_EQ(out[22], 5);
  // The sizes 1 to 5 add up to 15 section bytes, so header and sections now fill the buffer with
  // nothing left over.
  out.resize(26 + 15, 0);
  out[0] |= 0xF0;  // ignored bits
  out[1] |= 0xFC;
  auto r = SubHeader::parse_full(out);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->modes, 0x0B);
  EXPECT_EQ(r->reuse, 0x02);
  EXPECT_EQ(r->dict_id, 7u);
  EXPECT_EQ(r->section_sizes, h.section_sizes);
  out.push_back(0);
  EXPECT_FALSE(SubHeader::parse_full(out)) << "a trailing byte";
  EXPECT_FALSE(SubHeader::parse_full(Bytes(25, 0))) << "under 26 bytes";
  // Sizes whose 32-bit sum with the header wraps to the payload length.
  SubHeader w;
  // 26 + 0xFFFFFFFF + 1 is 26 again in 32 bits, exactly the length of this header-only payload.
  // Only a wider sum tells the two apart.
  w.section_sizes = {0xFFFFFFFF, 1, 0, 0, 0};
  Bytes wrap;
  w.write(wrap);
  EXPECT_FALSE(SubHeader::parse_full(wrap));
}

TEST(CodeTableTest, BasesAndExtraBits) {
  using v7_format::LIT_LEN;
  using v7_format::MATCH_LEN;
  using v7_format::OFFSET;
  // The rows sit where the number of extra bits changes and at the ends of each alphabet. A code
  // covers base to base + 2^bits - 1, so match code 42 spans 99 to 130 and code 43 starts at 131.
  // The first code past an alphabet reads {0, 0}, and so does repeat-offset code 2, so an entry
  // alone cannot show that a code is invalid.
  struct Case {
    const v7_format::CodeTable* t;
    unsigned kind, code;
    uint32_t base, bits;
  } cases[] = {
      {&v7_format::WALK_SPLIT, LIT_LEN, 15, 15, 0},      {&v7_format::WALK_SPLIT, LIT_LEN, 16, 16, 1},
      {&v7_format::WALK_SPLIT, LIT_LEN, 24, 48, 4},      {&v7_format::WALK_SPLIT, LIT_LEN, 35, 65536, 16},
      {&v7_format::WALK_SPLIT, LIT_LEN, 36, 131072, 17}, {&v7_format::WALK_SPLIT, LIT_LEN, 37, 262144, 18},
      {&v7_format::WALK_SPLIT, LIT_LEN, 38, 0, 0},       {&v7_format::WALK_SPLIT, MATCH_LEN, 0, 3, 0},
      {&v7_format::WALK_SPLIT, MATCH_LEN, 31, 34, 0},    {&v7_format::WALK_SPLIT, MATCH_LEN, 32, 35, 1},
      {&v7_format::WALK_SPLIT, MATCH_LEN, 42, 99, 5},    {&v7_format::WALK_SPLIT, MATCH_LEN, 43, 131, 7},
      {&v7_format::WALK_SPLIT, MATCH_LEN, 52, 65539, 16}, {&v7_format::WALK_SPLIT, MATCH_LEN, 53, 131075, 17},
      {&v7_format::WALK_SPLIT, MATCH_LEN, 54, 0, 0},     {&v7_format::WALK_SPLIT, OFFSET, 2, 0, 0},
      {&v7_format::WALK_SPLIT, OFFSET, 3, 1, 0},         {&v7_format::WALK_SPLIT, OFFSET, 4, 2, 1},
      {&v7_format::WALK_SPLIT, OFFSET, 29, 1u << 26, 26}, {&v7_format::WALK_SPLIT, OFFSET, 30, 0, 0},
      {&v7_format::WALK_SPLIT_V7, LIT_LEN, 15, 15, 0},   {&v7_format::WALK_SPLIT_V7, LIT_LEN, 16, 16, 4},
      {&v7_format::WALK_SPLIT_V7, LIT_LEN, 31, 524288, 19}, {&v7_format::WALK_SPLIT_V7, LIT_LEN, 32, 0, 0},
      {&v7_format::WALK_SPLIT_V7, MATCH_LEN, 15, 18, 0}, {&v7_format::WALK_SPLIT_V7, MATCH_LEN, 16, 19, 4},
      {&v7_format::WALK_SPLIT_V7, MATCH_LEN, 31, 524291, 19}, {&v7_format::WALK_SPLIT_V7, OFFSET, 23, 1u << 20, 20},
      {&v7_format::WALK_SPLIT_V7, OFFSET, 24, 0, 0},
  };
  for (const auto& c : cases) {
    auto e = (*c.t)[c.kind][c.code];
    EXPECT_EQ(e.base, c.base) << "kind " << c.kind << " code " << c.code;
    EXPECT_EQ(e.bits, c.bits) << "kind " << c.kind << " code " << c.code;
  }
}

TEST(CodeTableTest, EncoderCodesInvertTheTable) {
  using v7_format::Coded;
  // Each triple is code, number of extra bits and their value. Match length 130 is 99 + 31 in code
  // 42, the last value before code 43. Match length 0 lies below the smallest base, 3, yet still
  // maps to code 0 with no bits.
  struct Case {
    Coded got, want;
  } cases[] = {
      {v7_format::code_lit_len(63), {24, 4, 15}},         {v7_format::code_lit_len(64), {25, 6, 0}},
      {v7_format::code_lit_len(262144), {37, 18, 0}},     {v7_format::code_match_len(0), {0, 0, 0}},
      {v7_format::code_match_len(130), {42, 5, 31}},      {v7_format::code_match_len(131), {43, 7, 0}},
      {v7_format::code_offset(1), {3, 0, 0}},             {v7_format::code_offset(1u << 22), {25, 22, 0}},
      {v7_format::code_offset((1u << 27) - 1), {29, 26, (1u << 26) - 1}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got.code, c.want.code);
    EXPECT_EQ(c.got.bits, c.want.bits);
    EXPECT_EQ(c.got.extra, c.want.extra);
  }
  // The range runs past 262144, where literal-length code 37 begins, so the last code is tried
  // with nonzero extra bits as well.
  for (uint32_t v = 0; v <= 262144 + 300; ++v) {
    Coded l = v7_format::code_lit_len(v);
    auto e = v7_format::WALK_SPLIT[v7_format::LIT_LEN][l.code];
    ASSERT_EQ(e.bits, l.bits);
    ASSERT_EQ(e.base + l.extra, v);
    // The extra value must fit its bit count, or it would spill into the next field of the stream.
    // With zero bits the limit is 1, so extra has to be 0.
    ASSERT_LT(l.extra, uint64_t(1) << l.bits | (l.bits == 0));
    if (v >= 3 && v <= 262146) {  // code 53 reaches 262146
      Coded m = v7_format::code_match_len(v);
      auto em = v7_format::WALK_SPLIT[v7_format::MATCH_LEN][m.code];
      ASSERT_EQ(em.bits, m.bits);
      ASSERT_EQ(em.base + m.extra, v);
    }
    // An offset code is 3 plus the position of the offset's highest set bit, which 0 does not
    // have.
    if (v >= 1) {
      Coded o = v7_format::code_offset(v);
      auto eo = v7_format::WALK_SPLIT[v7_format::OFFSET][o.code];
      ASSERT_EQ(eo.base + o.extra, v);
    }
  }
}

// A table is a symbol count byte, then for each symbol a 4-bit width and the count without its top
// bit, packed from the low bit up. The width is the count's bit length, so a zero count is only a
// zero width. For {1, 0, 1023} that is 4 + 4 + 4 + 9 = 21 bits, so 3 bytes after the first.
TEST(CountTableTest, WriterBytes) {
  struct Case {
    std::vector<uint16_t> counts;
    Bytes bytes;
  } cases[] = {
      // width 11 (1011) then ten zero bits
      {{1024}, {0x01, 0x0B, 0x00}},
      // widths 1 and 0, then width 10 (1010) and nine one bits (1023 - 512)
      {{1, 0, 1023}, {0x03, 0x01, 0xFA, 0x1F}},
      {{0, 1024}, {0x02, 0xB0, 0x00, 0x00}},
  };
  for (const auto& c : cases) {
    Bytes out;
    EXPECT_EQ(v7_format::write_tans_table(c.counts, out), c.bytes.size());
    EXPECT_EQ(out, c.bytes);
    EXPECT_EQ(v7_format::tans_table_size(c.counts), c.bytes.size());
  }
}

TEST(CountTableTest, ReaderRoundTripsAndRefusesBadTables) {
  std::mt19937 rng(5);
  for (int round = 0; round < 200; ++round) {
    uint32_t alphabet = round % 2 ? 54 : 30;
    std::array<uint32_t, 64> hist{};
    // Taking the lower of two draws favours small symbols, which gives uneven counts and often
    // leaves the highest symbols unused.
    for (int k = 0; k < 300; ++k) ++hist[std::min<uint32_t>(rng() % alphabet, rng() % alphabet)];
    std::vector<uint16_t> counts = tans::normalize(hist, alphabet);
    // Trailing zero counts are left out of the table, but at least one symbol stays because the
    // reader refuses a symbol count of 0.
    size_t n = alphabet;
    while (n > 1 && counts[n - 1] == 0) --n;
    Bytes table;
    size_t len = v7_format::write_tans_table(std::span<const uint16_t>(counts.data(), n), table);
    // The reader gets the rest of the section, not just the table, so the length it returns must
    // stop before this byte.
    table.push_back(0xAB);  // the stream after the table
    std::array<uint16_t, 64> got{};
    auto r = v7_decode::tans_counts(table, true, alphabet, got);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, len);
    for (size_t s = 0; s < alphabet; ++s) ASSERT_EQ(got[s], counts[s]);
  }
  // Version 7: n u16 counts.
  Bytes v7 = {2, 0x00, 0x02, 0x00, 0x02, 0x99};
  // Two symbols take 1 + 2 * 2 = 5 bytes, each count 0x0200 = 512 in little-endian order; the 0x99
  // is not consumed.
  std::array<uint16_t, 64> c7{};
  auto r7 = v7_decode::tans_counts(v7, false, 24, c7);
  ASSERT_TRUE(r7.ok());
  EXPECT_EQ(*r7, 5u);
  EXPECT_EQ(c7[0], 512);
  EXPECT_EQ(c7[1], 512);

  // The symbol count byte is checked before either format is read, so those errors say "v7" even
  // when v8 is set. In {1, 0x0C} the width 12 is over the limit of 11. {1, 0x0B} has a valid width
  // but only 4 of the 10 bits it needs, and {3, 0x01} ends after two widths.
  struct Bad {
    Bytes section;
    bool v8;
    uint32_t alphabet;
    const char* msg;
  } bad[] = {
      {{}, true, 38, "v7: table truncated"},
      {{}, false, 32, "v7: table truncated"},
      {{0}, true, 38, "v7: table symbol count"},
      {{39, 0, 0}, true, 38, "v7: table symbol count"},
      {{25, 0, 0}, false, 24, "v7: table symbol count"},
      {{2, 0, 4, 0}, false, 24, "v7: table truncated"},
      {{1}, true, 38, "v8: table truncated"},
      {{1, 0x0C}, true, 38, "v8: table count width"},
      {{1, 0x0B}, true, 38, "v8: table truncated"},
      {{3, 0x01}, true, 38, "v8: table truncated"},
  };
  for (const auto& b : bad) {
    std::array<uint16_t, 64> c{};
    auto r = v7_decode::tans_counts(b.section, b.v8, b.alphabet, c);
    ASSERT_FALSE(r.ok()) << b.msg;
    EXPECT_STREQ(r.error().message, b.msg);
  }
}

// An extras word holds its value in the low bits and its bit count from bit 57 up. Words are
// packed low bit first, so 5 | 31 << 3 = 0xFD. Mode 2 writes one stream without a table; modes 1
// and 0 write eight streams behind a size table.
TEST(ExtrasWriterTest, StreamLayouts) {
  // Words: 3 bits of 0b101, 5 bits of 0b11111 -> one stream 0xFD.
  std::vector<uint64_t> two = {5 | uint64_t(3) << 57, 31 | uint64_t(5) << 57};
  Bytes single;
  v7_format::write_extras(two, 2, single);
  EXPECT_EQ(single, (Bytes{0xFD}));

  Bytes empty;
  v7_format::write_extras({}, 2, empty);
  EXPECT_TRUE(empty.empty());
  v7_format::write_extras({}, 1, empty);
  EXPECT_EQ(empty, Bytes(7, 0)) << "eight empty streams behind seven zero sizes";
  Bytes v8;
  v7_format::write_extras({}, 0, v8);
  EXPECT_EQ(v8, Bytes(29, 0));

  // Mode 1: word i has 8 bits of value i; stream j holds words j, j+8, ...
  std::vector<uint64_t> words;
  // 1025 is 8 * 128 + 1, so stream 0 gets one word more than the others, and sizes of 128 and up
  // need two varint bytes. Seven stored sizes make a 14-byte table, and the eighth stream is
  // whatever remains.
  for (uint64_t i = 0; i < 1025; ++i) words.push_back((i & 0xFF) | uint64_t(8) << 57);
  Bytes m1;
  v7_format::write_extras(words, 1, m1);
  // Stream 0 holds 129 words, streams 1-7 128 each: sizes 129 (2 LEB bytes) and 128 (2 bytes).
  ASSERT_EQ(m1.size(), 14u + 1025);
  EXPECT_EQ(m1[0], 0x81);
  EXPECT_EQ(m1[1], 0x01);
  EXPECT_EQ(m1[2], 0x80);
  EXPECT_EQ(m1[3], 0x01);
  EXPECT_EQ(m1[14], 0);   // word 0
  EXPECT_EQ(m1[15], 8);   // word 8
  Bytes m1p = m1;
  // The splitter takes the coded size and the readable size separately; the 8 added bytes are
  // slack and must not count towards stream 7.
  m1p.resize(m1.size() + 8, 0);
  auto s = bits::Stream::split_compact(m1p.data(), m1.size(), m1p.size(), false);
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)[7].size, 128u);
  // The second byte of stream 7 is word 7 + 8 = 15.
  EXPECT_EQ((*s)[7].start[1], 15);
}

TEST(SubstreamsTest, TablesOfTheThreeVersions) {
  using v7_decode::substreams;
  auto view = [](const Bytes& b, size_t slack) { return bits::Stream{b.data(), b.size() + slack, b.size()}; };

  // Version 9: 1024 symbols are one stream without a table, 1025 read the table.
  Bytes area = {1, 1, 1, 1, 1, 1, 1, 5, 6, 7, 8, 9, 10, 11, 12};
  Bytes padded = area;
  padded.insert(padded.end(), 8, 0);
  // The two flags choose the version: true, true is 9, true, false is 8 and false, false is 7. At
  // 1024 symbols the leading ones are stream data, so stream 0 keeps all 15 bytes.
  auto one = substreams(view(area, 8), true, true, 1024);
  ASSERT_TRUE(one.ok());
  EXPECT_TRUE(one->single);
  EXPECT_EQ(one->streams[0].size, area.size());
  EXPECT_EQ(one->streams[1].size, 0u);
  // One symbol more and the first seven bytes become sizes of 1. Stream 0 then starts at the 5,
  // and stream 7 gets 15 - 7 - 7 = 1 byte.
  auto eight = substreams(bits::Stream{padded.data(), padded.size(), area.size()}, true, true, 1025);
  ASSERT_TRUE(eight.ok());
  EXPECT_FALSE(eight->single);
  EXPECT_EQ(eight->streams[0].start[0], 5);
  EXPECT_EQ(eight->streams[7].size, 1u);
  // The seven sizes claim 15 bytes, but nothing follows the table.
  Bytes short9 = {1, 1, 1, 1, 1, 1, 9};
  auto bad9 = substreams(view(short9, 8), true, true, 2000);
  ASSERT_FALSE(bad9.ok());
  EXPECT_STREQ(bad9.error().message, "v9: sub-stream table");

  // Version 8: 29 bytes with seven zero sizes give eight empty streams.
  Bytes v8(29, 0);
  auto e8 = substreams(view(v8, 0), true, false, 0);
  ASSERT_TRUE(e8.ok());
  for (const auto& s : e8->streams) EXPECT_EQ(s.size, 0u);
  auto short8 = substreams(view(Bytes(28, 0), 0), true, false, 0);
  ASSERT_FALSE(short8.ok());
  EXPECT_STREQ(short8.error().message, "v8: sub-stream table");

  // Version 7: eight u32 sizes of at least 8 that fill the area.
  auto v7_area = [](std::vector<uint32_t> sizes, size_t body) {
    // The body length is given apart from the sizes so that the bad cases can make them disagree.
    Bytes b;
    for (uint32_t s : sizes)
      for (int k = 0; k < 4; ++k) b.push_back(static_cast<uint8_t>(s >> (8 * k)));
    b.resize(b.size() + body, 0);
    return b;
  };
  // In version 7 a stored size includes 8 bytes of slack, hence the minimum of 8. The last size,
  // 10, gives 2 bytes of data with 10 readable.
  Bytes good7 = v7_area({8, 8, 8, 8, 8, 8, 8, 10}, 66);
  auto g7 = substreams(view(good7, 0), false, false, 100);
  ASSERT_TRUE(g7.ok());
  EXPECT_EQ(g7->streams[7].size, 2u);
  EXPECT_EQ(g7->streams[7].readable, 10u);
  // Each row breaks one rule. The size 7 comes with a matching 63-byte body, so only the minimum
  // can refuse it. 8 + 0xFFFFFFF8 is 0 in 32 bits, so a narrow running sum would let that row get
  // past the second stream.
  struct Bad {
    Bytes area;
    const char* msg;
  } bad[] = {
      {Bytes(31, 8), "v7: sub-stream table truncated"},
      {v7_area({8, 8, 8, 7, 8, 8, 8, 8}, 63), "v7: sub-stream out of section"},
      {v7_area({8, 8, 8, 8, 8, 8, 8, 9}, 64), "v7: sub-stream out of section"},
      {v7_area({8, 8, 8, 8, 8, 8, 8, 8}, 65), "v7: section has trailing bytes"},
      {v7_area({8, 0xFFFFFFF8u, 8, 8, 8, 8, 8, 8}, 64), "v7: sub-stream out of section"},
  };
  for (const auto& b : bad) {
    auto r = substreams(view(b.area, 0), false, false, 100);
    ASSERT_FALSE(r.ok()) << b.msg;
    EXPECT_STREQ(r.error().message, b.msg);
  }
}

}  // namespace
}  // namespace vorl::v7_format_test
