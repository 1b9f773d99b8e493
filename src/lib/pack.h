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

#include "error.h"
#include "parallel.h"

namespace vorl {

// The parsed head of a pack: the object lengths and the compressed payload.
struct PackIndex {
  std::vector<uint64_t> lengths;
  std::span<const uint8_t> payload;
};

// The length stream of objects of these lengths, before compression.
std::vector<uint8_t> pack_length_stream(std::span<const uint64_t> lengths);

// Appends one pack envelope of the objects. F is compress_into_max,
// compress_into_ultra, compress_into_cold or compress_into_max_long.
void compress_pack(std::span<const std::span<const uint8_t>> objects, std::vector<uint8_t>& out, LevelFn f);

// Reads the head of a pack: "not a pack", "pack: count", "pack: index",
// "pack: length", or the error of the length stream's decoding. The length
// stream is refused ("pack: index") when its headers declare more than 10
// bytes a length (the longest LEB128), or when bytes follow the count's
// lengths; it is decoded no further than the count needs.
Result<PackIndex> pack_envelope(std::span<const uint8_t> data);

// The sum of the object lengths; "pack: lengths" when it passes 2^64 - 1.
Result<uint64_t> pack_total(const PackIndex& p);

// The number of objects, read from the head and checked as the readers check
// a decoded payload, against what the payload records instead (its recorded
// lengths, nothing decoded): "pack: lengths" when the objects' lengths do not
// add up to it; pack_envelope's errors and the payload's own pass through.
Result<size_t> pack_count(std::span<const uint8_t> data);

// The objects' lengths added up, checked as pack_count checks them: the
// length a pack restores to, for the length query.
Result<uint64_t> pack_checked_total(std::span<const uint8_t> data);

// All objects, one vector each; "pack: lengths" when the payload does not hold
// exactly the listed lengths. Every reader decodes the payload only as far as
// the lengths' sum: a payload that restores more is refused at the first
// block (or recorded length) that passes it.
Result<std::vector<std::vector<uint8_t>>> decompress_pack(std::span<const uint8_t> data);

// All objects joined in order; past_limit() when they add up to more than
// `limit` (checked before the payload is decoded).
Result<std::vector<uint8_t>> decompress_pack_joined(std::span<const uint8_t> data, uint64_t limit = UINT64_MAX);

// Object `index` (0-based); "pack: no such object" without decoding the
// payload when index >= n, and "pack: lengths" when the payload does not
// hold exactly the listed lengths.
Result<std::vector<uint8_t>> decompress_pack_object(std::span<const uint8_t> data, size_t index);

}  // namespace vorl
