// The container code's ordered parallel maps, weighed by size: each_sized
// and each_handed_on run independent pieces of work (recipe segments, chunks,
// container members) on several threads and hand the results back in index
// order. each_sized starts the largest pieces first (equal sizes in index
// order); each_handed_on starts the large ones first and hands each result on
// while the others run. The plain map in index order, each, is parallel.h's.
// No result depends on the number of workers or on the order of completion.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "parallel.h"

namespace vorl::deflate {

// The bytes of work that pay for starting a worker (see workers_for): a
// member's stored bytes when a container is opened, a segment's plain bytes
// when it is restored, which runs about four times as fast per byte.
inline constexpr uint64_t OPEN_PER_WORKER = 8192;
inline constexpr uint64_t RESTORE_PER_WORKER = 32768;

// Returns [work(0), ..., work(n-1)]. size(i) gives item i's size key in
// bytes; the items start from the largest key down, ties in index order, on
// workers_for(n, the keys' sum, per_worker) workers (the calling thread being
// one of them). With one worker the calling thread runs them in that
// sequence. work cannot fail: absence travels inside its result.
template <typename Size, typename Work>
auto each_sized(size_t n, uint64_t per_worker, Size&& size, Work&& work)
    -> std::vector<std::invoke_result_t<Work&, size_t>> {
  uint64_t total = 0;
  const std::vector<size_t> order = largest_first(n, [&](size_t i) {
    const uint64_t key = uint64_t(size(i));
    total += key;
    return key;
  });
  return each_in_order(n, workers_for(n, total, per_worker), [&](size_t p) { return order[p]; }, work);
}

// each_sized for results handed on while the others run: ready(i, result)
// sees them in index order (see each_in_order), so the items start close to
// index order. Only the large ones, of at least a quarter of a worker's share
// of the keys' sum, start first (in index order), so that none of them
// starts last and holds up the end.
template <typename Size, typename Work, typename Ready>
auto each_handed_on(size_t n, uint64_t per_worker, Size&& size, Work&& work, Ready&& ready)
    -> std::vector<std::invoke_result_t<Work&, size_t>> {
  std::vector<uint64_t> keys(n);
  uint64_t total = 0;
  for (size_t i = 0; i < n; ++i) total += keys[i] = uint64_t(size(i));
  const size_t m = workers_for(n, total, per_worker);
  const uint64_t large = total / (4 * uint64_t(m));
  std::vector<size_t> order;
  order.reserve(n);
  for (size_t i = 0; i < n; ++i)
    if (keys[i] >= large) order.push_back(i);
  for (size_t i = 0; i < n; ++i)
    if (keys[i] < large) order.push_back(i);
  return each_in_order(n, m, [&](size_t p) { return order[p]; }, work, ready);
}

// Returns [work(0), ..., work(n-1)], started in index order. One item runs
// directly on the calling thread.
using vorl::each;

}  // namespace vorl::deflate
