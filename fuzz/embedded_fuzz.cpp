// Block streams with embedded deflate envelopes of the older kinds: the walk
// that finds them, their recipes' plain lengths and the streams between them.
// The envelopes are rebuilt as every restore rebuilds them: the walk goes on
// past one whose recipe closes.
#include <vector>

#include "deflate/envelope.h"
#include "deflate/legacy.h"
#include "fuzz_common.h"
#include "lib/dispatch.h"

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
