// JPEG files made at test time by libjpeg-turbo's cjpeg from images written
// here, with helpers to patch and splice them. Results are cached per process
// by their arguments, so many tests can share one file without re-running
// the producer.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "util/testutil.h"

namespace vorl::test::jpeg_fixture {

// A photograph-like picture: smooth gradients, a few discs and soft noise;
// grey (P5) or colour (P6) PPM/PGM bytes. Deterministic for a given seed.
inline Bytes ppm(size_t w, size_t h, bool grey = false, uint64_t seed = 1) {
  std::string head = std::string(grey ? "P5\n" : "P6\n") + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
  Bytes out(head.begin(), head.end());
  const size_t ch = grey ? 1 : 3;
  out.reserve(out.size() + w * h * ch);
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  const double cx = double(w) * 0.37, cy = double(h) * 0.61, rad = double(std::min(w, h)) * 0.3 + 1;
  for (size_t y = 0; y < h; ++y) {
    for (size_t i = 0; i < w; ++i) {
      x = x * 6364136223846793005ull + 1442695040888963407ull;
      const int noise = int((x >> 59) & 15) - 8;
      const double dx = double(i) - cx, dy = double(y) - cy;
      const bool disc = dx * dx + dy * dy < rad * rad;
      for (size_t c = 0; c < ch; ++c) {
        double v = 128 + 90 * std::sin(double(i) * (0.031 + 0.01 * double(c)) + double(seed)) *
                             std::cos(double(y) * (0.023 + 0.007 * double(c)));
        if (disc) v = 255 - v * 0.6;
        if (((i / 23) + (y / 17)) % 7 == 0) v += 40;
        v += noise;
        out.push_back(uint8_t(std::clamp(v, 0.0, 255.0)));
      }
    }
  }
  return out;
}

// cjpeg with the given arguments over ppm(w, h, grey, seed).
inline Bytes cjpeg(const std::string& args, size_t w, size_t h, bool grey = false, uint64_t seed = 1) {
  static std::map<std::string, Bytes> cache;
  const std::string key = args + "|" + std::to_string(w) + "x" + std::to_string(h) + (grey ? "g" : "c") +
                          std::to_string(seed);
  auto it = cache.find(key);
  if (it != cache.end()) return it->second;
  Bytes out = run_filter("cjpeg " + args, ppm(w, h, grey, seed));
  cache.emplace(key, out);
  return out;
}

// Runs a libjpeg-turbo tool (jpegtran, wrjpgcom ...) over JPEG bytes.
inline Bytes tool(const std::string& command, const Bytes& jpeg) { return run_filter(command, jpeg); }

// The offset of the first marker FF code at or after `from`, or npos.
inline size_t find_marker(const Bytes& j, uint8_t code, size_t from = 2) {
  for (size_t i = from; i + 1 < j.size(); ++i) {
    if (j[i] == 0xFF && j[i + 1] == code) return i;
  }
  return std::string::npos;
}

// A copy with `seg` (a whole marker segment) inserted at offset `at`.
inline Bytes splice(const Bytes& j, size_t at, const Bytes& seg) {
  Bytes out(j.begin(), j.begin() + at);
  out.insert(out.end(), seg.begin(), seg.end());
  out.insert(out.end(), j.begin() + at, j.end());
  return out;
}

}  // namespace vorl::test::jpeg_fixture
