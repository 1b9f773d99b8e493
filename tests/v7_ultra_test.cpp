// Ultra level: parser prices and statistics, the optimal parse, split points,
// the splitting of over-long sequences, and the window driver through the
// real decoder (shapes, history, far repeats, a sequence over the extra-bit
// bound of a block, ultra against max on real text).
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>

#include "block.h"
#include "bt_finder.h"
#include "format.h"
#include "ldm.h"
#include "lib/dispatch.h"
#include "lib/max.h"
#include "lib/ultra.h"
#include "util/testutil.h"
#include "v7_format.h"
#include "v7_ultra.h"

namespace vorl::v7_ultra_test {
namespace {

using test::Bytes;
using v7_encode::Sequence;
namespace u = v7_ultra;

constexpr std::array<uint32_t, 256> NO_HINT{};
constexpr v7_encode::Repeats REPS = {1, 4, 8};

// ---------------------------------------------------------------- prices

TEST(UltraPrices, FromPriorsAlone) {
  const u::Prices p = u::Prices::of(u::Stats{}, NO_HINT);
  for (int b = 0; b < 256; ++b) EXPECT_EQ(p.price[u::LIT + b], 2176u);  // 8 bits + half a bit
  // -log2 of the smoothed prior probabilities, in 1/256 bit.
  EXPECT_EQ(p.price[u::LL + 0], 293u);
  EXPECT_EQ(p.price[u::LL + 1], 442u);
  EXPECT_EQ(p.price[u::LL + 3], 1144u);
  EXPECT_EQ(p.price[u::LL + 37], 2925u);
  EXPECT_EQ(p.price[u::ML + 0], 923u);
  EXPECT_EQ(p.price[u::ML + 2], 694u);
  EXPECT_EQ(p.price[u::OF + 0], 754u);
  EXPECT_EQ(p.price[u::OF + 3], 2219u);
  EXPECT_EQ(p.price[u::OF + 29], 1720u);
  // Lengths and offsets add their extra bits.
  EXPECT_EQ(p.lit_len_cost(0), 293u);
  EXPECT_EQ(p.lit_len_cost(100), p.price[u::LL + 25] + 6 * 256u);      // code 25: 64..127
  EXPECT_EQ(p.match_len_cost(1000), p.price[u::ML + 45] + 9 * 256u);   // code 45: 515..1026
  EXPECT_EQ(p.new_offset_cost(1u << 20), p.price[u::OF + 23] + 20 * 256u);
}

TEST(UltraPrices, FloorsAndTheLiteralHint) {
  u::Stats s;
  s.counts[u::LIT + 'a'] = 1000000;
  s.counts[u::OF + 0] = 1000000;
  std::array<uint32_t, 256> hint{};
  hint['z'] = 5000;
  const u::Prices p = u::Prices::of(s, hint);
  EXPECT_EQ(p.literal('a'), 384u);  // one bit at least, plus half a bit
  EXPECT_EQ(p.price[u::OF + 0], 256u);
  EXPECT_GT(p.literal('z'), p.literal('a'));  // the hint is ignored once any literal is counted
  EXPECT_EQ(p.literal('z'), p.literal('y'));
  // Without literal counts the hint decides.
  const u::Prices q = u::Prices::of(u::Stats{}, hint);
  EXPECT_EQ(q.literal('z'), 384u);
  EXPECT_GT(q.literal('y'), q.literal('z'));
}

TEST(UltraPrices, StatsClassifyRepeatsAndCountTheTail) {
  const Bytes lits = {'a', 'b', 'b'};
  const std::vector<Sequence> seqs = {{1, 5, 4},    // rep2 -> code 1, reps (4, 1, 8)
                                      {0, 4, 8},    // rep3 -> code 2, reps (8, 4, 1)
                                      {1, 3, 100},  // new  -> code 3 + 6, reps (100, 8, 4)
                                      {0, 3, 100},  // rep1 -> code 0 (no rotation here)
                                      {1, 0, 0}};   // tail: literal-length code only
  const u::Stats s = u::Stats::of(seqs, lits, REPS);
  EXPECT_EQ(s.counts[u::LIT + 'a'], 1u);
  EXPECT_EQ(s.counts[u::LIT + 'b'], 2u);
  EXPECT_EQ(s.counts[u::LL + 0], 2u);
  EXPECT_EQ(s.counts[u::LL + 1], 3u);
  EXPECT_EQ(s.counts[u::OF + 0], 1u);
  EXPECT_EQ(s.counts[u::OF + 1], 1u);
  EXPECT_EQ(s.counts[u::OF + 2], 1u);
  EXPECT_EQ(s.counts[u::OF + 9], 1u);
  uint32_t ml = 0;
  for (size_t i = u::ML; i < u::OF; ++i) ml += s.counts[i];
  EXPECT_EQ(ml, 4u);
  // add_stats counts every offset as new.
  u::Stats blind;
  u::add_stats(blind, seqs, lits);
  EXPECT_EQ(blind.counts[u::OF + 0], 0u);
  EXPECT_EQ(blind.counts[u::OF + 3 + 2], 1u);  // 4
  EXPECT_EQ(blind.counts[u::OF + 3 + 3], 1u);  // 8
  EXPECT_EQ(blind.counts[u::OF + 3 + 6], 2u);  // 100 twice
}

TEST(UltraPrices, StatsCost) {
  u::Stats s;
  EXPECT_EQ(u::stats_cost(s), 0u);
  s.counts[u::LIT + 1] = 1;
  s.counts[u::LIT + 2] = 1;
  EXPECT_EQ(u::stats_cost(s), 2u * 65536);  // two symbols, one bit each
  s.counts[u::LL + 0] = 7;                  // a lone symbol costs nothing
  EXPECT_EQ(u::stats_cost(s), 2u * 65536);
  s.counts[u::OF + 4] = 2;
  s.counts[u::OF + 5] = 1;
  s.counts[u::OF + 6] = 1;  // 2 x 1 bit + 2 x 2 bits
  EXPECT_EQ(u::stats_cost(s), 8u * 65536);
}

// ---------------------------------------------------------------- parse

struct Parsed {
  std::vector<Sequence> seqs;
  Bytes lits;
};

// Parses data window by window from `from` with one state, as the driver does.
std::vector<Parsed> parse_windows(const Bytes& data, size_t from, const ldm::Matches& far = {}) {
  auto st = UltraState::create();
  st->clear(data.size());
  st->cursor = from > 8388608 ? from - 8388608 : 0;
  std::vector<Parsed> out;
  for (size_t pos = from; pos < data.size();) {
    const size_t w = std::min<size_t>(data.size() - pos, 262144);
    Parsed p;
    u::find_sequences_ultra_far(data.data(), data.size(), pos, w, *st, REPS, far, p.seqs, p.lits);
    out.push_back(std::move(p));
    pos += w;
  }
  return out;
}

// Rebuilds a window from its parse (matches may reach before the window).
Bytes rebuild(const Bytes& data, size_t start, const Parsed& p) {
  Bytes out(data.begin(), data.begin() + start);
  size_t li = 0;
  for (const Sequence& q : p.seqs) {
    out.insert(out.end(), p.lits.begin() + li, p.lits.begin() + li + q.lit_len);
    li += q.lit_len;
    for (uint32_t k = 0; k < q.match_len; ++k) out.push_back(out[out.size() - q.offset]);
  }
  EXPECT_EQ(li, p.lits.size());
  return Bytes(out.begin() + start, out.end());
}

TEST(UltraParse, ZerosAreOneRepeatMatch) {
  const auto parsed = parse_windows(Bytes(4096, 0), 0);
  ASSERT_EQ(parsed.size(), 1u);
  EXPECT_EQ(parsed[0].seqs, (std::vector<Sequence>{{1, 4095, 1}, {0, 0, 0}}));
  EXPECT_EQ(parsed[0].lits, Bytes{0});
}

TEST(UltraParse, TinyWindowsAreLiterals) {
  for (size_t n : {1, 2}) {
    const Bytes in(n, 'a');
    const auto parsed = parse_windows(in, 0);
    EXPECT_EQ(parsed[0].seqs, (std::vector<Sequence>{{uint32_t(n), 0, 0}}));
    EXPECT_EQ(parsed[0].lits, in);
  }
}

TEST(UltraParse, WindowsRebuildTheirBytes) {
  Bytes text = test::text_bytes(400000, 5), bin = test::system_binary(300000);
  for (const Bytes* in : {&text, &bin}) {
    const size_t from = 70000;  // history before the first window
    const auto parsed = parse_windows(*in, from);
    size_t pos = from;
    for (const Parsed& p : parsed) {
      ASSERT_EQ(p.seqs.back().match_len, 0u);
      const Bytes back = rebuild(*in, pos, p);
      ASSERT_TRUE(std::equal(back.begin(), back.end(), in->begin() + pos)) << pos;
      for (const Sequence& q : p.seqs) {
        if (q.match_len) {
          EXPECT_GE(q.match_len, 3u);
        }
      }
      pos += back.size();
    }
    EXPECT_EQ(pos, in->size());
  }
}

// A far match of 8 MiB or more is taken 130 bytes at a time; the repeat
// offset then carries the rest.
TEST(UltraParse, FarMatchesAreCut) {
  Bytes in(9000000, 0);
  Bytes noise = test::random_bytes(20000, 5);
  std::copy(noise.begin(), noise.end(), in.begin() + 100);
  std::copy(noise.begin(), noise.end(), in.begin() + 100 + 8500000);
  const ldm::Matches far = ldm::Matches::find(in.data(), in.size(), false);
  ASSERT_FALSE(far.empty());
  const size_t start = 8500000;
  auto st = UltraState::create();
  st->clear(in.size());
  st->cursor = start - 8388608;
  Parsed p;
  u::find_sequences_ultra_far(in.data(), in.size(), start, 262144, *st, REPS, far, p.seqs, p.lits);
  bool saw_far = false;
  for (size_t i = 0; i < p.seqs.size(); ++i) {
    if (p.seqs[i].offset == 8500000 && p.seqs[i].match_len) {
      if (!saw_far) {
        EXPECT_LE(p.seqs[i].match_len, 130u);
        ASSERT_LT(i + 1, p.seqs.size());
        EXPECT_EQ(p.seqs[i + 1].offset, 8500000u);
        EXPECT_EQ(p.seqs[i + 1].lit_len, 0u);
      }
      saw_far = true;
    }
  }
  EXPECT_TRUE(saw_far);
  const Bytes back = rebuild(in, start, p);
  EXPECT_TRUE(std::equal(back.begin(), back.end(), in.begin() + start));
}

// ---------------------------------------------------------------- split points

// n sequences of (lit_len literals drawn by `pick`, match_len at offset 64).
void add_part(std::vector<Sequence>& seqs, Bytes& lits, size_t n, uint32_t lit_len, uint32_t match_len,
              const std::function<uint8_t(size_t)>& pick) {
  for (size_t i = 0; i < n; ++i) {
    seqs.push_back({lit_len, match_len, 64});
    for (uint32_t k = 0; k < lit_len; ++k) lits.push_back(pick(lits.size()));
  }
}

TEST(UltraSplit, CutsWhereTheStatisticsChange) {
  std::mt19937 rng(3);
  auto low = [&](size_t) { return uint8_t(rng() % 16); };
  auto high = [&](size_t) { return uint8_t(128 + rng() % 128); };
  std::vector<Sequence> seqs;
  Bytes lits;
  add_part(seqs, lits, 768, 40, 100, low);   // 768 sequences, 107520 bytes
  add_part(seqs, lits, 768, 40, 100, high);
  seqs.push_back({0, 0, 0});
  EXPECT_EQ(u::split_points(seqs, lits), (std::vector<size_t>{768}));

  // Uniform content: nothing saves 12256 bits.
  std::vector<Sequence> flat;
  Bytes flat_lits;
  add_part(flat, flat_lits, 1536, 40, 100, low);
  EXPECT_TRUE(u::split_points(flat, flat_lits).empty());
}

TEST(UltraSplit, MinimumSizes) {
  std::mt19937 rng(4);
  auto low = [&](size_t) { return uint8_t(rng() % 16); };
  auto high = [&](size_t) { return uint8_t(128 + rng() % 128); };
  struct Case {
    size_t left, right;  // sequences of 40 literals + 100 matched bytes (140 raw) on each side
    uint32_t match_len;
    std::vector<size_t> cuts;
  };
  const Case cases[] = {
      {255, 255, 300, {}},     // 510 + tail: fewer than 512 sequences
      {256, 256, 300, {256}},  // 340 raw bytes a sequence
      {256, 255, 300, {256}},  // the tail makes 256 on the right
      {256, 300, 10, {}},      // 50 bytes a sequence: below 96 KiB in all
  };
  for (const Case& c : cases) {
    std::vector<Sequence> seqs;
    Bytes lits;
    add_part(seqs, lits, c.left, 40, c.match_len, low);
    add_part(seqs, lits, c.right, 40, c.match_len, high);
    seqs.push_back({0, 0, 0});
    EXPECT_EQ(u::split_points(seqs, lits), c.cuts) << c.left << " " << c.right;
  }
  // Cuts only at multiples of 256 sequences from the range start.
  {
    std::vector<Sequence> seqs;
    Bytes lits;
    add_part(seqs, lits, 352, 40, 300, low);
    add_part(seqs, lits, 352, 40, 300, high);
    seqs.push_back({0, 0, 0});
    const auto cuts = u::split_points(seqs, lits);
    ASSERT_EQ(cuts.size(), 1u);
    EXPECT_EQ(cuts[0] % 256, 0u);
  }
  // Every side keeps 49152 raw bytes: 256 sequences of 150 bytes on the left
  // are 38400, so the cut falls at 512 (76800 bytes).
  std::vector<Sequence> seqs;
  Bytes lits;
  add_part(seqs, lits, 256, 50, 100, low);
  add_part(seqs, lits, 256, 50, 100, low);
  add_part(seqs, lits, 512, 50, 100, high);
  seqs.push_back({0, 0, 0});
  EXPECT_EQ(u::split_points(seqs, lits), (std::vector<size_t>{512}));
  for (size_t c : u::split_points(seqs, lits)) {
    uint64_t left = 0, right = 0;
    for (size_t i = 0; i < seqs.size(); ++i) (i < c ? left : right) += seqs[i].lit_len + seqs[i].match_len;
    EXPECT_GE(left, 49152u);
    EXPECT_GE(right, 49152u);
  }
}

TEST(UltraSplit, CutsAreSortedAndInside) {
  std::mt19937 rng(5);
  std::vector<Sequence> seqs;
  Bytes lits;
  // Four parts with different literal alphabets: cuts come from nested ranges.
  for (int part = 0; part < 4; ++part)
    add_part(seqs, lits, 512, 40, 60, [&](size_t) { return uint8_t(part * 64 + rng() % (8 << part)); });
  seqs.push_back({0, 0, 0});
  const auto cuts = u::split_points(seqs, lits);
  EXPECT_EQ(cuts, (std::vector<size_t>{512, 1024, 1536}));
}

// ---------------------------------------------------------------- over-long sequences

TEST(UltraBlocks, OverLongSequenceIsSplit) {
  const uint32_t far = 1u << 26;
  // LL 65536 (16 bits) + ML 65540 (16 bits) + a new offset of 2^26 (26 bits) = 58.
  const std::vector<Sequence> seg = {{65536, 65540, far}, {5, 10, far}, {0, 0, 0}};
  std::vector<Sequence> out;
  EXPECT_EQ(u::append_block_sequences(seg, out), 1u);
  EXPECT_EQ(out, (std::vector<Sequence>{{65536, 130, far}, {0, 65410, far}, {5, 10, far}, {0, 0, 0}}));
  // One bit less fits: left alone.
  const std::vector<Sequence> fits = {{32768, 65540, far}, {0, 0, 0}};
  out.clear();
  EXPECT_EQ(u::append_block_sequences(fits, out), 0u);
  EXPECT_EQ(out, fits);
  // The same lengths as a repeat carry no offset bits.
  const std::vector<Sequence> rep = {{65536, 65540, 4}, {0, 0, 0}};
  out.clear();
  EXPECT_EQ(u::append_block_sequences(rep, out), 0u);
}

// ---------------------------------------------------------------- driver

Bytes ultra_of(const Bytes& in) {
  Bytes out;
  compress_ultra_from(in, 0, 0, true, out);
  return out;
}

using test::restore;

struct UltraBlock {
  uint16_t flags, version;
  uint32_t raw_len, seq_count, lit_count;
};

std::vector<UltraBlock> ultra_blocks(const Bytes& stream) {
  std::vector<UltraBlock> blocks;
  for (BlockWalk walk(stream); !walk.at_end();) {
    auto b = walk.next();
    if (!b.ok()) {
      ADD_FAILURE() << "bad header at " << walk.pos();
      break;
    }
    const format::BlockHeader* h = &b->header;
    blocks.push_back({h->flags, h->version, h->raw_len, h->seq_count, h->lit_count});
  }
  return blocks;
}

Bytes ultra_runs(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>((i / 1000) % 3 == 0 ? 'x' : (i / 1000) % 7);
  return b;
}

TEST(UltraRoundTrip, TableOfShapes) {
  const Bytes text = test::system_text(300000), binary = test::system_binary(300000),
              noise = test::random_bytes(300000, 3), words = test::text_bytes(300000, 7), run = ultra_runs(300000);
  const size_t sizes[] = {0, 1, 2, 3, 4, 9, 100, 65536, 262144, 262145};
  for (const Bytes* kind : {&text, &binary, &noise, &words, &run}) {
    for (size_t n : sizes) {
      const Bytes in(kind->begin(), kind->begin() + n);
      const Bytes c = ultra_of(in);
      if (n == 0) {
        EXPECT_TRUE(c.empty());
      }
      EXPECT_EQ(restore(c, n), in) << n;
      const auto blocks = ultra_blocks(c);
      for (size_t i = 0; i < blocks.size(); ++i) {
        EXPECT_EQ(blocks[i].flags & 0x02, i == 0 ? 0x02 : 0) << i;
        EXPECT_LE(blocks[i].raw_len, 262144u);
      }
    }
  }
  // Random data: every block raw.
  for (const auto& b : ultra_blocks(ultra_of(noise))) EXPECT_EQ(b.version, 6);
}

TEST(UltraRoundTrip, HistoryBeforeTheStart) {
  Bytes src = test::text_bytes(200000, 11);
  src.insert(src.end(), src.begin() + 1000, src.begin() + 21000);
  for (size_t from : {size_t(100000), src.size() - 3, src.size()}) {
    Bytes out;
    compress_ultra_from(src, from, 0, true, out);
    if (from == src.size()) {
      EXPECT_TRUE(out.empty());
      continue;
    }
    Bytes back(src.size() - from);
    auto r = decompress_sequential_impl(out, back.data(), back.size(), std::span<const uint8_t>(src.data(), from));
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_TRUE(std::equal(back.begin(), back.end(), src.begin() + from)) << from;
  }
  // The tail repeats the history. The first window's trial parse re-links
  // the history's tree nodes and its undo does not restore them, so part of
  // the history is lost to the second parse: cheaper than alone, but not
  // the single match the max level finds.
  Bytes with, alone;
  compress_ultra_from(src, 200000, 0, true, with);
  compress_ultra_from(Bytes(src.begin() + 200000, src.end()), 0, 0, true, alone);
  EXPECT_LT(with.size(), alone.size());
}

// Far repeats beyond the tree's window reach through the long-distance
// matches; the whole input is one unit.
TEST(UltraRoundTrip, FarRepeats) {
  const Bytes body = test::random_bytes(100000, 12);
  Bytes in = body;
  in.resize(in.size() + 9000000, 0);
  in.insert(in.end(), body.begin(), body.end());
  const Bytes c = ultra_of(in);
  EXPECT_EQ(restore(c, in.size()), in);
  Bytes alone;
  compress_ultra_from(body, 0, 0, true, alone);
  EXPECT_LT(c.size(), alone.size() + 20000);  // the repeat costs little
}

// De Bruijn sequence B(64, 3): every 3-symbol string once, so literals drawn
// from it never match each other.
std::vector<uint8_t> de_bruijn_64_3() {
  std::vector<uint8_t> seq, a(4 * 3, 0);
  std::function<void(int, int)> db = [&](int t, int p) {
    if (t > 3) {
      if (3 % p == 0)
        for (int j = 1; j <= p; ++j) seq.push_back(a[j]);
      return;
    }
    a[t] = a[t - p];
    db(t + 1, p);
    for (int j = a[t - p] + 1; j < 64; ++j) {
      a[t] = uint8_t(j);
      db(t + 1, t);
    }
  };
  db(1, 1);
  return seq;
}

// A window whose cut separates a far match from the repeat that continues
// it: the block after the cut codes that offset as new (26 bits) with 16-bit
// literal and match lengths, over the 57 bits a block's sequence may carry.
TEST(UltraBlocks, SequenceOverTheBoundIsSplit) {
  constexpr size_t W = 262144, D = size_t(1) << 26, special = D + W;
  Bytes in(special + W, 0);
  std::mt19937 rng(9);
  for (size_t i = W; i < 2 * W; ++i) in[i] = uint8_t(1 + rng() % 127);  // what the window repeats at D
  const std::vector<uint8_t> db = de_bruijn_64_3();
  size_t p = special, a_at = 0, b_at = 0;
  auto match = [&](size_t m) {
    for (size_t k = 0; k < m; ++k, ++p) in[p] = in[p - D];
  };
  auto lits = [&](size_t l, uint8_t base, size_t& at) {
    for (size_t k = 0; k < l; ++k) in[p++] = uint8_t(base + db[at++]);
  };
  match(4096);  // a long-distance match, then the repeat offset: 2 sequences
  for (int k = 0; k < 254; ++k) {  // 254 more: the cut at 256 sequences
    lits(100, 0x80, a_at);
    match(100);
  }
  lits(65536, 0xC0, b_at);
  match(65540);
  while (p + 198 <= in.size()) {
    lits(100, 0xC0, b_at);
    match(98);
  }
  lits(in.size() - p, 0xC0, b_at);

  // The parse and the cut are as planned. Only the special window is
  // coded; the zeros before it are history (their last 8 MiB entered into
  // the tree), the bytes it repeats lie 64 MiB back.
  const ldm::Matches far = ldm::Matches::find(in.data(), in.size(), false);
  const auto parsed = parse_windows(in, special, far);
  ASSERT_EQ(parsed.size(), 1u);
  const Parsed& win = parsed[0];
  ASSERT_GT(win.seqs.size(), 257u);
  EXPECT_EQ(win.seqs[1].offset, D);
  EXPECT_EQ(win.seqs[256], (Sequence{65536, 65540, uint32_t(D)}));
  ASSERT_EQ(u::split_points(win.seqs, win.lits), (std::vector<size_t>{256}));
  std::vector<Sequence> block;
  EXPECT_EQ(u::append_block_sequences(std::span<const Sequence>(win.seqs).subspan(256), block), 1u);

  // The driver codes it, and the real decoder restores it.
  Bytes c;
  compress_ultra_from(in, special, 0, true, c);
  Bytes back(W);
  auto r = decompress_sequential_impl(c, back.data(), back.size(), std::span<const uint8_t>(in.data(), special));
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_TRUE(std::equal(back.begin(), back.end(), in.begin() + special));
  // The block after the cut counts the extra sequence.
  const auto blocks = ultra_blocks(c);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[1].version, 9);
  EXPECT_EQ(blocks[1].seq_count, win.seqs.size() - 256 + 1);
}

// Ultra beats max on real text.
TEST(UltraRoundTrip, BetterThanMaxOnText) {
  for (const Bytes& in : {test::read_file("/usr/share/common-licenses/GPL-3"), test::system_text(400000)}) {
    if (in.empty()) continue;
    Bytes mx;
    compress_max_from(in, 0, 0, false, false, mx);
    const Bytes ul = ultra_of(in);
    EXPECT_LT(ul.size(), mx.size());
    EXPECT_EQ(restore(ul, in.size()), in);
  }
}

TEST(UltraEntry, MaxDriverTakesTheUltraPath) {
  const Bytes in = test::system_text(100000);
  Bytes via;
  compress_max_from(in, 0, 0, true, true, via);
  EXPECT_EQ(via, ultra_of(in));
}

TEST(UltraEntry, PartSetGivesTheOwnPath) {
  const Bytes in = test::system_text(100000);
  Bytes direct = ultra_of(in), entry, parallel;
  compress_into_ultra(in, entry);
  EXPECT_EQ(entry, direct);  // not a container: the own path
  compress_parallel_into_ultra(in, parallel);
  EXPECT_EQ(parallel, direct);  // below one chunk: one call on this thread
}

// ---------------------------------------------------------------- pinned output

// The parse is fixed by the finder's walks, so any change in how they are
// computed must leave the compressed bytes as they are: CRC-32C and size of
// the ultra output over headers, a binary and built long repeats.
Bytes include_headers(size_t n) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator("/usr/include"))
    if (e.is_regular_file() && e.path().extension() == ".h") names.push_back(e.path().string());
  std::sort(names.begin(), names.end());
  Bytes all;
  for (const std::string& name : names) {
    const Bytes f = test::read_file(name);
    all.insert(all.end(), f.begin(), f.end());
    if (all.size() >= n) break;
  }
  if (all.size() > n) all.resize(n);
  return all;
}

// Repeats at many distances and of many lengths: a long block of text copied
// whole at a distance, copied again with sparse edits, a zero run, a short
// period and the start of the input again at the end.
Bytes long_repeats() {
  const Bytes text = test::text_bytes(150000, 21), noise = test::random_bytes(60000, 22);
  Bytes in = text;
  in.insert(in.end(), noise.begin(), noise.end());
  in.insert(in.end(), text.begin(), text.end());
  Bytes edited = text;
  for (size_t i = 0; i < edited.size(); i += 9001) edited[i] ^= 0x20;
  in.insert(in.end(), edited.begin(), edited.end());
  in.resize(in.size() + 70000, 0);
  for (size_t i = 0; i < 50000; ++i) in.push_back(uint8_t("abc"[i % 3]));
  in.insert(in.end(), in.begin(), in.begin() + 100000);
  return in;
}

TEST(UltraOutput, PinnedChecksums) {
  struct Case {
    const char* name;
    Bytes in;
    uint32_t input_crc;  // 0: built here, always the same
    uint32_t crc;
    size_t size;
  };
  const Case cases[] = {
      {"headers", include_headers(1 << 20), 0x169a58f9u, 0x96d2506au, 193427},
      {"cmake", test::system_binary(1 << 20), 0x20bf4c64u, 0x82c577a2u, 300725},
      {"repeats", long_repeats(), 0, 0xaa030d36u, 92090},
  };
  for (const Case& c : cases) {
    if (c.input_crc != 0 && format::crc32c(c.in) != c.input_crc) {
      std::printf("pinned output: %s differs on this machine, skipped\n", c.name);
      continue;
    }
    const Bytes u = ultra_of(c.in);
    EXPECT_EQ(format::crc32c(u), c.crc) << c.name;
    EXPECT_EQ(u.size(), c.size) << c.name;
  }
}

}  // namespace
}  // namespace vorl::v7_ultra_test
