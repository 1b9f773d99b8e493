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

}  // namespace vorl::fuzz
