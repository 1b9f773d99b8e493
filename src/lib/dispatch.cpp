#include "lib/dispatch.h"

#include "lib/block.h"
#include "lib/cold.h"
#include "lib/unit_decode.h"

namespace vorl {

Result<size_t> decompress_into(std::span<const uint8_t> input, uint8_t* dst, size_t capacity) {
  // Envelopes are recognised by their magic before the plain block stream.
  if (auto units = cold_envelope(input)) return cold_into(*units, {dst, capacity});
  return decompress_sequential_impl(input, dst, capacity);
}

Result<size_t> decompress_parallel_into(std::span<const uint8_t> input, uint8_t* dst, size_t capacity) {
  if (auto units = cold_envelope(input)) return cold_into(*units, {dst, capacity});
  return decompress_parallel_impl(input, dst, capacity);
}

}  // namespace vorl
