#include "trevane/estimator/add_policy_estimator.h"

#include <algorithm>
#include <memory>

namespace vorl::trevane {

// One mark per position mod 32768: 0 outside matches, the match length
// inside one, and on a match's last position the length with bit 15 set,
// plus bit 14 when the match crosses 32506 mod 32768 (the last positions a
// window-edge encoder also inserts).
DictionaryAddPolicy estimate_add_policy(std::span<const DeflateTokenBlock> blocks) {
  auto marks = std::make_unique<uint16_t[]>(32768);
  uint64_t x = 0;
  bool page_ok = true, copies_inside = false;
  uint32_t e = 0, i_limit = 0;
  for (const DeflateTokenBlock& b : blocks) {
    if (b.kind == DeflateBlockKind::Stored) {
      for (size_t k = 0; k < b.stored_bytes.size(); ++k) marks[(x + k) & 32767] = 0;
      x += b.stored_bytes.size();
      continue;
    }
    for (const DeflateToken& t : b.tokens) {
      if (t.is_literal()) {
        marks[x & 32767] = 0;
        x += 1;
        continue;
      }
      const uint32_t len = t.reference().length();
      const uint64_t d = t.dist;
      const uint64_t src = x - d;  // the reader guarantees d <= x
      if (x % 4096 > 4092) page_ok = false;
      else if (src % 4096 > 4092) page_ok = false;
      const uint16_t v = marks[src & 32767];
      const uint32_t lv = v & 4095;
      marks[x & 32767] = 0;
      for (uint32_t k = 1; k + 1 < len; ++k) marks[(x + k) & 32767] = static_cast<uint16_t>(len);
      uint32_t last = 32768 + len;
      if (x % 32768 <= 32506 && (x + len) % 32768 >= 32506) last += 16384;
      marks[(x + len - 1) & 32767] = static_cast<uint16_t>(last);
      e = std::max(e, lv);
      if (!(v & 32768)) i_limit = std::max(i_limit, lv);
      if (lv != 0 && !(v & 16384)) copies_inside = true;
      x += len;
    }
  }
  using K = DictionaryAddPolicy::Kind;
  if (e == 0 && page_ok) return {K::FirstOutsidePageTail, 0};
  if (!copies_inside) return {K::FirstAndWindowEdge, static_cast<uint16_t>(e)};
  if (i_limit < e) return {K::EndsBeyond, static_cast<uint16_t>(i_limit)};
  if (e < 258) return {K::FirstBeyond, static_cast<uint16_t>(e)};
  return {K::AllPositions, 258};
}

}  // namespace vorl::trevane
