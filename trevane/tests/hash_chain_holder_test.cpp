// Hash chain holders: search limits and edges, the add policies, hop counts
// and hop walks (with the trace of a missed reference), and the searches
// against the matches zlib itself chose.
#include "trevane/hash_chain_holder.h"

#include <gtest/gtest.h>

#include <vector>

#include "trevane/deflate/deflate_reader.h"
#include "trevane/tests/deflate_corpus.h"
#include "util/testutil.h"

namespace vorl::trevane {
namespace {

using test::Bytes;
using Fixed = HashChainHolderImpl<HashChainDefault<ZlibRotatingHashFixed<5, 32767>>>;

TokenPredictorParameters zlib_chain_params(uint32_t stop = 258) {
  TokenPredictorParameters p;
  p.window_log = 15;
  p.stream_strategy = StreamStrategy::Normal;
  p.stop_search_length = stop;
  p.chain_hash = HashAlgorithm::zlib_rotating(32767, 5);
  return p;
}

Fixed fixed_holder(const TokenPredictorParameters& p) {
  auto r = make_hash_chain_holder(p);
  EXPECT_TRUE(r.ok());
  return std::get<Fixed>(std::move(r).value());
}

// Feeds every position before `upto` one at a time.
template <typename H>
void feed(H& h, const PlainText& t, uint32_t upto, uint32_t from = 0) {
  for (uint32_t i = from; i < upto; ++i) h.update_hash(1, TrevaneInput(t, static_cast<int32_t>(i)));
}

PlainText text_of(const Bytes& b) {
  PlainText t;
  t.append(b);
  return t;
}

TEST(HashChainHolderTest, PrefixCompareAndDebugTexts) {
  const uint8_t a[] = {'a', 'b', 'c', 'd', 'e'};
  const uint8_t b[] = {'a', 'x', 'c', 'd', 'e'};
  const uint8_t c[] = {'a', 'b', 'c', 'x', 'e'};
  EXPECT_EQ(prefix_cmp_odd_size(5, a, b), 0u);  // the first pair differs as a unit
  EXPECT_EQ(prefix_cmp_odd_size(5, a, c), 3u);
  EXPECT_EQ(prefix_cmp_odd_size(4, a, a), 4u);
  Bytes x = test::random_bytes(258, 3), y = x;
  EXPECT_EQ(prefix_cmp_258(x.data(), y.data()), 258u);
  for (uint32_t i : {0u, 7u, 8u, 255u, 257u}) {
    y = x;
    y[i] ^= 1;
    EXPECT_EQ(prefix_cmp_258(x.data(), y.data()), i);
  }
  EXPECT_EQ(MatchResult::success({2, 3}).debug(), "Success(DeflateTokenReference { len: 5, dist: 3 })");
  EXPECT_EQ(MatchResult::no_input().debug(), "NoInput");
  EXPECT_EQ(MatchResult::no_more().debug(), "NoMoreMatchesFound");
}

TEST(HashChainHolderTest, BuildingPicksTheChainAndRefusesWideWindows) {
  auto p = zlib_chain_params();
  struct Case {
    HashAlgorithm h;
    size_t index;
  } cases[] = {
      {HashAlgorithm::of(HashAlgorithm::Kind::NoHash), 0},
      {HashAlgorithm::zlib_rotating(32767, 5), 1},
      {HashAlgorithm::zlib_rotating(32767, 6), 2},
      {HashAlgorithm::zlib_rotating(4095, 5), 2},
      {HashAlgorithm::of(HashAlgorithm::Kind::MiniZ), 3},
      {HashAlgorithm::of(HashAlgorithm::Kind::RandomVector), 4},
      {HashAlgorithm::of(HashAlgorithm::Kind::Libdeflate4Fast), 5},
      {HashAlgorithm::of(HashAlgorithm::Kind::ZlibNG), 6},
      {HashAlgorithm::of(HashAlgorithm::Kind::Crc32c), 7},
      {HashAlgorithm::of(HashAlgorithm::Kind::Libflate4Chain), 8},
  };
  for (const auto& c : cases) {
    p.chain_hash = c.h;
    auto r = make_hash_chain_holder(p);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->index(), c.index);
  }
  p.window_log = 16;
  auto r = make_hash_chain_holder(p);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().exit_code(), ExitCode::InvalidParameterHeader);
}

TEST(HashChainHolderTest, TooLittleInputGivesNoInput) {
  PlainText t = text_of(Bytes{'a', 'b', 'c', 'a', 'b', 'c', 'a', 'b', 'c', 'a', 'b', 'c'});
  auto p = zlib_chain_params();
  Fixed h3 = fixed_holder(p);
  p.chain_hash = HashAlgorithm::of(HashAlgorithm::Kind::ZlibNG);
  auto h4 = std::get<HashChainHolderImpl<HashChainDefault<ZlibNGHash>>>(std::move(make_hash_chain_holder(p)).value());
  const int32_t n = static_cast<int32_t>(t.data.size());
  // Every position before the cursor is in the chains (fed in order).
  feed(h3, t, static_cast<uint32_t>(n - 6));
  feed(h4, t, static_cast<uint32_t>(n - 3));
  EXPECT_EQ(h3.match_token_0(5, 0, TrevaneInput(t, n - 6)), MatchResult::success({3, 3}));
  feed(h3, t, static_cast<uint32_t>(n - 5), static_cast<uint32_t>(n - 6));
  EXPECT_EQ(h3.match_token_0(5, 0, TrevaneInput(t, n - 5)).tag, MatchResult::Tag::NoInput);
  feed(h3, t, static_cast<uint32_t>(n - 3), static_cast<uint32_t>(n - 5));
  EXPECT_EQ(h3.match_token_0(0, 0, TrevaneInput(t, n - 3)), MatchResult::success({0, 3}));
  EXPECT_EQ(h4.match_token_0(0, 0, TrevaneInput(t, n - 3)).tag, MatchResult::Tag::NoInput);
  EXPECT_EQ(h3.match_token_0(0, 0, TrevaneInput(t, n - 2)).tag, MatchResult::Tag::NoInput);
  EXPECT_EQ(h4.match_token_0(0, 0, TrevaneInput(t, n - 2)).tag, MatchResult::Tag::NoInput);
  EXPECT_EQ(h3.match_token_1(0, 0, TrevaneInput(t, n - 3)).tag, MatchResult::Tag::NoInput);
  EXPECT_EQ(h3.match_token_1(0, 0, TrevaneInput(t, n)).tag, MatchResult::Tag::NoInput);
}

// Zero filler with a pattern at chosen places: no other position shares the
// pattern's hash, so the chain holds exactly the pattern's copies.
Bytes with_pattern(size_t n, const std::vector<std::pair<size_t, Bytes>>& at) {
  Bytes b(n, 0);
  for (const auto& [pos, pat] : at) std::copy(pat.begin(), pat.end(), b.begin() + static_cast<ptrdiff_t>(pos));
  return b;
}

TEST(HashChainHolderTest, WindowEdgeHeadAndChainLimits) {
  const Bytes pat = {'Q', 'R', 'S', 'T', 'U', 'V', 'W', 'X'};
  const Bytes pat3 = {'Q', 'R', 'S', 'z'};
  struct Case {
    uint32_t far_dist;
    bool with_near;  // a nearer 3-byte match makes the far one a later candidate
    MatchResult want;
  } cases[] = {
      {32507, false, MatchResult::success({255, 32507})},  // the head limit is 32507
      {32508, false, MatchResult::no_more()},
      {32507, true, MatchResult::success({0, 100})},  // later candidates: limit 32506
      {32506, true, MatchResult::success({255, 32506})},
  };
  for (const auto& c : cases) {
    const size_t cur = 40000;
    std::vector<std::pair<size_t, Bytes>> at = {{cur - c.far_dist, pat}, {cur, pat}};
    if (c.with_near) at.push_back({cur - 100, pat3});
    PlainText t = text_of(with_pattern(cur + 300, at));
    Fixed h = fixed_holder(zlib_chain_params());
    feed(h, t, cur);
    EXPECT_EQ(h.match_token_0(0, 0, TrevaneInput(t, cur)), c.want) << c.far_dist << " " << c.with_near;
  }
  // With the window limit exceeded both limits are the whole window.
  auto p = zlib_chain_params();
  p.window_limit_exceeded = true;
  PlainText t = text_of(with_pattern(40300, {{40000 - 32768, pat}, {40000, pat}}));
  Fixed h = fixed_holder(p);
  feed(h, t, 40000);
  EXPECT_EQ(h.match_token_0(0, 0, TrevaneInput(t, 40000)), MatchResult::success({255, 32768}));
}

TEST(HashChainHolderTest, SearchRules) {
  const Bytes pat = {'Q', 'R', 'S', 'T', 'U', 'V', 'W', 'X'};
  auto copy = [&](uint8_t end) {
    Bytes c = pat;
    c.push_back(end);
    return c;
  };
  // Full copies at 100 and 300, a 5-byte one at 200; cursor 400. Each copy
  // ends in its own byte, so full copies match exactly 8.
  Bytes b = with_pattern(1000, {{100, copy('1')}, {200, copy('2')}, {300, copy('3')}, {400, copy('4')}});
  b[205] = 'a';
  Bytes b2 = b;  // and here the copy at 300 is only 5 long
  b2[305] = 'b';
  const PlainText t = text_of(b), t2 = text_of(b2);
  auto run = [&](const PlainText& text, const TokenPredictorParameters& p, uint32_t prev, uint32_t depth, int32_t at,
                 bool next) {
    Fixed h = fixed_holder(p);
    feed(h, text, static_cast<uint32_t>(at));
    const TrevaneInput cur(text, at);
    return next ? h.match_token_1(prev, depth, cur) : h.match_token_0(prev, depth, cur);
  };
  const auto p = zlib_chain_params();
  struct Case {
    const PlainText* text;
    TokenPredictorParameters params;
    uint32_t prev, depth;
    int32_t at;
    bool next;
    MatchResult want;
  } cases[] = {
      {&t, p, 0, 0, 400, false, MatchResult::success({5, 100})},  // equal lengths: the nearest
      {&t, p, 0, 1, 400, false, MatchResult::success({5, 100})},
      {&t2, p, 0, 1, 400, false, MatchResult::success({2, 100})},  // depth 1: the head only
      {&t2, p, 0, 2, 400, false, MatchResult::success({2, 100})},
      {&t2, p, 0, 3, 400, false, MatchResult::success({5, 300})},
      {&t2, p, 5, 0, 400, false, MatchResult::success({5, 300})},  // must beat 5
      {&t2, p, 8, 0, 400, false, MatchResult::no_more()},
      {&t2, zlib_chain_params(4), 0, 0, 400, false, MatchResult::success({2, 100})},  // nice length 4 ends it
      {&t, p, 0, 0, 400, true, MatchResult::success({4, 100})},  // one byte on
  };
  for (const auto& c : cases)
    EXPECT_EQ(run(*c.text, c.params, c.prev, c.depth, c.at, c.next), c.want)
        << c.prev << " " << c.depth << " " << c.next;
  auto q = p;
  for (auto s : {StreamStrategy::LiteralsOnly, StreamStrategy::StoredOnly, StreamStrategy::DistanceOne}) {
    q.stream_strategy = s;
    EXPECT_EQ(run(t, q, 0, 0, 400, false), MatchResult::no_more());
  }
  // In a run the cursor itself is the distance-1 candidate of match_token_1.
  EXPECT_EQ(run(t, q, 0, 0, 500, true), MatchResult::success({255, 1}));
  EXPECT_EQ(run(t, q, 0, 0, 500, false), MatchResult::success({255, 1}));
  EXPECT_EQ(run(t, q, 0, 1, 500, true), MatchResult::success({255, 1}));
}

TEST(HashChainHolderTest, FirstByteReachOnlyWhenAllowed) {
  PlainText t = text_of(Bytes{'a', 'b', 'c', 'd', 'a', 'b', 'c', 'd', 'x'});
  auto p = zlib_chain_params();
  for (bool from_first : {false, true}) {
    p.match_from_first_byte = from_first;
    const MatchResult want = from_first ? MatchResult::success({1, 4}) : MatchResult::no_more();
    Fixed h = fixed_holder(p);
    feed(h, t, 4);
    EXPECT_EQ(h.match_token_0(0, 0, TrevaneInput(t, 4)), want);
    Fixed g = fixed_holder(p);
    feed(g, t, 3);
    EXPECT_EQ(g.match_token_1(0, 0, TrevaneInput(t, 3)), want);
  }
}

TEST(HashChainHolderTest, Width4HolderReturnsALengthThreeMatch) {
  // The paired chain's 3-byte table offers a candidate that shares only
  // three bytes; it beats the initial best of 2.
  PlainText t = text_of(with_pattern(200, {{50, {'k', 'l', 'm', 'X'}}, {120, {'k', 'l', 'm', 'n'}}}));
  auto p = zlib_chain_params();
  p.chain_hash = HashAlgorithm::of(HashAlgorithm::Kind::Libflate4Chain);
  auto h = std::get<HashChainHolderImpl<HashChainLibflate4>>(std::move(make_hash_chain_holder(p)).value());
  feed(h, t, 120);
  EXPECT_EQ(h.match_token_0(0, 0, TrevaneInput(t, 120)), MatchResult::success({0, 70}));
  EXPECT_EQ(*h.calculate_hops({0, 70}, TrevaneInput(t, 120)), 1u);
  EXPECT_EQ(*h.hop_match(3, 1, TrevaneInput(t, 120)), 70u);
  // match_token_1 reads only the 4-byte chain.
  EXPECT_EQ(h.match_token_1(0, 0, TrevaneInput(t, 119)), MatchResult::no_more());
}

// Which positions a single token inserts: a position x is in its chain when
// a walk from x's hash meets x.
bool inserted(const Fixed& h, const PlainText& t, uint32_t x) {
  auto s = h.chain().iterate(t.data.data() + x, t.absolute_position(x));
  const uint32_t rel = s.reference;
  for (uint32_t e = s.entry; e != 0; e = h.chain().next(e))
    if (e == rel) return true;
  return false;
}

TEST(HashChainHolderTest, AddPolicies) {
  using K = DictionaryAddPolicy::Kind;
  struct Case {
    DictionaryAddPolicy policy;
    uint32_t abs;  // where the token starts
    uint32_t length;
    std::vector<uint32_t> want;  // offsets into the token that are inserted
  } cases[] = {
      {{K::AllPositions, 0}, 100, 5, {0, 1, 2, 3, 4}},
      {{K::FirstBeyond, 4}, 100, 4, {0, 1, 2, 3}},
      {{K::FirstBeyond, 4}, 100, 5, {0}},
      {{K::EndsBeyond, 4}, 100, 5, {0, 4}},
      {{K::FirstOutsidePageTail, 0}, 4092, 5, {0}},
      {{K::FirstOutsidePageTail, 0}, 4093, 5, {}},
      {{K::FirstOutsidePageTail, 0}, 4093, 1, {}},
      {{K::FirstAndWindowEdge, 0}, 32500, 6, {0, 5}},  // ends at 32506
      {{K::FirstAndWindowEdge, 0}, 32500, 5, {0}},
      {{K::FirstAndWindowEdge, 0}, 32506, 5, {0, 4}},
      {{K::FirstAndWindowEdge, 0}, 32507, 5, {0}},
      {{K::FirstAndWindowEdge, 0}, 32768 + 32506, 3, {0, 2}},
  };
  Bytes b = test::random_bytes(70000, 9);
  PlainText t = text_of(b);
  for (const auto& c : cases) {
    auto p = zlib_chain_params();
    p.dictionary_add_policy = c.policy;
    Fixed h = fixed_holder(p);
    h.update_hash(c.length, TrevaneInput(t, static_cast<int32_t>(c.abs)));
    for (uint32_t i = 0; i < c.length; ++i) {
      const bool want = std::find(c.want.begin(), c.want.end(), i) != c.want.end();
      EXPECT_EQ(inserted(h, t, c.abs + i), want) << c.abs << "+" << i << " policy " << int(c.policy.kind);
    }
  }
}

TEST(HashChainHolderTest, HopCountsAndWalks) {
  const Bytes pat = {'Q', 'R', 'S', 'T', 'U', 'V'};
  // The referenced copy at 100; its full text again at 200 and 300; a 3-byte
  // copy at 250 shares the hash but not the text.
  PlainText t = text_of(with_pattern(600, {{100, pat}, {200, pat}, {250, {'Q', 'R', 'S'}}, {300, pat}, {400, pat}}));
  Fixed h = fixed_holder(zlib_chain_params());
  feed(h, t, 400);
  const TrevaneInput cur(t, 400);
  const DeflateTokenReference far{3, 300};
  auto hops = h.calculate_hops(far, cur);
  ASSERT_TRUE(hops.ok());
  EXPECT_EQ(*hops, 3u);
  EXPECT_EQ(*h.hop_match(6, 3, cur), 300u);
  EXPECT_EQ(*h.hop_match(6, 1, cur), 100u);
  EXPECT_EQ(*h.hop_match(3, 2, cur), 150u);  // the 3-byte copy counts for length 3
  EXPECT_EQ(*h.calculate_hops({0, 150}, cur), 2u);
  for (uint32_t bad : {0u, 4u}) {
    auto r = h.hop_match(6, bad, cur);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().exit_code(), ExitCode::RecompressFailed);
    EXPECT_EQ(r.error().message().substr(0, 15), "no match found\n");
  }
  auto shortr = h.hop_match(7, 1, TrevaneInput(t, 594));
  ASSERT_FALSE(shortr.ok());
  EXPECT_EQ(shortr.error().message().substr(0, 30), "not enough data left to match\n");
  auto shortc = h.calculate_hops({4, 100}, TrevaneInput(t, 594));
  ASSERT_FALSE(shortc.ok());
  EXPECT_EQ(shortc.error().exit_code(), ExitCode::InvalidDeflate);
  EXPECT_EQ(shortc.error().message().substr(0, 33), "max_len < target_reference.len()\n");
}

TEST(HashChainHolderTest, MissedHopCountCarriesItsTrace) {
  const Bytes pat = {'Q', 'R', 'S', 'T', 'U', 'V'};
  PlainText t = text_of(with_pattern(600, {{100, pat}, {200, pat}, {300, pat}, {400, pat}}));
  auto p = zlib_chain_params();
  Fixed h = fixed_holder(p);
  feed(h, t, 400);
  // Remove 200 from reach: a holder that never saw it (fed from 250 on).
  Fixed g = fixed_holder(p);
  feed(g, t, 150);
  feed(g, t, 400, 250);
  auto r = g.calculate_hops({3, 200}, TrevaneInput(t, 400));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().exit_code(), ExitCode::MatchNotFound);
  const uint32_t hv = ZlibRotatingHashFixed<5, 32767>{}(pat.data());
  const std::string want =
      "no match found\n"
      "tried to match DeflateTokenReference { len: 6, dist: 200 } at input: TrevaneInput { data: PlainText { "
      "prefix_length: 0, pos_offset:0 data: len=600 }, pos: 400 }\n"
      "hash " + std::to_string(hv) + "\n"
      " dist = 100\n"
      " dist = 300\n at ";
  EXPECT_EQ(r.error().message().substr(0, want.size()), want);
  EXPECT_EQ(*h.calculate_hops({3, 200}, TrevaneInput(t, 400)), 2u);
}

// hop_match(L, calculate_hops(r)) = r.dist for every found match, for
// every holder kind, over texts with many repeats.
TEST(HashChainHolderTest, HopsRoundTripOverRandomTexts) {
  const HashAlgorithm hashes[] = {
      HashAlgorithm::zlib_rotating(32767, 5), HashAlgorithm::zlib_rotating(2047, 4),
      HashAlgorithm::of(HashAlgorithm::Kind::MiniZ), HashAlgorithm::of(HashAlgorithm::Kind::RandomVector),
      HashAlgorithm::of(HashAlgorithm::Kind::Libdeflate4Fast), HashAlgorithm::of(HashAlgorithm::Kind::ZlibNG),
      HashAlgorithm::of(HashAlgorithm::Kind::Crc32c), HashAlgorithm::of(HashAlgorithm::Kind::Libflate4Chain),
  };
  Bytes b = test::random_bytes(6000, 17);
  for (auto& x : b) x = static_cast<uint8_t>('a' + x % 4);
  PlainText t = text_of(b);
  for (const auto& hash : hashes) {
    auto p = zlib_chain_params();
    p.chain_hash = hash;
    auto made = make_hash_chain_holder(p);
    ASSERT_TRUE(made.ok());
    std::visit(
        [&](auto& h) {
          uint32_t checked = 0;
          for (int32_t i = 0; i < static_cast<int32_t>(b.size()); ++i) {
            const TrevaneInput cur(t, i);
            for (uint32_t depth : {1u, 8u, 0u}) {
              const MatchResult m = h.match_token_0(0, depth, cur);
              if (m.tag != MatchResult::Tag::Success) continue;
              auto hops = h.calculate_hops(m.reference, cur);
              ASSERT_TRUE(hops.ok()) << hops.error().message();
              auto d = h.hop_match(m.reference.length(), *hops, cur);
              ASSERT_TRUE(d.ok());
              EXPECT_EQ(*d, m.reference.dist);
              ++checked;
            }
            h.update_hash(1, cur);
          }
          EXPECT_GT(checked, 1000u);
        },
        *made);
  }
}

// zlib's own references at its lazy levels (every position inserted): each
// is found by hop count and walked back, and a search with zlib's depth and
// nice length finds the same match or a longer one.
TEST(HashChainHolderTest, ZlibReferences) {
  const Bytes in = test::system_text(60000);
  struct Level {
    int level;
    uint32_t chain, nice;
  } levels[] = {{4, 16, 16}, {6, 128, 128}, {9, 4096, 258}};
  for (const auto& lv : levels) {
    Bytes z = corpus::zlib_raw(in, lv.level);
    DeflateParser parser(1u << 30);
    auto contents = parser.parse(z);
    ASSERT_TRUE(contents.ok());
    const PlainText& t = parser.plain_text;
    ASSERT_EQ(t.data, in);
    Fixed h = fixed_holder(zlib_chain_params(lv.nice));
    int32_t pos = 0;
    uint32_t refs = 0;
    for (const auto& block : contents->blocks)
      for (const auto& tok : block.tokens) {
        const TrevaneInput cur(t, pos);
        uint32_t len = 1;
        if (!tok.is_literal()) {
          const auto r = tok.reference();
          len = r.length();
          auto hops = h.calculate_hops(r, cur);
          ASSERT_TRUE(hops.ok()) << hops.error().message();
          EXPECT_EQ(*h.hop_match(len, *hops, cur), r.dist);
          const MatchResult m = h.match_token_0(0, lv.chain, cur);
          ASSERT_EQ(m.tag, MatchResult::Tag::Success);
          EXPECT_TRUE(m.reference.length() > len || m.reference == r) << pos << " " << m.debug() << " " << r.debug();
          ++refs;
        }
        h.update_hash(len, cur);
        pos += static_cast<int32_t>(len);
      }
    EXPECT_GT(refs, 1000u);
  }
}

}  // namespace
}  // namespace vorl::trevane
