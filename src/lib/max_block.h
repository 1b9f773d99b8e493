// The last step of the coded-block drivers (ultra windows, dense items):
// write one block as coded when its compact header plus payload is shorter
// than its raw bytes, else raw (36-byte version-6 header), which also drops
// the entropy tables kept for the next block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "v7_encode.h"

namespace vorl {

// Bytes of the compact header of a coded block with these fields.
size_t compact_header_len(uint64_t raw_len, uint64_t payload_len, uint64_t seq_count, uint64_t lit_count);

void write_max_block(std::span<const uint8_t> raw, std::span<const uint8_t> payload, size_t seq_count,
                     size_t lit_count, uint16_t unit_flag, v7_encode::Tables& tables, std::vector<uint8_t>& out);

}  // namespace vorl
