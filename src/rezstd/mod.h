// zstd re-creation: a zstd-compatible encoder whose every decision follows
// the reference encoder at levels 1 and 3, so that a frame it made can be
// written again byte for byte from its plain data.
//
// This header holds the compression parameters of one encoder run and the
// entropy-stage operations of the block driver: the literal Huffman table
// and its description, and the sequence bitstream.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "rezstd/fast.h"
#include "rezstd/params.h"
#include "rezstd/fse.h"
#include "rezstd/huf.h"

namespace vorl::rezstd {

// The literal Huffman table of a block whose byte counts (0..max_symbol) sum
// to n; at least two byte values occur.
huf::Table build_huf_table(std::span<const uint32_t> counts, uint32_t max_symbol, uint64_t n);

// The table's tree description: the weights FSE-coded when that is short
// enough, else four bits each; nothing when neither fits or the direct form
// cannot hold the symbols.
std::optional<std::vector<uint8_t>> write_huf_weights(const huf::Table& table, uint32_t max_symbol, uint64_t capacity);

// Bytes the literals would take under the table.
uint64_t estimate_huf_size(const huf::Table& table, std::span<const uint32_t> counts, uint32_t max_symbol);

// The three sequence codes of every sequence of a store.
struct SequenceCodes {
  std::vector<uint8_t> ll, of, ml;
};
SequenceCodes sequence_codes(const fast::SeqStore& store);

// The sequences' bitstream under the three tables, last sequence first;
// nothing when it does not fit the room.
std::optional<std::vector<uint8_t>> encode_sequences(const fast::SeqStore& store, const SequenceCodes& codes,
                                                     const fse::CTable& ll, const fse::CTable& of,
                                                     const fse::CTable& ml, uint64_t room);

// The state a block hands to the next one when it is written compressed:
// the repeat offsets and the last literal Huffman table written (checked
// against the next block's literals before it is reused).
struct BlockState {
  uint32_t rep[3] = {1, 4, 8};
  huf::Table huf;
  bool huf_check = false;
};

// The body of a compressed block (literals and sequences sections) for the
// store within `room` bytes: its size, 0 when the block should be written raw,
// or nothing when it did not fit. `next` receives the Huffman table the body
// used.
std::optional<size_t> write_body(std::vector<uint8_t>& body, const fast::SeqStore& store, uint32_t strategy,
                                 uint64_t room, const BlockState& previous, BlockState& next);

// Slices (the history and job bytes of one call of `run`) of this length or
// more are beyond the finders' 32-bit indices: `run` writes their blocks raw
// or RLE without searching, so that such a call still reads only its input.
inline constexpr uint64_t INDEX_LIMIT = (uint64_t{1} << 32) - 3;

// What the frame writer hands the block driver for one call.
struct Job {
  std::optional<uint64_t> stream_buffer;  // size of the emulated streaming input buffer
  uint64_t history_start = 0;             // first plain position matches may reach
  uint64_t start = 0, end = 0;            // the plain range to compress
  uint64_t chunk = 0;                     // input handed over per step
  uint64_t capacity = 0;                  // output room granted
  uint64_t header_length = 0;             // frame-header bytes already written for this call
  uint32_t rep[3] = {1, 4, 8};
  bool streaming = false;
};

// Appends the job's blocks to `out`. With `expect`, stops (returning false)
// at the first block whose bytes differ from `expect` at the same place.
bool run(std::span<const uint8_t> data, uint64_t frame_length, int generation, const CompressionParameters& p,
         const Job& job, std::vector<uint8_t>& out, std::span<const uint8_t> expect = {});

// An encoder configuration: content checksum, behaviour generation (0: zstd
// 1.5.1 and 1.5.2, 1: 1.5.4, 2: 1.5.7), level 1 or 3, and how the library
// was driven (0 one-shot, 1 streaming, 2 multi-job).
struct Build {
  uint8_t checksum = 0;
  uint8_t generation = 0;
  uint8_t level = 0;
  uint8_t mode = 0;

  uint32_t as_u32() const { return checksum | generation << 8 | level << 16 | uint32_t(mode) << 24; }
  bool operator==(const Build&) const = default;
};

struct BuildRow {
  uint8_t generation, level, mode;
};
inline constexpr BuildRow ZSTD_BUILDS[18] = {
    {2, 1, 0}, {2, 3, 0}, {2, 1, 2}, {2, 3, 2}, {2, 1, 1}, {2, 3, 1},  //
    {1, 1, 0}, {1, 3, 0}, {1, 1, 2}, {1, 3, 2}, {1, 1, 1}, {1, 3, 1},  //
    {0, 1, 0}, {0, 3, 0}, {0, 1, 2}, {0, 3, 2}, {0, 1, 1}, {0, 3, 1},
};

// The stored byte of a build: its row in bits 0-6, the checksum in bit 7;
// nothing for a build of no row.
std::optional<uint8_t> build_byte(const Build& b);
// Nothing for a row of 18 or more.
std::optional<Build> build_from_byte(uint8_t byte);

// The frame the build writes for the plain bytes.
std::vector<uint8_t> compress(std::span<const uint8_t> plain, const Build& build);

// The rows `reproduce` tries, in order, for a frame of the given block plain
// sizes and checksum flag: all 18, or only generation 2's when a block other
// than the last is not 131072 bytes; with a checksum, the rows of modes other
// than one-shot first.
std::vector<uint8_t> try_order(std::span<const size_t> block_sizes, bool checksum);

struct Reproduced {
  std::vector<uint8_t> plain;
  Build build;
};
// The frame's plain bytes and the first build (in the fixed try order) that
// writes the frame again byte for byte; nothing otherwise.
std::optional<Reproduced> reproduce(std::span<const uint8_t> frame);
// The same with the frame's plain data bounded by `limit` bytes; when the
// frame would decode to more, *over_limit is set (when given).
std::optional<Reproduced> reproduce(std::span<const uint8_t> frame, uint64_t limit, bool* over_limit = nullptr);
// What a frame of this many bytes may decode to: 200 times its length, at
// least 256 MiB, at most 8 GiB.
uint64_t plain_limit(uint64_t frame_length);

}  // namespace vorl::rezstd
