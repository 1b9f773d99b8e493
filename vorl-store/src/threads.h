// The store's short-lived threads (trial compressions, chain reads, S3
// transfers): each item runs on a thread of its own, and an item whose thread
// the system will not start runs on the calling thread instead. No result
// depends on where an item ran.
#pragma once

#include <cstddef>
#include <exception>
#include <thread>
#include <vector>

#include "parallel.h"

namespace vorl_store {

// Runs work(0) ... work(n - 1), each on a thread of its own; the items whose
// thread cannot be started run on the calling thread, in order, once every
// thread has been started. Every thread is joined before it returns; then
// what an item threw (out of memory), the first by item, is thrown on the
// calling thread.
template <typename F>
void run_on_threads(size_t n, F&& work) {
  std::vector<std::exception_ptr> failures(n);
  auto item = [&work, &failures](size_t i) {
    try {
      work(i);
    } catch (...) {
      failures[i] = std::current_exception();
    }
  };
  std::vector<std::thread> threads;
  std::vector<size_t> here;
  threads.reserve(n);
  here.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    if (auto t = vorl::try_start_thread([&item, i] { item(i); })) {
      threads.push_back(std::move(*t));
    } else {
      here.push_back(i);
    }
  }
  for (size_t i : here) item(i);
  for (std::thread& t : threads) t.join();
  for (const std::exception_ptr& f : failures) {
    if (f) std::rethrow_exception(f);
  }
}

}  // namespace vorl_store
