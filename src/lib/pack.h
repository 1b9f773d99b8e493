// The pack envelope: several objects compressed together as one text, each
// still addressable by its number.
//
//   "VORLPACK"
//   count n           LEB128 of a 32-bit value (at most 5 bytes)
//   L                 LEB128 of a 32-bit value: length of the length stream
//   length stream     L bytes, compressed at the max level; before
//                     compression, per object the zigzag code of
//                     len(i) - len(i - 1) (len(-1) = 0) as a 64-bit LEB128
//   payload           to the end: the objects joined in order and compressed
//                     as one input (records units when the records test pays,
//                     else the level's parallel form)
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "block.h"
#include "error.h"
#include "inner_codec.h"
#include "parallel.h"
#include "read_context.h"

namespace vorl {

// What a pack's head tells once its length stream has been read through: the
// object count, the lengths' sum and the compressed payload. The lengths
// themselves are walked as they are decoded and never kept.
struct PackIndex {
  uint32_t count = 0;
  uint64_t total = 0;
  std::span<const uint8_t> payload;
};

// The length stream of objects of these lengths, before compression.
std::vector<uint8_t> pack_length_stream(std::span<const uint64_t> lengths);

// Appends one pack envelope of the objects. F is compress_into_max,
// compress_into_ultra, compress_into_cold or compress_into_max_long.
void compress_pack(std::span<const std::span<const uint8_t>> objects, std::vector<uint8_t>& out, LevelFn f);

// The length stream is what compress_into_max writes: a plain block stream,
// or (when the lengths' own bytes open as a container and that form wins) a
// deflate envelope. A block stream is decoded block by block, its matches
// reaching back at most PACK_LENGTH_WINDOW bytes before their block (further
// than any match the max level writes), so that a stream of millions of
// lengths never sits in memory whole; a match reaching further is refused. Every restore walks all the lengths: a
// pack costs about 4 ns an object on top of its payload, 0.5 ns in a run of
// equal lengths (2^28 empty objects, a 27 KB pack: about 0.1 s); the length
// queries walk them only within their budget.
inline constexpr size_t PACK_LENGTH_WINDOW = WINDOWED_REACH;

// Reads the head of a pack as every restore reads it: "not a pack", "pack:
// count", "pack: index", "pack: length", "pack: lengths" (a sum past
// 2^64 - 1), or the error of the length stream's decoding. The length stream
// is refused ("pack: index") when its headers declare more than 10 bytes a
// length (the longest LEB128), or when bytes follow the count's lengths.
Result<PackIndex> pack_envelope(std::span<const uint8_t> data);
Result<PackIndex> pack_envelope(std::span<const uint8_t> data, const ReadContext& ctx);

// The length queries of a pack, run on the calling thread within the query
// budget (read_context.h). They refuse what every restore refuses from the
// head, the lengths and the payload's own records (a payload that is a base
// envelope included); when the length stream passes the budget they stop
// walking it and answer from what the pack records: its count, and the
// length its payload records. pack_count is the export's entry (the pack
// takes a nesting level, as in the dispatch, and opens the query's budget);
// pack_checked_total is the dispatch's, which has taken the level already,
// in its context.
Result<size_t> pack_count(std::span<const uint8_t> data);
Result<uint64_t> pack_checked_total(std::span<const uint8_t> data, const ReadContext& ctx);

// All objects, one vector each; "pack: lengths" when the payload does not hold
// exactly the listed lengths. Every reader decodes the payload only as far as
// the lengths' sum: a payload that restores more is refused at the first
// block (or recorded length) that passes it. A caller that knows what the
// pack may hold gives its room: past_limit() for a pack whose head counts
// more than max_count objects (before any length is walked) or whose
// lengths add up to more than `room` (before the payload is decoded).
Result<std::vector<std::vector<uint8_t>>> decompress_pack(std::span<const uint8_t> data, uint64_t room = UINT64_MAX,
                                                          uint32_t max_count = UINT32_MAX);

// All objects joined in order; past_limit() when they add up to more than
// the context's room (checked before the payload is decoded). For the
// dispatch, which has counted the pack's nesting level; the first form reads
// a pack alone.
Result<std::vector<uint8_t>> decompress_pack_joined(std::span<const uint8_t> data);
Result<std::vector<uint8_t>> decompress_pack_joined(std::span<const uint8_t> data, const ReadContext& ctx);

// Object `index` (0-based); "pack: no such object" without decoding the
// payload when index >= n, and "pack: lengths" when the payload does not
// hold exactly the listed lengths. The payload is restored and checked whole,
// as every restore does, and the object is cut from it in place: the result
// takes no room beside the restored payload.
Result<Restored> decompress_pack_object(std::span<const uint8_t> data, size_t index);

}  // namespace vorl
