// Decoder of the byte-token payload (block version 6).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "error.h"

namespace vorl::x86_decompress {

// The four sections of a version-6 payload, in stream order.
struct Sections {
  std::span<const uint8_t> tokens;
  std::span<const uint8_t> offsets;
  std::span<const uint8_t> extras;
  std::span<const uint8_t> literals;
};

// Decodes one block into out[0, raw_len). `capacity` is the room available
// from `out`; `earliest` (<= out) is the first output byte a match may copy
// from. `table` is one of the format token tables and `base` the base of
// extended match lengths (21, 19 or 24). Returns raw_len or the error of the
// first failing token.
Result<size_t> decompress_avx2(const Sections& s, uint8_t* out, size_t capacity, const uint8_t* earliest,
                               uint32_t raw_len, const uint32_t* table, uint32_t base);

}  // namespace vorl::x86_decompress
