// Decoder of the byte-token payload (block version 6); x86_ names the
// byte-token component, not a processor.
//
// The payload is four sections: tokens (one byte per sequence), offsets (u16
// per match, bit 16 in the token), extensions, literals. Each token writes its
// literals, then copies its match from `offset` bytes back in the output
// (forward byte order, so a match may overlap its own output).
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
// first failing token. Writes nothing outside out[0, raw_len); on an error
// the output holds what the tokens before the failing one produced.
//
// Groups of 32 tokens whose sections and output have room take a vector path
// with wide copies; every other token runs one by one. Both give identical
// output and errors.
Result<size_t> decompress_avx2(const Sections& s, uint8_t* out, size_t capacity, const uint8_t* earliest,
                               uint32_t raw_len, const uint32_t* table, uint32_t base);

// The token-by-token path of decompress_avx2 alone (the reference the grouped
// path is tested against).
Result<size_t> decompress_tokenwise(const Sections& s, uint8_t* out, size_t capacity, const uint8_t* earliest,
                                    uint32_t raw_len, const uint32_t* table, uint32_t base);

}  // namespace vorl::x86_decompress
