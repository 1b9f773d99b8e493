// scaling_bench: how the parallel forms scale with processors. The corpus's
// files are joined, repeated up to at least 64 MiB, and compressed with
// vorl_compress2 at each level given (default: every level with a parallel
// form but cold, which at under a megabyte a second would take about an
// hour: 0 default, 1 fast, 2 turbo, 3 max, 4 ultra) on 1, 2, 4 and 8
// processors, then restored with vorl_decompress_parallel. The calling
// thread is pinned to the first n
// processors it may use, so the library starts n workers on n processors.
// Times are wall time (a parallel call's processor time adds up its
// threads), the median of --reps runs (default 3); the efficiency is the
// speed on n processors over n times the speed on one.
//
// With --cpu, each row also gives the processor time the process spent
// (user and system apart, seconds, least of the runs): any excess over the
// one-processor row is work the parallel form adds, which can be measured on
// a busy machine where wall time cannot.
//
// Usage: scaling_bench CORPUS_DIR [--reps N] [--cpu] [LEVEL ...]
#include <sys/resource.h>
#include <vorl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_util.h"

namespace fs = std::filesystem;

namespace {

double wall_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// User and system processor time of the whole process so far, in seconds.
struct Cpu {
  double user = 0, sys = 0;
};
Cpu cpu_now() {
  rusage r;
  getrusage(RUSAGE_SELF, &r);
  return {double(r.ru_utime.tv_sec) + double(r.ru_utime.tv_usec) * 1e-6,
          double(r.ru_stime.tv_sec) + double(r.ru_stime.tv_usec) * 1e-6};
}

// Keeps the run with the least total processor time.
void keep_least(Cpu& best, const Cpu& from, const Cpu& to) {
  const Cpu d{to.user - from.user, to.sys - from.sys};
  if (best.user + best.sys == 0 || d.user + d.sys < best.user + best.sys) best = d;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: scaling_bench CORPUS_DIR [--reps N] [--cpu] [LEVEL ...]\n");
    return 2;
  }
  int reps = 3;
  bool cpu = false;
  std::vector<uint32_t> levels;
  for (int i = 2; i < argc; ++i) {
    if (std::string(argv[i]) == "--reps" && i + 1 < argc)
      reps = std::max(1, std::atoi(argv[++i]));
    else if (std::string(argv[i]) == "--cpu")
      cpu = true;
    else
      levels.push_back(static_cast<uint32_t>(std::atoi(argv[i])));
  }
  if (levels.empty()) levels = {0, 1, 2, 3, 4};

  std::vector<fs::path> files;
  for (const auto& f : fs::recursive_directory_iterator(argv[1])) {
    const std::string name = f.path().filename().string();
    if (f.is_regular_file() && name[0] != '.' && name != "SOURCES.tsv" && name != "MANIFEST.sha256")
      files.push_back(f.path());
  }
  std::sort(files.begin(), files.end());
  std::vector<uint8_t> input;
  for (const fs::path& f : files) {
    std::vector<uint8_t> d = bench::read_file(f.string());
    input.insert(input.end(), d.begin(), d.end());
  }
  if (input.empty()) {
    std::fprintf(stderr, "scaling_bench: no files under %s\n", argv[1]);
    return 2;
  }
  const size_t once = input.size();
  while (input.size() < (size_t(64) << 20)) input.insert(input.end(), input.begin(), input.begin() + once);

  std::printf("Input: %s joined to %.1f MiB. Wall time, median of %d runs; efficiency = speed / (n x speed on 1).\n\n",
              argv[1], double(input.size()) / 1048576.0, reps);
  std::printf("| level | processors | ratio | compression MB/s | efficiency | decompression MB/s | efficiency |%s\n",
              cpu ? " compression user s | sys s | decompression user s | sys s |" : "");
  std::printf("|---:|---:|---:|---:|---:|---:|---:|%s\n", cpu ? "---:|---:|---:|---:|" : "");
  std::vector<uint8_t> back(input.size());
  for (uint32_t level : levels) {
    double c1 = 0, d1 = 0;
    for (int n : {1, 2, 4, 8}) {
      std::vector<double> tc, td;
      Cpu cc, cd;
      size_t packed_len = 0;
      bool ok = true;
      for (int r = 0; r < reps && ok; ++r) {
        uint8_t* packed = nullptr;
        bench::on_processors(n, [&] {
          Cpu p0 = cpu_now();
          double t0 = wall_s();
          ok = vorl_compress2(input.data(), input.size(), level, 0, n, &packed, &packed_len) == 0;
          tc.push_back(wall_s() - t0);
          Cpu p1 = cpu_now();
          keep_least(cc, p0, p1);
          if (!ok) return 0;
          t0 = wall_s();
          const int64_t got = vorl_decompress_parallel(packed, packed_len, back.data(), back.size());
          td.push_back(wall_s() - t0);
          keep_least(cd, p1, cpu_now());
          ok = got == int64_t(input.size()) && std::memcmp(back.data(), input.data(), input.size()) == 0;
          return 0;
        });
        vorl_free(packed, packed_len);
      }
      if (!ok) {
        std::printf("| %u | %d | failed | | | | |\n", level, n);
        continue;
      }
      const double c = double(input.size()) / 1e6 / median(tc), d = double(input.size()) / 1e6 / median(td);
      if (n == 1) c1 = c, d1 = d;
      std::printf("| %u | %d | %.3f | %.0f | %.2f | %.0f | %.2f |", level, n, double(input.size()) / double(packed_len), c,
                  c / (n * c1), d, d / (n * d1));
      if (cpu) std::printf(" %.3f | %.3f | %.3f | %.3f |", cc.user, cc.sys, cd.user, cd.sys);
      std::printf("\n");
      std::fflush(stdout);
    }
  }
  return 0;
}
