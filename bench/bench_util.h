// Small helpers the standalone benchmarks share: processor time, whole-file
// reads, the start of a gzip member's deflate data and running on the first n
// processors.
#pragma once

#include <sched.h>
#include <time.h>

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace bench {

// Processor time used so far by the whole process, in seconds.
inline double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

inline std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// The regular files below root whose name ends in ext (every one when ext is
// empty), sorted; unreadable folders are passed over.
inline std::vector<std::string> files_under(const std::string& root, const std::string& ext = "") {
  std::vector<std::string> files;
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(root, ec), end; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code e2;
    if (it->is_regular_file(e2) && (ext.empty() || it->path().extension() == ext)) files.push_back(it->path().string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// Offset of the deflate data of the gzip member at p, or 0 when none.
inline size_t member_data(const std::vector<uint8_t>& f, size_t p) {
  if (p + 18 > f.size() || f[p] != 0x1F || f[p + 1] != 0x8B || f[p + 2] != 8) return 0;
  const uint8_t flg = f[p + 3];
  size_t q = p + 10;
  if (flg & 4) {
    if (q + 2 > f.size()) return 0;
    q += 2 + (f[q] | (size_t{f[q + 1]} << 8));
  }
  for (uint8_t bit : {8, 16})
    if (flg & bit) {
      while (q < f.size() && f[q] != 0) ++q;
      ++q;
    }
  if (flg & 2) q += 2;
  return q < f.size() ? q : 0;
}

// Runs fn with the calling thread allowed only the first n of the processors
// it may use, and puts its set back afterwards. The library sizes a parallel
// call by the processors its calling thread may use, and the workers it starts
// inherit that set: a parallel call inside runs exactly n workers on n
// processors.
template <typename F>
auto on_processors(int n, F&& fn) {
  cpu_set_t saved;
  CPU_ZERO(&saved);
  sched_getaffinity(0, sizeof saved, &saved);
  cpu_set_t use;
  CPU_ZERO(&use);
  for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < n; ++cpu) {
    if (CPU_ISSET(cpu, &saved)) {
      CPU_SET(cpu, &use);
      ++taken;
    }
  }
  sched_setaffinity(0, sizeof use, &use);
  auto result = fn();
  sched_setaffinity(0, sizeof saved, &saved);
  return result;
}

}  // namespace bench
