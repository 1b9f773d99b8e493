// The context-mixing predictor and its arithmetic coder.
//
// Encoder and decoder share the predictor, so a round trip cannot show that
// the predictor computes what the cold format prescribes. A slow reference
// predictor below is written independently from the format's formulas (plain
// 64-bit arithmetic reduced modulo 2^32, a search in place of the stretch
// fill loop, per-bucket arrays) and must give the same probabilities bit for
// bit.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "cm.h"
#include "util/testutil.h"

namespace vorl::cm_test {
namespace {

using test::Bytes;

// ---------------------------------------------------------------------------
// Reference predictor.

// Reduces to 32 bits (wrapping) and reads them as two's complement.
int64_t s32(int64_t v) {
  uint32_t u = uint32_t(uint64_t(v));
  return u >= 0x80000000u ? int64_t(u) - 0x100000000ll : int64_t(u);
}
uint32_t u32(int64_t v) { return uint32_t(uint64_t(v)); }
// Arithmetic right shift as floor division.
int64_t floor_shift(int64_t v, int k) {
  // Division in C++ truncates toward zero, so a negative value with a remainder needs one less: -1
  // / 128 is 0 and becomes -1, while -128 / 128 is -1 with no remainder and stays.
  int64_t d = int64_t(1) << k;
  int64_t q = v / d;
  if (v % d != 0 && v < 0) --q;
  return q;
}

// One knot for each 128 steps of d from -2048 to 2048, so T[16] = 2047 is the value at d = 0.
// ref_squash reads T[i] and T[i + 1], and its largest i is 31, which is why there is a 33rd entry.
constexpr int64_t T[33] = {1,    2,    3,    6,    10,   16,   27,   45,   73,   120,  194,  310,
                           488,  747,  1101, 1546, 2047, 2549, 2994, 3348, 3607, 3785, 3901, 3975,
                           4024, 4050, 4068, 4079, 4085, 4089, 4092, 4093, 4094};

// Interpolates between two knots, rounding with the added 64. For d = -1 the shift gives -1, so i
// = 15 and w = 127: (1546 * 1 + 2047 * 127 + 64) / 128 rounds down to 2043. The two early returns
// keep i within the table.
int64_t ref_squash(int64_t d) {
  if (d > 2047) return 4095;
  if (d < -2047) return 0;
  int64_t i = floor_shift(d, 7) + 16;
  int64_t w = d - floor_shift(d, 7) * 128;  // d AND 127
  return floor_shift(T[i] * (128 - w) + T[i + 1] * w + 64, 7);
}

// The smallest x in -2047..2047 with squash(x) >= p, 2047 when none.
int64_t ref_stretch(int64_t p) {
  // The scan relies on ref_squash not falling as x grows. Since ref_squash(-2047) is already 1,
  // both p = 0 and p = 1 give -2047; since ref_squash(2047) is 4094, p = 4095 finds nothing and
  // takes the return below.
  for (int64_t x = -2047; x <= 2047; ++x)
    if (ref_squash(x) >= p) return x;
  return 2047;
}

// The two multipliers differ, so the order of the arguments matters. The last step folds the high
// bits into the low ones; select() takes the bucket number from the low bits and the check byte
// from the top eight, which the fold leaves as they were.
uint32_t ref_mix(uint32_t a, uint32_t b) {
  uint32_t v = u32(uint64_t(a) * 0x2F0B3E7Du) ^ u32(uint64_t(b) * 0x9E3779B1u);
  return v ^ (v >> 15);
}

// Holds a prediction at all times: the constructor ends with predict(), and so does each update().
// A caller reads p, then passes the real bit to update(), which trains exactly the entries the
// last predict() used, moves the bit and byte state on, picks new buckets at each half byte and
// predicts again. The indexes and inputs saved by predict() are therefore part of the state, not
// scratch values.
struct RefPredictor {
  int S;
  // Byte 0 of a bucket is the check byte of its hash, bytes 1 to 15 are bit-history states, one
  // for each node of the binary tree over four bits. Byte 1, the root's state, also ranks buckets
  // for replacement.
  std::vector<std::vector<std::array<uint8_t, 16>>> buckets;  // [context][bucket]
  // For each context, a map from state to an entry: the upper 22 bits are the probability of a
  // one, the lower 10 bits count the updates, up to 1023.
  std::vector<std::array<uint32_t, 256>> sm;
  std::array<uint32_t, 128> msm;
  // Maps the hash of seven bytes to the history length just after them, which is the index of the
  // byte that followed. 0 marks an empty slot.
  std::vector<uint32_t> match_table;
  // Thirteen weights per set. w1 is chosen by match length class and the bits of the current byte,
  // w2 by the previous byte.
  std::vector<int64_t> w1, w2;  // signed 32-bit values
  std::vector<uint32_t> apm1, apm2;
  std::vector<int64_t> stretch_t;
  std::vector<uint8_t> hist;

  // c0 is a leading one followed by the bits seen of the current byte, bc counts those bits; c4
  // holds the last four bytes and c8 the four before them.
  uint32_t c0 = 1, bc = 0, c4 = 0, c8 = 0, word = 0, prevword = 0, quote = 0, key = 0;
  bool inq = false;
  uint32_t ls = 0, pls = 0, mptr = 0, mlen = 0, expected = 0;
  uint32_t ctx[11] = {};
  uint32_t bucket[11] = {};
  uint32_t pos_in_bucket[11] = {};
  uint32_t st[11] = {};
  int64_t x[13] = {};
  uint32_t set1 = 0, set2 = 0;
  int midx = -1;
  uint32_t i1 = 0, i2 = 0;
  int64_t pr1 = 0, pr2 = 0, pm = 0, p = 0;

  // Computes (ones + 1/2) / (zeros + ones + 1) in 22 bits, with a count of 0 below it. One zero
  // seen gives 0x400000 / 4 = 0x100000, shifted to 0x40000000, a quarter.
  static uint32_t sm_entry(int s) {
    uint32_t zeros = cm::NEX[s][2], ones = cm::NEX[s][3];
    uint32_t num = (ones << 23) | 0x400000;
    return u32(uint64_t(num / (2 * (zeros + ones) + 2)) << 10);
  }

  explicit RefPredictor(size_t n) {
    // S is the bit length of n held within 16 to 21: 65535 has 16 bits, 65536 has 17, and from
    // 1048576 on it stays 21.
    size_t v = std::max<size_t>(n, 1);
    int L = 0;
    while (v) ++L, v >>= 1;
    S = std::min(std::max(L, 16), 21);
    buckets.assign(11, std::vector<std::array<uint8_t, 16>>(size_t(1) << S));
    for (auto& b : buckets)
      for (auto& e : b) e.fill(0);
    sm.resize(11);
    for (auto& m : sm)
      for (int s = 0; s < 256; ++s) m[s] = sm_entry(s);
    msm.fill(0x80000000u);
    match_table.assign(size_t(1) << S, 0);
    w1.assign(1024 * 13, 0);
    w2.assign(256 * 13, 0);
    apm1.resize(256 * 33);
    apm2.resize(65536 * 33);
    // Each row starts as the identity curve, a 12-bit probability times 16: knot 16 is 2047 * 16 =
    // 32752, knot 32 is 4095 * 16 = 65520.
    for (size_t k = 0; k < 256 * 33; ++k) apm1[k] = uint32_t(ref_squash((int64_t(k % 33) - 16) * 128) * 16);
    for (size_t k = 0; k < 65536 * 33; ++k) apm2[k] = uint32_t(ref_squash((int64_t(k % 33) - 16) * 128) * 16);
    stretch_t.resize(4096);
    for (int j = 0; j < 4096; ++j) stretch_t[j] = ref_stretch(j);
    // predict() reads the states of the chosen buckets, so select() has to come first.
    select(0);
    predict();
  }

  // Moves the probability towards y by about 1 / (count + 1.5) of the distance. For e = 0x80000000
  // and y = 1: r = 5461, diff = 2097152, an eighth of it is 262144, the product is 0x55540000, and
  // with the count raised the result is 0xD5540001.
  static uint32_t learn(uint32_t e, uint32_t y) {
    uint32_t c = e & 1023;
    int64_t r = 16384 / (2 * c + 3);
    int64_t diff = s32(int64_t(y) * 4194304 - int64_t(e >> 10));
    int64_t prod = floor_shift(diff, 3) * r;
    // Clearing the low ten bits keeps the step from disturbing the count stored there.
    uint32_t step = u32(prod) & 0xFFFFFC00u;
    return u32(int64_t(e) + (c < 1023 ? 1 : 0) + step);
  }

  void select(uint32_t m) {
    uint32_t mask = (1u << S) - 1;
    for (int i = 0; i < 11; ++i) {
      // The context number and m enter the hash, so equal context values in different models, or
      // in the two halves of a byte, still lead to different hashes. m is 0 for the first half and
      // c0, 16 to 31, for the second.
      uint32_t h = ref_mix(ctx[i], uint32_t(i) * 4096 + m);
      uint8_t check = uint8_t(h >> 24);
      uint32_t b0 = h & mask, cand[3] = {b0, b0 ^ 1, b0 ^ 2};
      int found = -1;
      for (int k = 0; k < 3 && found < 0; ++k)
        if (buckets[i][cand[k]][0] == check) found = k;
      // With no matching check byte, the candidate with the lowest root state is taken over, the
      // earliest one on a tie. It is cleared so that the old context's states do not pass to the
      // new one.
      if (found < 0) {
        found = 0;
        for (int k = 1; k < 3; ++k)
          if (buckets[i][cand[k]][1] < buckets[i][cand[found]][1]) found = k;
        auto& b = buckets[i][cand[found]];
        b.fill(0);
        b[0] = check;
      }
      bucket[i] = cand[found];
    }
  }

  void predict() {
    uint32_t k = bc % 4;
    // The k bits seen of this half byte, below a marker bit: node 1 for the first bit, 2 to 3, 4
    // to 7 and 8 to 15 for the next ones. Node 0 cannot occur, which leaves byte 0 to the check.
    uint32_t node = (c0 % (1u << k)) + (1u << k);
    for (int i = 0; i < 11; ++i) {
      pos_in_bucket[i] = node;
      st[i] = buckets[i][bucket[i]][node];
      x[i] = stretch_t[sm[i][st[i]] >> 20];
    }
    int64_t cls = 0;
    // The added 256 is the same leading one that c0 carries, so the shift leaves the expected
    // byte's first bc bits in c0's form. For 0x61 after three bits: 0x161 >> 5 = 11, which equals
    // c0 after the bits 0, 1, 1.
    if (mlen != 0 && ((expected + 256) >> (8 - bc)) == c0) {
      uint32_t bit = (expected >> (7 - bc)) & 1;
      midx = int(std::min<uint32_t>(mlen, 31) * 2 + bit);
      x[11] = stretch_t[msm[midx] >> 20];
      cls = mlen <= 15 ? 256 : (mlen <= 31 ? 512 : 768);
    } else {
      // A wrong bit ends the match at once, for the rest of the byte too; end_byte() may then look
      // up a new one.
      mlen = 0;
      midx = -1;
      x[11] = 0;
    }
    x[12] = 256;
    set1 = uint32_t(cls + c0);
    set2 = c4 % 256;
    int64_t d1 = 0, d2 = 0;
    for (int j = 0; j < 13; ++j) {
      d1 += w1[set1 * 13 + j] * x[j];
      d2 += w2[set2 * 13 + j] * x[j];
    }
    d1 = s32(floor_shift(d1, 16));
    d2 = s32(floor_shift(d2, 16));
    pr1 = ref_squash(d1);
    pr2 = ref_squash(d2);
    // Averages the two mixers before the squash, not their probabilities after it.
    pm = ref_squash(floor_shift(s32(d1 + d2), 1));
    int64_t u = stretch_t[pm];
    // u lies in -2047..2047, so j is 0 to 31 and w 0 to 127, and the read at j + 1 stays inside
    // the row. The shift by 11 below removes both the weight's 7 bits and the entry's 4 extra
    // bits.
    int64_t j = floor_shift(u + 2048, 7), w = (u + 2048) % 128;
    i1 = uint32_t(c0 * 33 + j);
    int64_t a1 = floor_shift(int64_t(apm1[i1]) * (128 - w) + int64_t(apm1[i1 + 1]) * w, 11);
    uint32_t cx2 = (c0 ^ ref_mix(c4 & 0xFFFFFF, 0x51)) & 0xFFFF;
    i2 = uint32_t(cx2 * 33 + j);
    int64_t a2 = floor_shift(int64_t(apm2[i2]) * (128 - w) + int64_t(apm2[i2 + 1]) * w, 11);
    p = floor_shift(a1 + 3 * a2 + 2, 2);
  }

  // Training comes before anything moves on, since st, x, set1, set2, i1 and i2 describe the bit
  // just predicted. Only then are c0 and bc advanced, and predict() overwrites those values last.
  void update(uint32_t y) {
    for (int i = 0; i < 11; ++i) {
      sm[i][st[i]] = learn(sm[i][st[i]], y);
      buckets[i][bucket[i]][pos_in_bucket[i]] = cm::NEX[st[i]][y];
    }
    if (midx >= 0) msm[midx] = learn(msm[midx], y);
    int64_t e1 = 7 * (int64_t(y) * 4096 - pr1), e2 = 7 * (int64_t(y) * 4096 - pr2);
    for (int j = 0; j < 13; ++j) {
      w1[set1 * 13 + j] = s32(w1[set1 * 13 + j] + floor_shift(s32(x[j] * e1 + 0x8000), 16));
      w2[set2 * 13 + j] = s32(w2[set2 * 13 + j] + floor_shift(s32(x[j] * e2 + 0x8000), 16));
    }
    // 65662 is 65535 + 127, so with a shift of 7 an entry climbs to exactly 65535 and stops: from
    // 65534 the step is 128 >> 7 = 1, from 65535 it is 127 >> 7 = 0. Towards 0 the floor shift
    // still moves an entry of 1 down by one.
    int64_t g = y ? 65662 : 0;
    for (uint32_t k : {i1, i1 + 1}) apm1[k] = uint32_t((apm1[k] + floor_shift(g - apm1[k], 7)) % 65536);
    for (uint32_t k : {i2, i2 + 1}) apm2[k] = uint32_t((apm2[k] + floor_shift(g - apm2[k], 7)) % 65536);
    c0 = 2 * c0 + y;
    ++bc;
    if (bc == 8) {
      // end_byte() must run before select(0), which hashes the contexts it computes. Subtracting
      // 256 removes the leading one.
      end_byte(c0 - 256);
      c0 = 1;
      bc = 0;
      select(0);
    } else if (bc == 4) {
      select(c0);
    }
    predict();
  }

  void end_byte(uint32_t c) {
    hist.push_back(uint8_t(c));
    uint32_t pos = uint32_t(hist.size());
    uint32_t old_c4 = c4;
    c4 = (old_c4 << 8) | c;
    c8 = (c8 << 8) | (old_c4 >> 24);
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (alnum) {
      word = ref_mix(word, (c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c) + 1);
    } else if (word) {
      prevword = word;
      word = 0;
    }
    // A quote byte toggles the state even after a backslash. The hash of the last quoted text
    // becomes the key at a colon outside quotes and stays until the next such colon.
    if (c == '"') {
      if (inq) {
        inq = false;
      } else {
        inq = true;
        quote = 0;
      }
    } else if (inq) {
      quote = ref_mix(quote, c + 1);
    } else if (c == ':') {
      key = quote;
    }
    ctx[0] = c;
    ctx[1] = c4 % 65536;
    ctx[2] = c4 % 16777216;
    ctx[3] = ref_mix(c4, 4);
    ctx[4] = ref_mix(c4, c8 % 65536);
    ctx[5] = ref_mix(word, c);
    ctx[6] = ref_mix(ref_mix(c4, c8), 8);
    // Line starts move before the column is taken, so after a newline the column is 0 and the byte
    // above is the first one of the line just ended.
    if (c == '\n') {
      pls = ls;
      ls = pos;
    }
    uint32_t col = pos - ls, above = pls + col;
    // 256 stands for no byte above: the line before was shorter, or there is none. No real byte
    // has that value.
    uint32_t ab = above < ls ? hist[above] : 256;
    ctx[7] = ref_mix(ref_mix(std::min<uint32_t>(col, 255), ab), c);
    ctx[8] = ref_mix(ref_mix(word, prevword), 0x88);
    ctx[9] = ref_mix(ref_mix(key, c4 % 65536), 0x99);
    // predict() has compared the first seven bits at most; this comparison also catches a mismatch
    // in the eighth.
    if (mlen != 0 && mptr < pos && hist[mptr] == c) {
      mlen = std::min<uint32_t>(mlen + 1, 65535);
      ++mptr;
    } else {
      mlen = 0;
    }
    if (pos >= 7) {
      uint32_t h = 0;
      for (uint32_t q = pos - 7; q < pos; ++q) h = u32(uint64_t(h) * 0x2F0B3E7Du + hist[q] + 1);
      uint32_t slot = (h ^ (h >> 16)) % (1u << S);
      // A running match is kept without a new lookup, but the slot is renewed either way. The
      // lookup must precede that store, or it would find the current position instead of an
      // earlier one. Different bytes can share a slot, hence the backward comparison that asks for
      // seven equal bytes.
      if (mlen == 0) {
        uint32_t E = match_table[slot];
        if (E > 0 && E < pos) {
          uint32_t k = 0;
          while (k < std::min<uint32_t>(E, 65535) && hist[E - 1 - k] == hist[pos - 1 - k]) ++k;
          if (k >= 7) {
            mlen = k;
            mptr = E;
          }
        }
      }
      match_table[slot] = pos;
    }
    expected = mlen ? hist[mptr] : 0;
    // Comes last because it needs the expected byte and the match length settled above.
    ctx[10] = ref_mix(ref_mix(expected, std::min<uint32_t>(mlen, 15)), 0xAA00 + c);
  }
};

// Input that visits every model: text lines of varying length, quoted keys
// and colons (also inside quotes), long repeats and mismatches after them,
// runs, bytes of 128 and more, and random bytes that fill the small tables
// enough to force bucket replacements.
Bytes varied_input() {
  Bytes in = test::bytes_of(
      "{\"name\": \"vorl\", \"level\": 5, \"key:in:quotes\": \"x\"}\n"
      "{\"name\": \"cold\", \"level\": 5, \"note\": \"a \\\"b\\\" c\"}\n"
      "short\nA much longer line of Text 123 with Words and DIGITS 4567\nx\n\n\n"
      "col1\tcol2\tcol3\nabc\tdef\tghi\nabd\tdeg\tghj\n");
  Bytes text = test::system_text(6000);
  in.insert(in.end(), text.begin(), text.end());
  in.insert(in.end(), text.begin() + 100, text.begin() + 900);  // a long match
  in.push_back('#');
  in.insert(in.end(), text.begin() + 120, text.begin() + 400);  // a match that breaks early
  in.insert(in.end(), 300, 'z');
  for (int i = 0; i < 400; ++i) in.push_back(uint8_t(128 + (i * 37) % 128));
  Bytes rnd = test::random_bytes(14000, 99);
  in.insert(in.end(), rnd.begin(), rnd.end());
  in.insert(in.end(), text.begin(), text.begin() + 500);
  return in;
}

// ---------------------------------------------------------------------------

TEST(CmTablesTest, SizeExponent) {
  struct Case {
    uint64_t n;
    uint32_t s;
  } cases[] = {{0, 16},       {1, 16},       {65535, 16},     {65536, 17},     {131071, 17},
               {131072, 18},  {1048575, 20}, {1048576, 21},   {33554432, 21},  {33554433, 21}};
  for (auto c : cases) EXPECT_EQ(cm::size_exponent(c.n), c.s) << c.n;
  cm::Predictor p(65536);
  EXPECT_EQ(p.table_bits(), 17u);
}

TEST(CmTablesTest, SquashAndStretch) {
  struct Case {
    int32_t d, p;
  } squash_cases[] = {{-100000, 0}, {-2048, 0}, {-2047, 1}, {-1, 2043}, {0, 2047},
                      {128, 2549},  {2047, 4094}, {2048, 4095}, {1 << 30, 4095}};
  for (auto c : squash_cases) EXPECT_EQ(cm::squash(c.d), c.p) << c.d;
  EXPECT_EQ(cm::stretch(0), -2047);
  EXPECT_EQ(cm::stretch(1), -2047);
  EXPECT_EQ(cm::stretch(2047), 0);
  EXPECT_EQ(cm::stretch(4094), ref_stretch(4094));
  EXPECT_EQ(cm::stretch(4095), 2047);
  for (int j = 0; j < 4096; j += 1) ASSERT_EQ(cm::stretch(j), ref_stretch(j)) << j;
  for (int d = -2100; d <= 2100; ++d) ASSERT_EQ(cm::squash(d), ref_squash(d)) << d;
}

// The constants follow from the formulas: apm_init(1) is squash(-1920) * 16 = 2 * 16. In the
// saturated case the probability is one short of the top, an eighth of that rounds to 0, and the
// count stays at 1023, so nothing changes.
TEST(CmTablesTest, InitialMapsAndLearning) {
  EXPECT_EQ(cm::apm_init(0), 0);
  EXPECT_EQ(cm::apm_init(1), 32);
  EXPECT_EQ(cm::apm_init(16), 2047 * 16);
  EXPECT_EQ(cm::apm_init(31), 4093 * 16);
  EXPECT_EQ(cm::apm_init(32), 65520);

  EXPECT_EQ(cm::state_map_init(0), 0x80000000u);
  EXPECT_EQ(cm::state_map_init(1), 0x40000000u);  // one zero seen
  EXPECT_EQ(cm::state_map_init(2), 0xC0000000u);  // one one seen
  for (uint32_t s : {253u, 254u, 255u}) EXPECT_EQ(cm::state_map_init(s), 0x80000000u);
  for (uint32_t s = 0; s < 256; ++s) EXPECT_EQ(cm::state_map_init(s), RefPredictor::sm_entry(int(s))) << s;

  EXPECT_EQ(cm::state_map_learn(0x80000000u, 1), 0xD5540001u);
  EXPECT_EQ(cm::state_map_learn(0x80000000u, 0), 0x2AAC0001u);
  EXPECT_EQ(cm::state_map_learn(0xFFFFFFFFu, 1), 0xFFFFFFFFu) << "count saturates at 1023";
  for (uint32_t e : {0u, 0x12345678u, 0x80000000u, 0xFFFFFC00u, 0x7FFFFFFFu, 0xFFFFF3FFu})
    for (uint32_t y : {0u, 1u}) EXPECT_EQ(cm::state_map_learn(e, y), RefPredictor::learn(e, y)) << e << " " << y;
}

// The columns are the next state after a zero, the next state after a one, and the zeros and ones
// that state_map_init starts from.
TEST(CmTablesTest, StateTableRows) {
  struct Row {
    int s;
    std::array<uint8_t, 4> v;
  } rows[] = {{0, {1, 2, 0, 0}},       {1, {3, 5, 1, 0}},        {6, {11, 14, 0, 2}},
              {15, {31, 33, 4, 0}},    {30, {38, 40, 0, 4}},     {41, {53, 43, 6, 0}},
              {52, {50, 66, 0, 6}},    {72, {44, 59, 5, 3}},     {86, {96, 45, 7, 2}},
              {113, {123, 85, 12, 0}}, {146, {108, 151, 1, 14}}, {151, {108, 155, 1, 15}},
              {205, {209, 125, 30, 0}}, {242, {246, 69, 38, 1}}, {249, {249, 135, 41, 0}},
              {252, {140, 252, 0, 41}}, {253, {0, 0, 0, 0}},     {255, {0, 0, 0, 0}}};
  for (const auto& r : rows)
    for (int k = 0; k < 4; ++k) EXPECT_EQ(cm::NEX[r.s][k], r.v[k]) << "state " << r.s << " column " << k;
  // Whole-table guard: every reachable state moves to a reachable state, and
  // the table's column sums stay what they are.
  uint32_t sums[4] = {};
  for (int s = 0; s < 253; ++s)
    for (int k = 0; k < 4; ++k) {
      if (k < 2) {
        EXPECT_LT(cm::NEX[s][k], 253) << s;
      }
      sums[k] += cm::NEX[s][k];
    }
  EXPECT_EQ(sums[0], 27484u);
  EXPECT_EQ(sums[1], 27709u);
  EXPECT_EQ(sums[2], 2095u);
  EXPECT_EQ(sums[3], 2095u);
}

TEST(CmMixerTest, VectorAndScalarAgree) {
  Bytes r = test::random_bytes(64 * 4096, 5);
  for (size_t t = 0; t < 4096; ++t) {
    uint32_t w[16] = {}, w2[16];
    int32_t x[16] = {};
    // The first 52 of each trial's 64 random bytes fill 13 weights; lanes 13 to 15 stay zero, as
    // padding for the vector form. Inputs and error get the shape the predictor gives them, the
    // error being 7 * (y * 4096 - p) wrapped to 32 bits.
    std::memcpy(w, r.data() + t * 64, 13 * 4);
    for (int j = 0; j < 13; ++j) x[j] = int32_t(r[t * 64 + j] * 16) - 2047;
    ASSERT_EQ(cm::dot_avx2(w, x), cm::dot_scalar(w, x)) << t;
    uint32_t e = 7u * ((uint32_t(r[t * 64 + 60] & 1) << 12) - (uint32_t(r[t * 64 + 61]) * 16));
    std::memcpy(w2, w, sizeof w);
    cm::train_avx2(w, x, e);
    cm::train_scalar(w2, x, e);
    ASSERT_EQ(0, std::memcmp(w, w2, sizeof w)) << t;
    for (int j = 13; j < 16; ++j) ASSERT_EQ(w[j], 0u);
  }
}

TEST(CmPredictorTest, FirstPrediction) {
  for (uint64_t n : {0ull, 1ull, 100000ull}) {
    cm::Predictor p(n);
    EXPECT_EQ(p.p(), 2047u);
    EXPECT_EQ(p.mixer_probability(0), 2047u);
    EXPECT_EQ(p.mixer_probability(1), 2047u);
    EXPECT_EQ(p.mixed_probability(), 2047u);
  }
}

TEST(CmPredictorTest, SparseStartPredictsAsTheFlatTables) {
  // Text through a predictor whose tables start sparse and turn flat on the
  // way, beside one with flat tables from the start: the same prediction at
  // every bit. 100000 bytes size the tables one step above the smallest.
  const Bytes in = test::system_text(100000);
  cm::Predictor flat(in.size()), sparse(in.size(), true);
  ASSERT_EQ(flat.table_bits(), 17u);
  for (size_t i = 0; i < in.size(); ++i) {
    for (int b = 7; b >= 0; --b) {
      ASSERT_EQ(flat.p(), sparse.p()) << i << " " << b;
      const uint32_t y = (in[i] >> b) & 1;
      flat.update(y);
      sparse.update(y);
    }
  }
}

TEST(CmPredictorTest, MatchesReferenceBitForBit) {
  Bytes in = varied_input();
  cm::Predictor p(in.size());
  RefPredictor ref(in.size());
  size_t matched_bits = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    for (int b = 7; b >= 0; --b) {
      // Compared before the update, so a difference shows at the first bit it affects. The
      // intermediate values narrow down which stage differs.
      ASSERT_EQ(p.p(), uint32_t(ref.p)) << "byte " << i << " bit " << b;
      ASSERT_EQ(p.mixer_probability(0), uint32_t(ref.pr1)) << "byte " << i << " bit " << b;
      ASSERT_EQ(p.mixer_probability(1), uint32_t(ref.pr2)) << "byte " << i << " bit " << b;
      ASSERT_EQ(p.match_length(), ref.mlen) << "byte " << i << " bit " << b;
      matched_bits += ref.mlen != 0;
      uint32_t y = (in[i] >> b) & 1;
      p.update(y);
      ref.update(y);
    }
    for (int c = 0; c < 11; ++c) ASSERT_EQ(p.context_hash(c), ref.ctx[c]) << "byte " << i << " context " << c;
  }
  EXPECT_GT(matched_bits, 8000u) << "the input should exercise the match model";
}

TEST(CmPredictorTest, RunMatchesItselfAfterEightBytes) {
  cm::Predictor p(64);
  for (int i = 0; i < 9; ++i) {
    for (int b = 7; b >= 0; --b) p.update(('a' >> b) & 1);
    // The match table is first written after the seventh byte; a run finds
    // its own previous position at the eighth.
    EXPECT_EQ(p.match_length() != 0, i >= 7) << i;
  }
}

// ---------------------------------------------------------------------------
// Coder.

Bytes encode(const Bytes& in) {
  Bytes out;
  cm::encode(in, out);
  return out;
}

Bytes decode(const Bytes& coded, size_t n) {
  Bytes out(n);
  cm::decode(coded, out);
  return out;
}

std::string hex(const Bytes& b) {
  std::string s;
  char buf[4];
  for (uint8_t c : b) {
    snprintf(buf, sizeof buf, "%02x", c);
    s += buf;
  }
  return s;
}

TEST(CmCoderTest, EmptyAndShortStreams) {
  EXPECT_EQ(encode({}), (Bytes{0, 0, 0, 0}));
  Bytes junk = {1, 2, 3};
  Bytes out;  // n = 0 writes nothing
  cm::decode(junk, out);
  // A stream shorter than four bytes reads as if followed by zeros.
  Bytes coded = encode(test::bytes_of("abcabcabc"));
  while (coded.size() > 1 && coded.back() == 0) coded.pop_back();
  // Each prefix, the empty one included, must decode like the same prefix padded with zeros beyond
  // the full length.
  for (size_t cut = 0; cut <= coded.size(); ++cut) {
    Bytes part(coded.begin(), coded.begin() + cut), padded = part;
    padded.resize(coded.size() + 8, 0);
    EXPECT_EQ(decode(part, 9), decode(padded, 9)) << cut;
  }
}

TEST(CmCoderTest, FixedCodedBytes) {
  // Stored cold data depends on these bytes; the predictor behind them is
  // checked against the reference above.
  EXPECT_EQ(hex(encode(test::bytes_of("a"))), "9ddaeae1");
  EXPECT_EQ(hex(encode(test::bytes_of("hello, hello, hello, hello!\n"))),
            "9770a46e0e0f6405b008eaa4de67ce9ac73ddb010c5b2a4b24");
}

TEST(CmCoderTest, RoundTrips) {
  Bytes zeros(100000, 0);
  Bytes runs;
  for (int i = 0; i < 3000; ++i) runs.insert(runs.end(), size_t(1 + i % 37), uint8_t(i * 7));
  struct Case {
    const char* name;
    Bytes in;
  } cases[] = {
      {"one byte", {0x42}},
      {"two bytes", {0xFF, 0x00}},
      {"text", test::system_text(30000)},
      {"binary", test::system_binary(30000)},
      {"random", test::random_bytes(20000, 3)},
      {"zeros", zeros},
      {"runs", runs},
      {"below table step", test::system_text(65535)},
      {"at table step", test::system_text(65536)},
      {"varied", varied_input()},
  };
  for (const auto& c : cases) {
    Bytes coded = encode(c.in);
    EXPECT_EQ(decode(coded, c.in.size()), c.in) << c.name;
    // Bytes after the stream are never read.
    Bytes extended = coded;
    extended.insert(extended.end(), {0xFF, 0x13, 0x77});
    EXPECT_EQ(decode(extended, c.in.size()), c.in) << c.name;
    // Incompressible input may grow by at most one percent and eight bytes. Short inputs are left
    // out, as the coder's closing bytes weigh too much there: an empty input already takes four.
    if (c.in.size() > 1000) {
      EXPECT_LT(coded.size(), c.in.size() + c.in.size() / 100 + 8) << c.name;
    }
  }
}

TEST(CmCoderTest, CompleteStreamsAreReadExactly) {
  Bytes empty_out;
  EXPECT_TRUE(cm::decode_complete({}, empty_out));
  for (const Bytes& in : {Bytes{7}, test::system_text(5000), Bytes(20000, 0), test::random_bytes(3000, 8)}) {
    Bytes coded = encode(in), out(in.size());
    ASSERT_TRUE(cm::decode_complete(coded, out));
    EXPECT_EQ(out, in);
    // The decoder needs every byte of a complete stream, the last one too.
    Bytes cut(coded.begin(), coded.end() - 1);
    EXPECT_FALSE(cm::decode_complete(cut, out)) << in.size();
  }
}

TEST(CmCoderTest, DamagedStreamsDecodeWithoutFault) {
  Bytes in = test::system_text(3000);
  Bytes coded = encode(in);
  for (size_t i = 0; i < 24; ++i) {
    Bytes bad = coded;
    // The mask 1 + i is not 0 for these i, so the byte does change. The cut below has length 0 at
    // i = 0, which covers an empty stream.
    bad[(i * 131) % bad.size()] ^= uint8_t(1 + i);
    Bytes out = decode(bad, in.size());  // wrong bytes, never a fault
    Bytes cut(coded.begin(), coded.begin() + (i * 37) % coded.size());
    out = decode(cut, in.size());
  }
  // A length other than the encoder's gives other bytes but no fault.
  decode(coded, in.size() * 2);
  decode(coded, 5);
}

}  // namespace
}  // namespace vorl::cm_test
