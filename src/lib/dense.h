// The dense pipelined max path (the object store's max level).
//
// compress_into_max_dense writes the same kind of block stream as the
// max_long level. Small inputs (8 MiB or less) and single-worker machines go
// through compress_into_max_long on the calling thread. Larger inputs go
// through compress_max_stream:
//  - the input is cut into 128 MiB pieces, each one independently decodable
//    unit (its first block carries the unit-start flag), and each piece into
//    16 MiB items;
//  - the long-distance matches of every piece longer than 8 MiB are found
//    once (the first jobs of the list, so the scans start before any item);
//  - every item is coded on some worker with the double-hash finder, which
//    sees the whole piece: its tables are seeded with the 2 MiB before the
//    item, and the piece's long matches reach further back;
//  - one writer thread appends the finished items in input order.
// The output therefore depends only on the input, never on the worker count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vorl {

inline constexpr size_t DENSE_PIECE = 134217728;  // 128 MiB
inline constexpr size_t DENSE_ITEM = 16777216;    // 16 MiB
inline constexpr size_t DENSE_MIN = 8388608;      // larger inputs take the pipeline
inline constexpr size_t DENSE_SEED = 2097152;     // history seeded per item

void compress_into_max_dense(std::span<const uint8_t> input, std::vector<uint8_t>& out);

// The pipeline itself, on min(units, workers) workers plus the writer.
void compress_max_stream(std::span<const uint8_t> input, std::vector<uint8_t>& out);

namespace detail {
// The pipeline with other piece and item lengths (tests use small ones to
// reach several pieces cheaply); item_len must divide into whole items per
// piece from each piece's start, the last item of a piece may be shorter.
void compress_max_stream_with(std::span<const uint8_t> input, std::vector<uint8_t>& out, size_t piece_len,
                              size_t item_len);
}  // namespace detail

}  // namespace vorl
