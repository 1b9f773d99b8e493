// Sets the library's forced worker count (THREADS) for one scope, and makes
// every thread start fail for one scope.
#pragma once

#include <cstddef>

#include "parallel.h"
#include "test_hooks.h"

namespace vorl::test {

class ThreadsScope {
 public:
  explicit ThreadsScope(size_t n) : saved_(THREADS.load()) { THREADS.store(n); }
  ~ThreadsScope() { THREADS.store(saved_); }
  ThreadsScope(const ThreadsScope&) = delete;
  ThreadsScope& operator=(const ThreadsScope&) = delete;

 private:
  size_t saved_;
};

// While one lives, try_start_thread starts nothing, as if the system refused
// every thread.
class RefusedThreadsScope {
 public:
  RefusedThreadsScope() { vorl::detail::refuse_threads_for_test(true); }
  ~RefusedThreadsScope() { vorl::detail::refuse_threads_for_test(false); }
  RefusedThreadsScope(const RefusedThreadsScope&) = delete;
  RefusedThreadsScope& operator=(const RefusedThreadsScope&) = delete;
};

}  // namespace vorl::test
