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
  if (auto r = vorl::legacy::close_v012(recipe, plain, cap)) check(r->size() <= cap, "gzip: closed past the cap");
  if (auto r = vorl::legacy::close_v013(recipe, plain, cap)) check(r->size() <= cap, "defl: closed past the cap");
  if (auto top = vorl::deflate::top_view(recipe, plain, cap)) {
    std::vector<uint8_t> out;
    (void)vorl::legacy::collect_v013(*top, out);
  }
  return 0;
}
