// A stand-in record model for tests: text made of doubled bytes ("aabbcc")
// has the image "VOVURAR1" followed by every other byte; any other text has
// no image. Doubled random letters compress far better halved, so the records
// test says yes on them and no on everything else.
#pragma once

#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "record/model.h"
#include "test_hooks.h"

namespace vorl::test {

inline std::optional<std::vector<uint8_t>> doubled_transform(std::span<const uint8_t> text) {
  if (text.empty() || text.size() % 2 != 0) return std::nullopt;
  std::vector<uint8_t> image = {'V', 'O', 'V', 'U', 'R', 'A', 'R', '1'};
  for (size_t i = 0; i < text.size(); i += 2) {
    if (text[i] != text[i + 1]) return std::nullopt;
    image.push_back(text[i]);
  }
  return image;
}

inline Status<> doubled_inverse(std::span<const uint8_t> image, std::vector<uint8_t>& out) {
  out.clear();
  if (image.size() < 8 || std::memcmp(image.data(), "VOVURAR1", 8) != 0) {
    return CodecError::corrupted("record image: magic");
  }
  for (size_t i = 8; i < image.size(); ++i) {
    out.push_back(image[i]);
    out.push_back(image[i]);
  }
  return OK;
}

inline const record::TestModel DOUBLED_MODEL{doubled_transform, doubled_inverse};

// Installs the stand-in for the lifetime of the scope.
struct DoubledModelScope {
  DoubledModelScope() { record::set_test_model(&DOUBLED_MODEL); }
  ~DoubledModelScope() { record::set_test_model(nullptr); }
};

// n bytes (n even) of random lowercase letters, each written twice.
inline std::vector<uint8_t> doubled_letters(size_t n, uint64_t seed) {
  std::vector<uint8_t> out(n);
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 3;
  for (size_t i = 0; i + 1 < n; i += 2) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    out[i] = out[i + 1] = uint8_t('a' + (x >> 33) % 26);
  }
  return out;
}

}  // namespace vorl::test
