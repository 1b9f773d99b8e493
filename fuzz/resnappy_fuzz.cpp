// The snappy block decoder and re-creation: a block the re-creation accepts
// is written again byte for byte by the setting it names.
#include "fuzz_common.h"
#include "resnappy.h"

using vorl::fuzz::check;
namespace rs = vorl::resnappy;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> block(data, size);
  auto plain = rs::decompress(block);
  auto r = rs::reproduce(block);
  if (!r) return 0;
  check(plain.has_value() && *plain == r->plain, "resnappy: re-created plain differs from the decoded");
  auto setting = rs::setting_of(r->index);
  check(setting.has_value(), "resnappy: re-creation names no setting");
  const auto again = rs::compress(r->plain, r->bits, r->variant);
  check(again.size() == size && std::equal(again.begin(), again.end(), data),
        "resnappy: the setting named does not write the block again");
  return 0;
}
