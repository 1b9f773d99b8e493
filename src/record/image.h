// The record image "VOVURAR1": the stored form of a text that the record
// model took apart, and its reader.
//
//   "VOVURAR1"
//   mode               1 byte: 1 delimited columns, 2 SQL tuples, 3 JSON lines, 4 line templates
//   separator          1 byte: mode 1 the field separator, mode 2 ",", else 0
//   columns C          varint (at most 64 in modes 1 and 2, 4096 in modes 3 and 4)
//   records            varint (lines in modes 1 and 4, tuples in mode 2, holes in mode 3)
//   trailing newline   1 byte (modes 1 and 4; any non-zero value is set)
//   types              C bytes
//   streams N          varint, at most 3 x C + 4
//   N lengths          varints
//   the streams        back to back, nothing after
//
// N is never more than the mode's leading streams and the columns' own
// (1 to 3 a column, by type): a stream past those is refused before any
// column is decoded. An image of a text of L bytes is at most
// image_bound(L) bytes long; the records envelope refuses a longer one
// before it is restored.
//
// Leading streams by mode, before the columns' own:
//   1: kinds (a byte a line, 0 record, 1 raw), raw lines joined by newlines
//   2: frame (the text with each record tuple "(...)" replaced by a zero byte)
//   3: key paths joined by newlines, frame (each value a zero byte), order
//      (a varint a hole: the column whose next cell fills it)
//   4: kinds, raw lines, templates (each + newline, a zero byte a hole),
//      template ids (a varint per template line)
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "error.h"
#include "record/decode.h"

namespace vorl::record {

// The longest text the record model turns into an image.
inline constexpr uint64_t TEXT_LIMIT = 0xFFFFFFFFull;

// The largest image the writer makes of a text of L bytes. Every cell of a
// column is followed by a byte of its own in the text (a separator, a quote,
// a line end), so a cell of l bytes has l + 1 bytes of text; the streams
// spend on it at most 6 x (l + 1) (a recency rank and a 5-byte id for an
// empty cell, a 9-byte delta and a places byte for a one-digit decimal,
// l + 2 for an escape). Per line or hole the mode adds at most 7 more bytes
// per byte of text (mode 4: a kind, a 5-byte template id and the template
// once for an empty line), so the streams come to at most 13 x (L + 1). The
// header holds at most 40 + 16 bytes a column, and a column has a cell of
// its own (at most L + 1 columns) or is one of at most 64 (modes 1 and 2).
// Mode 3's key paths hold at most 3 path bytes a byte of a line for each
// column, and at most L + 1 MiB (the writer's own limit). In all:
// 30 x (L + 1) + 1064 + min(3 x L x (L + 1) + L + 1, L + 1 MiB), within
// 32 x L + 4 KiB + min(4 x L^2, 1 MiB).
inline constexpr uint64_t IMAGE_PER_BYTE = 32;
inline constexpr uint64_t IMAGE_SLACK = 4096;
inline constexpr uint64_t IMAGE_PATHS_MAX = 1048576;
inline constexpr uint64_t image_bound(uint64_t text_len) {
  if (text_len > (uint64_t(1) << 40)) return UINT64_MAX;
  const uint64_t paths = text_len >= 512 ? IMAGE_PATHS_MAX : 4 * text_len * text_len;
  return IMAGE_PER_BYTE * text_len + IMAGE_SLACK + paths;
}

// Lays the image out; the arguments are not checked.
std::vector<uint8_t> write_image(uint8_t mode, uint8_t separator, uint64_t columns, uint64_t records,
                                 bool trailing_newline, std::span<const uint8_t> types,
                                 std::span<const std::vector<uint8_t>> streams);

// Clears `out` and writes the text of the image into it; the text may hold at
// most `limit` bytes ("record envelope: unit length" as soon as the image asks
// for more). On failure `out` is left empty.
Status<> decode_image(std::span<const uint8_t> image, std::vector<uint8_t>& out, uint64_t limit);

}  // namespace vorl::record
