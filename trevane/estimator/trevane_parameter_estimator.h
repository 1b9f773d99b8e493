// The estimated parameters of the encoder that made a deflate stream. They
// are stored first in the reconstruction record, in this field order.
#pragma once

#include <cstdint>
#include <span>

#include "trevane/estimator/add_policy_estimator.h"
#include "trevane/estimator/trevane_parse_config.h"
#include "trevane/deflate/deflate_token.h"
#include "trevane/hash_algorithm.h"
#include "trevane/trevane_error.h"
#include "trevane/trevane_input.h"

namespace vorl::trevane {

// What the blocks contain.
enum class StreamStrategy : uint8_t {
  Normal = 0,
  DistanceOne = 1,   // every block is Huffman with greatest distance exactly 1
  LiteralsOnly = 2,  // every block is Huffman without references
  StoredOnly = 3,    // every block is stored, or there is none
};

// Which Huffman coding the blocks use.
enum class HuffmanUsage : uint8_t {
  DynamicOnly = 0,
  Mixed = 1,
  StaticOnly = 2,
  StoredOnly = 3,
};

struct TokenPredictorParameters {
  bool match_from_first_byte = false;
  bool window_limit_exceeded = false;
  uint32_t window_log = 0;
  StreamStrategy stream_strategy = StreamStrategy::Normal;
  uint32_t stop_search_length = 0;
  DictionaryAddPolicy dictionary_add_policy;
  uint16_t block_token_limit = 0;
  bool zlib_rules_hold = false;
  uint32_t len3_max_distance = 0;
  MatchingType match_mode;
  uint32_t max_chain = 0;
  uint32_t shortest_match = 0;
  HashAlgorithm chain_hash;
  HuffmanUsage huffman_usage = HuffmanUsage::DynamicOnly;

  bool operator==(const TokenPredictorParameters&) const = default;
};

// Estimates the parameters from all of a stream's parsed blocks and its
// plain text (the blocks' text after the prefix).
Result<TokenPredictorParameters> estimate_trevane_parameters(std::span<const DeflateTokenBlock> blocks,
                                                             const PlainText& plain_text);

}  // namespace vorl::trevane
