// Speed of the zstd re-creator beside libzstd on a directory of files (the
// benchmark corpus): each file's zstd -1, -3 and -19 frames (libzstd one-shot)
// are decoded by the re-creator's frame decoder and by ZSTD_decompressDCtx;
// for -1 and -3, the frame is written again under the build reproduce finds,
// beside ZSTD_compress at the same level, and reproduce's own time is given
// in units of one such compression. Speeds are MB/s of plain bytes per second
// of processor time, best of several runs.
//
//   rezstd_bench [directory]
#include <time.h>
#include <zstd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "bench_util.h"
#include "rezstd/decode.h"
#include "rezstd/mod.h"

namespace {

using bench::cpu_seconds;
using bench::read_file;

using Bytes = std::vector<uint8_t>;

// Best processor time of `runs` calls.
double best_of(int runs, const std::function<void()>& f) {
  double best = 1e30;
  for (int i = 0; i < runs; ++i) {
    const double t0 = cpu_seconds();
    f();
    best = std::min(best, cpu_seconds() - t0);
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vorl::rezstd;
  const std::string root = argc > 1 ? argv[1] : "build-bench/corpus";
  const std::vector<std::string> files = bench::files_under(root);
  std::printf("| file | level | size | decode MB/s | libzstd decode MB/s | compress MB/s | libzstd compress MB/s | "
              "reproduce (compressions) | build |\n|---|---|---|---|---|---|---|---|---|\n");
  ZSTD_DCtx* dctx = ZSTD_createDCtx();
  for (const std::string& path : files) {
    const Bytes plain = read_file(path);
    if (plain.empty() || plain.size() > (64u << 20)) continue;
    const double mb = static_cast<double>(plain.size()) / 1e6;
    for (int level : {1, 3, 19}) {
      Bytes frame(ZSTD_compressBound(plain.size()));
      frame.resize(ZSTD_compress(frame.data(), frame.size(), plain.data(), plain.size(), level));
      Bytes out(plain.size());
      const double ours = best_of(3, [&] { decode::decompress_blocks(frame, uint64_t{1} << 34); });
      const double theirs = best_of(3, [&] { ZSTD_decompressDCtx(dctx, out.data(), out.size(), frame.data(), frame.size()); });
      std::printf("| %s | %d | %zu | %.0f | %.0f |", std::filesystem::path(path).filename().c_str(), level, plain.size(),
                  mb / ours, mb / theirs);
      if (level == 19) {
        std::printf(" | | | |\n");
        continue;
      }
      std::optional<Reproduced> r;
      const double rep = best_of(1, [&] { r = reproduce(frame); });
      if (!r) {
        std::printf(" | | not re-created | |\n");
        continue;
      }
      const double comp = best_of(3, [&] { compress(plain, r->build); });
      Bytes z(ZSTD_compressBound(plain.size()));
      const double zc = best_of(3, [&] { ZSTD_compress(z.data(), z.size(), plain.data(), plain.size(), level); });
      std::printf(" %.0f | %.0f | %.1f | gen %d level %d mode %d%s |\n", mb / comp, mb / zc, rep / comp,
                  r->build.generation, r->build.level, r->build.mode, r->build.checksum ? " checksum" : "");
    }
  }
  ZSTD_freeDCtx(dctx);
  return 0;
}
