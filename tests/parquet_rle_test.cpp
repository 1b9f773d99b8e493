// Parquet run-length sections: the three writers' exact bytes for the run
// choices that tell them apart, the decoder's limits, and every writer's
// output decoding back at every bit width.
#include "parquet/rle.h"

#include <gtest/gtest.h>

#include <random>

#include "util/testutil.h"

namespace vorl::parquet::parquet_rle_test {
namespace {

using test::Bytes;
using Values = std::vector<uint32_t>;

Values from_runs(std::initializer_list<std::pair<uint32_t, size_t>> runs) {
  Values v;
  for (const auto& [value, count] : runs) v.insert(v.end(), count, value);
  return v;
}

TEST(ParquetRle, ExactBytes) {
  Values distinct512(512);
  for (uint32_t i = 0; i < 512; i++) distinct512[i] = i;
  const Values distinct504(distinct512.begin(), distinct512.begin() + 504);
  struct Case {
    const char* what;
    Bytes (*writer)(std::span<const uint32_t>, uint32_t);
    Values values;
    uint32_t w;
    Bytes want;  // whole output, or its first bytes when `prefix`
    size_t size;
  };
  const Case cases[] = {
      {"std eight equal", rle_encode, Values(8, 5), 3, {0x10, 0x05}, 2},
      {"std seven equal", rle_encode, Values(7, 5), 3, {0x0E, 0x05}, 2},
      {"std 1 then six 2s", rle_encode, from_runs({{1, 1}, {2, 6}}), 2, {0x03, 0xA9, 0x2A}, 3},
      {"std 504 distinct", rle_encode, distinct504, 9, {0x7F}, 1 + 63 * 9},
      {"std 512 distinct", rle_encode, distinct512, 9, {0x7F}, 1 + 63 * 9 + 1 + 9},
      {"std width 0", rle_encode, Values(20, 0), 0, {0x28}, 1},
      {"std empty", rle_encode, {}, 5, {}, 0},
      {"polars 17-value literal", rle_encode_polars, from_runs({{1, 1}, {2, 1}, {3, 1}, {5, 13}, {4, 1}}), 3, {0x07}, 10},
      {"polars 14 fives", rle_encode_polars, from_runs({{1, 1}, {2, 1}, {3, 1}, {5, 14}, {4, 1}}), 3,
       {0x03, 0xD1, 0xDA, 0xB6, 0x12, 0x05, 0x03, 0x04, 0x00, 0x00}, 10},
      {"polars eight equal", rle_encode_polars, Values(8, 6), 3, {0x03, 0xB6, 0x6D, 0xDB}, 4},
      {"polars nine equal", rle_encode_polars, Values(9, 6), 3, {0x12, 0x06}, 2},
      {"polars 505-value header", rle_encode_polars, Values(distinct512.begin(), distinct512.begin() + 505), 9, {0x81, 0x01}, 2 + 64 * 9},
      {"duckdb four 1s then 2", rle_encode_duckdb, from_runs({{1, 4}, {2, 1}}), 2, {0x08, 0x01, 0x02, 0x02}, 4},
      {"duckdb three 1s then 2", rle_encode_duckdb, from_runs({{1, 3}, {2, 1}}), 2, {0x41, 0x95}, 1 + 64},
      {"duckdb lone value", rle_encode_duckdb, Values{3}, 2, {0x02, 0x03}, 2},
  };
  for (const Case& c : cases) {
    const Bytes out = c.writer(c.values, c.w);
    EXPECT_EQ(out.size(), c.size) << c.what;
    ASSERT_GE(out.size(), c.want.size()) << c.what;
    EXPECT_TRUE(std::equal(c.want.begin(), c.want.end(), out.begin())) << c.what;
    const auto back = rle_decode(out, c.w, c.values.size());
    ASSERT_TRUE(back) << c.what;
    ASSERT_GE(back->size(), c.values.size()) << c.what;
    EXPECT_TRUE(std::equal(c.values.begin(), c.values.end(), back->begin())) << c.what;
  }
}

TEST(ParquetRle, WriterState) {
  // Polars stages literals 32 at a time: the last group of a 33-value run is
  // completed with entries 1 to 7 of the previous slice.
  Values v(33);
  for (uint32_t i = 0; i < 33; i++) v[i] = i + 10;
  auto back = rle_decode(rle_encode_polars(v, 6), 6, 33);
  ASSERT_TRUE(back && back->size() == 40);
  for (size_t i = 33; i < 40; i++) EXPECT_EQ((*back)[i], v[i - 32]);

  // Polars literal runs hold at most 8192 values.
  Values many(8200);
  for (uint32_t i = 0; i < many.size(); i++) many[i] = i % 7 + (i % 2) * 8;
  const Bytes pol = rle_encode_polars(many, 4);
  EXPECT_EQ(pol[0], 0x81);  // 1024 groups: (1024 << 1) | 1 = 2049
  EXPECT_EQ(pol[1], 0x10);
  EXPECT_EQ(pol[2 + 4096], 0x03);

  // DuckDB blocks keep their slots: a partly filled last block carries the
  // previous block's values past its own.
  Values blocks(256 + 5);
  for (uint32_t i = 0; i < blocks.size(); i++) blocks[i] = i % 3 == 0 ? 1 : 2;
  blocks[256] = 3;
  blocks[257] = 3;
  const Bytes duck = rle_encode_duckdb(blocks, 2);
  ASSERT_EQ(duck.size(), 2u * 65);
  back = rle_decode(duck, 2, blocks.size());
  ASSERT_TRUE(back && back->size() == 512);
  for (size_t i = 256 + 5; i < 512; i++) ASSERT_EQ((*back)[i], blocks[i - 256]) << i;
}

Bytes pq_wrapping_run() {
  Bytes b = {0x83, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x20};  // 2^61 + 3
  b.resize(b.size() + 16, 0);
  return b;
}

TEST(ParquetRle, DecodeLimits) {
  struct Case {
    const char* what;
    Bytes in;
    uint32_t w;
    uint64_t n;
    int want;  // values decoded, -1: nothing
  };
  const Case cases[] = {
      {"empty", {}, 3, 10, 0},
      {"ends inside a packed run", {0x03, 0xFF}, 3, 8, -1},
      {"ends inside a run value", {0x10}, 9, 8, -1},
      {"bytes after n", {0x10, 0x05, 0x10, 0x05}, 3, 8, -1},
      {"padding beyond n", {0x03, 0, 0, 0}, 3, 1, 8},
      {"packed run too long", {0x43}, 0, 1, -1},       // 264 values for 1
      {"packed run within padding", {0x41}, 0, 1, 256},  // 256 < 1 + 256
      {"repeat past n + 8", {0x14, 0x01}, 3, 1, -1},          // 10 copies for 1
      {"repeat at n + 8", {0x12, 0x01}, 3, 1, 9},
      {"huge group count", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x01}, 32, ~uint64_t(0) >> 1, -1},
      // (2^60 + 1) groups of 16 bytes: the byte count wraps to 16 in 64 bits.
      {"group bytes wrap", pq_wrapping_run(), 16, ~uint64_t(0), -1},
      {"truncated header", {0x80}, 3, 8, -1},
      {"overlong header", Bytes(10, 0x80), 3, 8, -1},
      {"width above 32", {0x10, 0, 0, 0, 0, 0}, 33, 8, -1},
  };
  for (const Case& c : cases) {
    const auto got = rle_decode(c.in, c.w, c.n);
    if (c.want < 0) {
      EXPECT_FALSE(got) << c.what;
    } else {
      ASSERT_TRUE(got) << c.what;
      EXPECT_EQ(int(got->size()), c.want) << c.what;
    }
    // Into planes: the same refusals, and fewer values than n refused too.
    if (c.n > 64) continue;
    Bytes planes(c.n * 4);
    EXPECT_EQ(rle_decode_planes(c.in, c.w, c.n, planes, 4), c.want >= int(c.n)) << c.what;
  }
  // Counting agrees with decoding, also when it stops early.
  const Bytes sec = rle_encode(from_runs({{1, 20}, {0, 3}, {1, 5}, {2, 1}, {1, 40}}), 2);
  EXPECT_EQ(*rle_count(sec, 2, 69, 69, 1), 65u);
  EXPECT_EQ(*rle_count(sec, 2, 69, 22, 1), 20u);
  EXPECT_EQ(*rle_count(sec, 2, 69, 28, 1), 25u);
  // A section of a few bytes claiming 2^40 values costs no memory to count.
  const Bytes claim = {0x80, 0x80, 0x80, 0x80, 0x80, 0x20, 0x01};  // header 2^40: 2^39 copies of 1
  const auto many = rle_count(claim, 1, uint64_t(1) << 39, uint64_t(1) << 39, 1);
  ASSERT_TRUE(many);
  EXPECT_EQ(*many, uint64_t(1) << 39);
}

// Seeded values with runs near the writers' thresholds, every width 0 to 32:
// each writer's section decodes back to the values.
TEST(ParquetRle, WritersRoundTrip) {
  std::mt19937_64 rng(42);
#ifdef VORL_SANITIZE
  const size_t total = 3000;
#else
  const size_t total = 20000;
#endif
  const size_t lengths[] = {1, 3, 4, 5, 7, 8, 9, 16, 503, 504, 505, 8191, 8192, 8193};
  for (uint32_t w = 0; w <= 32; w++) {
    const uint64_t range = w == 0 ? 1 : w >= 32 ? (uint64_t(1) << 32) : (uint64_t(1) << w);
    Values v;
    while (v.size() < total) {
      const uint32_t x = uint32_t(rng() % range);
      const size_t len = rng() % 3 == 0 ? lengths[rng() % std::size(lengths)] : 1 + rng() % 3;
      v.insert(v.end(), std::min(len, total - v.size()), x);
    }
    for (const auto writer : {rle_encode, rle_encode_polars, rle_encode_duckdb}) {
      const Bytes out = writer(v, w);
      const auto back = rle_decode(out, w, v.size());
      ASSERT_TRUE(back) << w;
      ASSERT_GE(back->size(), v.size());
      ASSERT_TRUE(std::equal(v.begin(), v.end(), back->begin())) << w;
      // Decoded straight into planes of the width the values take, the
      // same values, read in place.
      const size_t width = w <= 8 ? 1 : w <= 16 ? 2 : 4;
      Bytes planes(v.size() * width);
      ASSERT_TRUE(rle_decode_planes(out, w, v.size(), planes, width)) << w;
      const PlaneValues read{planes, v.size(), width};
      for (size_t i = 0; i < v.size(); ++i) ASSERT_EQ(read[i], v[i]) << w << " at " << i;
    }
  }
}

}  // namespace
}  // namespace vorl::parquet::parquet_rle_test
