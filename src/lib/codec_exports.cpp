// The C exports of the other codec levels and forms. Every export is a
// boundary: nothing unwinds past it.
#include <cstring>
#include <vector>

#include "error.h"
#include "lib/dispatch.h"
#include "vorl.h"

using namespace vorl;

extern "C" {

VORL_API int64_t vorl_decompress_parallel(const uint8_t* src, size_t src_len, uint8_t* dst, size_t dst_cap) {
  if (!src || !dst) return -3;
  try {
    auto r = decompress_parallel_into({src, src_len}, dst, dst_cap);
    if (r.ok()) return static_cast<int64_t>(*r);
    return r.error().kind == CodecError::Kind::OutputBufferTooSmall ? -1 : -2;
  } catch (...) {
    // An allocation that fails while decoding caller input is a decode error.
    return -2;
  }
}

}  // extern "C"
