// Runs a piece of a test in a forked child process, with caps the test
// process itself must not take on:
//   - memory: the data the piece may map beyond what the child starts with
//     (RLIMIT_DATA set that far above the child's VmData), so that a reader
//     that sizes memory from hostile input fails the test instead of taking
//     the machine's memory. The cap is on the writable private mappings, not
//     on all address space: each worker thread's malloc arena reserves
//     64 MiB of address space without using it, and a process that has run
//     many threads holds dozens of them, so an address-space cap would
//     measure the allocator's reservations instead of what the library
//     allocates. Each thread the piece starts maps its 8 MiB stack within
//     the cap: a piece under a small cap keeps to few workers;
//   - seconds: wall time the piece may take; the child is stopped by SIGALRM
//     past it;
//   - one_processor: the child is pinned to processor 0 and its worker count
//     left to what that allows (one).
// An expectation that fails in the child prints there and fails the test;
// so does a child that ends by a signal, past its time, or by an allocation
// refused under its cap. The child sees the test process's memory as it was
// at the fork; what it changes stays in the child.
//
// Sanitizer builds reserve far more address space than any cap allows and
// run many times slower than a time limit is set for: there the memory and
// time caps are not applied, and a piece that asked for nothing else runs in
// the test process itself (ThreadSanitizer cannot start threads in a child
// forked from a process that has run some).
#pragma once

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/threads_scope.h"

namespace vorl::test {

struct ChildCaps {
  uint64_t memory = 0;         // bytes beyond the child's data at the fork; 0: no cap
  double seconds = 0;          // wall time of the piece; 0: no limit
  bool one_processor = false;  // pinned to processor 0, worker count left to it
};

namespace child_detail {

// The child's exit codes besides 0 (the piece ran, no expectation failed).
constexpr int FAILED = 1;
constexpr int NO_MEMORY = 2;
constexpr int THREW = 3;
constexpr int NOT_SET_UP = 4;

// The child's data mappings now, in bytes (VmData); 0 when unknown.
inline uint64_t data_now() {
  std::ifstream status("/proc/self/status");
  std::string word;
  while (status >> word)
    if (word == "VmData:") {
      uint64_t kb = 0;
      status >> kb;
      return kb << 10;
    }
  return 0;
}

// The failed expectations of the running test so far (the child inherits the
// test process's).
inline int failures_so_far() {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  if (test == nullptr) return 0;
  const ::testing::TestResult* result = test->result();
  int n = 0;
  for (int i = 0; i < result->total_part_count(); ++i) n += result->GetTestPartResult(i).failed();
  return n;
}

// Applies the caps in the child; whether they all took.
inline bool set_caps(const ChildCaps& caps) {
  if (caps.memory != 0) {
    const uint64_t base = data_now();
    const rlimit limit{base + caps.memory, base + caps.memory};
    if (base == 0 || setrlimit(RLIMIT_DATA, &limit) != 0) return false;
  }
  if (caps.one_processor) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(0, &one);
    if (sched_setaffinity(0, sizeof one, &one) != 0) return false;
  }
  if (caps.seconds > 0) {
    const auto us = static_cast<long>(caps.seconds * 1e6);
    const itimerval timer{{0, 0}, {us / 1000000, us % 1000000}};
    if (setitimer(ITIMER_REAL, &timer, nullptr) != 0) return false;
  }
  return true;
}

[[noreturn]] inline void run_and_exit(const std::function<void()>& piece, const ChildCaps& caps) {
  int code = 0;
  const int failed_before = failures_so_far();
  if (!set_caps(caps)) {
    code = NOT_SET_UP;
  } else {
    try {
      // A pinned child's worker count follows its one processor.
      std::optional<ThreadsScope> any;
      if (caps.one_processor) {
        any.emplace(0);
        EXPECT_EQ(threads(), 1u) << "workers on one processor";
      }
      piece();
      code = failures_so_far() > failed_before ? FAILED : 0;
    } catch (const std::bad_alloc&) {
      code = NO_MEMORY;
    } catch (...) {
      code = THREW;
    }
  }
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(code);
}

inline std::string seconds_text(double s) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", s);
  return text;
}

// What the wait status says of the child, for a failed check.
inline ::testing::AssertionResult judge(int status, const ChildCaps& caps, double took) {
  if (WIFEXITED(status)) {
    switch (WEXITSTATUS(status)) {
      case 0:
        return ::testing::AssertionSuccess();
      case FAILED:
        return ::testing::AssertionFailure() << "the child's expectations failed (above)";
      case NO_MEMORY:
        return ::testing::AssertionFailure()
               << "an allocation was refused under the child's memory cap of " << caps.memory << " bytes";
      case THREW:
        return ::testing::AssertionFailure() << "the piece threw in the child";
      case NOT_SET_UP:
        return ::testing::AssertionFailure() << "the child's caps could not be set";
      default:
        return ::testing::AssertionFailure() << "the child exited with " << WEXITSTATUS(status);
    }
  }
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM && caps.seconds > 0)
    return ::testing::AssertionFailure() << "the piece took longer than " << seconds_text(caps.seconds)
                                         << " s (stopped after " << seconds_text(took) << " s)";
  if (WIFSIGNALED(status))
    return ::testing::AssertionFailure() << "the child was ended by signal " << WTERMSIG(status) << " ("
                                         << strsignal(WTERMSIG(status)) << ")";
  return ::testing::AssertionFailure() << "the child's wait status is " << status;
}

}  // namespace child_detail

// Runs `piece` in a child under `caps`; success when it ran to its end with
// no failed expectation. EXPECT_TRUE(in_child(...)) << what.
inline ::testing::AssertionResult in_child(const std::function<void()>& piece, const ChildCaps& caps = {}) {
#ifdef VORL_SANITIZE
  const ChildCaps asked = caps;
  ChildCaps applied = caps;
  applied.memory = 0;
  applied.seconds = 0;
  if (!applied.one_processor && (asked.memory != 0 || asked.seconds > 0)) {
    piece();
    return ::testing::AssertionSuccess();
  }
#else
  const ChildCaps& applied = caps;
#endif
  std::fflush(stdout);
  std::fflush(stderr);
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid < 0) return ::testing::AssertionFailure() << "fork failed: " << std::strerror(errno);
  if (pid == 0) child_detail::run_and_exit(piece, applied);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  return child_detail::judge(status, applied, took.count());
}

// Starts this test program afresh in a child process that runs only the
// disabled test `test` ("Suite.DISABLED_Name"), with `env` set over the
// parent's environment (a null value removes the variable). A fresh program,
// unlike in_child's fork, reads its settings anew and starts with no thread
// and no lock of the parent's. Gives the child's pid: the caller waits for
// it, or kills it first; run_test waits.
inline pid_t spawn_test(const std::string& test,
                        const std::vector<std::pair<std::string, const char*>>& env = {}) {
  std::fflush(stdout);
  std::fflush(stderr);
  const std::string filter = "--gtest_filter=" + test;
  const pid_t pid = fork();
  if (pid == 0) {
    for (const auto& [name, value] : env) {
      if (value)
        setenv(name.c_str(), value, 1);
      else
        unsetenv(name.c_str());
    }
    execl("/proc/self/exe", "child", filter.c_str(), "--gtest_also_run_disabled_tests", "--gtest_brief=1",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

// spawn_test, then waits for the child; gives its wait status.
inline int run_test(const std::string& test, const std::vector<std::pair<std::string, const char*>>& env = {}) {
  const pid_t pid = spawn_test(test, env);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// A piece run in a child whose data may grow by `cap` (4 GiB by default).
inline void run_capped(const std::function<void()>& piece, uint64_t cap = uint64_t(4) << 30) {
  EXPECT_TRUE(in_child(piece, {.memory = cap}));
}

}  // namespace vorl::test
