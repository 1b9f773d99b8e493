// The zlib model of the re-encoder against zlib itself: header prediction,
// block choice, token prediction and parameter detection over zlib's streams
// at every setting; then exact cases of the model, the tree builder and
// detection.
#include "reflate/zlib.h"

#include <gtest/gtest.h>

#include "reflate/trees.h"
#include "trevane/tests/deflate_corpus.h"
#include "util/testutil.h"
#include "util/zlib_streams.h"

namespace vorl::reflate::zlib {
namespace {

using test::Bytes;

struct ZlibSetting {
  int level, mem, wbits, strategy;
};

// Every setting of the grid (thinned under the sanitizers).
std::vector<ZlibSetting> zlib_grid(bool thin = false) {
#ifdef VORL_SANITIZE
  const std::vector<int> mems = {1, 8, 9}, wbits = {9, 15};
#else
  const std::vector<int> mems = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  const std::vector<int> wbits = thin ? std::vector<int>{9, 12, 15} : std::vector<int>{9, 10, 11, 12, 13, 14, 15};
#endif
  std::vector<ZlibSetting> g;
  for (int level = 0; level <= 9; ++level)
    for (int mem : mems)
      for (int wb : wbits)
        for (int strategy : {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED})
          g.push_back({level, mem, wb, strategy});
  return g;
}

Bytes zlib_model_input() {
  Bytes input = test::system_text(20000);
  const Bytes bin = test::system_binary(12000), rnd = test::random_bytes(2000, 9);
  input.insert(input.end(), bin.begin(), bin.end());
  input.insert(input.end(), rnd.begin(), rnd.end());
  input.insert(input.end(), 900, 'q');
  return input;
}

std::string zlib_setting_name(const ZlibSetting& s) {
  return "level " + std::to_string(s.level) + " mem " + std::to_string(s.mem) + " window " +
         std::to_string(s.wbits) + " strategy " + std::to_string(s.strategy);
}

// The true settings of a default, filtered or fixed stream.
ZlibParams zlib_true_params(const ZlibSetting& s) {
  ZlibParams p;
  p.level = static_cast<uint8_t>(s.level);
  p.mem_level = static_cast<uint8_t>(s.mem);
  p.window_bits = static_cast<uint8_t>(s.wbits);
  p.filtered = s.strategy == Z_FILTERED;
  p.fixed = s.strategy == Z_FIXED;
  return p;
}

// trees::build of every dynamic block's tokens equals its header, and zlib's
// choice is the block's type wherever that choice is not a stored block.
TEST(ReflateZlibTest, TreesMatchZlib) {
  const Bytes input = zlib_model_input();
  size_t dynamic = 0;
  for (const ZlibSetting& s : zlib_grid()) {
    const Bytes z = test::zlib_raw_pieces(input, s.level, s.wbits, s.mem, s.strategy, input.size(), Z_NO_FLUSH);
    const auto r = parse(z);
    ASSERT_TRUE(r) << zlib_setting_name(s);
    for (size_t i = 0; i < r->blocks.size(); ++i) {
      const Block& b = r->blocks[i];
      if (std::holds_alternative<Stored>(b.content)) continue;
      const auto t = trees::build(tokens_of(b));
      const bool is_dynamic = std::holds_alternative<Dynamic>(b.content);
      if (is_dynamic) {
        ++dynamic;
        ASSERT_EQ(t.header, std::get<Dynamic>(b.content).header) << zlib_setting_name(s) << " block " << i;
      }
      // zlib also sends a block it would store as a Huffman block when the
      // block's start has left its window; the model's rule does not look.
      const auto choice = trees::choose(t, plain_size(b), s.strategy == Z_FIXED);
      if (choice != trees::Choice::Stored) {
        EXPECT_EQ(choice, is_dynamic ? trees::Choice::Dynamic : trees::Choice::Fixed)
            << zlib_setting_name(s) << " block " << i;
      }
    }
  }
  EXPECT_GT(dynamic, 100u);
}

// With the true settings and one group from 0 the model predicts every token
// of default, filtered and fixed streams.
TEST(ReflateZlibTest, ModelPredictsZlib) {
  const Bytes input = zlib_model_input();
  for (const ZlibSetting& s : zlib_grid()) {
    if (s.strategy == Z_HUFFMAN_ONLY || s.strategy == Z_RLE) continue;
    const Bytes z = test::zlib_raw_pieces(input, s.level, s.wbits, s.mem, s.strategy, input.size(), Z_NO_FLUSH);
    const auto r = parse(z);
    ASSERT_TRUE(r);
    const Bytes padded = pad(r->plain);
    Zlib model(padded, zlib_true_params(s), 0);
    uint32_t p = 0;
    int misses = 0;
    for (const Block& b : r->blocks) {
      if (const auto* st = std::get_if<Stored>(&b.content)) {
        const uint32_t e = p + static_cast<uint32_t>(st->bytes.size());
        while (p < e) {
          const Token t = model.predict(p);
          p = t.is_match && p + t.length > e ? model.commit(p, literal_token(t.literal)) : model.commit(p, t);
        }
        continue;
      }
      for (const Token& t : tokens_of(b)) {
        const Token pred = model.predict(p);
        if (!(pred == t) && misses++ < 3)
          ADD_FAILURE() << zlib_setting_name(s) << ": at " << p << " predicted " << int(pred.is_match) << "/"
                        << int(pred.literal) << "/" << pred.length << "/" << pred.distance << ", token "
                        << int(t.is_match) << "/" << int(t.literal) << "/" << t.length << "/" << t.distance;
        p = model.commit(p, t);
      }
    }
  }
}

// Detection finds the true level, filtered flag and memory level (or an
// earlier candidate with the same score) and the window of the largest
// distance.
TEST(ReflateZlibTest, DetectsZlib) {
  const Bytes input = zlib_model_input();
  for (const ZlibSetting& s : zlib_grid(true)) {
    if (s.strategy == Z_HUFFMAN_ONLY || s.strategy == Z_RLE) continue;
    const Bytes z = test::zlib_raw_pieces(input, s.level, s.wbits, s.mem, s.strategy, input.size(), Z_NO_FLUSH);
    const auto r = parse(z);
    ASSERT_TRUE(r);
    const Bytes padded = pad(r->plain);
    const ZlibParams found = detect(padded, r->blocks);
    if (s.level == 0) {
      EXPECT_EQ(found, (ZlibParams{false, false, 6, 8, 9})) << zlib_setting_name(s);
      continue;
    }
    // The detected settings score as the true ones do on detection's sample
    // (the start, and the middle block from 9 blocks on); a different level,
    // strategy or memory level only when it comes earlier in the order.
    const auto starts = block_starts(r->blocks);
    auto score = [&](ZlibParams p) {
      uint64_t n = mismatches(padded, Zlib(padded, p, 0), r->blocks, starts, 0, UINT64_MAX);
      if (r->blocks.size() >= 9) {
        const size_t mid = r->blocks.size() / 2;
        n += mismatches(padded, Zlib(padded, p, starts[mid]), r->blocks, starts, mid, UINT64_MAX);
      }
      return n;
    };
    ZlibParams truth = zlib_true_params(s);
    truth.window_bits = found.window_bits;
    const uint64_t true_score = score(truth), found_score = score(found);
    if (found.mem_level == truth.mem_level) {
      EXPECT_LE(found_score, true_score) << zlib_setting_name(s);
    } else {
      // A stream that does not show its memory level in a full block is
      // scored under 8 first, and kept there when that scores below 82.
      EXPECT_EQ(found.mem_level, 8) << zlib_setting_name(s);
      EXPECT_LT(found_score * 100, 8192u) << zlib_setting_name(s);
    }
    if (r->blocks.size() < 9) {
      EXPECT_EQ(true_score, 0u) << zlib_setting_name(s);
    }
    const int order[] = {6, 8, 9, 1, 5, 4, 7, 3, 2, 0};
    auto rank = [&](const ZlibParams& p) {
      return int(std::find(std::begin(order), std::end(order), p.level) - std::begin(order)) * 2 + p.filtered;
    };
    if (found.mem_level == truth.mem_level && found_score == true_score) {
      EXPECT_LE(rank(found), rank(truth)) << zlib_setting_name(s);
    }
    uint32_t largest = 0;
    for (const Block& b : r->blocks)
      for (const Token& t : tokens_of(b)) largest = std::max<uint32_t>(largest, t.distance);
    uint8_t w = 9;
    while (w < 15 && largest > (1u << w) - 262) ++w;
    EXPECT_EQ(found.window_bits, w) << zlib_setting_name(s);
    EXPECT_EQ(found.fixed, s.strategy == Z_FIXED) << zlib_setting_name(s);
  }
}

}  // namespace
}  // namespace vorl::reflate::zlib
