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

#include "bench_util.h"
#include "trevane/stream_processor.h"

namespace {

using bench::cpu_seconds;
using bench::read_file;
using bench::member_data;

using Bytes = std::vector<uint8_t>;

}  // namespace

// Walks each file member by member: analyse, re-create from the result, compare with the original
// bytes, and step to the next member. Only the two engine calls are timed, not reading or
// comparing. The next member's position comes from the analysed length, and a member that is
// refused or mismatched ends its file, so members after it are not counted. Totals gathered on the
// way give the summary printed at the end.
int main(int argc, char** argv) {
  using namespace vorl::trevane;
  const std::string root = argc > 1 ? argv[1] : "/usr/share/doc";
  const std::vector<std::string> files = bench::files_under(root, ".gz");

  size_t streams = 0, recreated = 0, refused = 0, mismatched = 0;
  double t_analyse = 0, t_recreate = 0;
  uint64_t plain_analysed = 0, plain_recreated = 0, compressed_total = 0, record_total = 0;
  std::vector<double> shares;
  for (const std::string& path : files) {
    const Bytes f = read_file(path);
    size_t p = 0;
    while (size_t q = member_data(f, p)) {
      ++streams;
      // Runs to the end of the file, since the member's compressed length is known only after
      // analysis; the trailer and any later members are included.
      const std::span<const uint8_t> stream(f.data() + q, f.size() - q);
      TrevaneConfig config = TrevaneConfig::for_stream(stream.size());
      config.verify = false;
      double t0 = cpu_seconds();
      auto r = trevane_whole_deflate_stream(stream, config);
      t_analyse += cpu_seconds() - t0;
      if (!r.ok()) {
        ++refused;
        // Keeps the first line of the message; with no newline, find returns npos and substr keeps
        // it all.
        const std::string& m = r.error().message();
        std::fprintf(stderr, "refused: %s: %s\n", path.c_str(), m.substr(0, m.find('\n')).c_str());
        break;
      }
      const auto& [res, plain] = r.value();
      // Added before the comparison, so a member that is then mismatched still counts towards the
      // analysis speed.
      plain_analysed += plain.text().size();
      t0 = cpu_seconds();
      auto back = recreate_whole_deflate_stream(plain.text(), res.record, res.compressed_size);
      t_recreate += cpu_seconds() - t0;
      // The order matters: value() is read only after ok(), and the sizes are compared before the
      // bytes, so a result of another length is never walked.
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
      // Skips the 8-byte gzip trailer (CRC-32 and length). With deflate data at 10 and 100
      // compressed bytes, the next member starts at 118.
      p = q + res.compressed_size + 8;
    }
  }
  // Sorted for the median, taken at index size / 2: with four shares that is the third smallest.
  std::sort(shares.begin(), shares.end());
  std::printf("%zu files, %zu gzip members: %zu re-created, %zu refused, %zu not re-created by their record\n",
              files.size(), streams, recreated, refused, mismatched);
  // The overall figure weighs members by their compressed size, while the median counts each
  // member once, so many small members can pull the two apart.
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
