// The exports' processor check and the utilities the gate answers itself.
#include <gtest/gtest.h>

#include <cstdint>

#include "format.h"
#include "lib/gate.h"
#include "vorl.h"

namespace gate_test {
namespace {

// The tests run on a processor the library is built for, so the check must
// let every call through (on an older one, tests/c_exports.c under qemu-user
// shows the refusals).
TEST(Gate, ProcessorSupported) {
  EXPECT_TRUE(vorl::processor_supported());
  EXPECT_TRUE(vorl::processor_supported()) << "the cached answer";
  EXPECT_TRUE(__builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2"));
}

// vorl_max_compressed_len is written out in the gate, apart from the bound
// the compressors reserve: the two agree at every block boundary and around
// it, and at the top of the range, where both wrap alike.
TEST(Gate, MaxCompressedLenIsTheCompressorsBound) {
  for (uint64_t blocks : {0ull, 1ull, 2ull, 3ull, 63ull, 4096ull, 1ull << 30}) {
    for (int64_t delta : {-2, -1, 0, 1, 2}) {
      const int64_t n = int64_t(blocks * 262144) + delta;
      if (n < 0) continue;
      EXPECT_EQ(vorl_max_compressed_len(size_t(n)), vorl::compressed_bound(size_t(n))) << n;
    }
  }
  for (size_t n : {SIZE_MAX, SIZE_MAX - 262144, SIZE_MAX / 2}) {
    EXPECT_EQ(vorl_max_compressed_len(n), vorl::compressed_bound(n)) << n;
  }
}

}  // namespace
}  // namespace gate_test
