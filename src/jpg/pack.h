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

// Whether a JPEG envelope's payload is the compact form (it begins "VJPG");
// any other payload is an older Lepton one.
bool is_compact(std::span<const uint8_t> payload);

// The most bytes of coefficient stores (128 a block) that the packer holds
// for a JPEG of `len` bytes: the file's length and 160 MiB. The packing holds
// them twice at most (the parse's and the proof's), so it stays within four
// times the input and 512 MiB; a photograph takes some ten times its length,
// a flat picture up to 512 times.
size_t store_limit(size_t len);

// The compact form of a JPEG, proven to unpack to the same bytes; nothing
// when the model does not accept the file, or its coefficient stores would
// take more than `stores` bytes (store_limit(jpeg.size()) when not given).
// The header blob is coded with inner.max_blocks.
std::optional<std::vector<uint8_t>> pack(std::span<const uint8_t> jpeg, const InnerCodec& inner,
                                         std::optional<size_t> stores = std::nullopt);

// The most bytes of whole coefficient stores that unpack holds, beyond
// WHOLE_PER_BYTE for each byte of the payload; a larger image is restored
// from a row window (jpg/row_window.h), which holds a few block rows of each
// component. A photograph's stores take some ten to fifteen times its
// payload; a flat picture's, thousands of times.
inline constexpr size_t WHOLE_STORES = size_t(48) << 20;
inline constexpr size_t WHOLE_PER_BYTE = 6;

// How unpack holds the coefficients.
struct Holding {
  // Whole stores up to whole + per_byte x the payload's length in bytes,
  // else a row window. An image with a component that two scans code is held
  // whole whatever its size: its rows are read twice.
  size_t whole = WHOLE_STORES;
  size_t per_byte = WHOLE_PER_BYTE;
  // When given, set to the most bytes of coefficients held at once.
  size_t* held = nullptr;
};

// The JPEG again; nothing when the payload does not restore. `limit`, when
// given, bounds the length of the file written.
std::optional<std::vector<uint8_t>> unpack(std::span<const uint8_t> payload,
                                           std::optional<size_t> limit = std::nullopt, const Holding& holding = {});

// The chunk count for a JPEG of `len` bytes whose first component has
// `rows` block rows.
size_t chunk_count(size_t rows, size_t len);

}  // namespace vorl::jpg
