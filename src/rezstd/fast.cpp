// The fast strategy (level 1): one hash table, two positions tested per
// round in a pipeline (a repeat-offset test two positions ahead, then the
// table candidates of the current and next position), a step that grows by
// one every 128 positions without a match, and after each match a few table
// fills and an immediate repeat-offset loop. Every table write and its order
// relative to the reads is part of the output.
#include "rezstd/fast.h"

#include <algorithm>
#include <utility>

namespace vorl::rezstd::fast {
namespace {

// The pipelined search, in its single-segment form and (EXT) its
// two-segment form of the newer generations, whose history runs from
// low_index through the old segment to segment_low.
template <bool EXT>
void pipelined(SeqStore& out, const uint8_t* d, size_t start, size_t end, uint32_t* table,
               const CompressionParameters& p, const Window& w, uint32_t* rep, bool eager_fill, bool split_saved,
               uint32_t low_index, uint32_t segment_low) {
  const uint32_t hlog = p.hash_log, mls = p.min_match;
  // Distance between the pairs of positions tested: a target_length of 0 or 1 gives 2, and 5 gives
  // 6.
  const size_t s0 = p.target_length <= 1 ? 2 : p.target_length + 1;
  const size_t last_pos = end >= 8 ? end - 8 : 0;  // short blocks: no search
  const uint32_t P = EXT ? low_index : w.lowest_prefix(static_cast<uint32_t>(end + 2));
  const size_t prefix_pos = P - 2;
  auto H = [&](size_t pos) { return hash(d, pos, hlog, mls); };
  auto idx_of = [](size_t pos) { return static_cast<uint32_t>(pos + 2); };

  size_t ip0 = start + (!EXT && start == prefix_pos);
  size_t anchor = start;
  uint32_t r1 = rep[0], r2 = rep[1], saved1 = 0, saved2 = 0;
  if (EXT) {
    const uint32_t bound = idx_of(start) - low_index;
    // The two-segment form also sets aside an offset equal to the bound, which the other form
    // keeps. With start 1000 and low_index 2 the bound is 1000, so 999 stays usable and 1000 does
    // not.
    if (r2 >= bound) saved2 = r2, r2 = 0;
    if (r1 >= bound) saved1 = r1, r1 = 0;
  } else {
    const uint32_t curr = idx_of(ip0);
    const uint32_t bound = curr - w.lowest_prefix(curr);
    if (r2 > bound) saved2 = r2, r2 = 0;
    if (r1 > bound) saved1 = r1, r1 = 0;
  }
  // The catch-up bound of a match at index idx.
  auto low_bound = [&](uint32_t idx) -> size_t {
    // A match in the prefix may not be extended back into the old segment; one in the old segment
    // may go down to low_index.
    if (!EXT) return prefix_pos;
    return (idx < segment_low ? low_index : segment_low) - 2;
  };
  for (;;) {
    // Start of a search.
    size_t step = s0;
    size_t next_step = ip0 + 128;
    // Two adjacent pairs, step bytes apart. With step 3 and ip0 at 0 they are 0, 1 and 3, 4; a
    // full round without a match moves them to 3, 4 and 6, 7.
    size_t ip1 = ip0 + 1, ip2 = ip0 + step, ip3 = ip2 + 1;
    if (ip3 >= last_pos) break;
    uint64_t h0 = H(ip0), h1 = H(ip1);
    uint32_t idx = table[h0];
    uint32_t current0 = 0;
    size_t match = 0, length = 0;
    uint32_t off_base = 0;
    bool found = false, offset_match = false;
    do {
      current0 = idx_of(ip0);
      table[h0] = current0;
      // The unsigned difference refuses repeat indices from segment_low - 3 to segment_low, and
      // lets those above wrap to large values. At segment_low itself the four bytes would fit, but
      // the byte before them, read by the catch-up below, belongs to the old segment.
      const bool rep_ok = EXT ? static_cast<uint32_t>(segment_low - (idx_of(ip2) - r1)) >= 4 && r1 > 0 : r1 > 0;
      if (rep_ok && load_le32(d + ip2) == load_le32(d + ip2 - r1)) {
        ip0 = ip2;
        match = ip0 - r1;
        // Catches up by one byte at most. ip2 is at least two past the anchor, so a literal always
        // remains and repeat code 1 means r1.
        length = d[ip0 - 1] == d[match - 1];
        ip0 -= length;
        match -= length;
        length += 4;
        off_base = 1;
        if (!EXT && eager_fill) table[h1] = idx_of(ip1);
        found = true;
        break;
      }
      if (idx >= P && load_le32(d + idx - 2) == load_le32(d + ip0)) {
        if (!EXT && eager_fill) table[h1] = idx_of(ip1);
        found = offset_match = true;
        break;
      }
      // Read after ip0 was entered, so if both positions share a hash the candidate is ip0 itself,
      // at distance 1.
      idx = table[h1];
      h0 = h1;
      h1 = H(ip2);
      ip0 = ip1;
      ip1 = ip2;
      ip2 = ip3;
      current0 = idx_of(ip0);
      table[h0] = current0;
      if (idx >= P && load_le32(d + idx - 2) == load_le32(d + ip0)) {
        // Here ip1 is up to step - 1 bytes ahead of ip0. The limit of 4 keeps it inside the four
        // matched bytes, so no entry points past the match.
        if (!EXT && eager_fill && step <= 4) table[h1] = idx_of(ip1);
        found = offset_match = true;
        break;
      }
      idx = table[h1];
      h0 = h1;
      h1 = H(ip2);
      ip0 = ip1;
      ip1 = ip2;
      ip2 = ip0 + step;
      ip3 = ip1 + step;
      // The new ip2 and ip3 were already set with the old step, so the growth takes effect one
      // round later.
      if (ip2 >= next_step) {
        ++step;
        next_step += 128;
      }
    } while (ip3 < last_pos);
    if (!found) break;
    if (offset_match) {
      // Only a table match shifts the offset history; a repeat found at ip2 leaves r1 and r2 as
      // they are. Offsets are stored plus 3 because 1 to 3 are the repeat codes.
      match = idx - 2;
      r2 = r1;
      r1 = static_cast<uint32_t>(ip0 - match);
      off_base = r1 + 3;
      length = 4;
      const size_t bound = low_bound(idx);
      while (ip0 > anchor && match > bound && d[ip0 - 1] == d[match - 1]) {
        --ip0;
        --match;
        ++length;
      }
    }
    length += count(d, ip0 + length, match + length, end);
    store_seq(out, d, anchor, ip0, off_base, length);
    ip0 += length;
    anchor = ip0;
    // The late form of the ip1 entry, made only if the match has passed ip1. h1 still belongs to
    // ip1 on each way out of the loop.
    if ((EXT || !eager_fill) && ip1 < ip0) table[h1] = idx_of(ip1);
    if (ip0 <= last_pos) {
      // current0 is an index, so used as a position it lies two past the tested one: 50 gives
      // current0 52, entered as index 54.
      table[H(current0 + 2 - 2)] = current0 + 2;
      table[H(ip0 - 2)] = idx_of(ip0 - 2);
      if (r2 > 0) {
        while (ip0 <= last_pos &&
               (!EXT || static_cast<uint32_t>(segment_low - 1 - (idx_of(ip0) - r2)) >= 3) &&
               load_le32(d + ip0) == load_le32(d + ip0 - r2)) {
          const size_t rl = 4 + count(d, ip0 + 4, ip0 + 4 - r2, end);
          std::swap(r1, r2);
          table[H(ip0)] = idx_of(ip0);
          store_seq(out, d, anchor, ip0, 1, rl);
          ip0 += rl;
          anchor = ip0;
        }
      }
    }
  }
  save_reps(rep, r1, r2, saved1, saved2, split_saved);
  out.literals.insert(out.literals.end(), d + anchor, d + end);
}

// The two-segment form of the oldest generation: one position per round,
// skipping faster the longer the literal run.
void ext_generation0(SeqStore& out, const uint8_t* d, size_t start, size_t end, uint32_t* table,
                     const CompressionParameters& p, uint32_t* rep, uint32_t low_index, uint32_t segment_low) {
  const uint32_t hlog = p.hash_log, mls = p.min_match;
  const size_t last_pos = end >= 8 ? end - 8 : 0;  // short blocks: no search
  const size_t s = p.target_length == 0 ? 1 : p.target_length;
  auto H = [&](size_t pos) { return hash(d, pos, hlog, mls); };
  uint32_t r1 = rep[0], r2 = rep[1];
  size_t ip = start, anchor = start;
  // The strict bound leaves room for the repeat test at ip + 1.
  while (ip < last_pos) {
    const uint64_t h = H(ip);
    const uint32_t m = table[h];
    const uint32_t curr = static_cast<uint32_t>(ip + 2);
    table[h] = curr;
    const uint32_t rep_at = curr + 1 - r1;
    if (static_cast<uint32_t>(segment_low - 1 - rep_at) >= 3 && r1 <= curr + 1 - low_index &&
        load_le32(d + rep_at - 2) == load_le32(d + ip + 1)) {
      const size_t length = 4 + count(d, ip + 5, rep_at - 2 + 4, end);
      ++ip;
      store_seq(out, d, anchor, ip, 1, length);
      ip += length;
      anchor = ip;
    } else {
      if (m < low_index || load_le32(d + m - 2) != load_le32(d + ip)) {
        // The skip grows with the literal run: with s = 1 it is 1 at first and 3 after 512
        // literals.
        ip += ((ip - anchor) >> 8) + s;
        continue;
      }
      const uint32_t offset = curr - m;
      size_t length = 4 + count(d, ip + 4, m - 2 + 4, end);
      size_t match = m - 2;
      const size_t bound = (m < segment_low ? low_index : segment_low) - 2;
      while (ip > anchor && match > bound && d[ip - 1] == d[match - 1]) {
        --ip;
        --match;
        ++length;
      }
      r2 = r1;
      r1 = offset;
      store_seq(out, d, anchor, ip, offset + 3, length);
      ip += length;
      anchor = ip;
    }
    if (ip <= last_pos) {
      table[H(curr)] = curr + 2;
      table[H(ip - 2)] = static_cast<uint32_t>(ip);
      while (ip <= last_pos) {
        const uint32_t rep_at2 = static_cast<uint32_t>(ip + 2) - r2;
        // The reach of r2 is measured from curr, the searched position, and not from the advancing
        // ip. With low_index 2 and curr 102, r2 may be at most 100 throughout this loop.
        if (!(r2 <= curr - low_index && static_cast<uint32_t>(segment_low - 1 - rep_at2) >= 3 &&
              load_le32(d + rep_at2 - 2) == load_le32(d + ip))) {
          break;
        }
        const size_t length = 4 + count(d, ip + 4, rep_at2 - 2 + 4, end);
        std::swap(r1, r2);
        store_seq(out, d, anchor, ip, 1, length);
        table[H(ip)] = static_cast<uint32_t>(ip + 2);
        ip += length;
        anchor = ip;
      }
    }
  }
  rep[0] = r1;
  rep[1] = r2;
  out.literals.insert(out.literals.end(), d + anchor, d + end);
}

}  // namespace

void fill_history(const uint8_t* d, uint64_t h, uint32_t* main_table, uint32_t* short_table,
                  const CompressionParameters& p, bool dfast) {
  // Enters every third position whose eight bytes end at least two before h: h = 16 gives 0, 3 and
  // 6, and h below 10 gives none. Going upwards, a later position replaces an earlier one in the
  // same slot. short_table is touched only with dfast.
  for (uint64_t pos = 0; pos + 10 <= h; pos += 3) {
    const uint32_t index = static_cast<uint32_t>(pos + 2);
    if (dfast) {
      main_table[hash(d, pos, p.hash_log, 8)] = index;
      short_table[hash(d, pos, p.chain_log, p.min_match)] = index;
    } else {
      main_table[hash(d, pos, p.hash_log, p.min_match)] = index;
    }
  }
}

void compress_block(SeqStore& out, std::span<const uint8_t> data, size_t start, size_t end, uint32_t* table,
                    const CompressionParameters& p, const Window& w, uint32_t* rep, bool eager_fill,
                    bool split_saved) {
  // The two zeros are segment bounds that the single-segment form does not read.
  pipelined<false>(out, data.data(), start, end, table, p, w, rep, eager_fill, split_saved, 0, 0);
}

// Chooses the search by where the history lies. When the window no longer reaches the old segment,
// the single-segment form runs, and generation then only sets its fill order and its handling of
// set-aside offsets.
void compress_ext(SeqStore& out, std::span<const uint8_t> data, size_t start, size_t end, uint32_t* table,
                  const CompressionParameters& p, const Window& w, uint32_t* rep, int generation) {
  const uint32_t low_index = w.lowest_match(static_cast<uint32_t>(end + 2));
  const uint32_t segment_low = std::max(w.segment_start, low_index);
  if (segment_low == low_index) {
    compress_block(out, data, start, end, table, p, w, rep, generation >= 1, generation >= 1);
  } else if (generation == 0) {
    ext_generation0(out, data.data(), start, end, table, p, rep, low_index, segment_low);
  } else {
    pipelined<true>(out, data.data(), start, end, table, p, w, rep, false, true, low_index, segment_low);
  }
}

}  // namespace vorl::rezstd::fast
