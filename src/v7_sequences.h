// The sequence stage of the coded-block decoder: codes plus extra bits become
// (literal length, match length, offset) triples with the repeat offsets
// resolved, and the triples are executed into the destination.
//
// Layout of the decoder's row buffers: sequence i lives in group i / 8 of 24
// cells, at cell i % 8 for its literal-length value, + 8 for its match length
// and + 16 for its offset (codes in `code_rows`, one byte each; values in
// `seq_rows`, one u32 each).
//
// Repeat offsets start every block at 1, 4, 8. Offset code c >= 3 is a new
// offset (1 << (c - 3)) + extra and becomes rep1; codes 0, 1, 2 pick rep1,
// rep2, rep3 (rep2 swaps with rep1, rep3 moves to the front). With the
// rotation flag and an empty literal run, code c picks index (c + 1) mod 3.
// The last sequence with match-length code 0 is literal-only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "bits.h"
#include "error.h"
#include "v7_format.h"

namespace vorl::v7_decode {

inline constexpr size_t ROW = 24;  // cells per group of 8 sequences
inline constexpr size_t row_index(size_t i) { return ROW * (i / 8) + i % 8; }

struct SequenceTotals {
  uint64_t lit_sum = 0;
  uint64_t match_sum = 0;
  bool rules = false;  // the offset cells hold repeat rules (see execute_sequences)
};

// Builds sequences 0 to seq_count-1 into seq_rows from the codes in code_rows
// and the extra-bit sub-streams (streams[0] alone when `single`). Fails with
// "v7: extra bits overrun" when a sub-stream was read past its coded size, and
// with "v7: extra bits group too wide" for a sequence whose extra bits exceed
// 57. Groups of 8 sequences are read without per-field bound checks while
// every sub-stream has room for them; `exact_only` forces the checked path
// everywhere (both give the same result). With `defer_repeats`, the offset
// cells may be left in a rule form (then `rules` is set in the result) that
// execute_sequences resolves as it goes.
Result<SequenceTotals> sequences(const uint8_t* code_rows, uint32_t seq_count,
                                 const std::array<bits::Stream, bits::STREAMS>& streams, bool single,
                                 const v7_format::CodeTable& table, bool rotate, uint32_t* seq_rows,
                                 bool exact_only = false, bool defer_repeats = false);

// Resolves offset cells left in the rule form (sequences() with
// defer_repeats) in place: afterwards they hold what sequences() gives
// without it.
void resolve_repeats(uint32_t* seq_rows, uint32_t seq_count);

// Executes the sequences into dst. The caller has checked the totals: the
// literal lengths sum to lit_count and all lengths to raw_len <= dst_capacity.
// A match may reach back to window_start and, when ext_history is given,
// into the history that logically precedes window_start. While FAST_SLACK
// bytes of dst_capacity remain past a sequence, its copies are made in whole
// 16- and 32-byte moves that may write past it (never past dst_capacity);
// bytes of dst from raw_len on are not preserved. `exact_only` forces the
// byte-exact copies for every sequence. `rules`: the offset cells are in the
// rule form that sequences() leaves with defer_repeats; they are resolved in
// place.
Result<size_t> execute_sequences(uint32_t* seq_rows, uint32_t seq_count, const uint8_t* literals,
                                 uint32_t lit_count, uint8_t* dst, size_t dst_capacity, uint32_t raw_len,
                                 const uint8_t* window_start, std::optional<std::span<const uint8_t>> ext_history,
                                 bool exact_only = false, bool rules = false);

// Room past a sequence's end that the wide copies of execute_sequences may
// overwrite, and past the literals that they may read.
inline constexpr size_t FAST_SLACK = 32;

// Copies lit_len literals to out, then match_len bytes each taken from
// `offset` bytes before it, in increasing order (overlapping copies repeat).
void copy_seq_exact(const uint8_t* literals, uint8_t* out, uint32_t lit_len, uint32_t match_len, uint32_t offset);

// For a match starting `before` bytes ahead of the window start: the literals,
// then min(before, match_len) bytes from the external history (starting
// `before` bytes from its end), then the rest from `offset` bytes back in the
// output (the first being the window start's byte).
void copy_seq_from_ext(const uint8_t* literals, uint8_t* out, uint32_t lit_len, uint32_t match_len, size_t before,
                       const uint8_t* ext, size_t ext_len, uint32_t offset);

}  // namespace vorl::v7_decode
