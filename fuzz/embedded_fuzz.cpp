// Block streams with embedded deflate envelopes of the older kinds: the walk
// that finds them, their recipes' plain lengths and the streams between them.
#include <vector>

#include "deflate/envelope.h"
#include "deflate/legacy.h"
#include "fuzz_common.h"
#include "lib/dispatch.h"

namespace {

// This build has no container model, so no recipe rebuilds anything; a
// stand-in that returns the plain data lets the walk go on past an envelope.
std::optional<std::vector<uint8_t>> identity_closer(vorl::deflate::EnvelopeKind, std::span<const uint8_t>,
                                                    std::span<const uint8_t> plain, std::span<const uint8_t>) {
  return std::vector<uint8_t>(plain.begin(), plain.end());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vorl::deflate::set_test_closer(identity_closer);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  if (size > 0) {
    // The recipe walk on its own, for both kinds that have one.
    using vorl::deflate::EnvelopeKind;
    (void)vorl::legacy::embedded_plain_len(data[0] & 1 ? EnvelopeKind::GZIP : EnvelopeKind::DEFL, in.subspan(1));
  }
  const vorl::RestoreCall call(size);
  auto r = vorl::embedded_envelopes(in, call.ctx);
  (void)r;
  return 0;
}
