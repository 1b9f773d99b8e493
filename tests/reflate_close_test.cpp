// Closing a stream whose groups are rebuilt side by side, reading the plain
// data in place, and the last groups from a padded copy.
#include <gtest/gtest.h>

#include "parallel.h"
#include "reflate/reflate.h"
#include "util/testutil.h"
#include "util/threads_scope.h"
#include "util/zlib_streams.h"

namespace vorl::reflate::reflate_close_test {
namespace {

using test::Bytes;

// The last groups copy what they read: the window behind them, which spans
// several small groups, and what their last searches compare past the end.
// The calling thread's spare copy is left holding other bytes first, so a
// byte read before it was copied shows as a wrong stream.
TEST(ReflateCloseTest, CopiesWhatTheLastGroupsRead) {
  const Bytes text = test::system_text(300000);
  const Bytes other(text.rbegin(), text.rend());
  const test::ThreadsScope restore(1);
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
}

// A group reads the plain data in place only when its searches never come
// near the end: with 258-byte matches everywhere, a group ending 0 to 1,500
// bytes before the end (a flush at every 4 KiB, one group each) must close
// to the same stream whichever way it reads.
TEST(ReflateCloseTest, GroupsNearTheEndReadTheCopy) {
  const Bytes text = test::system_text(3000);
  Bytes runs;
  while (runs.size() < 9 * 4096) runs.insert(runs.end(), text.begin(), text.end());
  const test::ThreadsScope restore(1);
  for (size_t rest : {0, 1, 100, 265, 266, 300, 523, 777, 778, 779, 1040, 1500}) {
    const Bytes plain(runs.begin(), runs.begin() + static_cast<std::ptrdiff_t>(8 * 4096 + rest));
    for (int level : {1, 6, 9}) {
      const Bytes z = test::zlib_raw_pieces(plain, level, 15, 8, Z_DEFAULT_STRATEGY, 4096, Z_SYNC_FLUSH);
      THREADS = 1;
      const auto o = open_in(z, 4096);
      ASSERT_TRUE(o) << rest << " " << level;
      for (size_t t : {1, 8}) {
        THREADS = t;
        EXPECT_TRUE(close(o->plain, o->record) == Bytes(z)) << rest << " " << level << " " << t;
      }
    }
  }
}

// Openings end a group at the first block that reaches GROUP_LIMIT plain
// bytes; the closer refuses a group that runs on past a further block, so a
// group holds at most that much plus one block's tokens while it is made
// again (6 bytes a literal: a literals-only stream of 3 MiB in one group
// would hold 18 MiB). A record of such groups is refused by the proof that
// ends every opening, whatever it would have re-created.
TEST(ReflateCloseTest, GroupsPastTheWritersLimitAreRefused) {
  Bytes plain(size_t(3) << 20);
  uint32_t x = 1;
  for (uint8_t& c : plain) c = uint8_t('a' + ((x = x * 1103515245u + 12345u) >> 30));
  const test::ThreadsScope restore(1);
  for (int strategy : {Z_HUFFMAN_ONLY, Z_DEFAULT_STRATEGY}) {
    const Bytes z = test::zlib_raw_pieces(plain, 6, 15, 8, strategy, plain.size(), Z_NO_FLUSH);
    const auto within = open_in(z, GROUP_LIMIT);
    ASSERT_TRUE(within) << strategy;
    EXPECT_TRUE(close(within->plain, within->record) == z) << strategy;
    EXPECT_FALSE(open_in(z, 2 * GROUP_LIMIT)) << strategy;
    EXPECT_FALSE(open_in(z, UINT64_MAX)) << strategy;
  }
}

}  // namespace
}  // namespace vorl::reflate::reflate_close_test
