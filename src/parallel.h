// Parallel work helpers: the worker count, a numbered-units runner with a
// fixed error precedence, an ordered parallel map, chunked parallel
// compression, and the thread-local flag that marks a nested compression.
//
// There is no thread pool. Every call starts its workers (the calling thread
// is always one of them) and joins them all before it returns. Units are
// pulled from a shared atomic counter, so which thread runs which unit depends
// on timing, but each unit writes only to the place that belongs to its index:
// a successful run gives the same result for any worker count. A unit loop
// runs on the workers the system starts (the calling thread at the least),
// and what a unit throws (out of memory) reaches the caller after every
// thread has joined.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "error.h"

namespace vorl {

// Process-wide worker-count override; 0 means "use what the machine offers".
// Nothing in the library sets it; the tests and fuzz targets do. vorl.h
// offers no way to set it: a host sets the thread count per call.
inline std::atomic<size_t> THREADS{0};

// True while this thread compresses one part of a larger whole (a chunk of a
// parallel compression, a container's plain data, a records unit ...), so
// that the nested compression does not run the container preamble again. A
// new thread starts with false.
extern constinit thread_local bool PART;

// Sets PART for the lifetime of the scope and puts the thread's previous
// value back afterwards, so a nested setting never clears an outer one.
class PartScope {
 public:
  PartScope() : saved_(PART) { PART = true; }
  ~PartScope() { PART = saved_; }
  PartScope(const PartScope&) = delete;
  PartScope& operator=(const PartScope&) = delete;

 private:
  bool saved_;
};

// 1 while a CallingThreadScope lives on this thread; else THREADS when it is
// not 0, else the number of processors available to the process (1 when the
// platform cannot tell).
size_t threads();

// While one lives, every unit loop this thread starts runs on it alone: for
// callers that asked for their work on the calling thread. No result depends
// on the number of workers, so nothing else changes.
class CallingThreadScope {
 public:
  CallingThreadScope();
  ~CallingThreadScope();
  CallingThreadScope(const CallingThreadScope&) = delete;
  CallingThreadScope& operator=(const CallingThreadScope&) = delete;

 private:
  bool saved_;
};

// The workers for n units of `work` bytes in all: min(n, threads()), and no
// more than one for every `per_worker` bytes, at least one. Starting a thread
// and first touching its tables cost about what opening or restoring a few
// KiB does, so a small container runs on fewer workers, the smallest on the
// calling thread alone. A forced THREADS is taken as it stands.
size_t workers_for(size_t n, uint64_t work, uint64_t per_worker);

// How many more threads could run beside the ones working now without
// passing threads(): threads() less the calling thread and every thread
// that unit loops have started and not yet ended, process-wide, 0 at least.
// A reading that other threads change at once: for sizing optional work.
size_t spare_threads();
// The ordinal of the current thread inside the innermost running unit loop:
// 0 for the thread that called par_units/each, k for the k-th worker it
// started. Lets tests tell workers apart by their start order.
size_t worker_ordinal();

namespace detail {
// Whether a test refuses this thread start (test_hooks.h: REFUSE_THREADS,
// THREADS_LEFT).
bool threads_refused();
}  // namespace detail

// Starts a thread running f(); nothing when the system will not start it
// (std::thread throws: no resources, a process limit, no memory for its
// state) or while a test refuses threads (threads_refused). For callers that can do
// the work without it.
template <typename F>
std::optional<std::thread> try_start_thread(F&& f) {
  if (detail::threads_refused()) return std::nullopt;
  try {
    return std::thread(std::forward<F>(f));
  } catch (...) {
    return std::nullopt;
  }
}

namespace detail {

// A non-owning reference to a unit callback (worker ordinal, unit index) ->
// keep going. Avoids a heap-allocated std::function per call.
struct UnitRef {
  void* ctx;
  bool (*call)(void* ctx, size_t worker, size_t index);
  bool operator()(size_t worker, size_t index) const { return call(ctx, worker, index); }
};

template <typename F>
UnitRef unit_ref(F& f) {
  return UnitRef{&f, [](void* c, size_t w, size_t i) -> bool { return (*static_cast<F*>(c))(w, i); }};
}

// Runs units 0..n-1 on m workers. m <= 1: in order on the calling thread,
// stopping after the first unit that returns false. Otherwise up to m - 1
// started threads plus the calling thread pull indices from an atomic
// counter until the indices run out or a unit has returned false or thrown;
// units already running finish. A thread the system will not start is done
// without (try_start_thread): the others pull its units. All threads are
// joined (in start order) before it returns; then the first exception a
// unit threw, the calling thread's first, else in start order, is thrown
// on the calling thread.
void run_units(size_t n, size_t m, UnitRef unit);

// The workers it starts are counted in test_hooks.h (THREADS_STARTED).

template <typename R>
struct StatusError;
template <typename E>
struct StatusError<Result<Ok, E>> {
  using type = E;
};

}  // namespace detail

// Runs f(0) ... f(n-1), each exactly once unless a unit fails, on
// min(n, threads()) workers. f returns Status<E> for any error type E. Once a
// unit has failed no further unit starts. The error returned is the calling
// thread's, else that of the first failing worker in start order. With one
// worker (or one unit) the units run in order on the calling thread and the
// first failure ends the run.
template <typename F>
auto par_units(size_t n, F&& f) -> std::invoke_result_t<F&, size_t> {
  using R = std::invoke_result_t<F&, size_t>;
  using E = typename detail::StatusError<R>::type;
  size_t m = std::min(n, threads());
  if (m == 0) m = 1;
  // One slot per worker, written only by that worker; read after the joins.
  std::vector<std::optional<E>> errors(m);
  auto unit = [&](size_t worker, size_t i) -> bool {
    R r = f(i);
    if (r.ok()) return true;
    errors[worker].emplace(r.error());
    return false;
  };
  detail::run_units(n, m, detail::unit_ref(unit));
  for (auto& e : errors) {
    if (e) return R(*e);
  }
  return R(OK);
}

// The indices 0..n-1 from the largest key(i) down, ties in index order: a
// start order for independent pieces of unequal size that keeps the largest
// from starting last. key is called once per index.
template <typename Key>
std::vector<size_t> largest_first(size_t n, Key&& key) {
  std::vector<uint64_t> keys(n);
  for (size_t i = 0; i < n; ++i) keys[i] = uint64_t(key(i));
  std::vector<size_t> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return keys[a] > keys[b]; });
  return order;
}

// Ordered parallel map with a start order: item order(p) is the p-th to
// start, and the results come back as [g(0), ..., g(n-1)] in index order,
// whatever the order in which the items finished. order must be a
// permutation of 0..n-1. g cannot fail. The items run on m workers.
// ready(i, result) sees each result in index order as soon as it and every
// earlier one are made, called by the worker that made the last of them,
// one call at a time; the results are moved out only after every call.
template <typename Order, typename G, typename Ready>
auto each_in_order(size_t n, size_t m, Order&& order, G&& g, Ready&& ready)
    -> std::vector<std::invoke_result_t<G&, size_t>> {
  using T = std::invoke_result_t<G&, size_t>;
  std::vector<T> out;
  if (n == 0) return out;
  // The lock guards slots and joined.
  std::mutex lock;
  std::unique_ptr<std::optional<T>[]> slots(new std::optional<T>[n]);
  size_t joined = 0;
  auto unit = [&](size_t, size_t p) -> bool {
    const size_t i = order(p);
    T v = g(i);
    std::lock_guard<std::mutex> hold(lock);
    slots[i].emplace(std::move(v));
    for (; joined < n && slots[joined]; ++joined) ready(joined, *slots[joined]);
    return true;
  };
  detail::run_units(n, m, detail::unit_ref(unit));
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    if (!slots[i]) fatal("every chunk is made");
    out.push_back(std::move(*slots[i]));
  }
  return out;
}

template <typename Order, typename G>
auto each_in_order(size_t n, size_t m, Order&& order, G&& g) -> std::vector<std::invoke_result_t<G&, size_t>> {
  return each_in_order(n, m, order, g, [](size_t, const auto&) {});
}

// Ordered parallel map: returns [g(0), ..., g(n-1)] in index order, started
// in index order. g cannot fail. A single item runs on the calling thread
// without a slot.
template <typename G>
auto each(size_t n, G&& g) -> std::vector<std::invoke_result_t<G&, size_t>> {
  using T = std::invoke_result_t<G&, size_t>;
  if (n == 1) {
    std::vector<T> out;
    out.push_back(g(size_t{0}));
    return out;
  }
  return each_in_order(n, std::min(n, threads()), [](size_t p) { return p; }, g);
}

// The units of an envelope (records, base) restore into one output buffer,
// laid end to end in table order. Unit is any type with a raw_len field.

// The joined length of the units.
template <typename Unit>
uint64_t units_len(std::span<const Unit> units) {
  uint64_t total = 0;
  for (const Unit& u : units) total += u.raw_len;
  return total;
}

// Where each unit's bytes start in the joined output. Callers have checked
// that the joined length fits the output.
template <typename Unit>
std::vector<size_t> unit_starts(std::span<const Unit> units) {
  std::vector<size_t> starts(units.size());
  size_t at = 0;
  for (size_t i = 0; i < units.size(); ++i) {
    starts[i] = at;
    at += size_t(units[i].raw_len);
  }
  return starts;
}

// A level function: appends one compressed form (a self-contained block
// stream whose first block starts a unit) of the input to the vector.
using LevelFn = void (*)(std::span<const uint8_t> input, std::vector<uint8_t>& out);

// The chunk length compress_parallel_with uses for len input bytes: a
// sixteenth of the input, at most 128 MiB, cut down to whole MiB, and never
// below min_chunk. It never depends on the worker count.
size_t parallel_chunk_size(size_t len, size_t min_chunk);

// Appends a compressed form of the whole input made of F's outputs on
// consecutive chunks of parallel_chunk_size bytes (the last one holds the
// remainder), joined in input order: one block stream with one unit per chunk.
// Every call of F runs with PART set. Input no longer than one chunk is
// compressed by one call of F on the calling thread.
void compress_parallel_with(std::span<const uint8_t> input, std::vector<uint8_t>& out, LevelFn f, size_t min_chunk);

}  // namespace vorl
