// The segment recipe reader and its closing step. The input's first byte
// picks how much of the rest is recipe; the remainder is the plain data. A
// fixed base lets base references resolve.
#include <algorithm>
#include <vector>

#include "deflate/envelope.h"
#include "deflate/recipe.h"
#include "fuzz_common.h"

using vorl::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::span<const uint8_t> in(data + 1, size - 1);
  const size_t cut = std::min<size_t>(in.size(), size_t(data[0]) * in.size() / 255);
  std::span<const uint8_t> recipe = in.first(cut), plain = in.subspan(cut);
  const std::vector<uint8_t>& base = vorl::fuzz::fixed_base();
  // A cap of the input's size: nothing may come back longer.
  const uint64_t cap = uint64_t(size) * 4;
  // The walk that every reader runs before decoding the plain data must
  // accept whatever closes, ask for exactly the plain data it closed over,
  // and promise no more than it made (exactly that, when it says so).
  const auto need = vorl::deflate::plain_need(recipe);
  for (auto kind : {vorl::deflate::EnvelopeKind::DEF3, vorl::deflate::EnvelopeKind::DEF2}) {
    auto r = vorl::deflate::close_kind_with(kind, recipe, plain, base, cap);
    if (!r) continue;
    check(r->size() <= cap, "recipe: closed past the restored-length cap");
    check(need.has_value(), "recipe: closes, but its walk refuses it");
    check(need->plain_data == plain.size(), "recipe: closes over other plain data than its walk asks for");
    check(need->fits(r->size()), "recipe: makes what its walk says it cannot");
  }
  if (auto top = vorl::deflate::top_view(recipe, plain, cap)) {
    (void)vorl::deflate::segments_with(*top, base);
  }
  return 0;
}
