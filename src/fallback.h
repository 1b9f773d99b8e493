// Plain scalar decoder of the byte-token payload: takes each token apart with
// shifts and masks and copies byte by byte. The twin of
// x86_decompress::decompress_avx2, with the same results and errors.
#pragma once

#include <cstddef>
#include <cstdint>

#include "error.h"
#include "x86_decompress.h"

namespace vorl::fallback {

// `min` is the token kind's shortest match (7 normal, 5 dense, 10 turbo) and
// `base` = min + 14 the base of extended match lengths.
Result<size_t> decompress_fallback_raw(const x86_decompress::Sections& s, uint8_t* out, size_t capacity,
                                       const uint8_t* earliest, uint32_t raw_len, uint32_t min, uint32_t base);

}  // namespace vorl::fallback
