// The sequence store of one zstd block: its literals and its sequences.
#pragma once

#include <cstdint>
#include <bit>
#include <cstring>
#include <span>
#include <vector>

#include "le.h"
#include "rezstd/params.h"

namespace vorl::rezstd::fast {

// One sequence in one word: off_base (1..3 repeat codes, else offset + 3) in
// bits 0-31, the literal count before the match (low 16 bits) in bits 32-47,
// the match length - 3 (low 16 bits) in bits 48-63.
struct Seq {
  uint64_t word = 0;

  static Seq make(uint32_t off_base, uint32_t lit_len, uint32_t ml_base) {
    return Seq{uint64_t{off_base} | uint64_t{lit_len & 0xFFFF} << 32 | uint64_t{ml_base & 0xFFFF} << 48};
  }
  uint32_t off_base() const { return static_cast<uint32_t>(word); }
  uint16_t lit_len() const { return static_cast<uint16_t>(word >> 32); }
  uint16_t ml_base() const { return static_cast<uint16_t>(word >> 48); }
};

// A block is at most 128 KiB, so at most one sequence has a literal count or
// match length - 3 above 65535; it is marked here and its codes take the
// values 65536 and 65539 as bases.
enum LongLength : uint8_t { LONG_NONE = 0, LONG_LITERAL = 1, LONG_MATCH = 2 };

struct SeqStore {
  std::vector<uint8_t> literals;
  std::vector<Seq> seqs;
  uint32_t long_length_pos = 0;
  uint8_t long_length_type = LONG_NONE;
};

// ---- Match finders ---------------------------------------------------------
//
// The finders address the slice [history start, job end) by position; tables
// hold index = position + 2, so an empty slot (0) never passes a lowest-index
// test.

// The window bounds the block driver keeps: the index where the current
// contiguous segment starts, the lowest index still valid as history, and
// the window log.
struct Window {
  uint32_t segment_start = 2;
  uint32_t valid_start = 2;
  uint32_t window_log = 0;

  // Lowest index a match may use in the current segment for end index e.
  uint32_t lowest_prefix(uint32_t e) const {
    const uint32_t max = 1u << window_log;
    return e - segment_start > max ? e - max : segment_start;
  }
  // Lowest index a match may use across both segments for end index e.
  uint32_t lowest_match(uint32_t e) const {
    const uint32_t max = 1u << window_log;
    return e - valid_start > max ? e - max : valid_start;
  }
};


// The table slot of the mls bytes at pos (8 bytes are read for mls 5 to 8).
inline uint64_t hash(const uint8_t* data, size_t pos, uint32_t bits, uint32_t mls) {
  switch (mls) {
    case 5: return (load_le64(data + pos) * 0xCF1BBCDCBB000000ull) >> (64 - bits);
    case 6: return (load_le64(data + pos) * 0xCF1BBCDCBF9B0000ull) >> (64 - bits);
    case 7: return (load_le64(data + pos) * 0xCF1BBCDCBFA56300ull) >> (64 - bits);
    case 8: return (load_le64(data + pos) * 0xCF1BBCDCB7A56463ull) >> (64 - bits);
    default: return (load_le32(data + pos) * 0x9E3779B1u) >> (32 - bits);
  }
}

// Equal bytes at p + k and m + k while p + k is below end.
inline size_t count(const uint8_t* d, size_t p, size_t m, size_t end) {
  const size_t start = p;
  while (p + 8 <= end) {
    const uint64_t x = load_le64(d + p) ^ load_le64(d + m);
    if (x) return p - start + (std::countr_zero(x) >> 3);
    p += 8;
    m += 8;
  }
  while (p < end && d[p] == d[m]) {
    ++p;
    ++m;
  }
  return p - start;
}

// Appends the literals [anchor, match) and the sequence, marking a literal
// run or match length - 3 above 65535.
inline void store_seq(SeqStore& s, const uint8_t* d, size_t anchor, size_t match, uint32_t off_base, size_t length) {
  const size_t lit = match - anchor;
  s.literals.insert(s.literals.end(), d + anchor, d + match);
  if (lit > 65535) {
    s.long_length_type = LONG_LITERAL;
    s.long_length_pos = static_cast<uint32_t>(s.seqs.size());
  }
  if (length - 3 > 65535) {
    s.long_length_type = LONG_MATCH;
    s.long_length_pos = static_cast<uint32_t>(s.seqs.size());
  }
  s.seqs.push_back(Seq::make(off_base, static_cast<uint32_t>(lit), static_cast<uint32_t>(length - 3)));
}

// The repeat offsets a block hands on when some were out of reach at its
// start (saved1, saved2: the values zeroed then, 0 when valid).
inline void save_reps(uint32_t* rep, uint32_t r1, uint32_t r2, uint32_t saved1, uint32_t saved2, bool split_saved) {
  if (split_saved) {
    const uint32_t s2 = saved1 != 0 && r1 != 0 ? saved1 : saved2;
    rep[0] = r1 ? r1 : saved1;
    rep[1] = r2 ? r2 : s2;
  } else {
    const uint32_t saved = saved1 ? saved1 : saved2;
    rep[0] = r1 ? r1 : saved;
    rep[1] = r2 ? r2 : saved;
  }
}

// Loads the tables from the h history bytes before a job's start: every
// third position whose 10 bytes lie inside the history (none when h < 10).
// The double-fast strategy fills its long table (8-byte hash) and its short
// table (`chain_log` bits); the fast strategy its one table.
void fill_history(const uint8_t* d, uint64_t h, uint32_t* main_table, uint32_t* short_table,
                  const CompressionParameters& p, bool dfast);

// Single-segment fast compressor of the block [start, end).
void compress_block(SeqStore& out, std::span<const uint8_t> data, size_t start, size_t end, uint32_t* table,
                    const CompressionParameters& p, const Window& w, uint32_t* rep, bool eager_fill,
                    bool split_saved);

// Two-segment fast compressor (after the emulated stream buffer wrapped).
void compress_ext(SeqStore& out, std::span<const uint8_t> data, size_t start, size_t end, uint32_t* table,
                  const CompressionParameters& p, const Window& w, uint32_t* rep, int generation);

}  // namespace vorl::rezstd::fast
