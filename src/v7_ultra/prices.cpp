// Parser statistics and prices, block statistics for the split search, and
// the cut points of a parsed window.
#include <algorithm>
#include <bit>
#include <utility>

#include "error.h"
#include "fixlog.h"
#include "v7_format.h"
#include "v7_ultra.h"

namespace vorl::v7_ultra {

// These counts are added to the measured ones, so they dominate while a window has few sequences.
// The values here sum to 8212; with nothing measured, code 0 costs about 1.15 bits and a code with
// prior 2 about 11.4 bits.
const std::array<uint32_t, 38> LL_PRIOR = {3726, 2490, 846, 372, 182, 168, 116, 52, 50, 48, 32, 14, 6,
                                           12,   28,   18,  8,   2,   2,   2,   2,  2,  2,  2,  2,  4,
                                           2,    2,    2,   2,   2,   2,   2,   2,  2,  2,  2,  2};
const std::array<uint32_t, 54> ML_PRIOR = {678, 408, 1260, 558, 818, 758, 246, 462, 400, 338, 104, 274, 396, 48,
                                           64,  108, 56,   34,  128, 40,  80,  20,  48,  56,  48,  24,  16,  122,
                                           18,  14,  8,    36,  18,  56,  18,  18,  74,  24,  66,  110, 42,  22,
                                           22,  26,  22,   4,   2,   2,   2,   2,   2,   2,   2,   2};
const std::array<uint32_t, 30> OF_PRIOR = {1108, 356, 164, 20,  4,   8,   38,  152, 178, 204,
                                           214,  212, 216, 218, 264, 278, 316, 368, 426, 476,
                                           534,  616, 610, 526, 408, 274, 80,  80,  80,  80};

namespace {

// v must not be 0: countl_zero would give 32 and the subtraction would wrap. new_offset_code()
// rejects 0 before calling.
inline uint32_t high_bit(uint32_t v) { return 31u - uint32_t(std::countl_zero(v)); }

// Offset code of a new offset: 3 + its highest set bit (offsets stay below
// 2^27, so codes stay within the 30-symbol alphabet).
inline size_t new_offset_code(uint32_t d) {
  // Offset 100 has highest bit 6 and gets code 9. Bit 26 gives code 29, the last of the alphabet,
  // so a higher bit would index past the offset counts.
  if (d == 0) fatal("ultra: offset 0");
  const uint32_t h = high_bit(d);
  if (h > 26) fatal("ultra: offset beyond 2^27");
  return 3 + h;
}

// Prices of one alphabet from its smoothed counts.
void price_alphabet(const uint32_t* counts, const uint32_t* prior, size_t k, uint32_t* out) {
  // Starting at k matches the + 1 given to each symbol below, so a symbol that was not counted
  // still has a finite price.
  uint64_t total = k;
  for (size_t i = 0; i < k; ++i) total += uint64_t(counts[i]) + (prior ? prior[i] : 0);
  const uint64_t t = fixlog::log2_q16(total);
  for (size_t i = 0; i < k; ++i) {
    const uint64_t s = uint64_t(counts[i]) + (prior ? prior[i] : 0);
    const uint64_t l = fixlog::log2_q16(s + 1);
    const uint64_t d = t > l ? t - l : 0;
    // Adding 128 before the shift rounds from 1/65536 to 1/256 bit. A symbol holding 3/4 of the
    // total would come to about 106 units and is raised to 256, one whole bit.
    out[i] = uint32_t(std::max<uint64_t>((d + 128) >> 8, 256));
  }
}

// Cost of one alphabet's counts in 1/65536 bit.
uint64_t alphabet_cost(const uint32_t* counts, size_t k) {
  uint64_t total = 0;
  for (size_t i = 0; i < k; ++i) total += counts[i];
  // An unused alphabet costs nothing, and log2 is not asked for 0.
  if (total == 0) return 0;
  const uint64_t t = fixlog::log2_q16(total);
  uint64_t cost = 0;
  for (size_t i = 0; i < k; ++i) {
    if (counts[i] == 0) continue;
    const uint64_t l = fixlog::log2_q16(counts[i]);
    // Counts are not smoothed here, so this is the plain entropy cost. Two symbols counted 4 times
    // each have logs 3 and 2, which makes 1 bit per occurrence and 8 bits in all. An alphabet with
    // a single used symbol costs 0.
    cost += uint64_t(counts[i]) * (t > l ? t - l : 0);
  }
  return cost;
}

}  // namespace

// Repeats are tracked on a local copy, so the caller can pass the same starting offsets to the
// parser again.
Stats Stats::of(std::span<const Sequence> sequences, std::span<const uint8_t> literals, const Repeats& reps_in) {
  Stats s;
  for (uint8_t b : literals) s.counts[LIT + b]++;
  Repeats r = reps_in;
  for (const Sequence& q : sequences) {
    s.counts[LL + v7_format::code_lit_len(q.lit_len).code]++;
    // A literal-only sequence contributes its literal length but neither a match length nor an
    // offset.
    if (q.match_len == 0) continue;
    s.counts[ML + v7_format::code_match_len(q.match_len).code]++;
    const uint32_t d = q.offset;
    if (d == r[0]) {
      s.counts[OF + 0]++;
    } else if (d == r[1]) {
      s.counts[OF + 1]++;
      std::swap(r[0], r[1]);
    } else if (d == r[2]) {
      s.counts[OF + 2]++;
      // The braced list is evaluated before the assignment, so the three reads see the old order:
      // 1, 4, 8 with offset 8 becomes 8, 1, 4.
      r = {r[2], r[0], r[1]};
    } else {
      s.counts[OF + new_offset_code(d)]++;
      r = {d, r[0], r[1]};
    }
  }
  return s;
}

Prices Prices::of(const Stats& stats, const std::array<uint32_t, 256>& hint) {
  Prices p;
  bool any = false;
  for (size_t i = 0; i < 256; ++i) any = any || stats.counts[LIT + i] != 0;
  // The hint replaces the literal counts only when all 256 are zero; a single counted literal is
  // enough to ignore it.
  price_alphabet(any ? &stats.counts[LIT] : hint.data(), nullptr, 256, &p.price[LIT]);
  price_alphabet(&stats.counts[LL], LL_PRIOR.data(), LL_PRIOR.size(), &p.price[LL]);
  price_alphabet(&stats.counts[ML], ML_PRIOR.data(), ML_PRIOR.size(), &p.price[ML]);
  price_alphabet(&stats.counts[OF], OF_PRIOR.data(), OF_PRIOR.size(), &p.price[OF]);
  // The half bit comes after the one-bit floor, so a literal costs at least 384 units. This tilts
  // close choices towards matches.
  for (size_t i = 0; i < 256; ++i) p.price[LIT + i] += 128;
  return p;
}

uint32_t Prices::lit_len_cost(uint32_t x) const {
  const v7_format::Coded c = v7_format::code_lit_len(x);
  // One extra bit is 256 units, the same scale as the code prices, so the two can be added
  // directly.
  return price[LL + c.code] + 256 * uint32_t(c.bits);
}

uint32_t Prices::match_len_cost(uint32_t x) const {
  const v7_format::Coded c = v7_format::code_match_len(x);
  return price[ML + c.code] + 256 * uint32_t(c.bits);
}

uint32_t Prices::new_offset_cost(uint32_t d) const {
  const size_t code = new_offset_code(d);
  // A new offset carries as many extra bits as the position of its highest set bit, which is code
  // - 3. Offset 100 has code 9 and pays 6 * 256 = 1536 units plus the price of that code.
  return 256 * uint32_t(code - 3) + price[OF + code];
}

// Counts are added to what stats already holds. Because no repeat state is carried between
// sequences, counts of adjacent slices add up exactly to the counts of the whole, which
// split_points() relies on.
void add_stats(Stats& stats, std::span<const Sequence> sequences, std::span<const uint8_t> literals) {
  if (sequences.empty()) fatal("ultra: statistics of no sequence");
  for (uint8_t b : literals) stats.counts[LIT + b]++;
  for (const Sequence& q : sequences) {
    stats.counts[LL + v7_format::code_lit_len(q.lit_len).code]++;
    if (q.match_len == 0) continue;
    stats.counts[ML + v7_format::code_match_len(q.match_len).code]++;
    stats.counts[OF + new_offset_code(q.offset)]++;
  }
}

uint64_t stats_cost(const Stats& stats) {
  return alphabet_cost(&stats.counts[LIT], 256) + alphabet_cost(&stats.counts[LL], 38) +
         alphabet_cost(&stats.counts[ML], 54) + alphabet_cost(&stats.counts[OF], 30);
}

std::vector<size_t> split_points(std::span<const Sequence> sequences, std::span<const uint8_t> literals) {
  constexpr size_t STEP = 256;
  constexpr size_t MIN_RANGE_RAW = 98304;
  constexpr size_t MIN_SIDE_RAW = 49152;
  constexpr uint64_t MARGIN = 0x2FE00000;  // 12256 bits
  const size_t n = sequences.size();
  std::vector<size_t> cuts;
  if (n < 2 * STEP) return cuts;
  // Prefix sums give the literals and raw bytes of any range by one subtraction; lit also locates
  // a range's slice of the literal buffer.
  std::vector<uint64_t> lit(n + 1), raw(n + 1);
  for (size_t k = 0; k < n; ++k) {
    lit[k + 1] = lit[k] + sequences[k].lit_len;
    raw[k + 1] = raw[k] + sequences[k].lit_len + sequences[k].match_len;
  }
  // This check keeps the subspan calls below within the literal buffer.
  if (lit[n] > literals.size()) fatal("ultra: sequences need more literals than given");
  std::vector<std::pair<size_t, size_t>> stack = {{0, n}};
  while (!stack.empty()) {
    const auto [d, f] = stack.back();
    stack.pop_back();
    if (f - d < 2 * STEP || raw[f] - raw[d] < MIN_RANGE_RAW) continue;
    Stats whole;
    add_stats(whole, sequences.subspan(d, f - d), literals.subspan(lit[d], lit[f] - lit[d]));
    const uint64_t whole_cost = stats_cost(whole);
    // The search starts from the undivided cost less the margin, so a cut must beat both that and
    // the best cut so far. When the whole costs no more than the margin, best is 0 and no cut can
    // win.
    uint64_t best = whole_cost > MARGIN ? whole_cost - MARGIN : 0;
    size_t chosen = 0;
    Stats left, right;
    for (size_t c = d + STEP; c + STEP <= f; c += STEP) {
      // The left side grows by one step per candidate and must do so before the size test, or a
      // rejected cut would leave its sequences out of later ones. A range of 1000 sequences from 0
      // is tried at 256 and 512.
      add_stats(left, sequences.subspan(c - STEP, STEP), literals.subspan(lit[c - STEP], lit[c] - lit[c - STEP]));
      if (raw[c] - raw[d] < MIN_SIDE_RAW || raw[f] - raw[c] < MIN_SIDE_RAW) continue;
      // Subtracting spares a second count of the right side.
      for (size_t i = 0; i < STATS_LEN; ++i) right.counts[i] = whole.counts[i] - left.counts[i];
      const uint64_t s = stats_cost(left) + stats_cost(right);
      if (s < best) {
        best = s;
        chosen = c;
      }
    }
    // Zero can stand for no cut because a candidate is at least STEP past d.
    if (chosen != 0) {
      cuts.push_back(chosen);
      // Both parts are examined again under the same limits. They are shorter than the range they
      // came from, so the loop ends.
      stack.push_back({d, chosen});
      stack.push_back({chosen, f});
    }
  }
  // The stack visits right parts first, so the cuts are not found in ascending order.
  std::sort(cuts.begin(), cuts.end());
  return cuts;
}

size_t append_block_sequences(std::span<const Sequence> segment, std::vector<Sequence>& out) {
  constexpr uint32_t CUT = 130;
  // The repeats restart with the block, so an offset the parser priced as a repeat may be new here
  // and need its full extra bits.
  Repeats r = v7_encode::FIRST_REPEATS;
  size_t added = 0;
  for (const Sequence& q : segment) {
    if (q.match_len == 0) {
      out.push_back(q);
      continue;
    }
    const uint32_t d = q.offset;
    // Using rep1 leaves the order unchanged.
    if (d == r[0]) {
    } else if (d == r[1]) {
      std::swap(r[0], r[1]);
    } else if (d == r[2]) {
      r = {r[2], r[0], r[1]};
    } else {
      r = {d, r[0], r[1]};
      const uint32_t bits = uint32_t(v7_format::code_lit_len(q.lit_len).bits) +
                            v7_format::code_match_len(q.match_len).bits + v7_format::code_offset(d).bits;
      // The length test leaves at least 3 bytes for the second part: 133 splits into 130 and 3. A
      // match of 132 or less is sent whole.
      if (bits > v7_encode::MAX_EXTRA_BITS && q.match_len > CUT + 2) {
        // The first part carries the literals and the new offset with a
        // short length; the rest repeats the offset (now rep1) and needs no
        // offset bits.
        out.push_back({q.lit_len, CUT, d});
        // The second part has no literals and repeats d, already rep1 in r, so the tracked offsets
        // need no further update.
        out.push_back({0, q.match_len - CUT, d});
        added++;
        continue;
      }
    }
    out.push_back(q);
  }
  return added;
}

}  // namespace vorl::v7_ultra
