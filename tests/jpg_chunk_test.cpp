// The JPEG model's chunked coefficient coding on several threads: the
// compact form does not depend on the worker count, restores on any other,
// and many threads pack and restore at once; decoders that follow the coders
// while they code give what decoding the stored chunks gives.
#include <gtest/gtest.h>

#include <thread>

#include "jpg/model.h"
#include "jpg/pack.h"
#include "jpg/parse.h"
#include "util/jpeg_fixtures.h"
#include "util/jpg_check.h"
#include "util/threads_scope.h"

namespace vorl {
namespace {

using test::Bytes;
namespace jc = test::jpeg_fixture;
using test::ThreadsScope;

TEST(JpgChunks, FormIndependentOfWorkers) {
#ifdef VORL_SANITIZE
  const size_t side = 512;
#else
  const size_t side = 1024;
#endif
  // Component 0 has 128 or more block rows: 2 or more parallel chunks.
  for (const std::string& args : {std::string("-sample 2x2 -restart 4B"), std::string("-sample 1x1")}) {
    const Bytes file = jc::cjpeg(args, side, side);
    std::vector<Bytes> forms;
    for (size_t t : {1, 2, 16}) {
      ThreadsScope threads(t);
      auto p = jpg::pack(file);
      ASSERT_TRUE(p) << args << " threads " << t;
      forms.push_back(*p);
    }
    EXPECT_EQ(forms[0], forms[1]) << args;
    EXPECT_EQ(forms[0], forms[2]) << args;
    for (size_t t : {16, 1}) {
      ThreadsScope threads(t);
      EXPECT_EQ(jpg::unpack(forms[0]), file) << args << " threads " << t;
    }
  }
}

TEST(JpgChunks, ManyThreadsAtOnce) {
  const std::vector<Bytes> files = {jc::cjpeg("", 200, 144), jc::cjpeg("-sample 2x1 -restart 2", 120, 96),
                                    jc::cjpeg("-grayscale -optimize", 96, 160, true)};
  std::vector<Bytes> forms;
  for (const Bytes& f : files) forms.push_back(*jpg::pack(f));
  std::vector<std::thread> pool;
  std::vector<int> ok(8, 0);
  for (size_t t = 0; t < ok.size(); ++t) {
    pool.emplace_back([&, t] {
      int good = 1;
      for (int round = 0; round < 3; ++round) {
        const size_t k = (t + size_t(round)) % files.size();
        auto p = jpg::pack(files[k]);
        good &= p && *p == forms[k];
        auto u = jpg::unpack(forms[k]);
        good &= u && *u == files[k];
      }
      ok[t] = good;
    });
  }
  for (auto& th : pool) th.join();
  for (size_t t = 0; t < ok.size(); ++t) EXPECT_EQ(ok[t], 1) << t;
}

// Coding with every chunk decoded while it is coded gives the chunks that
// coding alone gives, and the blocks that decoding them gives, on any number
// of threads (fewer than the coders and decoders too). A chunk that does not
// fit its stream's room, or is coded again from a copy, is still coded the
// same, and the decoded blocks are dropped.
TEST(JpgChunks, DecodersFollowingTheCodersAgree) {
  const Bytes file = jc::cjpeg("-quality 90 -sample 2x1", 400, 720);
  const jpg::Jpeg j = *jpg::parse_with(file, nullptr);
  jpg::Jpeg big = *jpg::parse_with(file, nullptr);
  for (jpg::Store& s : big.blocks) s.back()[5] = 5000;
  for (size_t n : {1, 4}) {
    const auto chunks = jpg::model::encode(j, n);
    ASSERT_TRUE(chunks);
    for (size_t t : {1, 2, 3, 16}) {
      ThreadsScope threads(t);
      std::vector<jpg::Store> decoded;
      EXPECT_EQ(jpg::model::encode_following(j, n, j.components, j.quant, file.size(), decoded), chunks)
          << n << " " << t;
      ASSERT_EQ(decoded.size(), j.blocks.size()) << n << " " << t;
      for (size_t c = 0; c < j.blocks.size(); ++c) EXPECT_TRUE(decoded[c] == j.blocks[c]) << n << " " << t;
      // Room for 64 bytes: the first 16 blocks already need more.
      EXPECT_EQ(jpg::model::encode_following(j, n, j.components, j.quant, 64, decoded), chunks) << n << " " << t;
      EXPECT_TRUE(decoded.empty()) << n << " " << t;
      // The last chunk holds a magnitude of 5000, so it is coded twice.
      EXPECT_EQ(jpg::model::encode_following(big, n, big.components, big.quant, file.size(), decoded),
                jpg::model::encode(big, n))
          << n << " " << t;
      EXPECT_TRUE(decoded.empty()) << n << " " << t;
    }
  }
}

}  // namespace
}  // namespace vorl
