#include "lib/dispatch.h"

#include "lib/block.h"

namespace vorl {

Result<size_t> decompress_into(std::span<const uint8_t> input, uint8_t* dst, size_t capacity) {
  return decompress_sequential_impl(input, dst, capacity);
}

}  // namespace vorl
