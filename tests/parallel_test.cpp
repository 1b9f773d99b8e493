// Parallel helpers: worker count, par_units (order, stop, error precedence,
// workers that throw or cannot start), each, the chunk rule and output of compress_parallel_with, and the PART flag.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <new>
#include <stdexcept>
#include <set>
#include <string>
#include <thread>

#include "block.h"
#include "lib/handout.h"
#include "parallel.h"
#include "util/testutil.h"
#include "util/threads_scope.h"
#include "vorl.h"
#include "x86_compress.h"

namespace vorl::parallel_test {
namespace {

using test::Bytes;
using namespace std::chrono_literals;

constexpr size_t MiB = 1048576;

struct UnitError {
  size_t who;
};
using UnitStatus = Status<UnitError>;

// Every test sets the worker count it needs and leaves it as it found it.
class ParallelTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = THREADS.load(); }
  void TearDown() override {
    THREADS.store(saved_);
    PART = false;
  }
  size_t saved_ = 0;
};

// Spins until `cond` holds; fails the test instead of hanging.
template <typename C>
bool wait_for(C cond) {
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST_F(ParallelTest, ThreadsHonoursOverride) {
  THREADS = 0;
  EXPECT_GE(threads(), 1u);
  THREADS = 3;
  EXPECT_EQ(threads(), 3u);
}

TEST_F(ParallelTest, ParUnitsOnOneWorkerRunsInOrderAndStopsAtFirstFailure) {
  for (size_t forced : {1, 8}) {
    THREADS = forced;
    int calls = 0;
    EXPECT_TRUE(par_units(0, [&](size_t) -> UnitStatus { ++calls; return OK; }).ok());
    EXPECT_EQ(calls, 0);
    // A single unit runs on the calling thread whatever the worker count.
    auto caller = std::this_thread::get_id();
    bool on_caller = false;
    EXPECT_TRUE(par_units(1, [&](size_t) -> UnitStatus { on_caller = std::this_thread::get_id() == caller; return OK; }).ok());
    EXPECT_TRUE(on_caller) << forced;
  }
  THREADS = 1;
  auto caller = std::this_thread::get_id();
  std::vector<size_t> order;
  auto r = par_units(6, [&](size_t i) -> UnitStatus {
    EXPECT_EQ(std::this_thread::get_id(), caller);
    order.push_back(i);
    if (i == 2 || i == 4) return UnitError{i};
    return OK;
  });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().who, 2u);
  EXPECT_EQ(order, (std::vector<size_t>{0, 1, 2}));
}

TEST_F(ParallelTest, ParUnitsRunsEveryUnitOnceOnSeveralWorkers) {
  THREADS = 4;
  std::vector<std::atomic<int>> runs(1000);
  std::mutex lock;
  std::set<std::thread::id> seen;
  auto r = par_units(runs.size(), [&](size_t i) -> UnitStatus {
    runs[i]++;
    std::lock_guard<std::mutex> hold(lock);
    seen.insert(std::this_thread::get_id());
    return OK;
  });
  EXPECT_TRUE(r.ok());
  for (auto& n : runs) EXPECT_EQ(n.load(), 1);
  EXPECT_LE(seen.size(), 4u);
}

// Three units on three workers, each held at a barrier until all three have
// started, so every worker runs exactly one unit. The reported error is the
// calling thread's (ordinal 0), else the earliest-started worker's.
TEST_F(ParallelTest, ParUnitsErrorPrecedence) {
  THREADS = 3;
  struct Case {
    std::set<size_t> failing;  // worker ordinals whose unit fails
    int expected;              // reported ordinal, -1 for success
  } cases[] = {
      {{0, 1, 2}, 0}, {{0, 2}, 0}, {{1, 2}, 1}, {{2, 1}, 1}, {{2}, 2}, {{1}, 1}, {{}, -1},
  };
  for (const auto& c : cases) {
    for (int rep = 0; rep < 5; ++rep) {
      std::atomic<int> arrived{0};
      std::mutex lock;
      std::set<size_t> ordinals;
      auto r = par_units(3, [&](size_t) -> UnitStatus {
        arrived++;
        EXPECT_TRUE(wait_for([&] { return arrived.load() == 3; }));
        size_t me = worker_ordinal();
        {
          std::lock_guard<std::mutex> hold(lock);
          ordinals.insert(me);
        }
        if (c.failing.count(me)) return UnitError{me};
        return OK;
      });
      EXPECT_EQ(ordinals, (std::set<size_t>{0, 1, 2}));
      if (c.expected < 0) {
        EXPECT_TRUE(r.ok());
      } else {
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().who, size_t(c.expected));
      }
    }
  }
}

// A failure lets the unit running elsewhere finish, and no further unit starts.
TEST_F(ParallelTest, ParUnitsStopsHandingOutUnitsAfterAFailure) {
  THREADS = 2;
  constexpr size_t N = 50;
  std::vector<std::atomic<bool>> started(N), finished(N);
  std::atomic<bool> failing{false};
  auto r = par_units(N, [&](size_t i) -> UnitStatus {
    started[i] = true;
    if (i == 0) {
      EXPECT_TRUE(wait_for([&] { return started[1].load(); }));
      failing = true;
      return UnitError{0};
    }
    if (i == 1) {
      EXPECT_TRUE(wait_for([&] { return failing.load(); }));
      std::this_thread::sleep_for(30ms);  // let the failing worker raise the stop flag
    }
    finished[i] = true;
    return OK;
  });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().who, 0u);
  EXPECT_TRUE(finished[1]);
  for (size_t i = 2; i < N; ++i) EXPECT_FALSE(started[i]) << i;
}

TEST_F(ParallelTest, EachKeepsIndexOrder) {
  for (size_t forced : {1, 3, 8}) {
    THREADS = forced;
    EXPECT_TRUE(each(0, [](size_t i) { return i; }).empty());
    auto caller = std::this_thread::get_id();
    auto one = each(1, [&](size_t) { return std::this_thread::get_id() == caller; });
    ASSERT_EQ(one.size(), 1u);
    EXPECT_TRUE(one[0]);
    // Later items finish first.
    auto got = each(12, [](size_t i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(12 - i));
      return std::to_string(i * i);
    });
    ASSERT_EQ(got.size(), 12u);
    for (size_t i = 0; i < 12; ++i) EXPECT_EQ(got[i], std::to_string(i * i)) << forced;
  }
}

// What a worker's unit throws (out of memory) stops the run and reaches the
// calling thread once every worker has joined; the caller's boundary reports
// it.
TEST_F(ParallelTest, WorkerThatThrowsReachesTheCaller) {
  THREADS = 2;
  auto caller = std::this_thread::get_id();
  std::atomic<bool> thrown{false};
  std::atomic<size_t> ran{0};
  auto run = [&] {
    return par_units(2, [&](size_t) -> UnitStatus {
      ++ran;
      if (std::this_thread::get_id() != caller) {
        thrown = true;
        throw std::runtime_error("unit");
      }
      wait_for([&] { return thrown.load(); });
      return OK;
    });
  };
  EXPECT_THROW((void)run(), std::runtime_error);
  EXPECT_EQ(ran.load(), 2u);
  // The calling thread's own failure goes on the same way.
  EXPECT_THROW((void)par_units(8, [&](size_t i) -> UnitStatus {
                 if (i == 0) throw std::bad_alloc();
                 return OK;
               }),
               std::bad_alloc);
}

// A worker the system will not start is done without: the threads that did
// start (here the calling thread alone) run every unit, with the same
// results. try_start_thread, for callers that can do without the thread,
// gives nothing.
TEST_F(ParallelTest, WorkerThatCannotStartLeavesItsUnitsToTheOthers) {
  THREADS = 4;
  test::RefusedThreadsScope refuse;
  EXPECT_FALSE(try_start_thread([] {}).has_value());
  const size_t started = detail::threads_started_for_test();
  std::vector<size_t> slots(9, 0);
  auto caller = std::this_thread::get_id();
  std::atomic<size_t> elsewhere{0};
  EXPECT_TRUE(par_units(9, [&](size_t i) -> UnitStatus {
                if (std::this_thread::get_id() != caller) ++elsewhere;
                slots[i] = i * i;
                return OK;
              }).ok());
  for (size_t i = 0; i < 9; ++i) EXPECT_EQ(slots[i], i * i);
  EXPECT_EQ(elsewhere.load(), 0u);
  EXPECT_EQ(detail::threads_started_for_test(), started);
  EXPECT_EQ(each(5, [](size_t i) { return i + 1; }), (std::vector<size_t>{1, 2, 3, 4, 5}));
}

// A system that runs out of threads part way through a step: of the workers
// asked for, only the first few start, and the others' units run on them. A
// form written on one thread restores to the same bytes with 2, 3, 8 and 16
// workers asked for and 0 to 2 of them started.
TEST_F(ParallelTest, WorkersThatStartPartWayRestoreAsTheSerialPath) {
  Bytes text;
  for (uint32_t i = 0; text.size() < (uint64_t(12) << 20); ++i) {
    const std::string line = "line " + std::to_string(i * 2654435761u % 100003) + " of the text, part " +
                             std::to_string(i % 977) + "\n";
    text.insert(text.end(), line.begin(), line.end());
  }
  uint8_t* out = nullptr;
  size_t out_len = 0;
  ASSERT_EQ(vorl_compress2(text.data(), text.size(), 0, 0, 0, &out, &out_len), 0);
  const Bytes form(out, out + out_len);
  vorl_free(out, out_len);
  for (size_t workers : {2, 3, 8, 16}) {
    for (size_t left : {0, 1, 2}) {
      THREADS = workers;
      detail::threads_left_for_test(left);
      uint8_t* back = nullptr;
      size_t back_len = 0;
      const int rc = vorl_decompress2(form.data(), form.size(), &back, &back_len);
      detail::threads_left_for_test(SIZE_MAX);
      ASSERT_EQ(rc, 0) << workers << " " << left;
      EXPECT_TRUE(back_len == text.size() && std::memcmp(back, text.data(), back_len) == 0) << workers << " " << left;
      vorl_free(back, back_len);
    }
  }
}

TEST_F(ParallelTest, ChunkSizeRule) {
  struct Case {
    uint64_t len, min_chunk, chunk, count;
  } cases[] = {
      {100 * MiB, 8 * MiB, 8 * MiB, 13},          // 6 MiB computed, raised to the minimum
      {1024 * MiB, 8 * MiB, 64 * MiB, 16},
      {4096 * MiB, 8 * MiB, 128 * MiB, 32},
      {8192 * MiB, 16 * MiB, 128 * MiB, 64},      // capped at 128 MiB
      {2 * MiB, 2 * MiB, 2 * MiB, 1},
      {2 * MiB + 1, 2 * MiB, 2 * MiB, 2},
      {0, 2 * MiB, 2 * MiB, 0},
      {48 * MiB + 15, 2 * MiB, 3 * MiB, 17},      // a sixteenth, cut to whole MiB
      {40 * MiB, 2 * MiB, 2 * MiB, 20},
  };
  for (const auto& c : cases) {
    size_t chunk = parallel_chunk_size(c.len, c.min_chunk);
    EXPECT_EQ(chunk, c.chunk) << c.len;
    EXPECT_EQ((c.len + chunk - 1) / chunk, c.count) << c.len;
  }
}

// A stand-in level function that records each call: it appends the chunk's
// length, whether PART was set, and its first and last byte.
void recording_level(std::span<const uint8_t> in, std::vector<uint8_t>& out) {
  uint64_t n = in.size();
  uint8_t rec[11];
  std::memcpy(rec, &n, 8);
  rec[8] = PART ? 1 : 0;
  rec[9] = in.empty() ? 0 : in.front();
  rec[10] = in.empty() ? 0 : in.back();
  out.insert(out.end(), rec, rec + 11);
}

Bytes records_of(std::initializer_list<std::span<const uint8_t>> chunks) {
  Bytes out;
  bool saved = PART;
  PART = true;
  for (auto c : chunks) recording_level(c, out);
  PART = saved;
  return out;
}

TEST_F(ParallelTest, CompressParallelWithChunksAndPart) {
  Bytes in = test::random_bytes(2 * MiB + 1, 7);
  std::span<const uint8_t> all(in);
  for (size_t forced : {1, 2, 8}) {
    THREADS = forced;
    for (bool outer : {false, true}) {
      PART = outer;
      Bytes out = {0xAB};  // output is appended
      compress_parallel_with(all.first(2 * MiB), out, recording_level, 2 * MiB);
      Bytes want = {0xAB};
      Bytes one = records_of({all.first(2 * MiB)});
      want.insert(want.end(), one.begin(), one.end());
      EXPECT_EQ(out, want) << "2 MiB is one call of F with PART set";
      EXPECT_EQ(PART, outer) << "PART is put back";

      out.clear();
      compress_parallel_with(all, out, recording_level, 2 * MiB);
      EXPECT_EQ(out, records_of({all.first(2 * MiB), all.subspan(2 * MiB)})) << forced;
      EXPECT_EQ(PART, outer);
    }
  }
}

TEST_F(ParallelTest, CompressParallelWithOutputIsIndependentOfWorkerCount) {
  Bytes in = test::system_text(5 * MiB + 12345);
  Bytes first;
  for (size_t forced : {1, 2, 8}) {
    THREADS = forced;
    Bytes out;
    compress_parallel_with(in, out, compress_into, 2 * MiB);
    if (first.empty()) {
      first = out;
      Bytes back(in.size());
      auto r = decompress_sequential_impl(out, back.data(), back.size());
      ASSERT_TRUE(r.ok()) << r.error().to_string();
      EXPECT_EQ(*r, in.size());
      EXPECT_TRUE(back == in);
    } else {
      EXPECT_TRUE(out == first) << forced;
    }
  }
  // Three chunks, three units: the stream holds three unit-start blocks.
  size_t units = 0;
  for (BlockWalk walk(first); !walk.at_end();) {
    auto b = walk.next();
    ASSERT_TRUE(b.ok());
    units += (b->header.flags & BLOCK_UNIT_START) != 0;
  }
  EXPECT_EQ(units, 3u);
}

// Chunk k of the input holds the byte k. Each call waits until every later
// chunk has been compressed, so that on four workers the chunks finish in
// reverse order.
std::atomic<int> REVERSED_DONE{0};
void reversed_level(std::span<const uint8_t> in, std::vector<uint8_t>& out) {
  const int later = 3 - int(in.front());
  EXPECT_TRUE(wait_for([&] { return REVERSED_DONE.load() >= later; })) << "chunk " << int(in.front());
  recording_level(in, out);
  REVERSED_DONE++;
}

TEST_F(ParallelTest, CompressParallelWithJoinsChunksInInputOrderWhateverFinishesFirst) {
  Bytes in(8 * MiB);
  for (size_t k = 0; k < 4; ++k) std::memset(in.data() + k * 2 * MiB, int(k), 2 * MiB);
  std::span<const uint8_t> all(in);
  THREADS = 4;
  REVERSED_DONE = 0;
  Bytes out = {0xCD};  // output is appended
  compress_parallel_with(all, out, reversed_level, 2 * MiB);
  Bytes want = {0xCD};
  Bytes chunks = records_of({all.first(2 * MiB), all.subspan(2 * MiB, 2 * MiB), all.subspan(4 * MiB, 2 * MiB),
                             all.subspan(6 * MiB)});
  want.insert(want.end(), chunks.begin(), chunks.end());
  EXPECT_EQ(out, want);
}

// hand_out with parallel set copies a large result in pieces on the workers;
// every byte arrives, including a last piece shorter than the others.
TEST_F(ParallelTest, HandOutCopiesLargeResultsOnSeveralWorkers) {
  Bytes in = test::random_bytes(13 * MiB + 777, 5);
  for (size_t forced : {1, 4}) {
    THREADS = forced;
    uint8_t* p = nullptr;
    size_t len = 0;
    hand_out(in, &p, &len, true);
    ASSERT_EQ(len, in.size());
    EXPECT_TRUE(std::memcmp(p, in.data(), len) == 0) << forced;
    vorl_free(p, len);
  }
}

TEST_F(ParallelTest, PartScopeRestoresNestedValues) {
  EXPECT_FALSE(PART);
  {
    PartScope outer;
    EXPECT_TRUE(PART);
    {
      PartScope inner;
      EXPECT_TRUE(PART);
    }
    EXPECT_TRUE(PART) << "an inner scope never clears an outer one";
  }
  EXPECT_FALSE(PART);
  // Workers start with PART clear, whatever the caller holds.
  THREADS = 4;
  PartScope set;
  auto caller = std::this_thread::get_id();
  auto seen = each(16, [&](size_t) {
    std::this_thread::sleep_for(1ms);
    return std::this_thread::get_id() == caller ? -1 : int(PART);
  });
  for (int v : seen) EXPECT_NE(v, 1);
}

}  // namespace
}  // namespace vorl::parallel_test
