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
// point at the 4 MiB buckets of the base that hold the same content.
//
// A container target is delta-coded through its plain data instead: a deflate
// envelope header (deflate/envelope.h) with the target's recipe, whose stream
// is a base envelope of the target's plain data against the base's own plain
// data. The older envelope kinds were coded against other forms of the base
// (base_form), which the decoder rebuilds from the base.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "deflate/envelope.h"
#include "error.h"
#include "ldm.h"

namespace vorl {

inline constexpr size_t BASE_UNIT = 33554432;
inline constexpr uint64_t BASE_REGION_MAX = 100663296;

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

// Appends a delta of the target against the base. A container target
// (gzip, zip, PNG, tar, safetensors, ...) that opens against the base is
// delta-coded through its plain data: a "VORLDEF3" header with the target's
// recipe, then a base envelope of the target's plain data against the
// base's own plain data (the base itself when it does not open). Anything
// else, or any call while PART is set, gets a base envelope of the target's
// bytes against the base.
void compress_with_base(std::span<const uint8_t> base, std::span<const uint8_t> target, std::vector<uint8_t>& out,
                        bool ultra);

// A base container opened into its plain data, with the index of that data.
using OpenedBase = std::pair<std::vector<uint8_t>, BaseIndex>;

// The object store's entry, with an index built once per base. `opened` is
// the base's opened form (deflate::open_with, trevane-only off) when it is a
// container that opens, null else. A container target that opens against the
// base is delta-coded through its plain data as compress_with_base does,
// against the opened form (derived here when `opened` is null and the base
// opens all the same, since the decoder derives it from the base); the
// target's anchors describe its own bytes and serve only the other road,
// compress_with_base_anchored with these arguments.
void compress_with_base_plain(std::span<const uint8_t> base, const BaseIndex& index, const OpenedBase* opened,
                              std::span<const uint8_t> target, const std::vector<ldm::Anchor>* anchors,
                              std::vector<uint8_t>& out, bool ultra);

// The bytes a delta stored in a deflate envelope of this kind was coded
// against: the base opened (DEF3; DEF2 by the engine's opening alone),
// collected (DEFL) or rebuilt (GZIP) in that kind's way; nothing when that
// is the base itself. Never fails: a base that does not open is its own form.
std::optional<std::vector<uint8_t>> base_form(deflate::EnvelopeKind kind, std::span<const uint8_t> base);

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

// Decodes a base envelope against its base: "not a base envelope", "base
// envelope: not this base", "base envelope: region", "base envelope: region
// past the base", "base envelope: unit length", or the block decoder's error.
// A deflate envelope made against a base has its stream decoded against the
// base form of its kind (the same errors), then its container rebuilt against
// the base ("deflate envelope: the object does not close", also for a stream
// that records or restores other than the plain length its recipe asks for,
// which is refused from the recorded lengths before it is decoded); such envelopes
// nested inside one another are refused past the dispatch's depth limit
// ("envelopes nested too deeply").
Result<std::vector<uint8_t>> decompress_with_base(std::span<const uint8_t> base, std::span<const uint8_t> data);

}  // namespace vorl
