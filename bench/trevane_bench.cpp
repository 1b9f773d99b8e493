// Speed of the deflate engine on the machine's gzip files: every member of
// every .gz file under a directory (default /usr/share/doc) goes through
// whole-stream analysis (the containers' settings, verification off, so the
// figure is the analysis alone) and re-creation from plain text and record.
// Speeds are MB/s of plain text per second of processor time.
//
//   trevane_bench [directory]
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "trevane/stream_processor.h"

namespace {

using Bytes = std::vector<uint8_t>;

double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

Bytes read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Offset of the deflate data of the gzip member at p, or 0 when none.
size_t member_data(const Bytes& f, size_t p) {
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

}  // namespace

int main(int argc, char** argv) {
  using namespace vorl::trevane;
  const std::string root = argc > 1 ? argv[1] : "/usr/share/doc";
  std::vector<std::string> files;
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(root, ec), end; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code e2;
    if (it->is_regular_file(e2) && it->path().extension() == ".gz") files.push_back(it->path().string());
  }
  std::sort(files.begin(), files.end());

  size_t streams = 0, recreated = 0, refused = 0, mismatched = 0;
  double t_analyse = 0, t_recreate = 0;
  uint64_t plain_analysed = 0, plain_recreated = 0, compressed_total = 0, record_total = 0;
  std::vector<double> shares;
  for (const std::string& path : files) {
    const Bytes f = read_file(path);
    size_t p = 0;
    while (size_t q = member_data(f, p)) {
      ++streams;
      const std::span<const uint8_t> stream(f.data() + q, f.size() - q);
      TrevaneConfig config = TrevaneConfig::for_stream(stream.size());
      config.verify = false;
      double t0 = cpu_seconds();
      auto r = trevane_whole_deflate_stream(stream, config);
      t_analyse += cpu_seconds() - t0;
      if (!r.ok()) {
        ++refused;
        const std::string& m = r.error().message();
        std::fprintf(stderr, "refused: %s: %s\n", path.c_str(), m.substr(0, m.find('\n')).c_str());
        break;
      }
      const auto& [res, plain] = r.value();
      plain_analysed += plain.text().size();
      t0 = cpu_seconds();
      auto back = recreate_whole_deflate_stream(plain.text(), res.record, res.compressed_size);
      t_recreate += cpu_seconds() - t0;
      if (!back.ok() || back.value().size() != res.compressed_size ||
          !std::equal(back.value().begin(), back.value().end(), stream.begin())) {
        ++mismatched;
        break;
      }
      ++recreated;
      plain_recreated += plain.text().size();
      compressed_total += res.compressed_size;
      record_total += res.record.size();
      shares.push_back(static_cast<double>(res.record.size()) / static_cast<double>(res.compressed_size));
      p = q + res.compressed_size + 8;
    }
  }
  std::sort(shares.begin(), shares.end());
  std::printf("%zu files, %zu gzip members: %zu re-created, %zu refused, %zu not re-created by their record\n",
              files.size(), streams, recreated, refused, mismatched);
  std::printf("plain text %.1f MB; records %.2f%% of the deflate bytes overall, median %.2f%%\n",
              static_cast<double>(plain_analysed) / 1e6,
              compressed_total ? 100.0 * static_cast<double>(record_total) / static_cast<double>(compressed_total) : 0,
              shares.empty() ? 0 : 100 * shares[shares.size() / 2]);
  std::printf("analysis:    %.1f MB/s (%.2f s processor time)\n",
              static_cast<double>(plain_analysed) / 1e6 / t_analyse, t_analyse);
  std::printf("re-creation: %.1f MB/s (%.2f s processor time)\n",
              static_cast<double>(plain_recreated) / 1e6 / t_recreate, t_recreate);
  return 0;
}
