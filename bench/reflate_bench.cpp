// Speed of the zlib-model re-encoder on the machine's gzip files: every
// member of every .gz file under a directory (default /usr/share/doc) is
// opened (parse, detection, residuals and the verifying close) with the
// containers' 1 MiB group limit and closed again; beside them, zlib's own
// deflate of the same plain data at the detected settings, which runs the
// search that closing re-runs. Speeds are MB/s of plain data per second of
// processor time; records are given as a share of the deflate bytes.
//
//   reflate_bench [directory]
#include <time.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench_util.h"
#include "reflate/reflate.h"

namespace {

using bench::cpu_seconds;
using bench::read_file;
using bench::member_data;

using Bytes = std::vector<uint8_t>;

// zlib's raw deflate of plain under the record's settings bytes.
void zlib_deflate(const Bytes& plain, uint8_t settings0, uint8_t settings1) {
  const int level = settings0 & 15, mem = settings1 & 15, wbits = settings1 >> 4;
  const int strategy = settings0 & 16 ? Z_FILTERED : settings0 & 32 ? Z_FIXED : Z_DEFAULT_STRATEGY;
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, -wbits, mem, strategy) != Z_OK) return;
  Bytes out(deflateBound(&z, plain.size()) + 64);
  z.next_in = const_cast<Bytef*>(plain.data());
  z.avail_in = static_cast<uInt>(plain.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  ::deflate(&z, Z_FINISH);
  deflateEnd(&z);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string root = argc > 1 ? argv[1] : "/usr/share/doc";
  const std::vector<std::string> files = bench::files_under(root, ".gz");

  size_t streams = 0, recreated = 0, refused = 0, mismatched = 0;
  double t_open = 0, t_close = 0, t_zlib = 0;
  uint64_t plain_total = 0, compressed_total = 0, record_total = 0;
  std::vector<double> shares;
  for (const std::string& path : files) {
    const Bytes f = read_file(path);
    size_t p = 0;
    while (size_t q = member_data(f, p)) {
      ++streams;
      const std::span<const uint8_t> stream(f.data() + q, f.size() - q);
      double t0 = cpu_seconds();
      auto opened = vorl::reflate::open_in(stream, 1 << 20);
      t_open += cpu_seconds() - t0;
      if (!opened) {
        ++refused;
        std::fprintf(stderr, "refused: %s\n", path.c_str());
        break;
      }
      t0 = cpu_seconds();
      const auto back = vorl::reflate::close(opened->plain, opened->record);
      t_close += cpu_seconds() - t0;
      if (!back || back->size() != opened->consumed || !std::equal(back->begin(), back->end(), stream.begin())) {
        ++mismatched;
        break;
      }
      t0 = cpu_seconds();
      zlib_deflate(opened->plain, opened->record[0], opened->record[1]);
      t_zlib += cpu_seconds() - t0;
      ++recreated;
      plain_total += opened->plain.size();
      compressed_total += opened->consumed;
      record_total += opened->record.size();
      shares.push_back(static_cast<double>(opened->record.size()) / static_cast<double>(opened->consumed));
      p = q + opened->consumed + 8;
    }
  }
  std::sort(shares.begin(), shares.end());
  const double mb = static_cast<double>(plain_total) / 1e6;
  std::printf("%zu files, %zu gzip members: %zu re-created, %zu refused, %zu not re-created by their record\n",
              files.size(), streams, recreated, refused, mismatched);
  std::printf("plain data %.1f MB; records %.2f%% of the deflate bytes overall, median %.2f%%\n", mb,
              compressed_total ? 100.0 * static_cast<double>(record_total) / static_cast<double>(compressed_total) : 0,
              shares.empty() ? 0 : 100 * shares[shares.size() / 2]);
  std::printf("open_in:            %.1f MB/s (%.2f s processor time)\n", mb / t_open, t_open);
  std::printf("close:              %.1f MB/s (%.2f s processor time)\n", mb / t_close, t_close);
  std::printf("zlib deflate alike: %.1f MB/s (%.2f s processor time)\n", mb / t_zlib, t_zlib);
  return 0;
}
