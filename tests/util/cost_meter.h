// Measuring what one call costs: processor time of the calling thread and the
// growth of the process's peak resident memory, for the tests that bound the
// work and memory a hostile input can cause.
#pragma once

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
  }
  // Processor time of the calling thread since construction, in milliseconds.
  double cpu_ms() const {
    timespec now;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec - start_.tv_sec) * 1e3 + double(now.tv_nsec - start_.tv_nsec) / 1e6;
  }
  // How far the peak resident size rose above the resident size at
  // construction, in MiB.
  double peak_growth_mib() const { return double(status_kib("VmHWM:") - base_kib_) / 1024.0; }

 private:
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
  int64_t base_kib_ = 0;
};

}  // namespace vorl::test
