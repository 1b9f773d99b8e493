// Whether a file's compressed form depends on the threads or their timing:
// compressed through the C interface at max with one thread and then with
// all of them (several runs), the bytes must be the same each time, and the
// form must restore with any worker count and in a child process that may
// run on one processor only.
#pragma once

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "parallel.h"
#include "util/c_restore.h"
#include "util/testutil.h"
#include "util/threads_scope.h"
#include "vorl.h"

namespace vorl::test {

// vorl_compress2 at max; empty when it fails.
inline Bytes max_compress2(const Bytes& in, int threads) {
  uint8_t* out = nullptr;
  size_t len = 0;
  if (vorl_compress2(in.data(), in.size(), 3, 0, threads, &out, &len) != 0) return {};
  Bytes b(out, out + len);
  vorl_free(out, len);
  return b;
}

// Whether a child process restricted to one processor restores the form to
// `want` (its worker count left to what the processors allow).
inline bool restores_on_one_processor(const Bytes& form, const Bytes& want) {
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = fork();
  if (pid == 0) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(0, &one);
    ThreadsScope any(0);
    const bool ok = sched_setaffinity(0, sizeof one, &one) == 0 && threads() == 1 && c_restore(form).bytes == want;
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Compresses `file` with one thread, then `runs` times with all of them,
// expecting the same bytes each time; restores the form with 1, 2, 3, 4, 8
// and 16 workers and on one processor. The form; empty when the first
// compression failed.
inline Bytes expect_form_any_threads(const Bytes& file, const std::string& name, int runs = 2) {
  const Bytes form = max_compress2(file, 1);
  EXPECT_FALSE(form.empty()) << name;
  if (form.empty()) return form;
  for (int run = 0; run < runs; ++run) EXPECT_TRUE(max_compress2(file, 0) == form) << name << " threads 0, run " << run;
  for (size_t workers : {1, 2, 3, 4, 8, 16}) {
    const ThreadsScope held(workers);
    const CRestored r = c_restore(form);
    EXPECT_EQ(r.rc, 0) << name << " workers " << workers;
    EXPECT_TRUE(r.bytes == file) << name << " workers " << workers;
  }
  EXPECT_TRUE(restores_on_one_processor(form, file)) << name << " on one processor";
  return form;
}

}  // namespace vorl::test
