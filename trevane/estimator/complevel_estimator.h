// The level estimate: which hash and chain depth explain a stream's
// references, replayed through every candidate depth model at once.
#pragma once

#include <cstdint>
#include <span>

#include "trevane/deflate/deflate_token.h"
#include "trevane/estimator/add_policy_estimator.h"
#include "trevane/estimator/trevane_parse_config.h"
#include "trevane/hash_algorithm.h"
#include "trevane/trevane_error.h"
#include "trevane/trevane_input.h"

namespace vorl::trevane {

struct CompLevelInfo {
  HashAlgorithm chain_hash;
  uint32_t stop_search_length = 0;
  uint32_t max_chain = 0;
  MatchingType match_mode;
  bool window_limit_exceeded = false;
};

// One row per zlib level 1..9: the chain length (used as a threshold), the
// nice length and the matching type. The add policy of each level (first
// positions beyond 4, 5, 6 for levels 1 to 3, all positions above) is not
// read by the estimate.
struct ZlibLevelRow {
  uint32_t chain_length;
  uint32_t nice_length;
  MatchingType match_mode;
};
extern const ZlibLevelRow ZLIB_LEVEL_TABLE[9];

// m is the memory level (1..9) estimated from the largest block.
Result<CompLevelInfo> estimate_trevane_comp_level(uint32_t window_log, uint32_t m, uint32_t shortest_match,
                                                  std::span<const DeflateTokenBlock> blocks,
                                                  const PlainText& plain_text, const DictionaryAddPolicy& add_policy);

}  // namespace vorl::trevane
