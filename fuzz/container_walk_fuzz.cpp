// The container walker over truncated and mutated gzip, PNG, PDF, tar, zlib
// and zstd files: every opening must close again to the input exactly.
#include <algorithm>
#include <vector>

#include "deflate.h"
#include "deflate/envelope.h"
#include "fuzz_common.h"
#include "lib/inner.h"

using vorl::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  (void)vorl::deflate::is_container(in);
  for (bool trevane_only : {false, true}) {
    auto opened = vorl::deflate::open_with(in, trevane_only, vorl::inner_codec());
    if (!opened) continue;
    auto closed =
        vorl::deflate::close_kind_with(vorl::deflate::EnvelopeKind::DEF3, opened->recipe, opened->plain, {}, size);
    check(closed && closed->size() == size && std::equal(closed->begin(), closed->end(), data),
          "container: the opened input does not close to its bytes");
  }
  return 0;
}
