// The residual's decisions, case by case: each case's residual must be the
// exact decision sequence written here with fresh models, and must decode
// back to the same token or blocks. What is coded, with which model and in
// which order, is stored format.
#include <gtest/gtest.h>

#include <algorithm>

#include "reflate/stream.h"
#include "reflate/trees.h"
#include "reflate/zlib.h"
#include "util/testutil.h"

namespace vorl::reflate::zlib::reflate_decisions_test {
namespace {

using test::Bytes;

// An expected decision sequence, coded with fresh models.
struct Script {
  Models m;
  coder::Encoder e;
  Bytes done() { return std::move(e).finish(); }
};

ZlibParams zlib_params(uint8_t level, uint8_t mem_level = 8, uint8_t wbits = 15) {
  ZlibParams p;
  p.level = level;
  p.mem_level = mem_level;
  p.window_bits = wbits;
  return p;
}

// A model over `plain` that has run through `before` from 0 (each token
// predicted, then committed); the position after them.
struct PrimedModel {
  Bytes padded;
  ZlibParams params;
  std::vector<Token> before;
  uint32_t run(Zlib& m) const {
    uint32_t p = 0;
    for (const Token& t : before) {
      m.predict(p);
      p = m.commit(p, t);
    }
    return p;
  }
};

// The residual of token t after `before`; its decoding gives t back at the
// same next position. `predicted` receives the model's prediction.
Bytes token_residual(const PrimedModel& d, const Token& t, Token* predicted = nullptr) {
  Zlib enc_model(d.padded, d.params, 0);
  const uint32_t p = d.run(enc_model);
  if (predicted) {
    Zlib copy = enc_model;
    *predicted = copy.predict(p);
  }
  Models models;
  coder::Encoder e;
  const uint32_t next = code_token(e, enc_model, models, p, t);
  Bytes residual = std::move(e).finish();

  Zlib dec_model(d.padded, d.params, 0);
  d.run(dec_model);
  Models dec_models;
  coder::Decoder dec(residual);
  const auto back = decode_token(dec, dec_model, dec_models, d.padded, p);
  EXPECT_TRUE(back && back->token == t && back->next == next);
  return residual;
}

std::optional<Token> decode_residual(const PrimedModel& d, const Bytes& residual) {
  Zlib m(d.padded, d.params, 0);
  const uint32_t p = d.run(m);
  Models models;
  coder::Decoder dec(residual);
  const auto back = decode_token(dec, m, models, d.padded, p);
  if (!back) return std::nullopt;
  return back->token;
}

std::vector<Token> literal_tokens(const Bytes& plain, size_t from, size_t to) {
  std::vector<Token> ts;
  for (size_t i = from; i < to; ++i) ts.push_back(literal_token(plain[i]));
  return ts;
}

Bytes str_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A mispredicted match of the predicted length: the distance decisions
// after it.
Bytes distance_script(bool by_hops, uint32_t value) {
  Script s;
  s.e.bit(s.m.hit[1], 0);
  s.e.bit(s.m.is_match[1], 1);
  s.e.bit(s.m.same_length, 1);
  s.e.bit(s.m.same_distance, 0);
  s.e.bit(s.m.by_hops, by_hops);
  if (by_hops) s.e.count(s.m.hops, value);
  else s.m.code_distance(s.e, value - 1);
  return s.done();
}

TEST(ReflateDecisionsTest, HopWalk) {
  // "abcdefgh ... abcX ... abcdefgh": the chain's first entry is the short
  // "abcX", the model predicts the longer match behind it; the actual
  // three-byte match at the first entry is hop 0. (A string at 0 is never
  // found: the data starts one byte later.)
  {
    Bytes plain = str_bytes("Qabcdefgh.abcX-abcdefgh");
    const Bytes tail = test::random_bytes(300, 4);
    plain.insert(plain.end(), tail.begin(), tail.end());
    const PrimedModel d{pad(plain), zlib_params(6), literal_tokens(plain, 0, 15)};
    Token pred;
    Script s;
    s.e.bit(s.m.hit[1], 0);
    s.e.bit(s.m.is_match[1], 1);
    s.e.bit(s.m.same_length, 0);
    s.e.tree(s.m.length_tree, 9, 0);
    s.e.bit(s.m.same_distance, 0);
    s.e.bit(s.m.by_hops, 1);
    s.e.count(s.m.hops, 0);
    EXPECT_EQ(token_residual(d, match_token(3, 5), &pred), s.done());
    EXPECT_EQ(pred, match_token(8, 14));
  }
  // "xyz" repeated: every third position is on the chain. The 4096th entry
  // is hop 4095, the 4097th goes through the distance tree, and a coded hop
  // count above 4095 resolves as 4095 hops.
  {
    Bytes plain;
    for (int i = 0; i < 4300; ++i) plain.insert(plain.end(), {'x', 'y', 'z'});
    const uint32_t at = 3 * 4200;
    const PrimedModel d{pad(plain), zlib_params(1), literal_tokens(plain, 0, at)};
    Token pred;
    EXPECT_EQ(token_residual(d, match_token(258, 3 * 4096), &pred), distance_script(true, 4095));
    EXPECT_EQ(pred, match_token(258, 3));
    EXPECT_EQ(token_residual(d, match_token(258, 3 * 4097)), distance_script(false, 3 * 4097));
    EXPECT_EQ(token_residual(d, match_token(258, 6)), distance_script(true, 1));
    for (uint32_t hops : {4095u, 4096u, 5000u, 0x7FFFFFFFu})
      EXPECT_EQ(decode_residual(d, distance_script(true, hops)), match_token(258, 3 * 4096)) << hops;
  }
  // A 512-byte window: sources max_dist (250) or more bytes back are not
  // walked to, though their entries are still in the window.
  {
    Bytes plain;
    for (int i = 0; i < 200; ++i) plain.insert(plain.end(), {'x', 'y', 'z'});
    const PrimedModel d{pad(plain), zlib_params(1, 8, 9), literal_tokens(plain, 0, 300)};
    EXPECT_EQ(token_residual(d, match_token(258, 249)), distance_script(true, 82));
    EXPECT_EQ(token_residual(d, match_token(258, 252)), distance_script(false, 252));
    // Hop 83 would be distance 252: the walk fails, and so does the token.
    EXPECT_FALSE(decode_residual(d, distance_script(true, 83)));
  }
}

TEST(ReflateDecisionsTest, GreedyInsertionAndTheChain) {
  // Level 1 inserts the strings inside a match of length 4 (max_lazy), not
  // inside one of length 5. The inner "cde" is then the chain's first entry
  // (the prediction; the outer one is hop 1), or absent from the chain, its
  // distance coded through the distance tree.
  Bytes tail = test::random_bytes(300, 5);
  tail[0] = 'Z';
  {
    Bytes plain = str_bytes("abcdeXbcdeYcde");
    plain.insert(plain.end(), tail.begin(), tail.end());
    std::vector<Token> before = literal_tokens(plain, 0, 6);
    before.push_back(match_token(4, 5));
    before.push_back(literal_token('Y'));
    const PrimedModel d{pad(plain), zlib_params(1), before};
    Token pred;
    Script hit;
    hit.e.bit(hit.m.hit[1], 1);
    EXPECT_EQ(token_residual(d, match_token(3, 4), &pred), hit.done());
    EXPECT_EQ(pred, match_token(3, 4));
    EXPECT_EQ(token_residual(d, match_token(3, 9)), distance_script(true, 1));
  }
  {
    Bytes plain = str_bytes("abcdeXabcdeYcde");
    plain.insert(plain.end(), tail.begin(), tail.end());
    std::vector<Token> before = literal_tokens(plain, 0, 6);
    before.push_back(match_token(5, 6));
    before.push_back(literal_token('Y'));
    const PrimedModel d{pad(plain), zlib_params(1), before};
    Token pred;
    EXPECT_EQ(token_residual(d, match_token(3, 4), &pred), distance_script(false, 4));
    EXPECT_EQ(pred, match_token(3, 10));
  }
}

// A group's residual from blocks over `plain`, checked against the script,
// and the blocks re-created from it.
void check_blocks(const Bytes& plain, ZlibParams params, const std::vector<Block>& blocks, Script& s,
                     const std::string& what) {
  const Bytes padded = pad(plain);
  const Bytes residual = predict(padded, params, blocks, 0);
  EXPECT_EQ(residual, s.done()) << what;
  uint32_t end = 0;
  for (const Block& b : blocks) end += static_cast<uint32_t>(plain_size(b));
  const auto back = recreate(padded, params, residual, blocks.size(), 0, end);
  ASSERT_TRUE(back) << what;
  EXPECT_EQ(*back, blocks) << what;
}

// Bytes without a repeated three-byte string: the model predicts literals.
Bytes unrepeated(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i);
  return b;
}

void script_hits(Script& s, int literals) {
  for (int i = 0; i < literals; ++i) s.e.bit(s.m.hit[0], 1);
}

// A compressed block of the literals [from, to): of the type zlib chooses
// (with zlib's header when dynamic), or fixed where zlib would store it. Its
// block-type decisions follow the token decisions.
struct ZlibBlock {
  Block block;
  bool stored_choice = false;
  void type_decisions(Script& s) const {
    s.e.bit(s.m.block_type, !stored_choice);
    if (stored_choice) s.e.bit(s.m.block_type, 0);
    if (std::holds_alternative<Dynamic>(block.content)) s.e.bit(s.m.same_header, 1);
  }
};
ZlibBlock zlib_block(const Bytes& plain, size_t from, size_t to, bool final) {
  std::vector<Token> ts = literal_tokens(plain, from, to);
  const trees::Trees t = trees::build(ts);
  const trees::Choice choice = trees::choose(t, to - from, false);
  if (choice == trees::Choice::Dynamic) return {Block{Dynamic{t.header, std::move(ts)}, 0, final}};
  return {Block{Fixed{std::move(ts)}, 0, final}, choice == trees::Choice::Stored};
}

TEST(ReflateDecisionsTest, FinalFlagAndTokenCounts) {
  // mem_level 1: a block that is not the stream's last is predicted to hold
  // 127 tokens.
  const ZlibParams params = zlib_params(6, 1);
  const Bytes plain = unrepeated(255);
  struct Expect {
    size_t from, to;
    bool final;
    unsigned final_flag;
    bool full;
  };
  const struct {
    const char* what;
    std::vector<Expect> blocks;
  } cases[] = {
      // 127, 100, then 28 ending the stream: full, counted, full.
      {"127, 100, 28", {{0, 127, false, 1, true}, {127, 227, false, 1, false}, {227, 255, true, 1, true}}},
      // More tokens than predicted are counted; 127 that end the stream are
      // exactly the prediction.
      {"128, 127", {{0, 128, false, 1, false}, {128, 255, true, 1, true}}},
      // A final block short of the plain end (a group cut before the
      // stream's end sees only such blocks), then a non-final block that
      // reaches it: the final flag is wrong both times; the count is still
      // predicted from where the block ends.
      {"final flags", {{0, 100, true, 0, false}, {100, 227, false, 1, true}, {227, 255, false, 0, true}}},
  };
  for (const auto& c : cases) {
    Script s;
    std::vector<Block> blocks;
    for (const Expect& x : c.blocks) {
      const ZlibBlock b = zlib_block(plain, x.from, x.to, x.final);
      s.e.bit(s.m.final_flag, x.final_flag);
      s.e.bit(s.m.stored, 0);
      s.e.bit(s.m.full_count, x.full);
      if (!x.full) s.e.count(s.m.token_count, static_cast<uint32_t>(x.to - x.from));
      script_hits(s, static_cast<int>(x.to - x.from));
      b.type_decisions(s);
      blocks.push_back(b.block);
    }
    check_blocks(plain, params, blocks, s, c.what);
  }
}

TEST(ReflateDecisionsTest, StoredBlockEndsInsideAPredictedMatch) {
  // "abcab" stored, then "cabcabc": at 4 the model sees the 8-byte match
  // (the string at 0 is never found), which leaves the stored block, and
  // commits a literal in its place; the next block starts with the model's
  // own 7-byte match.
  const Bytes plain = str_bytes("abcabcabcabc");
  std::vector<Block> blocks = {Block{Stored{str_bytes("abcab")}, 0, false},
                               Block{Fixed{{match_token(7, 3)}}, 0, true}};
  for (uint8_t level : {1, 6}) {
    Script s;
    s.e.bit(s.m.final_flag, 1);
    s.e.bit(s.m.stored, 1);
    s.e.count(s.m.stored_length, 5);
    s.e.bit(s.m.final_flag, 1);
    s.e.bit(s.m.stored, 0);
    s.e.bit(s.m.full_count, 1);
    s.e.bit(s.m.hit[1], 1);
    s.e.bit(s.m.block_type, 1);
    check_blocks(plain, zlib_params(level), blocks, s, "level " + std::to_string(level));
  }
}

// The model's own tokens over the whole of `plain` from 0.
std::vector<Token> model_tokens(const Bytes& plain, ZlibParams params) {
  const Bytes padded = pad(plain);
  Zlib m(padded, params, 0);
  std::vector<Token> tokens;
  for (uint32_t p = 0; p < plain.size();) {
    const Token t = m.predict(p);
    tokens.push_back(t);
    p = m.commit(p, t);
  }
  return tokens;
}

// Final, compressed, full, every token a hit.
void script_hit_block(Script& s, const std::vector<Token>& tokens) {
  s.e.bit(s.m.final_flag, 1);
  s.e.bit(s.m.stored, 0);
  s.e.bit(s.m.full_count, 1);
  for (const Token& t : tokens) s.e.bit(s.m.hit[t.is_match], 1);
}

TEST(ReflateDecisionsTest, BlockTypeAndHeaders) {
  const Bytes text = test::system_text(4000);
  ZlibParams params = zlib_params(6);
  // With the fixed parameter set, zlib never chooses a dynamic block: a
  // dynamic block with zlib's own header costs 0, 1, then the header hit.
  // Without it, the same block is zlib's choice.
  {
    const Bytes plain(text.begin(), text.begin() + 2000);
    const std::vector<Token> tokens = model_tokens(plain, params);
    const Block dynamic{Dynamic{trees::build(tokens).header, tokens}, 0, true};
    for (bool fixed : {true, false}) {
      params.fixed = fixed;
      Script s;
      script_hit_block(s, tokens);
      s.e.bit(s.m.block_type, !fixed);
      if (fixed) s.e.bit(s.m.block_type, 1);
      s.e.bit(s.m.same_header, 1);
      check_blocks(plain, params, {dynamic}, s, fixed ? "fixed parameter" : "no fixed parameter");
    }
    params.fixed = false;
  }
  // A header that is not zlib's: it sends more code-length code lengths
  // (zeros) than needed. Its bytes are coded with the count of bits used in
  // the last byte, 0 when it ends on a byte boundary.
  bool aligned = false, unaligned = false;
  for (size_t n = 200; n < 600 && !(aligned && unaligned); n += 7) {
    const Bytes plain(text.begin(), text.begin() + n);
    const std::vector<Token> tokens = model_tokens(plain, params);
    const Header zlibs = trees::build(tokens).header;
    for (int k = 1; zlibs.hclen + k <= 19; ++k) {
      Header h = zlibs;
      h.hclen = static_cast<uint8_t>(h.hclen + k);
      BitOutput out;
      write_header(out, h);
      const unsigned pending = out.pending();
      if (pending == 0 ? aligned : unaligned) continue;
      (pending == 0 ? aligned : unaligned) = true;
      const Bytes bytes = std::move(out).finish();
      Script s;
      script_hit_block(s, tokens);
      s.e.bit(s.m.block_type, 1);
      s.e.bit(s.m.same_header, 0);
      s.e.count(s.m.header_length, static_cast<uint32_t>(bytes.size()));
      s.e.tree(s.m.header_tree, 3, pending);
      for (uint8_t b : bytes) s.e.tree(s.m.header_tree, 8, b);
      check_blocks(plain, params, {Block{Dynamic{h, tokens}, 0, true}}, s,
                      "hclen + " + std::to_string(k) + ", pending " + std::to_string(pending));
    }
  }
  EXPECT_TRUE(aligned);
  EXPECT_TRUE(unaligned);
}

}  // namespace
}  // namespace vorl::reflate::zlib::reflate_decisions_test
