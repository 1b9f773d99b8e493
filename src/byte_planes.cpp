/*
 * Regroups fixed-width elements into byte planes and back, and estimates the planes' entropy-coded
 * size from a sample. Widths 2, 4 and 8 use templates with a constant inner bound, width 1 is a
 * plain copy, and other widths take a generic loop of the same layout. Nothing is kept between
 * calls.
 */
#include "byte_planes.h"

#include <array>
#include <cmath>
#include <cstring>

namespace vorl::planes {

namespace {

// Byte i of element e goes to dst[i * n + e]: with W = 2 and n = 3, element 1 (source bytes 2 and
// 3) lands at 1 and 4.
template <size_t W>
void split_fixed(const uint8_t* src, size_t n, uint8_t* dst) {
  for (size_t e = 0; e < n; e++) {
    uint8_t v[W];
    std::memcpy(v, src + e * W, W);
    for (size_t i = 0; i < W; i++) dst[i * n + e] = v[i];
  }
}

template <size_t W>
void join_fixed(const uint8_t* src, size_t n, uint8_t* dst) {
  for (size_t e = 0; e < n; e++) {
    uint8_t v[W];
    for (size_t i = 0; i < W; i++) v[i] = src[i * n + e];
    std::memcpy(dst + e * W, v, W);
  }
}

}  // namespace

void split(std::span<const uint8_t> data, size_t width, std::vector<uint8_t>& out) {
  const size_t n = data.size() / width;
  const size_t at = out.size();
  out.resize(at + n * width);
  // Taken after the resize, which may move the buffer; for the same reason data must not view
  // out's own storage.
  uint8_t* dst = out.data() + at;
  switch (width) {
    case 1: if (n) std::memcpy(dst, data.data(), n); return;
    case 2: split_fixed<2>(data.data(), n, dst); return;
    case 4: split_fixed<4>(data.data(), n, dst); return;
    case 8: split_fixed<8>(data.data(), n, dst); return;
    default:
      for (size_t e = 0; e < n; e++)
        for (size_t i = 0; i < width; i++) dst[i * n + e] = data[e * width + i];
  }
}

std::optional<std::vector<uint8_t>> join(std::span<const uint8_t> planes, size_t width) {
  if (width == 0 || planes.size() % width != 0) return std::nullopt;
  const size_t n = planes.size() / width;
  std::vector<uint8_t> out(planes.size());
  switch (width) {
    case 1: if (n) std::memcpy(out.data(), planes.data(), n); break;
    case 2: join_fixed<2>(planes.data(), n, out.data()); break;
    case 4: join_fixed<4>(planes.data(), n, out.data()); break;
    case 8: join_fixed<8>(planes.data(), n, out.data()); break;
    default:
      for (size_t e = 0; e < n; e++)
        for (size_t i = 0; i < width; i++) out[e * width + i] = planes[i * n + e];
  }
  return out;
}

double plane_bits(std::span<const uint8_t> data, size_t width) {
  const size_t n = data.size() / width;
  const size_t step = n >= 65536 ? n / 65536 : 1;
  // Rounding up still keeps the last index in range: n = 200000 gives step 3 and 66667 samples,
  // the last at element 199998.
  const size_t samples = (n + step - 1) / step;
  const double s = double(samples);
  double total = 0.0;
  for (size_t p = 0; p < width; p++) {
    std::array<uint32_t, 256> counts{};
    const size_t stride = width * step;
    for (size_t k = 0, at = p; k < samples; k++, at += stride) counts[data[at]]++;
    double acc = -0.0;
    for (uint32_t c : counts) {
      if (c == 0) continue;
      const double cd = double(c);
      acc = acc - cd * std::log2(cd / s);
    }
    // With no whole element this is 0 / 0, hence the NaN.
    total += acc / s;
  }
  return total * double(n);
}

}  // namespace vorl::planes
