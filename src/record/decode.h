// Column decoding of the record image: each column's streams are taken off
// the image's stream list by its type byte and decoded into a ColTable of
// cells laid back to back. Tables are kept per thread and reused by the next
// decode on the same thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "error.h"
#include "record/time.h"

namespace vorl::record {

using Stream = std::span<const uint8_t>;

// The stream cut at every newline; bytes after the last newline are no entry.
std::vector<Stream> dict_entries(Stream stream);

// The decoded cells of one column: `cells` back to back, then 32 zero bytes
// of slack so that cells can be copied 16 or 32 bytes at a time; `ends[i]` is
// where cell i ends within `cells`.
struct ColTable {
  std::vector<uint8_t> cells;
  std::vector<uint32_t> ends;
};

inline constexpr size_t TABLE_SLACK = 32;

// The decoder state of one column.
struct Decoded {
  uint8_t type = 0;
  Stream first, second, third;  // the column's streams, in order
  std::vector<Stream> entries;  // dictionary and recency entries
  size_t pos1 = 0, pos2 = 0, pos3 = 0;
  uint64_t running = 0;         // integer value, time seconds, decimal scaled value (modulo 2^64)
  uint32_t recent[64] = {};
  unsigned fill = 0;
  uint64_t handed = 0;          // recency entries handed out so far
  const TimePattern* pattern = nullptr;
  unsigned scale = 0;

  // Takes the next streams of the list (from `next` on) for a column of the
  // given type byte.
  static Result<Decoded> make(uint8_t type, std::span<const Stream> streams, size_t& next);
};

// The number of streams a column of this type takes off the list (1 to 3);
// 0 for a byte that is no column type.
unsigned column_streams(uint8_t type);

// The most bytes the decoded text may hold, and how many of them are spoken
// for. Cells are counted before they are written, so tables never grow past
// the limit.
struct Budget {
  uint64_t limit = 0;
  uint64_t used = 0;
  bool take(uint64_t n) {
    if (n > limit - used) return false;
    used += n;
    return true;
  }
};

// Decodes counts[c] cells of every column c, in column order.
Result<std::vector<ColTable>> decode_columns(std::span<Decoded> decoders, std::span<const uint64_t> counts,
                                             Budget& budget);

// Hands the tables back to the calling thread's pool, replacing what it held.
void return_tables(std::vector<ColTable>&& tables);

// The number of tables in the calling thread's pool.
size_t pooled_tables();

}  // namespace vorl::record
