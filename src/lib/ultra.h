// The ultra level: the block driver's optimal-parse path and its entry points.
//
// compress_ultra_from codes src[from, len) window by window (256 KiB): each
// window is parsed by v7_ultra::find_sequences_ultra_far with the binary
// tree (which enters at most the 8 MiB of history before `from`, lazily) and,
// when `long_matches` is set and src exceeds 8 MiB, the long-distance matches
// of the whole of src. The window is then cut at v7_ultra::split_points and
// every segment becomes one block, coded like the max level's blocks: the
// entropy stage with kept tables, a literals-only recoding when smaller, and
// a raw block (36-byte version-6 header) when the coded form is not shorter.
// Every block's sequences are re-coded with repeat offsets from 1, 4, 8. The
// call's first block carries the unit-start flag.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vorl {

// The minimum chunk of the parallel ultra form.
inline constexpr size_t ULTRA_PARALLEL_CHUNK = 16777216;

void compress_ultra_from(std::span<const uint8_t> src, size_t from, uint32_t dict_id, bool long_matches,
                         std::vector<uint8_t>& out);

// Level entry points: the container preamble, then the own path.
void compress_into_ultra(std::span<const uint8_t> input, std::vector<uint8_t>& out);
void compress_parallel_into_ultra(std::span<const uint8_t> input, std::vector<uint8_t>& out);

}  // namespace vorl
