// The pack envelope: the length stream, packs of 0, 1 and many objects taken
// out whole, joined and one by one, every reader message, and the count
// checked against what follows it; the window of the length stream.
#include <gtest/gtest.h>

#include <algorithm>

#include "lib/dispatch.h"
#include "lib/max.h"
#include "lib/pack.h"
#include "record/varint.h"
#include "util/cost_meter.h"
#include "util/doubled_model.h"
#include "util/hand_forms.h"
#include "util/testutil.h"
#include "vorl.h"
#include "x86_compress.h"

namespace vorl::pack_test {
namespace {

using test::Bytes;
using test::pack_from;

Bytes pack_of(const std::vector<Bytes>& objects, LevelFn f = compress_into_max) {
  std::vector<std::span<const uint8_t>> spans(objects.begin(), objects.end());
  Bytes out;
  compress_pack(spans, out, f);
  return out;
}

// A pack assembled by hand: count, the given raw length stream (compressed)
// and the payload.
Bytes hand_pack(uint32_t count, const Bytes& length_stream, const Bytes& joined) {
  Bytes c, out = test::bytes_of("VORLPACK");
  compress_into(length_stream, c);
  record::put_varint(out, count);
  record::put_varint(out, c.size());
  out.insert(out.end(), c.begin(), c.end());
  compress_into(joined, out);
  return out;
}

// Object i taken out of the pack, as bytes.
Result<Bytes> object(std::span<const uint8_t> pack, size_t i) {
  auto r = decompress_pack_object(pack, i);
  if (!r.ok()) return r.error();
  return Bytes(r->begin(), r->end());
}

TEST(Pack, LengthStream) {
  std::vector<uint64_t> lens = {5, 3, 3, 10};
  EXPECT_EQ(pack_length_stream(lens), (Bytes{0x0A, 0x03, 0x00, 0x0E}));
  EXPECT_TRUE(pack_length_stream({}).empty());
}

TEST(Pack, ZeroObjects) {
  Bytes p = pack_of({});
  Bytes c;
  compress_into_max({}, c);
  Bytes head = test::bytes_of("VORLPACK");
  head.push_back(0);
  head.push_back(uint8_t(c.size()));
  head.insert(head.end(), c.begin(), c.end());
  ASSERT_GE(p.size(), head.size());
  EXPECT_TRUE(std::equal(head.begin(), head.end(), p.begin()));
  auto objects = decompress_pack(p);
  ASSERT_TRUE(objects.ok()) << objects.error().to_string();
  EXPECT_TRUE(objects->empty());
  auto joined = decompress(p);
  ASSERT_TRUE(joined.ok());
  EXPECT_TRUE(joined->empty());
  auto none = object(p, 0);
  ASSERT_FALSE(none.ok());
  EXPECT_STREQ(none.error().message, "pack: no such object");
}

TEST(Pack, ObjectsComeBackWholeJoinedAndOneByOne) {
  std::vector<std::vector<Bytes>> packs = {
      {test::text_bytes(1000)},
      {test::text_bytes(5, 1), test::random_bytes(3, 2), Bytes{}, test::system_text(70000), Bytes{}},
      {},
  };
  for (int i = 0; i < 200; ++i) packs[2].push_back(test::text_bytes(i * 37 % 900, i));
  for (const auto& objects : packs) {
    Bytes p = pack_of(objects);
    auto n = pack_envelope(p);
    ASSERT_TRUE(n.ok());
    ASSERT_EQ(n->count, objects.size());
    auto all = decompress_pack(p);
    ASSERT_TRUE(all.ok()) << all.error().to_string();
    EXPECT_EQ(*all, objects);
    Bytes want;
    for (const Bytes& o : objects) want.insert(want.end(), o.begin(), o.end());
    auto joined = decompress_pack_joined(p);
    ASSERT_TRUE(joined.ok());
    EXPECT_EQ(*joined, want);
    for (size_t i = 0; i < objects.size(); ++i) {
      auto one = object(p, i);
      ASSERT_TRUE(one.ok());
      EXPECT_EQ(*one, objects[i]);
    }
    auto past = object(p, objects.size());
    ASSERT_FALSE(past.ok());
    EXPECT_STREQ(past.error().message, "pack: no such object");
    auto len = decompressed_len(p);
    ASSERT_TRUE(len.ok());
    EXPECT_EQ(*len, want.size());
  }
}

TEST(Pack, RecordObjectsGoThroughRecordsUnits) {
  test::DoubledModelScope model;
  std::vector<Bytes> objects = {test::doubled_letters(300000, 1), test::doubled_letters(200000, 2)};
  Bytes p = pack_of(objects);
  auto idx = pack_envelope(p);
  ASSERT_TRUE(idx.ok());
  ASSERT_GE(idx->payload.size(), 8u);
  EXPECT_EQ(Bytes(idx->payload.begin(), idx->payload.begin() + 8), test::bytes_of("VORLRECS"));
  auto all = decompress_pack(p);
  ASSERT_TRUE(all.ok()) << all.error().to_string();
  EXPECT_EQ(*all, objects);
}

TEST(Pack, ReaderMessages) {
  Bytes obj = test::text_bytes(20);
  struct Case {
    Bytes data;
    const char* msg;
  } cases[] = {
      {test::bytes_of("VORLPACK\x01"), "not a pack"},
      {test::bytes_of("VORLPACX\x01\x00"), "not a pack"},
      {Bytes{'V', 'O', 'R', 'L', 'P', 'A', 'C', 'K', 0x80, 0x80}, "pack: count"},
      {Bytes{'V', 'O', 'R', 'L', 'P', 'A', 'C', 'K', 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, "pack: count"},
      {Bytes{'V', 'O', 'R', 'L', 'P', 'A', 'C', 'K', 0x01, 0x80}, "pack: index"},
      {Bytes{'V', 'O', 'R', 'L', 'P', 'A', 'C', 'K', 0x01, 0x05, 0x00}, "pack: index"},
      // The running sum of the lengths goes below 0: zigzag 1 is -1.
      {hand_pack(1, Bytes{0x01}, obj), "pack: length"},
      // More objects than the length stream holds varints for.
      {hand_pack(3, Bytes{0x28}, obj), "record image: truncated varint"},
      {hand_pack(1, Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, obj),
       "record image: varint too long"},
  };
  for (const Case& c : cases) {
    auto r = pack_envelope(c.data);
    ASSERT_FALSE(r.ok()) << c.msg;
    EXPECT_STREQ(r.error().message, c.msg);
    auto d = decompress_pack(c.data);
    ASSERT_FALSE(d.ok());
  }
  // A huge count with a short length stream fails at the varints, without
  // setting aside room for the count.
  auto forged = pack_envelope(hand_pack(0xFFFFFFFF, Bytes{0x02}, obj));
  ASSERT_FALSE(forged.ok());
  EXPECT_STREQ(forged.error().message, "record image: truncated varint");
}

TEST(Pack, PayloadThatDoesNotMatchTheLengths) {
  // Lengths 5 and 3 against a payload of 9 bytes: every form refuses it, the
  // single objects too (their lengths do not describe the payload). With
  // lengths 5 and 4 each object comes out.
  Bytes joined = test::bytes_of("abcdefghi");
  Bytes p = hand_pack(2, pack_length_stream(std::vector<uint64_t>{5, 3}), joined);
  for (const Result<Bytes>& r : {decompress_pack_joined(p), decompress(p), object(p, 0), object(p, 1)}) {
    ASSERT_FALSE(r.ok());
    EXPECT_STREQ(r.error().message, "pack: lengths");
  }
  ASSERT_FALSE(decompress_pack(p).ok());
  Bytes fits = hand_pack(2, pack_length_stream(std::vector<uint64_t>{5, 4}), joined);
  auto a = object(fits, 0), b = object(fits, 1);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(*a, test::bytes_of("abcde"));
  EXPECT_EQ(*b, test::bytes_of("fghi"));
  // An object that ends past the payload.
  Bytes q = hand_pack(2, pack_length_stream(std::vector<uint64_t>{5, 6}), joined);
  auto c = object(q, 1);
  ASSERT_FALSE(c.ok());
  EXPECT_STREQ(c.error().message, "pack: lengths");
  // Lengths whose sum passes 2^64 - 1 never match.
  Bytes wrap = hand_pack(2, pack_length_stream(std::vector<uint64_t>{uint64_t(1) << 62, uint64_t(1) << 62}), joined);
  auto w = decompress_pack(wrap);
  ASSERT_FALSE(w.ok());
}

// The count tells how many lengths to read, and the lengths must add up to
// what the payload records: a real pack of every level with its count
// damaged is refused by the count query as by the readers; the honest ones
// give their count, none included.
TEST(Pack, CountThatDisagreesWithWhatFollows) {
  const std::vector<Bytes> objects = {test::text_bytes(3000, 1), test::random_bytes(500, 2), test::text_bytes(10, 3)};
  const uint8_t* ptrs[3] = {objects[0].data(), objects[1].data(), objects[2].data()};
  const size_t lens[3] = {objects[0].size(), objects[1].size(), objects[2].size()};
  for (uint32_t level = 3; level <= 6; ++level) {
    uint8_t* out = nullptr;
    size_t out_len = 0;
    ASSERT_EQ(vorl_pack(nullptr, nullptr, 0, level, &out, &out_len), 0);
    EXPECT_EQ(vorl_pack_len(out, out_len), 0) << level;
    vorl_free(out, out_len);
    ASSERT_EQ(vorl_pack(ptrs, lens, 3, level, &out, &out_len), 0);
    const Bytes pack(out, out + out_len);
    vorl_free(out, out_len);
    EXPECT_EQ(vorl_pack_len(pack.data(), pack.size()), 3) << level;
    ASSERT_EQ(pack[8], 3);
    // None and two: lengths follow the count's (refused from the length
    // stream's headers for none). Four: the length stream runs out.
    for (uint8_t count : {0, 2, 4}) {
      Bytes damaged = pack;
      damaged[8] = count;
      EXPECT_EQ(vorl_pack_len(damaged.data(), damaged.size()), -1) << level << " count " << int(count);
      EXPECT_EQ(vorl_unpack_object(damaged.data(), damaged.size(), 0, &out, &out_len), -2) << level;
      EXPECT_EQ(vorl_decompress2(damaged.data(), damaged.size(), &out, &out_len), -2) << level;
      auto told = pack_count(damaged);
      ASSERT_FALSE(told.ok());
      if (count != 4) {
        EXPECT_STREQ(told.error().message, "pack: index");
      }
    }
  }
}

TEST(Pack, IntoABufferOneByteShort) {
  std::vector<Bytes> objects = {test::text_bytes(3000, 1), test::text_bytes(2000, 2)};
  Bytes p = pack_of(objects);
  Bytes dst(4999, 0);
  auto r = decompress_into(p, dst.data(), dst.size());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), CodecError::output_too_small(5000, 4999));
}

TEST(Pack, DamagedColdPackCostsLittle) {
  // Three small text objects packed at the cold level, then the cold table's
  // raw length raised to 32 MiB (the coded bytes kept) or a coded byte
  // changed: every restore fails after about as much work as the coded bytes
  // pay for, not the declared length.
  std::vector<Bytes> objects;
  for (int k = 0; k < 3; ++k) {
    std::string s;
    for (int i = 0; i < 8 + 3 * k; ++i) s += "The quick brown fox jumps over the lazy dog. " + std::to_string(i * k);
    objects.push_back(test::bytes_of(s));
  }
  const uint8_t* ptrs[3] = {objects[0].data(), objects[1].data(), objects[2].data()};
  const size_t lens[3] = {objects[0].size(), objects[1].size(), objects[2].size()};
  uint8_t* out = nullptr;
  size_t out_len = 0;
  ASSERT_EQ(vorl_pack(ptrs, lens, 3, 5, &out, &out_len), 0);
  const Bytes pack(out, out + out_len);
  vorl_free(out, out_len);
  const Bytes magic = test::bytes_of("VORLCOLD");
  const size_t cold = size_t(std::search(pack.begin(), pack.end(), magic.begin(), magic.end()) - pack.begin());
  ASSERT_LT(cold, pack.size());
  ASSERT_EQ(pack[cold + 8], 1) << "one chunk";
  size_t raw_end = cold + 9;
  while (pack[raw_end] & 0x80) ++raw_end;
  Bytes forged(pack.begin(), pack.begin() + cold + 9);
  forged.insert(forged.end(), {0x80, 0x80, 0x80, 0x10});  // 2^25
  forged.insert(forged.end(), pack.begin() + raw_end + 1, pack.end());
  Bytes flipped = pack;
  flipped[flipped.size() - 40] ^= 0x55;
  for (const Bytes* damaged : {&forged, &flipped}) {
    // The least of three tries: a loaded machine stretches any one of them.
    double least_ms = 1e9;
    for (int attempt = 0; attempt < 3; ++attempt) {
      test::CostMeter meter;
      uint8_t* o = nullptr;
      size_t n = 0;
      EXPECT_EQ(vorl_decompress2(damaged->data(), damaged->size(), &o, &n), -2);
      for (size_t i = 0; i < 3; ++i) EXPECT_EQ(vorl_unpack_object(damaged->data(), damaged->size(), i, &o, &n), -2);
      EXPECT_LT(meter.peak_growth_mib(), 64.0);
      least_ms = std::min(least_ms, meter.cpu_ms());
    }
#if !defined(VORL_SANITIZE)
    // Four restores; under 50 ms each on an idle machine.
    EXPECT_LT(least_ms, 4 * 50.0);
#else
    (void)least_ms;
#endif
  }
}

TEST(Pack, FuzzedPacksFailCleanly) {
  std::vector<Bytes> objects = {test::text_bytes(3000, 1), test::random_bytes(500, 2), test::text_bytes(10, 3)};
  Bytes p = pack_of(objects);
  uint64_t x = 5;
  for (int round = 0; round < 400; ++round) {
    const Bytes m = test::mutate(p, round, x);
    (void)decompress_pack(m);
    (void)object(m, round % 4);
    (void)pack_envelope(m);
  }
}

Bytes max_of(const Bytes& in) {
  Bytes c;
  compress_into_max(in, c);
  return c;
}

// Packs whose head every reader refuses: the length queries answer -1 (in
// a child, within 0.1 s and 64 MiB) as the restores refuse them. The length
// stream is read only as far as the count needs, and bytes after it are no
// part of the pack.
TEST(Pack, RefusedHeadsCostTheQueriesLittleAndAgreeWithTheRestores) {
  const std::vector<Bytes> objects = {test::system_text(9000), test::random_bytes(2000, 4), test::text_bytes(1000, 5)};
  const std::vector<uint64_t> lens = {9000, 2000, 1000};
  Bytes joined;
  for (const Bytes& o : objects) joined.insert(joined.end(), o.begin(), o.end());
  const Bytes payload = max_of(joined);
  const Bytes stored = max_of(pack_length_stream(lens));
  {
    const Bytes honest = pack_from(3, stored, payload);
    ASSERT_EQ(honest, pack_of(objects));
    EXPECT_EQ(vorl_pack_len(honest.data(), honest.size()), 3);
    EXPECT_EQ(vorl_decompressed_len(honest.data(), honest.size()), 12000);
  }
  // One object whose length stream is 1 GiB of zeros (a length of 0, then
  // bytes that no count asks for), in 4,096 blocks of 256 KiB.
  Bytes zero_lengths;
  {
    const Bytes one = max_of(Bytes(MAX_BLOCK_SIZE, 0));
    for (int i = 0; i < 4096; ++i) zero_lengths.insert(zero_lengths.end(), one.begin(), one.end());
  }
  Bytes extra_stream = pack_length_stream(lens);
  extra_stream.push_back(0);
  const Bytes cut_payload(payload.begin(), payload.end() - 3);
  struct Case {
    const char* name;
    Bytes pack;
  };
  const Case cases[] = {
      {"length stream of 1 GiB zeros", pack_from(1, zero_lengths, max_of({}))},
      {"lengths that do not add up", pack_from(3, max_of(pack_length_stream(std::vector<uint64_t>{9000, 2000, 1001})), payload)},
      {"count + 1", pack_from(4, stored, payload)},
      {"count - 1", pack_from(2, stored, payload)},
      {"cut payload", pack_from(3, stored, cut_payload)},
      {"an extra length after the count's", pack_from(3, max_of(extra_stream), payload)},
  };
  for (const Case& c : cases) {
    const Bytes& in = c.pack;
    test::expect_cheap(std::string(c.name) + ": length",
                       [&] { return vorl_decompressed_len(in.data(), in.size()); }, -1);
    test::expect_cheap(std::string(c.name) + ": count", [&] { return vorl_pack_len(in.data(), in.size()); }, -1);
    uint8_t* out = nullptr;
    size_t out_len = 0;
    EXPECT_EQ(vorl_decompress2(in.data(), in.size(), &out, &out_len), -2) << c.name;
    EXPECT_EQ(vorl_unpack_object(in.data(), in.size(), 0, &out, &out_len), -2) << c.name;
    Bytes dst(20000);
    EXPECT_EQ(vorl_decompress(in.data(), in.size(), dst.data(), dst.size()), -2) << c.name;
  }
}

// The length stream is read in a window of PACK_LENGTH_WINDOW bytes: the max
// level's matches stay within it, while max_long's long-distance matches
// may reach past it, and a reader of packs refuses them (the stream alone
// still restores). Codes: 9 MiB of lengths 1 and 0 in a random order, then
// its first MiB again.
TEST(Pack, LengthStreamWindow) {
  Bytes codes;
  uint64_t x = 0x9E3779B97F4A7C15ull;
  while (codes.size() < (size_t(9) << 20)) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    if (x & 1) {
      codes.push_back(2);  // +1
      codes.push_back(1);  // -1
    } else {
      codes.push_back(0);
    }
  }
  codes.insert(codes.end(), codes.begin(), codes.begin() + (1 << 20));
  uint64_t total = 0;
  for (uint8_t c : codes) total += c == 2;
  const uint32_t count = uint32_t(codes.size());
  Bytes near, far;
  compress_into_max(codes, near);
  compress_into_max_long(codes, far);
  ASSERT_NE(near, far);
  auto whole = decompress(far);
  ASSERT_TRUE(whole.ok());
  ASSERT_EQ(*whole, codes);
  auto read = pack_envelope(pack_from(count, near, {}));
  ASSERT_TRUE(read.ok()) << read.error().to_string();
  EXPECT_EQ(read->count, count);
  EXPECT_EQ(read->total, total);
  auto refused = pack_envelope(pack_from(count, far, {}));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, CodecError::Kind::OffsetOutOfBounds) << refused.error().to_string();
  EXPECT_LT(refused.error().b, PACK_LENGTH_WINDOW + MAX_BLOCK_SIZE) << "what a match may reach";
}

}  // namespace
}  // namespace vorl::pack_test
