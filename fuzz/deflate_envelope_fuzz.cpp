// The deflate and JPEG envelope readers: header, recipe and the plain data.
#include "deflate/envelope.h"
#include "fuzz_common.h"
#include "lib/inner.h"

using vorl::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  auto env = vorl::deflate::parse_any(in);
  if (env) check(env->rest <= size, "deflate envelope: plain data starts past the end");
  (void)vorl::deflate::original_len(in);
  (void)vorl::deflate::jpeg_original_len(in);
  const vorl::RestoreCall call(size);
  auto r = vorl::deflate::unwrap(in, vorl::inner_codec(), call.ctx);
  // The length query's reading of the header and recipe agrees with the
  // restore: no envelope for both, a refusal when the query refuses, and
  // the recorded length when the restore succeeds.
  auto head = vorl::deflate::read_head(in, nullptr);
  if (!vorl::deflate::jpeg_original_len(in)) {
    check(head.has_value() == r.has_value(), "deflate envelope: read_head and unwrap disagree on what is an envelope");
    if (head && r && !head->ok()) check(!r->ok(), "deflate envelope: restored what the query refuses");
    if (head && r && r->ok()) {
      check(head->ok() && head->value().original_len == r->value().size(),
            "deflate envelope: restored another length than the query tells");
    }
  }
  return 0;
}
