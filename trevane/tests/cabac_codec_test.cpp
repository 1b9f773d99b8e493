// The correction coder: its exact bytes, context rules, the boolean coder
// against a plain RFC 6386 writer, and randomized round trips.
#include "trevane/cabac_codec.h"

#include <gtest/gtest.h>

#include "util/testutil.h"

namespace vorl::trevane {
namespace {

using test::Bytes;

struct Rng {
  uint64_t x;
  uint64_t next() {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    return x;
  }
  uint32_t below(uint32_t n) { return static_cast<uint32_t>(next() % n); }
};

Bytes encode(const std::vector<std::pair<uint8_t, uint32_t>>& seq) {
  Bytes out;
  PredictionEncoderCabac enc(out);
  for (auto [t, v] : seq) enc.encode_correction(t, v);
  enc.finish();
  return out;
}

TEST(CabacCodecTest, ExactBytes) {
  EXPECT_EQ(encode({}), Bytes{});
  EXPECT_EQ(encode({{3, 0}, {3, 0}, {16, 0}, {0, 0}}), Bytes{}) << "zeros only code as nothing";
  EXPECT_EQ(encode({{13, 1}}), Bytes{0x08});
  EXPECT_EQ(encode({{0, 1}}), Bytes{0x40});

  // An empty input decodes to 0 for every type, however often asked.
  PredictionDecoderCabac dec{BoolReader(std::span<const uint8_t>())};
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(dec.decode_correction(static_cast<uint8_t>(i % 17)), 0u);
  PredictionDecoderCabac one{BoolReader(Bytes{0x08})};
  for (uint8_t t = 0; t < 17; ++t) EXPECT_EQ(one.decode_correction(t), t == 13 ? 1u : 0u) << int(t);
}

TEST(CabacCodecTest, ContextRules) {
  EXPECT_EQ(context_probability(FRESH_CONTEXT), 128);
  EXPECT_EQ(context_probability(0x0201), 170);
  EXPECT_EQ(context_probability(0xFF01), 255);
  EXPECT_EQ(context_probability(0x01FF), 1);
  EXPECT_EQ(context_probability(0x0A0A), 128);
  EXPECT_EQ(context_update(FRESH_CONTEXT, false), 0x0201);
  EXPECT_EQ(context_update(FRESH_CONTEXT, true), 0x0102);
  // Saturation: a 0 in (255, 9) gives (129, 5); in (255, 255) (129, 128);
  // (255, 1) stays; the same with the roles swapped.
  EXPECT_EQ(context_update(0xFF09, false), 0x8105);
  EXPECT_EQ(context_update(0xFFFF, false), 0x8180);
  EXPECT_EQ(context_update(0xFF01, false), 0xFF01);
  EXPECT_EQ(context_update(0x09FF, true), 0x0581);
  EXPECT_EQ(context_update(0xFFFF, true), 0x8081);
  EXPECT_EQ(context_update(0x01FF, true), 0x01FF);
  EXPECT_EQ(context_update(0xFF01, true), 0xFF02);
}

TEST(CabacCodecTest, ValueCoder) {
  for (uint32_t v : {0u, 1u, 2u, 3u, 255u, 256u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFEu, 0xFFFFFFFFu}) {
    Bytes out;
    PredictionCabacContext ctx;
    {
      BoolWriter w(out);
      ctx.write_exp_encoded(v, w);
      w.flush();
    }
    if (v == 0xFFFFFFFFu) {
      // 32 length bits: the 32nd one and the closing zero both use L[31].
      EXPECT_EQ(ctx.length[31], 0x0202);
      EXPECT_EQ(ctx.length[30], 0x0102);
      EXPECT_EQ(ctx.mantissa[30], 0x0102);
      EXPECT_EQ(ctx.mantissa[31], FRESH_CONTEXT);
    }
    BoolReader r{std::span<const uint8_t>(out)};
    PredictionCabacContext rctx;
    EXPECT_EQ(rctx.read_exp_value(r), v);
    EXPECT_EQ(rctx.length, ctx.length);
    EXPECT_EQ(rctx.mantissa, ctx.mantissa);
  }
}

// RFC 6386's boolean encoder, which adds a carry into the bytes already
// written, with this coder's start bit and flush.
struct RfcWriter {
  Bytes out;
  uint32_t range = 255, bottom = 0;
  int bit_count = 24;
  size_t rippled = 0;  // 0xFF bytes a carry turned into 0x00
  RfcWriter() { put(false, 128); }
  void carry() {
    size_t q = out.size();
    while (q > 0 && out[q - 1] == 255) out[--q] = 0, rippled++;
    ASSERT_GT(q, 0u) << "a carry past the first byte";
    out[q - 1]++;
  }
  void normalise() {
    while (range < 128) {
      range <<= 1;
      if (bottom & (1u << 31)) carry();
      bottom <<= 1;
      if (!--bit_count) {
        out.push_back(static_cast<uint8_t>(bottom >> 24));
        bottom &= (1u << 24) - 1;
        bit_count = 8;
      }
    }
  }
  void put(bool bit, uint8_t p) {
    const uint32_t split = 1 + (((range - 1) * p) >> 8);
    if (bit) {
      bottom += split;
      range -= split;
    } else {
      range = split;
    }
    normalise();
  }
  void flush() {
    while (bottom != 0) {
      range = (range >> 1) + 1;
      normalise();
    }
  }
};

TEST(CabacCodecTest, BoolWriterMatchesRfcWriter) {
  Rng rng{99};
  int carries_seen = 0;
  for (int round = 0; round < 400; ++round) {
    Bytes ours;
    BoolWriter w(ours);
    RfcWriter ref;
    std::vector<std::pair<bool, uint8_t>> bits;
    const int n = 1 + static_cast<int>(rng.below(round < 200 ? 64 : 3000));
    const int mode = round % 4;
    for (int i = 0; i < n; ++i) {
      uint8_t p;
      bool b;
      switch (mode) {
        case 0: p = static_cast<uint8_t>(1 + rng.below(255)), b = rng.below(2); break;
        case 1: p = rng.below(2) ? 1 : 255, b = rng.below(8) != 0; break;        // long 0xFF chains
        case 2: p = static_cast<uint8_t>(1 + rng.below(3)), b = rng.below(64) != 0; break;
        default: p = static_cast<uint8_t>(250 + rng.below(6)), b = rng.below(3) == 0; break;
      }
      bits.push_back({b, p});
      w.put(b, p);
      ref.put(b, p);
    }
    w.flush();
    ref.flush();
    ASSERT_EQ(ours, ref.out) << "round " << round;
    for (size_t i = 1; i < ours.size(); ++i) carries_seen += ours[i - 1] != 0xFF && ours[i] == 0x00;
    BoolReader r{std::span<const uint8_t>(ours)};
    for (size_t i = 0; i < bits.size(); ++i) ASSERT_EQ(r.get(bits[i].second), bits[i].first) << round << " " << i;
  }
  EXPECT_GT(carries_seen, 0);
}

TEST(CabacCodecTest, HeldBytesTakeACarry) {
  // Carries that reach back over 0xFF bytes are rare (a few in 10^8 coded
  // bits); this sequence, found by search, has one: 2000 random bits at
  // probability 16. The held byte must become its successor and the held
  // 0xFF bytes 0x00, exactly as the reference writer patches its output.
  Rng rng{7138829650170066726ull};
  Bytes ours;
  BoolWriter w(ours);
  RfcWriter ref;
  for (int i = 0; i < 2000; ++i) {
    const bool b = rng.next() % 2;
    w.put(b, 16);
    ref.put(b, 16);
  }
  w.flush();
  ref.flush();
  EXPECT_GT(ref.rippled, 0u);
  EXPECT_EQ(ours, ref.out);
}

TEST(CabacCodecTest, RandomizedCorrections) {
  Rng rng{2024};
  for (int round = 0; round < 120; ++round) {
    std::vector<std::pair<uint8_t, uint32_t>> seq;
    const int n = static_cast<int>(rng.below(round < 60 ? 200 : 20000));
    const uint32_t types = 1 + rng.below(17);
    for (int i = 0; i < n; ++i) {
      const uint8_t t = static_cast<uint8_t>(rng.below(types));
      uint32_t v = 0;
      const uint32_t pick = rng.below(100);
      if (round % 5 == 0 && t == 9) v = 0;  // a type that never departs
      else if (pick < 80) v = 0;
      else if (pick < 90) v = 1 + rng.below(4);
      else if (pick < 95) v = static_cast<uint32_t>(rng.next());
      else if (pick < 97) v = 0xFFFFFFFFu;
      else v = uint32_t{1} << rng.below(32);
      seq.push_back({t, v});
    }
    if (round % 7 == 3) seq.insert(seq.begin(), 5000, {4, 0});  // a long run first
    Bytes coded = encode(seq);
    // Both input forms decode alike.
    PredictionDecoderCabac borrowed{BoolReader(std::span<const uint8_t>(coded))};
    PredictionDecoderCabac owned{BoolReader(Bytes(coded))};
    for (size_t i = 0; i < seq.size(); ++i) {
      ASSERT_EQ(borrowed.decode_correction(seq[i].first), seq[i].second) << "round " << round << " item " << i;
      ASSERT_EQ(owned.decode_correction(seq[i].first), seq[i].second);
    }
    // A complete input never reads further past its end than the look-ahead.
    EXPECT_FALSE(borrowed.overran()) << "round " << round;
  }
}

// A cut input: the values past the cut come from zeros, and the reader says
// it ran out after a bounded number of further decisions, however long the
// caller would go on asking.
TEST(CabacCodecTest, CutInputRunsOut) {
  Rng rng{77};
  for (int round = 0; round < 24; ++round) {
    std::vector<std::pair<uint8_t, uint32_t>> seq;
    for (int i = 0; i < 4000; ++i) {
      const uint8_t t = static_cast<uint8_t>(rng.below(17));
      seq.push_back({t, rng.below(3) == 0 ? 1 + rng.below(300) : 0});
    }
    const Bytes coded = encode(seq);
    ASSERT_GT(coded.size(), 16u);
    const size_t cut = round % 3 == 0 ? 1 : coded.size() * static_cast<size_t>(round % 4 + 1) / 5;
    const Bytes head(coded.begin(), coded.begin() + static_cast<ptrdiff_t>(cut));
    PredictionDecoderCabac dec{BoolReader(std::span<const uint8_t>(head))};
    size_t calls = 0;
    for (; calls < 2000000 && !dec.overran(); ++calls) {
      const uint8_t t = calls < seq.size() ? seq[calls].first : static_cast<uint8_t>(calls % 17);
      (void)dec.decode_correction(t);
    }
    EXPECT_TRUE(dec.overran()) << "round " << round << " cut " << cut << " of " << coded.size();
    EXPECT_LT(calls, seq.size() + 100000) << "round " << round;
  }
}

TEST(CabacCodecTest, RunsAroundALoneValue) {
  // Type 2's only value stands between its zeros; other types interleave.
  std::vector<std::pair<uint8_t, uint32_t>> seq;
  for (int i = 0; i < 50; ++i) seq.push_back({2, 0}), seq.push_back({7, uint32_t(i % 3)});
  seq.push_back({2, 42});
  for (int i = 0; i < 70; ++i) seq.push_back({7, 0}), seq.push_back({2, 0});
  Bytes coded = encode(seq);
  PredictionDecoderCabac dec{BoolReader(std::span<const uint8_t>(coded))};
  for (auto [t, v] : seq) ASSERT_EQ(dec.decode_correction(t), v);
  // Without the value the type costs its header bit only: fewer bytes.
  seq.erase(seq.begin() + 100);
  EXPECT_LT(encode(seq).size(), coded.size());
}

TEST(CabacCodecTest, CorruptBytesNeverFail) {
  Rng rng{5};
  for (int round = 0; round < 200; ++round) {
    Bytes junk = test::random_bytes(rng.below(64), round);
    PredictionDecoderCabac dec{BoolReader(std::span<const uint8_t>(junk))};
    for (int i = 0; i < 500; ++i) (void)dec.decode_correction(static_cast<uint8_t>(rng.below(17)));
  }
}

// A writer's start bit is a zero, so its first byte is below 0x80. A first
// byte of 0xFF once left the value above the range, and every later bit
// decoded as a one: the first length loop never ended.
TEST(CabacCodecTest, StartBitOneIsForeignAndReadsAsZeros) {
  const Bytes starts[] = {{0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x2B}, {0x80}, {0xFF}};
  for (const Bytes& b : starts) {
    PredictionDecoderCabac dec{BoolReader(std::span<const uint8_t>(b))};
    EXPECT_TRUE(dec.foreign());
    for (uint8_t t = 0; t < 17; ++t) EXPECT_EQ(dec.decode_correction(t), 0u);
  }
  Bytes coded = encode({{3, 7}, {0, 0}, {3, 1}});
  ASSERT_LT(coded.at(0), 0x80);
  EXPECT_FALSE(PredictionDecoderCabac{BoolReader(std::span<const uint8_t>(coded))}.foreign());
}

TEST(CabacCodecDeathTest, TypeAbove16) {
  Bytes out;
  PredictionEncoderCabac enc(out);
  EXPECT_DEATH(enc.encode_correction(17, 1), "correction type");
  PredictionDecoderCabac dec{BoolReader(std::span<const uint8_t>())};
  EXPECT_DEATH((void)dec.decode_correction(17), "correction type");
}

}  // namespace
}  // namespace vorl::trevane
