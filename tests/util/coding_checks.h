// Checks that compressing a container gives the same bytes whatever the
// threads: the coding of its plain data during its opening, which only runs
// with several threads, must give what the calling thread alone gives.
#pragma once

#include <gtest/gtest.h>

#include <span>
#include <string>

#include "lib/max.h"
#include "parallel.h"
#include "util/testutil.h"
#include "util/threads_scope.h"

namespace vorl::test {

// The input compressed at max on the calling thread alone, after checking
// that it restores and that every thread count in `thread_counts` gives the
// same bytes.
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
  return serial;
}

}  // namespace vorl::test
