// The residual coder: exact bytes and model states, the clamped split, the
// shared header tree, reading past the end, and random round trips.
#include "reflate/coder.h"

#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "reflate/zlib.h"

namespace vorl::reflate::coder::reflate_coder_test {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(ReflateCoderTest, ExactBytes) {
  EXPECT_EQ(Encoder().finish(), Bytes{0xFF});
  // One bit at probability 1/2: the split is 65535 x 32768 = 0x7FFF8000; a 1
  // keeps [0, 0x7FFF8000] and finishes with 7F, a 0 keeps [0x7FFF8001, max]
  // and finishes with FF.
  for (auto [bit, want] : {std::pair{1u, Bytes{0x7F}}, std::pair{0u, Bytes{0xFF}}}) {
    Encoder e;
    Bit m;
    e.bit(m, bit);
    EXPECT_EQ(std::move(e).finish(), want) << bit;
  }
  // Adaptation: shift count + 1 (at most 7), count saturating at 7.
  Bit m;
  Encoder e;
  e.bit(m, 1);
  EXPECT_EQ(m, (Bit{49151, 1}));
  e.bit(m, 0);
  EXPECT_EQ(m, (Bit{36864, 2}));
  Bit biased{65000, 4};
  for (uint16_t want : {65016, 65024, 65027}) {  // shifts 5, 6, then 7
    e.bit(biased, 1);
    EXPECT_EQ(biased.probability, want);
  }
  EXPECT_EQ(biased.count, 7);
}

TEST(ReflateCoderTest, CountCodes) {
  // 0: a 0 with [0]; 1: 1 ([0]) and 0 ([1]); 2: 1, 1, 0 ([0], [1], [2]) and
  // bit 0 of the value with [32]. A fresh model goes to 49151 after a 1 and
  // 16384 after a 0.
  const Bit one{49151, 1}, zero{16384, 1};
  struct Case {
    uint32_t value;
    std::vector<std::pair<size_t, Bit>> touched;
  } cases[] = {
      {0, {{0, zero}}},
      {1, {{0, one}, {1, zero}}},
      {2, {{0, one}, {1, one}, {2, zero}, {32, zero}}},
      {5, {{0, one}, {1, one}, {2, one}, {3, zero}, {33, zero}, {32, one}}},
  };
  for (const Case& c : cases) {
    CountModel m{};
    Encoder e;
    e.count(m, c.value);
    CountModel want{};
    for (auto [i, b] : c.touched) want[i] = b;
    EXPECT_EQ(m, want) << c.value;
    const Bytes r = std::move(e).finish();
    CountModel d{};
    Decoder dec(r);
    EXPECT_EQ(dec.count(d), c.value);
    EXPECT_EQ(d, want);
  }
}

// Probabilities of 65535 and 1 split the interval as 65504 and 32 do, and
// keep adapting from their own value.
TEST(ReflateCoderTest, ClampedSplit) {
  std::mt19937 rng(3);
  for (auto [edge, clamped] : {std::pair<uint16_t, uint16_t>{65535, 65504}, {1, 32}}) {
    Encoder a, b;
    for (int i = 0; i < 200; ++i) {
      Bit ma{edge, 7}, mb{clamped, 7};
      const unsigned bit = rng() & 1;
      a.bit(ma, bit);
      b.bit(mb, bit);
    }
    EXPECT_EQ(std::move(a).finish(), std::move(b).finish()) << edge;
  }
  Encoder e;
  Bit top{65535, 7};
  e.bit(top, 1);
  EXPECT_EQ(top.probability, 65535);
  e.bit(top, 0);
  EXPECT_EQ(top.probability, 65535 - 511);
  Bit bottom{1, 7};
  e.bit(bottom, 0);
  EXPECT_EQ(bottom.probability, 1);
  e.bit(bottom, 1);
  EXPECT_EQ(bottom.probability, 1 + 511);
}

// The 3-level tree of a header's last-byte bits walks nodes 1 to 7 of the
// same array as the 8-level byte trees.
TEST(ReflateCoderTest, SharedHeaderTree) {
  zlib::Models m;
  Encoder e;
  e.tree(m.header_tree, 3, 5);     // 1 0 1
  e.tree(m.header_tree, 8, 0xA5);  // 1 0 1 0 0 1 0 1
  EXPECT_EQ(m.header_tree[1], (Bit{53247, 2}));  // 1, then 1 again
  EXPECT_EQ(m.header_tree[3].count, 2);         // after 1: a 0, twice
  EXPECT_EQ(m.header_tree[6].count, 2);         // after 1 0: a 1, twice
  EXPECT_EQ(m.header_tree[13].count, 1);        // the byte walks on below node 7
  EXPECT_EQ(m.header_tree[2].count, 0);
  const Bytes r = std::move(e).finish();
  zlib::Models d;
  Decoder dec(r);
  EXPECT_EQ(dec.tree(d.header_tree, 3), 5u);
  EXPECT_EQ(dec.tree(d.header_tree, 8), 0xA5u);
  EXPECT_EQ(d.header_tree, m.header_tree);
}

TEST(ReflateCoderTest, ShortResiduals) {
  // An empty residual decodes every bit as 1, whatever the model; a count
  // then reads 32 ones and gives 2^32 - 1.
  Decoder empty(Bytes{});
  Bit m{};
  Bit low{1, 7};
  for (int i = 0; i < 200; ++i) EXPECT_EQ(empty.bit(i % 2 ? m : low), 1u) << i;
  CountModel cm{};
  Decoder all_ones(Bytes{});
  EXPECT_EQ(all_ones.count(cm), 0xFFFFFFFFu);
  // A short residual reads as if zeros followed.
  const Bytes shorter = {0x12, 0x34}, padded = {0x12, 0x34, 0, 0, 0, 0, 0, 0, 0, 0};
  Decoder a(shorter), b(padded);
  std::vector<Bit> ma(8), mb(8);
  for (int i = 0; i < 300; ++i) ASSERT_EQ(a.bit(ma[i % 8]), b.bit(mb[i % 8])) << i;
}

TEST(ReflateCoderTest, InitialModels) {
  const zlib::Models m;
  const Bit biased{65000, 4}, half{32768, 0};
  EXPECT_EQ(m.hit[0], biased);
  EXPECT_EQ(m.hit[1], biased);
  EXPECT_EQ(m.is_match[0], half);
  EXPECT_EQ(m.is_match[1], half);
  EXPECT_EQ(m.same_length, half);
  EXPECT_EQ(m.same_distance, half);
  EXPECT_EQ(m.by_hops, half);
  EXPECT_EQ(m.final_flag, biased);
  EXPECT_EQ(m.stored, (Bit{536, 4}));
  EXPECT_EQ(m.full_count, biased);
  EXPECT_EQ(m.block_type, biased);
  EXPECT_EQ(m.same_header, biased);
  for (const CountModel* c : {&m.hops, &m.stored_length, &m.token_count, &m.header_length})
    for (const Bit& b : *c) EXPECT_EQ(b, half);
  EXPECT_EQ(m.length_tree, std::vector<Bit>(512, half));
  EXPECT_EQ(m.distance_tree(), std::vector<Bit>(65536, half));
  EXPECT_EQ(m.header_tree, std::vector<Bit>(256, half));
}

// Random sequences of bits with random models, trees of 1 to 16 levels and
// counts up to 2^31 - 1 decode to what was coded, and both sides end with the
// same models.
TEST(ReflateCoderTest, RandomRoundTrips) {
#ifdef VORL_SANITIZE
  const int runs = 40;
#else
  const int runs = 300;
#endif
  for (int run = 0; run < runs; ++run) {
    std::mt19937_64 rng(run);
    struct Op {
      int kind;  // 0 bit, 1 tree, 2 count
      unsigned model;
      unsigned n;
      uint32_t value;
    };
    std::vector<Op> ops(1 + rng() % 3000);
    const unsigned bias = rng() % 4;  // how skewed the bits are
    for (Op& op : ops) {
      op.kind = rng() % 3;
      op.model = rng() % 6;
      if (op.kind == 0) op.value = (rng() % 8) < 4 + bias;
      if (op.kind == 1) {
        op.n = 1 + rng() % 16;
        op.value = static_cast<uint32_t>(rng()) & ((1u << op.n) - 1);
      }
      if (op.kind == 2) op.value = static_cast<uint32_t>(rng() >> (33 + rng() % 31));
    }
    std::vector<Bit> bits(6), tree(1 << 16);
    std::array<CountModel, 6> counts{};
    for (Bit& b : bits) b = Bit{static_cast<uint16_t>(1 + rng() % 65535), static_cast<uint8_t>(rng() % 8)};
    auto dbits = bits;
    auto dtree = tree;
    auto dcounts = counts;
    Encoder e;
    for (const Op& op : ops) {
      if (op.kind == 0) e.bit(bits[op.model], op.value);
      if (op.kind == 1) e.tree(tree, op.n, op.value);
      if (op.kind == 2) e.count(counts[op.model], op.value);
    }
    const Bytes r = std::move(e).finish();
    Decoder d(r);
    for (size_t i = 0; i < ops.size(); ++i) {
      const Op& op = ops[i];
      uint32_t v = 0;
      if (op.kind == 0) v = d.bit(dbits[op.model]);
      if (op.kind == 1) v = d.tree(dtree, op.n);
      if (op.kind == 2) v = d.count(dcounts[op.model]);
      ASSERT_EQ(v, op.value) << "run " << run << " op " << i;
    }
    // The encoder's own residual is never read beyond the look-ahead.
    EXPECT_FALSE(d.overran()) << "run " << run;
    EXPECT_EQ(dbits, bits);
    EXPECT_EQ(dtree, tree);
    EXPECT_EQ(dcounts, counts);
  }
}

// A cut residual: the decoder says it ran past the end after a bounded number
// of further bits, while the encoder's whole residual (1 to 4 final bytes)
// never makes it read more than three zero bytes.
TEST(ReflateCoderTest, CutResidualRunsOut) {
  EXPECT_TRUE(Decoder(Bytes{}).overran());  // four bytes read, none there
  EXPECT_FALSE(Decoder(Bytes{0}).overran());
  for (int run = 0; run < 20; ++run) {
    std::mt19937_64 rng(100 + run);
    std::vector<Bit> bits(4);
    std::vector<unsigned> coded(4000);
    Encoder e;
    for (unsigned& b : coded) {
      b = rng() % 5 == 0;
      e.bit(bits[rng() % 4], b);
    }
    const Bytes r = std::move(e).finish();
    const Bytes head(r.begin(), r.begin() + static_cast<ptrdiff_t>(r.size() * (run % 4) / 4));
    Decoder d(head);
    std::vector<Bit> dbits(4);
    size_t n = 0;
    for (; n < 1000000 && !d.overran(); ++n) (void)d.bit(dbits[n % 4]);
    EXPECT_TRUE(d.overran()) << run;
    EXPECT_LT(n, coded.size() + 200000) << run;
  }
}

// A decoder that follows an encoder's feed on another thread reads the bits
// as they are written; once the feed is abandoned (the room is too small
// here) it runs out instead of waiting.
TEST(ReflateCoderTest, FollowingDecoderReadsWhatIsWritten) {
  std::mt19937_64 rng(7);
  std::vector<unsigned> coded(200000);
  std::vector<size_t> model_of(coded.size());
  for (size_t i = 0; i < coded.size(); ++i) {
    coded[i] = rng() % 7 == 0;
    model_of[i] = rng() % 8;
  }
  for (size_t room : {size_t{1} << 20, size_t{100}}) {
    ByteFeed feed(room);
    Bytes whole;
    std::thread coder([&] {
      Encoder e;
      std::vector<Bit> bits(8);
      for (size_t i = 0; i < coded.size(); ++i) {
        e.bit(bits[model_of[i]], coded[i]);
        if (i % 1000 == 999) feed.publish(e.written());
      }
      whole = std::move(e).finish();
      feed.finish(whole);
    });
    Decoder d(feed);
    std::vector<Bit> bits(8);
    size_t same = 0;
    for (size_t i = 0; i < coded.size() && !d.overran(); ++i) same += d.bit(bits[model_of[i]]) == coded[i];
    coder.join();
    if (room > whole.size()) {
      EXPECT_FALSE(d.overran());
      EXPECT_EQ(same, coded.size());
    } else {
      EXPECT_TRUE(d.overran());
    }
  }
}

// A followed decoder decides a bit before its bytes are published wherever
// every value of the unknown bytes gives the same bit. Residuals of runs of
// well-predicted bits put bytes thousands of bits apart, so most bits are
// decided that way here. Against the plain decoder on the same bytes, whole
// or cut (the feed then ends early), published a byte at a time or in
// blocks: the same bits, and overran_when_checked() says what the plain
// decoder's checks said.
TEST(ReflateCoderTest, FollowingDecoderDecidesAsThePlainDecoder) {
  struct Case {
    unsigned miss_one_in;  // how rare the unlikely bit is
    size_t publish_every;  // bytes
    unsigned cut_quarters; // 4: the whole residual
  };
  const Case cases[] = {{5000, 1, 4}, {5000, 7, 4}, {300, 1, 4}, {3, 1, 4}, {5000, 1, 2}, {300, 3, 3}, {3, 5, 1}};
  for (const Case& c : cases) {
    std::mt19937_64 rng(c.miss_one_in * 31 + c.cut_quarters);
    const size_t n = 300000;
    std::vector<unsigned> coded(n);
    std::vector<uint8_t> model_of(n);
    Encoder e;
    std::vector<Bit> bits(3);
    for (size_t i = 0; i < n; ++i) {
      model_of[i] = static_cast<uint8_t>(rng() % 3);
      coded[i] = rng() % c.miss_one_in != 0;
      e.bit(bits[model_of[i]], coded[i]);
    }
    const Bytes whole = std::move(e).finish();
    const Bytes cut(whole.begin(), whole.begin() + static_cast<ptrdiff_t>(whole.size() * c.cut_quarters / 4));
    // The plain decoder's bits and checks, one check before each bit.
    std::vector<unsigned> plain(n);
    bool plain_overran = false;
    {
      Decoder d(cut);
      std::vector<Bit> dbits(3);
      for (size_t i = 0; i < n; ++i) {
        plain_overran |= d.overran();
        plain[i] = d.bit(dbits[model_of[i]]);
      }
    }
    ByteFeed feed(cut.size() + 1);
    std::thread publisher([&] {
      Bytes shown;
      for (size_t at = 0; at < cut.size(); at += c.publish_every) {
        shown.assign(cut.begin(), cut.begin() + static_cast<ptrdiff_t>(std::min(cut.size(), at + c.publish_every)));
        feed.publish(shown);
        std::this_thread::yield();
      }
      feed.finish(cut);
    });
    Decoder d(feed);
    std::vector<Bit> dbits(3);
    size_t same = 0;
    for (size_t i = 0; i < n; ++i) {
      (void)d.overran();
      same += d.bit(dbits[model_of[i]]) == plain[i];
    }
    const bool followed_overran = d.overran_when_checked();
    publisher.join();
    EXPECT_EQ(same, n) << c.miss_one_in << " " << c.publish_every << " " << c.cut_quarters;
    EXPECT_EQ(followed_overran, plain_overran) << c.miss_one_in << " " << c.publish_every << " " << c.cut_quarters;
    EXPECT_EQ(plain_overran, c.cut_quarters != 4);
  }
}

}  // namespace
}  // namespace vorl::reflate::coder::reflate_coder_test
