// Binary-tree match finder: table sizes, exact walks, matches that are real
// and longest, the window edge, and journal/undo.
#include "bt_finder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "util/testutil.h"

namespace vorl::bt_finder_test {
namespace {

using test::Bytes;
using Candidate = UltraState::Candidate;
constexpr uint32_t EMPTY = UltraState::EMPTY;

uint64_t common(const Bytes& d, uint64_t a, uint64_t b) {
  uint64_t n = 0;
  while (std::max(a, b) + n < d.size() && d[a + n] == d[b + n]) n++;
  return n;
}

// Walks every position of d in order (no skipping), collecting with the given
// limit, and checks each reported match against the data.
struct Collected {
  std::vector<std::vector<Candidate>> lists;
  std::vector<UltraState::WalkResult> results;
};

Collected walk_all(UltraState& s, const Bytes& d, uint64_t from, uint64_t to, bool journal) {
  Collected c;
  for (uint64_t p = from; p < to; p++) {
    s.matches.clear();
    auto r = s.walk(d.data(), d.size(), p, d.size(), journal, true);
    s.cursor = p + 1;
    c.lists.push_back(s.matches);
    c.results.push_back(r);
  }
  return c;
}

void check_real(const Bytes& d, uint64_t p, uint64_t limit, const std::vector<Candidate>& list) {
  uint32_t prev = 2;
  for (const Candidate& m : list) {
    ASSERT_GT(m.len, prev) << p;  // increasing lengths
    prev = m.len;
    ASSERT_GE(m.offset, 1u);
    ASSERT_LE(m.offset, UltraState::WINDOW);
    ASSERT_LE(m.offset, p);
    ASSERT_LE(p + m.len, limit);
    ASSERT_EQ(0, memcmp(&d[p], &d[p - m.offset], m.len)) << p << " " << m.offset;
  }
}

// Older nodes never point to newer positions, and every tree reachable from
// a head is ordered by suffix.
void check_trees(const UltraState& s, const Bytes& d, uint64_t inserted_end) {
  const uint64_t w = s.tree_positions();
  ASSERT_GE(w, inserted_end);  // one node per position in these tests
  for (uint64_t q = 0; q < inserted_end; q++)
    for (int k = 0; k < 2; k++) {
      const uint32_t c = s.tree[2 * q + k];
      ASSERT_TRUE(c == EMPTY || c < q) << q;
    }
  auto less = [&](uint64_t a, uint64_t b) {
    return std::lexicographical_compare(d.begin() + a, d.end(), d.begin() + b, d.end());
  };
  // lo/hi: positions whose suffixes bound the subtree (EMPTY: unbounded).
  std::function<void(uint32_t, uint32_t, uint32_t, int)> visit = [&](uint32_t n, uint32_t lo,
                                                                     uint32_t hi, int depth) {
    if (n == EMPTY || n >= inserted_end) return;  // never followed by a walk
    ASSERT_LT(depth, 100000);
    if (lo != EMPTY) {
      ASSERT_TRUE(less(lo, n)) << n << " above " << lo;
    }
    if (hi != EMPTY) {
      ASSERT_TRUE(less(n, hi)) << n << " below " << hi;
    }
    visit(s.tree[2 * n], lo, n, depth + 1);
    visit(s.tree[2 * n + 1], n, hi, depth + 1);
  };
  for (uint32_t h : s.head)
    if (h != EMPTY && h < inserted_end) visit(h, EMPTY, EMPTY, 0);
}

// The vector compare and the plain one agree wherever the first difference
// lies relative to their 32- and 8-byte steps, from any start, up to any limit.
// Only bytes from `from` on are looked at.
TEST(BtFinder, CommonPrefixPathsAgree) {
  const Bytes a = test::random_bytes(200, 31);
  for (uint64_t diff = 0; diff <= 130; ++diff) {
    Bytes b = a;
    if (diff < b.size()) b[diff] ^= 0x80;
    for (uint64_t from : {0, 1, 7, 8, 31, 33}) {
      for (uint64_t limit : {uint64_t(0), uint64_t(5), uint64_t(32), uint64_t(63), uint64_t(64), uint64_t(100),
                             uint64_t(131), uint64_t(200)}) {
        if (from > limit) continue;
        const uint64_t want = diff >= from ? std::min(diff, limit) : limit;  // bytes before `from` unseen
        EXPECT_EQ(common_prefix_scalar(a.data(), b.data(), from, limit), want) << diff << " " << from << " " << limit;
        EXPECT_EQ(common_prefix(a.data(), b.data(), from, limit), want) << diff << " " << from << " " << limit;
      }
    }
  }
}

// A walk settles long compares from the walk one position before; walking
// with that kept state forgotten before every walk must give the same results,
// match lists and trees. Long repeats with sparse edits, positions walked
// twice and skips exercise every branch.
TEST(BtFinder, KeptLongComparesChangeNothing) {
  Bytes d = test::text_bytes(20000, 41);
  const Bytes again = d;
  d.insert(d.end(), again.begin(), again.end());
  for (size_t i = 20000; i < d.size(); i += 997) d[i] ^= 1;
  d.insert(d.end(), again.begin() + 5000, again.end());
  d.resize(d.size() + 3000, 'z');
  auto with = UltraState::create(), without = UltraState::create();
  with->clear(d.size());
  without->clear(d.size());
  uint64_t p = 0;
  for (unsigned step = 0; p + 4 <= d.size(); step++) {
    for (UltraState* s : {with.get(), without.get()}) s->matches.clear();
    without->long_compares = {};
    const auto a = with->walk(d.data(), d.size(), p, std::min<uint64_t>(d.size(), p + 5000), false, true);
    const auto b = without->walk(d.data(), d.size(), p, std::min<uint64_t>(d.size(), p + 5000), false, true);
    ASSERT_EQ(a.best, b.best) << p;
    ASSERT_EQ(a.end, b.end) << p;
    ASSERT_EQ(with->matches, without->matches) << p;
    // Mostly the next position; sometimes the same one again or a jump.
    p += step % 97 == 0 ? 0 : step % 89 == 0 ? 50 : 1;
  }
  EXPECT_EQ(with->tree, without->tree);
  EXPECT_EQ(with->head, without->head);
}

TEST(BtFinder, Sizes) {
  auto s = UltraState::create();
  EXPECT_EQ(s->table3.size(), 65536u);
  EXPECT_TRUE(std::all_of(s->table3.begin(), s->table3.end(), [](uint32_t v) { return v == EMPTY; }));
  EXPECT_EQ(s->shift, 20u);
  EXPECT_EQ(s->cursor, 0u);
  EXPECT_FALSE(s->kept_present);
  struct Case {
    uint64_t size, head, positions;
  } cases[] = {
      {0, 4096, 65536},        {1, 4096, 65536},         {1000, 4096, 65536},
      {65537, 131072, 131072}, {1ull << 30, 1 << 20, 8388608},
  };
  for (auto& c : cases) {
    s->cursor = 5;
    s->kept_present = true;
    s->clear(c.size);
    EXPECT_EQ(s->head.size(), c.head) << c.size;
    EXPECT_EQ(s->shift, 32u - std::countr_zero(c.head));
    EXPECT_EQ(s->tree_positions(), c.positions) << c.size;
    EXPECT_EQ(s->tree.size(), 2 * c.positions);
    EXPECT_EQ(s->cursor, 0u);
    EXPECT_FALSE(s->kept_present);
  }
}

TEST(BtFinder, ExactSmallWalk) {
  const Bytes d = test::bytes_of("abcdefghabcdefghabcdXXXX");
  auto s = UltraState::create();
  s->clear(d.size());
  auto c = walk_all(*s, d, 0, d.size() - 3, false);
  // Position 8 repeats 12 bytes from 0; position 16 repeats 4 bytes from 8
  // (0 is in 8's larger subtree, which the walk does not need to visit).
  EXPECT_EQ(c.lists[8], (std::vector<Candidate>{{12, 8}}));
  EXPECT_EQ(c.results[8].best, 12u);
  EXPECT_EQ(c.results[8].end, 12u);
  EXPECT_EQ(c.lists[16], (std::vector<Candidate>{{4, 8}}));
  EXPECT_EQ(c.results[16].end, 16u);
  EXPECT_EQ(s->tree[2 * 8 + 1], 0u);  // 8's larger side holds 0
  EXPECT_EQ(s->tree[2 * 16 + 1], 8u);
  EXPECT_EQ(s->tree[2 * 16], EMPTY);
  for (uint64_t p : {0, 1, 2, 3, 4, 5, 6, 7, 20}) EXPECT_TRUE(c.lists[p].empty()) << p;
  // Without collection the best is 0; the end hint still reports the reach.
  s->clear(d.size());
  walk_all(*s, d, 0, 8, false);
  auto r = s->walk(d.data(), d.size(), 8, d.size(), false, false);
  EXPECT_EQ(r.best, 0u);
  EXPECT_EQ(r.end, 12u);
  check_trees(*s, d, 9);
}

TEST(BtFinder, FindsTheLongestMatch) {
  // Random bytes with planted copies: every walk must find the longest match
  // among earlier positions, capped by the limit.
  Bytes d = test::random_bytes(6000, 31);
  uint64_t x = 5;
  for (int i = 0; i < 40; i++) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    const size_t len = 4 + (x >> 58) * 5, src = (x >> 20) % 5000, dst = src + 1 + (x >> 40) % 900;
    if (dst + len <= d.size()) memmove(&d[dst], &d[src], len);
  }
  for (uint64_t limit_room : {uint64_t(1) << 40, uint64_t(7)}) {
    auto s = UltraState::create();
    s->clear(d.size());
    int found = 0;
    for (uint64_t p = 0; p + 4 <= d.size(); p++) {
      s->matches.clear();
      const uint64_t limit = std::min<uint64_t>(d.size(), p + limit_room);
      auto r = s->walk(d.data(), d.size(), p, limit, false, true);
      check_real(d, p, limit, s->matches);
      uint64_t longest = 0, reach = p;
      for (uint64_t q = 0; q < p; q++) longest = std::max(longest, common(d, p, q));
      for (uint64_t q = 0; q < p; q++) reach = std::max(reach, q + common(d, p, q));
      const uint64_t want = std::min(longest, limit - p);
      if (longest >= 4) {
        ASSERT_EQ(r.best, want) << p;
        ASSERT_EQ(s->matches.back().len, want);
        found++;
      } else {
        ASSERT_LE(r.best, std::max<uint64_t>(want, 2));
      }
      ASSERT_LE(r.end, reach);
    }
    EXPECT_GT(found, 500);
    check_trees(*s, d, d.size() - 3);
  }
}

TEST(BtFinder, RealDataMatchesAreRealAndTreesOrdered) {
  std::vector<Bytes> inputs = {test::system_text(40000), test::system_binary(40000),
                               test::text_bytes(40000, 3), Bytes(20000, 'a')};
  Bytes period(30000);
  for (size_t i = 0; i < period.size(); i++) period[i] = uint8_t("xyzzy"[i % 5]);
  inputs.push_back(period);
  for (const Bytes& d : inputs) {
    auto s = UltraState::create();
    s->clear(d.size());
    auto c = walk_all(*s, d, 0, d.size() - 3, false);
    for (uint64_t p = 0; p < c.lists.size(); p++) {
      check_real(d, p, d.size(), c.lists[p]);
      ASSERT_GE(c.results[p].end, p);
      ASSERT_LE(c.results[p].end, d.size());
    }
    check_trees(*s, d, d.size() - 3);
  }
}

TEST(BtFinder, WindowEdge) {
  // A 64-byte string repeated exactly 0x7FFFFF bytes later is found; another
  // repeated 0x800000 bytes later is out of reach.
  const uint64_t w = UltraState::WINDOW;
  Bytes d = test::random_bytes(0x800000 + 300, 41);
  std::copy(d.begin(), d.begin() + 64, d.begin() + w);
  std::copy(d.begin() + 100, d.begin() + 164, d.begin() + 100 + w + 1);
  auto s = UltraState::create();
  s->clear(d.size());
  s->walk(d.data(), d.size(), 0, d.size(), false, false);
  s->walk(d.data(), d.size(), 100, d.size(), false, false);

  s->matches.clear();
  auto r = s->walk(d.data(), d.size(), w, d.size(), false, true);
  ASSERT_EQ(s->matches.size(), 1u);
  EXPECT_EQ(s->matches[0].offset, w);
  EXPECT_GE(s->matches[0].len, 64u);
  EXPECT_EQ(r.end, w);  // 0 + 64 reaches less far than the position itself
  // The candidate at the floor is linked but not followed further.
  const uint64_t node = 2 * (w & s->mask);
  EXPECT_TRUE((s->tree[node] == 0) != (s->tree[node + 1] == 0));

  s->matches.clear();
  r = s->walk(d.data(), d.size(), 100 + w + 1, d.size(), false, true);
  EXPECT_TRUE(s->matches.empty());
  EXPECT_EQ(r.end, 100 + w + 1);
}

TEST(BtFinder, MatchToTheEndStopsTheWalk) {
  Bytes x = test::random_bytes(100, 51), d = x;
  d.insert(d.end(), x.begin(), x.end());
  auto s = UltraState::create();
  s->clear(d.size());
  for (uint64_t p = 0; p < 100; p++) s->walk(d.data(), d.size(), p, d.size(), false, false);
  s->matches.clear();
  auto r = s->walk(d.data(), d.size(), 100, d.size(), false, true);
  EXPECT_EQ(r.best, 100u);
  EXPECT_EQ(s->matches.back(), (Candidate{100, 100}));
  EXPECT_EQ(r.end, 100u);
  EXPECT_EQ(s->tree[200], EMPTY);
  EXPECT_EQ(s->tree[201], EMPTY);
  EXPECT_EQ(s->head[s->hash4(uint32_t(d[100] | d[101] << 8 | d[102] << 16 | uint32_t(d[103]) << 24))],
            100u);
}

TEST(BtFinder, LongerListEntrySuppressesTreeMatches) {
  Bytes d = test::random_bytes(400, 61);
  std::copy(d.begin(), d.begin() + 30, d.begin() + 200);
  for (uint32_t last : {50u, 10u}) {
    auto s = UltraState::create();
    s->clear(d.size());
    s->walk(d.data(), d.size(), 0, d.size(), false, false);
    s->matches = {{last, 77}};
    auto r = s->walk(d.data(), d.size(), 200, d.size(), false, true);
    if (last == 50) {
      EXPECT_EQ(s->matches.size(), 1u);
      EXPECT_EQ(r.best, 50u);
    } else {
      ASSERT_EQ(s->matches.size(), 2u);
      EXPECT_EQ(s->matches[1].offset, 200u);
      EXPECT_GE(s->matches[1].len, 30u);
      EXPECT_EQ(r.best, s->matches[1].len);
    }
  }
}

TEST(BtFinder, UndoRestoresTablesAndCursor) {
  const Bytes d = test::system_text(60000);
  auto s = UltraState::create();
  s->clear(d.size());
  walk_all(*s, d, 0, 20000, false);
  ASSERT_EQ(s->cursor, 20000u);
  const auto head = s->head, table3 = s->table3;
  const auto tree = s->tree;

  // A trial over the next 10000 positions, journaled, then taken back.
  auto trial = walk_all(*s, d, 20000, 30000, true);
  EXPECT_EQ(s->journal.size(), 10000u);
  s->undo();
  EXPECT_EQ(s->cursor, 20000u);
  EXPECT_TRUE(s->journal.empty());
  EXPECT_EQ(s->head, head);
  EXPECT_EQ(s->table3, table3);
  for (uint64_t q = 20000; q < 30000; q++) {
    ASSERT_EQ(s->tree[2 * q], EMPTY);
    ASSERT_EQ(s->tree[2 * q + 1], EMPTY);
  }
  // Older nodes may have been re-linked among themselves, but they never point
  // at the undone positions and stay ordered.
  check_trees(*s, d, 20000);
  size_t relinked = 0;
  for (uint64_t i = 0; i < 2 * 20000; i++) relinked += s->tree[i] != tree[i];
  EXPECT_GT(relinked, 0u);

  // Walking the same positions again finds only real matches; a walk over an
  // unchanged tree would find at least as long ones.
  auto again = walk_all(*s, d, 20000, 30000, false);
  for (uint64_t i = 0; i < again.lists.size(); i++) check_real(d, 20000 + i, d.size(), again.lists[i]);
  check_trees(*s, d, 30000);
}

TEST(BtFinder, UndoCountsWalksNotPositions) {
  const Bytes d = test::system_text(20000);
  auto s = UltraState::create();
  s->clear(d.size());
  walk_all(*s, d, 0, 1000, false);
  const auto head = s->head, table3 = s->table3;
  // Three journaled walks with the cursor skipping ahead in between.
  for (uint64_t p : {1000, 1010, 1020}) {
    s->walk(d.data(), d.size(), p, d.size(), true, false);
    s->cursor = p + 10;
  }
  s->tree[2 * 1027] = 5;  // slots of the last three positions below the cursor
  s->tree[2 * 1029 + 1] = 6;
  s->undo();
  EXPECT_EQ(s->cursor, 1027u);
  EXPECT_EQ(s->head, head);
  EXPECT_EQ(s->table3, table3);
  for (uint64_t q = 1027; q < 1030; q++) {
    EXPECT_EQ(s->tree[2 * q], EMPTY);
    EXPECT_EQ(s->tree[2 * q + 1], EMPTY);
  }
}

TEST(BtFinder, ParserLikeUseWithSkipsAndTrials) {
  // Windows of 4096 positions: the first parsed twice (journaled trial, undo),
  // positions entered with the end hint's skips. Matches stay real throughout.
  std::vector<Bytes> inputs = {test::system_text(50000), test::system_binary(50000)};
  Bytes runs = test::text_bytes(50000, 9);
  for (size_t i = 0; i < runs.size(); i += 3000) std::fill_n(runs.begin() + i, 700, uint8_t('-'));
  inputs.push_back(runs);
  for (const Bytes& d : inputs) {
    auto s = UltraState::create();
    s->clear(d.size());
    const uint64_t l3 = d.size() - 3;
    auto enter = [&](uint64_t upto, bool journal) {
      while (s->cursor < std::min(upto, l3)) {
        auto r = s->walk(d.data(), d.size(), s->cursor, d.size(), journal, false);
        s->cursor += std::max<int64_t>(int64_t(r.end) - int64_t(s->cursor) - 8, 1);
      }
    };
    auto parse = [&](uint64_t start, uint64_t n, bool journal) {
      enter(start, false);
      for (uint64_t p = start; p < start + n && p + 4 <= d.size(); p++) {
        enter(p, journal);
        s->matches.clear();
        s->walk(d.data(), d.size(), p, start + n, journal, true);
        check_real(d, p, start + n, s->matches);
        s->cursor = std::max(s->cursor, p + 1);
      }
      enter(start + n, journal);
    };
    parse(0, 4096, true);
    s->undo();
    parse(0, 4096, false);
    for (uint64_t start = 4096; start < d.size(); start += 4096)
      parse(start, std::min<uint64_t>(4096, d.size() - start), false);
    check_trees(*s, d, d.size() - 3);
  }
}

}  // namespace
}  // namespace vorl::bt_finder_test
