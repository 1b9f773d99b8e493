// The record image reader, and the record model over arbitrary text: a text
// the model takes apart restores exactly from its image.
#include <vector>

#include "fuzz_common.h"
#include "magic.h"
#include "record/image.h"
#include "record/model.h"

using vorl::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  std::vector<uint8_t> out;
  const uint64_t limit = uint64_t(1) << 24;
  auto r = vorl::record::inverse_into(in, out, limit);
  if (r.ok()) check(out.size() <= limit, "record image: restored past the limit");
  if (vorl::has_magic(in, vorl::Magic::IMAGE)) return 0;
  if (auto image = vorl::record::transform(in)) {
    std::vector<uint8_t> back;
    auto b = vorl::record::inverse_into(*image, back, size);
    check(b.ok() && back.size() == size && std::equal(back.begin(), back.end(), data),
          "record image: the model's image does not restore the text");
  }
  return 0;
}
