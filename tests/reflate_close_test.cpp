// Closing a stream whose groups are rebuilt side by side, each group copying
// the plain data it reads itself.
#include <gtest/gtest.h>

#include "lib/parallel.h"
#include "reflate/reflate.h"
#include "util/testutil.h"
#include "util/zlib_streams.h"

namespace vorl::reflate {
namespace {

using test::Bytes;

// Closing copies the plain data range by range while the groups rebuild,
// each group first copying whatever it reads: the window behind it, which
// spans several small groups, and what its last searches compare past its
// end. The calling thread's spare copy is left holding other bytes first, so
// a byte read before it was copied shows as a wrong stream.
TEST(ReflateCloseTest, CopiesWhatEachGroupReads) {
  const Bytes text = test::system_text(300000);
  const Bytes other(text.rbegin(), text.rend());
  const size_t saved = THREADS.load();
  for (int level : {1, 6, 9}) {
    for (int window_bits : {9, 15}) {
      const Bytes z = test::zlib_raw_pieces(text, level, window_bits, 8, Z_DEFAULT_STRATEGY, text.size(), Z_NO_FLUSH);
      const Bytes zo =
          test::zlib_raw_pieces(other, level, window_bits, 8, Z_DEFAULT_STRATEGY, other.size(), Z_NO_FLUSH);
      THREADS = 1;
      const auto o = open_in(z, 4096);
      const auto oo = open_in(zo, 4096);
      ASSERT_TRUE(o && oo) << level << " " << window_bits;
      for (size_t t : {1, 2, 8}) {
        THREADS = t;
        EXPECT_TRUE(close(oo->plain, oo->record) == Bytes(zo)) << level << " " << window_bits << " " << t;
        EXPECT_TRUE(close(o->plain, o->record) == Bytes(z)) << level << " " << window_bits << " " << t;
      }
    }
  }
  THREADS = saved;
}

}  // namespace
}  // namespace vorl::reflate
