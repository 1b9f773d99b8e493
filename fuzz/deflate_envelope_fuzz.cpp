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
  auto r = vorl::deflate::unwrap(in, vorl::inner_codec());
  // The length query's reading of the header and recipe agrees with the
  // restore: no envelope for both, a refusal when the query refuses, and
  // the recorded length when the restore succeeds.
  auto told = vorl::deflate::told(in);
  if (!vorl::deflate::jpeg_original_len(in)) {
    check(told.has_value() == r.has_value(), "deflate envelope: told and unwrap disagree on what is an envelope");
    if (told && r && !told->ok()) check(!r->ok(), "deflate envelope: restored what the query refuses");
    if (told && r && r->ok()) {
      check(told->ok() && told->value().original_len == r->value().size(),
            "deflate envelope: restored another length than the query tells");
    }
  }
  return 0;
}
