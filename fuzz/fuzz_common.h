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

// Runs f() and fails, naming `what`, when it took longer than the input of
// n bytes allows or raised the allocator's live bytes by more.
template <class F>
auto within_cost(size_t n, const char* what, F&& f) {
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
  if (took > allowed_seconds(n) || grew > allowed_bytes(n)) {
    std::fprintf(stderr, "%s: %.3f s and %zu bytes for %zu input bytes\n", what, took, grew, n);
    fail("a length query cost more than its input allows");
  }
  return result;
}

}  // namespace vorl::fuzz
