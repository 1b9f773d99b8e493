// Ordered parallel maps of the container code: run independent pieces of work
// (recipe segments, chunks, container members) on several threads and hand
// the results back in index order. each_sized starts the largest pieces
// first (equal sizes in index order); each runs them in index order. No
// result depends on the number of workers or on the order of completion.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <type_traits>
#include <vector>

#include "error.h"
#include "lib/parallel.h"

namespace vorl::deflate {

// Returns [work(0), ..., work(n-1)]. size(i) gives item i's size key; the
// items start from the largest key down, ties in index order, on
// min(n, threads()) workers (the calling thread being one of them). With one
// worker the calling thread runs them in that sequence. work cannot fail:
// absence travels inside its result.
template <typename Size, typename Work>
auto each_sized(size_t n, Size&& size, Work&& work) -> std::vector<std::invoke_result_t<Work&, size_t>> {
  using T = std::invoke_result_t<Work&, size_t>;
  std::vector<T> out;
  if (n == 0) return out;
  std::vector<size_t> order(n);
  std::iota(order.begin(), order.end(), size_t{0});
  {
    std::vector<uint64_t> keys(n);
    for (size_t i = 0; i < n; ++i) keys[i] = uint64_t(size(i));
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return keys[a] > keys[b]; });
  }
  struct Slot {
    std::mutex lock;
    std::optional<T> value;
  };
  std::unique_ptr<Slot[]> slots(new Slot[n]);
  auto unit = [&](size_t, size_t p) -> bool {
    const size_t i = order[p];
    T v = work(i);
    std::lock_guard<std::mutex> hold(slots[i].lock);
    slots[i].value.emplace(std::move(v));
    return true;
  };
  detail::run_units(n, std::min(n, threads()), detail::unit_ref(unit));
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    std::lock_guard<std::mutex> hold(slots[i].lock);
    if (!slots[i].value) fatal("every piece is made");
    out.push_back(std::move(*slots[i].value));
  }
  return out;
}

// Returns [work(0), ..., work(n-1)], started in index order. One item runs
// directly on the calling thread.
template <typename Work>
auto each(size_t n, Work&& work) -> std::vector<std::invoke_result_t<Work&, size_t>> {
  using T = std::invoke_result_t<Work&, size_t>;
  if (n == 0) return {};
  if (n == 1) {
    std::vector<T> out;
    out.push_back(work(size_t{0}));
    return out;
  }
  return each_sized(n, [](size_t) { return uint64_t{0}; }, work);
}

}  // namespace vorl::deflate
