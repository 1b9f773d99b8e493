// The ordered parallel maps of the container code: start order, result
// order, one worker, failed items, and threads the system refuses.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "deflate/each.h"
#include "parallel.h"
#include "util/threads_scope.h"
#include "test_hooks.h"

namespace vorl::deflate_each_test {

TEST(DeflateEach, LargestFirstResultsInIndexOrder) {
  const std::vector<uint64_t> sizes = {5, 9, 9, 2};
  for (size_t workers : {1, 8}) {
    test::ThreadsScope threads(workers);
    std::mutex lock;
    std::vector<size_t> started;
    std::vector<std::thread::id> ids;
    auto r = deflate::each_sized(
        sizes.size(), 1, [&](size_t i) { return sizes[i]; },
        [&](size_t i) {
          std::lock_guard<std::mutex> hold(lock);
          started.push_back(i);
          ids.push_back(std::this_thread::get_id());
          return i * 10;
        });
    EXPECT_EQ(r, (std::vector<size_t>{0, 10, 20, 30}));
    ASSERT_EQ(started.size(), 4u);
    if (workers == 1) {
      EXPECT_EQ(started, (std::vector<size_t>{1, 2, 0, 3}));
      for (auto id : ids) EXPECT_EQ(id, std::this_thread::get_id());
    }
  }
}

TEST(DeflateEach, HandedOnInIndexOrderWhileTheOthersRun) {
  // Items 1 and 4 are large (at least a quarter of a worker's share): they
  // start first, the rest in index order. Every result is handed on once, in
  // index order, and item 0's before the last item has finished.
  const std::vector<uint64_t> sizes = {1, 40, 2, 3, 50, 1, 1, 2};
  for (size_t workers : {1, 3}) {
    test::ThreadsScope threads(workers);
    std::mutex lock;
    std::vector<size_t> started, handed;
    std::atomic<size_t> finished{0};
    size_t finished_at_first = 0;
    auto r = deflate::each_handed_on(
        sizes.size(), 1, [&](size_t i) { return sizes[i]; },
        [&](size_t i) {
          {
            std::lock_guard<std::mutex> hold(lock);
            started.push_back(i);
          }
          ++finished;
          return i + 100;
        },
        [&](size_t i, const size_t& v) {
          EXPECT_EQ(v, i + 100);
          if (handed.empty()) finished_at_first = finished.load();
          handed.push_back(i);
        });
    EXPECT_EQ(r, (std::vector<size_t>{100, 101, 102, 103, 104, 105, 106, 107}));
    EXPECT_EQ(handed, (std::vector<size_t>{0, 1, 2, 3, 4, 5, 6, 7}));
    if (workers == 1) {
      EXPECT_EQ(started, (std::vector<size_t>{1, 4, 0, 2, 3, 5, 6, 7}));
      EXPECT_EQ(finished_at_first, 3u);
    }
  }
}

TEST(DeflateEach, EmptyAndSingleRunOnTheCallingThread) {
  test::ThreadsScope threads(8);
  size_t calls = 0;
  auto none = deflate::each_sized(0, 1, [](size_t) { return 1; }, [&](size_t) { return ++calls; });
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(deflate::each(0, [&](size_t) { return ++calls; }).empty());
  EXPECT_EQ(calls, 0u);
  std::thread::id where;
  auto one = deflate::each(1, [&](size_t) {
    where = std::this_thread::get_id();
    return 7;
  });
  EXPECT_EQ(one, std::vector<int>{7});
  EXPECT_EQ(where, std::this_thread::get_id());
}

TEST(DeflateEach, AbsentResultsDoNotStopTheOthers) {
  for (size_t workers : {1, 4}) {
    test::ThreadsScope threads(workers);
    std::atomic<size_t> ran{0};
    auto r = deflate::each(9, [&](size_t i) -> std::optional<size_t> {
      ++ran;
      if (i % 3 == 0) return std::nullopt;
      return i;
    });
    EXPECT_EQ(ran.load(), 9u);
    ASSERT_EQ(r.size(), 9u);
    for (size_t i = 0; i < 9; ++i) EXPECT_EQ(r[i].has_value(), i % 3 != 0) << i;
    EXPECT_EQ(r[4], std::optional<size_t>(4));
  }
}

// A worker the system will not start is done without, in every map: the
// calling thread makes every item, the same results.
TEST(DeflateEach, RefusedThreadsLeaveTheItemsToTheCaller) {
  auto sized = [] { return deflate::each_sized(50, 1, [](size_t i) { return i; }, [](size_t i) { return i + 1; }); };
  auto plain = [] { return each(5, [](size_t i) { return i * i; }); };
  for (size_t threads : {8, 1}) {
    test::ThreadsScope scope(threads);
    test::RefusedThreadsScope refuse;
    auto r = sized();
    ASSERT_EQ(r.size(), 50u);
    for (size_t i = 0; i < 50; ++i) EXPECT_EQ(r[i], i + 1);
    EXPECT_EQ(plain(), (std::vector<size_t>{0, 1, 4, 9, 16}));
  }
}

// As the library runs (no forced count), work below a worker's worth stays on
// the calling thread, and work worth several spreads over as many.
TEST(DeflateEach, WorkersFollowTheWork) {
  test::ThreadsScope machine(0);
  const auto self = std::this_thread::get_id();
  std::atomic<size_t> elsewhere{0};
  const size_t started = detail::threads_started_for_test();
  auto r = deflate::each_sized(
      40, 8192, [](size_t) { return 200; },
      [&](size_t i) {
        if (std::this_thread::get_id() != self) ++elsewhere;
        return i;
      });
  ASSERT_EQ(r.size(), 40u);
  EXPECT_EQ(r[39], 39u);
  EXPECT_EQ(elsewhere.load(), 0u);
  EXPECT_EQ(detail::threads_started_for_test(), started);

  EXPECT_EQ(workers_for(8, 8191, 8192), 1u);
  EXPECT_EQ(workers_for(8, 3 * 8192, 8192), std::min<size_t>(3, threads()));
  EXPECT_EQ(workers_for(2, uint64_t{1} << 40, 8192), std::min<size_t>(2, threads()));
  EXPECT_EQ(workers_for(0, 1 << 20, 8192), 0u);
  {
    test::ThreadsScope forced(4);
    EXPECT_EQ(workers_for(8, 100, 8192), 4u);
  }
}

}  // namespace vorl::deflate_each_test
