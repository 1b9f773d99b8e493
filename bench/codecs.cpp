#include "codecs.h"

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <lz4.h>
#include <lz4frame.h>
#include <lzma.h>
#include <vorl.h>
#include <zlib.h>
#include <sched.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>

#include "bench_util.h"
#include "lib/dense.h"
#include "parallel.h"

namespace bench {

namespace {

// ---------------------------------------------------------------- libvorl

struct VorlLevel {
  const char* name;
  uint32_t level;  // the level number of vorl_compress2
  // The level's caller-buffer export; used while the header has no
  // vorl_compress2.
  int64_t (*compress)(const uint8_t* src, size_t src_len, uint8_t* dst, size_t dst_cap);
};

// One line per level the library has. When include/vorl.h declares
// vorl_compress2, every level number it accepts is measured through it
// instead, named from kVorlLevelNames.
[[maybe_unused]] constexpr VorlLevel kVorlLevels[] = {
    {"default", 0, vorl_compress},
};

[[maybe_unused]] constexpr const char* kVorlLevelNames[] = {"default", "fast", "turbo", "max", "ultra", "cold", "max_long"};

bool vorl_restore(std::span<const uint8_t> src, std::span<uint8_t> dst) {
  int64_t n = vorl_decompress(src.data(), src.size(), dst.data(), dst.size());
  return n >= 0 && static_cast<size_t>(n) == dst.size();
}

#ifdef VORL_BENCH_HAVE_COMPRESS2
// Without the records model: the same footing as the peers. Single-threaded
// unless `threads` is another count than 1.
// With `records` set, the records-aware path (units coded on several threads
// when the record model takes the input).
int64_t vorl_compress_level(uint32_t level, std::span<const uint8_t> src, std::span<uint8_t> dst, int threads = 1,
                            int records = 0) {
  uint8_t* out = nullptr;
  size_t out_len = 0;
  if (vorl_compress2(src.data(), src.size(), level, records, threads, &out, &out_len) != 0) return -1;
  int64_t n = -1;
  if (out_len <= dst.size()) {
    std::memcpy(dst.data(), out, out_len);
    n = static_cast<int64_t>(out_len);
  }
  vorl_free(out, out_len);
  return n;
}

// A level counts as existing when vorl_compress2 takes it and restores a
// small text through it.
bool vorl_level_works(uint32_t level) {
  std::string text;
  for (int i = 0; i < 200; ++i) text += "level probe " + std::to_string(i * 7919 % 1000) + " of the benchmark\n";
  std::span<const uint8_t> src(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  std::vector<uint8_t> packed(vorl_max_compressed_len(src.size()) + 65536);
  int64_t n = vorl_compress_level(level, src, packed);
  if (n < 0) return false;
  std::vector<uint8_t> back(src.size());
  return vorl_restore(std::span<const uint8_t>(packed.data(), static_cast<size_t>(n)), back) &&
         std::memcmp(back.data(), src.data(), src.size()) == 0;
}
#endif


#ifdef VORL_BENCH_HAVE_COMPRESS2
// A parallel form: compressed through vorl_compress2 with more than one
// thread and restored by the unit-parallel decoder, both on n processors.
Codec vorl_parallel_codec(uint32_t level, int n) {
  Codec c;
  c.name = std::string("vorl ") + kVorlLevelNames[level] + " x" + std::to_string(n);
  c.is_vorl = true;
  c.bound = [](size_t len) { return vorl_max_compressed_len(len) + 65536; };
  c.compress = [level, n](std::span<const uint8_t> src, std::span<uint8_t> dst) -> int64_t {
    return on_processors(n, [&] { return vorl_compress_level(level, src, dst, n); });
  };
  c.decompress = [n](std::span<const uint8_t> src, std::span<uint8_t> dst) {
    int64_t got = on_processors(n, [&] { return vorl_decompress_parallel(src.data(), src.size(), dst.data(), dst.size()); });
    return got >= 0 && static_cast<size_t>(got) == dst.size();
  };
  return c;
}
#endif

// ------------------------------------------------------------------- zstd

Codec zstd_codec(int level, bool ultra_long) {
  Codec c;
  c.name = ultra_long ? "zstd --ultra -22 --long" : "zstd -" + std::to_string(level);
  c.bound = [](size_t n) { return ZSTD_compressBound(n); };
  c.compress = [level, ultra_long](std::span<const uint8_t> src, std::span<uint8_t> dst) -> int64_t {
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    if (cctx == nullptr) return -1;
    // As the zstd tool: a content checksum in every frame; --long means
    // long-distance matching over a 128 MiB window.
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, level);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1);
    if (ultra_long) {
      ZSTD_CCtx_setParameter(cctx, ZSTD_c_enableLongDistanceMatching, 1);
      ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, 27);
    }
    size_t n = ZSTD_compress2(cctx, dst.data(), dst.size(), src.data(), src.size());
    ZSTD_freeCCtx(cctx);
    return ZSTD_isError(n) ? -1 : static_cast<int64_t>(n);
  };
  c.decompress = [](std::span<const uint8_t> src, std::span<uint8_t> dst) {
    ZSTD_DCtx* dctx = ZSTD_createDCtx();
    if (dctx == nullptr) return false;
    ZSTD_DCtx_setParameter(dctx, ZSTD_d_windowLogMax, 27);
    size_t n = ZSTD_decompressDCtx(dctx, dst.data(), dst.size(), src.data(), src.size());
    ZSTD_freeDCtx(dctx);
    return !ZSTD_isError(n) && n == dst.size();
  };
  return c;
}

// Contexts kept from call to call, as a library user racing for speed keeps
// them; `reset` drops them before each entry's warm-up.
struct ZstdContexts {
  ZSTD_CCtx* cctx = nullptr;
  ZSTD_DCtx* dctx = nullptr;
  void release() {
    ZSTD_freeCCtx(cctx);
    ZSTD_freeDCtx(dctx);
    cctx = nullptr;
    dctx = nullptr;
  }
  ~ZstdContexts() { release(); }
};
thread_local ZstdContexts zstd_contexts;

// libzstd as a library user calls it for speed: one-shot frames without a
// content checksum (the frame still records the content size), through
// contexts that are reused.
Codec zstd_library_codec(int level) {
  Codec c;
  c.name = "zstd -" + std::to_string(level) + " (no checksum)";
  c.reset = [] { zstd_contexts.release(); };
  c.bound = [](size_t n) { return ZSTD_compressBound(n); };
  c.compress = [level](std::span<const uint8_t> src, std::span<uint8_t> dst) -> int64_t {
    ZstdContexts& z = zstd_contexts;
    if (z.cctx == nullptr && (z.cctx = ZSTD_createCCtx()) == nullptr) return -1;
    size_t n = ZSTD_compressCCtx(z.cctx, dst.data(), dst.size(), src.data(), src.size(), level);
    return ZSTD_isError(n) ? -1 : static_cast<int64_t>(n);
  };
  c.decompress = [](std::span<const uint8_t> src, std::span<uint8_t> dst) {
    ZstdContexts& z = zstd_contexts;
    if (z.dctx == nullptr && (z.dctx = ZSTD_createDCtx()) == nullptr) return false;
    size_t n = ZSTD_decompressDCtx(z.dctx, dst.data(), dst.size(), src.data(), src.size());
    return !ZSTD_isError(n) && n == dst.size();
  };
  return c;
}

// -------------------------------------------------------------------- lz4

// The lz4 tool's frame: 4 MiB linked blocks with a content checksum.
LZ4F_preferences_t lz4_preferences() {
  LZ4F_preferences_t p;
  std::memset(&p, 0, sizeof p);
  p.frameInfo.blockSizeID = LZ4F_max4MB;
  p.frameInfo.blockMode = LZ4F_blockLinked;
  p.frameInfo.contentChecksumFlag = LZ4F_contentChecksumEnabled;
  p.compressionLevel = 1;
  return p;
}

struct Lz4Context {
  LZ4F_dctx* dctx = nullptr;
  void release() {
    LZ4F_freeDecompressionContext(dctx);
    dctx = nullptr;
  }
  ~Lz4Context() { release(); }
};
thread_local Lz4Context lz4_context;

Codec lz4_codec() {
  Codec c;
  c.name = "lz4 -1";
  c.reset = [] { lz4_context.release(); };
  c.bound = [](size_t n) {
    LZ4F_preferences_t p = lz4_preferences();
    return LZ4F_compressFrameBound(n, &p);
  };
  c.compress = [](std::span<const uint8_t> src, std::span<uint8_t> dst) -> int64_t {
    LZ4F_preferences_t p = lz4_preferences();
    p.frameInfo.contentSize = src.size();
    size_t n = LZ4F_compressFrame(dst.data(), dst.size(), src.data(), src.size(), &p);
    return LZ4F_isError(n) ? -1 : static_cast<int64_t>(n);
  };
  c.decompress = [](std::span<const uint8_t> src, std::span<uint8_t> dst) {
    // One context per thread, kept from call to call as the lz4 tool keeps
    // one for all its frames: the context's two 4 MiB block buffers would
    // otherwise be allocated and faulted in anew for every frame, which costs
    // more than decoding a few MiB. `reset` drops it before each entry's
    // warm-up, whose peak memory therefore includes it.
    Lz4Context& context = lz4_context;
    if (context.dctx == nullptr && LZ4F_isError(LZ4F_createDecompressionContext(&context.dctx, LZ4F_VERSION)))
      return false;
    LZ4F_dctx* dctx = context.dctx;
    LZ4F_resetDecompressionContext(dctx);
    // The whole output stays in place: the decoder may keep its window there
    // instead of copying it aside.
    LZ4F_decompressOptions_t options;
    std::memset(&options, 0, sizeof options);
    options.stableDst = 1;
    size_t in_pos = 0, out_pos = 0;
    bool ok = false;
    while (true) {
      size_t in_len = src.size() - in_pos, out_len = dst.size() - out_pos;
      size_t hint = LZ4F_decompress(dctx, dst.data() + out_pos, &out_len, src.data() + in_pos, &in_len, &options);
      if (LZ4F_isError(hint)) break;
      in_pos += in_len;
      out_pos += out_len;
      if (hint == 0) {
        ok = in_pos == src.size() && out_pos == dst.size();
        break;
      }
      if (in_len == 0 && out_len == 0) break;  // no progress: truncated input or full output
    }
    return ok;
  };
  return c;
}

// lz4's block functions, as a library user who picks lz4 for speed calls
// them: no frame, no checksum, the caller keeps the lengths.
Codec lz4_block_codec() {
  Codec c;
  c.name = "lz4 (block)";
  c.bound = [](size_t n) { return static_cast<size_t>(LZ4_compressBound(static_cast<int>(n))); };
  c.compress = [](std::span<const uint8_t> src, std::span<uint8_t> dst) -> int64_t {
    if (src.size() > LZ4_MAX_INPUT_SIZE) return -1;
    int n = LZ4_compress_default(reinterpret_cast<const char*>(src.data()), reinterpret_cast<char*>(dst.data()),
                                 static_cast<int>(src.size()), static_cast<int>(std::min<size_t>(dst.size(), INT32_MAX)));
    return n > 0 || src.empty() ? static_cast<int64_t>(n) : -1;
  };
  c.decompress = [](std::span<const uint8_t> src, std::span<uint8_t> dst) {
    int n = LZ4_decompress_safe(reinterpret_cast<const char*>(src.data()), reinterpret_cast<char*>(dst.data()),
                                static_cast<int>(src.size()), static_cast<int>(dst.size()));
    return n >= 0 && static_cast<size_t>(n) == dst.size();
  };
  return c;
}

// --------------------------------------------------------------------- xz

Codec xz_codec() {
  Codec c;
  c.name = "xz -9e";
  c.bound = [](size_t n) { return lzma_stream_buffer_bound(n); };
  c.compress = [](std::span<const uint8_t> src, std::span<uint8_t> dst) -> int64_t {
    size_t pos = 0;
    lzma_ret r = lzma_easy_buffer_encode(9 | LZMA_PRESET_EXTREME, LZMA_CHECK_CRC64, nullptr, src.data(), src.size(),
                                         dst.data(), &pos, dst.size());
    return r == LZMA_OK ? static_cast<int64_t>(pos) : -1;
  };
  c.decompress = [](std::span<const uint8_t> src, std::span<uint8_t> dst) {
    uint64_t memlimit = UINT64_MAX;
    size_t in_pos = 0, out_pos = 0;
    lzma_ret r = lzma_stream_buffer_decode(&memlimit, 0, nullptr, src.data(), &in_pos, src.size(), dst.data(), &out_pos,
                                           dst.size());
    return r == LZMA_OK && out_pos == dst.size();
  };
  return c;
}

// ----------------------------------------------------------------- brotli

// The brotli tool's window: 24 bits, lowered while the input fits a smaller
// one.
int brotli_window(size_t n) {
  int lgwin = 24;
  while (lgwin > BROTLI_MIN_WINDOW_BITS && ((size_t{1} << (lgwin - 1)) - 16) >= n) --lgwin;
  return lgwin;
}

Codec brotli_codec() {
  Codec c;
  c.name = "brotli -11";
  c.bound = [](size_t n) { return BrotliEncoderMaxCompressedSize(n) + 1024; };
  c.compress = [](std::span<const uint8_t> src, std::span<uint8_t> dst) -> int64_t {
    size_t n = dst.size();
    if (!BrotliEncoderCompress(11, brotli_window(src.size()), BROTLI_MODE_GENERIC, src.size(), src.data(), &n,
                               dst.data()))
      return -1;
    return static_cast<int64_t>(n);
  };
  c.decompress = [](std::span<const uint8_t> src, std::span<uint8_t> dst) {
    size_t n = dst.size();
    return BrotliDecoderDecompress(src.size(), src.data(), &n, dst.data()) == BROTLI_DECODER_RESULT_SUCCESS &&
           n == dst.size();
  };
  return c;
}

// ---------------------------------------------------------------- deflate

Codec deflate_codec() {
  Codec c;
  c.name = "deflate -6";
  c.bound = [](size_t n) { return static_cast<size_t>(compressBound(static_cast<uLong>(n))); };
  c.compress = [](std::span<const uint8_t> src, std::span<uint8_t> dst) -> int64_t {
    uLongf n = static_cast<uLongf>(dst.size());
    if (compress2(dst.data(), &n, src.data(), static_cast<uLong>(src.size()), 6) != Z_OK) return -1;
    return static_cast<int64_t>(n);
  };
  c.decompress = [](std::span<const uint8_t> src, std::span<uint8_t> dst) {
    uLongf n = static_cast<uLongf>(dst.size());
    return uncompress(dst.data(), &n, src.data(), static_cast<uLong>(src.size())) == Z_OK && n == dst.size();
  };
  return c;
}

}  // namespace

std::vector<Codec> vorl_codecs() {
  std::vector<Codec> out;
  auto add = [&](const std::string& name, std::function<int64_t(std::span<const uint8_t>, std::span<uint8_t>)> fn) {
    Codec c;
    c.name = "vorl " + name;
    c.is_vorl = true;
    c.bound = [](size_t n) { return vorl_max_compressed_len(n) + 65536; };
    c.compress = std::move(fn);
    c.decompress = vorl_restore;
    out.push_back(std::move(c));
  };
#ifdef VORL_BENCH_HAVE_COMPRESS2
  for (uint32_t level = 0; level < std::size(kVorlLevelNames); ++level) {
    if (!vorl_level_works(level)) continue;
    add(kVorlLevelNames[level], [level](std::span<const uint8_t> src, std::span<uint8_t> dst) {
      return vorl_compress_level(level, src, dst);
    });
  }
#else
  for (const VorlLevel& l : kVorlLevels) {
    auto fn = l.compress;
    add(l.name, [fn](std::span<const uint8_t> src, std::span<uint8_t> dst) {
      return fn(src.data(), src.size(), dst.data(), dst.size());
    });
  }
#endif
#ifdef VORL_BENCH_HAVE_COMPRESS2
  // max and max_long with the records flag: line-oriented text taken by the
  // record model is stored as record images in units; other input takes the
  // level's parallel path. Processor time of all threads.
  for (uint32_t level : {3u, 6u}) {
    if (!vorl_level_works(level)) continue;
    add(std::string(kVorlLevelNames[level]) + " records", [level](std::span<const uint8_t> src, std::span<uint8_t> dst) {
      return vorl_compress_level(level, src, dst, 1, 1);
    });
  }
#endif
  // The object store's dense max path is internal (no export reaches it): it
  // is called directly, on 4 workers, and is the one row that uses several
  // threads. Up to 8 MiB it is max_long on the calling thread; larger inputs
  // take the pipeline. Its speed is still input over processor time, all
  // threads added up.
  add("max dense (4 threads)", [](std::span<const uint8_t> src, std::span<uint8_t> dst) -> int64_t {
    std::vector<uint8_t> packed;
    const size_t saved = vorl::THREADS.exchange(4);
    vorl::compress_into_max_dense(src, packed);
    vorl::THREADS = saved;
    if (packed.size() > dst.size()) return -1;
    std::memcpy(dst.data(), packed.data(), packed.size());
    return static_cast<int64_t>(packed.size());
  });
  return out;
}

std::vector<Codec> vorl_parallel_codecs() {
  std::vector<Codec> out;
#ifdef VORL_BENCH_HAVE_COMPRESS2
  int n = parallel_threads();
  if (n < 2) return out;
  std::vector<Codec> single = vorl_codecs();
  // The levels that have parallel exports of their own: default, max, ultra.
  for (uint32_t level : {0u, 3u, 4u}) {
    auto one = std::find_if(single.begin(), single.end(),
                            [&](const Codec& c) { return c.name == std::string("vorl ") + kVorlLevelNames[level]; });
    if (one == single.end()) continue;
    out.push_back(*one);
    out.push_back(vorl_parallel_codec(level, n));
  }
#endif
  return out;
}

int parallel_threads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::min(4, CPU_COUNT(&set));
}

std::vector<Codec> peer_codecs() {
  std::vector<Codec> out;
  for (int level : {1, 3, 9, 19}) out.push_back(zstd_codec(level, false));
  out.push_back(zstd_codec(22, true));
  out.push_back(zstd_library_codec(1));
  out.push_back(zstd_library_codec(3));
  out.push_back(lz4_codec());
  out.push_back(lz4_block_codec());
  out.push_back(xz_codec());
  out.push_back(brotli_codec());
  out.push_back(deflate_codec());
  return out;
}

std::string peer_of(const std::string& codec) {
  if (codec == "vorl default" || codec == "vorl fast" || codec == "vorl turbo") return "lz4 (block)";
  if (codec == "vorl max" || codec == "vorl max_long" || codec.rfind("vorl max dense", 0) == 0)
    return "zstd -3 (no checksum)";
  if (codec == "vorl ultra") return "zstd -19";
  return "";
}

std::string library_versions() {
  uint32_t b = BrotliEncoderVersion();
  return std::string("libvorl ") + vorl_version() + ", zstd " + ZSTD_versionString() + ", lz4 " +
         LZ4_versionString() + ", xz " + lzma_version_string() + ", brotli " + std::to_string(b >> 24) + "." +
         std::to_string((b >> 12) & 0xfff) + "." + std::to_string(b & 0xfff) + ", zlib " + zlibVersion();
}

}  // namespace bench
