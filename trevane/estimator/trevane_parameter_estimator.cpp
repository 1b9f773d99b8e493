/*
 * Derives the predictor parameters from the parsed blocks and the plain text in stages that feed
 * each other. One pass gathers token statistics, and streams with nothing to predict return early
 * with a default record. Otherwise the largest block gives the memory level and the add policy is
 * estimated; both then go, with the window size, into the hash and depth estimate, whose results
 * are merged with the first pass.
 */
#include "trevane/estimator/trevane_parameter_estimator.h"

#include <algorithm>
#include <bit>

#include "trevane/estimator/complevel_estimator.h"

namespace vorl::trevane {

Result<TokenPredictorParameters> estimate_trevane_parameters(std::span<const DeflateTokenBlock> blocks,
                                                             const PlainText& plain_text) {
  TokenPredictorParameters p;
  // A. One pass for the simple statistics.
  uint64_t x = 0;
  size_t stored = 0, statics = 0, reference_free = 0, distance_one = 0, largest_tokens = 0;
  uint32_t shortest = 0xFFFFFFFFu, longest_distance = 0;
  for (const DeflateTokenBlock& b : blocks) {
    if (b.kind == DeflateBlockKind::Stored) {
      stored++;
      x += b.stored_bytes.size();
      continue;
    }
    if (b.tables == HuffmanTableKind::Static) statics++;
    largest_tokens = std::max(largest_tokens, b.tokens.size());
    uint32_t block_max_distance = 0, block_min_length = 0xFFFFFFFFu;
    for (const DeflateToken& t : b.tokens) {
      if (t.is_literal()) {
        x += 1;
        continue;
      }
      const uint32_t len = t.reference().length(), d = t.dist;
      block_max_distance = std::max(block_max_distance, d);
      block_min_length = std::min(block_min_length, len);
      // x counts the text bytes before this token, so d == x reaches the very first byte, as a
      // distance of 5 does after 5 literals. The test has to come before x grows by len.
      if (d == x) p.match_from_first_byte = true;
      x += len;
      if (len == 3) p.len3_max_distance = std::max(p.len3_max_distance, d);
    }
    shortest = std::min(shortest, block_min_length);
    longest_distance = std::max(longest_distance, block_max_distance);
    if (block_max_distance == 0) reference_free++;
    if (block_max_distance == 1) distance_one++;
  }
  const size_t n = blocks.size();
  // Finds the smallest window that is at least 262 bytes larger than the longest distance: 250
  // gives 511, 9 bits, while 251 gives 512, 10 bits. The cap of 15 is deflate's 32 KiB window.
  const uint32_t window_log =
      std::min<uint32_t>(15, static_cast<uint32_t>(std::bit_width(uint64_t{longest_distance} + 261)));

  // B. Nothing to predict: the default record.
  if (stored == n || reference_free == n) {
    TokenPredictorParameters d;
    d.stream_strategy = stored == n ? StreamStrategy::StoredOnly : StreamStrategy::LiteralsOnly;
    d.huffman_usage = statics == n   ? HuffmanUsage::StaticOnly
                      : stored == n  ? HuffmanUsage::StoredOnly
                      : statics > 0  ? HuffmanUsage::Mixed
                                     : HuffmanUsage::DynamicOnly;
    d.block_token_limit = 16386;
    d.zlib_rules_hold = true;
    return d;
  }

  // C. The memory level from the largest block.
  const uint32_t m =
      largest_tokens == 0
          ? 1
          : std::min<uint32_t>(std::max<uint32_t>(static_cast<uint32_t>(std::bit_width(largest_tokens)), 7), 15) - 6;
  // A largest block of 16383 tokens is 14 bits wide, so m = 8 and the limit is 16383; 16384 tokens
  // give m = 9 and 32767, the greatest limit, which still fits 16 bits.
  p.block_token_limit = static_cast<uint16_t>((uint32_t{1} << (m + 6)) - 1);

  // D and E.
  p.dictionary_add_policy = estimate_add_policy(blocks);
  CompLevelInfo level =
      TREVANE_TRY_CTX(estimate_trevane_comp_level(window_log, m, shortest, blocks, plain_text, p.dictionary_add_policy));

  // F. Assembly.
  p.window_limit_exceeded = level.window_limit_exceeded;
  p.stop_search_length = level.stop_search_length;
  p.match_mode = level.match_mode;
  p.max_chain = level.max_chain;
  p.chain_hash = level.chain_hash;
  p.window_log = window_log;
  p.stream_strategy = distance_one == n ? StreamStrategy::DistanceOne : StreamStrategy::Normal;
  p.shortest_match = shortest;
  p.huffman_usage = statics == n ? HuffmanUsage::StaticOnly : statics > 0 ? HuffmanUsage::Mixed : HuffmanUsage::DynamicOnly;
  // A 3-byte match at distance 4096 or more counts against zlib's rules only when all positions
  // are inserted.
  p.zlib_rules_hold = !p.match_from_first_byte && !p.window_limit_exceeded &&
                      (p.len3_max_distance < 4096 || p.dictionary_add_policy.kind != DictionaryAddPolicy::Kind::AllPositions);
  return p;
}

}  // namespace vorl::trevane
