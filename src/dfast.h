// Double-hash match finder of the max and max_long levels.
//
// A greedy parser over one block (at most 262144 bytes) of a larger buffer:
// everything before the block is history that matches may reach, up to
// 8388607 bytes back through two hash tables and further through the
// long-distance matches found over the whole input beforehand.
//
// Tables: `long` is keyed on the 8 bytes at a position, `short` on its low 5
// bytes. Entry = 8-bit tag << 24 | position mod 2^24; the tag is the 8 hash
// bits just below the index bits, so most wrong candidates are rejected before
// any byte is compared. With x the u64 little-endian at p (products mod 2^64):
//   long:  hl = x * 0x9E3779B97F4A7C15, index hl >> (64 - lb), tag hl >> (56 - lb)
//   short: hs = x * 0xCF1BBCDCBB000000, index hs >> (64 - sb), tag hs >> (56 - sb)
// A candidate e read for p is valid when its tag is p's and the offset
// (p - e) mod 2^24 lies in [1, min(p, 8388607)].
//
// Search order at position i: rep1 at i + 1, rep2 at i, rep3 at i (4 bytes
// each), the long candidate at i, the short candidate at i (4 bytes or more).
// A long-distance match covering the found position replaces the match when
// its remaining part is longer. A short match may give way to the long
// candidate at i + 1 when that is at least 2 bytes longer. The match is
// extended backwards over the pending literals, and a new offset of 8 MiB or
// more is cut to 130 bytes so that the sequence's extra bits stay within 57.
// After a run of misses the search steps faster: 1 byte for the first 256
// misses, 2 for the next 256, and so on.
//
// Each sequence is coded at once into the scratch streams (v7_encode); the
// literals are appended to the block's literal vector.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "ldm.h"
#include "v7_encode.h"

namespace vorl::v7_encode {

inline constexpr uint32_t DFAST_LONG_LOG = 17;
inline constexpr uint32_t DFAST_SHORT_LOG = 16;
inline constexpr size_t DFAST_MAX_OFFSET = 8388607;
// New offsets at least this far are cut to FAR_CUT bytes.
inline constexpr uint32_t FAR_OFFSET = 8388608;
inline constexpr uint32_t FAR_CUT = 130;

struct DfastTables {
  // Both tables in one allocation, the short one right after the long one, so
  // that the finder reaches both from one base register.
  std::vector<uint32_t> slots;
  std::span<uint32_t> long_table;   // 2^17 entries, the first 2^lb in use
  std::span<uint32_t> short_table;  // 2^16 entries, the first 2^sb in use
  uint32_t lb = DFAST_LONG_LOG;
  uint32_t sb = DFAST_SHORT_LOG;

  DfastTables() = default;
  DfastTables(const DfastTables&) = delete;
  DfastTables& operator=(const DfastTables&) = delete;

  static std::unique_ptr<DfastTables> create();

  // Table logs for a call over a buffer of n bytes: with b the bit length of
  // max(n, 1), lb = min(max(b + 1, 10), 17) and sb = min(max(b + 1, 10), 16).
  // Zeroes the entries in use.
  void prepare(size_t n);

  // Inserts every position start .. end - 8 (when end - start >= 8) into the
  // long table and then the short table, in increasing order.
  void seed_range(const uint8_t* buf, size_t buf_len, size_t start, size_t end);
};

// Parses buf[pos, pos + block_len) into sequences coded into `scratch` and
// literals appended to `literals`. `far` are the long-distance matches of the
// buffer (positions are buffer indices); `reps` are read at the start and
// written back at the end. `sequences` is not used on this path.
void find_sequences_dfast_far(const uint8_t* buf, size_t buf_len, size_t pos, size_t block_len, DfastTables& tables,
                              const ldm::Matches& far, Repeats& reps, std::vector<Sequence>& sequences,
                              std::vector<uint8_t>& literals, EncScratch& scratch);

// A literal vector whose growth leaves the new bytes uninitialised: the
// finder sizes it for the whole block and then writes through a pointer, so
// zeroing 256 KiB per block first would be wasted work.
using Literals = std::vector<uint8_t, NoInit<uint8_t>>;
void find_sequences_dfast_far(const uint8_t* buf, size_t buf_len, size_t pos, size_t block_len, DfastTables& tables,
                              const ldm::Matches& far, Repeats& reps, std::vector<Sequence>& sequences,
                              Literals& literals, EncScratch& scratch);

// The same finder with every shortcut off: the one copy of the loop that tests
// all bounds and merges far matches whatever the block. The specialised copies
// that find_sequences_dfast_far picks must give exactly its output (tests).
void find_sequences_dfast_general(const uint8_t* buf, size_t buf_len, size_t pos, size_t block_len,
                                  DfastTables& tables, const ldm::Matches& far, Repeats& reps, Literals& literals,
                                  EncScratch& scratch);

}  // namespace vorl::v7_encode
