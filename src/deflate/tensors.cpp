/*
 * Opens safetensors data as byte planes and picks the way a delta pair is opened. open_against
 * makes one Budget and one Builder, hands them to the safetensors or zip opener when both inputs
 * are of that kind, and turns the resulting Parts into an Opened. Any other pair goes to
 * open_with, which looks at the data alone under the same total.
 */
#include "deflate/tensors.h"

#include <map>
#include <vector>

#include "deflate/zip.h"
#include "safetensors.h"

namespace vorl::deflate {

namespace {

constexpr uint64_t MIN_TENSOR = 64;

bool zip_head(std::span<const uint8_t> d) {
  return d.size() >= 30 && d[0] == 0x50 && d[1] == 0x4B && d[2] == 0x03 && d[3] == 0x04;
}

}  // namespace

std::optional<Parts> open_safetensors_against(std::span<const uint8_t> data,
                                              std::optional<std::span<const uint8_t>> base, Builder& b) {
  // An unreadable base leaves the map empty, and each tensor is then opened alone.
  std::map<std::vector<uint8_t>, safetensors::Tensor> base_map;
  if (base) {
    if (auto base_tensors = safetensors::tensors(*base)) {
      for (auto& t : *base_tensors) base_map[t.name] = std::move(t);
    }
  }
  const std::optional<std::vector<safetensors::Tensor>> tensors = safetensors::tensors(data);
  if (!tensors) return std::nullopt;
  std::vector<uint8_t> x, planes;
  for (const safetensors::Tensor& t : *tensors) {
    if (b.given_up()) return std::nullopt;
    const uint64_t s = t.end - t.start;
    const uint32_t w = t.width;
    if (s < MIN_TENSOR || s % w != 0) continue;
    const std::span<const uint8_t> bytes = data.subspan(size_t(t.start), size_t(s));
    const auto it = base_map.find(t.name);
    if (it != base_map.end() && it->second.width == w && it->second.end - it->second.start == s) {
      const uint8_t* other = base->data() + it->second.start;
      x.assign(bytes.begin(), bytes.end());
      for (size_t k = 0; k < x.size(); ++k) x[k] ^= other[k];
      // An equal estimate keeps the tensor's own bytes, so the base is referred to only when it
      // helps.
      if (safetensors::plane_bits(bytes, w) > safetensors::plane_bits(x, w)) {
        planes.clear();
        safetensors::split(x, w, planes);
        b.planes(data, t.start, t.end, uint8_t(w), planes, it->second.start);
        continue;
      }
    }
    // One-byte values have a single plane, so without a gain from the base they stay as they are.
    if (w == 1) continue;
    planes.clear();
    safetensors::split(bytes, w, planes);
    b.planes(data, t.start, t.end, uint8_t(w), planes, std::nullopt);
  }
  return b.into_parts(data, data.size());
}

std::optional<Opened> open_against(std::span<const uint8_t> data, std::span<const uint8_t> base,
                                   const InnerCodec& inner) {
  std::optional<Parts> parts;
  const uint64_t total = opening_budget(data.size(), OPEN_FOR_DELTA);
  Budget budget(total, inner);
  Builder b(0, false, budget);
  if (safetensors::is_safetensors(data) && safetensors::is_safetensors(base)) {
    parts = open_safetensors_against(data, base, b);
  } else if (zip_head(data) && zip_head(base)) {
    parts = open_zip_against(data, base, b);
  } else {
    return open_with(data, false, inner, total);
  }
  // A spent budget voids even Parts that were built.
  if (!parts || budget.spent()) return std::nullopt;
  return opened(std::move(*parts));
}

}  // namespace vorl::deflate
