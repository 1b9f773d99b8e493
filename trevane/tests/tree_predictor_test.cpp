#include "trevane/tree_predictor.h"

#include <gtest/gtest.h>

#include <vector>

#include "trevane/deflate/deflate_reader.h"
#include "trevane/deflate/deflate_writer.h"
#include "trevane/tests/deflate_corpus.h"
#include "trevane/tests/recording_coder.h"
#include "util/testutil.h"

namespace vorl::trevane {
namespace {

using Bytes = std::vector<uint8_t>;
using test::RecordingEncoder;
using test::ReplayDecoder;
using Items = std::vector<std::pair<uint8_t, uint32_t>>;

constexpr uint8_t ix(CorrectionType t) { return correction_index(t); }

TEST(TreePredictor, PredictCodeData) {
  using V = std::vector<uint8_t>;
  struct Case {
    V lengths;
    uint8_t kind, want;
  } cases[] = {
      {{7, 7, 7, 7}, 0, 7},
      {{5, 5, 5}, 16, 3},            // three or fewer: 3
      {{5, 0, 0, 5, 5, 5, 5}, 16, 6},  // positions 1 and 2 are not looked at
      {{5, 5, 5, 5, 4}, 16, 4},
      {{5, 5, 5, 5, 5}, 16, 5},      // runs out at r
      {{0, 0}, 17, 3},
      {{0, 0, 0, 0, 5}, 17, 4},
      {V(12, 0), 17, 10},
      {V(7, 0), 17, 7},
      {V(5, 0), 18, 11},
      {V(140, 0), 18, 138},
      {V(40, 0), 18, 40},
  };
  for (const Case& c : cases) EXPECT_EQ(predict_code_data(c.lengths, c.kind), c.want);
  V long_zero(30, 0);
  long_zero[17] = 3;
  EXPECT_EQ(predict_code_data(long_zero, 18), 17);
  EXPECT_DEATH(predict_code_data(V{1}, 5), "kind");
}

TEST(TreePredictor, PredictedKind) {
  using tree_detail::predict_run_kind;
  using V = std::vector<uint8_t>;
  EXPECT_EQ(predict_run_kind(V{0, 0, 0, 0, 5, 5}, true, 0), 17);  // z = 4
  EXPECT_EQ(predict_run_kind(V{0, 0, 5}, true, 0), 0);
  EXPECT_EQ(predict_run_kind(V{0}, false, 3), 0);
  EXPECT_EQ(predict_run_kind(V(11, 0), false, 3), 18);
  EXPECT_EQ(predict_run_kind(V{4, 4, 4, 4}, true, 4), 0);   // the first entry
  EXPECT_EQ(predict_run_kind(V{4, 4, 4, 2}, false, 4), 16);
  EXPECT_EQ(predict_run_kind(V{4, 4, 2, 2}, false, 4), 0);
  EXPECT_EQ(predict_run_kind(V{4, 4, 4}, false, 3), 0);  // prev differs
}

// The header of a block with literals 1, 2, 3 counted and nothing else, for
// the kind-34 example: predicted lengths begin 0 0 0 0 ... so a plain 0 there
// costs RunCodeKind 34.
TEST(TreePredictor, KindCorrectionExample) {
  BlockSymbolCounts counts;
  for (int b : {4, 5, 6, 7}) counts.add_literal(static_cast<uint8_t>(b));
  // Predicted literal lengths: symbols 4..7 and 256 used.
  std::vector<uint8_t> p = tree_detail::predicted_literal_lengths(counts);
  ASSERT_EQ(p.size(), 257u);
  EXPECT_EQ(p[0], 0);
  EXPECT_NE(p[4], 0);
  EXPECT_EQ(predict_code_data(p, 17), 4);
  EXPECT_EQ(tree_detail::predict_run_kind(p, true, 0), 17);

  HuffmanOriginalEncoding enc;
  enc.num_literals = 257;
  enc.num_distances = 2;
  enc.run_codes.push_back({TreeCodeType::Length, 0});
  enc.run_codes.push_back({TreeCodeType::ZeroRun, 3});
  for (int s = 4; s < 8; ++s) enc.run_codes.push_back({TreeCodeType::Length, p[s]});
  enc.run_codes.push_back({TreeCodeType::LongZeroRun, 138});
  enc.run_codes.push_back({TreeCodeType::LongZeroRun, 110});
  enc.run_codes.push_back({TreeCodeType::Length, p[256]});
  enc.run_codes.push_back({TreeCodeType::Length, 1});
  enc.run_codes.push_back({TreeCodeType::Length, 1});
  enc.num_code_length_codes = 19;
  for (int s = 0; s < 19; ++s) enc.code_length_code_lengths[s] = 5;
  RecordingEncoder e;
  ASSERT_TRUE(predict_dynamic_header(counts, enc, e).ok());
  ASSERT_GE(e.items.size(), 4u);
  EXPECT_EQ(e.items[0], std::make_pair(ix(CorrectionType::LiteralCodeCount), 0u));
  EXPECT_EQ(e.items[1], std::make_pair(ix(CorrectionType::DistanceCodeCount), 0u));  // D is [1, 1]
  EXPECT_EQ(e.items[2], std::make_pair(ix(CorrectionType::RunCodeKind), 34u));
  EXPECT_EQ(e.items[3], std::make_pair(ix(CorrectionType::RunCodeLength), 0u));
  EXPECT_EQ(e.items[4], std::make_pair(ix(CorrectionType::RunCodeKind), 0u));  // 17 predicted for 0 0 0 ...
  EXPECT_EQ(e.items[5], std::make_pair(ix(CorrectionType::RunCodeRepeat), 0u));  // 3 predicted
  // The count and 19 code-length-code lengths close the header.
  size_t precode = 0;
  for (auto& [t, v] : e.items) precode += t == ix(CorrectionType::PrecodeLength);
  EXPECT_EQ(precode, 20u);
  EXPECT_EQ(e.items.back().first, ix(CorrectionType::PrecodeLength));

  ReplayDecoder d{&e.items};
  auto r = recreate_dynamic_header(counts, d);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r.value(), enc);
  EXPECT_TRUE(d.used_up());
  EXPECT_FALSE(d.type_mismatch);
}

// Code-length codes that use no symbol above 10 give a short prediction of
// the count; the scan names only symbols below the predicted size.
TEST(TreePredictor, PrecodeCountScan) {
  std::vector<RunCode> rc = {{TreeCodeType::Length, 1}, {TreeCodeType::Length, 2}, {TreeCodeType::Length, 2}};
  auto p = tree_detail::predict_precode(rc);
  // C has size 3 (symbols 0..2); positions 4, 3 name 8 and 0: below 5 the
  // scan stops, so the count is min(3, 4).
  EXPECT_EQ(p.count, 3u);
  rc.push_back({TreeCodeType::Length, 7});
  rc.push_back({TreeCodeType::ZeroRun, 5});
  p = tree_detail::predict_precode(rc);
  // Size 18; the scan starts at position 17, which names symbol 1 (used).
  EXPECT_EQ(p.count, 18u);
}

// Headers from a record that no valid stream gives are refused, never passed on.
TEST(TreePredictor, DamagedValuesAreRefused) {
  BlockSymbolCounts counts;
  for (int i = 0; i < 40; ++i) counts.add_literal(static_cast<uint8_t>('a' + i % 7));
  // Valid header to start from: predicted exactly, so every correction is 0.
  struct Case {
    size_t index;  // which correction to damage (in reading order)
    uint32_t value;
    ExitCode code;
  };
  // Corrections in order: 0 literal count, 1 distance count, 2 kind, 3 value ...
  const Case cases[] = {
      {0, 65, ExitCode::RecreateTree},      // 257 + 32 literals
      {0, 2, ExitCode::RecreateTree},       // below 257
      {1, 62, ExitCode::RecreateTree},      // 2 + 31 distances
      {1, 4, ExitCode::RecreateTree},       // 0 distances
      {2, 7, ExitCode::RecompressFailed},   // kind 17 + 3
      {3, 184, ExitCode::RecreateTree},     // long zero run of 97 - 92 = 5
      {3, 325, ExitCode::RecreateTree},     // 97 + 162 wraps to 3 in 8 bits
  };
  for (const Case& c : cases) {
    Items items(c.index + 1, {0, 0});
    items[c.index].second = c.value;
    // Types are not checked here: the replay hands out values in order.
    ReplayDecoder d{&items};
    auto r = recreate_dynamic_header(counts, d);
    ASSERT_FALSE(r.ok()) << c.index << " " << c.value;
    EXPECT_EQ(r.error().exit_code(), c.code) << c.index << " " << c.value;
  }
}

// Every value a damaged record can give ends in a valid header or an error
// (run under the sanitizers): single values set at every position.
TEST(TreePredictor, DamagedSequencesNeverBreak) {
  BlockSymbolCounts counts;
  for (int i = 0; i < 300; ++i) counts.add_literal(static_cast<uint8_t>(i * 7 % 50));
  counts.add_reference({5, 40});
  for (size_t at = 0; at < 80; ++at) {
    for (uint32_t v : {1u, 2u, 5u, 30u, 255u, 4096u, 0xFFFFFFFFu}) {
      Items items(at + 1, {0, 0});
      items[at].second = v;
      ReplayDecoder d{&items};
      auto r = recreate_dynamic_header(counts, d);
      if (!r.ok()) continue;
      const HuffmanOriginalEncoding& e = r.value();
      DeflateWriter w;
      BitWriter bw;
      std::vector<uint8_t> out;
      EXPECT_TRUE(write_huffman_header(e, bw, out).ok()) << at << " " << v;
    }
  }
}

// Every dynamic header of real streams: predicted into a recording, re-created
// from it, identical. zlib-made headers are what the model is for: they must
// come out with almost no corrections.
struct HeaderStats {
  size_t headers = 0, exact = 0;
};

void check_headers(const Bytes& stream, HeaderStats& stats, const std::string& what) {
  DeflateParser parser(1ull << 30);
  auto parsed = parser.parse(stream);
  ASSERT_TRUE(parsed.ok()) << what;
  for (const DeflateTokenBlock& b : parsed.value().blocks) {
    if (b.kind != DeflateBlockKind::Huffman || b.tables != HuffmanTableKind::Dynamic) continue;
    BlockSymbolCounts counts;
    for (const DeflateToken& t : b.tokens) counts.add(t);
    RecordingEncoder e;
    ASSERT_TRUE(predict_dynamic_header(counts, b.huffman_encoding, e).ok()) << what;
    ReplayDecoder d{&e.items};
    auto r = recreate_dynamic_header(counts, d);
    ASSERT_TRUE(r.ok()) << what << ": " << r.error().message();
    ASSERT_EQ(r.value(), b.huffman_encoding) << what;
    ASSERT_TRUE(d.used_up()) << what;
    ASSERT_FALSE(d.type_mismatch) << what;
    stats.headers++;
    stats.exact += e.nonzero() == 0;

  }
}

TEST(TreePredictor, ZlibHeadersRoundTripAndArePredicted) {
#ifdef VORL_SANITIZE
  const Bytes text = ::vorl::test::system_text(100 << 10);
  const Bytes bin = ::vorl::test::system_binary(60 << 10);
#else
  const Bytes text = ::vorl::test::system_text(300 << 10);
  const Bytes bin = ::vorl::test::system_binary(200 << 10);
#endif
  HeaderStats stats;
  for (int level = 1; level <= 9; ++level)
    for (int mem : {1, 8, 9}) {
      check_headers(corpus::zlib_raw(text, level, 15, mem), stats, "text");
      check_headers(corpus::zlib_raw(bin, level, 15, mem), stats, "bin");
    }
  check_headers(corpus::zlib_raw(text, 6, 9, 8, Z_FILTERED), stats, "filtered");
  check_headers(corpus::zlib_raw(bin, 6, 15, 8, Z_HUFFMAN_ONLY), stats, "huffman only");
  check_headers(corpus::zlib_raw(bin, 6, 15, 8, Z_RLE), stats, "rle");
  ASSERT_GT(stats.headers, 100u);
  // zlib's tree builder is modelled closely: nearly every header is predicted.
  // The few that are not are code-length codes whose over-long lengths the
  // leaves-only fix-up hands out differently.
  EXPECT_GE(stats.exact * 100, stats.headers * 99);
  std::printf("zlib dynamic headers %zu, predicted exactly %zu\n", stats.headers, stats.exact);
}

TEST(TreePredictor, MachineStreamHeadersRoundTrip) {
#ifdef VORL_SANITIZE
  const std::vector<corpus::Stream> streams = corpus::machine_streams(12, 1, 5, 6).streams;
#else
  const std::vector<corpus::Stream> streams = corpus::machine_streams(40, 4, 10, 20).streams;
#endif
  HeaderStats stats;
  for (const corpus::Stream& s : streams) check_headers(s.data, stats, s.origin);
  EXPECT_GT(stats.headers, 0u);
  std::printf("machine streams: %zu, dynamic headers %zu, predicted exactly %zu\n", streams.size(), stats.headers,
              stats.exact);
}

}  // namespace
}  // namespace vorl::trevane
