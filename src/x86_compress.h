// The default-level byte-token encoder and its chained hash finder.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace vorl {

// Appends the input's block stream: one version-6 block per 262144 input
// bytes, the first flagged BLOCK_UNIT_START. An empty input appends nothing.
void compress_into(std::span<const uint8_t> input, std::vector<uint8_t>& out);

}  // namespace vorl
