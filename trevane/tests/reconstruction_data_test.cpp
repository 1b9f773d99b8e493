// The reconstruction record: exact bytes of its sections, round trips and
// refusals, and a bounded fuzz run of the reader.
#include "trevane/reconstruction_data.h"

#include <gtest/gtest.h>

#include "util/testutil.h"

namespace vorl::trevane {
namespace {

using test::Bytes;

// Digits must come in pairs, with spaces only between pairs, since each step takes two characters
// and moves on by two.
Bytes hex(const char* s) {
  Bytes out;
  for (const char* p = s; *p;) {
    if (*p == ' ') {
      ++p;
      continue;
    }
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(p, 2), nullptr, 16)));
    p += 2;
  }
  return out;
}

// The hex strings in TypicalRecord and ReaderAcceptsOtherWidths spell out these values field by
// field, so a change here has to be made there too.
TokenPredictorParameters typical() {
  TokenPredictorParameters p;
  p.window_log = 15;
  p.stream_strategy = StreamStrategy::Normal;
  p.stop_search_length = 128;
  p.dictionary_add_policy = {DictionaryAddPolicy::Kind::AllPositions, 0};
  p.block_token_limit = 16383;
  p.zlib_rules_hold = true;
  p.len3_max_distance = 3937;
  p.match_mode = MatchingType::lazy(8, 16);
  p.max_chain = 129;
  p.shortest_match = 3;
  p.chain_hash = HashAlgorithm::zlib_rotating(32767, 5);
  p.huffman_usage = HuffmanUsage::DynamicOnly;
  return p;
}

TokenPredictorParameters all_stored() {
  TokenPredictorParameters p;
  p.stream_strategy = StreamStrategy::StoredOnly;
  p.huffman_usage = HuffmanUsage::StoredOnly;
  p.block_token_limit = 16386;
  p.zlib_rules_hold = true;
  return p;
}

void expect_round_trip(const ReconstructionData& d) {
  Bytes rec = d.write();
  auto back = ReconstructionData::read(rec);
  // ASSERT leaves just this helper, before the failed result is dereferenced; the calling test
  // goes on.
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_TRUE(*back == d);
}

void expect_refused(const Bytes& rec) {
  auto r = ReconstructionData::read(rec);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().exit_code(), ExitCode::InvalidCompressedWrapper);
  // All refusals share one message, so a test using this helper shows that a record is refused but
  // not at which field.
  EXPECT_EQ(r.error().message(), "reconstruction record: decoding error");
}

TEST(ReconstructionDataTest, TypicalRecord) {
  ReconstructionData d{typical(), test::random_bytes(300, 4)};
  Bytes rec = d.write();
  // Numbers are little-endian. A 32-bit field starts with a width byte: 04 means one byte follows,
  // 02 two, 00 four. So 040F is window_log 15, 0480 is stop_search_length 128 and 02610F is
  // len3_max_distance 0x0F61 = 3937. block_token_limit has no width byte: FF3F is 16383. Lazy
  // matching is tag 01 with two 16-bit values, and the hash is tag 01, mask FF7F and shift 0405.
  Bytes params = hex("00 00 040F 00 0480 00 FF3F 01 02610F 0108001000 0481 0403 01FF7F0405 00");
  ASSERT_EQ(params.size(), 29u);
  Bytes expect = params;
  for (uint8_t b : hex("FF042C01 00")) expect.push_back(b);
  expect.insert(expect.end(), d.corrections.begin(), d.corrections.end());
  EXPECT_EQ(rec, expect);
  // 29 parameter bytes, 4 for the length (FF, width 04, then 300 as 2C01), and 301 for the packing
  // byte and 300 unpacked corrections.
  EXPECT_EQ(rec.size(), 29u + 4 + 301);
  expect_round_trip(d);
}

TEST(ReconstructionDataTest, AllStoredRecord) {
  ReconstructionData d{all_stored(), {0x12, 0xEF}};
  // Two corrections follow their length directly; the packing byte appears from three on. Tags 00
  // for matching and hash carry no payload.
  EXPECT_EQ(d.write(), hex("00 00 0400 03 0400 00 0240 01 0400 00 0400 0400 00 03 02 12EF"));
  expect_round_trip(d);
}

TEST(ReconstructionDataTest, FieldWidths) {
  struct Case {
    const char* what;
    TokenPredictorParameters p;
    Bytes corrections;
    const char* bytes;  // the whole record
  };
  TokenPredictorParameters big = all_stored();
  big.shortest_match = 4294967295u;
  big.stop_search_length = 258;
  TokenPredictorParameters policy = all_stored();
  policy.dictionary_add_policy = {DictionaryAddPolicy::Kind::EndsBeyond, 0x1234};
  TokenPredictorParameters first = all_stored();
  first.dictionary_add_policy = {DictionaryAddPolicy::Kind::FirstBeyond, 5};
  // In the packed rows, 0A stores one bit per value, so 0, 1, 0 gives 02. Packing 03 stores a base
  // and then three base-6 digits per byte, lowest first: over base 200 the differences 0, 1, 2
  // give 0 + 6 + 72 = 0x4E, and 3, 4, 5 give 3 + 24 + 180 = 0xCF.
  Case cases[] = {
      {"u32 max and 258", big, {}, "00 00 0400 03 020201 00 0240 01 0400 00 0400 00FFFFFFFF 00 03 00"},
      {"EndsBeyond limit", policy, {}, "00 00 0400 03 0400 02 3412 0240 01 0400 00 0400 0400 00 03 00"},
      {"FirstBeyond limit", first, {}, "00 00 0400 03 0400 01 0500 0240 01 0400 00 0400 0400 00 03 00"},
      {"three small bytes", all_stored(), {0, 1, 0}, "00 00 0400 03 0400 00 0240 01 0400 00 0400 0400 00 03 03 0A02"},
      {"six with a base", all_stored(), {200, 201, 202, 203, 204, 205},
       "00 00 0400 03 0400 00 0240 01 0400 00 0400 0400 00 03 06 03C84ECF"},
      {"five without", all_stored(), {200, 201, 202, 203, 204},
       "00 00 0400 03 0400 00 0240 01 0400 00 0400 0400 00 03 05 00C8C9CACBCC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ReconstructionData d{c.p, c.corrections};
    EXPECT_EQ(d.write(), hex(c.bytes));
    expect_round_trip(d);
  }
  // Corrections lengths: 255 and 70000 take the long form.
  const Bytes head = hex("00 00 0400 03 0400 00 0240 01 0400 00 0400 0400 00 03");
  // FF marks the long form, so 254 is the largest length that fits in one byte. The width byte
  // after FF is 06 for one byte, 04 for two and 02 for four.
  for (auto [n, len] : {std::pair<size_t, const char*>{254, "FE"}, {255, "FF06FF"}, {70000, "FF02701101 00"},
                        {256, "FF040001"}}) {
    ReconstructionData d{all_stored(), Bytes(n, 77)};
    Bytes rec = d.write();
    Bytes lb = hex(len);
    // Keeps the comparison below from reading past the end of a short record.
    ASSERT_GE(rec.size(), head.size() + lb.size());
    EXPECT_TRUE(std::equal(lb.begin(), lb.end(), rec.begin() + head.size())) << n;
    expect_round_trip(d);
  }
}

TEST(ReconstructionDataTest, PackingKinds) {
  // Every kind, with and without a base, at lengths around its group size.
  const std::vector<std::pair<uint8_t, uint8_t>> ranges = {{0, 1}, {0, 2},   {0, 3},   {0, 5},  {0, 15},
                                                          {0, 255}, {100, 101}, {40, 42}, {7, 12}, {250, 255}};
  // The xorshift state must not be zero, or it would stay zero and every value would equal lo.
  uint64_t x = 3;
  for (auto [lo, hi] : ranges) {
    for (size_t n : {3u, 5u, 6u, 7u, 8u, 9u, 16u, 17u, 1000u}) {
      Bytes c(n);
      for (auto& b : c) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        b = static_cast<uint8_t>(lo + x % (hi - lo + 1u));
      }
      expect_round_trip({typical(), c});
    }
  }
}

// Width 3 is a four-byte base plus a one-byte difference; width 1 is the same base plus a two-byte
// one. The first two records decode to the values typical() has, which the writer stores as 0403
// and 0481.
TEST(ReconstructionDataTest, ReaderAcceptsOtherWidths) {
  // Width bytes the writer never produces: a base plus a narrow difference.
  // shortest_match as width 3: base 0xFFFFFFFF + 4 wraps to 3.
  Bytes rec = hex("00 00 040F 00 0480 00 FF3F 01 02610F 0108001000 0481 03FFFFFFFF04 01FF7F0405 00 00");
  auto r = ReconstructionData::read(rec);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->parameters.shortest_match, 3u);
  // max_chain as width 1: base 100 plus 29.
  rec = hex("00 00 040F 00 0480 00 FF3F 01 02610F 0108001000 01640000001D00 0403 01FF7F0405 00 00");
  r = ReconstructionData::read(rec);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->parameters.max_chain, 129u);
  // A corrections length as width 5: base 1 plus 2 bytes, then the two bytes.
  rec = hex("00 00 0400 03 0400 00 0240 01 0400 00 0400 0400 00 03 FF050100000000000000 01 AABB");
  r = ReconstructionData::read(rec);
  ASSERT_TRUE(r.ok());
  // Both bytes are taken as they stand, as two corrections have no packing byte. Width 5 is valid
  // in this 64-bit length, while Refusals shows a 32-bit field rejecting it.
  EXPECT_EQ(r->corrections, (Bytes{0xAA, 0xBB}));
  // Ignored upper bits of flags and tags; the add policy's tag modulo 6.
  rec = hex("FE 03 0400 07 0400 07 0900 0240 01 0400 02 0400 0400 10 FF 00");
  r = ReconstructionData::read(rec);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_FALSE(r->parameters.match_from_first_byte);
  EXPECT_TRUE(r->parameters.window_limit_exceeded);
  EXPECT_EQ(r->parameters.stream_strategy, StreamStrategy::StoredOnly);
  // Tag 7 modulo 6 is 1, FirstBeyond, and its limit follows as 0900. The strategy byte 07 and the
  // Huffman byte FF both keep their low two bits, 3, and the hash tag 10 reads as 0.
  EXPECT_EQ(r->parameters.dictionary_add_policy, (DictionaryAddPolicy{DictionaryAddPolicy::Kind::FirstBeyond, 9}));
  EXPECT_EQ(r->parameters.chain_hash.kind, HashAlgorithm::Kind::NoHash);
  EXPECT_EQ(r->parameters.huffman_usage, HuffmanUsage::StoredOnly);
}

TEST(ReconstructionDataTest, Refusals) {
  const Bytes good = ReconstructionData{typical(), test::random_bytes(300, 4)}.write();
  Bytes extra = good;
  extra.push_back(0);
  expect_refused(extra);
  // Every proper prefix, the empty one included, has to fail, so no field may fall back to a
  // default when the input runs out.
  for (size_t cut = 0; cut < good.size(); ++cut) expect_refused(Bytes(good.begin(), good.begin() + cut));

  const Bytes head = hex("00 00 0400 03 0400 00 0240 01 0400 00 0400 0400 00 03");
  auto with = [&](const char* tail) {
    Bytes b = head;
    for (uint8_t x : hex(tail)) b.push_back(x);
    return b;
  };
  // Shows that the head itself is readable, so the refusals below come from the tails.
  EXPECT_TRUE(ReconstructionData::read(with("03 0A02")).ok());
  expect_refused(with("03 0B02"));                     // packing byte 11
  expect_refused(with("FF07 0000000000000000"));       // sized 64 width 7
  expect_refused(with("FF00 FFFFFFFFFFFF0700"));       // 2^51 - 1 corrections
  expect_refused(with("FF00 FEFFFFFFFFFF0700 00"));    // 2^51 - 2: more than the input holds
  expect_refused(with("FF00 FFFFFFFFFFFFFFFF 00"));    // far beyond, refused before allocating
  // Packed bytes that no group of values produces: 243 and up in base 3,
  // 216 and up in base 6.
  expect_refused(with("06 08 F3 00"));
  expect_refused(with("06 04 00 D8"));
  auto top3 = ReconstructionData::read(with("06 08 F2 00"));
  ASSERT_TRUE(top3.ok());
  // 0xF2 = 242 = 2 * (1 + 3 + 9 + 27 + 81), five digits of 2 and the largest valid byte. The sixth
  // value comes from the next byte.
  EXPECT_EQ(top3->corrections, (Bytes{2, 2, 2, 2, 2, 0}));
  auto top6 = ReconstructionData::read(with("06 03 0A D7 00"));  // base 10
  ASSERT_TRUE(top6.ok());
  // 0xD7 = 215 = 5 + 30 + 180 gives three differences of 5, so 15 each over base 10; the zero byte
  // gives three tens.
  EXPECT_EQ(top6->corrections, (Bytes{15, 15, 15, 10, 10, 10}));
  // A sized 32 width 5, the add policy's tag 5, a hash tag of 8.
  expect_refused(hex("00 00 0500 03 0400 00 0240 01 0400 00 0400 0400 00 03 00"));
  expect_refused(hex("00 00 0400 03 0400 05 0240 01 0400 00 0400 0400 00 03 00"));
  expect_refused(hex("00 00 0400 03 0400 00 0240 01 0400 00 0400 0400 08 03 00"));
}

TEST(ReconstructionDataTest, BoundedFuzz) {
  std::vector<Bytes> seeds = {ReconstructionData{typical(), test::random_bytes(300, 4)}.write(),
                              ReconstructionData{all_stored(), {1, 0, 1, 1, 0, 0, 1, 1, 1}}.write(),
                              ReconstructionData{typical(), Bytes(70000, 3)}.write()};
  uint64_t x = 77;
  auto rnd = [&] {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    return x;
  };
  for (int i = 0; i < 3000; ++i) {
    Bytes m = seeds[rnd() % seeds.size()];
    // Damage is kept to the first 48 bytes, where the parameters, the length and the packing byte
    // lie; further in, a change would mostly alter correction values alone.
    const size_t at = rnd() % std::min<size_t>(m.size(), 48);
    switch (rnd() % 3) {
      case 0: m.resize(rnd() % (m.size() + 1)); break;
      case 1: m[at] ^= static_cast<uint8_t>(1u << (rnd() % 8)); break;
      default: m[at] = static_cast<uint8_t>(rnd()); break;
    }
    auto r = ReconstructionData::read(m);
    if (r.ok()) {
      // Whatever reads must write back to a record that reads the same.
      auto again = ReconstructionData::read(r->write());
      // The rewritten bytes are not compared with m, because a damaged record may use widths or
      // ignored bits that the writer does not produce. Only the decoded values must agree.
      ASSERT_TRUE(again.ok());
      EXPECT_TRUE(*again == *r);
    } else {
      EXPECT_EQ(r.error().exit_code(), ExitCode::InvalidCompressedWrapper);
    }
  }
}

}  // namespace
}  // namespace vorl::trevane
