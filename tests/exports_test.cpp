// The default-level C exports: result codes, null pointers, buffer handling.
#include <gtest/gtest.h>

#include "util/testutil.h"
#include "vorl.h"

namespace {

using vorl::test::Bytes;

TEST(ExportsTest, MaxCompressedLen) {
  EXPECT_EQ(vorl_max_compressed_len(0), 1088u);
  EXPECT_EQ(vorl_max_compressed_len(262144), 263232u);
  EXPECT_EQ(vorl_max_compressed_len(262145), 264257u);
  EXPECT_STREQ(vorl_version(), "0.24.0");
}

TEST(ExportsTest, CompressResultCodes) {
  Bytes in = vorl::test::system_text(100000);
  Bytes out(vorl_max_compressed_len(in.size()));
  uint8_t one = 0;
  EXPECT_EQ(vorl_compress(nullptr, 0, out.data(), out.size()), -2);
  EXPECT_EQ(vorl_compress(in.data(), in.size(), nullptr, 0), -2);
  int64_t n = vorl_compress(&one, 0, out.data(), out.size());
  EXPECT_EQ(n, 0) << "a non-null pointer of length 0 compresses the empty input";

  n = vorl_compress(in.data(), in.size(), out.data(), out.size());
  ASSERT_GT(n, 0);
  Bytes expected(out.begin(), out.begin() + n);
  Bytes small(static_cast<size_t>(n) - 1, 0xAA);
  EXPECT_EQ(vorl_compress(in.data(), in.size(), small.data(), small.size()), -1);
  EXPECT_EQ(small, Bytes(small.size(), 0xAA)) << "the output buffer is untouched after -1";
  Bytes exact(static_cast<size_t>(n));
  EXPECT_EQ(vorl_compress(in.data(), in.size(), exact.data(), exact.size()), n);
  EXPECT_EQ(exact, expected);
  // A huge capacity is only a reservation hint: it must not abort the process.
  Bytes big(static_cast<size_t>(n));
  EXPECT_EQ(vorl_compress(in.data(), in.size(), big.data(), SIZE_MAX / 2), n);
}

TEST(ExportsTest, DecompressResultCodes) {
  Bytes in = vorl::test::system_text(300000);
  Bytes comp(vorl_max_compressed_len(in.size()));
  int64_t n = vorl_compress(in.data(), in.size(), comp.data(), comp.size());
  ASSERT_GT(n, 0);
  Bytes back(in.size());
  EXPECT_EQ(vorl_decompress(comp.data(), n, back.data(), back.size()), static_cast<int64_t>(in.size()));
  EXPECT_EQ(back, in);
  EXPECT_EQ(vorl_decompress(comp.data(), n, back.data(), back.size() - 1), -1);
  EXPECT_EQ(vorl_decompress(comp.data(), n, nullptr, 0), -3);
  EXPECT_EQ(vorl_decompress(nullptr, 0, back.data(), back.size()), -3);
  comp[40] ^= 1;
  EXPECT_EQ(vorl_decompress(comp.data(), n, back.data(), back.size()), -2);
}

TEST(ExportsTest, FreeIgnoresNullAndZeroLength) {
  vorl_free(nullptr, 5);
  uint8_t local = 0;
  vorl_free(&local, 0);
}

}  // namespace
