// The JPEG model's chunked coefficient coding on several threads: the
// compact form does not depend on the worker count, restores on any other,
// and many threads pack and restore at once.
#include <gtest/gtest.h>

#include <thread>

#include "jpg/pack.h"
#include "util/jpeg_fixtures.h"
#include "util/jpg_check.h"

namespace vorl {
namespace {

using test::Bytes;
namespace jc = test::jpeg_fixture;
using test::jpg_check::JpgThreads;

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
      JpgThreads threads(t);
      auto p = jpg::pack(file);
      ASSERT_TRUE(p) << args << " threads " << t;
      forms.push_back(*p);
    }
    EXPECT_EQ(forms[0], forms[1]) << args;
    EXPECT_EQ(forms[0], forms[2]) << args;
    for (size_t t : {16, 1}) {
      JpgThreads threads(t);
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

}  // namespace
}  // namespace vorl
