// The pack envelope reader: its head, its length stream and its objects.
#include <algorithm>
#include <vector>

#include "fuzz_common.h"
#include "lib/pack.h"

using vorl::fuzz::check;

// A head that parses sets the terms: the whole restore may still fail, but if it succeeds, its
// object count and summed lengths must match the head, and its last object must equal the same
// object restored alone.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  auto head = vorl::pack_envelope(in);
  if (!head.ok()) return 0;
  auto all = vorl::decompress_pack(in);
  if (all.ok()) {
    check(all->size() == head->count, "pack: object count differs from the head's");
    uint64_t total = 0;
    for (const auto& o : *all) total += o.size();
    check(total == head->total, "pack: objects' lengths differ from the head's sum");
    if (!all->empty()) {
      auto last = vorl::decompress_pack_object(in, all->size() - 1);
      check(last.ok() && std::equal(last->begin(), last->end(), all->back().begin(), all->back().end()),
            "pack: one object differs from the whole restore");
    }
  }
  // Indices end at count - 1, so the count itself must be refused, even when the whole restore
  // failed.
  auto past = vorl::decompress_pack_object(in, head->count);
  check(!past.ok(), "pack: an object past the count was restored");
  return 0;
}
