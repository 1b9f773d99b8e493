// Runs a piece of a test in a forked child whose memory is capped
// (4 GiB by default), so that a reader that sizes memory from hostile input
// fails the test instead of taking the machine's memory. Sanitizer builds
// reserve far more address space than any cap allows: there the piece runs
// in the test process itself. The cap is on the data segment's writable
// mappings (RLIMIT_DATA), not on all address space: each worker thread's
// malloc arena reserves 64 MiB of address space without using it, and a
// process that has run many threads holds dozens of them, so an
// address-space cap would measure the allocator's reservations instead of
// what the library allocates.
#pragma once

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

namespace vorl::test {

inline void run_capped(const std::function<void()>& piece, uint64_t cap = uint64_t(4) << 30) {
#ifdef VORL_SANITIZE
  (void)cap;
  piece();
#else
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = fork();
  if (pid == 0) {
    const rlimit limit{cap, cap};
    setrlimit(RLIMIT_DATA, &limit);
    piece();
    std::fflush(stdout);
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the capped child failed (status " << status << ")";
#endif
}

}  // namespace vorl::test
