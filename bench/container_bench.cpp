// Deflate containers opened against left closed, on the files given: for each
// file vorl at max, ultra and cold with containers and the same level without
// them (PART set), xz -9e of the file, and xz -9e of the inflated streams
// alone (a precompressor that pays no re-creation cost). Compression and
// restore speeds are MB/s of the file per second of processor time, on the
// calling thread. A `--goal` run instead sums every file alone and all of them
// joined in one tar, with the share the records take of the opened form.
// Each `--delta BASE FILE` pair adds a row to a second table: the delta of
// FILE against BASE with containers opened (tensors and torch storages found
// in both stored against each other) and with them left closed (PART set).
//
//   container_bench file... [--delta base file]...
//   container_bench --goal file...
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bench_util.h"
#include "deflate/walk.h"
#include "lib/inner.h"
#include "parallel.h"
#include "vorl.h"

namespace {

using bench::cpu_seconds;
using bench::read_file;
using Bytes = std::vector<uint8_t>;

struct Run {
  size_t size = 0;
  double compress_s = 0, restore_s = 0;
};

// One level on the calling thread, restored and checked.
Run vorl_run(const Bytes& in, uint32_t level, bool containers) {
  Run r;
  uint8_t* out = nullptr;
  size_t len = 0;
  double t0 = cpu_seconds();
  {
    std::optional<vorl::PartScope> part;
    if (!containers) part.emplace();
    if (vorl_compress2(in.data(), in.size(), level, 0, 1, &out, &len) != 0) return r;
  }
  r.compress_s = cpu_seconds() - t0;
  r.size = len;
  uint8_t* back = nullptr;
  size_t back_len = 0;
  t0 = cpu_seconds();
  const bool ok = vorl_decompress2(out, len, &back, &back_len) == 0 && back_len == in.size() &&
                  (back_len == 0 || std::memcmp(back, in.data(), back_len) == 0);
  r.restore_s = cpu_seconds() - t0;
  if (!ok) std::fprintf(stderr, "container_bench: level %u does not restore\n", level);
  vorl_free(out, len);
  vorl_free(back, back_len);
  return r;
}

std::string temp_path(const char* tag) {
  return (std::filesystem::temp_directory_path() / ("container_bench_" + std::to_string(getpid()) + tag)).string();
}

void write_file(const std::string& path, const Bytes& b) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!b.empty()) std::fwrite(b.data(), 1, b.size(), f);
  std::fclose(f);
}

// The length xz -9e gives for the bytes.
size_t xz_size(const Bytes& b) {
  const std::string path = temp_path(".xzin");
  write_file(path, b);
  FILE* p = popen(("xz -9e -T1 -c '" + path + "' | wc -c").c_str(), "r");
  unsigned long long n = 0;
  if (p) {
    if (std::fscanf(p, "%llu", &n) != 1) n = 0;
    pclose(p);
  }
  std::remove(path.c_str());
  return size_t(n);
}

double mbs(size_t bytes, double s) { return s > 0 ? double(bytes) / 1e6 / s : 0; }

// The plain texts and the records of an opening at depth 0 (empty when the
// file opens to nothing).
std::pair<Bytes, size_t> opened(const Bytes& in) {
  auto p = vorl::deflate::open_parts(in, 0, false, vorl::inner_codec());
  if (!p) return {};
  return {p->plain, p->raw.size()};
}

struct DeltaRun {
  size_t size = 0;
  double compress_s = 0, restore_s = 0;
  bool restores = false;
};

// One delta on the calling thread, restored against its base and checked.
DeltaRun delta_run(const Bytes& base, const Bytes& in, bool containers) {
  DeltaRun r;
  uint8_t* out = nullptr;
  size_t len = 0;
  double t0 = cpu_seconds();
  {
    std::optional<vorl::PartScope> part;
    if (!containers) part.emplace();
    if (vorl_compress_with_base(base.data(), base.size(), in.data(), in.size(), 0, &out, &len) != 0) return r;
  }
  r.compress_s = cpu_seconds() - t0;
  r.size = len;
  uint8_t* back = nullptr;
  size_t back_len = 0;
  t0 = cpu_seconds();
  r.restores = vorl_decompress_with_base(base.data(), base.size(), out, len, &back, &back_len) == 0 &&
               back_len == in.size() && (back_len == 0 || std::memcmp(back, in.data(), back_len) == 0);
  r.restore_s = cpu_seconds() - t0;
  vorl_free(out, len);
  vorl_free(back, back_len);
  return r;
}

void delta_table(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::printf("\n| delta | against | size | opened | closed | opened MB/s c/d | restores |\n");
  std::printf("|---|---|---|---|---|---|---|\n");
  for (const auto& [base_path, path] : pairs) {
    const Bytes base = read_file(base_path), in = read_file(path);
    if (in.empty()) continue;
    const DeltaRun open = delta_run(base, in, true), closed = delta_run(base, in, false);
    std::printf("| %s | %s | %zu | %zu | %zu | %.1f/%.1f | %s |\n", std::filesystem::path(path).filename().c_str(),
                std::filesystem::path(base_path).filename().c_str(), in.size(), open.size, closed.size,
                mbs(in.size(), open.compress_s), mbs(in.size(), open.restore_s),
                open.restores && closed.restores ? "yes" : "NO");
    std::fflush(stdout);
  }
}

void table(const std::vector<std::string>& files) {
  std::printf("| file | size | max | max closed | ultra | ultra closed | cold | cold closed | xz -9e | "
              "inflated xz -9e | max MB/s c/d | ultra MB/s c/d | cold MB/s c/d |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
  for (const auto& path : files) {
    const Bytes in = read_file(path);
    if (in.empty()) continue;
    const double n = double(in.size());
    std::printf("| %s | %zu", std::filesystem::path(path).filename().c_str(), in.size());
    Run open[3];
    for (int i = 0; i < 3; ++i) {
      const uint32_t level = 3 + uint32_t(i);
      open[i] = vorl_run(in, level, true);
      const Run closed = vorl_run(in, level, false);
      std::printf(" | %.3f | %.3f", open[i].size / n, closed.size / n);
    }
    const auto [plain, records] = opened(in);
    const size_t xz_file = xz_size(in);
    std::printf(" | %.3f", xz_file / n);
    if (plain.empty())
      std::printf(" | -");
    else
      std::printf(" | %.3f", xz_size(plain) / n);
    for (const Run& r : open) std::printf(" | %.1f/%.1f", mbs(in.size(), r.compress_s), mbs(in.size(), r.restore_s));
    std::printf(" |\n");
    std::fflush(stdout);
  }
}

// A ustar archive of the files (names only, no modes or times).
Bytes tar_of(const std::vector<std::string>& files) {
  Bytes tar;
  size_t i = 0;
  for (const auto& path : files) {
    const Bytes data = read_file(path);
    Bytes h(512, 0);
    const std::string name = "f" + std::to_string(i++) + ".gz";
    std::memcpy(h.data(), name.data(), name.size());
    char size[13];
    std::snprintf(size, sizeof size, "%011llo", static_cast<unsigned long long>(data.size()));
    std::memcpy(h.data() + 124, size, 11);
    h[156] = '0';
    std::memcpy(h.data() + 257, "ustar\0" "00", 8);
    tar.insert(tar.end(), h.begin(), h.end());
    tar.insert(tar.end(), data.begin(), data.end());
    tar.resize((tar.size() + 511) / 512 * 512, 0);
  }
  tar.resize(tar.size() + 1024, 0);
  return tar;
}

void goal(const std::vector<std::string>& files) {
  const char* names[] = {"max", "ultra", "cold"};
  size_t total = 0, sizes[3] = {}, records = 0, opened_files = 0, at_goal[3] = {};
  double seconds[3] = {};
  for (const auto& path : files) {
    const Bytes in = read_file(path);
    if (in.empty()) continue;
    total += in.size();
    for (int i = 0; i < 3; ++i) {
      const Run r = vorl_run(in, 3 + uint32_t(i), true);
      sizes[i] += r.size;
      seconds[i] += r.compress_s;
      if (double(r.size) <= 0.8 * double(in.size())) ++at_goal[i];
    }
    const auto o = opened(in);
    if (!o.first.empty()) ++opened_files;
    records += o.second;
  }
  std::printf("%zu files, %zu bytes, %zu open; records %zu bytes (%.2f%% of the files)\n", files.size(), total,
              opened_files, records, 100.0 * double(records) / double(total));
  std::printf("| level | file by file | files at 0.8 or less | joined tar | records / joined output |\n|---|---|---|---|---|\n");
  const Bytes tar = tar_of(files);
  auto joined_parts = vorl::deflate::open_parts(tar, 0, false, vorl::inner_codec());
  const size_t joined_records = joined_parts ? joined_parts->raw.size() : 0;
  for (int i = 0; i < 3; ++i) {
    const Run j = vorl_run(tar, 3 + uint32_t(i), true);
    std::printf("| %s | %.3f (%.1f MB/s) | %zu | %.3f (tar %zu bytes, %.1f MB/s) | %.3f |\n", names[i],
                double(sizes[i]) / double(total), mbs(total, seconds[i]), at_goal[i],
                double(j.size) / double(tar.size()), tar.size(), mbs(tar.size(), j.compress_s),
                j.size ? double(joined_records) / double(j.size) : 0.0);
    std::fflush(stdout);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> files;
  std::vector<std::pair<std::string, std::string>> deltas;
  bool goal_run = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--goal") == 0) {
      goal_run = true;
    } else if (std::strcmp(argv[i], "--delta") == 0 && i + 2 < argc) {
      deltas.emplace_back(argv[i + 1], argv[i + 2]);
      i += 2;
    } else {
      files.push_back(argv[i]);
    }
  }
  if (files.empty() && deltas.empty()) {
    std::fprintf(stderr, "usage: container_bench [--goal] file... [--delta base file]...\n");
    return 2;
  }
  if (goal_run) {
    goal(files);
  } else {
    if (!files.empty()) table(files);
    if (!deltas.empty()) delta_table(deltas);
  }
  return 0;
}
