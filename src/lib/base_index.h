// The index of a base that base envelopes are coded against, and the choice
// of the base region each unit of a target gets as history.
//
// The index holds the base's sparse anchors; a unit's region is chosen by a
// vote of the unit's own anchors whose hashes also occur in the base: each
// points at the 4 MiB bucket of the base that holds the same content, and
// the region is the span of buckets with the most votes. The object store
// builds the index once per base and shares it between its puts.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "ldm.h"

namespace vorl {

// No region reaches into the base's last 64 bytes; the envelope's reader
// refuses one that does.
inline constexpr uint64_t BASE_TAIL = 64;

// All sparse anchors of a base as (hash, position), sorted by hash then
// position. Immutable once built; may be shared by concurrent compressions.
struct BaseIndex {
  std::vector<ldm::Anchor> entries;
  static BaseIndex build(std::span<const uint8_t> base);
};

// A region [start, end) of the base.
struct BaseRegion {
  uint64_t start = 0;
  uint64_t end = 0;
  bool operator==(const BaseRegion&) const = default;
};

// The region that the unit [s, s + u) of the target gets in a base of
// base_len bytes, given the base's index and the unit's own anchors.
BaseRegion choose_region(std::span<const ldm::Anchor> index, uint64_t base_len, uint64_t s, uint64_t u,
                         std::span<const ldm::Anchor> unit_anchors);

}  // namespace vorl
