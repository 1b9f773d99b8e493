// The base envelope: a target stored as a delta against a base buffer that
// the decoder already holds.
//
//   "VORLBASE"
//   base checksum     u32 LE: sum16 of the whole base
//   base length       u32 LE: its low 32 bits (with the checksum, the base's
//                     64-bit identity)
//   count             LEB128 (64-bit reader)
//   count x { region offset, region length (at most 96 MiB),
//             raw length (at most 32 MiB), payload length }   LEB128 each
//   payloads          concatenated in unit order, nothing after
//
// The target is cut into units of 32 MiB. Each unit is coded at the max level
// with long-distance matching, with one region of the base in front of it as
// history; its payload is a block stream of the unit's bytes alone, whose
// matches may reach into the region. The region is chosen by a vote of
// sparse anchors: anchors of the unit whose hashes also occur in the base
// point at the 4 MiB buckets of the base that hold the same content
// (lib/base_index.h).
//
// The writer and the reader are here; lib/base_delta.h holds the entry points
// that code any target against a base, containers through their plain data,
// and restore what they wrote.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "error.h"
#include "lib/base_index.h"

namespace vorl {

inline constexpr size_t BASE_UNIT = 33554432;
inline constexpr uint64_t BASE_REGION_MAX = 100663296;

// One unit of a parsed base envelope, borrowed from the envelope's bytes.
struct BaseUnit {
  std::span<const uint8_t> payload;
  uint64_t region_offset = 0;
  uint64_t region_len = 0;
  uint64_t raw_len = 0;
};

struct BaseEnvelope {
  uint64_t identity = 0;  // sum16 | base length << 32
  std::vector<BaseUnit> units;
};

// The identity a base envelope records for this base.
uint64_t base_identity(std::span<const uint8_t> base);

// Appends one base envelope of the target. `index` is the BaseIndex of this
// very base; `anchors`, when given, are the sparse anchors of the whole
// target in position order.
void compress_with_base_anchored(std::span<const uint8_t> base, const BaseIndex& index,
                                 std::span<const uint8_t> target, const std::vector<ldm::Anchor>* anchors,
                                 std::vector<uint8_t>& out, bool ultra);

// Parses and checks a whole envelope; nothing when malformed.
std::optional<BaseEnvelope> base_envelope(std::span<const uint8_t> data);

// The sum of the units' raw lengths.
uint64_t base_len(std::span<const BaseUnit> units);

// The sum, checked as the readers check the units before any is decoded:
// "base envelope: region" for a region that wraps, "base envelope: unit
// length" for a payload whose block headers record another length than its
// unit, or the framing's error. Needs no base.
Result<uint64_t> base_told_len(std::span<const BaseUnit> units);

// Decodes every unit into dst at the running sum of the raw lengths, each
// against its region of the base; returns the total.
Result<size_t> base_units_into(std::span<const uint8_t> base, std::span<const BaseUnit> units, std::span<uint8_t> dst);

// A base envelope restored against its base: "not a base envelope", "base
// envelope: not this base", past_limit() when its units declare more than
// `limit` bytes, "base envelope: region", "base envelope: region past the
// base", "base envelope: unit length", or the block decoder's error.
Result<std::vector<uint8_t>> decompress_base_envelope(std::span<const uint8_t> base, std::span<const uint8_t> data,
                                                      uint64_t limit);

}  // namespace vorl
