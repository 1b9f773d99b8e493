// The fast, turbo and parallel C exports and vorl_compress2 at the byte-token
// levels: result codes, null pointers, short buffers and round trips.
#include <gtest/gtest.h>

#include <cstring>

#include "lib/cold.h"
#include "lib/max.h"
#include "lib/parallel.h"
#include "lib/ultra.h"
#include "util/testutil.h"
#include "vorl.h"
#include "x86_compress.h"

namespace vorl {
namespace {

using test::Bytes;
constexpr size_t MIN_CHUNK = 2097152;

class CodecExportsTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = THREADS.load(); }
  void TearDown() override { THREADS.store(saved_); }
  size_t saved_ = 0;
};

using CallerForm = int64_t (*)(const uint8_t*, size_t, uint8_t*, size_t);

Bytes internal(LevelFn f, const Bytes& in) {
  Bytes out;
  f(in, out);
  return out;
}
void parallel_default(std::span<const uint8_t> in, std::vector<uint8_t>& out) {
  compress_parallel_with(in, out, compress_into, MIN_CHUNK);
}

void expect_restores(const Bytes& comp, const Bytes& in, const char* what) {
  Bytes back(in.size() + 1, 0);
  EXPECT_EQ(vorl_decompress(comp.data(), comp.size(), back.data(), back.size()), int64_t(in.size())) << what;
  EXPECT_TRUE(std::equal(in.begin(), in.end(), back.begin())) << what;
  std::fill(back.begin(), back.end(), 0);
  EXPECT_EQ(vorl_decompress_parallel(comp.data(), comp.size(), back.data(), back.size()), int64_t(in.size()))
      << what;
  EXPECT_TRUE(std::equal(in.begin(), in.end(), back.begin())) << what;
}

TEST_F(CodecExportsTest, CallerBufferForms) {
  THREADS = 3;
  struct Case {
    const char* name;
    CallerForm form;
    LevelFn compressor;
  } cases[] = {
      {"fast", vorl_compress_fast, compress_into_fast},
      {"turbo", vorl_compress_turbo, compress_into_turbo},
      {"parallel", vorl_compress_parallel, parallel_default},
  };
  // Over two minimum chunks, so that the parallel form writes several units.
  Bytes in = test::system_text(MIN_CHUNK + 300000);
  for (const auto& c : cases) {
    Bytes out(vorl_max_compressed_len(in.size()));
    uint8_t one = 0;
    EXPECT_EQ(c.form(nullptr, 0, out.data(), out.size()), -2) << c.name;
    EXPECT_EQ(c.form(in.data(), in.size(), nullptr, 0), -2) << c.name;
    EXPECT_EQ(c.form(&one, 0, out.data(), out.size()), 0) << c.name << ": the empty input";

    int64_t n = c.form(in.data(), in.size(), out.data(), out.size());
    ASSERT_GT(n, 0) << c.name;
    Bytes comp(out.begin(), out.begin() + n);
    EXPECT_EQ(comp, internal(c.compressor, in)) << c.name;
    Bytes small(size_t(n) - 1, 0xAA);
    EXPECT_EQ(c.form(in.data(), in.size(), small.data(), small.size()), -1) << c.name;
    EXPECT_EQ(small, Bytes(small.size(), 0xAA)) << c.name << ": untouched after -1";
    Bytes exact(static_cast<size_t>(n), 0);
    EXPECT_EQ(c.form(in.data(), in.size(), exact.data(), exact.size()), n) << c.name;
    EXPECT_EQ(exact, comp) << c.name;
    expect_restores(comp, in, c.name);
  }
}

TEST_F(CodecExportsTest, ParallelOutputIgnoresThreadCount) {
  Bytes in = test::system_binary(MIN_CHUNK * 2 + 12345);
  Bytes first;
  for (size_t forced : {1, 2, 8}) {
    THREADS = forced;
    Bytes out(vorl_max_compressed_len(in.size()));
    int64_t n = vorl_compress_parallel(in.data(), in.size(), out.data(), out.size());
    ASSERT_GT(n, 0);
    out.resize(size_t(n));
    if (first.empty()) first = out;
    EXPECT_EQ(out, first) << forced;
  }
  expect_restores(first, in, "parallel");
}

struct Handed {
  int32_t rc;
  Bytes bytes;
};

Handed compress2(const Bytes* in, uint32_t level, int records, int threads) {
  uint8_t* p = nullptr;
  size_t len = 0;
  int32_t rc = vorl_compress2(in ? in->data() : nullptr, in ? in->size() : 0, level, records, threads, &p, &len);
  Handed h{rc, {}};
  if (rc == 0) {
    EXPECT_NE(p, nullptr);
    if (len) h.bytes.assign(p, p + len);
    vorl_free(p, len);
  }
  return h;
}

TEST_F(CodecExportsTest, Compress2Arguments) {
  Bytes in = test::bytes_of("some bytes to compress");
  uint8_t* sentinel = reinterpret_cast<uint8_t*>(0x1);
  uint8_t* p = sentinel;
  size_t len = 77;
  EXPECT_EQ(vorl_compress2(in.data(), in.size(), 7, 0, 1, &p, &len), -1);
  EXPECT_EQ(vorl_compress2(in.data(), in.size(), UINT32_MAX, 0, 1, &p, &len), -1);
  EXPECT_EQ(vorl_compress2(nullptr, 1, 0, 0, 1, &p, &len), -1);
  EXPECT_EQ(p, sentinel);
  EXPECT_EQ(len, 77u) << "slots untouched on -1";
  EXPECT_EQ(vorl_compress2(in.data(), in.size(), 0, 0, 1, nullptr, &len), -1);
  EXPECT_EQ(vorl_compress2(in.data(), in.size(), 0, 0, 1, &p, nullptr), -1);

  // A null input of length 0 is the empty input: a non-null pointer of length 0.
  for (uint32_t level : {0u, 1u, 2u}) {
    for (int threads : {1, 0}) {
      p = nullptr;
      len = 77;
      ASSERT_EQ(vorl_compress2(nullptr, 0, level, 0, threads, &p, &len), 0);
      EXPECT_NE(p, nullptr);
      EXPECT_EQ(len, 0u);
      vorl_free(p, len);
    }
  }
}

TEST_F(CodecExportsTest, Compress2ByteTokenLevels) {
  THREADS = 4;
  Bytes big = test::system_text(MIN_CHUNK + 100000);
  Bytes small(big.begin(), big.begin() + MIN_CHUNK);
  const LevelFn single[] = {compress_into, compress_into_fast, compress_into_turbo};
  for (uint32_t level = 0; level <= 2; ++level) {
    Handed one = compress2(&big, level, 0, 1);
    ASSERT_EQ(one.rc, 0) << level;
    EXPECT_EQ(one.bytes, internal(single[level], big)) << level << ": threads 1 is the single-threaded form";
    expect_restores(one.bytes, big, "compress2 single");

    Bytes want_parallel;
    compress_parallel_with(big, want_parallel, single[level], MIN_CHUNK);
    for (int threads : {0, 2, -1, 64}) {
      Handed par = compress2(&big, level, 0, threads);
      ASSERT_EQ(par.rc, 0);
      EXPECT_EQ(par.bytes, want_parallel) << level << " threads " << threads;
    }
    expect_restores(want_parallel, big, "compress2 parallel");
    // Up to one minimum chunk the parallel form is the single-threaded one.
    EXPECT_EQ(compress2(&small, level, 0, 0).bytes, compress2(&small, level, 0, 1).bytes) << level;
  }
}

}  // namespace
}  // namespace vorl

namespace vorl {
namespace {

// The coded-block and cold levels: each export and each vorl_compress2 level
// writes what its entry point writes, and the result restores.
TEST(CodecExportsLevelsTest, CodedAndColdLevelsThroughTheExports) {
  Bytes in = test::system_text(40000);
  struct Case {
    const char* name;
    uint32_t level;
    LevelFn single;
    LevelFn parallel;
    int64_t (*caller_form)(const uint8_t*, size_t, uint8_t*, size_t);
  } cases[] = {
      {"max", 3, compress_into_max, compress_parallel_into_max, vorl_compress_max},
      {"ultra", 4, compress_into_ultra, compress_parallel_into_ultra, vorl_compress_ultra},
      {"cold", 5, compress_into_cold, compress_parallel_into_cold, nullptr},
      {"max_long", 6, compress_into_max_long, compress_parallel_into_max_long, nullptr},
  };
  for (const auto& c : cases) {
    Bytes want = internal(c.single, in);
    Handed one = compress2(&in, c.level, 0, 1);
    ASSERT_EQ(one.rc, 0) << c.name;
    EXPECT_EQ(one.bytes, want) << c.name;
    Handed par = compress2(&in, c.level, 0, 0);
    ASSERT_EQ(par.rc, 0) << c.name;
    EXPECT_EQ(par.bytes, internal(c.parallel, in)) << c.name;
    EXPECT_EQ(compress2(&in, c.level, 1, 1).rc, -1) << c.name << ": records path not in this build";
    if (c.caller_form) {
      Bytes out(vorl_max_compressed_len(in.size()));
      int64_t n = c.caller_form(in.data(), in.size(), out.data(), out.size());
      ASSERT_EQ(n, static_cast<int64_t>(want.size())) << c.name;
      EXPECT_TRUE(std::equal(want.begin(), want.end(), out.begin())) << c.name;
    }
    Bytes back(in.size());
    EXPECT_EQ(vorl_decompress(one.bytes.data(), one.bytes.size(), back.data(), back.size()),
              static_cast<int64_t>(in.size()))
        << c.name;
    EXPECT_EQ(back, in) << c.name;
  }
  Bytes out(vorl_max_compressed_len(in.size()));
  EXPECT_EQ(vorl_compress_max_parallel(nullptr, 0, out.data(), out.size()), -2);
  EXPECT_EQ(vorl_compress_ultra_parallel(in.data(), in.size(), nullptr, 0), -2);
}

}  // namespace
}  // namespace vorl
