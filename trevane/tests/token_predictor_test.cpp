// Token predictor: the corrections of hand-made blocks (block kinds, stored
// lengths, token counts, the prediction rules at the edges of the text), its
// messages, and real streams predicted and re-created block by block and
// written back bit for bit, with how small their corrections are.
#include "trevane/token_predictor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>

#include "trevane/cabac_codec.h"
#include "trevane/deflate/deflate_reader.h"
#include "trevane/deflate/deflate_writer.h"
#include "trevane/tests/deflate_corpus.h"
#include "trevane/tests/recording_coder.h"
#include "trevane/tests/token_blocks.h"
#include "util/testutil.h"

namespace vorl::trevane {
namespace {

using vorl::test::Bytes;
using Item = std::pair<uint8_t, uint32_t>;

constexpr uint8_t T(CorrectionType t) { return static_cast<uint8_t>(t); }

using Recorder = test::RecordingEncoder;
using Replayer = test::ReplayDecoder;

// The settings of zlib's level 6 with its default memLevel.
TokenPredictorParameters zlib_params() {
  TokenPredictorParameters p;
  p.window_log = 15;
  p.stop_search_length = 258;
  p.block_token_limit = 16383;
  p.zlib_rules_hold = true;
  p.len3_max_distance = 4096;
  p.match_mode = MatchingType::lazy(8, 16);
  p.max_chain = 128;
  p.shortest_match = 3;
  p.chain_hash = HashAlgorithm::zlib_rotating(32767, 5);
  return p;
}

TokenPredictor make(const TokenPredictorParameters& p) {
  auto r = TokenPredictor::create(p);
  if (!r.ok()) fatal("test: predictor not made");
  return std::move(r).value();
}

// Predicts a batch of blocks as the stream processor does (BlocksEnd after
// each); the error of the first block that fails.
Result<std::vector<Item>> predict_all(const TokenPredictorParameters& p, const std::vector<DeflateTokenBlock>& blocks,
                                      const PlainText& text) {
  TokenPredictor tp = make(p);
  Recorder rec;
  TrevaneInput cur(text);
  for (size_t i = 0; i < blocks.size(); ++i) {
    const bool last = i + 1 == blocks.size();
    VORL_TRY(tp.predict_block(blocks[i], rec, cur, last));
    rec.encode_correction(T(CorrectionType::BlocksEnd), last != (cur.remaining() == 0));
  }
  return rec.items;
}

// Re-creates blocks until BlocksEnd says the batch ends, at most max_blocks.
template <typename D>
Result<std::vector<DeflateTokenBlock>> recreate_all(const TokenPredictorParameters& p, D& dec, const PlainText& text,
                                                    size_t max_blocks) {
  TokenPredictor tp = make(p);
  TrevaneInput cur(text);
  std::vector<DeflateTokenBlock> out;
  for (;;) {
    if (out.size() == max_blocks) return err_exit_code(ExitCode::RoundtripMismatch, "too many blocks");
    out.push_back(VORL_TRY(tp.recreate_block(dec, cur)));
    const bool end = dec.decode_correction(T(CorrectionType::BlocksEnd)) != 0;
    if (end != (cur.remaining() == 0)) break;
  }
  return out;
}

using Stream = test_blocks::TokenBlocks;

// Predicts, checks the corrections, re-creates and checks the blocks.
std::vector<Item> round_trip(const TokenPredictorParameters& p, const Stream& s) {
  auto items = predict_all(p, s.blocks, s.text);
  EXPECT_TRUE(items.ok()) << items.error().message();
  if (!items.ok()) return {};
  Replayer rep{&*items};
  auto back = recreate_all(p, rep, s.text, s.blocks.size() + 1);
  EXPECT_TRUE(back.ok()) << back.error().message();
  EXPECT_FALSE(rep.type_mismatch);
  EXPECT_TRUE(rep.used_up());
  if (back.ok()) {
    EXPECT_TRUE(*back == s.blocks);
  }
  return *items;
}

// The type sequence of a list of corrections.
std::vector<uint8_t> types(const std::vector<Item>& items) {
  std::vector<uint8_t> t;
  for (const auto& i : items) t.push_back(i.first);
  return t;
}

// ---------------------------------------------------------------------------
// Block kinds, stored lengths and token counts.

// A real dynamic block (with its header) over text made by zlib.
Stream dynamic_stream() {
  const Bytes text = vorl::test::system_text(3000);
  const Bytes z = corpus::zlib_raw(text, 6);
  DeflateParser parser(1 << 20);
  auto c = parser.parse(z);
  if (!c.ok() || c->blocks.size() != 1 || c->blocks[0].tables != HuffmanTableKind::Dynamic)
    fatal("test: expected one dynamic block");
  Stream s;
  s.blocks = c->blocks;
  s.text = parser.plain_text;
  return s;
}

TEST(TokenPredictorTest, BlockKindVector) {
  Stream dynamic = dynamic_stream();
  auto estimated = estimate_trevane_parameters(dynamic.blocks, dynamic.text);
  ASSERT_TRUE(estimated.ok());
  Stream stored;
  stored.stored(vorl::test::bytes_of("stored"));
  stored.final();
  Stream fixed;
  fixed.huffman();
  fixed.literals("static");
  fixed.final();

  // Rows: the actual kind; columns: DynamicOnly, Mixed, StaticOnly, StoredOnly.
  struct Case {
    const Stream* s;
    std::array<uint32_t, 4> want;
  };
  for (const Case& c : {Case{&dynamic, {0, 0, 4, 2}}, Case{&stored, {3, 3, 2, 0}}, Case{&fixed, {5, 5, 0, 3}}}) {
    for (uint32_t u = 0; u < 4; ++u) {
      TokenPredictorParameters p = *estimated;
      p.huffman_usage = static_cast<HuffmanUsage>(u);
      std::vector<Item> items = round_trip(p, *c.s);
      ASSERT_FALSE(items.empty());
      EXPECT_EQ(items[0], Item(T(CorrectionType::BlockKind), c.want[u])) << u;
    }
  }
}

TEST(TokenPredictorTest, StoredLengths) {
  TokenPredictorParameters p = zlib_params();
  p.huffman_usage = HuffmanUsage::StoredOnly;
  struct Case {
    size_t n;
    uint32_t value;
  };
  for (const Case& c : {Case{65535, 0}, Case{0, 131070}, Case{65534, 2}, Case{1, 131068}}) {
    Stream s;
    s.stored(vorl::test::random_bytes(c.n, c.n));
    s.final();
    std::vector<Item> items = round_trip(p, s);
    const std::vector<Item> want = {{T(CorrectionType::BlockKind), 0},
                                    {T(CorrectionType::StoredLength), c.value},
                                    {T(CorrectionType::FinalFlag), 0},
                                    {T(CorrectionType::BlocksEnd), 0}};
    EXPECT_EQ(items, want) << c.n;
  }
  // A stored block in the middle of a stream: the chains take its bytes, so
  // the text after it is predicted from them.
  Stream s;
  s.stored(vorl::test::bytes_of("#one two three four five six seven"));
  s.huffman();
  s.literals("x");
  s.reference(11, 34);
  s.final();
  std::vector<Item> items = round_trip(zlib_params(), s);
  EXPECT_EQ(items[2], Item(T(CorrectionType::FinalFlag), 0));
  EXPECT_EQ(types(items), (std::vector<uint8_t>{1, 12, 13, 14, 1, 0, 15, 16, 2, 3, 13, 14}));
}

TEST(TokenPredictorTest, BlockTokenCounts) {
  struct Case {
    uint16_t limit;
    size_t tokens;
    bool last;
    uint32_t value;
  };
  const Case cases[] = {
      {16383, 6, true, 0},  // fewer than the limit in the batch's last block
      {16383, 6, false, 7}, // the same block followed by another
      {6, 6, false, 0},     // exactly the limit
      {6, 6, true, 0},
      {5, 6, true, 7},      // more than the limit
  };
  for (const Case& c : cases) {
    TokenPredictorParameters p = zlib_params();
    p.block_token_limit = c.limit;
    p.huffman_usage = HuffmanUsage::StaticOnly;
    Stream s;
    s.huffman();
    s.literals(std::string("qwerty").substr(0, c.tokens));
    if (!c.last) {
      s.huffman();
      s.literals("!");
    }
    s.final();
    std::vector<Item> items = round_trip(p, s);
    ASSERT_GE(items.size(), 2u);
    EXPECT_EQ(items[1], Item(T(CorrectionType::BlockTokenCount), c.value)) << c.limit << " " << c.last;
  }
  // An empty final static block after a block that used up the text.
  TokenPredictorParameters p = zlib_params();
  p.huffman_usage = HuffmanUsage::StaticOnly;
  Stream s;
  s.huffman();
  s.literals("all the text");
  s.huffman();
  s.final();
  std::vector<Item> items = round_trip(p, s);
  const std::vector<Item> tail = {{T(CorrectionType::BlockKind), 0},
                                  {T(CorrectionType::BlockTokenCount), 0},
                                  {T(CorrectionType::FinalFlag), 0},
                                  {T(CorrectionType::BlocksEnd), 0}};
  ASSERT_GE(items.size(), 4u);
  EXPECT_EQ(std::vector<Item>(items.end() - 4, items.end()), tail);
  // The first block's end says "not the last, though the text is used up".
  EXPECT_EQ(items[items.size() - 5], Item(T(CorrectionType::BlocksEnd), 1));
}

// ---------------------------------------------------------------------------
// The prediction rules.

// Token i's first correction, in a single static block (after BlockKind and
// BlockTokenCount), for blocks of literals only.
TEST(TokenPredictorTest, LiteralPositions) {
  // A periodic text as literals only: every searched position finds a match,
  // so its correction is ReferenceWasLiteral; positions predicted literal
  // without a search give LiteralWasReference.
  std::string text = "#";
  while (text.size() < 8200) text += "abcdefgh";
  for (auto kind : {DictionaryAddPolicy::Kind::AllPositions, DictionaryAddPolicy::Kind::FirstOutsidePageTail}) {
    TokenPredictorParameters p = zlib_params();
    p.match_mode = MatchingType::greedy();
    p.dictionary_add_policy.kind = kind;
    Stream s;
    s.huffman();
    s.literals(text);
    s.final();
    std::vector<Item> items = round_trip(p, s);
    ASSERT_EQ(items.size(), text.size() + 4);
    auto first = [&](size_t i) { return items[2 + i]; };
    const bool page_tail = kind == DictionaryAddPolicy::Kind::FirstOutsidePageTail;
    EXPECT_EQ(first(0), Item(15, 0));  // the stream's first byte
    EXPECT_EQ(first(9), Item(16, 1));
    for (size_t i : {4093u, 4094u, 4095u, 8189u, 8190u, 8191u})
      EXPECT_EQ(first(i), page_tail ? Item(15, 0) : Item(16, 1)) << i;
    for (size_t i : {4092u, 4096u, 8192u}) EXPECT_EQ(first(i), Item(16, 1)) << i;
    // The last two bytes are never searched.
    EXPECT_EQ(first(text.size() - 3), Item(16, 1));
    EXPECT_EQ(first(text.size() - 2), Item(15, 0));
    EXPECT_EQ(first(text.size() - 1), Item(15, 0));
  }
}

TEST(TokenPredictorTest, ShortReferenceDistanceLimit) {
  // "abc" again 16 bytes on: predicted a literal when the limit is below 16,
  // yet re-predicted as exactly that reference.
  for (uint32_t limit : {10u, 16u}) {
    TokenPredictorParameters p = zlib_params();
    p.match_mode = MatchingType::greedy();
    p.len3_max_distance = limit;
    Stream s;
    s.huffman();
    s.literals("#abcdefghijklmnop");
    s.reference(3, 16);
    s.literals("!!");
    s.final();
    std::vector<Item> items = round_trip(p, s);
    // BlockKind, count, 17 literals, then the reference.
    ASSERT_GE(items.size(), 19u + 3);
    if (limit == 10) {
      EXPECT_EQ(items[19], Item(15, 1));
    } else {
      EXPECT_EQ(items[19], Item(16, 0));
    }
    EXPECT_EQ(items[20], Item(T(CorrectionType::MatchLength), 0));
    EXPECT_EQ(items[21], Item(T(CorrectionType::DistanceHops), 0));
  }
}

TEST(TokenPredictorTest, LazyRule) {
  // At "abcdefghij" the nearest match is "abc" (3), one byte on "bcdef" (5),
  // two bytes on "cdefghij" (8): lazy parsing sends two literals and the
  // 8-byte reference, greedy parsing the 3-byte reference first.
  const std::string head = "#abcX-bcdefY-cdefghijZ-";
  for (bool zlib_rules : {true, false}) {
    TokenPredictorParameters p = zlib_params();
    p.zlib_rules_hold = zlib_rules;
    Stream lazy;
    lazy.huffman();
    lazy.literals(head + "ab");
    lazy.reference(8, 12);
    lazy.literals("..");
    lazy.final();
    std::vector<Item> items = round_trip(p, lazy);
    // Tokens before the reference are literals, one correction each.
    const size_t k = 2 + head.size();
    EXPECT_EQ(items[k], Item(15, 0)) << zlib_rules;
    EXPECT_EQ(items[k + 1], Item(15, 0)) << zlib_rules;
    EXPECT_EQ(items[k + 2], Item(16, 0)) << zlib_rules;
    EXPECT_EQ(items[k + 3], Item(T(CorrectionType::MatchLength), 0)) << zlib_rules;
    EXPECT_EQ(items[k + 4], Item(T(CorrectionType::DistanceHops), 0)) << zlib_rules;

    p.match_mode = MatchingType::greedy();
    items = round_trip(p, lazy);
    EXPECT_EQ(items[2 + head.size()], Item(16, 1)) << zlib_rules;  // the literal 'a' where "abc" was predicted
  }
  // What the lazy search found is kept only under zlib's rules. At 20 the
  // model sees "abc" and, with a quarter of a chain depth of 4, only the
  // nearest candidate one byte on ("bcde", 4 long); kept, that is the
  // prediction at 21. Searched afresh there with the whole depth, the model
  // finds "bcdefgh" (7 long), which is what the stream has.
  for (bool zlib_rules : {true, false}) {
    TokenPredictorParameters p = zlib_params();
    p.zlib_rules_hold = zlib_rules;
    p.max_chain = 4;
    p.match_mode = MatchingType::lazy(3, 16);
    Stream deferred;
    deferred.huffman();
    deferred.literals("#bcdefgh-abcX-bcdeQ-a");
    deferred.reference(7, 20);
    deferred.literals("!!");
    deferred.final();
    std::vector<Item> items = round_trip(p, deferred);
    ASSERT_GE(items.size(), 26u);
    EXPECT_EQ(items[22], Item(15, 0)) << zlib_rules;  // 'a': a literal, for the longer match one on
    EXPECT_EQ(items[23], Item(16, 0)) << zlib_rules;
    if (zlib_rules) {
      EXPECT_EQ(items[24], Item(T(CorrectionType::MatchLength), 7));  // 7 against 4
      EXPECT_EQ(items[25], Item(T(CorrectionType::DistanceHopsAfterLength), 0));
    } else {
      EXPECT_EQ(items[24], Item(T(CorrectionType::MatchLength), 0));
      EXPECT_EQ(items[25], Item(T(CorrectionType::DistanceHops), 0));
    }
  }
  // A length correction with its hop count: an 8-byte copy from 22 back
  // where the model takes the 10-byte one 11 back.
  Stream s;
  s.huffman();
  s.literals("#abcdefghiQ-abcdefghiR-");
  s.reference(8, 22);
  s.literals("iR..");
  s.final();
  std::vector<Item> items = round_trip(zlib_params(), s);
  bool seen = false;
  for (size_t i = 0; i + 1 < items.size(); ++i)
    if (items[i].first == T(CorrectionType::MatchLength) && items[i].second != 0) {
      EXPECT_EQ(items[i].second, 4u);  // 8 against 10
      EXPECT_EQ(items[i + 1], Item(T(CorrectionType::DistanceHopsAfterLength), 1));  // the second entry of 8
      seen = true;
    }
  EXPECT_TRUE(seen);
}

// ---------------------------------------------------------------------------
// Failures and their messages.

bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

TEST(TokenPredictorTest, PredictionMessages) {
  struct Case {
    const char* name;
    TokenPredictorParameters params;
    Stream stream;
    ExitCode code;
    std::string first_line;
    std::string appended;
  };
  std::vector<Case> cases;
  {
    Stream s;  // a reference at the stream's first byte
    s.huffman();
    s.text.push('a');
    s.reference(3, 1);
    s.text.data.erase(s.text.data.begin());
    cases.push_back({"first byte", zlib_params(), s, ExitCode::PredictionFailure,
                     "Not enough space left to find a reference",
                     "repredict_reference target=DeflateTokenReference { len: 3, dist: 1 } index=0"});
  }
  {
    TokenPredictorParameters p = zlib_params();
    p.chain_hash = HashAlgorithm::of(HashAlgorithm::Kind::NoHash);
    Stream s;  // no chains: nothing is ever found
    s.huffman();
    s.literals("abcabc");
    s.reference(3, 3);
    s.literals("x");
    cases.push_back({"no chains", p, s, ExitCode::PredictionFailure, "Didnt find a match NoMoreMatchesFound",
                     "repredict_reference target=DeflateTokenReference { len: 3, dist: 3 } index=6"});
  }
  {
    TokenPredictorParameters p = zlib_params();
    p.chain_hash = HashAlgorithm::of(HashAlgorithm::Kind::Libdeflate4Fast);
    Stream s;  // a 3-byte copy in the last 3 bytes under a 4-byte hash
    s.huffman();
    s.literals("#abcd");
    s.reference(3, 4);
    cases.push_back({"4-byte hash", p, s, ExitCode::PredictionFailure, "Didnt find a match NoInput",
                     "repredict_reference target=DeflateTokenReference { len: 3, dist: 4 } index=5"});
  }
  {
    TokenPredictorParameters p = zlib_params();
    p.dictionary_add_policy = {DictionaryAddPolicy::Kind::FirstBeyond, 8};
    Stream s;  // a copy from inside a long match, whose positions are not in the chains
    s.huffman();
    s.literals("#0123456789ABCDEFGHIJ-");
    s.reference(20, 21);
    s.literals("+");
    s.reference(5, 15);
    s.literals("zz");
    cases.push_back({"off the chain", p, s, ExitCode::MatchNotFound, "no match found",
                     "calculate_hops p=DeflateTokenReference { len: 5, dist: 36 }, t=DeflateTokenReference { len: 5, "
                     "dist: 15 }"});
  }
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.stream.final();
    auto r = predict_all(c.params, c.stream.blocks, c.stream.text);
    ASSERT_FALSE(r.ok());
    const std::string& m = r.error().message();
    EXPECT_EQ(r.error().exit_code(), c.code);
    EXPECT_TRUE(starts_with(m, c.first_line + "\n")) << m;
    const size_t at = m.find(c.appended);
    ASSERT_NE(at, std::string::npos) << m;
    // The appended text follows a position line directly and gets its own.
    EXPECT_NE(m.rfind("\n at ", at), std::string::npos);
    EXPECT_NE(m.find("\n at ", at), std::string::npos) << m;
  }
}

TEST(TokenPredictorTest, RecreationMessages) {
  Stream s;
  s.huffman();
  s.literals("#plain text");
  const TokenPredictorParameters p = zlib_params();  // predicts dynamic blocks
  struct Case {
    std::vector<Item> items;
    ExitCode code;
    const char* message;
  };
  const Case cases[] = {
      {{{1, 7}}, ExitCode::InvalidDeflate, "Invalid block type"},  // 0 + 3
      {{{1, 6}}, ExitCode::InvalidDeflate, "Invalid block type"},  // 0 - 3
      {{{1, 3}, {12, 1}}, ExitCode::InvalidDeflate, "Invalid stored block len"},                 // 65536
      {{{1, 3}, {12, 2 * (65535 - 12)}}, ExitCode::InvalidDeflate, "Invalid stored block len"},  // 12, 11 left
      {{{1, 3}, {12, 0xFFFFFFFF}}, ExitCode::InvalidDeflate, "Invalid stored block len"},
      {{{1, 0}, {0, 13}}, ExitCode::InvalidDeflate, "Invalid block token count"},  // 12 tokens in 11 bytes
  };
  for (const Case& c : cases) {
    Replayer rep{&c.items};
    TokenPredictor tp = make(p);
    TrevaneInput cur(s.text);
    auto r = tp.recreate_block(rep, cur);
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_EQ(r.error().exit_code(), c.code);
    EXPECT_TRUE(starts_with(r.error().message(), std::string(c.message) + "\n at ")) << r.error().message();
  }
  // A kept length with a hop count no chain entry has.
  Stream rep_stream;
  rep_stream.huffman();
  rep_stream.literals("#abcd-abcd-");
  rep_stream.reference(4, 5);
  rep_stream.literals("..");
  rep_stream.final();
  auto items = predict_all(p, rep_stream.blocks, rep_stream.text);
  ASSERT_TRUE(items.ok());
  for (Item& i : *items)
    if (i.first == T(CorrectionType::DistanceHops)) i.second = 7;
  Replayer rep{&*items};
  auto r = recreate_all(p, rep, rep_stream.text, 4);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().exit_code(), ExitCode::RecompressFailed);
  EXPECT_TRUE(starts_with(r.error().message(), "no match found\n at ")) << r.error().message();
  EXPECT_NE(r.error().message().find("recalculate_distance token 11\n at "), std::string::npos);
  // A corrected length that no reference has.
  for (Item& i : *items)
    if (i.first == T(CorrectionType::DistanceHops)) i.second = 0;
  for (Item& i : *items)
    if (i.first == T(CorrectionType::MatchLength)) i.second = 3;  // one longer
  Replayer rep2{&*items};
  r = recreate_all(p, rep2, rep_stream.text, 4);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("hop_match l=5 DeflateTokenReference { len: 4, dist: 5 }\n at "),
            std::string::npos)
      << r.error().message();
  // A length the format cannot hold.
  for (Item& i : *items)
    if (i.first == T(CorrectionType::MatchLength)) i.second = 1000;
  Replayer rep3{&*items};
  r = recreate_all(p, rep3, rep_stream.text, 4);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().exit_code(), ExitCode::RecompressFailed);
  EXPECT_TRUE(starts_with(r.error().message(), "Invalid match length\n at ")) << r.error().message();
}

// ---------------------------------------------------------------------------
// Real streams.

struct Tally {
  size_t streams = 0, skipped = 0, unpredictable = 0;
  uint64_t deflate_bytes = 0, record_bytes = 0, tokens = 0, nonzero = 0;
  std::map<uint8_t, uint64_t> nonzero_by_type;
  void add(const Tally& o) {
    streams += o.streams;
    skipped += o.skipped;
    unpredictable += o.unpredictable;
    deflate_bytes += o.deflate_bytes;
    record_bytes += o.record_bytes;
    tokens += o.tokens;
    nonzero += o.nonzero;
    for (auto [t, n] : o.nonzero_by_type) nonzero_by_type[t] += n;
  }
  void print(const char* what) const {
    std::printf("%s: %zu streams (%zu not estimated, %zu not predicted), %llu tokens, %llu non-zero corrections, "
                "coded %llu bytes = %.3f%% of %llu deflate bytes\n",
                what, streams, skipped, unpredictable, (unsigned long long)tokens, (unsigned long long)nonzero,
                (unsigned long long)record_bytes, 100.0 * record_bytes / std::max<uint64_t>(deflate_bytes, 1),
                (unsigned long long)deflate_bytes);
    for (auto [t, n] : nonzero_by_type) std::printf("  type %2d: %llu\n", t, (unsigned long long)n);
  }
};

// Parses, estimates, predicts every block, re-creates every block from the
// corrections (recorded and arithmetic-coded) and writes them back; the
// written bits must be the stream's own.
void stream_round_trip(const Bytes& deflate, Tally& tally, bool must_estimate = true) {
  DeflateParser parser(uint64_t{256} << 20);
  auto parsed = parser.parse(deflate);
  if (!parsed.ok()) {
    ADD_FAILURE() << parsed.error().message();
    return;
  }
  const PlainText& text = parser.plain_text;
  auto params = estimate_trevane_parameters(parsed->blocks, text);
  if (!params.ok()) {
    EXPECT_FALSE(must_estimate) << params.error().message();
    tally.skipped++;
    return;
  }
  const auto& blocks = parsed->blocks;
  auto items = predict_all(*params, blocks, text);
  if (!must_estimate && !items.ok() && items.error().exit_code() == ExitCode::PredictionFailure &&
      starts_with(items.error().message(), "Didnt find a match NoInput")) {
    // A 3-byte reference in the last 3 bytes under a 4-byte hash: the model
    // has no hash there to find it by, and the stream is refused.
    tally.unpredictable++;
    return;
  }
  ASSERT_TRUE(items.ok()) << items.error().message();

  Replayer rep{&*items};
  auto back = recreate_all(*params, rep, text, blocks.size() + 1);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_FALSE(rep.type_mismatch);
  ASSERT_TRUE(*back == blocks);

  // The same through the correction coder.
  Bytes coded;
  {
    PredictionEncoderCabac enc(coded);
    TokenPredictor tp = make(*params);
    TrevaneInput cur(text);
    for (size_t i = 0; i < blocks.size(); ++i) {
      const bool last = i + 1 == blocks.size();
      ASSERT_TRUE(tp.predict_block(blocks[i], enc, cur, last).ok());
      enc.encode_correction(T(CorrectionType::BlocksEnd), last != (cur.remaining() == 0));
    }
    enc.finish();
  }
  PredictionDecoderCabac dec{BoolReader(std::span<const uint8_t>(coded))};
  auto back2 = recreate_all(*params, dec, text, blocks.size() + 1);
  ASSERT_TRUE(back2.ok()) << back2.error().message();
  ASSERT_TRUE(*back2 == blocks);

  DeflateWriter w;
  for (const auto& b : *back2) ASSERT_TRUE(w.encode_block(b).ok());
  const Bytes out = std::move(w).finish().output;
  ASSERT_EQ(out.size(), parsed->compressed_size);
  ASSERT_TRUE(std::equal(out.begin(), out.end(), deflate.begin()));

  tally.streams++;
  tally.deflate_bytes += parsed->compressed_size;
  tally.record_bytes += coded.size();
  for (const auto& b : blocks) tally.tokens += b.tokens.size();
  for (const Item& i : *items) {
    if (i.second == 0 || i.first == T(CorrectionType::FinalFlag) || i.first == T(CorrectionType::BlocksEnd)) continue;
    tally.nonzero++;
    tally.nonzero_by_type[i.first]++;
  }
}

TEST(TokenPredictorTest, ZlibSettings) {
#ifdef VORL_SANITIZE
  Bytes text = vorl::test::system_text(40000);
  const Bytes bin = vorl::test::system_binary(16000);
#else
  Bytes text = vorl::test::system_text(150000);
  const Bytes bin = vorl::test::system_binary(60000);
#endif
  // The text is followed by its last 4000 bytes, then by them again from
  // byte 129 on: the second copy copies from inside the first one's 258-byte
  // matches, which is what shows the estimate that the encoder puts every
  // position of a match into its chains (and so may match lazily). Without
  // such a copy the estimate takes a first-position policy and greedy
  // matching; see the binary rows.
  const Bytes tail(text.end() - 4000, text.end());
  text.insert(text.end(), tail.begin(), tail.end());
  text.insert(text.end(), tail.begin() + 129, tail.end());
  struct Setting {
    int level, window_bits, mem_level, strategy;
    // The estimate finds zlib's own settings here, so the model is zlib.
    bool exact;
  };
  std::vector<Setting> settings;
  for (int level = 1; level <= 9; ++level) settings.push_back({level, 15, 8, Z_DEFAULT_STRATEGY, true});
  for (int level : {6, 9}) settings.push_back({level, 15, 9, Z_DEFAULT_STRATEGY, true});
  settings.push_back({9, 15, 8, Z_FIXED, true});
  for (int mem : {1, 2, 5}) settings.push_back({6, 15, mem, Z_DEFAULT_STRATEGY, false});
  for (int wbits : {9, 10, 12}) settings.push_back({6, wbits, 8, Z_DEFAULT_STRATEGY, false});
  settings.push_back({1, 9, 1, Z_DEFAULT_STRATEGY, false});
  settings.push_back({3, 15, 8, Z_FILTERED, false});
  settings.push_back({6, 15, 8, Z_FILTERED, false});
  settings.push_back({6, 15, 8, Z_FIXED, false});
  Tally tally;
  std::printf("level wbits mem strategy input: non-zero corrections / tokens, coded corrections / stream bytes\n");
  for (const Setting& s : settings) {
    for (const Bytes* in : {static_cast<const Bytes*>(&text), &bin}) {
      const bool binary = in == &bin;
      SCOPED_TRACE(testing::Message() << "level " << s.level << " wbits " << s.window_bits << " mem " << s.mem_level
                                      << " strategy " << s.strategy << (binary ? " binary" : " text"));
      const Bytes z = corpus::zlib_raw(*in, s.level, s.window_bits, s.mem_level, s.strategy);
      ASSERT_FALSE(z.empty());
      Tally one;
      stream_round_trip(z, one);
      std::printf("  %d %2d %d %d %s: %6llu / %6llu, %5llu / %6llu (%.3f%%)\n", s.level, s.window_bits, s.mem_level,
                  s.strategy, binary ? "binary" : "text  ", (unsigned long long)one.nonzero,
                  (unsigned long long)one.tokens, (unsigned long long)one.record_bytes,
                  (unsigned long long)one.deflate_bytes, 100.0 * one.record_bytes / std::max<uint64_t>(one.deflate_bytes, 1));
      // zlib's own streams are what the model is made for. Binary input
      // under the lazy levels is estimated with a narrower add policy and
      // greedy matching (no reference copies from inside a 258-byte match),
      // which costs corrections but stays small.
      if (s.exact && !binary) {
        EXPECT_LT(one.nonzero, 16u);
      }
      // Filtered streams drop short matches, which the model does not know.
      EXPECT_LT(one.record_bytes * 10, one.deflate_bytes);
      tally.add(one);
    }
  }
  tally.print("zlib streams");
}

TEST(TokenPredictorTest, MachineStreams) {
#ifdef VORL_SANITIZE
  const size_t gz_files = 16, zip_files = 3, png_files = 4;
#else
  const size_t gz_files = 300, zip_files = 30, png_files = 40;
#endif
  const std::vector<corpus::Stream> streams = corpus::machine_streams(gz_files, zip_files, 4, png_files).streams;
  Tally tally;
  size_t unreadable = 0;
  for (const auto& s : streams) {
    SCOPED_TRACE(s.origin);
    DeflateParser probe(uint64_t{256} << 20);
    if (!probe.parse(s.data).ok()) {  // the reader's refusals are its own test's business
      unreadable++;
      continue;
    }
    stream_round_trip(s.data, tally, false);
  }
  std::printf("(%zu streams the reader refuses)\n", unreadable);
  tally.print("machine streams");
}

// ---------------------------------------------------------------------------
// Damaged corrections: an error or some blocks, never a crash or a read
// outside the text.

TEST(TokenPredictorTest, BoundedFuzz) {
  const Bytes text = vorl::test::system_text(5000);
  std::vector<Bytes> seeds = {corpus::zlib_raw(text, 6), corpus::zlib_raw(text, 1, 15, 1),
                              corpus::zlib_raw(text, 9, 15, 8, Z_FIXED), corpus::zlib_raw(vorl::test::random_bytes(800), 0)};
  uint64_t rng = 12345;
  auto next = [&] {
    rng = rng * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<uint32_t>(rng >> 33);
  };
  size_t refused = 0, made = 0;
  for (const Bytes& z : seeds) {
    DeflateParser parser(1 << 20);
    auto parsed = parser.parse(z);
    ASSERT_TRUE(parsed.ok());
    auto params = estimate_trevane_parameters(parsed->blocks, parser.plain_text);
    ASSERT_TRUE(params.ok());
    Bytes coded;
    auto items = predict_all(*params, parsed->blocks, parser.plain_text);
    ASSERT_TRUE(items.ok());
    {
      PredictionEncoderCabac enc(coded);
      for (const Item& i : *items) enc.encode_correction(i.first, i.second);
      enc.finish();
    }
#ifdef VORL_SANITIZE
    const int rounds = 80;
#else
    const int rounds = 300;
#endif
    for (int round = 0; round < rounds; ++round) {
      // Changed values of the recorded corrections.
      std::vector<Item> mutated = *items;
      Replayer rep{&mutated};
      for (int k = 0; k < 3; ++k) {
        Item& it = mutated[next() % mutated.size()];
        it.second = next() % 3 == 0 ? next() : next() % 600;
      }
      auto r = recreate_all(*params, rep, parser.plain_text, parsed->blocks.size() + 16);
      (r.ok() ? made : refused)++;
      // Coded bytes cut short or with one byte changed.
      Bytes b = coded;
      if (round % 2 == 0) {
        b.resize(next() % (b.size() + 1));
      } else if (!b.empty()) {
        b[next() % b.size()] ^= static_cast<uint8_t>(1 + next() % 255);
      }
      PredictionDecoderCabac dec{BoolReader(std::move(b))};
      auto r2 = recreate_all(*params, dec, parser.plain_text, parsed->blocks.size() + 16);
      (r2.ok() ? made : refused)++;
    }
  }
  std::printf("damaged corrections: %zu refused, %zu gave blocks\n", refused, made);
  EXPECT_GT(refused, 0u);
}

}  // namespace
}  // namespace vorl::trevane
