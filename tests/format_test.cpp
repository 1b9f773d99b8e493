// Block headers, checksums, varints and the error texts of the block stream.
#include <algorithm>
#include <utility>
#include <gtest/gtest.h>

#include "error.h"
#include "format.h"
#include "record/varint.h"
#include "byte_token_blocks.h"
#include "util/testutil.h"

namespace vorl::format_test {
namespace {

using test::Bytes;

TEST(CodecErrorTest, DisplayTexts) {
  struct Case {
    CodecError e;
    const char* text;
  } cases[] = {
      {CodecError::invalid_magic(), "Invalid magic block header"},
      {CodecError::unsupported_version(10), "Unsupported bitstream version: 10"},
      {CodecError::corrupted("Literal stream overrun"), "Corrupted bitstream: Literal stream overrun"},
      {CodecError::offset_out_of_bounds(9, 8), "Match offset out of bounds: offset=9, available=8"},
      {CodecError::output_too_small(100, 99), "Output buffer too small: required=100, provided=99"},
      {CodecError::checksum_mismatch(0x364B3FB7, 0xA), "CRC32 checksum mismatch: expected=0x364B3FB7, computed=0x0000000A"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.e.to_string(), c.text);
}

TEST(Crc32cTest, CheckValues) {
  EXPECT_EQ(format::crc32c(test::bytes_of("123456789")), 0xE3069283u);
  EXPECT_EQ(format::crc32c({}), 0u);
}

// The shift tables are built once per process, so whether they exist yet
// depends on every test that ran before: the check runs in a fresh child.
TEST(Crc32cTest, StridedPathEqualsBytewiseAndBuildsTablesLazily) {
  EXPECT_EQ(test::run_child("Crc32cLazyTables", {}), "ok");
}

TEST(Crc32cChild, DISABLED_Crc32cLazyTables) {
  EXPECT_FALSE(format::crc_shift_built());
  Bytes small = test::random_bytes(3071, 3);
  EXPECT_EQ(format::crc32c(small), format::crc32c_bytewise(small));
  EXPECT_FALSE(format::crc_shift_built()) << "inputs under 3072 bytes never build the tables";
  for (size_t n : {3072, 3073, 6143, 6144, 6145, 9215, 9216, 9217, 10000, 262144}) {
    Bytes b = test::random_bytes(n, n);
    EXPECT_EQ(format::crc32c(b), format::crc32c_bytewise(b)) << n;
  }
  EXPECT_TRUE(format::crc_shift_built());
  if (!::testing::Test::HasFailure()) test::child_write("ok");
}

// Every length up to a few strides, from several alignments, against a
// bitwise register run over the same bytes (which gives every prefix's CRC in
// one pass), and a long run of zeros.
TEST(Crc32cTest, FastPathEqualsBitwiseDefinition) {
  constexpr size_t MAX_LEN = 13000;
  Bytes b = test::random_bytes(MAX_LEN + 8, 11);
  for (size_t align : {0, 1, 3, 7}) {
    uint32_t r = 0xFFFFFFFF;
    for (size_t n = 0;; ++n) {
      ASSERT_EQ(format::crc32c({b.data() + align, n}), ~r) << "length " << n << " at offset " << align;
      if (n == MAX_LEN) break;
      r ^= b[align + n];
      for (int k = 0; k < 8; ++k) r = (r >> 1) ^ ((r & 1) ? 0x82F63B78u : 0);
    }
  }
  Bytes zeros(262144, 0);
  EXPECT_EQ(format::crc32c(zeros), format::crc32c_bytewise(zeros));
}

// The copying form gives crc32c's value and writes exactly the source's bytes
// into the destination, at every length around the stride sizes and from odd
// alignments on both sides.
TEST(Crc32cTest, CopyingFormCopiesAndAgrees) {
  Bytes src = test::random_bytes(20000, 5);
  for (size_t n : {0, 1, 7, 8, 9, 3071, 3072, 3079, 6143, 6144, 6151, 9216, 12289, 19990}) {
    for (auto [sa, da] : {std::pair<size_t, size_t>{0, 0}, {1, 0}, {0, 3}, {5, 7}}) {
      Bytes dst(n + 16, 0xA5);
      std::span<const uint8_t> s(src.data() + sa, n);
      ASSERT_EQ(format::crc32c_copy(dst.data() + da, s), format::crc32c(s)) << n << " " << sa << " " << da;
      ASSERT_TRUE(std::equal(s.begin(), s.end(), dst.begin() + da)) << n;
      for (size_t i = 0; i < dst.size(); ++i) {
        if (i < da || i >= da + n) {
          ASSERT_EQ(dst[i], 0xA5) << "byte " << i << " outside the copy, length " << n;
        }
      }
    }
  }
}

TEST(Sum16Test, ValuesAndVectorPath) {
  EXPECT_EQ(format::sum16({}), 0x00000001u);
  EXPECT_EQ(format::sum16(test::bytes_of("abc")), 0x024D0127u);
  for (size_t n : {31, 32, 33, 1000, 65536, 300000}) {
    Bytes b = test::random_bytes(n, n + 1);
    for (size_t i = 0; i < n; i += 7) b[i] = 0xFF;  // large bytes exercise the wrap
    EXPECT_EQ(format::sum16(b), format::sum16_bytewise(b)) << n;
  }
}

TEST(VarintTest, RecordReader) {
  struct Case {
    Bytes in;
    bool ok;
    uint64_t value;
    const char* message;
  } cases[] = {
      {{0x00}, true, 0, nullptr},
      {{0x7F}, true, 127, nullptr},
      {{0x80, 0x01}, true, 128, nullptr},
      {{0x80}, false, 0, "record image: truncated varint"},
      {{}, false, 0, "record image: truncated varint"},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x80}, false, 0, "record image: varint too long"},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}, false, 0, "record image: varint too long"},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, true, ~0ull, nullptr},
  };
  for (const auto& c : cases) {
    size_t pos = 0;
    auto r = record::get_varint(c.in, pos);
    ASSERT_EQ(r.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*r, c.value);
      EXPECT_EQ(pos, c.in.size());
    } else {
      EXPECT_EQ(r.error().to_string(), std::string("Corrupted bitstream: ") + c.message);
      EXPECT_EQ(pos, 0u);
    }
  }
}

TEST(VarintTest, WriterRoundTripsThroughAllReaders) {
  for (uint64_t v : {0ull, 1ull, 127ull, 128ull, 16383ull, 16384ull, 0xFFFFFFFFull, 0x100000000ull, ~0ull}) {
    Bytes out;
    record::put_varint(out, v);
    size_t pos = 0;
    EXPECT_EQ(*record::get_varint(out, pos), v);
    pos = 0;
    EXPECT_EQ(*get_varint64(out, pos), v);
    if (v <= 0xFFFFFFFFull) {
      pos = 0;
      EXPECT_EQ(*get_varint32(out, pos), v);
    }
  }
}

// A 32-bit field's fifth byte holds bits 28 to 34: bits past the 32nd are
// damage, so a count of n + 2^32 never reads as n.
TEST(VarintTest, CompactHeaderReaderFifthByte) {
  size_t pos = 0;
  Bytes b = {0xFF, 0xFF, 0xFF, 0xFF, 0x0F};
  EXPECT_EQ(*get_varint32(b, pos), 0xFFFFFFFFu);
  EXPECT_EQ(pos, 5u);
  for (uint8_t fifth : {0x10, 0x7F, 0x80}) {
    pos = 0;
    b[4] = fifth;
    EXPECT_FALSE(get_varint32(b, pos).has_value()) << int(fifth);
    EXPECT_EQ(pos, 0u);
  }
  // 5 + 2^32 in five bytes.
  pos = 0;
  EXPECT_FALSE(get_varint32(Bytes{0x85, 0x80, 0x80, 0x80, 0x10}, pos).has_value());
  pos = 0;
  pos = 0;
  Bytes ten = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x80};
  EXPECT_FALSE(get_varint64(ten, pos).has_value());
}

// The one reader under each format's byte bound: 64-bit values take 10 bytes,
// 32-bit ones 5, a snappy preamble 5 into 64 bits (35 bits kept). A last
// allowed byte with bits that do not fit is too long, and pos moves only on
// success.
TEST(VarintTest, ReaderBoundsPerWidth) {
  using E = VarintEnd;
  struct Case {
    Bytes in;
    unsigned max_bytes;
    bool wide;  // read into 64 bits, else 32
    E end;
    uint64_t value;
    size_t pos;
  };
  const Bytes nine_more = {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80};
  auto ten = [&](uint8_t last) {
    Bytes b = nine_more;
    b.push_back(last);
    return b;
  };
  const Case cases[] = {
      {{0xAC, 0x02, 0x55}, 10, true, E::ok, 300, 2},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, 5, true, E::ok, 0x7FFFFFFFFull, 5},  // snappy preamble
      {{0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, 5, false, E::ok, 0xFFFFFFFFull, 5},
      {{0x80, 0x80, 0x80, 0x80, 0x0F}, 5, false, E::ok, 0xF0000000ull, 5},
      {{0x80, 0x80, 0x80, 0x80, 0x7F}, 5, false, E::too_long, 0, 0},
      {{0x80, 0x80, 0x80, 0x80, 0x10}, 5, false, E::too_long, 0, 0},
      {{0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, 5, true, E::too_long, 0, 0},
      {ten(0x01), 10, true, E::ok, 1ull << 63, 10},
      {ten(0x7F), 10, true, E::too_long, 0, 0},
      {ten(0x02), 10, true, E::too_long, 0, 0},
      {ten(0x80), 10, true, E::too_long, 0, 0},
      {{0x80, 0x80}, 10, true, E::truncated, 0, 0},
      {{}, 5, false, E::truncated, 0, 0},
  };
  for (const Case& c : cases) {
    size_t pos = 0;
    uint64_t got = 0;
    E end;
    if (c.wide) {
      end = read_varint(c.in, pos, got, c.max_bytes);
    } else {
      uint32_t v32 = 0;
      end = read_varint(c.in, pos, v32, c.max_bytes);
      got = v32;
    }
    EXPECT_EQ(end, c.end) << c.value;
    EXPECT_EQ(pos, c.pos) << c.value;
    if (c.end == E::ok) {
      EXPECT_EQ(got, c.value);
    }
  }
  size_t pos = 0;
  EXPECT_STREQ(record::get_varint(Bytes{0x80, 0x80}, pos).error().message, "record image: truncated varint");
  EXPECT_STREQ(record::get_varint(ten(0x80), pos).error().message, "record image: varint too long");
}

TEST(VarintTest, WritersAgreeWithLength) {
  for (uint64_t v : {0ull, 0x7Full, 0x80ull, 0x3FFFull, 0x4000ull, 0xFFFFFFFFull, 1ull << 63, ~0ull}) {
    Bytes vec;
    record::put_varint(vec, v);
    uint8_t raw[10];
    const size_t n = size_t(put_varint(raw, v) - raw);
    EXPECT_EQ(vec, Bytes(raw, raw + n)) << v;
    EXPECT_EQ(varint_len(v), n) << v;
  }
  Bytes out;
  record::put_varint(out, 300);
  record::put_varint(out, ~0ull);
  EXPECT_EQ(out, (Bytes{0xAC, 0x02, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}));
}

TEST(BlockHeaderTest, CompactFormRoundTrip) {
  format::BlockHeader h;
  h.version = 9;
  h.flags = BLOCK_UNIT_START | BLOCK_CRC32C | BLOCK_REP_ROTATION;
  h.raw_len = 262144;
  h.payload_len = 1000;
  h.seq_count = 300;
  h.lit_count = 70000;
  h.checksum = 0xDEADBEEF;
  Bytes out;
  h.write_compact(out);
  auto r = format::BlockHeader::read_compact(out);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header_len, out.size());
  EXPECT_EQ(r->raw_len, h.raw_len);
  EXPECT_EQ(r->payload_len, h.payload_len);
  EXPECT_EQ(r->seq_count, h.seq_count);
  EXPECT_EQ(r->lit_count, h.lit_count);
  EXPECT_EQ(r->checksum, h.checksum);
  EXPECT_EQ(r->flags, h.flags);
  EXPECT_EQ(r->version, 9);
  EXPECT_EQ(r->magic, format::BLOCK_MAGIC);
  // Any cut of the header fails to parse.
  for (size_t n = 8; n < out.size(); ++n) EXPECT_FALSE(format::BlockHeader::read_compact({out.data(), n})) << n;
}

TEST(TokenTableTest, EntriesFollowTheRule) {
  EXPECT_EQ(format::TOKEN_TABLE[0x00], 0u);
  EXPECT_EQ(format::TOKEN_TABLE[0x07], 0x10000u);
  EXPECT_EQ(format::TOKEN_TABLE[0x08 | 3], 3u | (7u << 8));
  EXPECT_EQ(format::TOKEN_TABLE[0x70], 20u << 8);
  EXPECT_EQ(format::TOKEN_TABLE[0x78 | 0x80], 0x20000u | 0x100000u);
  EXPECT_EQ(format::TOKEN_TABLE[0x80], 0u) << "no offset bit without a match";
  EXPECT_EQ(format::TOKEN_TABLE_DENSE[0x08], 5u << 8);
  EXPECT_EQ(format::TOKEN_TABLE_TURBO[0x70], 23u << 8);
}

}  // namespace
}  // namespace vorl::format_test
