#include "bt_finder.h"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "bits.h"
#include "error.h"
#include "le.h"

namespace vorl {

namespace {


}  // namespace

std::unique_ptr<UltraState> UltraState::create() {
  auto s = std::make_unique<UltraState>();
  s->table3.assign(65536, EMPTY);
  return s;
}

void UltraState::clear(uint64_t size) {
  const unsigned bits = unsigned(std::bit_width(std::max<uint64_t>(size, 1)));
  hlog = std::clamp(bits, 12u, 20u);
  shift = 32 - hlog;
  head.assign(size_t(1) << hlog, EMPTY);
  table3.assign(65536, EMPTY);
  const uint64_t w = std::bit_ceil(std::min<uint64_t>(std::max<uint64_t>(size, 65536), 8388608));
  tree.assign(size_t(2 * w), EMPTY);
  mask = w - 1;
  cursor = 0;
  for (LongCompares& set : long_compares) set = LongCompares{};
  journal.clear();
  kept_present = false;
}

uint32_t UltraState::lookup3(const uint8_t* data, uint64_t p) const {
  return table3[hash3(load_le32(data + p))];
}

UltraState::WalkResult UltraState::walk(const uint8_t* data, uint64_t length, uint64_t p,
                                        uint64_t limit, bool journal_on, bool collect) {
  if (p + 4 > length) fatal("bt_finder: walk needs 4 bytes at the position");
  if (tree.empty()) fatal("bt_finder: walk before clear");
  const uint32_t x = load_le32(data + p);
  const uint32_t h4 = hash4(x), h3 = hash3(x);
  if (journal_on) journal.push_back({h4, head[h4], h3, table3[h3]});
  uint64_t cand = head[h4];
  if (p + 5 <= length) {
    // Walks usually come position after position: warm the next one's slots.
    const uint32_t next = load_le32(data + p + 1);
    _mm_prefetch(reinterpret_cast<const char*>(&head[hash4(next)]), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(&table3[hash3(next)]), _MM_HINT_T0);
  }
  head[h4] = uint32_t(p);
  table3[h3] = uint32_t(p);

  uint32_t best = 0;
  if (collect) best = matches.empty() ? 2 : matches.back().len;
  const uint64_t floor = p > WINDOW ? p - WINDOW : 0;
  const uint64_t room = limit > p ? limit - p : 0;
  uint64_t end = p;
  uint32_t* smaller = &tree[2 * (p & mask)];
  uint32_t* larger = smaller + 1;
  uint64_t cs = 0, cl = 0;
  const uint64_t tail = length - p;
  const uint8_t* const cur = data + p;

  // The kept set of the walk at p - 1 (if any) and the one this walk fills.
  const LongCompares* before = nullptr;
  for (const LongCompares& set : long_compares)
    if (set.count != 0 && set.p + 1 == p && set.data == data && set.length == length) before = &set;
  LongCompares& kept = &long_compares[0] == before ? long_compares[1] : long_compares[0];
  kept.data = data;
  kept.length = length;
  kept.p = p;
  kept.count = 0;

  for (unsigned steps = MAX_STEPS;
       steps > 0 && cand != EMPTY && cand >= floor && cand < p; steps--) {
    const uint8_t* const src = data + cand;
    // The candidate's node is needed once the comparison below decides which
    // side to follow; fetch it alongside the candidate's bytes.
    _mm_prefetch(reinterpret_cast<const char*>(&tree[2 * (cand & mask)]), _MM_HINT_T0);
    // Every node below this point sorts between the last smaller and the last
    // larger candidate, so it shares at least the shorter of their prefixes.
    const uint64_t from = std::min(cs, cl);
    uint64_t l = 0, known = from;  // bytes [known, l) agree
    const LongCompare* prior = nullptr;
    if (before && cand > 0) {
      for (unsigned k = 0; k < before->count; k++)
        if (before->entries[k].cand + 1 == cand) {
          prior = &before->entries[k];
          break;
        }
    }
    if (prior) {
      // One position on: agreement on [lo, hi), a difference (or the end of
      // the input) at hi.
      const uint64_t lo = std::max<uint64_t>(prior->from, 1) - 1, hi = prior->len - 1;
      if (from > hi) {
        l = common_prefix(cur, src, from, tail);
      } else if (from >= lo) {
        l = hi;
        known = lo;
      } else {
        l = common_prefix(cur, src, from, lo);
        if (l == lo) l = hi;
      }
    } else {
      l = common_prefix(cur, src, from, tail);
    }
    if (l - known >= LONG_COMPARE && l > 0) kept.entries[kept.count++] = {cand, known, l};
    end = std::max(end, cand + l);
    if (collect) {
      const uint64_t m = std::min(room, l);
      if (m > best) {
        best = uint32_t(m);
        matches.push_back({best, uint32_t(p - cand)});
      }
    }
    if (l == tail) break;  // equal up to the input's end: no order to keep
    if (src[l] < cur[l]) {
      *smaller = uint32_t(cand);
      if (cand <= floor) {
        *larger = EMPTY;
        return {best, end};
      }
      smaller = &tree[2 * (cand & mask) + 1];
      cs = l;
      cand = *smaller;
    } else {
      *larger = uint32_t(cand);
      if (cand <= floor) {
        *smaller = EMPTY;
        return {best, end};
      }
      larger = &tree[2 * (cand & mask)];
      cl = l;
      cand = *larger;
    }
  }
  *smaller = EMPTY;
  *larger = EMPTY;
  return {best, end};
}

void UltraState::undo() {
  const uint64_t n = journal.size();
  if (n > cursor) fatal("bt_finder: journal longer than the walked range");
  for (uint64_t k = 1; k <= n; k++) {
    const uint64_t q = cursor - k;
    tree[2 * (q & mask)] = EMPTY;
    tree[2 * (q & mask) + 1] = EMPTY;
    const JournalEntry& e = journal[n - k];
    head[e.head_index] = e.old_head;
    table3[e.index3] = e.old3;
  }
  cursor -= n;
  journal.clear();
}

}  // namespace vorl
