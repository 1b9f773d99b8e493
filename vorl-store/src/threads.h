// The store's short-lived threads (trial compressions, chain reads, S3
// transfers): each item runs on a thread of its own, and an item whose thread
// the system will not start runs on the calling thread instead. No result
// depends on where an item ran.
#pragma once

#include <cstddef>
#include <thread>
#include <vector>

#include "parallel.h"

namespace vorl_store {

// Runs work(0) ... work(n - 1), each on a thread of its own; the items whose
// thread cannot be started run on the calling thread, in order, once every
// thread has been started. Every thread is joined before it returns.
template <typename F>
void run_on_threads(size_t n, F&& work) {
  std::vector<std::thread> threads;
  std::vector<size_t> here;
  threads.reserve(n);
  here.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    if (auto t = vorl::try_start_thread([&work, i] { work(i); })) {
      threads.push_back(std::move(*t));
    } else {
      here.push_back(i);
    }
  }
  for (size_t i : here) work(i);
  for (std::thread& t : threads) t.join();
}

}  // namespace vorl_store
