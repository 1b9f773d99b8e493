// Producer driver for the zstd fixtures: writes the seeded inputs of
// tests/util/zstd_inputs.h, and frames of them with the libzstd it is linked
// with, driven the three ways the re-creator models:
//   oneshot  ZSTD_compress2 into a ZSTD_compressBound buffer;
//   stream   as the zstd tool with --single-thread: 128 KiB reads, a fresh
//            131591-byte output buffer per call, the end directive with the
//            last read, the content size pledged;
//   jobs     the same with one worker thread (the tool's default).
//
//   zstd_producer input SEED STYLE SIZE OUT
//   zstd_producer frame oneshot|stream|jobs LEVEL CHECKSUM SEED STYLE SIZE OUT
#include <zstd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "util/zstd_inputs.h"

namespace {

void write_file(const char* path, const std::vector<uint8_t>& bytes) {
  FILE* f = std::fopen(path, "wb");
  if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0) {
    std::fprintf(stderr, "cannot write %s\n", path);
    std::exit(1);
  }
}

void check(size_t r, const char* what) {
  if (ZSTD_isError(r)) {
    std::fprintf(stderr, "%s: %s\n", what, ZSTD_getErrorName(r));
    std::exit(1);
  }
}

std::vector<uint8_t> frame(const std::string& mode, int level, int checksum, const std::vector<uint8_t>& in) {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  check(ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, level), "level");
  check(ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, checksum), "checksum");
  std::vector<uint8_t> out;
  if (mode == "oneshot") {
    out.resize(ZSTD_compressBound(in.size()));
    const size_t n = ZSTD_compress2(c, out.data(), out.size(), in.data(), in.size());
    check(n, "compress2");
    out.resize(n);
  } else {
    check(ZSTD_CCtx_setParameter(c, ZSTD_c_nbWorkers, mode == "jobs" ? 1 : 0), "workers");
    check(ZSTD_CCtx_setPledgedSrcSize(c, in.size()), "pledged size");
    std::vector<uint8_t> buffer(131591);
    size_t pos = 0;
    do {
      const size_t take = std::min<size_t>(131072, in.size() - pos);
      const bool end = pos + take == in.size();
      ZSTD_inBuffer input{in.data() + pos, take, 0};
      size_t left;
      do {
        ZSTD_outBuffer output{buffer.data(), buffer.size(), 0};
        left = ZSTD_compressStream2(c, &output, &input, end ? ZSTD_e_end : ZSTD_e_continue);
        check(left, "compressStream2");
        out.insert(out.end(), buffer.begin(), buffer.begin() + output.pos);
      } while (input.pos < input.size || (end && left != 0));
      pos += take;
    } while (pos < in.size());
  }
  ZSTD_freeCCtx(c);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  using vorl::test::zstd_inputs::make;
  if (argc == 6 && std::strcmp(argv[1], "input") == 0) {
    write_file(argv[5], make(std::strtoull(argv[2], nullptr, 10), std::atoi(argv[3]), std::strtoull(argv[4], nullptr, 10)));
    return 0;
  }
  if (argc == 9 && std::strcmp(argv[1], "frame") == 0) {
    const auto in = make(std::strtoull(argv[5], nullptr, 10), std::atoi(argv[6]), std::strtoull(argv[7], nullptr, 10));
    write_file(argv[8], frame(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), in));
    return 0;
  }
  std::fprintf(stderr, "usage: zstd_producer input SEED STYLE SIZE OUT | frame MODE LEVEL CHECKSUM SEED STYLE SIZE OUT\n");
  return 2;
}
