#include "parallel.h"

#include <sched.h>

#include <algorithm>
#include <exception>
#include <thread>

#include "format.h"
#include "output_buffer.h"
#include "test_hooks.h"

namespace vorl {

constinit thread_local bool PART = false;

namespace {

constinit thread_local size_t WORKER_ORDINAL = 0;
constinit thread_local bool CALLING_THREAD_ONLY = false;
// Threads that run_units started and that have not ended yet.
std::atomic<size_t> BUSY{0};

constexpr size_t MIB = 1048576;
constexpr size_t MAX_CHUNK = 134217728;  // 128 MiB

// Sets this thread's worker ordinal for a scope and restores the outer one,
// so that a unit loop nested inside a worker does not disturb it.
class OrdinalScope {
 public:
  explicit OrdinalScope(size_t ordinal) : saved_(WORKER_ORDINAL) { WORKER_ORDINAL = ordinal; }
  ~OrdinalScope() { WORKER_ORDINAL = saved_; }

 private:
  size_t saved_;
};

}  // namespace

CallingThreadScope::CallingThreadScope() : saved_(CALLING_THREAD_ONLY) { CALLING_THREAD_ONLY = true; }
CallingThreadScope::~CallingThreadScope() { CALLING_THREAD_ONLY = saved_; }

size_t threads() {
  if (CALLING_THREAD_ONLY) return 1;
  size_t forced = THREADS.load(std::memory_order_relaxed);
  if (forced != 0) return forced;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<size_t>(n);
  }
  return 1;
}

size_t worker_ordinal() { return WORKER_ORDINAL; }

size_t spare_threads() {
  const size_t all = threads();
  const size_t busy = 1 + BUSY.load(std::memory_order_relaxed);
  return all > busy ? all - busy : 0;
}

size_t workers_for(size_t n, uint64_t work, uint64_t per_worker) {
  const size_t m = std::min(n, threads());
  if (m <= 1 || THREADS.load(std::memory_order_relaxed) != 0) return m;
  return size_t(std::clamp<uint64_t>(work / std::max<uint64_t>(per_worker, 1), 1, m));
}

namespace detail {

bool threads_refused() {
  if (test_hooks::REFUSE_THREADS.load(std::memory_order_relaxed)) return true;
  size_t left = test_hooks::THREADS_LEFT.load(std::memory_order_relaxed);
  while (left != SIZE_MAX) {
    if (left == 0) return true;
    if (test_hooks::THREADS_LEFT.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) return false;
  }
  return false;
}

void run_units(size_t n, size_t m, UnitRef unit) {
  if (m <= 1) {
    OrdinalScope ordinal(0);
    for (size_t i = 0; i < n; ++i) {
      if (!unit(0, i)) break;
    }
    return;
  }

  std::atomic<size_t> next{0};
  std::atomic<bool> stop{false};
  // One slot per worker, the calling thread's first: what its units threw
  // (out of memory), written by that worker alone and read after the joins.
  std::vector<std::exception_ptr> failures(m);
  // The stop flag only saves work, so relaxed ordering is enough: the joins
  // below order every unit's writes before the caller reads them.
  auto loop = [&](size_t worker) {
    OrdinalScope ordinal(worker);
    try {
      for (;;) {
        size_t i = next.fetch_add(1, std::memory_order_relaxed);
        if (i >= n || stop.load(std::memory_order_relaxed)) return;
        if (!unit(worker, i)) {
          stop.store(true, std::memory_order_relaxed);
          return;
        }
      }
    } catch (...) {
      failures[worker] = std::current_exception();
      stop.store(true, std::memory_order_relaxed);
    }
  };

  // A worker the system will not start (no memory for its stack, a thread
  // limit) is done without: the threads that run pull every unit, so the
  // units all run on fewer workers, the calling thread alone at the least.
  std::vector<std::thread> workers;
  workers.reserve(m - 1);
  for (size_t k = 1; k < m; ++k) {
    std::optional<std::thread> t = try_start_thread([&loop, k] {
      BUSY.fetch_add(1, std::memory_order_relaxed);
      loop(k);
      BUSY.fetch_sub(1, std::memory_order_relaxed);
    });
    if (!t) break;
    workers.push_back(std::move(*t));
    test_hooks::THREADS_STARTED.fetch_add(1, std::memory_order_relaxed);
  }

  // The calling thread works too. A unit that throws stops the run; every
  // thread is joined before the exception goes on to the caller, so that no
  // thread outlives the call, and the caller's boundary reports it.
  loop(0);
  for (auto& t : workers) t.join();
  for (auto& f : failures) {
    if (f) std::rethrow_exception(f);
  }
}

}  // namespace detail

size_t parallel_chunk_size(size_t len, size_t min_chunk) {
  size_t chunk = std::min(len / 16, MAX_CHUNK) / MIB * MIB;
  return std::max(chunk, min_chunk);
}

void compress_parallel_with(std::span<const uint8_t> input, std::vector<uint8_t>& out, LevelFn f, size_t min_chunk) {
  size_t len = input.size();
  size_t chunk = parallel_chunk_size(len, min_chunk);
  if (len <= chunk) {
    PartScope part;
    f(input, out);
    return;
  }
  // chunk > 0 here, since len > chunk >= 0.
  size_t count = (len - 1) / chunk + 1;
  std::unique_ptr<std::vector<uint8_t>[]> slots(new std::vector<uint8_t>[count]);
  std::unique_ptr<bool[]> done(new bool[count]());
  // Chunk outputs join the output in chunk order as soon as every earlier one
  // has joined, by whichever worker completes the run, so that the copying
  // (and the first touches of the output's pages) overlaps the compression
  // of later chunks instead of running on one thread after all of it. The
  // lock guards slots, done, joined and out.
  std::mutex join_lock;
  size_t joined = 0;
  reserve_output(out, out.size() + compressed_bound(len));
  auto join_ready = [&] {
    while (joined < count && done[joined]) {
      out.insert(out.end(), slots[joined].begin(), slots[joined].end());
      std::vector<uint8_t>().swap(slots[joined]);
      ++joined;
    }
  };
  auto unit = [&](size_t i) -> Status<> {
    std::span<const uint8_t> piece = input.subspan(i * chunk, std::min(chunk, len - i * chunk));
    // Room for the chunk's worst case, so that an incompressible chunk is
    // never moved to a larger buffer; pages are touched only as written.
    std::vector<uint8_t> v;
    reserve_output(v, compressed_bound(piece.size()));
    {
      PartScope part;
      f(piece, v);
    }
    std::lock_guard<std::mutex> hold(join_lock);
    slots[i] = std::move(v);
    done[i] = true;
    join_ready();
    return OK;
  };
  (void)par_units(count, unit);  // level functions do not fail
  std::lock_guard<std::mutex> hold(join_lock);
  join_ready();
  if (joined != count) fatal("every chunk is made");
}

}  // namespace vorl
