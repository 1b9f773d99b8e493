// The optimal parser of the ultra level (see v7_ultra.h).
#include <algorithm>
#include <array>
#include <cstring>

#include "error.h"
#include "v7_ultra.h"

namespace vorl::v7_ultra {

namespace {

using Node = UltraState::Node;
using Candidate = UltraState::Candidate;

// The largest u32 marks a node no path has reached, so the strict comparison in relax() and in the
// literal step accepts the first real cost offered to it.
constexpr uint32_t UNREACHED = 0xFFFFFFFFu;
constexpr uint32_t LONG_MATCH = 256;      // ends the search at a position
constexpr uint64_t TABLE3_REACH = 0x7FFFFF;
constexpr uint32_t FAR_OFFSET = 0x800000;  // far matches this distant are cut
constexpr uint32_t FAR_CUT = 130;

// Equal bytes of a and b, at most `limit`.
inline uint32_t common(const uint8_t* a, const uint8_t* b, uint32_t limit) {
  return uint32_t(common_prefix(a, b, 0, limit));
}

// Enters positions into the tree while the cursor is below `to`; a walk that
// met a long match lets the cursor skip to 8 bytes before its end.
inline void enter(UltraState& st, const uint8_t* data, size_t length, uint64_t to, bool journal) {
  // The step is signed because a walk may end fewer than 8 bytes ahead; it is then raised to 1 so
  // the loop still advances. With the cursor at 1000 and w.end at 1500 the step is 492, and
  // entering resumes at 1492.
  while (st.cursor < to) {
    const UltraState::WalkResult w = st.walk(data, length, st.cursor, 0, journal, false);
    const int64_t step = int64_t(w.end) - int64_t(st.cursor) - 8;
    st.cursor += uint64_t(std::max<int64_t>(step, 1));
  }
}

// The repeat offsets after a match with offset d, and d's offset cost.
struct OffsetChoice {
  uint32_t cost;
  uint32_t rep1, rep2, rep3;
};

// The repeats are tested in the order rep1, rep2, rep3, as in Stats::of, so that priced codes and
// counted codes agree. From 1, 4, 8, offset 8 leaves 8, 1, 4, and a new offset 100 leaves 100, 1,
// 4.
inline OffsetChoice offset_choice(const Node& node, uint32_t d, const Prices& prices) {
  if (d == node.rep1) return {prices.price[OF + 0], node.rep1, node.rep2, node.rep3};
  if (d == node.rep2) return {prices.price[OF + 1], node.rep2, node.rep1, node.rep3};
  if (d == node.rep3) return {prices.price[OF + 2], node.rep3, node.rep1, node.rep2};
  return {prices.new_offset_cost(d), d, node.rep1, node.rep2};
}

// The cost arrives in 64 bits so that a large sum cannot wrap and look cheap; once it is below
// target.cost it fits in 32. Ties keep the earlier arrival, and the run becomes 0 because a match
// ends here.
inline void relax(Node& target, uint64_t c, uint32_t len, uint32_t offset, const OffsetChoice& o) {
  if (c >= target.cost) return;
  target = Node{uint32_t(c), len, offset, 0, o.rep1, o.rep2, o.rep3};
}

}  // namespace

// All steps lead forward, so nodes[i] is final when the loop reaches i. The forward pass fills the
// nodes, and the sequences are then read backwards from nodes[n].
void parse(const uint8_t* data, size_t length, size_t start, size_t n, UltraState& st, const Repeats& reps,
           const Prices& prices, bool journal, const ldm::Matches& far, std::vector<Sequence>& sequences,
           std::vector<uint8_t>& literals) {
  if (!(n <= 262144 && start + n <= length))
    fatal("assertion failed: block_len <= MAX_BLOCK_SIZE && block_start + block_len <= input.len()");
  size_t fi = far.first_ending_after(start);

  std::vector<Node>& nodes = st.nodes;
  nodes.assign(n + 1, Node{UNREACHED, 0, 0, 0, 0, 0, 0});
  nodes[0] = Node{0, 0, 0, 0, reps[0], reps[1], reps[2]};

  // Used as an exclusive bound, this limits entering to positions with at least 4 bytes left in
  // the data, the same condition the search below tests. Data shorter than 3 bytes enters nothing.
  const uint64_t l3 = length >= 3 ? length - 3 : 0;
  // History before the window is entered without journaling even in the trial pass, so undo() has
  // no record of these insertions.
  enter(st, data, length, std::min<uint64_t>(start, l3), false);

  std::vector<Candidate>& list = st.matches;
  // A node's cost includes the price of the literal run ending at it. A match therefore pays for
  // an empty run in advance, and later literals exchange that price for the longer run's. Node 0
  // starts without this payment.
  const uint32_t ll0 = prices.price[LL + 0];
  // Length costs of the lengths the inner loops meet most: literal runs
  // below 4096 and match lengths below 256 (longer ones are rare).
  std::array<uint32_t, 4097> ll_cost;
  for (uint32_t x = 0; x < ll_cost.size(); ++x) ll_cost[x] = prices.lit_len_cost(x);
  std::array<uint32_t, LONG_MATCH> ml_cost;
  // Lengths from LONG_MATCH on leave through the single-length branch below, so the inner loop
  // stays within this table.
  for (uint32_t x = 0; x < LONG_MATCH; ++x) ml_cost[x] = prices.match_len_cost(x);
  auto lcost_ll = [&](uint32_t x) { return x < ll_cost.size() ? ll_cost[x] : prices.lit_len_cost(x); };
  size_t skip = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint64_t p = start + i;
    const Node node = nodes[i];
    {
      const uint32_t r = node.run + 1;
      // The step adds the literal and replaces the price of run r - 1 by that of run r. The
      // difference can be negative when the longer run has the cheaper code, hence the signed sum
      // and the clamp at 0.
      int64_t c = int64_t(node.cost) + prices.literal(data[p]) + int64_t(lcost_ll(r)) - int64_t(lcost_ll(r - 1));
      if (c < 0) c = 0;
      Node& next = nodes[i + 1];
      if (uint64_t(c) < next.cost) next = Node{uint32_t(c), 0, 0, r, node.rep1, node.rep2, node.rep3};
    }
    // Inside a long match only the literal step above is made. It keeps the following nodes
    // reached while the costly search is left out.
    if (i < skip) continue;
    enter(st, data, length, std::min<uint64_t>(p, l3), journal);
    list.clear();
    const uint32_t rem = uint32_t(n - i);
    if (rem < 3) continue;

    uint32_t best = 2;
    for (uint32_t r : {node.rep1, node.rep2, node.rep3}) {
      // A repeat offset may point before the start of data early in the input, and such an offset
      // must not be compared.
      if (r == 0 || r > p) continue;
      const uint32_t c = common(data + p, data + p - r, rem);
      if (c >= 3) {
        list.push_back({c, r});
        best = std::max(best, c);
      }
    }
    if (length - p >= 4) {
      if (best < LONG_MATCH) {
        const uint32_t q = st.lookup3(data, p);
        if (q != UltraState::EMPTY && q < p && p - q <= TABLE3_REACH) {
          const uint32_t c = common(data + p, data + q, rem);
          // Repeat candidates were measured first, so a hash match of equal length is dropped and
          // only a longer one is listed.
          if (c > best) {
            list.push_back({c, uint32_t(p - q)});
            best = c;
          }
        }
      }
      if (best < LONG_MATCH) {
        const UltraState::WalkResult w = st.walk(data, length, p, start + n, journal, true);
        best = std::max(best, w.best);
      } else {
        // Position p still goes through the tree when a long match is already in hand, with the
        // same final argument that enter() uses.
        st.walk(data, length, p, start + n, journal, false);
      }
      // This keeps enter() from handling p a second time, while a cursor already further ahead is
      // left alone.
      st.cursor = std::max<uint64_t>(st.cursor, p + 1);
      while (fi < far.size() && far[fi].end() <= p) fi++;
      // A far match can be joined in its middle: one covering 1000 to 1500 still offers 300 bytes
      // at p = 1200, with the same offset.
      if (fi < far.size() && far[fi].pos <= p) {
        uint64_t l = std::min<uint64_t>(far[fi].end() - p, rem);
        // The rest of a cut match is not lost, because at the node 130 bytes on, when reached by
        // this match, the offset is rep1 and is tried again as a repeat.
        if (far[fi].offset >= FAR_OFFSET) l = std::min<uint64_t>(l, FAR_CUT);
        if (l > best) {
          list.push_back({uint32_t(l), far[fi].offset});
          best = uint32_t(l);
        }
      }
    }
    if (best < 3) continue;
    const uint64_t base = uint64_t(node.cost) + ll0;

    if (best >= LONG_MATCH) {
      const Candidate* pick = nullptr;
      // The first candidate of the best length wins, so a repeat offset is preferred to a later
      // entry of equal length.
      for (const Candidate& m : list) {
        if (m.len == best) {
          pick = &m;
          break;
        }
      }
      if (!pick) fatal("ultra: longest candidate missing from the list");
      const OffsetChoice o = offset_choice(node, pick->offset, prices);
      relax(nodes[i + best], base + o.cost + prices.match_len_cost(best), best, pick->offset, o);
      skip = i + best;
      continue;
    }

    uint32_t last_new = 0;
    for (const Candidate& m : list) {
      const OffsetChoice o = offset_choice(node, m.offset, prices);
      uint32_t shortest = 3;
      const bool is_new = m.offset != node.rep1 && m.offset != node.rep2 && m.offset != node.rep3;
      if (is_new) {
        // A new offset is tried only at lengths beyond the previous new candidate's. With new
        // candidates of 5 and 9 bytes, the first covers 3 to 5 and the second 6 to 9. Repeat
        // offsets are tried from 3 up, since their cost differs.
        shortest = last_new ? last_new + 1 : 3;
        last_new = m.len;
      }
      const uint64_t head = base + o.cost;
      for (uint32_t l = shortest; l <= m.len; ++l)
        relax(nodes[i + l], head + ml_cost[l], l, m.offset, o);
    }
  }

  // Trace back from the end.
  const uint32_t tail = nodes[n].len == 0 ? nodes[n].run : 0;
  sequences.clear();
  // The run stored at a match's start node is the literal count before it. With n = 20, a tail of
  // 4, a 6-byte match ending at 16 and a run of 10 at node 10, the one match sequence is {10, 6}
  // and pos reaches 0.
  for (size_t pos = n - tail; pos > 0;) {
    const Node& at = nodes[pos];
    // A zero length would make no progress, and an oversized one would wrap pos.
    if (at.len == 0 || at.len > pos) fatal("ultra: broken parse chain");
    const uint32_t r = nodes[pos - at.len].run;
    if (r > pos - at.len) fatal("ultra: broken parse chain");
    sequences.push_back({r, at.len, at.offset});
    pos -= size_t(at.len) + r;
  }
  std::reverse(sequences.begin(), sequences.end());
  literals.clear();
  size_t at = start;
  for (const Sequence& q : sequences) {
    literals.insert(literals.end(), data + at, data + at + q.lit_len);
    at += size_t(q.lit_len) + q.match_len;
  }
  literals.insert(literals.end(), data + at, data + at + tail);
  // The closing sequence is added even when the tail is empty, so the result holds at least one
  // sequence, as add_stats() requires.
  sequences.push_back({tail, 0, 0});

  // Positions skipped or too near the window's end to be searched are entered now, so that later
  // windows can match them.
  enter(st, data, length, std::min<uint64_t>(start + n, l3), journal);
}

void find_sequences_ultra_far(const uint8_t* data, size_t length, size_t start, size_t n, UltraState& st,
                              const Repeats& reps, const ldm::Matches& far, std::vector<Sequence>& sequences,
                              std::vector<uint8_t>& literals) {
  if (!(n <= 262144 && start + n <= length))
    fatal("assertion failed: block_len <= MAX_BLOCK_SIZE && block_start + block_len <= input.len()");
  // With no hint and no literals in the kept counts, the 256 bytes share one price: 8 bits plus
  // the half-bit surcharge, 2176 units.
  static const std::array<uint32_t, 256> NO_HINT{};
  if (st.kept_present) {
    Stats kept;
    kept.counts = st.kept_stats;
    const Prices prices = Prices::of(kept, NO_HINT);
    parse(data, length, start, n, st, reps, prices, false, far, sequences, literals);
    const Stats fresh = Stats::of(sequences, literals, reps);
    // Halving lets old windows fade: a kept count of 9 and a fresh count of 5 give 4 + 5 = 9.
    for (size_t i = 0; i < STATS_LEN; ++i) st.kept_stats[i] = st.kept_stats[i] / 2 + fresh.counts[i];
  } else {
    std::array<uint32_t, 256> hint{};
    for (size_t i = 0; i < n; ++i) hint[data[start + i]]++;
    Prices prices = Prices::of(Stats{}, hint);
    // Emptying the journal first limits undo() to the insertions of the trial pass.
    st.journal.clear();
    parse(data, length, start, n, st, reps, prices, true, far, sequences, literals);
    // The trial's sequences must be counted before the second parse overwrites them.
    prices = Prices::of(Stats::of(sequences, literals, reps), hint);
    st.undo();
    parse(data, length, start, n, st, reps, prices, false, far, sequences, literals);
    // Only the second parse is stored; the trial's counts serve for prices alone.
    st.kept_stats = Stats::of(sequences, literals, reps).counts;
  }
  st.kept_present = true;
}

}  // namespace vorl::v7_ultra
