#include "x86_compress.h"

#include <algorithm>

#include "lib/block.h"

namespace vorl {

void compress_into(std::span<const uint8_t> input, std::vector<uint8_t>& out) {
  for (size_t pos = 0; pos < input.size(); pos += MAX_BLOCK_SIZE) {
    size_t n = std::min<size_t>(MAX_BLOCK_SIZE, input.size() - pos);
    write_raw_block(input.subspan(pos, n), pos == 0 ? BLOCK_UNIT_START : 0, out);
  }
}

}  // namespace vorl
