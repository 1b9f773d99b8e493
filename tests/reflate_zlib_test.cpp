// The zlib model of the re-encoder against zlib itself: header prediction,
// block choice, token prediction and parameter detection over zlib's streams
// at every setting; then exact cases of the model, the tree builder and
// detection.
#include "reflate/zlib.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <thread>
#include <tuple>

#include "reflate/trees.h"
#include "trevane/tests/deflate_corpus.h"
#include "util/testutil.h"
#include "util/zlib_streams.h"

namespace vorl::reflate::zlib::reflate_zlib_test {
namespace {

using test::Bytes;

struct ZlibSetting {
  int level, mem, wbits, strategy;
};

// Every setting of the grid (thinned under the sanitizers).
std::vector<ZlibSetting> setting_grid(bool thin = false) {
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

Bytes model_input() {
  Bytes input = test::system_text(20000);
  const Bytes bin = test::system_binary(12000), rnd = test::random_bytes(2000, 9);
  input.insert(input.end(), bin.begin(), bin.end());
  input.insert(input.end(), rnd.begin(), rnd.end());
  input.insert(input.end(), 900, 'q');
  return input;
}

std::string setting_name(const ZlibSetting& s) {
  return "level " + std::to_string(s.level) + " mem " + std::to_string(s.mem) + " window " +
         std::to_string(s.wbits) + " strategy " + std::to_string(s.strategy);
}

// The true settings of a default, filtered or fixed stream.
ZlibParams true_params(const ZlibSetting& s) {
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
  const Bytes input = model_input();
  size_t dynamic = 0;
  for (const ZlibSetting& s : setting_grid()) {
    const Bytes z = test::zlib_raw_pieces(input, s.level, s.wbits, s.mem, s.strategy, input.size(), Z_NO_FLUSH);
    const auto r = parse(z);
    ASSERT_TRUE(r) << setting_name(s);
    for (size_t i = 0; i < r->blocks.size(); ++i) {
      const Block& b = r->blocks[i];
      if (std::holds_alternative<Stored>(b.content)) continue;
      const auto t = trees::build(tokens_of(b));
      const bool is_dynamic = std::holds_alternative<Dynamic>(b.content);
      if (is_dynamic) {
        ++dynamic;
        ASSERT_EQ(t.header, std::get<Dynamic>(b.content).header) << setting_name(s) << " block " << i;
      }
      // zlib also sends a block it would store as a Huffman block when the
      // block's start has left its window; the model's rule does not look.
      const auto choice = trees::choose(t, plain_size(b), s.strategy == Z_FIXED);
      if (choice != trees::Choice::Stored) {
        EXPECT_EQ(choice, is_dynamic ? trees::Choice::Dynamic : trees::Choice::Fixed)
            << setting_name(s) << " block " << i;
      }
    }
  }
  EXPECT_GT(dynamic, 100u);
}

// With the true settings and one group from 0 the model predicts every token
// of default, filtered and fixed streams.
TEST(ReflateZlibTest, ModelPredictsZlib) {
  const Bytes input = model_input();
  for (const ZlibSetting& s : setting_grid()) {
    if (s.strategy == Z_HUFFMAN_ONLY || s.strategy == Z_RLE) continue;
    const Bytes z = test::zlib_raw_pieces(input, s.level, s.wbits, s.mem, s.strategy, input.size(), Z_NO_FLUSH);
    const auto r = parse(z);
    ASSERT_TRUE(r);
    const Bytes padded = pad(r->plain);
    Zlib model(padded, true_params(s), 0);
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
          ADD_FAILURE() << setting_name(s) << ": at " << p << " predicted " << int(pred.is_match) << "/"
                        << int(pred.literal) << "/" << pred.length << "/" << pred.distance << ", token "
                        << int(t.is_match) << "/" << int(t.literal) << "/" << t.length << "/" << t.distance;
        p = model.commit(p, t);
      }
    }
  }
}

// A group that starts later primes its model with the whole window before
// it. zlib's greedy levels (1 to 3) skipped the strings inside long matches
// there, so the primed chains hold entries zlib's did not: the model misses
// until those entries leave the window, about a window after the start. The
// lazy levels insert every string, and hardly ever miss.
TEST(ReflateZlibTest, LaterGroupStartsMiss) {
  const Bytes input = test::system_text(400000);
  for (int level = 1; level <= 9; ++level) {
    const ZlibSetting s{level, 8, 15, Z_DEFAULT_STRATEGY};
    const Bytes z = test::zlib_raw_pieces(input, level, 15, 8, Z_DEFAULT_STRATEGY, input.size(), Z_NO_FLUSH);
    const auto r = parse(z);
    ASSERT_TRUE(r);
    const Bytes padded = pad(r->plain);
    const std::vector<uint32_t> starts = block_starts(r->blocks);
    uint64_t misses = 0, groups = 0, last = 0, tokens = 0;
    for (size_t first = 0; first < r->blocks.size(); ++first) {
      if (starts[first] < 40000 || starts[first] + 70000 > r->plain.size()) continue;
      ++groups;
      Zlib model(padded, true_params(s), starts[first]);
      uint32_t p = starts[first];
      for (size_t i = first; i < r->blocks.size() && p < starts[first] + 65536; ++i) {
        ASSERT_FALSE(std::holds_alternative<Stored>(r->blocks[i].content));
        for (const Token& t : tokens_of(r->blocks[i])) {
          ++tokens;
          if (!(model.predict(p) == t)) {
            ++misses;
            last = std::max<uint64_t>(last, p - starts[first]);
          }
          p = model.commit(p, t);
        }
      }
    }
    std::printf("level %d: %llu misses in %llu tokens after %llu later group starts, the last %llu bytes in\n",
                level, static_cast<unsigned long long>(misses), static_cast<unsigned long long>(tokens),
                static_cast<unsigned long long>(groups), static_cast<unsigned long long>(last));
    ASSERT_GE(groups, 3u) << level;
    if (level <= 3) {
      EXPECT_GT(misses, 0u) << level;
      EXPECT_LT(last, 32768u + 258) << level;
    } else {
      EXPECT_LE(misses, groups) << level;
    }
  }
}

// When detection says its settings predict every token of a stream, the
// residual coded from that (without running the model again) is the one the
// model gives, at every setting of the grid. It says so for most of zlib's
// default streams of the lazy levels, never for one with a stored block.
TEST(ReflateZlibTest, EveryTokenPredictedCodesTheModelsResidual) {
  Bytes input = test::system_text(4000);
  const Bytes bin = test::system_binary(1500);
  input.insert(input.end(), bin.begin(), bin.end());
  size_t plain_streams = 0, plain_every = 0;
  for (const ZlibSetting& s : setting_grid(true)) {
    const Bytes z = test::zlib_raw_pieces(input, s.level, s.wbits, s.mem, s.strategy, input.size(), Z_NO_FLUSH);
    const auto r = parse(z);
    ASSERT_TRUE(r);
    const Bytes padded = pad(r->plain);
    bool all = true;  // asked to go on past the sample
    const ZlibParams found = detect(padded, r->blocks, &all);
    const std::vector<uint8_t> residual = predict(padded, found, r->blocks, 0);
    if (s.level == 0) {
      EXPECT_FALSE(all) << setting_name(s);
    }
    const bool plain_strategy = s.level >= 4 && s.strategy == Z_DEFAULT_STRATEGY;
    plain_streams += plain_strategy;
    if (!all) continue;
    plain_every += plain_strategy;
    EXPECT_EQ(predict(padded, found, r->blocks, 0, nullptr, true), residual) << setting_name(s);
  }
  EXPECT_GT(plain_every, plain_streams / 2);

  // Past 4096 tokens, when asked, the winner goes on through the rest of the
  // stream: zlib's own stream is predicted to its end. The same stream with
  // one late match split into a literal and the rest of the match (the same
  // bytes) is not, nor is one whose flushes put stored blocks in it, nor one
  // of a level of long chains (which the trials would walk slowly), nor one
  // when not asked.
  const Bytes text = test::system_text(200000);
  auto r = parse(test::zlib_raw_pieces(text, 6, 15, 8, Z_DEFAULT_STRATEGY, text.size(), Z_NO_FLUSH));
  ASSERT_TRUE(r);
  const Bytes padded = pad(r->plain);
  bool all = false;
  EXPECT_EQ(detect(padded, r->blocks, &all).level, 6);
  EXPECT_FALSE(all);
  all = true;
  const ZlibParams found = detect(padded, r->blocks, &all);
  EXPECT_TRUE(all);
  EXPECT_EQ(predict(padded, found, r->blocks, 0, nullptr, true), predict(padded, found, r->blocks, 0));

  auto* last = std::get_if<Dynamic>(&r->blocks.back().content);
  ASSERT_NE(last, nullptr);
  uint32_t at = block_starts(r->blocks)[r->blocks.size() - 1];
  std::vector<uint32_t> token_at;
  for (const Token& t : last->tokens) {
    token_at.push_back(at);
    at += t.is_match ? std::min<uint32_t>(t.length, 258) : 1;
  }
  size_t k = last->tokens.size();
  while (k-- > 0 && !(last->tokens[k].is_match && last->tokens[k].length >= 4)) {
  }
  ASSERT_LT(k, last->tokens.size());
  const Token m = last->tokens[k];
  last->tokens[k] = literal_token(padded[token_at[k]]);
  last->tokens.insert(last->tokens.begin() + std::ptrdiff_t(k) + 1,
                      match_token(static_cast<uint16_t>(m.length - 1), m.distance));
  all = true;
  EXPECT_EQ(detect(padded, r->blocks, &all), found);
  EXPECT_FALSE(all);

  const auto flushed = parse(test::zlib_raw_pieces(text, 6, 15, 8, Z_DEFAULT_STRATEGY, 50000, Z_SYNC_FLUSH));
  ASSERT_TRUE(flushed);
  all = true;
  (void)detect(pad(flushed->plain), flushed->blocks, &all);
  EXPECT_FALSE(all);
  const auto nine = parse(test::zlib_raw_pieces(text, 9, 15, 8, Z_DEFAULT_STRATEGY, text.size(), Z_NO_FLUSH));
  ASSERT_TRUE(nine);
  all = true;
  EXPECT_GE(detect(pad(nine->plain), nine->blocks, &all).level, 7);
  EXPECT_FALSE(all);
}

// Detection finds the true level, filtered flag and memory level (or an
// earlier candidate with the same score) and the window of the largest
// distance.
TEST(ReflateZlibTest, DetectsZlib) {
  const Bytes input = model_input();
  for (const ZlibSetting& s : setting_grid(true)) {
    if (s.strategy == Z_HUFFMAN_ONLY || s.strategy == Z_RLE) continue;
    const Bytes z = test::zlib_raw_pieces(input, s.level, s.wbits, s.mem, s.strategy, input.size(), Z_NO_FLUSH);
    const auto r = parse(z);
    ASSERT_TRUE(r);
    const Bytes padded = pad(r->plain);
    const ZlibParams found = detect(padded, r->blocks);
    if (s.level == 0) {
      EXPECT_EQ(found, (ZlibParams{false, false, 6, 8, 9})) << setting_name(s);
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
    ZlibParams truth = true_params(s);
    truth.window_bits = found.window_bits;
    const uint64_t true_score = score(truth), found_score = score(found);
    if (found.mem_level == truth.mem_level) {
      EXPECT_LE(found_score, true_score) << setting_name(s);
    } else {
      // A stream that does not show its memory level in a full block is
      // scored under 8 first, and kept there when that scores below 82.
      EXPECT_EQ(found.mem_level, 8) << setting_name(s);
      EXPECT_LT(found_score * 100, 8192u) << setting_name(s);
    }
    if (r->blocks.size() < 9) {
      EXPECT_EQ(true_score, 0u) << setting_name(s);
    }
    const int order[] = {6, 8, 9, 1, 5, 4, 7, 3, 2, 0};
    auto rank = [&](const ZlibParams& p) {
      return int(std::find(std::begin(order), std::end(order), p.level) - std::begin(order)) * 2 + p.filtered;
    };
    if (found.mem_level == truth.mem_level && found_score == true_score) {
      EXPECT_LE(rank(found), rank(truth)) << setting_name(s);
    }
    uint32_t largest = 0;
    for (const Block& b : r->blocks)
      for (const Token& t : tokens_of(b)) largest = std::max<uint32_t>(largest, t.distance);
    uint8_t w = 9;
    while (w < 15 && largest > (1u << w) - 262) ++w;
    EXPECT_EQ(found.window_bits, w) << setting_name(s);
    EXPECT_EQ(found.fixed, s.strategy == Z_FIXED) << setting_name(s);
  }
}

// Models hand their tables and bit models back to the thread for the next
// one, clean where few entries were touched: residuals and re-created blocks
// on a thread that has run other streams before equal those of a fresh
// thread, for small and large streams, true and wrong settings (wrong ones
// code many distances), every order.
TEST(ReflateZlibTest, ReusedTablesLeaveNoTrace) {
  struct Case {
    Bytes padded;
    std::vector<Block> blocks;
    ZlibParams params;
  };
  std::vector<Case> cases;
  const Bytes big = model_input();
  const Bytes small(big.begin(), big.begin() + 3000);
  for (const Bytes* in : {&small, &big}) {
    for (const auto& [level, mem, wbits] : {std::tuple{1, 8, 15}, {6, 1, 9}, {9, 9, 15}, {3, 5, 12}}) {
      const Bytes z = test::zlib_raw_pieces(*in, level, wbits, mem, Z_DEFAULT_STRATEGY, in->size(), Z_NO_FLUSH);
      auto r = parse(z);
      ASSERT_TRUE(r);
      const Bytes padded = pad(r->plain);
      ZlibParams right{false, false, static_cast<uint8_t>(level), static_cast<uint8_t>(mem), static_cast<uint8_t>(wbits)};
      ZlibParams wrong{false, false, 1, 1, 15};
      for (const ZlibParams& p : {right, wrong}) cases.push_back({padded, r->blocks, p});
    }
  }
  auto run = [](const Case& c) {
    const Bytes res = predict(c.padded, c.params, c.blocks, 0);
    const auto back = recreate(c.padded, c.params, res, c.blocks.size(), 0,
                               static_cast<uint32_t>(c.padded.size() - PADDING));
    return std::pair{res, back};
  };
  std::vector<std::pair<Bytes, std::optional<std::vector<Block>>>> fresh;
  for (const Case& c : cases) std::thread([&] { fresh.push_back(run(c)); }).join();
  for (int round = 0; round < 2; ++round) {
    for (size_t k = 0; k < cases.size(); ++k) {
      const size_t i = round == 0 ? k : cases.size() - 1 - k;
      const auto got = run(cases[i]);
      EXPECT_EQ(got.first, fresh[i].first) << i;
      ASSERT_TRUE(got.second) << i;
      EXPECT_EQ(got.second, fresh[i].second) << i;
    }
  }
}

// Detection's lazy-level trials share their chain walks: every prediction
// through the shared walks equals the model's own, whatever order the trials
// run in (the first trial walks, later ones replay and walk on), for one
// memory level's walks and for walks across memory levels taking turns
// (their hash collisions differ), from the start and from a middle block,
// across window slides, on streams zlib made and on streams it did not.
TEST(ReflateZlibTest, SharedWalksPredictAsOwnWalks) {
  // Long equal runs and short repeats give long chains of short matches.
  Bytes input = model_input();
  for (int i = 0; i < 3000; ++i) input.push_back(static_cast<uint8_t>(i % 7 == 0 ? i / 7 : 0));
  struct Stream {
    int level, mem, wbits, strategy;
  };
  const Stream streams[] = {{9, 8, 15, Z_DEFAULT_STRATEGY}, {6, 8, 9, Z_DEFAULT_STRATEGY}, {4, 3, 10, Z_FILTERED},
                            {1, 8, 15, Z_DEFAULT_STRATEGY}, {6, 9, 12, Z_RLE}};
  const std::vector<std::vector<std::pair<int, bool>>> orders = {
      {{6, false}, {6, true}, {8, false}, {8, true}, {9, false}, {9, true}, {5, false}, {4, true}, {7, false}},
      {{9, true}, {4, false}, {7, true}, {5, true}, {6, false}, {8, false}}};
  for (const Stream& st : streams) {
    const Bytes z = test::zlib_raw_pieces(input, st.level, st.wbits, st.mem, st.strategy, 7000, Z_SYNC_FLUSH);
    const auto r = parse(z);
    ASSERT_TRUE(r);
    const Bytes padded = pad(r->plain);
    const auto starts = block_starts(r->blocks);
    ASSERT_GE(r->blocks.size(), 2u);
    for (const size_t first : {size_t{0}, r->blocks.size() / 2}) {
      for (const auto& [order, across] : {std::pair{orders[0], false}, {orders[0], true}, {orders[1], false},
                                           {orders[1], true}}) {
        Walks walks;
        walks.reset(starts[first], across);
        for (const int mem : {st.mem, 9, 1, st.mem}) {
          if (!across) walks.reset(starts[first], false);
          ZlibParams primed{false, false, 6, static_cast<uint8_t>(mem), static_cast<uint8_t>(st.wbits)};
          const Zlib start_model(padded, primed, starts[first]);
          for (const auto& [level, filtered] : order) {
            Zlib own = start_model, shared = start_model;
            own.set_strategy(static_cast<uint8_t>(level), filtered);
            shared.set_strategy(static_cast<uint8_t>(level), filtered);
            shared.share_walks(&walks);
            uint32_t p = starts[first];
            size_t compared = 0;
            for (size_t b = first; b < r->blocks.size() && compared < 6000; ++b) {
              const bool stored = std::holds_alternative<Stored>(r->blocks[b].content);
              // A stored block runs the models over their own predictions.
              while (stored && p < starts[b + 1]) {
                const Token a = own.predict(p), c = shared.predict(p);
                ASSERT_EQ(a, c) << "stream level " << st.level << " across " << across << " mem " << mem << " trial " << level << " "
                              << filtered << " at " << p;
                const Token t = a.is_match && p + a.length > starts[b + 1] ? literal_token(padded[p]) : a;
                own.commit(p, t);
                p = shared.commit(p, t);
              }
              for (const Token& t : tokens_of(r->blocks[b])) {
                const Token a = own.predict(p), c = shared.predict(p);
                ASSERT_EQ(a, c) << "stream level " << st.level << " across " << across << " mem " << mem << " trial " << level << " "
                              << filtered << " at " << p;
                own.commit(p, t);
                p = shared.commit(p, t);
                ++compared;
              }
            }
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace vorl::reflate::zlib::reflate_zlib_test

namespace vorl::reflate::zlib::reflate_zlib_test {
namespace {

// Commits literals from 0 up to `at` (predicting before each, as the
// residual coder does) and returns the prediction at `at`.
Token predict_at(Zlib& m, uint32_t at) {
  for (uint32_t p = 0; p < at; ++p) {
    m.predict(p);
    m.commit(p, literal_token(0));
  }
  return m.predict(at);
}

Bytes filler(size_t n, uint64_t seed) {
  Bytes b = test::random_bytes(n, seed);
  for (uint8_t& c : b) c = static_cast<uint8_t>('A' + c % 20);  // no lower-case letters
  return b;
}

ZlibParams model_params(uint8_t level, bool filtered = false, uint8_t wbits = 15) {
  ZlibParams p;
  p.level = level;
  p.filtered = filtered;
  p.window_bits = wbits;
  return p;
}

TEST(ReflateZlibModelTest, ConfigAndHash) {
  EXPECT_EQ(ZLIB_CONFIG[1].max_chain, 4u);
  EXPECT_EQ(ZLIB_CONFIG[4].max_lazy, 4u);
  EXPECT_EQ(ZLIB_CONFIG[6].nice_length, 128u);
  EXPECT_EQ(ZLIB_CONFIG[9].max_chain, 4096u);
  EXPECT_EQ(ZLIB_CONFIG[8].good_length, 32u);
  const uint32_t shifts[] = {3, 3, 4, 4, 4, 5, 5, 5, 6};
  for (uint8_t mem = 1; mem <= 9; ++mem) EXPECT_EQ(Zlib::hash_shift(mem), shifts[mem - 1]) << int(mem);
  EXPECT_EQ(pad(Bytes{1, 2}).size(), 2u + 266);
}

// The model's chain walks, over zlib's chains and over the finer ones,
// against its plain form: the same length and match
// start at every position of zlib's own streams (machine text and binaries,
// levels 1 to 9, several memory levels and windows), for every level's chain
// limits and for lengths to beat from 2 up, and on a table of edge cases:
// window slides, chains cut by the chain limit, runs of one byte, short
// periods, and matches cut by the end of the data.
TEST(ReflateZlibModelTest, ChainWalkMatchesPlainWalk) {
  struct Case {
    const char* name;
    Bytes data;
    int level, mem, wbits;
  };
  const Bytes text = test::system_text(24000), bin = test::system_binary(16000);
  Bytes mixed = model_input();
  Bytes run(70000, 'a');
  run.push_back('b');
  Bytes period;  // a short period: every candidate matches to the end
  for (int i = 0; i < 9000; ++i) period.push_back(static_cast<uint8_t>("abcab"[i % 5]));
  Bytes few = test::random_bytes(30000, 4);  // two symbols: long chains of short matches
  for (uint8_t& b : few) b = static_cast<uint8_t>('x' + (b & 1));
  Bytes tail = text;  // a long match cut by the end of the data
  tail.insert(tail.end(), text.begin(), text.begin() + 300);
  // Over 65,536 strings of one hash, whose numbers wrap in the finer links,
  // with matches of every length among them.
  Bytes sparse = test::random_bytes(100000, 5);
  for (uint8_t& b : sparse) b = (b & 7) == 0 ? 'b' : 'a';
  // The same text again after 70,000 other bytes: its strings' finer links
  // reach back further than a link can say.
  Bytes far = text;
  const Bytes noise = test::random_bytes(70000, 6);
  far.insert(far.end(), noise.begin(), noise.end());
  far.insert(far.end(), text.begin(), text.end());
  std::vector<Case> cases;
#ifdef VORL_SANITIZE
  const std::vector<int> levels = {1, 4, 9}, mems = {1, 8};
#else
  const std::vector<int> levels = {1, 2, 3, 4, 5, 6, 7, 8, 9}, mems = {1, 5, 8, 9};
#endif
  for (int level : levels)
    for (int mem : mems) {
      cases.push_back({"text", text, level, mem, 15});
      cases.push_back({"binary", bin, level, mem, level % 2 ? 15 : 11});
    }
  cases.push_back({"mixed, slides", mixed, 9, 8, 9});
  cases.push_back({"one byte, slides", run, 9, 8, 9});
  cases.push_back({"one byte", run, 6, 9, 15});
  cases.push_back({"period 5", period, 9, 8, 15});
  cases.push_back({"two symbols", few, 9, 1, 15});
  cases.push_back({"two symbols, slides", few, 8, 9, 10});
  cases.push_back({"cut by the end", tail, 9, 8, 15});
  cases.push_back({"numbers wrap", sparse, 9, 8, 15});
  cases.push_back({"links past the window", far, 9, 8, 15});
  const uint32_t beats[] = {2, 3, 4, 5, 7, 8, 16, 31, 32, 128, 257};
  size_t compared = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " level " + std::to_string(c.level) + " mem " + std::to_string(c.mem) +
                 " window " + std::to_string(c.wbits));
    const Bytes z = test::zlib_raw_pieces(c.data, c.level, c.wbits, c.mem, Z_DEFAULT_STRATEGY, c.data.size(),
                                          Z_NO_FLUSH);
    const auto r = parse(z);
    ASSERT_TRUE(r);
    const Bytes padded = pad(r->plain);
    const ZlibParams params{false, false, static_cast<uint8_t>(c.level), static_cast<uint8_t>(c.mem),
                            static_cast<uint8_t>(c.wbits)};
    // The same model twice: with zlib's chains only, and with the finer ones.
    Zlib m(padded, params, 0), mf(padded, params, 0, true);
    const uint32_t max_dist = (1u << c.wbits) - 262;
    uint32_t p = 0, k = 0;
    const auto check = [&](uint32_t pos) {
      m.insert_to(pos + 1);
      mf.insert_to(pos + 1);
      if (m.end() - pos < 3) return;
      const uint16_t head = m.chain_head(pos);
      ASSERT_EQ(head, mf.chain_head(pos));
      if (head == 0 || pos - (m.window_base() + head) > max_dist) return;
      // Every level's limits at every position would be slow: each position
      // takes three levels and three lengths to beat, in turn.
      for (int j = 0; j < 3; ++j) {
        const uint8_t level = static_cast<uint8_t>(1 + (k + 3 * j) % 9);
        m.set_strategy(level, false);
        mf.set_strategy(level, false);
        for (int i = 0; i < 3; ++i) {
          const uint32_t beat = beats[(k + 4 * i + j) % std::size(beats)];
          const Found b = m.longest_match_plain(pos, head, beat);
          for (const Found& a : {m.longest_match(pos, head, beat), mf.longest_match(pos, head, beat)}) {
            ASSERT_EQ(a.length, b.length) << "at " << pos << " level " << int(level) << " beat " << beat;
            ASSERT_EQ(a.start, b.start) << "at " << pos << " level " << int(level) << " beat " << beat;
          }
          ++compared;
        }
        ++k;
      }
      m.set_strategy(static_cast<uint8_t>(c.level), false);
      mf.set_strategy(static_cast<uint8_t>(c.level), false);
    };
    for (const Block& blk : r->blocks)
      for (const Token& t : tokens_of(blk)) {
        check(p);
        if (t.is_match && p + 1 < m.end()) check(p + 1);
        if (HasFatalFailure()) return;
        const uint32_t next = m.commit(p, t);
        ASSERT_EQ(next, mf.commit(p, t));
        p = next;
      }
  }
  EXPECT_GT(compared, 100000u);
}

// A model that takes up the finer chains once zlib's walks prove long
// predicts every token of zlib's own level-9 streams, before and after it
// takes them up, and takes them up only where the walks are long: two
// symbols in random order make every search walk zlib's 4096-candidate
// limit; text takes a few dozen. The small windows slide before and after
// the switch, and a group starting past 0 primes its window first.
TEST(ReflateZlibModelTest, FinerChainsTakenUpWhenWalksAreLong) {
  struct Case {
    const char* name;
    Bytes data;
    int mem, wbits;
    uint32_t start;
    bool long_walks;
  };
  Bytes few = test::random_bytes(60000, 9);
  for (uint8_t& b : few) b = static_cast<uint8_t>('x' + (b & 1));
  const Bytes text = test::system_text(60000);
  const std::vector<Case> cases = {
      {"two symbols", few, 8, 15, 0, true},
      {"two symbols, slides", few, 9, 12, 0, true},
      {"two symbols, later start", few, 8, 13, 20000, true},
      {"text", text, 8, 15, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes z = test::zlib_raw_pieces(c.data, 9, c.wbits, c.mem, Z_DEFAULT_STRATEGY, c.data.size(), Z_NO_FLUSH);
    const auto r = parse(z);
    ASSERT_TRUE(r);
    const Bytes padded = pad(r->plain);
    const ZlibParams params{false, false, 9, static_cast<uint8_t>(c.mem), static_cast<uint8_t>(c.wbits)};
    // The group starts at the first token at or past c.start.
    uint32_t start = 0;
    for (const Block& b : r->blocks)
      for (const Token& t : tokens_of(b))
        if (start < c.start) start += t.is_match ? t.length : 1;
    Zlib plain(padded, params, start), later(padded, params, start);
    later.finer_when_walks_are_long();
    uint32_t p = 0, compared = 0, finer_from = 0;
    for (const Block& b : r->blocks)
      for (const Token& t : tokens_of(b)) {
        if (p >= start) {
          const Token a = plain.predict(p), f = later.predict(p);
          ASSERT_TRUE(a == f) << "at " << p;
          // A later start primes a window zlib's own chains filled alike:
          // at level 9 the model still predicts zlib.
          ASSERT_TRUE(a == t) << "at " << p;
          ++compared;
          if (later.keeps_finer() && finer_from == 0) finer_from = p;
          ASSERT_EQ(plain.commit(p, t), later.commit(p, t));
        }
        p += t.is_match ? t.length : 1;
      }
    EXPECT_GT(compared, 1000u);
    EXPECT_EQ(later.keeps_finer(), c.long_walks);
    if (c.long_walks) {
      EXPECT_GT(finer_from, start);
      EXPECT_LT(finer_from, start + 10000);
    }
  }
}

TEST(ReflateZlibModelTest, EdgeCases) {
  // The first string of the data is never found; the same string one byte
  // later is.
  {
    const Bytes plain = {'a', 'b', 'c', 'X', 'a', 'b', 'c', 'Y', 'Z', 'W'};
    const Bytes padded = pad(plain);
    Zlib m(padded, model_params(6), 0);
    EXPECT_EQ(predict_at(m, 4), literal_token('a'));
    const Bytes later = {'Q', 'a', 'b', 'c', 'X', 'a', 'b', 'c', 'Y', 'Z', 'W'};
    const Bytes padded2 = pad(later);
    Zlib m2(padded2, model_params(6), 0);
    EXPECT_EQ(predict_at(m2, 5), match_token(3, 4));
  }
  // A length-3 match survives to distance 4096 on lazy levels; filtered
  // drops lengths 3 to 5 there, and greedy levels ignore both rules.
  for (uint32_t d : {4096u, 4097u}) {
    Bytes plain = {'Q', 'a', 'b', 'c'};
    const Bytes fill = filler(d - 3, d);
    plain.insert(plain.end(), fill.begin(), fill.end());
    plain.insert(plain.end(), {'a', 'b', 'c', 'R', 'S', 'T', 'U'});
    const Bytes padded = pad(plain);
    const uint32_t at = 1 + d;
    Zlib lazy(padded, model_params(6), 0);
    EXPECT_EQ(predict_at(lazy, at), d == 4096 ? match_token(3, 4096) : literal_token('a')) << d;
    Zlib greedy(padded, model_params(2), 0);
    EXPECT_EQ(predict_at(greedy, at), match_token(3, static_cast<uint16_t>(d))) << d;
  }
  for (uint16_t len : {3, 5, 6}) {
    Bytes plain = {'Q'};
    const Bytes word = {'a', 'b', 'c', 'd', 'e', 'f'};
    plain.insert(plain.end(), word.begin(), word.begin() + len);
    plain.push_back('Y');
    const Bytes fill = filler(100, len);
    plain.insert(plain.end(), fill.begin(), fill.end());
    const uint32_t at = static_cast<uint32_t>(plain.size());
    plain.insert(plain.end(), word.begin(), word.begin() + len);
    plain.insert(plain.end(), {'Z', 'V', 'W'});
    const Bytes padded = pad(plain);
    const uint16_t dist = static_cast<uint16_t>(at - 1);
    for (uint8_t level : {2, 6}) {
      Zlib m(padded, model_params(level, true), 0);
      const bool dropped = level >= 4 && len < 6;
      EXPECT_EQ(predict_at(m, at), dropped ? literal_token('a') : match_token(len, dist))
          << int(level) << " " << len;
    }
  }
  // Level 1 inserts the strings inside a committed match of length 4, not of
  // length 5: a later "bcd" finds the nearest source only in the first case.
  for (uint16_t len : {4, 5}) {
    Bytes plain = {'Q', 'a', 'b', 'c', 'd', 'e', 'Y'};
    Bytes fill = filler(40, 7);
    plain.insert(plain.end(), fill.begin(), fill.end());
    const uint32_t p2 = static_cast<uint32_t>(plain.size());
    plain.insert(plain.end(), {'a', 'b', 'c', 'd', 'e', 'X'});
    fill = filler(40, 8);
    plain.insert(plain.end(), fill.begin(), fill.end());
    const uint32_t p3 = static_cast<uint32_t>(plain.size());
    plain.insert(plain.end(), {'b', 'c', 'd', 'R', 'S', 'T'});
    const Bytes padded = pad(plain);
    Zlib m(padded, model_params(1), 0);
    predict_at(m, p2);
    uint32_t p = m.commit(p2, match_token(len, static_cast<uint16_t>(p2 - 1)));
    while (p < p3) {
      m.predict(p);
      p = m.commit(p, literal_token(plain[p]));
    }
    const uint16_t want = len == 4 ? static_cast<uint16_t>(p3 - p2 - 1) : static_cast<uint16_t>(p3 - 2);
    EXPECT_EQ(m.predict(p3), match_token(3, want)) << len;
  }
  // A lazy level holds the longer match of the next position, predicts a
  // literal, and returns the held match after the literal's commit.
  {
    Bytes plain = {'Q', 'a', 'b', 'c', 'Y', 'b', 'c', 'd', 'e', 'f', 'g', 'Z'};
    const Bytes fill = filler(30, 9);
    plain.insert(plain.end(), fill.begin(), fill.end());
    const uint32_t at = static_cast<uint32_t>(plain.size());
    plain.insert(plain.end(), {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'W', 'V', 'U'});
    const Bytes padded = pad(plain);
    Zlib m(padded, model_params(6), 0);
    EXPECT_EQ(predict_at(m, at), literal_token('a'));
    m.commit(at, literal_token('a'));
    EXPECT_EQ(m.predict(at + 1), match_token(6, static_cast<uint16_t>(at + 1 - 5)));
  }
  // A committed 259 advances 258 bytes.
  {
    const Bytes padded = pad(Bytes(600, 'x'));
    Zlib m(padded, model_params(6), 0);
    m.predict(0);
    m.commit(0, literal_token('x'));
    m.predict(1);
    EXPECT_EQ(m.commit(1, match_token(259, 1)), 259u);
  }
  // The slide: window 512 slides when position 2 x 512 - 262 = 762 is
  // inserted; chains below the new base read as empty.
  {
    const Bytes padded = pad(test::random_bytes(2000, 3));
    Zlib m(padded, model_params(6, false, 9), 0);
    m.insert_to(762);
    EXPECT_EQ(m.window_base(), 0u);
    m.insert_to(763);
    EXPECT_EQ(m.window_base(), 512u);
    m.insert_to(1274);
    EXPECT_EQ(m.window_base(), 512u);
    m.insert_to(1275);
    EXPECT_EQ(m.window_base(), 1024u);
  }
  // Fewer than 3 bytes left: a literal; the data runs into the padding and
  // the length is clipped to the data.
  {
    const Bytes plain = {'Q', 'a', 'b', 'c', 'a', 'b', 'c'};
    const Bytes padded = pad(plain);
    Zlib m(padded, model_params(1), 0);
    EXPECT_EQ(predict_at(m, 4), match_token(3, 3));
    EXPECT_EQ(m.predict(5), literal_token('b'));
  }
}

TEST(ReflateTreesTest, Shapes) {
  // Literals only: the two forced distance codes give hdist 2 and add
  // nothing to the sizes.
  const std::vector<Token> lits = {literal_token('a'), literal_token('b'), literal_token('a')};
  const auto t = trees::build(lits);
  EXPECT_EQ(t.header.hdist, 2);
  EXPECT_EQ(t.header.dist_lengths, (std::vector<uint8_t>{1, 1}));
  EXPECT_EQ(t.header.hlit, 257);
  EXPECT_EQ(t.static_bits, 8u * 3 + 7);
  // Only distance code 5 (distances 7 and 8): code 0 is forced, hdist 6.
  const auto d5 = trees::build(std::vector<Token>{literal_token('a'), match_token(3, 7)});
  EXPECT_EQ(d5.header.hdist, 6);
  EXPECT_EQ(d5.header.dist_lengths, (std::vector<uint8_t>{1, 0, 0, 0, 0, 1}));
  EXPECT_EQ(trees::build({}).header.hlit, 257);

  // Runs.
  auto runs_of = [](std::vector<uint8_t> lengths) {
    std::vector<CodeRun> out;
    std::array<uint32_t, 19> freq{};
    trees::runs(lengths, static_cast<int>(lengths.size()) - 1, freq, out);
    return out;
  };
  std::vector<uint8_t> zeros138(138, 0);
  zeros138.push_back(5);
  EXPECT_EQ(runs_of(zeros138), (std::vector<CodeRun>{{18, 127}, {5, 0}}));
  std::vector<uint8_t> zeros11(11, 0);
  zeros11.push_back(5);
  EXPECT_EQ(runs_of(zeros11), (std::vector<CodeRun>{{18, 0}, {5, 0}}));
  std::vector<uint8_t> zeros10(10, 0);
  zeros10.push_back(5);
  EXPECT_EQ(runs_of(zeros10), (std::vector<CodeRun>{{17, 7}, {5, 0}}));
  EXPECT_EQ(runs_of({3, 5, 5, 5, 5, 5, 5, 5}), (std::vector<CodeRun>{{3, 0}, {5, 0}, {16, 3}}));

  // A skewed (Fibonacci) literal distribution makes a tree deeper than 15:
  // the fix-up's lengths equal zlib's header.
  Bytes plain;
  uint64_t a = 1, b = 1;
  for (int s = 0; s < 25; ++s) {
    plain.insert(plain.end(), a, static_cast<uint8_t>('A' + s));
    const uint64_t c = a + b;
    a = b;
    b = c;
  }
  std::mt19937 rng(1);
  std::shuffle(plain.begin(), plain.end(), rng);
  plain.resize(std::min<size_t>(plain.size(), 16000));
  const Bytes z = test::zlib_raw_pieces(plain, 6, 15, 8, Z_HUFFMAN_ONLY, plain.size(), Z_NO_FLUSH);
  const auto r = parse(z);
  ASSERT_TRUE(r);
  size_t deep = 0;
  for (const Block& blk : r->blocks) {
    if (!std::holds_alternative<Dynamic>(blk.content)) continue;
    const auto& h = std::get<Dynamic>(blk.content).header;
    EXPECT_EQ(trees::build(tokens_of(blk)).header, h);
    deep += *std::max_element(h.lit_lengths.begin(), h.lit_lengths.end()) == 15;
  }
  EXPECT_GT(deep, 0u);
}

TEST(ReflateDetectTest, Cases) {
  // No blocks, or stored blocks only.
  EXPECT_EQ(detect(pad({}), {}), (ZlibParams{false, false, 6, 8, 9}));
  const Bytes data = test::random_bytes(100, 4);
  const std::vector<Block> stored = {Block{Stored{data}, 0, true}};
  EXPECT_EQ(detect(pad(data), stored), (ZlibParams{false, false, 6, 8, 9}));
  // Fixed blocks only set `fixed`; a stored one besides does not clear it.
  const std::vector<Block> fixed = {Block{Stored{data}, 0, false}, Block{Fixed{}, 0, true}};
  EXPECT_TRUE(detect(pad(data), fixed).fixed);

  // The window of the largest distance.
  for (auto [d, w] : {std::pair{250u, 9}, {251u, 10}, {16122u, 14}, {16123u, 15}}) {
    const Bytes plain = test::random_bytes(d + 3, d);
    std::vector<Token> tokens;
    for (uint32_t i = 0; i < d; ++i) tokens.push_back(literal_token(plain[i]));
    tokens.push_back(match_token(3, static_cast<uint16_t>(d)));
    const std::vector<Block> blocks = {Block{Dynamic{{}, tokens}, 0, true}};
    EXPECT_EQ(detect(pad(plain), blocks).window_bits, w) << d;
  }
  // A non-final compressed block of 16383 tokens fixes the memory level.
  {
    const Bytes plain = test::random_bytes(16383, 5);
    std::vector<Token> tokens;
    for (uint8_t c : plain) tokens.push_back(literal_token(c));
    const std::vector<Block> blocks = {Block{Fixed{tokens}, 0, false}, Block{Fixed{}, 0, true}};
    EXPECT_EQ(detect(pad(plain), blocks).mem_level, 8);
    const std::vector<Block> at_127 = {Block{Fixed{std::vector<Token>(tokens.begin(), tokens.begin() + 127)}, 0, false},
                                       Block{Fixed{std::vector<Token>(tokens.begin() + 127, tokens.end())}, 0, true}};
    EXPECT_EQ(detect(pad(plain), at_127).mem_level, 1);
  }
}

}  // namespace
}  // namespace vorl::reflate::zlib::reflate_zlib_test

namespace vorl::reflate::zlib::reflate_zlib_test {
namespace {

// An expected decision sequence, coded with fresh models: the residual that
// the coding under test writes must be exactly these bytes.
struct ResidualScript {
  Models m;
  coder::Encoder e;
  Bytes done() { return std::move(e).finish(); }
};

// code_token at `at` after literals from 0, then finished.
Bytes one_token_residual(const Bytes& plain, uint8_t level, uint32_t at, const Token& t, Token* predicted = nullptr) {
  const Bytes padded = pad(plain);
  Zlib m(padded, model_params(level), 0);
  for (uint32_t p = 0; p < at; ++p) {
    m.predict(p);
    m.commit(p, literal_token(plain[p]));
  }
  if (predicted) {
    Zlib copy = m;
    *predicted = copy.predict(at);
  }
  Models models;
  coder::Encoder e;
  const uint32_t next = code_token(e, m, models, at, t);
  EXPECT_EQ(next, at + (t.is_match ? std::min<uint32_t>(t.length, 258) : 1));
  return std::move(e).finish();
}

TEST(ReflateResidualTest, TokenDecisions) {
  // "Q abc X abc Y abc ZZ": at the third "abc" zlib (level 1) predicts the
  // nearest source, distance 4.
  const Bytes plain = {'Q', 'a', 'b', 'c', 'X', 'a', 'b', 'c', 'Y', 'a', 'b', 'c', 'Z', 'Z', 'W', 'V'};
  Token pred;
  // Right: one hit.
  {
    ResidualScript s;
    s.e.bit(s.m.hit[1], 1);
    EXPECT_EQ(one_token_residual(plain, 1, 9, match_token(3, 4), &pred), s.done());
    EXPECT_EQ(pred, match_token(3, 4));
  }
  // Same length, another distance: the second entry of the chain, hop 1.
  {
    ResidualScript s;
    s.e.bit(s.m.hit[1], 0);
    s.e.bit(s.m.is_match[1], 1);
    s.e.bit(s.m.same_length, 1);
    s.e.bit(s.m.same_distance, 0);
    s.e.bit(s.m.by_hops, 1);
    s.e.count(s.m.hops, 1);
    EXPECT_EQ(one_token_residual(plain, 1, 9, match_token(3, 8)), s.done());
  }
  // Predicted match, actual literal: two decisions.
  {
    ResidualScript s;
    s.e.bit(s.m.hit[1], 0);
    s.e.bit(s.m.is_match[1], 0);
    EXPECT_EQ(one_token_residual(plain, 1, 9, literal_token('a')), s.done());
  }
  // Predicted literal (the first string is never found), actual match:
  // the length tree, then the distance tree (its source is not on the chain).
  {
    const Bytes p2 = {'a', 'b', 'c', 'X', 'a', 'b', 'c', 'Y', 'Z', 'W'};
    ResidualScript s;
    s.e.bit(s.m.hit[0], 0);
    s.e.bit(s.m.is_match[0], 1);
    s.e.tree(s.m.length_tree, 9, 0);
    s.e.bit(s.m.by_hops, 0);
    s.m.code_distance(s.e, 3);
    EXPECT_EQ(one_token_residual(p2, 6, 4, match_token(3, 4), &pred), s.done());
    EXPECT_EQ(pred, literal_token('a'));
  }
  // A 259 where 258 is predicted at the same distance: the length tree's
  // 256, and the distance kept.
  {
    Bytes p3(600, 'x');
    p3[0] = 'Q';
    ResidualScript s;
    s.e.bit(s.m.hit[1], 0);
    s.e.bit(s.m.is_match[1], 1);
    s.e.bit(s.m.same_length, 0);
    s.e.tree(s.m.length_tree, 9, 256);
    s.e.bit(s.m.same_distance, 1);
    EXPECT_EQ(one_token_residual(p3, 6, 2, match_token(259, 1), &pred), s.done());
    EXPECT_EQ(pred, match_token(258, 1));
  }
}

TEST(ReflateResidualTest, BlockDecisions) {
  const Bytes plain = {'Q', 'a', 'b', 'c'};
  const Bytes padded = pad(plain);
  const ZlibParams params = model_params(6);
  std::vector<Token> lits;
  for (uint8_t c : plain) lits.push_back(literal_token(c));
  // A final stored block of the whole data: final flag right, stored, its
  // length; the model runs through it uncoded.
  {
    ResidualScript s;
    s.e.bit(s.m.final_flag, 1);
    s.e.bit(s.m.stored, 1);
    s.e.count(s.m.stored_length, 4);
    const std::vector<Block> blocks = {Block{Stored{plain}, 0, true}};
    EXPECT_EQ(predict(padded, params, blocks, 0), s.done());
    EXPECT_EQ(recreate(padded, params, predict(padded, params, blocks, 0), 1, 0, 4), blocks);
  }
  // A fixed block of 4 literals, zlib's own choice; then the same as a
  // non-final block followed by an empty final one (final flag 0 although it
  // ends at the plain end; zero tokens at the plain end: full count).
  {
    ResidualScript s;
    s.e.bit(s.m.final_flag, 1);
    s.e.bit(s.m.stored, 0);
    s.e.bit(s.m.full_count, 1);
    for (int i = 0; i < 4; ++i) s.e.bit(s.m.hit[0], 1);
    s.e.bit(s.m.block_type, 1);
    const std::vector<Block> blocks = {Block{Fixed{lits}, 0, true}};
    EXPECT_EQ(predict(padded, params, blocks, 0), s.done());
    const auto back = recreate(padded, params, predict(padded, params, blocks, 0), 1, 0, 4);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, blocks);

    ResidualScript s2;
    s2.e.bit(s2.m.final_flag, 0);
    s2.e.bit(s2.m.stored, 0);
    s2.e.bit(s2.m.full_count, 1);
    for (int i = 0; i < 4; ++i) s2.e.bit(s2.m.hit[0], 1);
    s2.e.bit(s2.m.block_type, 1);
    s2.e.bit(s2.m.final_flag, 1);
    s2.e.bit(s2.m.stored, 0);
    s2.e.bit(s2.m.full_count, 1);
    s2.e.bit(s2.m.block_type, 1);
    const std::vector<Block> two = {Block{Fixed{lits}, 0, false}, Block{Fixed{}, 0, true}};
    EXPECT_EQ(predict(padded, params, two, 0), s2.done());
    const auto back2 = recreate(padded, params, predict(padded, params, two, 0), 2, 0, 4);
    ASSERT_TRUE(back2);
    EXPECT_EQ(*back2, two);
  }
  // 100 literals of 9-bit codes, which zlib would store, sent fixed: block
  // type 0 then 0; sent dynamic with zlib's header: 0, 1, then the header
  // right.
  {
    Bytes high;
    for (int c = 144; c < 244; ++c) high.push_back(static_cast<uint8_t>(c));
    const Bytes hp = pad(high);
    std::vector<Token> ts;
    for (uint8_t c : high) ts.push_back(literal_token(c));
    for (bool dynamic : {false, true}) {
      ResidualScript s;
      s.e.bit(s.m.final_flag, 1);
      s.e.bit(s.m.stored, 0);
      s.e.bit(s.m.full_count, 1);
      for (int i = 0; i < 100; ++i) s.e.bit(s.m.hit[0], 1);
      s.e.bit(s.m.block_type, 0);
      s.e.bit(s.m.block_type, dynamic);
      if (dynamic) s.e.bit(s.m.same_header, 1);
      const Block b = dynamic ? Block{Dynamic{trees::build(ts).header, ts}, 0, true} : Block{Fixed{ts}, 0, true};
      EXPECT_EQ(predict(hp, params, std::vector<Block>{b}, 0), s.done()) << dynamic;
      const auto back = recreate(hp, params, predict(hp, params, std::vector<Block>{b}, 0), 1, 0, 100);
      ASSERT_TRUE(back);
      EXPECT_EQ(back->at(0), b);
    }
  }
  // A group without blocks: an empty encoder's residual; re-created only at
  // its own end.
  EXPECT_EQ(predict(padded, params, {}, 2), Bytes{0xFF});
  EXPECT_TRUE(recreate(padded, params, Bytes{0xFF}, 0, 2, 2));
  EXPECT_FALSE(recreate(padded, params, Bytes{0xFF}, 0, 2, 3));
}

}  // namespace
}  // namespace vorl::reflate::zlib::reflate_zlib_test
