// The pack envelope reader: its head, its length stream and its objects.
#include <vector>

#include "fuzz_common.h"
#include "lib/pack.h"

using vorl::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  auto head = vorl::pack_envelope(in);
  if (!head.ok()) return 0;
  auto all = vorl::decompress_pack(in);
  if (all.ok()) {
    check(all->size() == head->lengths.size(), "pack: object count differs from the head's");
    for (size_t i = 0; i < all->size(); ++i) check((*all)[i].size() == head->lengths[i], "pack: object length");
    if (!all->empty()) {
      auto last = vorl::decompress_pack_object(in, all->size() - 1);
      check(last.ok() && *last == all->back(), "pack: one object differs from the whole restore");
    }
  }
  auto past = vorl::decompress_pack_object(in, head->lengths.size());
  check(!past.ok(), "pack: an object past the count was restored");
  return 0;
}
