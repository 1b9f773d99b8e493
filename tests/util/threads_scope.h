// Sets the library's forced worker count (THREADS) for one scope.
#pragma once

#include <cstddef>

#include "lib/parallel.h"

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

}  // namespace vorl::test
