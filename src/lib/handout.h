// Handing result buffers across the C interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace vorl {

// Copies the result into a buffer of exactly its length, allocated with the
// library's allocator (released by vorl_free), and stores pointer and length
// into the slots. An empty result is a non-null pointer to no storage.
void hand_out(std::span<const uint8_t> result, uint8_t** out_ptr, size_t* out_len);

}  // namespace vorl
