/*
 * Prints a Markdown table that sets libsnappy's compressor beside the code that re-creates its
 * blocks. For each entry, an untimed pass builds one block per file and asks reproduce for its
 * setting; this must come first, because the timed compress pass uses the settings found. Three
 * timed passes follow, for libsnappy, compress and reproduce, and their times and byte counts add
 * up to the closing row.
 */
#include "snappy_bench.h"

#include <snappy-c.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <map>

#include "commands.h"
#include "resnappy.h"

namespace bench {

namespace resnappy = vorl::resnappy;

namespace {

// Processor time of the whole process, so time spent waiting is left out and the work of every
// thread would be included.
double snappy_cpu_s() {
  struct timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// Best processor time of `pass` over the files: one warm-up, then as many
// runs as fill the budget (see planned_runs).
template <class Pass>
double snappy_best(Pass pass, double budget_s) {
  double t0 = snappy_cpu_s();
  pass();
  double first = snappy_cpu_s() - t0;
  int runs = planned_runs(first, budget_s);
  double best = first;
  // With runs planned, the warm-up time is dropped and any real run beats 1e300. With none
  // planned, the warm-up is the result.
  if (runs > 0) best = 1e300;
  for (int i = 0; i < runs; ++i) {
    t0 = snappy_cpu_s();
    pass();
    best = std::min(best, snappy_cpu_s() - t0);
  }
  return best;
}

std::vector<uint8_t> libsnappy_block(const std::vector<uint8_t>& in) {
  size_t len = snappy_max_compressed_length(in.size());
  std::vector<uint8_t> out(len);
  // len goes in as the buffer's capacity and comes back as the bytes written; a failure yields an
  // empty block.
  if (snappy_compress(reinterpret_cast<const char*>(in.data()), in.size(), reinterpret_cast<char*>(out.data()),
                      &len) != SNAPPY_OK)
    len = 0;
  out.resize(len);
  return out;
}

}  // namespace

void print_snappy_section(const std::vector<SnappyEntry>& entries, double budget_s) {
  std::printf("\n## Snappy blocks re-created\n\n"
              "For each entry, libsnappy's raw block of each file (snappy_compress, the block format without "
              "framing). reproduce decodes a block and re-encodes it under each of the five settings until one gives "
              "it back; compress re-creates it from plain data under the setting found. Speeds are MB of plain data "
              "per second of processor time, one thread, best of several runs.\n\n");
  std::printf("| entry | libsnappy compress MB/s | compress MB/s | reproduce MB/s | compress / libsnappy | "
              "setting found |\n|---|---:|---:|---:|---:|---|\n");
  double all_lib = 0, all_comp = 0, all_repro = 0;
  uint64_t all_bytes = 0, all_ok_bytes = 0;
  for (const SnappyEntry& e : entries) {
    const auto& files = *e.files;
    uint64_t bytes = 0;
    std::vector<std::vector<uint8_t>> blocks;
    // found and ok run parallel to files by index; found[i] means something only where ok[i] is
    // true.
    std::vector<resnappy::Setting> found(files.size(), resnappy::Setting{0, 0});
    std::vector<bool> ok(files.size(), false);
    std::map<std::string, int> settings;
    for (size_t i = 0; i < files.size(); ++i) {
      bytes += files[i].size();
      blocks.push_back(libsnappy_block(files[i]));
      auto r = resnappy::reproduce(blocks.back());
      std::string name = "absent";
      if (r) {
        ok[i] = true;
        found[i] = {r->bits, r->variant};
        name = "(" + std::to_string(r->bits) + ", " + std::to_string(r->variant) + ")";
      }
      settings[name]++;
    }
    std::vector<uint8_t> sink;
    // The time includes allocating and zero-filling the output buffer for each file, as
    // libsnappy_block does both.
    double lib = snappy_best(
        [&] {
          for (const auto& f : files) sink = libsnappy_block(f);
        },
        budget_s);
    double comp = snappy_best(
        [&] {
          // Files without a setting are skipped, so this speed is worked out from ok_bytes, not
          // bytes.
          for (size_t i = 0; i < files.size(); ++i)
            if (ok[i]) sink = resnappy::compress(files[i], found[i].bits, found[i].variant);
        },
        budget_s);
    double repro = snappy_best(
        [&] {
          // Each block is tried, including those no setting gives back, so the speed counts the
          // bytes of all files.
          for (const auto& b : blocks) {
            auto r = resnappy::reproduce(b);
            if (r) sink = std::move(r->plain);
          }
        },
        budget_s);
    uint64_t ok_bytes = 0;
    for (size_t i = 0; i < files.size(); ++i)
      if (ok[i]) ok_bytes += files[i].size();
    std::string found_text;
    for (const auto& [name, count] : settings) {
      if (!found_text.empty()) found_text += ", ";
      // With four files, three under (1, 0) and one not re-created, the cell reads "(1, 0) x3,
      // absent x1". An entry of one file shows no count.
      found_text += name + (files.size() > 1 ? " x" + std::to_string(count) : "");
    }
    auto mbps = [](uint64_t b, double s) { return s > 0 ? double(b) / 1e6 / s : 0.0; };
    std::printf("| %s | %.0f | %.0f | %.0f | %.2f | %s |\n", e.name.c_str(), mbps(bytes, lib), mbps(ok_bytes, comp),
                mbps(bytes, repro), mbps(ok_bytes, comp) / mbps(bytes, lib), found_text.c_str());
    std::fflush(stdout);
    all_lib += lib;
    all_comp += comp;
    all_repro += repro;
    all_bytes += bytes;
    all_ok_bytes += ok_bytes;
  }
  auto mbps = [](uint64_t b, double s) { return s > 0 ? double(b) / 1e6 / s : 0.0; };
  // These speeds are total bytes over total time, not a mean of the rows: 100 MB in 1 s and 100 MB
  // in 4 s give 40 MB/s, where the mean would be 62.5.
  std::printf("| **all** | %.0f | %.0f | %.0f | %.2f | |\n", mbps(all_bytes, all_lib), mbps(all_ok_bytes, all_comp),
              mbps(all_bytes, all_repro), mbps(all_ok_bytes, all_comp) / mbps(all_bytes, all_lib));
}

}  // namespace bench
