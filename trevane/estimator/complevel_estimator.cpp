/*
 * Replays a stream's blocks through a set of depth models and turns the shallowest survivor into
 * the encoder settings it implies. The shortest match picks the set, and one cursor over the plain
 * text serves all its models. At each reference the models are asked for a depth, and those that
 * answer false are dropped. At the end the smallest depth selects a row of the zlib table for the
 * nice length and matching type.
 */
#include "trevane/estimator/complevel_estimator.h"

#include <string>
#include <vector>

#include "trevane/estimator/depth_estimator.h"

namespace vorl::trevane {

const ZlibLevelRow ZLIB_LEVEL_TABLE[9] = {
    {4, 8, MatchingType::greedy()},          {8, 16, MatchingType::greedy()},
    {32, 32, MatchingType::greedy()},        {16, 16, MatchingType::lazy(4, 4)},
    {32, 32, MatchingType::lazy(8, 16)},     {128, 128, MatchingType::lazy(8, 16)},
    {256, 128, MatchingType::lazy(8, 32)},   {1024, 258, MatchingType::lazy(32, 128)},
    {4096, 258, MatchingType::lazy(32, 258)},
};

Result<CompLevelInfo> estimate_trevane_comp_level(uint32_t window_log, uint32_t m, uint32_t shortest_match,
                                                  std::span<const DeflateTokenBlock> blocks,
                                                  const PlainText& plain_text, const DictionaryAddPolicy& add_policy) {
  using K = HashAlgorithm::Kind;
  std::vector<DepthEstimator> candidates;
  // A hash that reads 4 bytes cannot find a 3-byte match, so the purely 4-byte models run only
  // when no match is that short. Libflate4Chain belongs to the first set because of its extra
  // 3-byte table.
  if (shortest_match == 3) {
    candidates.push_back(new_depth_estimator(HashAlgorithm::of(K::MiniZ)));
    candidates.push_back(new_depth_estimator(HashAlgorithm::zlib_rotating(32767, 5)));
    candidates.push_back(new_depth_estimator(HashAlgorithm::zlib_rotating(2047, 4)));
    // For m = 8 this is mask 32767 and shift 17 / 3 = 5, the same as the first zlib candidate; m =
    // 9 gives 65535 and 6.
    candidates.push_back(new_depth_estimator(
        HashAlgorithm::zlib_rotating(static_cast<uint16_t>((uint32_t{1} << (m + 7)) - 1), (m + 9) / 3)));
    candidates.push_back(new_depth_estimator(HashAlgorithm::of(K::Libflate4Chain)));
    candidates.push_back(new_depth_estimator(HashAlgorithm::of(K::RandomVector)));
  } else {
    candidates.push_back(new_depth_estimator(HashAlgorithm::of(K::Libdeflate4Fast)));
    candidates.push_back(new_depth_estimator(HashAlgorithm::of(K::ZlibNG)));
    candidates.push_back(new_depth_estimator(HashAlgorithm::of(K::Crc32c)));
  }

  TrevaneInput cursor(plain_text);
  auto insert_all = [&](uint32_t length) {
    for (auto& c : candidates) std::visit([&](auto& e) { e.update_hash(add_policy, cursor, length); }, c);
  };
  for (const DeflateTokenBlock& block : blocks) {
    if (candidates.empty()) break;  // nothing left to learn
    if (block.kind == DeflateBlockKind::Stored) {
      for (size_t i = 0; i < block.stored_bytes.size(); ++i) {
        insert_all(1);
        cursor.advance(1);
      }
      continue;
    }
    for (const DeflateToken& t : block.tokens) {
      if (t.is_literal()) {
        insert_all(1);
        cursor.advance(1);
        continue;
      }
      const DeflateTokenReference r = t.reference();
      // The query must come before insert_all, or the chain head could be this very position
      // instead of an earlier one.
      std::erase_if(candidates, [&](DepthEstimator& c) {
        return !std::visit([&](auto& e) { return e.match_depth(r, cursor); }, c);
      });
      if (candidates.empty()) break;
      insert_all(r.length());
      cursor.advance(r.length());
    }
  }
  if (candidates.empty()) return err_exit_code(ExitCode::NoCompressionCandidates, "no candidates found");

  size_t best = 0;
  uint32_t c = 0;
  for (size_t i = 0; i < candidates.size(); ++i) {
    const uint32_t depth = std::visit([](const auto& e) { return e.max_chain_found(); }, candidates[i]);
    if (i == 0 || depth < c) best = i, c = depth;
  }
  // Chain models that reach 4096 were dropped in the replay, so a value this large is the miniz
  // model's refusal, 0xFFFFFFFF, with no chain model left.
  if (c > 4096)
    return err_exit_code(ExitCode::NoCompressionCandidates, "no candidate found with reasonable chain length");

  // The first row of the policy's group whose chain length exceeds c.
  const ZlibLevelRow* row = nullptr;
  const bool all_positions = add_policy.kind == DictionaryAddPolicy::Kind::AllPositions;
  // With all positions inserted and c = 20, row 3 (16) is too short and row 4 (32) gives nice
  // length 32 and lazy(8, 16). In the first group a c of 32 or more finds no row and falls back to
  // 258 and greedy.
  for (uint32_t i = all_positions ? 3 : 0; i < (all_positions ? 9u : 3u); ++i) {
    if (c < ZLIB_LEVEL_TABLE[i].chain_length) {
      row = &ZLIB_LEVEL_TABLE[i];
      break;
    }
  }
  if (c >= 4096)
    return err_exit_code(ExitCode::NoCompressionCandidates, "max_chain_found too large: " + std::to_string(c));

  CompLevelInfo info;
  const DepthEstimator& chosen = candidates[best];
  info.chain_hash = std::visit([](const auto& e) { return e.hash_algorithm(); }, chosen);
  info.stop_search_length = row ? row->nice_length : 258;
  info.match_mode = row ? row->match_mode : MatchingType::greedy();
  info.max_chain = c + 1;
  info.window_limit_exceeded =
      std::visit([&](const auto& e) { return e.very_far_matches_detected(uint32_t{1} << window_log); }, chosen);
  return info;
}

}  // namespace vorl::trevane
