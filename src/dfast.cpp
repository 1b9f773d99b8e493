#include "dfast.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <type_traits>

#include "bits.h"
#include "bt_finder.h"
#include "error.h"
#include "format.h"
#include "le.h"

namespace vorl::v7_encode {

namespace {

constexpr uint64_t LONG_MUL = 0x9E3779B97F4A7C15ull;
constexpr uint64_t SHORT_MUL = 0xCF1BBCDCBB000000ull;
constexpr uint32_t POS_MASK = 0xFFFFFF;
constexpr size_t LONG_SLOTS = size_t(1) << DFAST_LONG_LOG;
constexpr size_t SHORT_SLOTS = size_t(1) << DFAST_SHORT_LOG;
// How many search steps ahead of the current position the table slots are
// prefetched.
constexpr size_t PREFETCH_STEPS = 8;
// The number of misses in a search after which the short table's slots are
// prefetched as well.
constexpr uint32_t SHORT_PREFETCH_AFTER = 16;
// Literal runs up to this length are copied in one fixed-size move; the
// literal vector keeps this much room past the block's literals.
constexpr size_t LIT_ROOM = 32;


// Number of equal bytes at a and b, counted while a stays below end. Most
// matches of the finder are short, so the first 8 bytes are compared as one
// word; longer runs go 32 bytes a step (common_prefix).
[[gnu::always_inline]] inline size_t common(const uint8_t* a, const uint8_t* b, const uint8_t* end) {
  if (a + 8 <= end) {
    const uint64_t d = load_le64(a) ^ load_le64(b);
    if (d) return size_t(std::countr_zero(d) >> 3);
    return 8 + size_t(common_prefix(a + 8, b + 8, 0, uint64_t(end - a - 8)));
  }
  return size_t(common_prefix_scalar(a, b, 0, uint64_t(end - a)));
}

// common() where at least 8 bytes remain before `end` (any position the
// search visits), with the first word's difference d = (8 bytes at a) xor
// (8 bytes at b) already at hand.
[[gnu::always_inline]] inline size_t common_from_word(uint64_t d, const uint8_t* a, const uint8_t* b, const uint8_t* end) {
  if (d) return size_t(std::countr_zero(d) >> 3);
  return 8 + size_t(common_prefix(a + 8, b + 8, 0, uint64_t(end - a - 8)));
}

// One table's hashing for the current logs. The tag is kept where it sits in
// an entry (bits 24 to 31), so that an entry is tag | position and a tag test
// is one exclusive or.
struct Hasher {
  uint64_t mul;
  uint32_t index_shift;  // 64 - log
  uint32_t tag_shift;    // 32 - log: the 8 bits below the index land on bits 24 to 31
  size_t index(uint64_t h) const { return size_t(h >> index_shift); }
  uint32_t tag(uint64_t h) const { return uint32_t(h >> tag_shift) & 0xFF000000u; }
  uint32_t entry(uint64_t h, size_t p) const { return tag(h) | (uint32_t(p) & POS_MASK); }
};

// Offset of the entry e read for position p when the candidate is valid:
// same tag, offset in [1, max_offset] with max_offset = min(p,
// DFAST_MAX_OFFSET). Otherwise 0. `mine` is p's own entry in that table (its
// tag | p mod 2^24): it has p's tag in the top byte and p's low 24 bits
// below, which is all both tests need.
inline uint32_t candidate(uint32_t e, uint32_t mine, size_t max_offset) {
  const uint32_t o = (mine - e) & POS_MASK;
  return (e ^ mine) < (1u << 24) && size_t(o) - 1 < max_offset ? o : 0;
}

inline size_t max_offset(size_t p) { return std::min<size_t>(p, DFAST_MAX_OFFSET); }

// Blocks that end at or below this have max_offset(p) = p at every position
// they search.
constexpr size_t LOW_END = DFAST_MAX_OFFSET + 1;

}  // namespace

std::unique_ptr<DfastTables> DfastTables::create() {
  auto t = std::make_unique<DfastTables>();
  t->slots.assign(LONG_SLOTS + SHORT_SLOTS, 0);
  t->long_table = std::span<uint32_t>(t->slots.data(), LONG_SLOTS);
  t->short_table = std::span<uint32_t>(t->slots.data() + LONG_SLOTS, SHORT_SLOTS);
  return t;
}

void DfastTables::prepare(size_t n) {
  const uint32_t b = static_cast<uint32_t>(std::bit_width(std::max<size_t>(n, 1)));
  lb = std::min<uint32_t>(std::max<uint32_t>(b + 1, 10), DFAST_LONG_LOG);
  sb = std::min<uint32_t>(std::max<uint32_t>(b + 1, 10), DFAST_SHORT_LOG);
  if (long_table.size() < (size_t(1) << lb) || short_table.size() < (size_t(1) << sb))
    fatal("assertion failed: t.long.len() >= 1 << lb && t.short.len() >= 1 << sb");
  std::fill_n(long_table.begin(), size_t(1) << lb, 0u);
  std::fill_n(short_table.begin(), size_t(1) << sb, 0u);
}

void DfastTables::seed_range(const uint8_t* buf, size_t buf_len, size_t start, size_t end) {
  if (start > end || end > buf_len) fatal("seed range outside the buffer");
  if (end - start < 8) return;
  const Hasher hl{LONG_MUL, 64 - lb, 32 - lb};
  const Hasher hs{SHORT_MUL, 64 - sb, 32 - sb};
  uint32_t* lt = long_table.data();
  uint32_t* st = short_table.data();
  for (size_t p = start; p + 8 <= end; ++p) {
    const uint64_t x = load_le64(buf + p);
    const uint64_t a = x * hl.mul, c = x * hs.mul;
    lt[hl.index(a)] = hl.entry(a, p);
    st[hs.index(c)] = hs.entry(c, p);
  }
}

namespace {

// The table logs of a call: fixed at the common 17 and 16 (so that the shifts
// are constants), or read from the tables.
struct CommonLogs {
  static constexpr uint32_t lb(const DfastTables&) { return DFAST_LONG_LOG; }
  static constexpr uint32_t sb(const DfastTables&) { return DFAST_SHORT_LOG; }
};
struct TableLogs {
  static uint32_t lb(const DfastTables& t) { return t.lb; }
  static uint32_t sb(const DfastTables& t) { return t.sb; }
};

// The length of a match at offset moff (at least FAR_OFFSET): cut to FAR_CUT
// when moff is a new offset. Out of line: only inputs beyond 8 MiB get here.
[[gnu::cold, gnu::noinline]] size_t cut_far(size_t mlen, uint32_t moff, const Repeats& r) {
  if (moff != r[0] && moff != r[1] && moff != r[2]) return std::min<size_t>(mlen, FAR_CUT);
  return mlen;
}

// The finder over one block, writing the literals from `lit` on; returns the
// end of the literals written. Its copies differ in the checks they keep:
//  - kFar: whether a long-distance match starts before the block end. Without
//    one, no position is ever covered by a far match.
//  - kReach: whether a repeat offset may reach before the buffer start, so
//    that the repeat checks must test it (in the searches where it can). When
//    the starting repeat offsets reach within the buffer from the block's
//    first position, no search needs the test: each offset the finder emits
//    is at most its match position, and every later search lies beyond that
//    match.
//  - kLow: whether the block ends at or below LOW_END, so that a candidate's
//    offset limit min(p, DFAST_MAX_OFFSET) is p itself (one compare, no
//    minimum to form at every position).
//  - kAlwaysCheck: the reference copy that tests the bounds in every search.
template <class Logs, bool kFar, bool kReach, bool kLow, bool kAlwaysCheck = false>
uint8_t* find_impl(const uint8_t* buf, size_t buf_len, size_t pos, size_t block_len, DfastTables& tables,
                   const ldm::Matches& far, Repeats& reps, uint8_t* lit, EncScratch& scratch) {
  const size_t t = pos + block_len;
  const size_t limit = std::max(t >= 9 ? t - 9 : 0, pos);
  const uint8_t* const end = buf + t;
  const Hasher hl{LONG_MUL, 64 - Logs::lb(tables), 32 - Logs::lb(tables)};
  const Hasher hs{SHORT_MUL, 64 - Logs::sb(tables), 32 - Logs::sb(tables)};
  // One base register for both tables: the short one sits at a fixed
  // distance behind the long one, so its slots are addressed from the long
  // table's base (a pointer of its own would take one more register).
  uint32_t* const lt = tables.long_table.data();
  const auto st = [lt](size_t k) -> uint32_t& { return lt[LONG_SLOTS + k]; };

  scratch.clear();
  CodeCursor codes = scratch.open(block_len / 4 + 2);
  Repeats r = reps;  // a local copy: byte stores cannot alias it

  // The far cursor, and the first position at which it can matter: the start
  // of its match (a position before it is covered by no far match).
  size_t fc = 0, fn = 0, far_next = SIZE_MAX;
  if constexpr (kFar) {
    fc = far.first_ending_after(pos);
    fn = far.size();
    far_next = fc < fn ? far[fc].pos : SIZE_MAX;
  }

  const auto max_off = [](size_t p) { return kLow ? p : max_offset(p); };

  enum Kind { NONE, REPEAT, LONG, SHORT, FAR };
  // A far match covering m replaces the match found at m when its remaining
  // part is longer.
  auto merge_far = [&](size_t m, Kind& kind, size_t& mpos, uint32_t& moff, size_t& mlen) {
    while (fc < fn && far[fc].end() <= m) ++fc;
    if (fc < fn && far[fc].pos <= m) {
      const size_t rest = size_t(std::min<uint64_t>(t, far[fc].end()) - m);
      if (rest >= 4 && rest > mlen) kind = FAR, mpos = m, moff = far[fc].offset, mlen = rest;
    }
    far_next = fc < fn ? far[fc].pos : SIZE_MAX;
  };

  size_t anchor = pos, i = pos;
  while (i < limit) {
    // The search from i onwards: the common path, a miss, is this loop alone.
    Kind kind = NONE;
    size_t mpos = 0, mlen = 0;
    uint32_t moff = 0;
    // Where the repeat checks read, less i: the offsets do not change
    // during a search. Kept as integers: as pointers they could lie before
    // the buffer.
    const uintptr_t q0 = uintptr_t(buf) + 1 - r[0], q1 = uintptr_t(buf) - r[1], q2 = uintptr_t(buf) - r[2];
    // The search runs in one of two forms: with the repeat checks' bounds
    // tests while a repeat offset could still reach before the buffer, and
    // without them once none can (the offsets do not change during a search
    // and i only grows).
    const auto search = [&](auto check) __attribute__((always_inline)) {
      constexpr bool kCheck = decltype(check)::value;
      // One visit of position i: true when it ends the search with a match.
      // `ahead` is the position whose table slots are fetched (at most
      // limit). kFirst: one of the search's first SHORT_PREFETCH_AFTER
      // positions, which leave the short table's slots unfetched.
      const auto visit = [&](auto first, size_t ahead) __attribute__((always_inline)) -> bool {
        constexpr bool kFirst = decltype(first)::value;
        // Candidates at i, then i into both tables. Both hashes come from the
        // one load of the 8 bytes at i, whose low bytes also serve the repeat
        // checks. The repeats go first: a repeat match needs no candidate, and
        // a table load that misses the cache holds up the processor even when
        // its value goes unused.
        const uint64_t x = load_le64(buf + i);
        const uint64_t a = x * hl.mul, c = x * hs.mul;
        const size_t li = hl.index(a), si = hs.index(c);
        const uint32_t long_tag = hl.tag(a), short_tag = hs.tag(c);
        const uint32_t here = uint32_t(i) & POS_MASK;
        const uint32_t long_entry = long_tag | here, short_entry = short_tag | here;
        const auto insert_i = [&] {
          lt[li] = long_entry;
          st(si) = short_entry;
        };
        {
          // The table slots of a position a few steps ahead: their loads are
          // the finder's cache misses, and the tag compares make the branches
          // too unpredictable for the processor to run ahead by itself. The
          // short table's slot only once the misses go on: most searches end
          // within a few positions, and the short table is small enough to
          // stay mostly cached while they do (measured: 3-7% faster on text
          // and binaries, no loss on incompressible data).
          const uint64_t y = load_le64(buf + ahead);
          __builtin_prefetch(lt + hl.index(y * hl.mul));
          if (!kFirst) __builtin_prefetch(&st(hs.index(y * hs.mul)));
        }

        // Every visited i is below limit = t - 9, so 8 bytes at i + 1 lie
        // before the block end: the repeat lengths start from whole words.
        if ((!kCheck || i + 1 >= r[0]) && load_le32(reinterpret_cast<const uint8_t*>(q0 + i)) == uint32_t(x >> 8)) {
          kind = REPEAT, mpos = i + 1, moff = r[0];
          const uint8_t* const m = buf + i + 1;
          mlen = common_from_word(load_le64(m) ^ load_le64(m - moff), m, m - moff, end);
          insert_i();
          return true;
        }
        if ((!kCheck || i >= r[1]) && load_le32(reinterpret_cast<const uint8_t*>(q1 + i)) == uint32_t(x)) {
          kind = REPEAT, mpos = i, moff = r[1];
          mlen = common_from_word(x ^ load_le64(buf + i - moff), buf + i, buf + i - moff, end);
          insert_i();
          return true;
        }
        if ((!kCheck || i >= r[2]) && load_le32(reinterpret_cast<const uint8_t*>(q2 + i)) == uint32_t(x)) {
          kind = REPEAT, mpos = i, moff = r[2];
          mlen = common_from_word(x ^ load_le64(buf + i - moff), buf + i, buf + i - moff, end);
          insert_i();
          return true;
        }
        const uint32_t e_long = lt[li], e_short = st(si);
        insert_i();
        if (const uint32_t o = candidate(e_long, long_entry, max_off(i))) {
          const uint64_t d = x ^ load_le64(buf + i - o);
          if (uint32_t(d) == 0) {
            kind = LONG, mpos = i, moff = o, mlen = common_from_word(d, buf + i, buf + i - o, end);
            return true;
          }
        }
        if (const uint32_t o = candidate(e_short, short_entry, max_off(i))) {
          const uint64_t d = x ^ load_le64(buf + i - o);
          if (uint32_t(d) == 0) {
            kind = SHORT, mpos = i, moff = o, mlen = common_from_word(d, buf + i, buf + i - o, end);
            return true;
          }
        }
        if constexpr (kFar) {
          if (i >= far_next) {
            merge_far(i, kind, mpos, moff, mlen);
            if (kind != NONE) return true;
          }
        }

        return false;
      };
      // A miss: step further the longer the misses go on, by 1 for the
      // first 256 misses, 2 for the next 256, and so on. The first
      // SHORT_PREFETCH_AFTER misses run in a loop of their own.
      const size_t first_end = std::min(i + SHORT_PREFETCH_AFTER, limit);
      do {
        if (visit(std::true_type{}, std::min(i + PREFETCH_STEPS, limit))) return;
      } while (++i < first_end);
      if (i >= limit) return;
      for (size_t step = 1, n = 256 - SHORT_PREFETCH_AFTER;; ++step, n = 256) {
        // n misses at this step; while they stay clear of the block end,
        // neither the end nor the position ahead needs a test.
        const size_t reach = step * PREFETCH_STEPS;
        if (i + n * step + reach <= limit) {
          const size_t stop = i + n * step;
          do {
            if (visit(std::false_type{}, i + reach)) return;
            i += step;
          } while (i != stop);
        } else {
          for (; n != 0; --n) {
            if (visit(std::false_type{}, std::min(i + reach, limit))) return;
            i += step;
            if (i >= limit) return;
          }
        }
      }
    };
    if constexpr (kAlwaysCheck) {
      search(std::true_type{});
    } else if constexpr (kReach) {
      if (i < std::max<size_t>({size_t(r[0]) - 1, r[1], r[2]}))
        search(std::true_type{});
      else
        search(std::false_type{});
    } else {
      search(std::false_type{});
    }
    if (kind == NONE) break;
    if constexpr (kFar) {
      if (mpos >= far_next) merge_far(mpos, kind, mpos, moff, mlen);
    }

    // Insert i + 1; a short match may give way to the long candidate at
    // i + 1, read after i was inserted (as the search would have read it).
    const size_t p = i + 1;
    {
      const uint64_t xn = load_le64(buf + p);
      const uint64_t a = xn * hl.mul, c = xn * hs.mul;
      const size_t lp = hl.index(a);
      // The long slot's old entry is read only for a short match (the
      // others have no use for it).
      uint32_t e_next = 0;
      if (kind == SHORT) e_next = lt[lp];
      const uint32_t mine = hl.entry(a, p);
      lt[lp] = mine;
      st(hs.index(c)) = hs.entry(c, p);
      if (kind == SHORT) {
        if (const uint32_t o = candidate(e_next, mine, max_off(p))) {
          if (xn == load_le64(buf + p - o)) {
            const size_t len = 8 + common(buf + p + 8, buf + p + 8 - o, end);
            if (len >= mlen + 2) mpos = p, moff = o, mlen = len;
          }
        }
      }
    }

    {
      // The next search starts at the match's end, which the backward
      // extension below keeps (only the rare cut of a far match moves it, and
      // then the fetch is merely wasted): fetch its table slots now, while the
      // sequence is coded and the tables are updated.
      const size_t next = std::min(mpos + mlen, limit);
      const uint64_t y = load_le64(buf + next);
      __builtin_prefetch(lt + hl.index(y * hl.mul));
      __builtin_prefetch(&st(hs.index(y * hs.mul)));
    }

    // Backward extension over the pending literals.
    while (mpos > anchor && mpos > moff && buf[mpos - 1] == buf[mpos - 1 - moff]) --mpos, ++mlen;

    if (moff >= FAR_OFFSET) [[unlikely]]
      mlen = cut_far(mlen, moff, r);

    const size_t run = mpos - anchor;
    if (anchor + LIT_ROOM <= buf_len) {  // short runs in one move (the vector has LIT_ROOM bytes of room)
      std::memcpy(lit, buf + anchor, LIT_ROOM);
      if (run > LIT_ROOM) std::memcpy(lit + LIT_ROOM, buf + anchor + LIT_ROOM, run - LIT_ROOM);
    } else {
      std::memcpy(lit, buf + anchor, run);
    }
    lit += run;
    code_sequence(uint32_t(run), uint32_t(mlen), moff, r, codes);

    anchor = mpos + mlen;
    if (anchor >= limit) break;
    {
      const uint64_t y = load_le64(buf + mpos + 2);
      const uint64_t a = y * hl.mul, c = y * hs.mul;
      lt[hl.index(a)] = hl.entry(a, mpos + 2);
      st(hs.index(c)) = hs.entry(c, mpos + 2);
    }
    {
      const uint64_t a = load_le64(buf + anchor - 2) * hl.mul;
      lt[hl.index(a)] = hl.entry(a, anchor - 2);
      const uint64_t c = load_le64(buf + anchor - 1) * hs.mul;
      st(hs.index(c)) = hs.entry(c, anchor - 1);
    }
    i = anchor;
  }

  // Trailing literals: the literal-only last sequence, possibly empty.
  const size_t run = t - anchor;
  std::memcpy(lit, buf + anchor, run);
  lit += run;
  code_sequence(uint32_t(run), 0, 0, r, codes);
  scratch.close(codes);
  reps = r;
  return lit;
}

using FindFn = uint8_t* (*)(const uint8_t*, size_t, size_t, size_t, DfastTables&, const ldm::Matches&, Repeats&,
                            uint8_t*, EncScratch&);

// The copy of the loop that a block needs. Table logs below the common ones
// come with buffers under 32 KiB, whose blocks all end below LOW_END; a block
// that does not is left to the general copy.
FindFn pick(size_t pos, size_t block_len, const DfastTables& tables, const ldm::Matches& far, const Repeats& reps) {
  const size_t fc = far.first_ending_after(pos);
  const bool common = tables.lb == DFAST_LONG_LOG && tables.sb == DFAST_SHORT_LOG;
  if (fc < far.size() && far[fc].pos < pos + block_len)
    return common ? find_impl<CommonLogs, true, true, false> : find_impl<TableLogs, true, true, false>;
  const bool reach = reps[0] > pos + 1 || reps[1] > pos || reps[2] > pos;
  const bool low = pos + block_len <= LOW_END;
  if (common) {
    if (low) return reach ? find_impl<CommonLogs, false, true, true> : find_impl<CommonLogs, false, false, true>;
    return reach ? find_impl<CommonLogs, false, true, false> : find_impl<CommonLogs, false, false, false>;
  }
  if (low) return reach ? find_impl<TableLogs, false, true, true> : find_impl<TableLogs, false, false, true>;
  return find_impl<TableLogs, true, true, false, true>;
}

template <class Vec>
void find(const uint8_t* buf, size_t buf_len, size_t pos, size_t block_len, DfastTables& tables,
          const ldm::Matches& far, Repeats& reps, Vec& literals, EncScratch& scratch, bool general) {
  if (block_len > MAX_BLOCK_SIZE) fatal("the extras packing relies on block_len <= MAX_BLOCK_SIZE");
  if (pos > buf_len || block_len > buf_len - pos) fatal("block past the input");
  if (tables.long_table.size() < (size_t(1) << tables.lb) || tables.short_table.size() < (size_t(1) << tables.sb))
    fatal("assertion failed: t.long.len() >= 1 << lb && t.short.len() >= 1 << sb");
  if (tables.short_table.data() != tables.long_table.data() + LONG_SLOTS)
    fatal("the short table must follow the long one");
  const FindFn fn = general ? find_impl<TableLogs, true, true, false, true> : pick(pos, block_len, tables, far, reps);
  const size_t base = literals.size();
  literals.resize(base + block_len + LIT_ROOM);
  uint8_t* const lit_end = fn(buf, buf_len, pos, block_len, tables, far, reps, literals.data() + base, scratch);
  literals.resize(size_t(lit_end - literals.data()));
}

}  // namespace

void find_sequences_dfast_far(const uint8_t* buf, size_t buf_len, size_t pos, size_t block_len, DfastTables& tables,
                              const ldm::Matches& far, Repeats& reps, std::vector<Sequence>& /*sequences*/,
                              std::vector<uint8_t>& literals, EncScratch& scratch) {
  find(buf, buf_len, pos, block_len, tables, far, reps, literals, scratch, false);
}

void find_sequences_dfast_far(const uint8_t* buf, size_t buf_len, size_t pos, size_t block_len, DfastTables& tables,
                              const ldm::Matches& far, Repeats& reps, std::vector<Sequence>& /*sequences*/,
                              Literals& literals, EncScratch& scratch) {
  find(buf, buf_len, pos, block_len, tables, far, reps, literals, scratch, false);
}

void find_sequences_dfast_general(const uint8_t* buf, size_t buf_len, size_t pos, size_t block_len,
                                  DfastTables& tables, const ldm::Matches& far, Repeats& reps, Literals& literals,
                                  EncScratch& scratch) {
  find(buf, buf_len, pos, block_len, tables, far, reps, literals, scratch, true);
}

}  // namespace vorl::v7_encode
