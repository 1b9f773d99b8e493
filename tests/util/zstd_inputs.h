// Seeded inputs for the committed zstd producer fixtures
// (scripts/make-zstd-fixtures.sh writes frames of them; the tests rebuild
// them from the seed). Self-contained: the producer driver includes it too.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vorl::test::zstd_inputs {

// Styles: 0 text of a fixed vocabulary with random stretches; 1 the same
// with long copies of earlier stretches (up to 3 MiB back) making up most
// of the data, so that large inputs give small frames and far matches.
inline std::vector<uint8_t> make(uint64_t seed, int style, size_t n) {
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 12345;
  auto next = [&x]() {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    return x >> 33;
  };
  std::vector<std::string> words;
  uint64_t v = 99;
  for (int i = 0; i < 256; ++i) {
    std::string w;
    v = v * 6364136223846793005ull + 1442695040888963407ull;
    const size_t len = 2 + (v >> 40) % 8;
    for (size_t k = 0; k < len; ++k) {
      v = v * 6364136223846793005ull + 1442695040888963407ull;
      w += char('a' + (v >> 40) % 26);
    }
    words.push_back(w);
  }
  std::vector<uint8_t> out;
  out.reserve(n);
  while (out.size() < n) {
    const uint64_t pick = next() % 8;
    if (style == 1 && pick < 5 && out.size() > 65536) {
      const size_t far = 1000 + next() % std::min<size_t>(out.size() - 1000, 3 << 20);
      const size_t len = 1000 + next() % 30000;
      const size_t from = out.size() - far;
      for (size_t i = 0; i < len && out.size() < n; ++i) out.push_back(out[from + i]);
    } else if (pick < 6) {
      const size_t len = 200 + next() % 3000;
      for (size_t i = 0; i < len && out.size() < n;) {
        const std::string& w = words[next() % words.size()];
        for (char c : w) out.push_back(uint8_t(c));
        out.push_back(next() % 13 == 0 ? '\n' : ' ');
        i += w.size() + 1;
      }
    } else {
      const size_t len = 50 + next() % 700;
      for (size_t i = 0; i < len; ++i) out.push_back(uint8_t(next()));
    }
  }
  out.resize(n);
  return out;
}

}  // namespace vorl::test::zstd_inputs
