/*
 * Turns input into a run of coded or raw blocks appended to the output, with a whole-input entry
 * point and a parallel one that both try the deflate wrapper first. For each window the parse
 * fills one list of sequences and one of literals, and three running offsets (sequence, raw byte,
 * literal) carve the segments out of them. Entropy tables pass from block to block, so blocks must
 * be coded and written in stream order. The work buffers and the match-finder state are kept per
 * thread and handed back at the end of a call.
 */
#include "lib/ultra.h"

#include <memory>
#include <utility>

#include "bt_finder.h"
#include "deflate.h"
#include "error.h"
#include "format.h"
#include "ldm.h"
#include "lib/inner.h"
#include "max_block.h"
#include "parallel.h"
#include "v7_encode.h"
#include "v7_ultra.h"

namespace vorl {

using v7_encode::Sequence;
using v7_encode::Tables;

namespace {

constexpr size_t WINDOW = 262144;

// Reusable buffers of the ultra path, one record per thread; a call moves it
// out and back so that capacities survive from call to call.
struct UltraWork {
  std::vector<Sequence> sequences;
  std::vector<uint8_t> literals;
  v7_encode::EncScratch scratch;
  std::vector<uint8_t> payload;
  std::vector<Sequence> block_sequences;
  std::vector<uint8_t> block_literals;
};

thread_local UltraWork WORK;
thread_local std::unique_ptr<UltraState> ULTRA;

}  // namespace

void compress_ultra_from(std::span<const uint8_t> src, size_t from, uint32_t dict_id, bool long_matches,
                         std::vector<uint8_t>& out) {
  const size_t len = src.size();
  if (from > len) fatal("compress_max_from: start past the input");
  if (from == len) return;

  UltraWork work = std::move(WORK);
  Tables tables;
  if (!ULTRA) ULTRA = UltraState::create();
  // The state is borrowed for the call; a nested call on this thread (none
  // exists today) would get a fresh one.
  std::unique_ptr<UltraState> state = std::move(ULTRA);
  state->clear(len);
  // With 8 MiB of history, a start at 10 MiB puts the cursor at 2 MiB; a start at or below 8 MiB
  // puts it at 0.
  state->cursor = from > MAX_HISTORY ? from - MAX_HISTORY : 0;

  ldm::Matches far;
  if (long_matches && len > MAX_HISTORY) far = ldm::Matches::find(src.data(), len, false);

  uint16_t unit_flag = BLOCK_UNIT_START;
  for (size_t pos = from; pos < len;) {
    // The last window takes what is left: 300000 bytes give windows of 262144 and 37856.
    const size_t w = std::min(len - pos, WINDOW);
    const v7_encode::Repeats reps = v7_encode::FIRST_REPEATS;
    v7_ultra::find_sequences_ultra_far(src.data(), len, pos, w, *state, reps, far, work.sequences, work.literals);
    std::vector<size_t> cuts = v7_ultra::split_points(work.sequences, work.literals);
    cuts.push_back(work.sequences.size());

    size_t first = 0, raw_at = pos, lit_at = 0;
    for (size_t cut : cuts) {
      const std::span<const Sequence> segment(work.sequences.data() + first, cut - first);
      size_t lit_count = 0, raw_len = 0;
      for (const Sequence& q : segment) {
        lit_count += q.lit_len;
        raw_len += size_t(q.lit_len) + q.match_len;
      }
      work.block_sequences.clear();
      v7_ultra::append_block_sequences(segment, work.block_sequences);
      // A block's last sequence must be one without a match. A segment cut right after a match, or
      // an empty one, gets an empty terminator here.
      if (work.block_sequences.empty() || work.block_sequences.back().match_len != 0)
        work.block_sequences.push_back({0, 0, 0});
      if (lit_at + lit_count > work.literals.size()) fatal("ultra: segment literals beyond the window's");
      work.block_literals.assign(work.literals.begin() + lit_at, work.literals.begin() + lit_at + lit_count);
      // Kept apart because a literals-only recoding sets lit_count to raw_len, while lit_at must
      // advance by the literals the parse produced.
      const size_t seg_lits = lit_count;

      const std::span<const uint8_t> raw = src.subspan(raw_at, raw_len);
      const bool compact = raw_len <= MAX_BLOCK_SIZE;
      work.payload.clear();
      // Coding the block changes the tables. The literals-only trial has to start from their state
      // before the block, and replaces them only if it wins.
      const Tables before = tables;
      v7_encode::encode_block_with(work.block_sequences, work.block_literals, dict_id, tables, work.scratch, compact,
                                   work.payload);
      size_t seq_count = work.block_sequences.size();
      if (literals_only_if_smaller(raw, dict_id, before, tables, work.scratch, compact, work.payload, seq_count)) {
        lit_count = raw_len;
        seq_count = 1;
      }
      // A block stored raw clears the tables, so the next block starts without kept ones.
      write_max_block(raw, work.payload, seq_count, lit_count, unit_flag, tables, out);
      unit_flag = 0;
      first = cut;
      raw_at += raw_len;
      lit_at += seg_lits;
    }
    if (raw_at != pos + w) fatal("ultra: segments do not cover the window");
    pos += w;
  }
  ULTRA = std::move(state);
  WORK = std::move(work);
}

void compress_into_ultra(std::span<const uint8_t> input, std::vector<uint8_t>& out) {
  if (deflate::wrap(input, out, compress_into_ultra, inner_codec(), 0, deflate::OPEN_AT_ULTRA)) return;
  compress_ultra_from(input, 0, 0, true, out);
}

void compress_parallel_into_ultra(std::span<const uint8_t> input, std::vector<uint8_t>& out) {
  if (deflate::wrap(input, out, compress_parallel_into_ultra, inner_codec(), 0, deflate::OPEN_AT_ULTRA)) return;
  // Each call of compress_into_ultra starts at offset 0 with new tables and a unit-start flag, so
  // its blocks depend on no other chunk.
  compress_parallel_with(input, out, compress_into_ultra, ULTRA_PARALLEL_CHUNK);
}

}  // namespace vorl
