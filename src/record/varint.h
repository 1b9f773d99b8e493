// Unsigned LEB128 varints: seven bits a byte, least significant group first,
// the high bit set on every byte but the last. These are the readers and the
// writer that nearly every envelope and container format of the library uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "error.h"

namespace vorl::record {

// Reads at most 10 bytes; only the lowest bit of a tenth byte counts.
// Fails with "record image: truncated varint" when the data ends first and
// "record image: varint too long" when the tenth byte has its high bit set.
Result<uint64_t> get_varint(std::span<const uint8_t> data, size_t& pos);

// Appends the shortest encoding of v (1 to 10 bytes).
void put_varint(std::vector<uint8_t>& out, uint64_t v);

}  // namespace vorl::record

namespace vorl {

// The 64-bit reader of the base envelope: absent when the data ends first or
// the tenth byte has its high bit set; only the lowest bit of the tenth counts.
std::optional<uint64_t> get_varint64(std::span<const uint8_t> data, size_t& pos);

}  // namespace vorl
