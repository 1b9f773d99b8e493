// The default-level C exports: result codes, null pointers, buffer handling.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "lib/handout.h"
#include "util/testutil.h"
#include "vorl.h"

namespace exports_test {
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

namespace {

// Every truncation and every single-byte change of a few compressed streams
// gives a negative code or the original bytes, never a crash.
TEST(ExportsTest, DamagedStreamsNeverCrash) {
  struct Sample {
    const char* name;
    Bytes data;
  } samples[] = {
      {"text", vorl::test::system_text(6000)},
      {"binary", vorl::test::system_binary(5000)},
      {"two blocks", vorl::test::text_bytes(262144 + 3000, 9)},
  };
  for (const auto& s : samples) {
    Bytes comp(vorl_max_compressed_len(s.data.size()));
    int64_t n = vorl_compress(s.data.data(), s.data.size(), comp.data(), comp.size());
    ASSERT_GT(n, 0) << s.name;
    comp.resize(static_cast<size_t>(n));
    Bytes out(s.data.size() + 64);
    auto check = [&](const Bytes& damaged, const char* what, size_t at) {
      int64_t r = vorl_decompress(damaged.data(), damaged.size(), out.data(), out.size());
      if (r >= 0) {
        ASSERT_EQ(static_cast<size_t>(r), s.data.size()) << s.name << " " << what << " " << at;
        ASSERT_TRUE(std::equal(s.data.begin(), s.data.end(), out.begin())) << s.name << " " << what << " " << at;
      } else {
        ASSERT_TRUE(r == -1 || r == -2) << r;
      }
    };
    size_t step = comp.size() > 20000 ? 97 : 1;
    for (size_t len = 1; len < comp.size(); len += step) check(Bytes(comp.begin(), comp.begin() + len), "cut", len);
    for (size_t i = 0; i < comp.size(); i += step) {
      Bytes d = comp;
      d[i] ^= static_cast<uint8_t>(1u << (i % 8));
      check(d, "flip", i);
    }
  }
}

}  // namespace

// The compress exports reuse a per-thread output vector: a call's result does
// not depend on what an earlier call on the thread left in it, a nested
// lease gets a vector of its own, and an oversized vector is given back.
TEST(ExportsTest, KeptOutputBuffer) {
  const Bytes small = vorl::test::read_file("/usr/share/common-licenses/GPL-3");
  Bytes large = small;
  for (int i = 0; i < 6; ++i) large.insert(large.end(), small.begin(), small.end());
  auto compress2 = [](const Bytes& in) {
    uint8_t* out = nullptr;
    size_t len = 0;
    EXPECT_EQ(vorl_compress2(in.data(), in.size(), 3, 0, 1, &out, &len), 0);
    Bytes r(out, out + len);
    vorl_free(out, len);
    return r;
  };
  Bytes fresh;
  std::thread([&] { fresh = compress2(small); }).join();
  compress2(large);
  EXPECT_EQ(compress2(small), fresh);

  {
    vorl::OutputLease outer;
    vorl::OutputLease inner;
    EXPECT_NE(&outer.buffer(), &inner.buffer());
    outer.buffer().reserve(vorl::OUTPUT_KEEP_LIMIT + 1);
  }
  vorl::OutputLease again;
  EXPECT_EQ(again.buffer().capacity(), 0u);
}

}  // namespace exports_test
