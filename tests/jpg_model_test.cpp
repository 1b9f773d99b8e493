// The JPEG model's coefficient coding, compact form and envelope: the range
// coder's and the model's exact values, the form's rules, the Lepton layer
// through a recording fake, the library's exports end to end, and the
// hand-made payloads that must fail fast.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "deflate.h"
#include "deflate/envelope.h"
#include "jpeg.h"
#include "jpg/coder.h"
#include "jpg/lepton.h"
#include "jpg/memory.h"
#include "jpg/model.h"
#include "jpg/pack.h"
#include "lib/dispatch.h"
#include "lib/inner.h"
#include "lib/max.h"
#include "record/varint.h"
#include "util/capped_child.h"
#include "util/jpeg_fixtures.h"
#include "util/jpg_check.h"
#include "util/testutil.h"
#include "vorl.h"
#include "test_hooks.h"

namespace vorl::jpg_model_test {
namespace {

using test::Bytes;
namespace jm = test::jpeg_fixture;
using jpg::coder::Cell;

TEST(JpgCoder, ExactValues) {
  EXPECT_EQ(jpg::coder::RATE[0], 43690u);
  EXPECT_EQ(jpg::coder::RATE[1], 26214u);
  EXPECT_EQ(jpg::coder::RATE[255], 255u);
  Cell fresh;
  EXPECT_EQ(fresh.p, 0x8000);
  EXPECT_EQ(fresh.n, 0);
  // An encoder that codes nothing.
  EXPECT_EQ(jpg::coder::Encoder().finish(), Bytes(5, 0));
  // The split clamps the probability to [32, 0xFFE0].
  EXPECT_EQ(jpg::coder::split(0xFFFFFFFF, Cell{0xFFFF, 0}), 0xFFFFu * 0xFFE0u);
  EXPECT_EQ(jpg::coder::split(0xFFFFFFFF, Cell{0, 0}), 0xFFFFu * 32u);
  EXPECT_EQ(jpg::coder::split(0xFFFFFFFF, Cell{33, 0}), 0xFFFFu * 33u);
  // The count stops at 255; ones climb towards 0xFFFF.
  Cell c;
  for (int i = 0; i < 300; ++i) jpg::coder::update(c, 1);
  EXPECT_EQ(c.n, 255);
  EXPECT_GT(c.p, 0xFF00);
  Cell first;
  jpg::coder::update(first, 1);
  EXPECT_EQ(first.p, 0x8000 + ((0x7FFF * 43690) >> 16));
  jpg::coder::update(first, 0);  // floor of a negative step
  EXPECT_EQ(first.p, uint16_t(0xD554 + ((int64_t(-0xD554) * 26214) >> 16)));
  // A carry turns the pending FF bytes into 00 and raises the cached byte.
  jpg::coder::Encoder e;
  e.cache = 0x12;
  e.pending = 1;
  e.low = 0xFF123456;
  e.shift_low();
  EXPECT_TRUE(e.out.empty());
  EXPECT_EQ(e.pending, 2u);
  e.low = 0x1000000000ull >> 4 | 0xAB000000;  // carry set
  e.shift_low();
  EXPECT_EQ(e.out, (Bytes{0x13, 0x00}));
  EXPECT_EQ(e.cache, 0xAB);
  // The table sizes.
  size_t cells = 0;
  for (size_t n : jpg::coder::TABLE_CELLS) cells += n;
  EXPECT_EQ(cells, 422832u);
  jpg::coder::Contexts cx;
  EXPECT_EQ(cx.t[7].size(), 129024u);
}

TEST(JpgCoder, BitsComeBack) {
  jpg::coder::Encoder enc;
  std::vector<Cell> cells(16);
  uint64_t x = 7;
  std::vector<int> bits;
  for (int i = 0; i < 20000; ++i) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    const int b = int(x >> 60) < (i % 16) ? 1 : 0;
    bits.push_back(b);
    if (i % 7 == 3) enc.direct(b);
    else enc.bit(cells[size_t(i) % 16], b);
  }
  const Bytes out = enc.finish();
  EXPECT_EQ(out[0], 0);
  std::vector<Cell> dcells(16);
  jpg::coder::Decoder dec(out);
  for (int i = 0; i < 20000; ++i) {
    const int b = i % 7 == 3 ? dec.direct(0) : dec.bit(dcells[size_t(i) % 16], 0);
    ASSERT_EQ(b, bits[size_t(i)]) << i;
  }
  // The decoder reads exactly the bytes written, none past them.
  EXPECT_FALSE(dec.overran());
  EXPECT_EQ(dec.pos, out.size());
  // Cut short, it says it ran past the end within a bounded number of bits.
  for (size_t cut : {size_t{0}, size_t{5}, out.size() / 2, out.size() - 1}) {
    jpg::coder::Decoder part(std::span<const uint8_t>(out.data(), cut));
    std::vector<Cell> pcells(16);
    size_t n = 0;
    for (; n < 1000000 && !part.overran(); ++n) (void)part.bit(pcells[n % 16], 0);
    EXPECT_TRUE(part.overran()) << cut;
    EXPECT_LT(n, size_t{200000}) << cut;
  }
}

TEST(JpgModel, ClassesAgreeWithTheScalarRule) {
  // Random neighbours, the widest values (-32768, 32767) and zero blocks,
  // with and without the above-left neighbour.
  uint64_t x = 3;
  auto next = [&] {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    return x >> 33;
  };
  const int16_t edges[] = {0, 1, -1, 2047, -2048, 4095, -4096, 32767, -32768, 16384, -16385};
  for (int round = 0; round < 2000; ++round) {
    jpg::Block n[3];
    for (auto& b : n) {
      for (auto& v : b) {
        const uint64_t r = next();
        v = round % 4 == 0 ? int16_t(r) : round % 4 == 1 ? edges[r % std::size(edges)] : int16_t(int(r % 64) - 32);
      }
    }
    if (round % 7 == 0) n[round % 3] = {};
    for (const jpg::Block* al : std::array<const jpg::Block*, 2>{nullptr, &n[2]}) {
      jpg::model::Classes fast, ref;
      jpg::model::classes(n[0], n[1], al, fast);
      jpg::model::classes_scalar(n[0], n[1], al, ref);
      ASSERT_EQ(fast.m, ref.m) << round;
      ASSERT_EQ(fast.r, ref.r) << round;
      ASSERT_EQ(fast.s, ref.s) << round;
    }
  }
}

TEST(JpgModel, BorderDivisionAgreesWithPlainDivision) {
  // Every quantiser, at the values around each multiple of the divisor that
  // matter (0, the multiples next to the widest term 2^46 and 2^47, and
  // random ones), both signs, and values past 2^47, which take the plain
  // division.
  uint64_t x = 11;
  auto next = [&] {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    return x;
  };
  for (uint32_t q = 0; q <= 65535; ++q) {
    const jpg::model::BorderDivisor div(q);
    const int64_t d = jpg::model::border_divisor(q);
    const int64_t top = (int64_t(1) << 47) - 1;
    std::vector<int64_t> at = {0, 1, d - 1, d, d + 1, top, top + 1, (int64_t(1) << 46), INT64_MAX, INT64_MIN + 1};
    for (int64_t k : {top / d, (int64_t(1) << 46) / d, int64_t(next() % (uint64_t(top / d) + 1))}) {
      for (int64_t e = -1; e <= 1; ++e) at.push_back(k * d + e);
    }
    for (int i = 0; i < 4; ++i) at.push_back(int64_t(next() >> (17 + i)));
    for (int64_t n : at) {
      for (int64_t v : {n, -n}) ASSERT_EQ(div.divide(v), v / d) << "q " << q << " n " << v;
    }
  }
}

TEST(JpgModel, BucketsOrderAndChunkRows) {
  const std::vector<std::pair<uint32_t, uint32_t>> b = {{0, 0}, {3, 3}, {4, 4}, {5, 4}, {6, 5}, {8, 5},
                                                        {9, 6}, {12, 6}, {13, 7}, {17, 7}, {18, 8}, {24, 8},
                                                        {25, 9}, {34, 9}, {35, 10}, {48, 10}, {49, 11}, {63, 11}};
  for (auto [n, want] : b) EXPECT_EQ(jpg::model::bucket_remaining(n), want) << n;
  const std::vector<std::pair<uint32_t, uint32_t>> k = {{0, 0}, {1, 1}, {2, 1}, {3, 2}, {5, 2}, {6, 3}, {9, 3},
                                                        {10, 4}, {15, 4}, {16, 5}, {24, 5}, {25, 6}, {38, 6},
                                                        {39, 7}, {49, 7}};
  for (auto [c, want] : k) EXPECT_EQ(jpg::model::bucket_count(c), want) << c;
  EXPECT_EQ(jpg::model::ORDER_7X7[0], 4);
  EXPECT_EQ(jpg::model::ORDER_7X7[20], 34);
  EXPECT_EQ(jpg::model::ORDER_7X7[21], 36);
  EXPECT_EQ(jpg::model::ORDER_7X7[48], 63);
  for (uint8_t z : jpg::model::ORDER_7X7) {
    EXPECT_GE(jpg::model::ZIGZAG[z] / 8, 1);
    EXPECT_GE(jpg::model::ZIGZAG[z] % 8, 1);
  }
  // Chunk rows: chunk 0 a sixteenth, the rest split evenly; n = 1 has none.
  EXPECT_EQ(jpg::model::chunk_rows(100, 0, 1), (std::pair<size_t, size_t>{0, 0}));
  EXPECT_EQ(jpg::model::chunk_rows(100, 1, 1), (std::pair<size_t, size_t>{0, 100}));
  EXPECT_EQ(jpg::model::chunk_rows(100, 0, 3), (std::pair<size_t, size_t>{0, 6}));
  EXPECT_EQ(jpg::model::chunk_rows(100, 1, 3), (std::pair<size_t, size_t>{6, 37}));
  EXPECT_EQ(jpg::model::chunk_rows(100, 3, 3), (std::pair<size_t, size_t>{68, 100}));
  // Chunk counts from the rows of component 0 and the file length.
  const size_t small = 1000, big = 0xA00000;
  EXPECT_EQ(jpg::chunk_count(63, small), 1u);
  EXPECT_EQ(jpg::chunk_count(127, small), 1u);
  EXPECT_EQ(jpg::chunk_count(128, small), 2u);
  EXPECT_EQ(jpg::chunk_count(256, small), 4u);
  EXPECT_EQ(jpg::chunk_count(4096, small), 4u);
  EXPECT_EQ(jpg::chunk_count(511, big), 7u);
  EXPECT_EQ(jpg::chunk_count(512, big), 8u);
  EXPECT_EQ(jpg::chunk_count(512, big - 1), 4u);
}

// The DC prediction computed here in plain wrapping unsigned arithmetic.
uint64_t border_ref(const jpg::model::Deq& d, const jpg::model::Deq& g, int dir, int v) {
  auto at = [&](int i) { return size_t(dir == 0 ? 8 * v + i : 8 * i + v); };
  uint64_t r = 5793 * (uint64_t(int64_t(g[at(0)])) - uint64_t(int64_t(d[at(0)])));
  for (int i = 1; i < 8; ++i) {
    const uint64_t gi = uint64_t(int64_t(g[at(i)])), di = uint64_t(int64_t(d[at(i)]));
    r += (i % 2 == 0 ? 8192 * gi : 0 - 8192 * gi) - 8192 * di;
  }
  return r;
}

TEST(JpgModel, DcPredictionContextsAndExtremes) {
  jpg::model::Deq zero{};
  EXPECT_EQ(jpg::model::dc_prediction(zero, nullptr, nullptr, 4), (std::pair<int64_t, uint32_t>{0, 24}));
  // One neighbour whose spread is below 8192 q0: context 12.
  jpg::model::Deq g{};
  g[0] = 800;
  g[1] = 3;
  auto one = jpg::model::dc_prediction(zero, nullptr, &g, 16);
  EXPECT_EQ(one.second, 12u);
  EXPECT_EQ(one.first, 5793 * 800 / (5793 * 16));
  // Extreme neighbours: the result is the wrapped unsigned computation.
  jpg::model::Deq big{}, neg{}, cur{};
  for (int i = 0; i < 64; ++i) {
    big[size_t(i)] = (i % 2 ? -1 : 1) * 1023 * 65535;
    neg[size_t(i)] = -big[size_t(i)];
    cur[size_t(i)] = i == 0 ? 0 : (i % 3 ? 1023 * 65535 : -1023 * 65535);
  }
  const uint32_t q0 = 1;
  auto side = [&](const jpg::model::Deq& gg, int dir) {
    std::array<uint64_t, 8> f;
    for (int v = 0; v < 8; ++v) f[size_t(v)] = border_ref(cur, gg, dir, v);
    uint64_t s = 0;
    for (int y = 0; y < 8; ++y) {
      uint64_t d = 0;
      for (int w = 1; w < 8; ++w) {
        const double c = std::round(8192 * std::cos((2 * y + 1) * w * M_PI / 16));
        d += f[size_t(w)] * uint64_t(int64_t(c));
      }
      const int64_t qd = int64_t(d) / 8192;
      s += qd < 0 ? 0 - uint64_t(qd) : uint64_t(qd);
    }
    return std::pair<int64_t, int64_t>{int64_t(f[0]) / int64_t(5793 * q0), int64_t(s)};
  };
  const auto [da, sa] = side(big, 1);
  const auto [dl, sl] = side(neg, 0);
  EXPECT_EQ(jpg::model::dc_side(cur, big, q0, 1), (std::pair<int64_t, int64_t>{da, sa}));
  const uint64_t b = 8192 * q0;
  const uint64_t num = uint64_t(da) * (b + uint64_t(sl)) + uint64_t(dl) * (b + uint64_t(sa));
  const int64_t pred = int64_t(num) / int64_t(2 * b + uint64_t(sl) + uint64_t(sa));
  EXPECT_EQ(jpg::model::dc_prediction(cur, &neg, &big, q0).first, pred);
}

// An image with chosen coefficients: a cjpeg file's frame and tables.
jpg::Jpeg image_with(const Bytes& file, void (*fill)(jpg::Store&, uint64_t)) {
  auto j = jpg::parse_with(file, nullptr);
  EXPECT_TRUE(j);
  uint64_t seed = 1;
  for (auto& s : j->blocks) fill(s, seed++);
  return std::move(*j);
}

TEST(JpgModel, BlocksRoundTrip) {
  // Extreme neighbours (16-bit quantisers, AC values of +-1023) wrap the DC
  // prediction's arithmetic: coding them is defined, and the DC rule refuses
  // what it cannot rebuild.
  const Bytes file = jm::cjpeg("-quality 5 -sample 2x2", 64, 1100);
  jpg::Jpeg wild = image_with(file, [](jpg::Store& s, uint64_t seed) {
    uint64_t x = seed;
    for (auto& b : s) {
      for (int z = 1; z < 64; ++z) {
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        b[size_t(z)] = int16_t(x >> 63 ? 1023 : -1023);
      }
      b[0] = 0;
    }
  });
  if (auto chunks = jpg::model::encode(wild, 2)) {
    std::vector<std::span<const uint8_t>> spans(chunks->begin(), chunks->end());
    EXPECT_TRUE(jpg::model::decode(spans, wild.components, wild.quant));
  }
  // Real coefficients (16-bit quantisers) over chunks whose first rows code
  // without neighbours: every block comes back.
  jpg::Jpeg j = *jpg::parse_with(file, nullptr);
  for (size_t n : {1, 3}) {
    auto chunks = jpg::model::encode(j, n);
    ASSERT_TRUE(chunks);
    ASSERT_EQ(chunks->size(), n + 1);
    if (n == 1) {
      EXPECT_EQ((*chunks)[0], Bytes(5, 0));
    }
    std::vector<std::span<const uint8_t>> spans(chunks->begin(), chunks->end());
    auto back = jpg::model::decode(spans, j.components, j.quant);
    ASSERT_TRUE(back);
    for (size_t c = 0; c < j.blocks.size(); ++c) EXPECT_TRUE((*back)[c] == j.blocks[c]) << c;
    // Fewer than 2 or more than 9 chunks do not decode.
    EXPECT_FALSE(jpg::model::decode(std::span(spans).first(1), j.components, j.quant));
    std::vector<std::span<const uint8_t>> ten(10, spans[0]);
    EXPECT_FALSE(jpg::model::decode(ten, j.components, j.quant));
  }
  // A magnitude of 4096 or more codes wrongly: the blocks differ.
  jpg::Jpeg k = image_with(file, [](jpg::Store& s, uint64_t) {
    for (auto& b : s) b = {};
    s[0][5] = 5000;
  });
  auto chunks = jpg::model::encode(k, 1);
  ASSERT_TRUE(chunks);
  std::vector<std::span<const uint8_t>> spans(chunks->begin(), chunks->end());
  auto back = jpg::model::decode(spans, k.components, k.quant);
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)[0][0][5], 0x800 | (5000 & 0x7FF));
}

// The fields of a compact form up to its chunk count, and its chunks.
struct SplitForm {
  Bytes head;  // up to the chunk count
  std::vector<Bytes> chunks;
};

SplitForm split_form(const Bytes& p) {
  size_t pos = 5;
  const uint64_t blob = *record::get_varint(p, pos);
  pos += blob;
  const uint64_t scans = *record::get_varint(p, pos);
  for (uint64_t s = 0; s < scans; ++s) {
    const uint64_t pads = *record::get_varint(p, pos);
    for (uint64_t i = 0; i < pads; ++i) {
      (void)*record::get_varint(p, pos);
      ++pos;
    }
  }
  SplitForm f;
  f.head.assign(p.begin(), p.begin() + ptrdiff_t(pos));
  const uint64_t n = *record::get_varint(p, pos);
  std::vector<uint64_t> lens;
  for (uint64_t i = 0; i < n; ++i) lens.push_back(*record::get_varint(p, pos));
  for (uint64_t len : lens) {
    f.chunks.emplace_back(p.begin() + ptrdiff_t(pos), p.begin() + ptrdiff_t(pos + len));
    pos += len;
  }
  return f;
}

Bytes join_form(const Bytes& head, const std::vector<Bytes>& chunks) {
  Bytes out = head;
  record::put_varint(out, chunks.size());
  for (const Bytes& c : chunks) record::put_varint(out, c.size());
  for (const Bytes& c : chunks) out.insert(out.end(), c.begin(), c.end());
  return out;
}

Bytes jpeg_envelope(uint64_t len, const Bytes& payload) {
  Bytes e = {'V', 'O', 'R', 'L', 'J', 'P', 'E', 'G'};
  record::put_varint(e, len);
  e.insert(e.end(), payload.begin(), payload.end());
  return e;
}

TEST(JpgForm, RulesOfTheCompactForm) {
  const Bytes file = jm::cjpeg("-sample 2x1 -restart 3B", 96, 80);
  auto p = jpg::pack(file, inner_codec());
  ASSERT_TRUE(p);
  EXPECT_EQ(Bytes(p->begin(), p->begin() + 4), (Bytes{'V', 'J', 'P', 'G'}));
  EXPECT_EQ((*p)[4], 1) << "the tables compress";
  EXPECT_EQ(jpg::unpack(*p), file);
  // Trailing bytes are ignored; blob kind 2 and every cut are refused.
  Bytes tail = *p;
  tail.insert(tail.end(), {1, 2, 3});
  EXPECT_EQ(jpg::unpack(tail), file);
  Bytes kind2 = *p;
  kind2[4] = 2;
  EXPECT_FALSE(jpg::unpack(kind2));
  for (size_t cut = 0; cut < p->size(); cut += std::max<size_t>(1, p->size() / 97)) {
    EXPECT_FALSE(jpg::unpack(std::span(*p).first(cut))) << cut;
  }
  // A scan count of 2^40 fails when the data runs out.
  SplitForm f = split_form(*p);
  {
    size_t pos = 5;
    const uint64_t blob = *record::get_varint(*p, pos);
    Bytes huge(p->begin(), p->begin() + ptrdiff_t(pos + blob));
    record::put_varint(huge, uint64_t(1) << 40);
    huge.insert(huge.end(), 64, 0);
    EXPECT_FALSE(jpg::unpack(huge));
  }
  // A compressed header blob declaring far more than the JPEG's length is
  // refused before it is decoded: the refusal costs a fraction of the decode.
  {
#ifdef VORL_SANITIZE
    const Bytes zeros(size_t(8) << 20, 0);
#else
    const Bytes zeros(size_t(64) << 20, 0);
#endif
    Bytes blob(vorl_max_compressed_len(zeros.size()));
    const int64_t n = vorl_compress(zeros.data(), zeros.size(), blob.data(), blob.size());
    ASSERT_GT(n, 0);
    blob.resize(size_t(n));
    Bytes bomb(p->begin(), p->begin() + 5);
    record::put_varint(bomb, blob.size());
    bomb.insert(bomb.end(), blob.begin(), blob.end());
    double refuse = 1e9, decode = 1e9;
    for (int i = 0; i < 3; ++i) {
      double t0 = test::cpu_seconds();
      EXPECT_FALSE(jpg::unpack(bomb, file.size()));
      refuse = std::min(refuse, test::cpu_seconds() - t0);
      t0 = test::cpu_seconds();
      EXPECT_TRUE(decompress(blob).ok());
      decode = std::min(decode, test::cpu_seconds() - t0);
    }
    EXPECT_LT(refuse, decode / 4) << refuse << " s against " << decode << " s";
  }
  // 0, 1 or 10 chunks are refused; the stored 2 restore.
  ASSERT_EQ(f.chunks.size(), 2u);
  EXPECT_EQ(jpg::unpack(join_form(f.head, f.chunks)), file);
  EXPECT_FALSE(jpg::unpack(join_form(f.head, {})));
  EXPECT_FALSE(jpg::unpack(join_form(f.head, {f.chunks[0]})));
  std::vector<Bytes> ten = f.chunks;
  ten.resize(10, Bytes(5, 0));
  EXPECT_FALSE(jpg::unpack(join_form(f.head, ten)));

  // A header blob that does not compress is stored as it stands.
  Bytes com = {0xFF, 0xFE, 0x10, 0x02};
  Bytes noise = test::random_bytes(0x1000, 3);
  com.insert(com.end(), noise.begin(), noise.end());
  const Bytes small = jm::splice(jm::cjpeg("-grayscale", 8, 8, true), 2, com);
  auto q = jpg::pack(small, inner_codec());
  ASSERT_TRUE(q);
  EXPECT_EQ((*q)[4], 0);
  EXPECT_EQ(jpg::unpack(*q), small);
}

TEST(JpgForm, WrapRuleAndEnvelope) {
  // Short or foreign input is not wrapped.
  Bytes out;
  EXPECT_FALSE(jpeg::wrap(Bytes{0xFF, 0xD8, 0xFF}, out, inner_codec()));
  const Bytes file = jm::cjpeg("", 64, 64);
  Bytes not_ff = file;
  not_ff[2] = 0x00;
  EXPECT_FALSE(jpeg::wrap(not_ff, out, inner_codec()));
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(jpeg::transcode(not_ff, inner_codec()));
  ASSERT_TRUE(jpeg::wrap(file, out, inner_codec()));
  EXPECT_EQ(out, jpeg_envelope(file.size(), *jpg::pack(file, inner_codec())));
  EXPECT_EQ(jpeg::transcode(file, inner_codec()), jpg::pack(file, inner_codec()));

  // Wrapped when the form is 17 bytes shorter, not when 16: zero bytes after
  // EOI add to the input and hardly to the form, so walk them up.
  Bytes com = {0xFF, 0xFE, 0x08, 0x02};
  Bytes noise = test::random_bytes(0x800, 5);
  com.insert(com.end(), noise.begin(), noise.end());
  Bytes grow = jm::splice(jm::cjpeg("-grayscale", 8, 8, true), 2, com);
  grow.insert(grow.end(), 40, 0);  // close to where the form starts to pay
  bool seen16 = false, seen17 = false;
  for (int step = 0; step < 400 && !(seen16 && seen17); ++step) {
    auto p = jpeg::transcode(grow, inner_codec());
    ASSERT_TRUE(p);
    const int64_t d = int64_t(grow.size()) - int64_t(p->size());
    Bytes o;
    const bool wrapped = jpeg::wrap(grow, o, inner_codec());
    if (d == 16) {
      seen16 = true;
      EXPECT_FALSE(wrapped);
    } else if (d == 17) {
      seen17 = true;
      EXPECT_TRUE(wrapped);
    }
    EXPECT_EQ(wrapped, d > 16);
    if (d > 17) break;
    grow.push_back(0);
  }
  EXPECT_TRUE(seen16 && seen17);

  // The envelope restores through the decompression road; one byte more
  // than stated is the envelope's error.
  auto r = deflate::unwrap(out, inner_codec(), RestoreCall(0).ctx);
  ASSERT_TRUE(r && r->ok());
  EXPECT_EQ(**r, file);
  auto wrong = deflate::unwrap(jpeg_envelope(file.size() - 1, *jpg::pack(file, inner_codec())), inner_codec(), RestoreCall(0).ctx);
  ASSERT_TRUE(wrong);
  ASSERT_FALSE(wrong->ok());
  EXPECT_STREQ(wrong->error().message, "jpeg envelope: the object does not restore");
}

// A recording Lepton decoder.
struct LeptonLog {
  jpg::lepton::Settings settings;
  std::vector<std::pair<size_t, bool>> calls;
  size_t capacity = 0;
  bool fail = false;
  bool stats = false;
};
LeptonLog LEPTON_LOG;

class FakeLepton : public jpg::lepton::Decoder {
 public:
  Status<> process(std::span<const uint8_t> b, bool complete, std::vector<uint8_t>& out) override {
    if (LEPTON_LOG.calls.empty()) LEPTON_LOG.capacity = out.capacity();
    LEPTON_LOG.calls.emplace_back(b.size(), complete);
    if (LEPTON_LOG.fail) return CodecError::corrupted("fake");
    if (complete) out.insert(out.end(), {0xFF, 0xD8, 0xFF, 0xD9});
    return OK;
  }
  jpg::lepton::Statistics statistics() override {
    LEPTON_LOG.stats = true;
    return {};
  }
};

TEST(JpgLepton, DecoderCallsThroughAFake) {
  // The built-in decoder restores nothing.
  const Bytes payload = test::random_bytes(1000, 9);
  EXPECT_FALSE(jpeg::restore(payload));
  auto builtin = deflate::unwrap(jpeg_envelope(4, payload), inner_codec(), RestoreCall(0).ctx);
  ASSERT_TRUE(builtin && !builtin->ok());
  EXPECT_STREQ(builtin->error().message, "jpeg envelope: the object does not restore");

  jpg::lepton::set_test_decoder([](const jpg::lepton::Settings& s, jpg::lepton::Executor) {
    LEPTON_LOG.settings = s;
    return std::unique_ptr<jpg::lepton::Decoder>(new FakeLepton);
  });
  LEPTON_LOG = {};
  auto r = jpeg::restore(payload);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (Bytes{0xFF, 0xD8, 0xFF, 0xD9}));
  EXPECT_EQ(LEPTON_LOG.settings.words, (std::array<uint32_t, 5>{0xFFFFFFFF, 0xFFFFFFFF, 8, 8, 0x08000000}));
  EXPECT_EQ(LEPTON_LOG.settings.flags, (std::array<uint8_t, 6>{1, 0, 1, 1, 1, 0}));
  EXPECT_EQ(LEPTON_LOG.calls, (std::vector<std::pair<size_t, bool>>{{1000, false}, {0, true}}));
  EXPECT_GE(LEPTON_LOG.capacity, 1000u * 5 / 4 + 1024);
  EXPECT_TRUE(LEPTON_LOG.stats);
  // Through the envelope, with the stated length checked.
  auto e = deflate::unwrap(jpeg_envelope(4, payload), inner_codec(), RestoreCall(0).ctx);
  ASSERT_TRUE(e && e->ok());
  EXPECT_FALSE(deflate::unwrap(jpeg_envelope(5, payload), inner_codec(), RestoreCall(0).ctx)->ok());
  // An empty payload gets only the empty buffer; an error gives no result.
  LEPTON_LOG = {};
  EXPECT_TRUE(jpeg::restore(Bytes{}));
  EXPECT_EQ(LEPTON_LOG.calls, (std::vector<std::pair<size_t, bool>>{{0, true}}));
  LEPTON_LOG = {};
  LEPTON_LOG.fail = true;
  EXPECT_FALSE(jpeg::restore(payload));
  EXPECT_TRUE(LEPTON_LOG.stats);
  jpg::lepton::set_test_decoder(nullptr);
}

TEST(JpgExports, EnvelopeEndToEnd) {
  const Bytes file = jm::cjpeg("-sample 2x2", 200, 160);
  using Fn = int64_t (*)(const uint8_t*, size_t, uint8_t*, size_t);
  const std::vector<std::pair<const char*, Fn>> fns = {{"max", vorl_compress_max},
                                                       {"max parallel", vorl_compress_max_parallel},
                                                       {"ultra", vorl_compress_ultra},
                                                       {"ultra parallel", vorl_compress_ultra_parallel}};
  auto check = [&](const std::string& name, const Bytes& c) {
    ASSERT_GE(c.size(), 8u) << name;
    EXPECT_EQ(std::memcmp(c.data(), "VORLJPEG", 8), 0) << name;
    EXPECT_EQ(vorl_decompressed_len(c.data(), c.size()), int64_t(file.size())) << name;
    Bytes d(file.size() + 1);
    EXPECT_EQ(vorl_decompress(c.data(), c.size(), d.data(), d.size()), int64_t(file.size())) << name;
    d.resize(file.size());
    EXPECT_EQ(d, file) << name;
    Bytes p(file.size());
    EXPECT_EQ(vorl_decompress_parallel(c.data(), c.size(), p.data(), p.size()), int64_t(file.size())) << name;
    EXPECT_EQ(p, file) << name;
    uint8_t* out = nullptr;
    size_t len = 0;
    ASSERT_EQ(vorl_decompress2(c.data(), c.size(), &out, &len), 0) << name;
    EXPECT_EQ(Bytes(out, out + len), file) << name;
    vorl_free(out, len);
  };
  for (auto [name, fn] : fns) {
    Bytes c(vorl_max_compressed_len(file.size()));
    const int64_t n = fn(file.data(), file.size(), c.data(), c.size());
    ASSERT_GT(n, 0) << name;
    c.resize(size_t(n));
    check(name, c);
  }
  for (uint32_t level : {3u, 4u, 5u, 6u}) {
    for (int threads : {1, 4}) {
      uint8_t* out = nullptr;
      size_t len = 0;
      ASSERT_EQ(vorl_compress2(file.data(), file.size(), level, 1, threads, &out, &len), 0);
      Bytes c(out, out + len);
      vorl_free(out, len);
      check("level " + std::to_string(level) + " threads " + std::to_string(threads), c);
    }
  }
  // A declined JPEG takes the level's own path and restores.
  Bytes patched = jm::cjpeg("", 64, 64);
  patched[jm::find_marker(patched, 0xDB) + 5] = 0;  // a quantisation value of 0
  for (const Bytes& declined : {jm::cjpeg("-progressive", 64, 64), jm::cjpeg("-arithmetic", 64, 64), patched}) {
    Bytes c(vorl_max_compressed_len(declined.size()));
    const int64_t n = vorl_compress_max(declined.data(), declined.size(), c.data(), c.size());
    ASSERT_GT(n, 8);
    EXPECT_NE(std::memcmp(c.data(), "VORLJPEG", 8), 0);
    EXPECT_EQ(test::restore(Bytes(c.begin(), c.begin() + n), declined.size()), declined);
  }
  // With PART set there is no envelope.
  {
    PartScope part;
    Bytes c;
    compress_into_max(file, c);
    EXPECT_NE(std::memcmp(c.data(), "VORLJPEG", 8), 0);
  }
}

// Released stores are kept and serve the next store that is written whole;
// zeroed memory never comes from them, and what is kept stays bounded.
TEST(JpgMemory, KeptMappings) {
  namespace mem = jpg::memory;
  constexpr size_t SIZE = 3 << 20;
#ifdef VORL_SANITIZE
  // Heap memory throughout, and reused memory is not zero.
  auto* r = static_cast<uint8_t*>(mem::reused(SIZE));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r[SIZE - 1], 0xA5);
  mem::release(r, SIZE);
  EXPECT_EQ(mem::kept_bytes(), 0u);
#else
  // Set aside what earlier stores left, so that the kept mappings below are
  // the only ones.
  std::vector<void*> earlier;
  while (mem::kept_bytes() > 0) earlier.push_back(mem::reused(mem::LARGE));
  auto* a = static_cast<uint8_t*>(mem::reused(SIZE));
  ASSERT_NE(a, nullptr);
  std::memset(a, 7, SIZE);
  mem::release(a, SIZE);
  EXPECT_GE(mem::kept_bytes(), size_t(4) << 20);
  // A zeroed store is mapped fresh beside the kept one.
  auto* z = static_cast<uint8_t*>(mem::zeroed(SIZE));
  ASSERT_NE(z, nullptr);
  EXPECT_NE(z, a);
  EXPECT_TRUE(std::all_of(z, z + SIZE, [](uint8_t b) { return b == 0; }));
  // A smaller store written whole takes the kept mapping, cut to its size.
  auto* b = static_cast<uint8_t*>(mem::reused(SIZE / 2));
  EXPECT_EQ(b, a);
  mem::release(b, SIZE / 2);
  mem::release(z, SIZE);
  // Released mappings past the bound go back to the system, oldest first.
  std::vector<void*> many;
  for (size_t i = 0; i < 2 * mem::KEPT / SIZE; ++i) many.push_back(mem::reused(SIZE));
  for (void* p : many) mem::release(p, SIZE);
  EXPECT_LE(mem::kept_bytes(), mem::KEPT);
  EXPECT_GT(mem::kept_bytes(), mem::KEPT / 2);
  for (void* p : earlier) mem::release(p, mem::LARGE);
#endif
}

// Stores that hold another image's blocks from an earlier call decode to the
// same JPEG as fresh ones: the decoders write every block they keep.
TEST(JpgMemory, RestoresOverKeptStores) {
  const std::vector<Bytes> files = {jm::cjpeg("-quality 90", 1200, 1024, false, 1),
                                    jm::cjpeg("-quality 75 -sample 1x1", 1200, 1024, false, 2),
                                    jm::cjpeg("-quality 85", 1040, 1100, true, 3)};
  for (int threads : {1, 4}) {
    std::vector<Bytes> stored;
    for (const Bytes& f : files) {
      uint8_t* out = nullptr;
      size_t len = 0;
      ASSERT_EQ(vorl_compress2(f.data(), f.size(), 3, 1, threads, &out, &len), 0);
      stored.emplace_back(out, out + len);
      vorl_free(out, len);
      ASSERT_EQ(std::memcmp(stored.back().data(), "VORLJPEG", 8), 0);
    }
    for (size_t i : {0, 1, 2, 0, 2, 1}) {
      uint8_t* out = nullptr;
      size_t len = 0;
      ASSERT_EQ(vorl_decompress2(stored[i].data(), stored[i].size(), &out, &len), 0) << i;
      EXPECT_EQ(Bytes(out, out + len), files[i]) << "file " << i << " threads " << threads;
      vorl_free(out, len);
    }
  }
}

// A loop of restores of a photograph's form faults in next to no pages once
// warm: its coefficient stores, the file it writes and the bands it writes in
// reuse memory kept from the restore before, whatever the C allocator does
// with what the host frees. Counted in a child, through the library linked in
// and through the shared one, with the allocator as the test process left it
// and with thresholds fixed so that a free top of the heap past 1 MiB goes
// back to the system (there, stores and output taken from the heap afresh
// every call faulted some 270 pages a restore).
TEST(JpgMemory, RestoreLoopsFaultFewPages) {
#ifdef VORL_SANITIZE
  GTEST_SKIP() << "under the sanitizers every store comes from their heap";
#else
  const Bytes file = jm::cjpeg("-quality 90", 1280, 960);
  Bytes form;
  {
    uint8_t* out = nullptr;
    size_t len = 0;
    ASSERT_EQ(vorl_compress2(file.data(), file.size(), 3, 0, 1, &out, &len), 0);
    form.assign(out, out + len);
    vorl_free(out, len);
  }
  ASSERT_EQ(std::memcmp(form.data(), "VORLJPEG", 8), 0);
  using Restore = int32_t (*)(const uint8_t*, size_t, uint8_t**, size_t*);
  using Free = void (*)(uint8_t*, size_t);
  struct Case {
    const char* name;
    bool shared, fixed_thresholds, one_processor;
  };
  const Case cases[] = {{"linked in, allocator as left, one processor", false, false, true},
                        {"linked in, fixed thresholds, all processors", false, true, false},
                        {"shared, fixed thresholds, one processor", true, true, true},
                        {"shared, allocator as left, all processors", true, false, false}};
  for (const Case& c : cases) {
    if (c.shared && !*test::shared_library_path()) continue;
    EXPECT_TRUE(test::in_child(
        [&] {
          Restore restore = vorl_decompress2;
          Free release = vorl_free;
          if (c.shared) {
            void* lib = dlopen(test::shared_library_path(), RTLD_NOW | RTLD_LOCAL);
            ASSERT_NE(lib, nullptr) << dlerror();
            restore = reinterpret_cast<Restore>(dlsym(lib, "vorl_decompress2"));
            release = reinterpret_cast<Free>(dlsym(lib, "vorl_free"));
            ASSERT_TRUE(restore && release);
          }
          if (c.fixed_thresholds) {
            mallopt(M_MMAP_THRESHOLD, 4 << 20);
            mallopt(M_TRIM_THRESHOLD, 1 << 20);
          }
          auto once = [&] {
            uint8_t* out = nullptr;
            size_t len = 0;
            ASSERT_EQ(restore(form.data(), form.size(), &out, &len), 0);
            EXPECT_TRUE(len == file.size() && std::memcmp(out, file.data(), len) == 0);
            release(out, len);
          };
          for (int i = 0; i < 3; ++i) once();
          auto faults = [] {
            rusage u{};
            getrusage(RUSAGE_SELF, &u);
            return u.ru_minflt;
          };
          constexpr int LOOPS = 8;
          const long before = faults();
          for (int i = 0; i < LOOPS; ++i) once();
          EXPECT_LT(double(faults() - before) / LOOPS, 32.0) << c.name;
        },
        test::ChildCaps{0, 0, c.one_processor}))
        << c.name;
  }
#endif
}

TEST(JpgFaults, HandMadeEnvelopesFailFast) {
  const Bytes file = jm::cjpeg("-grayscale", 32, 32, true);
  auto p = jpg::pack(file, inner_codec());
  ASSERT_TRUE(p);
  SplitForm f = split_form(*p);
  auto fails_fast = [](const Bytes& envelope, const char* name) {
    const double t0 = test::cpu_seconds();
    Bytes d(64);
    EXPECT_EQ(vorl_decompress(envelope.data(), envelope.size(), d.data(), d.size()), -2) << name;
#ifdef VORL_SANITIZE
    EXPECT_LT(test::cpu_seconds() - t0, 10.0) << name;
#else
    // Processor time of every thread of the process: the bands decode in
    // parallel, and a loaded machine stretches each thread's share.
    EXPECT_LT(test::cpu_seconds() - t0, 2.0) << name;
#endif
  };
  // 100,000 empty chunks.
  fails_fast(jpeg_envelope(10, join_form(f.head, std::vector<Bytes>(100000))), "empty chunks");
  // A small image's chunks behind a blob that claims 65535 x 65535.
  {
    auto j = jpg::parse_with(file, nullptr);
    Bytes blob = jpg::header_blob(*j);
    const size_t sof = jm::find_marker(blob, 0xC0);
    blob[sof + 5] = blob[sof + 6] = blob[sof + 7] = blob[sof + 8] = 0xFF;
    Bytes head = {'V', 'J', 'P', 'G', 0};
    record::put_varint(head, blob.size());
    head.insert(head.end(), blob.begin(), blob.end());
    head.insert(head.end(), f.head.end() - 2, f.head.end());  // scan count 1, no pads
    fails_fast(jpeg_envelope(10, join_form(head, f.chunks)), "huge frame");
    // The same blob before 64 KiB of chunk bytes: the decoded store grows
    // with what really decodes, in a child whose address space is capped.
    std::vector<Bytes> long_chunks = {Bytes(5, 0), test::random_bytes(0x10000, 11)};
    const Bytes payload = join_form(head, long_chunks);
    test::run_capped([&] { EXPECT_FALSE(jpeg::restore(payload, 10)); }, uint64_t(4) << 30);
  }
  // 100,000 scans over a 2048 x 2048 frame.
  {
    auto j = jpg::parse_with(file, nullptr);
    Bytes blob = jpg::header_blob(*j);
    const size_t sof = jm::find_marker(blob, 0xC0), sos = jm::find_marker(blob, 0xDA);
    blob[sof + 5] = 0x08;
    blob[sof + 6] = 0x00;
    blob[sof + 7] = 0x08;
    blob[sof + 8] = 0x00;
    const Bytes seg(blob.begin() + ptrdiff_t(sos), blob.begin() + ptrdiff_t(sos + 10));
    Bytes many(blob.begin(), blob.begin() + ptrdiff_t(sos));
    for (int i = 0; i < 100000; ++i) many.insert(many.end(), seg.begin(), seg.end());
    many.insert(many.end(), {0xFF, 0xD9});
    Bytes zipped;
    compress_max_from(many, 0, 0, false, false, zipped);
    Bytes head = {'V', 'J', 'P', 'G', 1};
    record::put_varint(head, zipped.size());
    head.insert(head.end(), zipped.begin(), zipped.end());
    record::put_varint(head, 100000);
    head.insert(head.end(), 100000, 0);
    // Real chunks of the frame's (zero) blocks, so that writing starts and
    // the stated length stops it.
    std::vector<std::vector<jpg::Pad>> pads(100000);
    auto img = jpg::parse_with(many, &pads);
    ASSERT_TRUE(img);
    for (const jpg::Component& c : img->components) img->blocks.emplace_back(c.blocks_per_line * c.block_rows);
    auto chunks = jpg::model::encode(*img, jpg::chunk_count(img->components[0].block_rows, many.size()));
    ASSERT_TRUE(chunks);
    fails_fast(jpeg_envelope(10, join_form(head, *chunks)), "many scans");
  }
}

TEST(JpgFuzz, WrapAndEnvelopesNeverMisrestore) {
  const std::vector<Bytes> seeds = {jm::cjpeg("", 96, 64), jm::cjpeg("-restart 1B -sample 2x1", 96, 64),
                                    jm::cjpeg("-grayscale", 160, 128, true)};
  std::vector<Bytes> envelopes;
  for (const Bytes& s : seeds) {
    envelopes.emplace_back();
    ASSERT_TRUE(jpeg::wrap(s, envelopes.back(), inner_codec()));
  }
#ifdef VORL_SANITIZE
  const int rounds = 300;
#else
  const int rounds = 300;
#endif
  uint64_t x = 99;
  size_t wrapped = 0;
  for (int r = 0; r < rounds; ++r) {
    const Bytes& s = seeds[size_t(r) % seeds.size()];
    const Bytes m = test::mutate(s, r, x);
    Bytes env;
    if (jpeg::wrap(m, env, inner_codec())) {
      ++wrapped;
      Bytes d(m.size() + 1);
      ASSERT_EQ(vorl_decompress(env.data(), env.size(), d.data(), d.size()), int64_t(m.size()));
      d.resize(m.size());
      ASSERT_EQ(d, m);
    }
    // Damaged envelopes: the original bytes or the error.
    const Bytes bad = test::mutate(envelopes[size_t(r) % seeds.size()], r, x);
    Bytes d(s.size() + 16);
    const int64_t n = vorl_decompress(bad.data(), bad.size(), d.data(), d.size());
    // A damaged payload restores other bytes only where it is itself the
    // envelope of another JPEG (the form has no checksum to tell), and never
    // another length than the envelope states.
    if (n >= 0) {
      auto stated = deflate::jpeg_original_len(bad);
      if (stated) {
        EXPECT_EQ(uint64_t(n), *stated);
      }
    }
  }
  EXPECT_GT(wrapped, 0u);
}

}  // namespace
}  // namespace vorl::jpg_model_test
