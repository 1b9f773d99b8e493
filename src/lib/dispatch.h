// Decompression dispatch: recognises every form the library writes and
// restores it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "error.h"

namespace vorl {

// Restores the input into dst[0, capacity) on the calling thread; returns the
// number of bytes written.
Result<size_t> decompress_into(std::span<const uint8_t> input, uint8_t* dst, size_t capacity);

// As decompress_into, but a plain block stream's units are decoded in
// parallel.
Result<size_t> decompress_parallel_into(std::span<const uint8_t> input, uint8_t* dst, size_t capacity);

}  // namespace vorl
