// Checks that compressing a container gives the same bytes whatever the
// threads: the coding of its plain data during its opening, which only runs
// with several threads, must give what the calling thread alone gives.
#pragma once

#include <gtest/gtest.h>

#include <span>
#include <string>

#include "lib/max.h"
#include "lib/parallel.h"
#include "util/testutil.h"
#include "util/threads_scope.h"

namespace vorl::test {

// The input compressed at max on the calling thread alone, after checking
// that it restores and that every thread count in `thread_counts`, and 8
// threads of which none can be started (the jobs then run in turn on the
// caller), give the same bytes.
inline Bytes same_max_coding_for_any_threads(const Bytes& in, const std::string& name,
                                             std::span<const size_t> thread_counts) {
  Bytes serial;
  {
    CallingThreadScope alone;
    compress_parallel_into_max(in, serial);
  }
  EXPECT_EQ(restore(serial, in.size()), in) << name;
  for (size_t n : thread_counts) {
    ThreadsScope threads(n);
    Bytes out;
    compress_parallel_into_max(in, out);
    EXPECT_EQ(out, serial) << name << " threads " << n;
  }
  ThreadsScope threads(8);
  detail::refuse_threads_for_test(true);
  Bytes out;
  compress_parallel_into_max(in, out);
  detail::refuse_threads_for_test(false);
  EXPECT_EQ(out, serial) << name << " refused";
  return serial;
}

}  // namespace vorl::test
