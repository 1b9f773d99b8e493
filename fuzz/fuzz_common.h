// Shared pieces of the fuzz targets: the fixed base that the base-envelope
// targets and their seeds use, and small helpers for splitting one fuzz input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include <sanitizer/allocator_interface.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace vorl::fuzz {

// The base every base-envelope input is decoded against: 48 KiB of text-like
// bytes with repeats, the same in every process (seeds are deltas against it).
inline const std::vector<uint8_t>& fixed_base() {
  static const std::vector<uint8_t> base = [] {
    static const char* words[] = {"alpha ", "beta ", "gamma ", "delta ", "epsilon ", "zeta\n", "eta ", "theta, ",
                                  "iota ",  "kappa ", "lambda ", "mu ",  "nu ",      "xi\n",   "omicron ", "pi "};
    std::vector<uint8_t> b;
    uint64_t x = 0x9E3779B97F4A7C15ull;
    while (b.size() < 49152) {
      x = x * 6364136223846793005ull + 1442695040888963407ull;
      const char* w = words[(x >> 59) & 15];
      b.insert(b.end(), w, w + std::strlen(w));
      if (((x >> 40) & 63) == 0) {
        for (int i = 0; i < 16; ++i) b.push_back(uint8_t(x >> (i * 3)));
      }
    }
    b.resize(49152);
    return b;
  }();
  return base;
}

// An input read as a record and the plain data it is read against: a 2-byte
// record length L (little-endian), L record bytes (cut to what the input
// holds), then the plain data. Nothing for an input of under 2 bytes.
struct RecordInput {
  std::span<const uint8_t> record, plain;
};
inline std::optional<RecordInput> record_input(const uint8_t* data, size_t size) {
  if (size < 2) return std::nullopt;
  const size_t len = std::min<size_t>(size - 2, size_t(data[0]) | size_t(data[1]) << 8);
  return RecordInput{{data + 2, len}, {data + 2 + len, size - 2 - len}};
}

// Stops the process the way libFuzzer reports a crash, with a message.
[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
  std::abort();
}

inline void check(bool ok, const char* what) {
  if (!ok) fail(what);
}

// What one call may cost for an input of n bytes: a query that only reads
// headers and recipes decodes at most what those bytes code (a block of
// 256 KiB in a few tens of bytes), never what a length inside them states.
// The bounds leave room for the sanitizers' slowness and a busy machine;
// gigabytes or seconds taken on a stated length pass them by far.
inline size_t allowed_bytes(size_t n) { return (size_t(32) << 20) + n * 4096; }
inline double allowed_seconds(size_t n) { return 0.25 + double(n) * 50e-6; }

namespace detail {
inline std::atomic<bool> WATCHING{false};
inline std::atomic<size_t> PEAK{0};
inline void on_malloc(const volatile void*, size_t) {
  if (!WATCHING.load(std::memory_order_relaxed)) return;
  const size_t now = __sanitizer_get_current_allocated_bytes();
  size_t peak = PEAK.load(std::memory_order_relaxed);
  while (now > peak && !PEAK.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}
}  // namespace detail

// What one call took: its result, its wall time and how far it raised the
// allocator's live bytes at their peak.
template <class R>
struct Cost {
  R result;
  double seconds;
  size_t grew;
};

template <class F>
auto measured(F&& f) -> Cost<decltype(f())> {
  static const bool hooked = [] {
    __sanitizer_install_malloc_and_free_hooks(detail::on_malloc, nullptr);
    return true;
  }();
  (void)hooked;
  const size_t before = __sanitizer_get_current_allocated_bytes();
  detail::PEAK.store(before);
  detail::WATCHING.store(true);
  const auto start = std::chrono::steady_clock::now();
  auto result = f();
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  detail::WATCHING.store(false);
  const size_t grew = detail::PEAK.load() - std::min(before, detail::PEAK.load());
  return {std::move(result), took, grew};
}

// Runs f() and fails, naming `what`, when it took longer than the input of
// n bytes allows or raised the allocator's live bytes by more.
template <class F>
auto within_cost(size_t n, const char* what, F&& f) {
  auto c = measured(f);
  if (c.seconds > allowed_seconds(n) || c.grew > allowed_bytes(n)) {
    std::fprintf(stderr, "%s: %.3f s and %zu bytes for %zu input bytes\n", what, c.seconds, c.grew, n);
    fail("a length query cost more than its input allows");
  }
  return c.result;
}

// What a restore of an input of n bytes may cost when it writes, or is given
// room for, `out` bytes: the working memory of the level that wrote it (a
// few MiB for the block levels; a context-mixing model of up to 352 MiB for
// each cold chunk in flight), about three times the output or the room, a
// small multiple of the input, and a constant. Its time grows with the
// output, never with a length the input states; the rates leave room for
// the sanitizers (the cold model decodes some tens of KB a second there).
struct RestoreAllowance {
  size_t bytes;
  double seconds;
};
inline RestoreAllowance restore_allowance(std::span<const uint8_t> in, uint64_t out) {
  static const char COLD[] = "VORLCOLD";
  const bool cold = std::search(in.begin(), in.end(), COLD, COLD + 8) != in.end();
  const uint64_t capped = std::min<uint64_t>(out, uint64_t(1) << 40);
  // Cold chunks decode on min(processors, physical memory / 800 MiB)
  // workers, one model each.
  const size_t workers = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
  const size_t working = cold ? workers * (size_t(360) << 20) : (size_t(16) << 20);
  const size_t bytes = working + 3 * size_t(capped) + 16 * in.size() + (size_t(32) << 20);
  // Setting up a cold model (zero-filled tables of 22 MiB and more) takes a
  // good part of a second under the sanitizers whatever the output.
  const double per_byte = cold ? 20e-6 : 100e-9;
  return {bytes, (cold ? 3.0 : 1.0) + double(in.size()) * 100e-6 + double(capped) * per_byte};
}

// Whether the restores of an input would run the context-mixing decoder over
// more than 128 KiB: it restores about 1 MB/s in an optimised build and some
// fifty times slower instrumented, so that a forged table naming a few
// hundred KiB costs seconds a run and stalls the search. The length query is
// still checked on such an input.
inline bool cold_too_slow(std::span<const uint8_t> in, int64_t declared) {
  static const char COLD[] = "VORLCOLD";
  return declared > (int64_t(1) << 17) && std::search(in.begin(), in.end(), COLD, COLD + 8) != in.end();
}

// Runs the restore f() and fails, naming `what`, when it cost more than an
// input `in` restored into `out` bytes of output or room allows.
template <class F>
auto within_restore_cost(std::span<const uint8_t> in, uint64_t out, const char* what, F&& f) {
  auto c = measured(f);
  const RestoreAllowance a = restore_allowance(in, out);
  if (c.seconds > a.seconds || c.grew > a.bytes) {
    std::fprintf(stderr, "%s: %.3f s and %zu bytes for %zu input bytes and %llu of output or room\n", what,
                 c.seconds, c.grew, in.size(), static_cast<unsigned long long>(out));
    fail("a restore cost more than its input and its room allow");
  }
  return c.result;
}

}  // namespace vorl::fuzz
