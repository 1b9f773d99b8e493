// Double-hash match finder: the table logs, seeding, the sequences it codes
// (decoded back with the code tables and replayed over the buffer, which must
// give the block), the positions it enters into its tables (the miss-step
// rule, checked against a model), repeat matches at block starts, block ends,
// long-distance matches with the 130-byte cut, and its preconditions.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "dfast.h"
#include "ldm.h"
#include "v7_format.h"
#include "util/testutil.h"

namespace vorl::dfast_test {
namespace {

using test::Bytes;
using v7_encode::DfastTables;
using v7_encode::EncScratch;
using v7_encode::Repeats;
using v7_encode::Sequence;

// The coded streams turned back into sequences, as the decoder reads them.
std::vector<Sequence> decode_codes(const EncScratch& s) {
  const auto& t = v7_format::WALK_SPLIT;
  std::vector<Sequence> out;
  Repeats r = v7_encode::FIRST_REPEATS;
  const size_t n = s.ll_codes.size();
  for (size_t i = 0; i < n; ++i) {
    uint64_t w = s.extras[i];
    auto ll = t[v7_format::LIT_LEN][s.ll_codes[i]];
    auto ml = t[v7_format::MATCH_LEN][s.ml_codes[i]];
    uint32_t lit = ll.base + uint32_t(w & ((uint64_t(1) << ll.bits) - 1));
    w >>= ll.bits;
    if (i + 1 == n && s.ml_codes[i] == 0) {
      out.push_back({lit, 0, 0});
      break;
    }
    uint32_t len = ml.base + uint32_t(w & ((uint64_t(1) << ml.bits) - 1));
    w >>= ml.bits;
    uint32_t c = s.of_codes[i], off;
    if (c >= 3) {
      off = (1u << (c - 3)) + uint32_t(w & ((uint64_t(1) << (c - 3)) - 1));
      r = {off, r[0], r[1]};
    } else {
      uint32_t k = lit == 0 ? (c + 1) % 3 : c;
      off = r[k];
      if (k == 1) std::swap(r[0], r[1]);
      if (k == 2) r = {r[2], r[0], r[1]};
    }
    out.push_back({lit, len, off});
  }
  return out;
}

struct Found {
  std::vector<Sequence> seqs;
  Bytes literals;
  EncScratch scratch;
};

Found find(const Bytes& buf, size_t pos, size_t len, DfastTables& t, const ldm::Matches& far = {}) {
  Found f;
  Repeats reps = v7_encode::FIRST_REPEATS;
  std::vector<Sequence> unused;
  v7_encode::find_sequences_dfast_far(buf.data(), buf.size(), pos, len, t, far, reps, unused, f.literals, f.scratch);
  EXPECT_TRUE(unused.empty());
  f.seqs = decode_codes(f.scratch);
  return f;
}

// Replays the sequences after buf[0, pos) and checks that they give the block,
// that the literals are the runs, that the block ends with a literal-only
// sequence and that every extras word is within bounds.
void check_block(const Bytes& buf, size_t pos, size_t len, const Found& f) {
  ASSERT_FALSE(f.seqs.empty());
  EXPECT_EQ(f.seqs.back().match_len, 0u);
  Bytes out(buf.begin(), buf.begin() + pos);
  size_t q = 0;
  for (size_t i = 0; i < f.seqs.size(); ++i) {
    const Sequence& s = f.seqs[i];
    ASSERT_LE(q + s.lit_len, f.literals.size());
    out.insert(out.end(), f.literals.begin() + q, f.literals.begin() + q + s.lit_len);
    q += s.lit_len;
    if (s.match_len == 0) {
      ASSERT_EQ(i + 1, f.seqs.size());
      break;
    }
    ASSERT_GE(s.match_len, 4u);
    ASSERT_GE(s.offset, 1u);
    ASSERT_LE(s.offset, out.size());
    for (uint32_t k = 0; k < s.match_len; ++k) out.push_back(out[out.size() - s.offset]);
  }
  EXPECT_EQ(q, f.literals.size());
  ASSERT_EQ(out.size(), pos + len);
  EXPECT_TRUE(std::equal(out.begin() + pos, out.end(), buf.begin() + pos)) << "replay differs";
  for (uint64_t w : f.scratch.extras) EXPECT_LE(w >> 57, 57u);
}

TEST(DfastTables, LogsFromTheLength) {
  struct Case {
    size_t n;
    uint32_t lb, sb;
  } cases[] = {{0, 10, 10},          {1, 10, 10},         {511, 10, 10},       {512, 11, 11},
               {8191, 14, 14},       {8192, 15, 15},      {16384, 16, 16},     {32767, 16, 16},
               {32768, 17, 16},      {65536, 17, 16},     {size_t(1) << 40, 17, 16}};
  auto t = DfastTables::create();
  EXPECT_EQ(t->long_table.size(), size_t(1) << 17);
  EXPECT_EQ(t->short_table.size(), size_t(1) << 16);
  for (const auto& c : cases) {
    t->prepare(c.n);
    EXPECT_EQ(t->lb, c.lb) << c.n;
    EXPECT_EQ(t->sb, c.sb) << c.n;
  }
}

// A model of the tables: which positions were inserted, in which order.
struct Model {
  std::vector<uint32_t> lt, st;
  uint32_t lb, sb;
  Model(uint32_t lb_, uint32_t sb_) : lt(size_t(1) << lb_), st(size_t(1) << sb_), lb(lb_), sb(sb_) {}
  void put(const Bytes& b, size_t p, bool l, bool s) {
    uint64_t x;
    std::memcpy(&x, b.data() + p, 8);
    uint64_t hl = x * 0x9E3779B97F4A7C15ull, hs = x * 0xCF1BBCDCBB000000ull;
    if (l) lt[hl >> (64 - lb)] = uint32_t((hl >> (56 - lb)) & 255) << 24 | uint32_t(p & 0xFFFFFF);
    if (s) st[hs >> (64 - sb)] = uint32_t((hs >> (56 - sb)) & 255) << 24 | uint32_t(p & 0xFFFFFF);
  }
};

void expect_tables(const DfastTables& t, const Model& m) {
  EXPECT_TRUE(std::equal(m.lt.begin(), m.lt.end(), t.long_table.begin()));
  EXPECT_TRUE(std::equal(m.st.begin(), m.st.end(), t.short_table.begin()));
}

TEST(DfastTables, SeedRange) {
  Bytes buf = test::random_bytes(3000, 5);
  auto t = DfastTables::create();
  t->prepare(buf.size());
  // Fewer than 8 bytes: nothing.
  Bytes seven(buf.begin(), buf.begin() + 7);
  t->seed_range(seven.data(), seven.size(), 0, 7);
  expect_tables(*t, Model(t->lb, t->sb));
  // [100, 900) inserts 100 .. 892; the buffer ends at 900, so a read past it
  // would be caught by the sanitizers.
  Bytes head(buf.begin(), buf.begin() + 900);
  t->seed_range(head.data(), head.size(), 100, 900);
  Model m(t->lb, t->sb);
  for (size_t p = 100; p <= 892; ++p) m.put(buf, p, true, true);
  expect_tables(*t, m);
}

// On random data nothing matches: the finder visits pos, pos + 1, ... with
// one step for the first 256 misses, two for the next 256, and so on, and
// enters each visited position into both tables.
TEST(Dfast, MissStepsAndInsertions) {
  const size_t n = 1500;
  Bytes buf = test::random_bytes(n, 11);
  auto t = DfastTables::create();
  t->prepare(n);
  Found f = find(buf, 0, n, *t);
  ASSERT_EQ(f.seqs.size(), 1u);
  EXPECT_EQ(f.seqs[0].lit_len, n);
  EXPECT_EQ(f.literals, buf);
  Model m(t->lb, t->sb);
  std::vector<size_t> visited;
  uint32_t counter = 256;
  for (size_t i = 0; i < n - 9; i += counter >> 8, ++counter) visited.push_back(i);
  for (size_t p : visited) m.put(buf, p, true, true);
  expect_tables(*t, m);
  // 0..255 one apart, then 256, 258, ... up to 766, then three apart.
  EXPECT_EQ(visited[256], 256u);
  EXPECT_EQ(visited[257], 258u);
  EXPECT_EQ(visited[512] - visited[511], 2u);
  EXPECT_EQ(visited[513] - visited[512], 3u);
}

TEST(Dfast, ShortBlocksAreLiterals) {
  Bytes buf = test::bytes_of("aaaaaaaaaaaaaaaaaaaaaaaaaaaaa");
  auto t = DfastTables::create();
  for (size_t len : {0, 1, 9}) {
    t->prepare(buf.size());
    Found f = find(buf, 10, len, *t);
    ASSERT_EQ(f.seqs.size(), 1u) << len;
    EXPECT_EQ(f.seqs[0], (Sequence{uint32_t(len), 0, 0}));
    EXPECT_EQ(f.literals, Bytes(len, 'a'));
  }
}

TEST(Dfast, RunAtBufferStartIsARepeatMatch) {
  Bytes buf(100, 'a');
  auto t = DfastTables::create();
  t->prepare(buf.size());
  Found f = find(buf, 0, buf.size(), *t);
  ASSERT_EQ(f.seqs.size(), 2u);
  EXPECT_EQ(f.seqs[0], (Sequence{1, 99, 1}));
  EXPECT_EQ(f.scratch.of_codes[0], 0);  // rep1 with literals before it
  EXPECT_EQ(f.seqs[1], (Sequence{0, 0, 0}));  // the last match ends at the block end
  EXPECT_EQ(f.literals, Bytes{'a'});
}

TEST(Dfast, BlocksOfRealDataReplay) {
  Bytes text = test::system_text(600000);
  Bytes bin = test::system_binary(600000);
  Bytes mixed = test::random_bytes(200000, 2);
  mixed.insert(mixed.end(), text.begin(), text.begin() + 200000);
  mixed.insert(mixed.end(), mixed.begin(), mixed.begin() + 150000);
  for (const Bytes* buf : {&text, &bin, &mixed}) {
    auto t = DfastTables::create();
    t->prepare(buf->size());
    t->seed_range(buf->data(), buf->size(), 0, 100000);
    size_t pos = 100000;
    for (size_t len : {262144, 1000, 17, 262144}) {
      len = std::min(len, buf->size() - pos);
      Found f = find(*buf, pos, len, *t);
      check_block(*buf, pos, len, f);
      // Far fewer sequences than bytes: matches are found in history and block.
      if (len == 262144 && buf == &text) {
        EXPECT_LT(f.literals.size(), len / 2);
      }
      pos += len;
    }
  }
}

// A block cut inside a long repeat: the last match stops at the block end.
TEST(Dfast, MatchesStopAtTheBlockEnd) {
  Bytes buf = test::text_bytes(5000, 3);
  buf.insert(buf.end(), buf.begin(), buf.begin() + 5000);
  auto t = DfastTables::create();
  t->prepare(buf.size());
  t->seed_range(buf.data(), buf.size(), 0, 5000);
  Found f = find(buf, 5000, 3000, *t);
  check_block(buf, 5000, 3000, f);
  EXPECT_LE(f.seqs.size(), 3u);
}

TEST(Dfast, FarMatchesAreMergedAndCut) {
  // Random bytes, with [9.5 MiB, 9.5 MiB + 200000) a copy of the bytes 9 MiB
  // earlier: out of the tables' reach, known only as a long-distance match.
  const size_t off = 9u << 20, at = off + (512u << 10), len = 200000;
  Bytes buf = test::random_bytes(at + 262144 + 1000, 8);
  std::memcpy(buf.data() + at, buf.data() + at - off, len);
  ldm::Matches far;
  far.items.push_back({at + 10, len - 10, uint32_t(off)});
  auto t = DfastTables::create();
  t->prepare(buf.size());
  Found f = find(buf, at, 262144, *t, far);
  check_block(buf, at, 262144, f);
  // Found at the block's first position (the far match is extended back over
  // the 10 bytes), cut to 130 bytes, then continued as rep1.
  ASSERT_GE(f.seqs.size(), 3u);
  EXPECT_EQ(f.seqs[0], (Sequence{0, 130, uint32_t(off)}));
  EXPECT_GE(f.scratch.of_codes[0], 26);
  EXPECT_EQ(f.seqs[1].offset, off);
  EXPECT_LE(f.scratch.of_codes[1], 2);
  size_t covered = 0;
  for (const auto& s : f.seqs)
    if (s.offset == off) covered += s.match_len;
  EXPECT_EQ(covered, len);
  // Without the list the copy is not found.
  t->prepare(buf.size());
  Found g = find(buf, at, 262144, *t);
  check_block(buf, at, 262144, g);
  EXPECT_EQ(g.seqs.size(), 1u);
}

// Each block runs on a copy of the loop picked for it (common table logs or
// not, far matches in the block or not, repeat offsets that may reach before
// the buffer or not, block end below 8 MiB or not). Every copy must give what the general one gives: the
// same codes, literals and repeat offsets, and the same tables after it.
TEST(Dfast, SpecialisedCopiesEqualTheGeneralOne) {
  const Bytes text = test::system_text(700000);
  Bytes bin = test::system_binary(400000);
  Bytes small = test::text_bytes(20000, 4);  // table logs below 17 and 16
  // One far match, inside the second block of `bin`: the first and third
  // blocks have a far list that none of their positions can use. Another
  // in the last block of `small`.
  std::memcpy(bin.data() + 200000, bin.data() + 50000, 1000);
  ldm::Matches far;
  far.items.push_back({200000, 1000, 150000});
  std::memcpy(small.data() + 15000, small.data() + 5000, 100);
  ldm::Matches far_small;
  far_small.items.push_back({15000, 100, 10000});
  struct Case {
    const Bytes* buf;
    const ldm::Matches* far;
    std::vector<size_t> lens;
  } cases[] = {{&text, nullptr, {262144, 262144, 5, 100000}},
               {&bin, &far, {150000, 60000, 262144}},
               {&small, &far_small, {3, 9000, 11000}}};
  for (const Case& c : cases) {
    auto a = DfastTables::create(), b = DfastTables::create();
    a->prepare(c.buf->size());
    b->prepare(c.buf->size());
    const ldm::Matches none;
    const ldm::Matches& fl = c.far ? *c.far : none;
    size_t pos = 0;
    for (size_t len : c.lens) {
      len = std::min(len, c.buf->size() - pos);
      for (const Repeats start : {v7_encode::FIRST_REPEATS, Repeats{3, 1, 2}}) {
        SCOPED_TRACE(testing::Message() << "size " << c.buf->size() << " pos " << pos << " rep1 " << start[0]);
        Repeats ra = start, rb = start;
        v7_encode::Literals la, lb;
        EncScratch sa, sb;
        std::vector<Sequence> unused;
        v7_encode::find_sequences_dfast_far(c.buf->data(), c.buf->size(), pos, len, *a, fl, ra, unused, la, sa);
        v7_encode::find_sequences_dfast_general(c.buf->data(), c.buf->size(), pos, len, *b, fl, rb, lb, sb);
        EXPECT_EQ(ra, rb);
        EXPECT_TRUE(la == lb);
        EXPECT_TRUE(sa.ll_codes == sb.ll_codes && sa.ml_codes == sb.ml_codes && sa.of_codes == sb.of_codes &&
                    sa.extras == sb.extras);
        EXPECT_TRUE(a->slots == b->slots);
      }
      pos += len;
    }
  }
}

// Blocks past 8 MiB run on their own copies of the loop. The tables reach
// exactly 8388607 bytes back there: a copy of 32 bytes from that far is
// found, one from a byte further is not (only literals). Only the two source
// ranges are seeded, so nothing else in the tables competes with them.
TEST(Dfast, TablesReachExactlyTheWindow) {
  const size_t pos = (size_t(1) << 23) - 500, len = 3000;
  Bytes buf = test::random_bytes(pos + len + 100, 21);
  const size_t near_at = pos + 1000, far_at = pos + 2000;
  std::memcpy(buf.data() + near_at, buf.data() + near_at - 8388607, 32);
  std::memcpy(buf.data() + far_at, buf.data() + far_at - 8388608, 32);
  auto a = DfastTables::create(), b = DfastTables::create();
  for (DfastTables* t : {a.get(), b.get()}) {
    t->prepare(buf.size());
    t->seed_range(buf.data(), buf.size(), near_at - 8388607, near_at - 8388607 + 40);
    t->seed_range(buf.data(), buf.size(), far_at - 8388608, far_at - 8388608 + 40);
  }
  Found f = find(buf, pos, len, *a);
  check_block(buf, pos, len, f);
  size_t near_len = 0;
  for (const Sequence& s : f.seqs) {
    EXPECT_NE(s.offset, 8388608u);
    if (s.offset == 8388607) near_len += s.match_len;
  }
  EXPECT_GE(near_len, 32u);
  // The copy picked for this block gives what the general one gives.
  Repeats reps = v7_encode::FIRST_REPEATS;
  v7_encode::Literals lits;
  EncScratch scratch;
  v7_encode::find_sequences_dfast_general(buf.data(), buf.size(), pos, len, *b, {}, reps, lits, scratch);
  EXPECT_TRUE(decode_codes(scratch) == f.seqs);
  EXPECT_TRUE(a->slots == b->slots);
}

TEST(DfastDeathTest, Preconditions) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Bytes buf(300000, 'x');
  auto t = DfastTables::create();
  t->prepare(buf.size());
  EXPECT_DEATH(find(buf, 0, 262145, *t), "the extras packing relies on block_len <= MAX_BLOCK_SIZE");
  EXPECT_DEATH(find(buf, 200000, 100001, *t), "block past the input");
  EXPECT_DEATH(t->seed_range(buf.data(), 10, 0, 11), "seed range");
}

}  // namespace
}  // namespace vorl::dfast_test
