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
#include "rezstd/fse.h"
#include "rezstd/huf.h"

namespace vorl::rezstd {

enum Strategy : uint32_t { STRATEGY_FAST = 1, STRATEGY_DFAST = 2 };

struct CompressionParameters {
  uint32_t window_log = 0;
  uint32_t chain_log = 0;
  uint32_t hash_log = 0;
  uint32_t search_log = 0;
  uint32_t min_match = 0;
  uint32_t target_length = 0;
  uint32_t strategy = 0;

  bool operator==(const CompressionParameters&) const = default;
};

// The default row of the level (1, or 3 for any other level) for plain length
// n, with the window cut to the input and the chain and hash logs to the
// window.
CompressionParameters parameters(int level, uint64_t n);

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

}  // namespace vorl::rezstd
