// Compression parameters of one zstd encoder run: the reference encoder's
// default rows for levels 1 and 3, adjusted to the plain length.
#pragma once

#include <cstdint>

namespace vorl::rezstd {

enum Strategy : uint32_t { STRATEGY_FAST = 1, STRATEGY_DFAST = 2 };

struct CompressionParameters {
  uint32_t window_log = 0;
  uint32_t chain_log = 0;
  uint32_t hash_log = 0;
  uint32_t search_log = 0;
  uint32_t min_match = 0;
  uint32_t target_length = 0;
  uint32_t strategy = 0;

  bool operator==(const CompressionParameters&) const = default;
};

// The default row of the level (1, or 3 for any other level) for plain length
// n, with the window cut to the input and the chain and hash logs to the
// window.
CompressionParameters parameters(int level, uint64_t n);

}  // namespace vorl::rezstd
