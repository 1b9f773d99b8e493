// A JPEG's form does not depend on the threads, their timing or what ran
// before: the chunk coders and decoders start from context pairs lent out of
// the process's spares (set fresh, or copied from the trained pair), and the
// decoders write into stores whose memory is a released store's, as it was.
// JPEGs of cjpeg at several samplings and restart intervals, of two to four
// parallel chunks, compressed through the C interface with one thread and
// with all of them, restored with every worker count, on one processor,
// several at once from threads of the test, and one after another over
// stores and pairs that other images left.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "jpg/memory.h"
#include "util/any_threads.h"
#include "util/jpeg_fixtures.h"
#include "util/testutil.h"
#include "util/threads_scope.h"

namespace vorl::jpg_any_threads_test {
namespace {

using test::Bytes;
namespace jc = test::jpeg_fixture;

struct Image {
  const char* args;
  size_t w, h;
  bool grey;
};

// Component 0 of h / 8 block rows: 2 chunks after the first from 1024 rows
// of pixels, 4 from 2048.
std::vector<Image> images() {
#ifdef VORL_SANITIZE
  return {{"-sample 2x2 -restart 3", 128, 1024, false}, {"-sample 1x1", 96, 1024, true}};
#else
  return {{"-sample 2x2", 384, 2048, false},          {"-sample 2x1 -restart 5", 256, 1024, false},
          {"-sample 1x2 -restart 2B", 200, 2048, false}, {"-sample 1x1 -quality 95", 320, 1024, false},
          {"-grayscale -restart 1", 256, 2048, true},     {"-sample 2x2 -optimize -restart 7", 304, 1040, false}};
#endif
}

std::string image_name(const Image& im) {
  return std::string(im.args) + " " + std::to_string(im.w) + "x" + std::to_string(im.h);
}

std::vector<Bytes> image_files() {
  std::vector<Bytes> files;
  uint64_t seed = 3;
  for (const Image& im : images()) files.push_back(jc::cjpeg(im.args, im.w, im.h, im.grey, seed++));
  return files;
}

TEST(JpgAnyThreadsTest, FormAndRestoreWithAnyThreads) {
  const std::vector<Image> ims = images();
  const std::vector<Bytes> files = image_files();
  for (size_t i = 0; i < files.size(); ++i) {
    const Bytes form = test::expect_form_any_threads(files[i], image_name(ims[i]), 3);
    // The model coded the image: its form is far smaller than the file.
    EXPECT_LT(form.size() * 10, files[i].size() * 9) << image_name(ims[i]);
  }
}

// Several threads of the test compress and restore different images at once,
// each with workers of its own: more pairs are asked for than the process
// keeps, so some are lent out of the spares and others made fresh, and they
// go back in any order. Every result is the one a single thread gives.
TEST(JpgAnyThreadsTest, SeveralImagesAtOnce) {
  const std::vector<Bytes> files = image_files();
  std::vector<Bytes> forms;
  for (const Bytes& f : files) forms.push_back(test::max_compress2(f, 1));
  const size_t callers = 4;
#ifdef VORL_SANITIZE
  const int rounds = 1;
#else
  const int rounds = 3;
#endif
  std::vector<int> ok(callers, 0);
  std::vector<std::thread> pool;
  for (size_t t = 0; t < callers; ++t) {
    pool.emplace_back([&, t] {
      int good = 1;
      for (int round = 0; round < rounds; ++round) {
        const size_t k = (t + size_t(round) * 3) % files.size();
        good &= test::max_compress2(files[k], 0) == forms[k];
        const test::CRestored r = test::c_restore(forms[k]);
        good &= r.rc == 0 && r.bytes == files[k];
      }
      ok[t] = good;
    });
  }
  for (std::thread& th : pool) th.join();
  for (size_t t = 0; t < callers; ++t) EXPECT_EQ(ok[t], 1) << "caller " << t;
}

// Restores one after another, each image's between the others' and with
// other worker counts, so that its stores take the memory that other images'
// stores released, full of their blocks, and its pairs are ones that other
// images trained: the exact bytes every time.
TEST(JpgAnyThreadsTest, RestoresOverReleasedStores) {
  const std::vector<Image> ims = images();
  const std::vector<Bytes> files = image_files();
  std::vector<Bytes> forms;
  for (const Bytes& f : files) forms.push_back(test::max_compress2(f, 1));
  size_t round = 0;
  for (size_t workers : {1, 4, 16}) {
    const test::ThreadsScope held(workers);
    for (size_t k = 0; k < 2 * files.size(); ++k, ++round) {
      // Largest and smallest in turn.
      const size_t i = (k % 2 == 0 ? k / 2 : files.size() - 1 - k / 2) % files.size();
      const test::CRestored r = test::c_restore(forms[i]);
      EXPECT_EQ(r.rc, 0) << image_name(ims[i]) << " round " << round;
      EXPECT_TRUE(r.bytes == files[i]) << image_name(ims[i]) << " round " << round;
    }
  }
#ifndef VORL_SANITIZE
  // The restores left released stores behind for the next ones.
  EXPECT_GT(jpg::memory::kept_bytes(), 0u);
#endif
}

}  // namespace
}  // namespace vorl::jpg_any_threads_test
