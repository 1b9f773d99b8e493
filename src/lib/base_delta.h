// Deltas of a target against a base that the decoder already holds, and
// their restore.
//
// A target is stored as a base envelope (lib/base.h) of its bytes against the
// base. A container target is delta-coded through its plain data instead: a deflate
// envelope header (deflate/envelope.h) with the target's recipe, whose stream
// is a base envelope of the target's plain data against the base's own plain
// data. The older envelope kinds were coded against other forms of the base
// (base_form), which the decoder rebuilds from the base.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "deflate/envelope_kind.h"
#include "error.h"
#include "ldm.h"
#include "lib/base_index.h"

namespace vorl {

// Appends a delta of the target against the base. A container target
// (gzip, zip, PNG, tar, safetensors, ...) that opens against the base is
// delta-coded through its plain data: a "VORLDEF3" header with the target's
// recipe, then a base envelope of the target's plain data against the
// base's own plain data (the base itself when it does not open). Anything
// else, a base whose opening passes what compressing it may decode
// (open_writer_base), or any call while PART is set, gets a base envelope
// of the target's bytes against the base.
void compress_with_base(std::span<const uint8_t> base, std::span<const uint8_t> target, std::vector<uint8_t>& out,
                        bool ultra);

// A base container opened into its plain data, with the index of that data.
using OpenedBase = std::pair<std::vector<uint8_t>, BaseIndex>;

// The base as a writer of a container delta finds it: opened as max opens
// it to compress it (deflate::open_with, trevane-only off), within the
// budget of that compression (deflate::opening_budget at max for the base's
// length). `opened` holds its form when it opens. `too_costly` when the
// opening passed that budget: the decoder opens a base under the older,
// wider acceptance_budget, so its form of such a base may differ from
// anything opened here, and the target takes the road of its own bytes
// (a base envelope against the base, which every decoder reads alike).
// Neither: the base does not open, and is its own form.
struct WriterBase {
  std::optional<OpenedBase> opened;
  bool too_costly = false;
};
WriterBase open_writer_base(std::span<const uint8_t> base);

// The object store's entry, with an index built once per base. `found` is
// the base as open_writer_base finds it, null when not looked at yet. A
// container target that opens against the base is delta-coded through its
// plain data as compress_with_base does, against the opened form (found
// here when `found` is null); the target's anchors describe its own bytes
// and serve only the other road, compress_with_base_anchored with these
// arguments.
void compress_with_base_plain(std::span<const uint8_t> base, const BaseIndex& index, const WriterBase* found,
                              std::span<const uint8_t> target, const std::vector<ldm::Anchor>* anchors,
                              std::vector<uint8_t>& out, bool ultra);

// The bytes a delta stored in a deflate envelope of this kind was coded
// against: the base opened (DEF3; DEF2 by the engine's opening alone),
// collected (DEFL) or rebuilt (GZIP) in that kind's way; nothing when that
// is the base itself. Never fails: a base that does not open is its own form.
std::optional<std::vector<uint8_t>> base_form(deflate::EnvelopeKind kind, std::span<const uint8_t> base);

// How many times this process has opened a base into its form (base_form of
// a base that an opening recognises): for tests that check a delta is
// refused before its base is opened.
uint64_t base_forms_made();

// Decodes a base envelope against its base: "not a base envelope", "base
// envelope: not this base", "base envelope: region", "base envelope: region
// past the base", "base envelope: unit length", or the block decoder's error.
// A deflate envelope made against a base has its stream decoded against the
// base form of its kind (the same errors), then its container rebuilt against
// the base ("deflate envelope: the object does not close", also for a stream
// that records or restores other than the plain length its recipe asks for,
// which is refused from the recorded lengths before it is decoded); such envelopes
// nested inside one another are refused past the dispatch's depth limit
// ("envelopes nested too deeply"), each deflate envelope and the base
// envelope at the bottom one level, as the dispatch counts every form it
// reads: 15 deflate envelopes around a base envelope restore, 16 do not.
// Given a room, a delta that restores to more is refused with past_limit()
// from what it records, before its data is decoded and before its base is
// opened.
Result<std::vector<uint8_t>> decompress_with_base(std::span<const uint8_t> base, std::span<const uint8_t> data,
                                                  uint64_t room = UINT64_MAX);

}  // namespace vorl
