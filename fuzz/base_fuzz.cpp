// The base envelope reader against a fixed base: region checks, the base
// identity and the block streams of its units.
#include <vector>

#include "fuzz_common.h"
#include "lib/base.h"
#include "lib/base_delta.h"

using vorl::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  const std::vector<uint8_t>& base = vorl::fuzz::fixed_base();
  auto restored = vorl::decompress_with_base(base, in);
  auto env = vorl::base_envelope(in);
  if (restored.ok()) {
    check(env.has_value(), "base: restored without a well-formed envelope");
    check(restored->size() == vorl::base_len(env->units), "base: restored length differs from the table's");
  }
  // A base of another length is another base.
  (void)vorl::decompress_with_base(std::span<const uint8_t>(base).first(base.size() / 2), in);
  return 0;
}
