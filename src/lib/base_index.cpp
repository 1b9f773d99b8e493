#include "lib/base_index.h"

#include <algorithm>

#include "error.h"
#include "parallel.h"

namespace vorl {

namespace {

constexpr uint64_t MIB = 1048576;
constexpr uint64_t INDEX_PIECE = 16 * MIB;
constexpr unsigned BUCKET_SHIFT = 22;  // 4 MiB vote buckets

}  // namespace

BaseIndex BaseIndex::build(std::span<const uint8_t> base) {
  const uint64_t len = base.size();
  const size_t pieces = (len + INDEX_PIECE - 1) / INDEX_PIECE;
  // Each piece covers its 16 MiB plus the 32 bytes after it, so that it
  // reports exactly the anchors that one pass over the whole base would.
  std::vector<std::vector<ldm::Anchor>> lists(pieces);
  (void)par_units(pieces, [&](size_t i) -> Status<> {
    uint64_t start = i * INDEX_PIECE;
    uint64_t end = std::min(len, start + INDEX_PIECE + 32);
    ldm::sparse_anchors(base.data() + start, end - start, start, lists[i]);
    return OK;
  });
  BaseIndex index;
  size_t total = 0;
  for (auto& l : lists) total += l.size();
  index.entries.reserve(total);
  for (auto& l : lists) index.entries.insert(index.entries.end(), l.begin(), l.end());
  std::sort(index.entries.begin(), index.entries.end());
  return index;
}

BaseRegion choose_region(std::span<const ldm::Anchor> index, uint64_t base_len, uint64_t s, uint64_t u,
                         std::span<const ldm::Anchor> unit_anchors) {
  const uint64_t B = base_len < BASE_TAIL ? 0 : base_len - BASE_TAIL;
  const uint64_t D = std::min(B, u + 64 * MIB);
  const uint64_t s0 = std::min(B, s > 32 * MIB ? s - 32 * MIB : 0);
  const BaseRegion fallback{s0, std::min(B, s0 + D)};
  if (index.empty() || unit_anchors.empty()) return fallback;

  const uint64_t G = B >> BUCKET_SHIFT;
  std::vector<uint64_t> votes(G + 1, 0);
  uint64_t voting = 0;
  for (const ldm::Anchor& a : unit_anchors) {
    auto lo = std::lower_bound(index.begin(), index.end(), a.first,
                               [](const ldm::Anchor& e, uint64_t h) { return e.first < h; });
    auto hi = std::upper_bound(lo, index.end(), a.first,
                               [](uint64_t h, const ldm::Anchor& e) { return h < e.first; });
    uint64_t k = hi - lo;
    if (k < 1 || k > 64) continue;
    for (auto it = lo; it != hi; ++it) votes[std::min(it->second, B) >> BUCKET_SHIFT] += 64 / k;
    ++voting;
  }
  if (64 * voting < 1024) return fallback;

  // The first window of W buckets with the greatest vote sum.
  const uint64_t W = std::max<uint64_t>(1, D >> BUCKET_SHIFT);
  uint64_t sum = 0, best = 0, M = 0;
  bool have = false;
  for (uint64_t i = 0; i <= G; ++i) {
    sum += votes[i];
    if (i >= W) sum -= votes[i - W];
    if (!have || sum > best) {
      best = sum;
      M = i + 1 >= W ? i + 1 - W : 0;
      have = true;
    }
  }

  const uint64_t need = std::max<uint64_t>(1, (u + 16 * MIB) >> BUCKET_SHIFT);
  if (need < (D >> BUCKET_SHIFT) && best > 0) {
    // The shortest span inside the best window that holds 97% of its votes
    // and is at least as long as the unit plus 16 MiB.
    const uint64_t e = std::min(M + W, G + 1);
    const uint64_t t = 97 * best / 100;
    uint64_t cl = M, cr = e;
    uint64_t r = M, acc = 0;
    for (uint64_t l = M; l < e; ++l) {
      while (r < e && !(acc >= t && r - l >= need)) acc += votes[r++];
      if (acc >= t && r - l >= need && r - l < cr - cl) {
        cl = l;
        cr = r;
      }
      if (r == e && acc < t) break;
      acc -= votes[l];
    }
    return {std::min(B, cl << BUCKET_SHIFT), std::min(B, cr << BUCKET_SHIFT)};
  }
  const uint64_t start = std::min(B, M << BUCKET_SHIFT);
  return {start, std::min(B, start + D)};
}

}  // namespace vorl
