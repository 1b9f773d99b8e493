#include "x86_decompress.h"

namespace vorl::x86_decompress {

Result<size_t> decompress_avx2(const Sections&, uint8_t*, size_t, const uint8_t*, uint32_t, const uint32_t*,
                               uint32_t) {
  return CodecError::corrupted("byte-token decoder not built");
}

}  // namespace vorl::x86_decompress
