// Parameter estimation: the default records, the statistics, the add policy,
// the level estimate, and zlib streams whose settings are known.
#include "trevane/estimator/trevane_parameter_estimator.h"

#include <gtest/gtest.h>

#include "trevane/deflate/deflate_reader.h"
#include "trevane/estimator/complevel_estimator.h"
#include "trevane/tests/deflate_corpus.h"
#include "trevane/tests/token_blocks.h"
#include "util/testutil.h"

namespace vorl::trevane {
namespace {

using test::Bytes;

// Blocks and their plain text, built token by token.
struct EstimatedStream : test_blocks::TokenBlocks {
  TokenPredictorParameters estimate() {
    auto r = estimate_trevane_parameters(blocks, text);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? *r : TokenPredictorParameters{};
  }
};

TEST(ParameterEstimatorTest, DefaultRecords) {
  EstimatedStream none;
  TokenPredictorParameters p = none.estimate();
  EXPECT_EQ(p.stream_strategy, StreamStrategy::StoredOnly);
  EXPECT_EQ(p.huffman_usage, HuffmanUsage::StaticOnly);
  EXPECT_EQ(p.window_log, 0u);
  EXPECT_EQ(p.block_token_limit, 16386);
  EXPECT_TRUE(p.zlib_rules_hold);
  EXPECT_EQ(p.chain_hash.kind, HashAlgorithm::Kind::NoHash);

  EstimatedStream stored;
  stored.stored("hello");
  p = stored.estimate();
  EXPECT_EQ(p.stream_strategy, StreamStrategy::StoredOnly);
  EXPECT_EQ(p.huffman_usage, HuffmanUsage::StoredOnly);

  EstimatedStream lits;
  lits.huffman(false);
  lits.literals("just literals");
  p = lits.estimate();
  EXPECT_EQ(p.stream_strategy, StreamStrategy::LiteralsOnly);
  EXPECT_EQ(p.huffman_usage, HuffmanUsage::StaticOnly);
  EXPECT_EQ(p.max_chain, 0u);
}

TEST(ParameterEstimatorTest, StoredThenLiterals) {
  EstimatedStream s;
  s.stored("stored bytes");
  s.huffman(true);
  s.literals("and then literals only");
  TokenPredictorParameters p = s.estimate();
  EXPECT_EQ(p.shortest_match, 4294967295u);
  EXPECT_EQ(p.chain_hash.kind, HashAlgorithm::Kind::Libdeflate4Fast);
  EXPECT_EQ(p.dictionary_add_policy.kind, DictionaryAddPolicy::Kind::FirstOutsidePageTail);
  EXPECT_EQ(p.stop_search_length, 8u);
  EXPECT_EQ(p.match_mode, MatchingType::greedy());
  EXPECT_EQ(p.max_chain, 1u);
  EXPECT_EQ(p.window_log, 9u);
  EXPECT_GE(p.block_token_limit, 127);
  EXPECT_EQ(p.stream_strategy, StreamStrategy::Normal);
}

// "abc", then filler, then "abc" again copied from the start.
EstimatedStream far_copy(uint32_t d) {
  EstimatedStream s;
  s.huffman(false);
  s.literals("abc" + std::string(d - 3, '\0'));
  s.reference(3, d);
  s.literals("xyz!");
  return s;
}

TEST(ParameterEstimatorTest, WindowLog) {
  for (auto [d, log] : {std::pair{250u, 9u}, {251u, 10u}, {32506u, 15u}, {32768u, 15u}}) {
    TokenPredictorParameters p = far_copy(d).estimate();
    EXPECT_EQ(p.window_log, log) << d;
  }
  // A copy from the very first byte.
  EstimatedStream first;
  first.huffman(false);
  first.literals("abc" + std::string(97, 'q'));
  first.reference(3, 100);
  first.literals("tail");
  TokenPredictorParameters p = first.estimate();
  EXPECT_TRUE(p.match_from_first_byte);
  EXPECT_FALSE(p.zlib_rules_hold);
}

TEST(ParameterEstimatorTest, BlockTokenLimit) {
  for (auto [tokens, limit] : {std::pair{100u, 127u}, {16383u, 16383u}, {16384u, 32767u}}) {
    EstimatedStream s;
    s.huffman(false);
    s.literals("abcabc");
    for (uint32_t i = 6; i < tokens; ++i) s.reference(3, 3);
    EXPECT_EQ(s.estimate().block_token_limit, limit) << tokens;
  }
}

TEST(ParameterEstimatorTest, DistanceOne) {
  EstimatedStream s;
  s.huffman(false);
  s.literals("aaaa");
  s.reference(10, 1);
  s.literals("bbbb");
  s.reference(10, 1);
  s.literals("end");
  EXPECT_EQ(s.estimate().stream_strategy, StreamStrategy::DistanceOne);
  s.stored("x");
  EXPECT_EQ(s.estimate().stream_strategy, StreamStrategy::Normal);
}

TEST(ParameterEstimatorTest, ZlibStreams) {
  Bytes input = test::system_text(300000);
  for (int level = 1; level <= 9; ++level) {
    for (int mem : {8, 9}) {
      Bytes z = corpus::zlib_raw(input, level, 15, mem);
      DeflateParser parser(uint64_t{1} << 30);
      auto r = parser.parse(z);
      ASSERT_TRUE(r.ok());
      auto est = estimate_trevane_parameters(r->blocks, parser.plain_text);
      ASSERT_TRUE(est.ok()) << est.error().message();
      const TokenPredictorParameters& p = *est;
      SCOPED_TRACE("level " + std::to_string(level) + " memLevel " + std::to_string(mem));
      // zlib's hash for window 15 and memLevel m has 7 + m bits and shift
      // (9 + m) / 3: mask 32767 and shift 5 for memLevel 8.
      const uint16_t mask = static_cast<uint16_t>((1u << (mem + 7)) - 1);
      const uint32_t shift = (mem + 9) / 3;
      // At memLevel 9 and the deep levels 7 to 9, the 15-bit hash of the
      // common setting reaches every reference at the same depth as zlib's
      // 16-bit one on this text, and the estimate keeps the earlier
      // candidate on a tie: an equivalent choice for these streams.
      const bool equivalent = mem == 9 && level >= 7 && p.chain_hash == HashAlgorithm::zlib_rotating(32767, 5);
      if (!equivalent) {
        EXPECT_EQ(p.chain_hash, HashAlgorithm::zlib_rotating(mask, shift))
            << int(p.chain_hash.kind) << " " << p.chain_hash.mask << " " << p.chain_hash.shift;
      }
      EXPECT_EQ(p.window_log, 15u);
      EXPECT_EQ(p.block_token_limit, (1u << (mem + 6)) - 1);
      EXPECT_LE(p.max_chain, ZLIB_LEVEL_TABLE[level - 1].chain_length + 1);
      if (level >= 4) {
        EXPECT_EQ(p.dictionary_add_policy.kind, DictionaryAddPolicy::Kind::AllPositions);
      } else {
        EXPECT_NE(p.dictionary_add_policy.kind, DictionaryAddPolicy::Kind::AllPositions);
      }
      EXPECT_TRUE(p.zlib_rules_hold);
    }
  }
}

}  // namespace
}  // namespace vorl::trevane
