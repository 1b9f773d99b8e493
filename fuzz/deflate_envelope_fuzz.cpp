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
  (void)r;
  return 0;
}
