// Test helpers: zlib streams, raw deflate streams made by zlib with flushes
// inside the data, and streams of the gzip producers on the machine.
#pragma once

#include <zlib.h>

#include <string>
#include <vector>

#include "trevane/tests/deflate_corpus.h"
#include "util/testutil.h"

namespace vorl::test {

// A raw stream of `in` given to zlib in pieces of `piece` bytes, each ended
// with `flush` (Z_NO_FLUSH, Z_SYNC_FLUSH or Z_FULL_FLUSH), then finished.
// Empty when zlib refuses the settings.
inline Bytes zlib_raw_pieces(const Bytes& in, int level, int window_bits, int mem_level, int strategy, size_t piece,
                             int flush) {
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, -window_bits, mem_level, strategy) != Z_OK) return {};
  Bytes out(deflateBound(&z, in.size()) + 64 + 16 * (in.size() / (piece ? piece : 1) + 1));
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  bool ok = true;
  for (size_t at = 0; ok && at < in.size(); at += piece) {
    const size_t n = std::min(piece, in.size() - at);
    z.next_in = const_cast<Bytef*>(in.data() + at);
    z.avail_in = static_cast<uInt>(n);
    ok = ::deflate(&z, flush) == Z_OK && z.avail_in == 0;
  }
  z.next_in = nullptr;
  z.avail_in = 0;
  ok = ok && ::deflate(&z, Z_FINISH) == Z_STREAM_END;
  out.resize(z.total_out);
  deflateEnd(&z);
  return ok ? out : Bytes{};
}

// zlib's deflate of `in` in one call, with window_bits as deflateInit2 takes
// them (negative for a raw stream, 16 more for gzip); empty when zlib
// refuses.
inline Bytes zlib_deflated(const Bytes& in, int level, int window_bits, int mem_level,
                           int strategy = Z_DEFAULT_STRATEGY) {
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, window_bits, mem_level, strategy) != Z_OK) return {};
  Bytes out(deflateBound(&z, in.size()) + 64);
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  const bool ok = ::deflate(&z, Z_FINISH) == Z_STREAM_END;
  out.resize(z.total_out);
  deflateEnd(&z);
  return ok ? out : Bytes{};
}

// The zlib stream (header, data and Adler-32) of `in` that zlib writes in one
// call at `level`; empty when zlib refuses.
inline Bytes zlib_stream(const Bytes& in, int level) {
  uLongf len = ::compressBound(uLong(in.size()));
  Bytes out(len);
  if (::compress2(out.data(), &len, in.data(), uLong(in.size()), level) != Z_OK) return {};
  out.resize(len);
  return out;
}

// zlib's level-6 stream of /bin/bash: real incompressible data (empty when the
// file is missing).
inline Bytes deflated_bash() {
  const Bytes in = read_file("/bin/bash");
  return in.empty() ? in : zlib_stream(in, 6);
}

// The raw deflate stream of the one gzip member that `command` (reading the
// input on its standard input) writes, followed by the member's 8-byte
// trailer.
inline Bytes gzip_member_with_trailer(const std::string& command, const Bytes& in) {
  const Bytes gz = run_filter(command, in);
  std::vector<trevane::corpus::Stream> s;
  trevane::corpus::gzip_members(command, gz, s);
  if (s.size() != 1) return {};
  const size_t start = gz.size() - 8 - s[0].data.size();
  return Bytes(gz.begin() + start, gz.end());
}

}  // namespace vorl::test
