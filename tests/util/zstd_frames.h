// zstd frames for the tests of the zstd re-creator: the input shapes the
// frames are made of, and libzstd (Debian's) as the producer and oracle.
#pragma once

#include <zstd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "util/testutil.h"

namespace vorl::test::zstd_frames {

enum class Kind { Text, Binary, Random, Zeros, Mixed };

inline const char* kind_name(Kind k) {
  switch (k) {
    case Kind::Text: return "text";
    case Kind::Binary: return "binary";
    case Kind::Random: return "random";
    case Kind::Zeros: return "zeros";
    case Kind::Mixed: return "mixed";
  }
  return "?";
}

inline constexpr Kind ALL_KINDS[] = {Kind::Text, Kind::Binary, Kind::Random, Kind::Zeros, Kind::Mixed};

// n bytes of one shape: text, an ELF binary of the machine, random bytes,
// zero runs broken by a few marks, or text with random stretches.
inline Bytes input(Kind k, size_t n, uint64_t seed = 7) {
  switch (k) {
    case Kind::Text: return text_bytes(n, seed);
    case Kind::Binary: return system_binary(n);
    case Kind::Random: return random_bytes(n, seed);
    case Kind::Zeros: {
      Bytes b(n, 0);
      for (size_t i = 4093; i < n; i += 65521) b[i] = static_cast<uint8_t>(i >> 8);
      return b;
    }
    case Kind::Mixed: {
      Bytes b = text_bytes(n, seed);
      const Bytes r = random_bytes(n, seed + 1);
      uint64_t x = seed;
      for (size_t i = 0; i < n;) {
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        const size_t text = 200 + (x >> 40) % 3000, noise = 50 + (x >> 20) % 700;
        i += text;
        for (size_t j = i; j < std::min(n, i + noise); ++j) b[j] = r[j];
        i += noise;
      }
      return b;
    }
  }
  return {};
}

// The plain lengths of the frame table: small edge lengths, then the block
// and window borders each minus one, exactly and plus one.
inline std::vector<size_t> lengths(bool big) {
  std::vector<size_t> v = {0, 1, 6, 7, 63, 64, 255, 256, 1024, 1025};
  for (size_t m : {16384, 131072, 262144, 524288, 655360, 2097152}) {
    if (!big && m > 262144) break;
    v.insert(v.end(), {m - 1, m, m + 1});
  }
  if (big) v.push_back(8 * MIB + 1);
  return v;
}

struct Settings {
  int level = 1;
  bool checksum = false;
  bool content_size = true;
  int window_log = 0;  // 0: the level's own
  bool long_mode = false;
};

// One-shot through the parameters API into a ZSTD_compressBound buffer, or
// streamed (no content size known) when content_size is false.
inline Bytes compress(const Bytes& in, const Settings& s) {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, s.level);
  ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, s.checksum ? 1 : 0);
  ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, s.content_size ? 1 : 0);
  if (s.window_log) ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, s.window_log);
  if (s.long_mode) ZSTD_CCtx_setParameter(c, ZSTD_c_enableLongDistanceMatching, 1);
  Bytes out(ZSTD_compressBound(in.size()));
  size_t n;
  if (s.content_size) {
    n = ZSTD_compress2(c, out.data(), out.size(), in.data(), in.size());
  } else {
    ZSTD_outBuffer o{out.data(), out.size(), 0};
    size_t pos = 0;
    for (;;) {
      const size_t take = std::min<size_t>(131072, in.size() - pos);
      ZSTD_inBuffer i{in.data() + pos, take, 0};
      const bool end = pos + take == in.size();
      size_t r;
      do {
        r = ZSTD_compressStream2(c, &o, &i, end ? ZSTD_e_end : ZSTD_e_continue);
      } while (!ZSTD_isError(r) && (end ? r != 0 : i.pos < i.size));
      pos += take;
      if (end || ZSTD_isError(r)) break;
    }
    n = o.pos;
  }
  ZSTD_freeCCtx(c);
  out.resize(ZSTD_isError(n) ? 0 : n);
  return out;
}

// Block types and last flags of a frame, walking the block headers: R raw,
// L RLE, C compressed, lower case for the last block.
inline std::string block_kinds(const Bytes& f) {
  const uint8_t d = f[4];
  const int fcs = d >> 6;
  const bool single = d & 32;
  static constexpr int FCS[4] = {0, 2, 4, 8};
  size_t at = 5 + (single ? 0 : 1) + ((single && fcs == 0) ? 1 : FCS[fcs]);
  std::string kinds;
  for (;;) {
    const uint32_t h = f[at] | f[at + 1] << 8 | f[at + 2] << 16;
    const uint32_t type = (h >> 1) & 3, size = h >> 3;
    const char k = "RLC?"[type];
    kinds += (h & 1) ? char(k + 32) : k;
    at += 3 + (type == 1 ? 1 : size);
    if (h & 1) return kinds;
  }
}

// Decodes with libzstd; nothing when it refuses the frame.
inline bool libzstd_decode(const Bytes& frame, size_t limit, Bytes& out) {
  out.assign(limit, 0);
  ZSTD_DCtx* d = ZSTD_createDCtx();
  const size_t n = ZSTD_decompressDCtx(d, out.data(), out.size(), frame.data(), frame.size());
  ZSTD_freeDCtx(d);
  if (ZSTD_isError(n)) return false;
  out.resize(n);
  return true;
}

}  // namespace vorl::test::zstd_frames
