// The last steps of the coded-block drivers (max blocks, ultra windows, dense
// items): the literals-only recoding of a poorly compressible block, and the
// writing of one block as coded when its compact header plus payload is
// shorter than its raw bytes, else raw (36-byte version-6 header), which also
// drops the entropy tables kept for the next block.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "v7_encode.h"

namespace vorl {

// The history a coded-block driver's finder is seeded with before `from`,
// and the input length above which long-distance matches are searched.
inline constexpr size_t MAX_HISTORY = 8388608;

// Bytes of the compact header of a coded block with these fields.
size_t compact_header_len(uint64_t raw_len, uint64_t payload_len, uint64_t seq_count, uint64_t lit_count);

// The smallest payload size from which a block of raw_len bytes with these
// counts is stored raw: compact_header_len(...) + payload >= raw_len.
size_t raw_from(uint64_t raw_len, uint64_t seq_count, uint64_t lit_count);

void write_max_block(std::span<const uint8_t> raw, std::span<const uint8_t> payload, size_t seq_count,
                     size_t lit_count, uint16_t unit_flag, v7_encode::Tables& tables, std::vector<uint8_t>& out);

// One block of the double-hash driver after its finder call: the codes and
// extras are in `scratch`, the literals in `literals`. Entropy-codes it
// straight into `out` behind room for its header, replaces the coding by the
// literals-only one (coded into the reusable `payload`) when that is smaller,
// and leaves it there as a coded block or writes the block raw instead. A
// payload with raw literals that would be stored raw anyway is never written.
void finish_dfast_block(std::span<const uint8_t> raw, std::span<const uint8_t> literals, uint32_t dict_id,
                        v7_encode::Tables& tables, v7_encode::EncScratch& scratch, std::vector<uint8_t>& payload,
                        uint16_t unit_flag, std::vector<uint8_t>& out);

// Replaces a coded block's payload by a single literal-only sequence when
// that is strictly shorter; `before` are the kept tables as they stood before
// the block. True when replaced (the block then has 1 sequence and `raw`
// literals); `tables` then holds the tables of the new coding.
bool literals_only_if_smaller(std::span<const uint8_t> raw, uint32_t dict_id, const v7_encode::Tables& before,
                              v7_encode::Tables& tables, v7_encode::EncScratch& scratch, bool compact,
                              std::vector<uint8_t>& payload, size_t seq_count);

// The byte counts of a block that find_sequences_dfast_far parsed into
// `scratch` (codes and extras) and encode_block_coded then coded (literal
// counts), with lit_count literals: the same as counting `raw` directly.
std::array<uint32_t, 256> parsed_block_counts(std::span<const uint8_t> raw, const v7_encode::EncScratch& scratch,
                                              size_t lit_count);

// The block-order estimate of literals_only_if_smaller: floor of the order-0
// entropy of the bytes in bytes (double precision), saturated, plus 64.
uint64_t literal_estimate(std::span<const uint8_t> raw);

}  // namespace vorl
