// The JPEG model: a (damaged) JPEG either gets a compact form that restores
// it byte for byte, or none; a (damaged) compact form restores to something
// within the limit or to nothing.
#include "fuzz_common.h"
#include "jpeg.h"

using vorl::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  if (auto form = vorl::jpeg::transcode(in)) {
    auto back = vorl::jpeg::restore(*form, size);
    check(back.has_value() && back->size() == size && std::equal(back->begin(), back->end(), data),
          "jpg: the compact form does not restore the JPEG");
  }
  const size_t limit = size_t(1) << 24;
  if (auto out = vorl::jpeg::restore(in, limit)) check(out->size() <= limit, "jpg: restored past the limit");
  return 0;
}
