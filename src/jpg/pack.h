// The compact JPEG form "VJPG": the header blob (the file without its
// entropy-coded data, compressed at the max level when that is shorter),
// every scan's pad records and the coefficient chunks.
//
//   "VJPG" | blob kind (0 stored, 1 compressed) | LEB128 blob length | blob
//   | LEB128 scan count | per scan: LEB128 pad count, per pad: LEB128
//   restart index, one byte of pad bits | LEB128 chunk count | one LEB128
//   length per chunk | the chunks
//
// Bytes after the last chunk are ignored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "inner_codec.h"

namespace vorl::jpg {

// The compact form of a JPEG, proven to unpack to the same bytes; nothing
// when the model does not accept the file. The header blob is coded with
// inner.max_blocks.
std::optional<std::vector<uint8_t>> pack(std::span<const uint8_t> jpeg, const InnerCodec& inner);

// The JPEG again; nothing when the payload does not restore. `limit`, when
// given, bounds the length of the file written.
std::optional<std::vector<uint8_t>> unpack(std::span<const uint8_t> payload,
                                           std::optional<size_t> limit = std::nullopt);

// The chunk count for a JPEG of `len` bytes whose first component has
// `rows` block rows.
size_t chunk_count(size_t rows, size_t len);

}  // namespace vorl::jpg
