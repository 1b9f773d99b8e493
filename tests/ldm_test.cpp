// Long-distance matches and sparse anchors: exact anchor values (they are
// stored in base indexes and fingerprint tables), vector/scalar agreement, and
// matches that are real and follow the scan's rules.
#include "ldm.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "util/testutil.h"

namespace vorl::ldm::ldm_test {
namespace {

using test::Bytes;

// Deterministic bytes from a 64-bit LCG (top byte of each state); the golden
// values below were computed from the same generator by an independent
// implementation of the anchor rules.
Bytes lcg_bytes(size_t n, uint64_t seed) {
  Bytes out(n);
  uint64_t x = seed;
  for (auto& b : out) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    b = uint8_t(x >> 56);
  }
  return out;
}

// ---- slow references written from the rules, byte by byte ----

uint64_t ref_le(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; i--) v = v << 8 | p[i];
  return v;
}

bool ref_passes(const uint8_t* p, uint32_t threshold) {
  const uint32_t x = uint32_t(ref_le(p, 4)) * 0x9E3779B1u;
  const bool run = p[0] == p[1] && p[1] == p[2] && p[2] == p[3];
  return x <= threshold && !run;
}

uint64_t ref_mix(const uint8_t* p) {
  const uint64_t w0 = ref_le(p, 8), w1 = ref_le(p + 8, 8), w2 = ref_le(p + 16, 8),
                 w3 = ref_le(p + 24, 8);
  const uint64_t i = ((w0 * 0x9E3779B97F4A7C15ull) ^ (w1 * 0xC2B2AE3D27D4EB4Full)) +
                     ((w2 * 0x165667B19E3779F9ull) ^ (w3 * 0x27D4EB2F165667C5ull));
  return (i ^ (i >> 29)) * 0x9E3779B97F4A7C15ull;
}

std::vector<Anchor> ref_anchors(const uint8_t* d, size_t len, uint64_t base) {
  std::vector<Anchor> out;
  for (size_t p = 0; p + 32 < len; p++)
    if (ref_passes(d + p, 0x3FFFFF)) out.emplace_back(ref_mix(d + p), base + p);
  return out;
}

std::vector<Far> ref_find(const uint8_t* d, size_t len, bool probe) {
  std::vector<Far> out;
  if (len <= 95) return out;
  unsigned s = 0;
  while ((uint64_t(len) >> 4) >> s) s++;
  s = std::clamp(s, 22u, 24u);
  std::vector<uint32_t> table(size_t(1) << s, 0xFFFFFFFFu);
  const uint64_t INF = ~uint64_t(0);
  uint64_t A = probe ? std::min<uint64_t>(len / 2, 4 << 20) : INF;
  uint64_t B = probe ? std::min<uint64_t>(len / 2, 16 << 20) : INF;
  uint64_t total = 0, far_total = 0, h = 0;
  for (uint64_t o = 0;; o += 1024) {
    const uint64_t e = std::min<uint64_t>(o + 1024, len - 32);
    if (o >= A) {
      if (total < A / 64) break;
      A = INF;
    }
    if (o >= B) {
      if (far_total < B / 32) break;
      B = INF;
    }
    std::vector<uint64_t> anchors;
    for (uint64_t p = std::max(o, h); p < e; p++)
      if (ref_passes(d + p, 0x0FFFFFFF)) anchors.push_back(p);
    for (uint64_t p : anchors) {
      const uint32_t k = uint32_t(ref_mix(d + p) >> 35);
      const uint32_t slot = k >> (29 - s);
      const uint32_t old = table[slot];
      table[slot] = uint32_t(p % (1u << 27)) + ((k % 32) << 27);
      if (p < h || old >> 27 != k % 32) continue;
      const uint64_t offset = (p - (old % (1u << 27))) % (1u << 27);
      if (offset < 32 || offset > p) continue;
      uint64_t n = 0;
      while (p + n < len && d[p + n] == d[p - offset + n]) n++;
      if (n < 32) continue;
      uint64_t start = p;
      const uint64_t floor = std::max(h, offset);
      while (start > floor && d[start - 1] == d[start - 1 - offset]) start--, n++;
      out.push_back(Far{start, n, uint32_t(offset)});
      h = start + n;
      total += n;
      if (offset >= (1u << 20)) far_total += n;
    }
    if (o + 1024 >= len - 32) break;
  }
  return out;
}

// Every reported match is real and the list keeps its shape.
void check_matches(const Bytes& d, const Matches& m) {
  uint64_t prev_end = 0;
  for (const Far& f : m.items) {
    ASSERT_GE(f.len, 32u);
    ASSERT_GE(f.offset, 32u);
    ASSERT_LT(f.offset, 1u << 27);
    ASSERT_GE(f.pos, f.offset);
    ASSERT_GE(f.pos, prev_end);
    ASSERT_LE(f.end(), d.size());
    ASSERT_EQ(0, memcmp(d.data() + f.pos, d.data() + f.pos - f.offset, f.len)) << f.pos;
    prev_end = f.end();
  }
}

// ---- sparse anchors ----

TEST(SparseAnchors, GoldenValues) {
  const Bytes d = lcg_bytes(65536, 12345);
  std::vector<Anchor> a;
  sparse_anchors(d.data(), d.size(), 1000, a);
  ASSERT_EQ(a.size(), 73u);
  EXPECT_EQ(a[0], Anchor(0x2f5d4895642e19c1ull, 2137));
  EXPECT_EQ(a[1], Anchor(0x473ad7ca33f20727ull, 2197));
  EXPECT_EQ(a[2], Anchor(0x3af6c40832bfae5cull, 3183));
  uint64_t digest = 0;
  for (auto& [h, p] : a) digest = digest * 31 + h + p;
  EXPECT_EQ(digest, 0x26926e911892d05cull);
}

TEST(SparseAnchors, ShortBuffers) {
  // 0x0E8B2F51 x 0x9E3779B1 = 1 (mod 2^32): position 0 passes the test.
  Bytes d = {0x51, 0x2F, 0x8B, 0x0E};
  for (uint8_t i = 1; i < 30; i++) d.push_back(i);
  ASSERT_EQ(d.size(), 33u);
  std::vector<Anchor> a = {{1, 2}};  // earlier contents stay
  sparse_anchors(d.data(), 32, 7, a);
  EXPECT_EQ(a.size(), 1u);
  sparse_anchors(d.data(), 33, 7, a);
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0], Anchor(1, 2));
  EXPECT_EQ(a[1], Anchor(0x833655ea04875f9eull, 7));
  // Only position 0 is tested at 33 bytes: the same bytes shifted by one give
  // nothing even though position 1 then passes.
  Bytes shifted = d;
  shifted.insert(shifted.begin(), 0xAA);
  shifted.pop_back();
  std::vector<Anchor> b;
  sparse_anchors(shifted.data(), 33, 0, b);
  EXPECT_TRUE(b.empty());
  sparse_anchors(shifted.data(), 34, 0, b);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].second, 1u);
}

TEST(SparseAnchors, AgreesWithReferenceOverLengthsAndAlignments) {
  const Bytes big = test::random_bytes(1 << 16, 7);
  // Dense enough in anchors to matter at short lengths: build a buffer where
  // every position that could be an anchor is, by planting passing words.
  Bytes planted = test::random_bytes(400, 9);
  for (size_t p = 0; p + 4 <= planted.size(); p += 5) {
    const uint32_t u = uint32_t(p + 1) * 0x0E8B2F51u;  // x = p + 1, tiny
    memcpy(&planted[p], &u, 4);
  }
  for (const Bytes* src : std::vector<const Bytes*>{&big, &planted}) {
    for (size_t align = 0; align < 5; align++) {
      for (size_t len = 0; len <= 300; len++) {
        const uint8_t* d = src->data() + align * 3;
        std::vector<Anchor> fast, scalar;
        sparse_anchors(d, len, align, fast);
        detail::sparse_anchors_scalar(d, len, align, scalar);
        ASSERT_EQ(fast, ref_anchors(d, len, align)) << len << " " << align;
        ASSERT_EQ(scalar, fast);
      }
    }
  }
}

TEST(SparseAnchors, RealDataAgreesWithReference) {
  struct Case {
    const char* name;
    Bytes data;
  };
  std::vector<Case> cases = {
      {"text", test::system_text(300000)},
      {"binary", test::system_binary(300000)},
      {"random", test::random_bytes(300000, 3)},
      {"words", test::text_bytes(300000, 4)},
  };
  for (auto& c : cases) {
    std::vector<Anchor> fast;
    sparse_anchors(c.data.data(), c.data.size(), 1ull << 40, fast);
    auto ref = ref_anchors(c.data.data(), c.data.size(), 1ull << 40);
    EXPECT_EQ(fast, ref) << c.name;
    // About one position in 1024 on varied data.
    if (std::string(c.name) == "random") {
      EXPECT_GT(fast.size(), 200u);
      EXPECT_LT(fast.size(), 400u);
    }
  }
}

TEST(SparseAnchors, RunsGiveNothingAndSharedStringsShareHashes) {
  Bytes run(100000, 0x41);
  std::vector<Anchor> a;
  sparse_anchors(run.data(), run.size(), 0, a);
  EXPECT_TRUE(a.empty());
  EXPECT_TRUE(Matches::find(run.data(), run.size(), false).empty());

  // The same content at different places: every anchor of the shared part has
  // the same hash in both buffers.
  const Bytes shared = test::text_bytes(50000, 11);
  Bytes x = test::random_bytes(777, 1), y = test::random_bytes(5000, 2);
  x.insert(x.end(), shared.begin(), shared.end());
  y.insert(y.end(), shared.begin(), shared.end());
  std::vector<Anchor> ax, ay;
  sparse_anchors(x.data(), x.size(), 0, ax);
  sparse_anchors(y.data(), y.size(), 0, ay);
  std::vector<Anchor> inx, iny;
  for (auto [h, p] : ax)
    if (p >= 777) inx.emplace_back(h, p - 777);
  for (auto [h, p] : ay)
    if (p >= 5000) iny.emplace_back(h, p - 5000);
  EXPECT_GT(inx.size(), 10u);
  EXPECT_EQ(inx, iny);
}

// ---- the position test ----

TEST(PositionSelect, VectorEqualsScalar) {
  std::vector<Bytes> inputs = {test::random_bytes(5000, 5), test::system_text(5000),
                               Bytes(5000, 0), lcg_bytes(5000, 77)};
  // A buffer where most words pass: the vector masks must interleave right.
  Bytes dense(5000);
  for (size_t p = 0; p < dense.size(); p++) dense[p] = uint8_t(p & 1 ? 0 : p * 7);
  inputs.push_back(dense);
  std::vector<uint64_t> a(5000), b(5000);
  for (const Bytes& d : inputs) {
    for (uint32_t thr : {detail::FIND_THRESHOLD, detail::ANCHOR_THRESHOLD, 0xFFFFFFFFu, 0u}) {
      for (uint64_t from : {0, 1, 3, 31, 100}) {
        for (uint64_t to = from; to < from + 140; to++) {
          size_t na = detail::select_avx2(d.data(), from, to, thr, a.data());
          size_t nb = detail::select_scalar(d.data(), from, to, thr, b.data());
          ASSERT_EQ(na, nb) << from << " " << to;
          ASSERT_TRUE(std::equal(a.begin(), a.begin() + na, b.begin()));
        }
        size_t na = detail::select_avx2(d.data(), from, 4997, thr, a.data());
        size_t nb = detail::select_scalar(d.data(), from, 4997, thr, b.data());
        ASSERT_EQ(na, nb);
        ASSERT_TRUE(std::equal(a.begin(), a.begin() + na, b.begin()));
      }
    }
  }
}

TEST(PositionSelect, BitIndexes) {
  EXPECT_EQ(detail::BIT_INDEXES[0], (std::array<uint8_t, 8>{}));
  EXPECT_EQ(detail::BIT_INDEXES[0xA4], (std::array<uint8_t, 8>{2, 5, 7, 0, 0, 0, 0, 0}));
  EXPECT_EQ(detail::BIT_INDEXES[0xFF], (std::array<uint8_t, 8>{0, 1, 2, 3, 4, 5, 6, 7}));
}

// ---- long-distance matches ----

TEST(LongMatches, ShortInputsGiveNothing) {
  Bytes d(95, 0);
  for (size_t i = 0; i < d.size(); i++) d[i] = uint8_t(i % 40 * 13);  // period 40
  EXPECT_TRUE(Matches::find(d.data(), 95, false).empty());
  EXPECT_TRUE(Matches::find(d.data(), 0, true).empty());
}

TEST(LongMatches, ExactRepeat) {
  // A 4000-byte block repeated 10000 bytes later, with different bytes after
  // both copies: one match, exactly the copy.
  Bytes d = test::random_bytes(20000, 21);
  std::copy(d.begin(), d.begin() + 4000, d.begin() + 10000);
  d[14000] = uint8_t(d[4000] ^ 1);
  const Matches m = Matches::find(d.data(), d.size(), false);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0], (Far{10000, 4000, 10000}));
  EXPECT_EQ(m.first_ending_after(0), 0u);
  EXPECT_EQ(m.first_ending_after(13999), 0u);
  EXPECT_EQ(m.first_ending_after(14000), 1u);
}

TEST(LongMatches, AgreeWithReferenceAndAreReal) {
  struct Case {
    const char* name;
    Bytes data;
  };
  auto with_repeats = [](size_t n, uint64_t seed) {
    Bytes d = test::random_bytes(n, seed);
    // copies of varied lengths and distances, some overlapping each other
    uint64_t x = seed;
    for (int i = 0; i < 60; i++) {
      x = x * 6364136223846793005ull + 1;
      size_t len = 20 + (x >> 40) % 3000, dst = (x >> 20) % (n - len), src = (x >> 8) % n;
      if (src + len > n) continue;
      memmove(&d[dst], &d[src], len);
    }
    return d;
  };
  Bytes periodic(100000);
  for (size_t i = 0; i < periodic.size(); i++) periodic[i] = uint8_t((i % 33) * 5 + (i % 7));
  std::vector<Case> cases = {
      {"96", with_repeats(96, 1)},
      {"repeats", with_repeats(200000, 2)},
      {"text", test::system_text(400000)},
      {"binary", test::system_binary(400000)},
      {"words", test::text_bytes(300000, 5)},
      {"periodic", periodic},
      {"random", test::random_bytes(100000, 6)},
  };
  for (auto& c : cases) {
    for (bool probe : {false, true}) {
      const Matches m = Matches::find(c.data.data(), c.data.size(), probe);
      check_matches(c.data, m);
      EXPECT_EQ(m.items, ref_find(c.data.data(), c.data.size(), probe)) << c.name;
      EXPECT_EQ(m.items, detail::find_scalar(c.data.data(), c.data.size(), probe).items);
    }
  }
  EXPECT_FALSE(Matches::find(cases[1].data.data(), cases[1].data.size(), false).empty());
}

TEST(LongMatches, ProbeGivesUpWithoutNearRepeats) {
  // 192 KiB of random bytes, then its first 64 KiB again: the repeat lies
  // beyond the first half, so the probe stops before reaching it.
  Bytes d = test::random_bytes(192 << 10, 8);
  d.insert(d.end(), d.begin(), d.begin() + (64 << 10));
  const Matches open = Matches::find(d.data(), d.size(), false);
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].offset, 192u << 10);
  EXPECT_GE(open[0].len, (64u << 10) - 2048);
  EXPECT_TRUE(Matches::find(d.data(), d.size(), true).empty());
}

TEST(LongMatches, ProbeGivesUpWithoutFarRepeats) {
  // 1.5 MiB of a 64 KiB block repeated (near matches only), then X, Y and X
  // again 1 MiB later. The far probe stops at 1.5 MiB and misses X.
  const Bytes r = test::random_bytes(64 << 10, 9);
  Bytes d;
  for (int i = 0; i < 24; i++) d.insert(d.end(), r.begin(), r.end());
  const Bytes x = test::random_bytes(512 << 10, 10), y = test::random_bytes(512 << 10, 11);
  d.insert(d.end(), x.begin(), x.end());
  d.insert(d.end(), y.begin(), y.end());
  d.insert(d.end(), x.begin(), x.end());
  auto far = [](const Matches& m) {
    uint64_t n = 0;
    for (auto& f : m.items)
      if (f.offset >= (1u << 20)) n += f.len;
    return n;
  };
  const Matches open = Matches::find(d.data(), d.size(), false);
  check_matches(d, open);
  EXPECT_GE(far(open), (512u << 10) - 4096);
  const Matches probed = Matches::find(d.data(), d.size(), true);
  EXPECT_EQ(far(probed), 0u);
  EXPECT_FALSE(probed.empty());
}

TEST(LongMatches, CellComputesOnceForAllThreads) {
  // Text of 9 MiB: long enough for the cell to run the scan.
  Bytes piece = test::text_bytes(9 << 20, 12);
  MatchCell cell, small;
  std::vector<const Matches*> seen(4);
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; i++)
    ts.emplace_back([&, i] { seen[i] = &cell.get(piece.data(), piece.size()); });
  for (auto& t : ts) t.join();
  for (auto* m : seen) EXPECT_EQ(m, seen[0]);
  EXPECT_FALSE(seen[0]->empty());
  EXPECT_EQ(seen[0]->items, Matches::find(piece.data(), piece.size(), true).items);
  EXPECT_TRUE(small.get(piece.data(), 8 << 20).empty());
}

}  // namespace
}  // namespace vorl::ldm::ldm_test
