// The double-fast strategy: at each position the repeat offset one byte
// ahead, then the long candidate, then the short candidate (which may give
// way to a long candidate at the next position); the step grows by one every
// 256 positions without a match.
#include "rezstd/dfast.h"

#include <algorithm>
#include <utility>

namespace vorl::rezstd::dfast {

using fast::count;
using fast::hash;
using fast::store_seq;

// Expects ip and anchor at the end of the match just stored, and curr as the index (position + 2)
// where the search stood, before any catch-up or one-byte advance. It moves ip, anchor, r1 and r2
// past each repeat match that follows directly, so the caller must start its next search from the
// values left here.
void after_match(const uint8_t* d, fast::SeqStore& out, uint32_t* long_table, uint32_t* short_table,
                 const CompressionParameters& p, uint32_t curr, size_t& ip, size_t& anchor, size_t end, uint32_t& r1,
                 uint32_t& r2, const Segments& seg) {
  const size_t last_pos = end >= 8 ? end - 8 : 0;  // short blocks: no search
  if (ip > last_pos) return;
  const uint32_t hl = p.hash_log, hs = p.chain_log, mls = p.min_match;
  // curr is an index but serves here as a position, so the bytes hashed start two past the
  // searched one: a search at position 100 has curr 102, and position 102 is entered as index 104.
  long_table[hash(d, curr, hl, 8)] = curr + 2;
  long_table[hash(d, ip - 2, hl, 8)] = static_cast<uint32_t>(ip - 2 + 2);
  short_table[hash(d, curr, hs, mls)] = curr + 2;
  short_table[hash(d, ip - 1, hs, mls)] = static_cast<uint32_t>(ip - 1 + 2);
  while (ip <= last_pos) {
    const uint32_t ip_index = static_cast<uint32_t>(ip + 2);
    const uint32_t rep_at2 = ip_index - r2;
    if (seg.two) {
      // Refuses a repeat whose four bytes would straddle the two segments. With prefix_start 100,
      // a rep_at2 of 97 to 99 wraps to 0xFFFFFFFD or more and ends the loop, while 96 still fits
      // in the old segment.
      if (static_cast<uint32_t>(rep_at2 - seg.prefix_start) > 0xFFFFFFFCu) break;
      if (r2 > ip_index - seg.dict_start) break;
    } else if (r2 == 0) {
      // An offset of 0 is a disabled repeat; it would compare the position with itself and match.
      break;
    }
    if (load_le32(d + rep_at2 - 2) != load_le32(d + ip)) break;
    const size_t length = 4 + count(d, ip + 4, ip + 4 - r2, end);
    // No literals precede this match, and zstd's repeat code 1 then means the second offset. The
    // swap keeps r1 the latest offset used, in step with a decoder.
    std::swap(r1, r2);
    short_table[hash(d, ip, hs, mls)] = ip_index;
    long_table[hash(d, ip, hl, 8)] = ip_index;
    store_seq(out, d, anchor, ip, 1, length);
    ip += length;
    anchor = ip;
  }
}

void compress_block(fast::SeqStore& out, std::span<const uint8_t> data, size_t start, size_t end,
                    uint32_t* long_table, uint32_t* short_table, const CompressionParameters& p,
                    const fast::Window& w, uint32_t* rep, bool split_saved, bool short_first) {
  const uint8_t* d = data.data();
  const uint32_t hl = p.hash_log, hs = p.chain_log, mls = p.min_match;
  const size_t last_pos = end >= 8 ? end - 8 : 0;  // short blocks: no search
  const uint32_t P = w.lowest_prefix(static_cast<uint32_t>(end + 2));
  const size_t prefix_pos = P - 2;
  // Lowest index accepted at the current position: with P = 2, index 2 (position 0) is a candidate
  // only under short_first.
  const uint32_t T = short_first ? P : P + 1;
  auto idx_of = [](size_t pos) { return static_cast<uint32_t>(pos + 2); };

  size_t ip = start + (start == prefix_pos);
  size_t anchor = start;
  uint32_t r1 = rep[0], r2 = rep[1], saved1 = 0, saved2 = 0;
  {
    const uint32_t curr = idx_of(ip);
    const uint32_t bound = curr - w.lowest_prefix(curr);
    // An offset reaching before the prefix is set aside and zeroed, which disables its tests. With
    // bound 1, an offset of 1 stays and 4 is set aside.
    if (r2 > bound) saved2 = r2, r2 = 0;
    if (r1 > bound) saved1 = r1, r1 = 0;
  }
  for (;;) {
    size_t step = 1;
    size_t next_step = ip + 256;
    size_t ip1 = ip + 1;
    if (ip1 > last_pos) break;
    uint64_t hl0 = hash(d, ip, hl, 8);
    uint32_t idxl0 = long_table[hl0];
    uint64_t hl1 = 0;
    uint32_t curr = 0;
    size_t length = 0, match = 0;
    enum { NONE, REPEAT, OFFSET } kind = NONE;
    do {
      const uint64_t hs0 = hash(d, ip, hs, mls);
      const uint32_t idxs0 = short_table[hs0];
      curr = idx_of(ip);
      // Written only after both old entries were read, or the position would find itself. The read
      // of idxl1 below comes after this write, so when both hashes are equal it yields curr.
      long_table[hl0] = short_table[hs0] = curr;
      // The match starts one byte ahead, so at least one literal precedes it and repeat code 1
      // means r1.
      if (r1 > 0 && load_le32(d + ip + 1 - r1) == load_le32(d + ip + 1)) {
        length = 4 + count(d, ip + 5, ip + 5 - r1, end);
        ++ip;
        store_seq(out, d, anchor, ip, 1, length);
        kind = REPEAT;
        break;
      }
      hl1 = hash(d, ip1, hl, 8);
      if (idxl0 >= T && load_le64(d + idxl0 - 2) == load_le64(d + ip)) {
        match = idxl0 - 2;
        length = 8 + count(d, ip + 8, match + 8, end);
        kind = OFFSET;
        break;
      }
      const uint32_t idxl1 = long_table[hl1];
      if (idxs0 >= T && load_le32(d + idxs0 - 2) == load_le32(d + ip)) {
        const size_t short_len = 4 + count(d, ip + 4, idxs0 - 2 + 4, end);
        bool take_long = false;
        size_t long_len = 0;
        if (idxl1 > P && load_le64(d + idxl1 - 2) == load_le64(d + ip1)) {
          long_len = 8 + count(d, ip1 + 8, idxl1 - 2 + 8, end);
          // Without short_first a long hit wins even when shorter: 9 bytes beat a short match of
          // 12. With short_first the 12 are kept.
          take_long = !short_first || long_len > short_len;
        }
        if (take_long) {
          ip = ip1;
          match = idxl1 - 2;
          length = long_len;
        } else {
          match = idxs0 - 2;
          length = short_len;
        }
        kind = OFFSET;
        break;
      }
      if (ip1 >= next_step) {
        ++step;
        next_step += 256;
      }
      ip = ip1;
      ip1 += step;
      hl0 = hl1;
      idxl0 = idxl1;
    } while (ip1 <= last_pos);
    if (kind == NONE) break;
    if (kind == OFFSET) {
      while (ip > anchor && match > prefix_pos && d[ip - 1] == d[match - 1]) {
        --ip;
        --match;
        ++length;
      }
      const uint32_t offset = static_cast<uint32_t>(ip - match);
      r2 = r1;
      r1 = offset;
      // With step below 4, ip1 lies inside the match, which covers at least four bytes from the
      // tested position. At larger steps it could lie at or past the match's end, and a later
      // search could meet an index not behind it.
      if (step < 4) long_table[hl1] = idx_of(ip1);
      store_seq(out, d, anchor, ip, offset + 3, length);
    }
    ip += length;
    anchor = ip;
    after_match(d, out, long_table, short_table, p, curr, ip, anchor, end, r1, r2, Segments{});
  }
  fast::save_reps(rep, r1, r2, saved1, saved2, split_saved);
  // Bytes after the last match have no sequence of their own; when nothing matched, this is the
  // whole block.
  out.literals.insert(out.literals.end(), d + anchor, d + end);
}

}  // namespace vorl::rezstd::dfast

namespace vorl::rezstd::dfast {

void compress_ext(fast::SeqStore& out, std::span<const uint8_t> data, size_t start, size_t end,
                  uint32_t* long_table, uint32_t* short_table, const CompressionParameters& p,
                  const fast::Window& w, uint32_t* rep, bool split_saved, bool short_first) {
  const uint32_t low_index = w.lowest_match(static_cast<uint32_t>(end + 2));
  const uint32_t segment_low = std::max(w.segment_start, low_index);
  // No old segment is within reach, so the single-segment search covers all usable history.
  if (segment_low == low_index) {
    compress_block(out, data, start, end, long_table, short_table, p, w, rep, split_saved, short_first);
    return;
  }
  const uint8_t* d = data.data();
  const uint32_t hl = p.hash_log, hs = p.chain_log, mls = p.min_match;
  const size_t last_pos = end >= 8 ? end - 8 : 0;  // short blocks: no search
  uint32_t r1 = rep[0], r2 = rep[1];
  size_t ip = start, anchor = start;
  // Catch-up may not cross from the prefix into the old segment. With low_index 2 and segment_low
  // 1002, a match at index 500 may go back to position 0, one at 1500 only to position 1000.
  auto bound_of = [&](uint32_t m) -> size_t { return (m < segment_low ? low_index : segment_low) - 2; };
  const Segments seg{true, segment_low, low_index};
  while (ip < last_pos) {
    const uint64_t hs0 = hash(d, ip, hs, mls);
    const uint32_t m = short_table[hs0];
    const uint64_t hl0 = hash(d, ip, hl, 8);
    const uint32_t ml = long_table[hl0];
    const uint32_t curr = static_cast<uint32_t>(ip + 2);
    const uint32_t rep_at = curr + 1 - r1;
    short_table[hs0] = long_table[hl0] = curr;
    size_t length;
    if (static_cast<uint32_t>(segment_low - 1 - rep_at) >= 3 && r1 <= curr + 1 - low_index &&
        load_le32(d + rep_at - 2) == load_le32(d + ip + 1)) {
      length = 4 + count(d, ip + 5, rep_at - 2 + 4, end);
      ++ip;
      store_seq(out, d, anchor, ip, 1, length);
    } else {
      size_t match;
      uint32_t offset;
      if (ml > low_index && load_le64(d + ml - 2) == load_le64(d + ip)) {
        length = 8 + count(d, ip + 8, ml - 2 + 8, end);
        offset = curr - ml;
        match = ml - 2;
      } else if (m > low_index && load_le32(d + m - 2) == load_le32(d + ip)) {
        const uint64_t h3 = hash(d, ip + 1, hl, 8);
        const uint32_t m3 = long_table[h3];
        // Entered even if the short match wins, but only after m3 was read, so that ip + 1 cannot
        // match itself.
        long_table[h3] = curr + 1;
        if (m3 > low_index && load_le64(d + m3 - 2) == load_le64(d + ip + 1)) {
          length = 8 + count(d, ip + 9, m3 - 2 + 8, end);
          ++ip;
          offset = curr + 1 - m3;
          match = m3 - 2;
        } else {
          length = 4 + count(d, ip + 4, m - 2 + 4, end);
          offset = curr - m;
          match = m - 2;
        }
      } else {
        // The step follows the literal run's length: 1 below 256 bytes, 3 at 600.
        ip += ((ip - anchor) >> 8) + 1;
        continue;
      }
      const size_t bound = bound_of(static_cast<uint32_t>(match + 2));
      while (ip > anchor && match > bound && d[ip - 1] == d[match - 1]) {
        --ip;
        --match;
        ++length;
      }
      r2 = r1;
      r1 = offset;
      store_seq(out, d, anchor, ip, offset + 3, length);
    }
    ip += length;
    anchor = ip;
    after_match(d, out, long_table, short_table, p, curr, ip, anchor, end, r1, r2, seg);
  }
  rep[0] = r1;
  rep[1] = r2;
  out.literals.insert(out.literals.end(), d + anchor, d + end);
}

}  // namespace vorl::rezstd::dfast
