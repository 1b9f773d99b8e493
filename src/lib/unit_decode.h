// Unit-parallel block-stream decoder.
//
// A block stream made by a parallel compression holds one unit per chunk: a
// run of blocks that starts with a block flagged BLOCK_UNIT_START (the
// stream's first block starts a unit flagged or not) and never refers to a
// byte produced before its own start. The decoder walks every header first
// (scan_units), so that every framing error is found before a byte is
// written, then decodes the units on several threads, each unit into its own
// disjoint slice of the output. A stream of at most one unit goes to the
// sequential decoder and starts no thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "error.h"

namespace vorl {

struct BlockInfo {
  size_t start = 0;      // offset of the block's header in the stream
  size_t len = 0;        // header plus payload length
  uint64_t out_start = 0;  // offset of the block's first raw byte in the output
  uint32_t raw_len = 0;
};

struct ParallelUnit {
  size_t first_block = 0;  // index into the block list
  size_t block_count = 0;
  uint64_t out_start = 0;
  uint64_t raw_len = 0;  // sum of its blocks' raw_len
};

struct UnitScan {
  std::vector<BlockInfo> blocks;
  std::vector<ParallelUnit> units;
  uint64_t total = 0;  // the stream's raw length
};

// Walks the stream's headers with the framing's checks and messages and lists
// its blocks and units. A coded block that names a dictionary is refused:
// "dictionary streams are sequential-only".
Result<UnitScan> scan_units(std::span<const uint8_t> stream);

// Decodes every unit of a scanned stream into out (which holds at least
// scan.total bytes), on min(units, threads()) workers. Returns the calling
// thread's error, else that of the earliest-started failing worker; no unit
// starts after one has failed.
Result<Ok> decode_units_to(std::span<const uint8_t> stream, const UnitScan& scan, uint8_t* out);

// Restores a block stream into out[0, capacity) with the units decoded in
// parallel; returns the stream's raw length. A capacity below it fails with
// OutputBufferTooSmall {total, capacity} before anything is written.
Result<size_t> decompress_parallel_impl(std::span<const uint8_t> stream, uint8_t* out, size_t capacity);

// Restores a block stream into `out` (replacing its contents) with the units
// decoded in parallel. A stream that declares more than first_room justifies
// for its input is decoded in order instead, its room growing block by block,
// so that forged headers cost no more than the blocks before the first
// damaged one; its room is reserved at once when it lies within `room`, a
// length the caller holds the output to (0: none), as
// decompress_sequential_growing reserves it. `out` is a std::vector<uint8_t>
// or a DecodeBuffer (block.h).
template <class Buffer>
Result<Ok> decompress_parallel_growing(std::span<const uint8_t> stream, Buffer& out, uint64_t room = 0);

}  // namespace vorl
