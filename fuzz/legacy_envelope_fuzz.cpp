// The readers of the two older deflate envelopes ("VORLGZIP" and
// "VORLDEFL") and the collector of the older base form. The input is a
// LEB128 recipe length, that many recipe bytes, and the plain data.
#include <algorithm>
#include <vector>

#include "deflate/legacy.h"
#include "deflate/recipe.h"
#include "fuzz_common.h"
#include "record/varint.h"

using vorl::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  size_t pos = 0;
  auto len = vorl::record::get_varint(in, pos);
  if (!len.ok()) return 0;
  const size_t cut = size_t(std::min<uint64_t>(*len, in.size() - pos));
  std::span<const uint8_t> recipe = in.subspan(pos, cut), plain = in.subspan(pos + cut);
  // A cap of a few times the input's size: nothing may come back longer.
  const uint64_t cap = uint64_t(size) * 4;
  // What closes, the walk before the plain data is decoded accepts, over
  // exactly that plain data, making no less than it promises.
  using vorl::deflate::EnvelopeKind;
  for (EnvelopeKind kind : {EnvelopeKind::GZIP, EnvelopeKind::DEFL}) {
    auto r = kind == EnvelopeKind::GZIP ? vorl::legacy::close_gzip(recipe, plain, cap)
                                        : vorl::legacy::close_defl(recipe, plain, cap);
    if (!r) continue;
    check(r->size() <= cap, "older recipe: closed past the cap");
    vorl::deflate::RecipeBytes whole(recipe);
    auto need = vorl::legacy::plain_need(kind, whole);
    check(need.has_value(), "older recipe: closes, but its walk refuses it");
    check(need->plain_data == plain.size(), "older recipe: closes over other plain data than its walk asks for");
    check(need->fits(r->size()), "older recipe: makes what its walk says it cannot");
  }
  if (auto top = vorl::deflate::top_view(recipe, plain, cap)) {
    std::vector<uint8_t> out;
    (void)vorl::legacy::collect_defl(*top, out);
  }
  return 0;
}
