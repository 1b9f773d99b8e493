// Runs a piece of a test in a forked child whose address space is capped
// (4 GiB by default), so that a reader that sizes memory from hostile input
// fails the test instead of taking the machine's memory. Sanitizer builds
// reserve far more address space than any cap allows: there the piece runs
// in the test process itself.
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
    setrlimit(RLIMIT_AS, &limit);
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
