// Measuring what one call costs: processor time of the calling thread and the
// growth of the process's peak resident memory, for the tests that bound the
// work and memory a hostile input can cause.
#pragma once

#include <sys/resource.h>
#include <time.h>

#include <cstdint>
#include <fstream>
#include <string>

namespace vorl::test {

class CostMeter {
 public:
  // Resets the process's peak resident size to the current one (Linux
  // clear_refs 5) and starts the thread's processor clock.
  CostMeter() {
    std::ofstream("/proc/self/clear_refs") << "5";
    base_kib_ = status_kib("VmRSS:");
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start_);
    process_start_ms_ = process_ms();
  }
  // Processor time of the calling thread since construction, in milliseconds.
  double cpu_ms() const {
    timespec now;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec - start_.tv_sec) * 1e3 + double(now.tv_nsec - start_.tv_nsec) / 1e6;
  }
  // Processor time of the whole process (worker threads included) since
  // construction, in milliseconds.
  double process_cpu_ms() const { return process_ms() - process_start_ms_; }
  // How far the peak resident size rose above the resident size at
  // construction, in MiB.
  double peak_growth_mib() const { return double(status_kib("VmHWM:") - base_kib_) / 1024.0; }

 private:
  static double process_ms() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
  }
  static int64_t status_kib(const std::string& key) {
    std::ifstream f("/proc/self/status");
    std::string k;
    int64_t v = 0;
    while (f >> k) {
      if (k == key) {
        f >> v;
        return v;
      }
    }
    return 0;
  }
  timespec start_{};
  double process_start_ms_ = 0;
  int64_t base_kib_ = 0;
};

}  // namespace vorl::test

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>

#include "block.h"
#include "read_context.h"
#include "util/capped_child.h"
#include "test_hooks.h"

namespace vorl::test {

// Runs a query in a child process and checks its answer and its cost: the
// least processor time of three calls under `ms` milliseconds and the growth
// of the peak resident size under `mib` MiB (neither is checked in the
// sanitizer builds, which run the query in the test process). With
// `input_len`, what each call decoded is held to a query's budget for an
// input of that length (its two budgets, the query's own and the embedded
// envelopes', QueryCall): a count, which a slow machine cannot
// blur, so a query that stops reading its budget fails here however fast.
inline void expect_cheap(const std::string& name, const std::function<int64_t()>& query, int64_t want,
                         double ms = 100.0, double mib = 64.0, std::optional<uint64_t> input_len = std::nullopt) {
  run_capped([&] {
    double least_ms = 1e9, most_mib = 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
      CostMeter meter;
      const uint64_t decoded_before = thread_decoded_bytes();
      const int64_t got = query();
      const uint64_t decoded = thread_decoded_bytes() - decoded_before;
      least_ms = std::min(least_ms, meter.process_cpu_ms());
      most_mib = std::max(most_mib, meter.peak_growth_mib());
      EXPECT_EQ(got, want) << name;
      if (input_len) {
        EXPECT_LE(decoded, 2 * (QUERY_BASE_BYTES + QUERY_BYTES_PER_INPUT_BYTE * *input_len))
            << name << ": decoded bytes past the query's budget";
      }
    }
#if !defined(VORL_SANITIZE)
    EXPECT_LT(least_ms, ms) << name;
    EXPECT_LT(most_mib, mib) << name;
#endif
    (void)least_ms;
    (void)most_mib;
  });
}

}  // namespace vorl::test
