// Column encodings of the record model: each column of field values is stored
// under the first of six types that fits it, every type restoring every cell
// byte for byte.
//
//   type 0 raw         1 stream: the cells joined by single newlines
//   type 1 integer     1 stream: varint zigzag(value - previous) per cell
//   type 2 recency     3 streams: new entries (each + newline), rank bytes
//                      (k = entry k - 1 of a 64-entry most-recent-first list,
//                      0 = not listed), id varints for the rank-0 cells (0 the
//                      next new entry, i + 1 the i-th distinct value)
//   type 3 time        3 streams: pattern byte then per cell 0 (escape) or
//                      varint zigzag(seconds - previous) + 1; fraction
//                      varints; escaped cells each + newline
//   type 4 dictionary  2 streams: entries (each + newline), one id byte a cell
//   type 5 decimal     3 streams: scale byte S then per cell 0 (escape) or
//                      varint zigzag(scaled - previous) + 1; places bytes;
//                      escaped cells each + newline
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace vorl::record {

enum ColumnType : uint8_t {
  COL_RAW = 0,
  COL_INTEGER = 1,
  COL_RECENCY = 2,
  COL_TIME = 3,
  COL_DICT = 4,
  COL_DECIMAL = 5,
};

// One field value: the byte range [start, end) of the text.
struct Cell {
  uint32_t start = 0, end = 0;
};
using Column = std::vector<Cell>;

inline uint64_t zigzag(int64_t d) { return (uint64_t(d) << 1) ^ uint64_t(d >> 63); }
inline int64_t unzigzag(uint64_t v) { return int64_t((v >> 1) ^ (0 - (v & 1))); }

// Chooses the column's type, writes its type byte and appends its 1 to 3
// streams to `streams`.
void encode_column(std::span<const uint8_t> text, std::span<const Cell> cells, uint8_t& type_out,
                   std::vector<std::vector<uint8_t>>& streams);

}  // namespace vorl::record
