// Test helpers: a correction encoder that records every (type, value) pair and
// a decoder that plays a recording back, checking the types asked for.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "trevane/correction_type.h"

namespace vorl::trevane::test {

struct RecordingEncoder {
  std::vector<std::pair<uint8_t, uint32_t>> items;
  void encode_correction(uint8_t type, uint32_t value) { items.emplace_back(type, value); }
  size_t nonzero() const {
    size_t n = 0;
    for (auto& [t, v] : items) n += v != 0;
    return n;
  }
};

struct ReplayDecoder {
  const std::vector<std::pair<uint8_t, uint32_t>>* items;
  size_t pos = 0;
  bool type_mismatch = false;
  // Past the end every type reads 0, as a coder whose bytes ran out may.
  uint32_t decode_correction(uint8_t type) {
    if (pos >= items->size()) return 0;
    const auto& [t, v] = (*items)[pos++];
    if (t != type) type_mismatch = true;
    return v;
  }
  bool used_up() const { return pos == items->size(); }
};

static_assert(PredictionEncoder<RecordingEncoder>);
static_assert(PredictionDecoder<ReplayDecoder>);

}  // namespace vorl::trevane::test
