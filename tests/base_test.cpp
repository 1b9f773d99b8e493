// The base envelope and the base index: the region vote as a pure function,
// round trips against bases of several shapes, the reader's checks and every
// decoding message.
#include <gtest/gtest.h>

#include <cstring>

#include "format.h"
#include "lib/base.h"
#include "lib/dispatch.h"
#include "record/varint.h"
#include "util/testutil.h"
#include "x86_compress.h"

namespace vorl {
namespace {

using test::Bytes;

constexpr uint64_t MIB = 1048576;

std::string message(const CodecError& e) { return e.message; }

// Anchors with distinct hashes every 1024 bytes of [from, to).
std::vector<ldm::Anchor> spaced_anchors(uint64_t from, uint64_t to, uint64_t hash_base = 1) {
  std::vector<ldm::Anchor> a;
  for (uint64_t p = from; p < to; p += 1024) a.push_back({hash_base + p, p});
  return a;
}

std::vector<ldm::Anchor> sorted(std::vector<ldm::Anchor> a) {
  std::sort(a.begin(), a.end());
  return a;
}

TEST(BaseRegion, HundredMegabyteSelfMatch) {
  // A target equal to a base of 100 MiB whose anchor hashes each occur once.
  const uint64_t L = 100 * MIB;
  std::vector<ldm::Anchor> base = spaced_anchors(0, L - 32);
  auto index = sorted(base);
  auto unit = [&](uint64_t s, uint64_t u) {
    auto lo = std::lower_bound(base.begin(), base.end(), s, [](auto& a, uint64_t p) { return a.second < p; });
    auto hi = std::lower_bound(base.begin(), base.end(), s + u, [](auto& a, uint64_t p) { return a.second < p; });
    return choose_region(index, L, s, u, std::span<const ldm::Anchor>(&*lo, hi - lo));
  };
  EXPECT_EQ(unit(0, 32 * MIB), (BaseRegion{0, 48 * MIB}));
  EXPECT_EQ(unit(32 * MIB, 32 * MIB), (BaseRegion{16 * MIB, 64 * MIB}));
  EXPECT_EQ(unit(64 * MIB, 32 * MIB), (BaseRegion{48 * MIB, 96 * MIB}));
  EXPECT_EQ(unit(96 * MIB, 4 * MIB), (BaseRegion{80 * MIB, L - 64}));
}

TEST(BaseRegion, SixteenVotersAndSixtyFourRepeats) {
  const uint64_t L = 200 * MIB;
  const BaseRegion fallback{0, 65 * MIB};
  const BaseRegion voted{136 * MIB, 152 * MIB};
  // Anchors of a 1 MiB unit at the start of the target whose content sits at
  // 150 MiB in the base.
  auto at150 = spaced_anchors(150 * MIB, 150 * MIB + 16 * 1024);
  ASSERT_EQ(at150.size(), 16u);
  std::vector<ldm::Anchor> unit15(at150.begin(), at150.begin() + 15);
  EXPECT_EQ(choose_region(sorted(at150), L, 0, MIB, unit15), fallback);
  EXPECT_EQ(choose_region(sorted(at150), L, 0, MIB, at150), voted);

  // Fifteen distinct anchors plus one whose hash occurs k times in the base.
  for (uint64_t k : {64, 65}) {
    auto index = unit15;
    for (uint64_t i = 0; i < k; ++i) index.push_back({7, 150 * MIB + 100 * i});
    auto unit = unit15;
    unit.push_back({7, 123});
    EXPECT_EQ(choose_region(sorted(index), L, 0, MIB, unit), k == 64 ? voted : fallback) << k;
  }
  // No index or no anchors: the default region; a small base: empty ones.
  EXPECT_EQ(choose_region({}, L, 40 * MIB, MIB, at150), (BaseRegion{8 * MIB, 73 * MIB}));
  EXPECT_EQ(choose_region(sorted(at150), 64, 0, MIB, at150), (BaseRegion{0, 0}));
}

TEST(BaseIndex, MatchesOnePassOverTheBase) {
  Bytes base = test::random_bytes(16 * MIB + 5000, 3);
  BaseIndex idx = BaseIndex::build(base);
  std::vector<ldm::Anchor> one;
  ldm::sparse_anchors(base.data(), base.size(), 0, one);
  EXPECT_EQ(idx.entries, sorted(one));
  EXPECT_GT(idx.entries.size(), 10000u);
  EXPECT_TRUE(BaseIndex::build(Bytes(32, 1)).entries.empty());
}

// A one-unit envelope by hand: the payload is a byte-token stream of the
// unit (it needs no history), the region as given.
Bytes hand_envelope(const Bytes& base, uint64_t off, uint64_t len, const Bytes& unit, uint64_t raw) {
  Bytes out = test::bytes_of("VORLBASE");
  uint64_t id = base_identity(base);
  for (int i = 0; i < 8; ++i) out.push_back(uint8_t(id >> (8 * i)));
  Bytes payload;
  compress_into(unit, payload);
  record::put_varint(out, 1);
  record::put_varint(out, off);
  record::put_varint(out, len);
  record::put_varint(out, raw);
  record::put_varint(out, payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

TEST(Base, RegionChecksAndMessages) {
  Bytes base = test::random_bytes(1000, 4), unit = test::text_bytes(3000);
  struct Case {
    uint64_t off, len, raw;
    const char* msg;  // nullptr: decodes
  } cases[] = {
      {0, 936, 3000, nullptr},                        // ends 64 bytes before the base's end
      {0, 937, 3000, "base envelope: region past the base"},  // 63 bytes before
      {1, 936, 3000, "base envelope: region past the base"},
      {1000, 0, 3000, nullptr},  // an empty region may sit at the base's end
      {1001, 0, 3000, "base envelope: region past the base"},
      {~uint64_t(0), 1, 3000, "base envelope: region"},
      {~uint64_t(0) - 70, 70, 3000, "base envelope: region past the base"},
      {0, 0, 2999, "base envelope: unit length"},
      {0, 0, 3001, "base envelope: unit length"},
  };
  for (const Case& c : cases) {
    Bytes env = hand_envelope(base, c.off, c.len, unit, c.raw);
    auto r = decompress_with_base(base, env);
    if (!c.msg) {
      ASSERT_TRUE(r.ok()) << c.off << "+" << c.len << ": " << r.error().to_string();
      EXPECT_EQ(*r, unit);
    } else {
      ASSERT_FALSE(r.ok()) << c.msg;
      EXPECT_EQ(message(r.error()), c.msg) << c.off << "+" << c.len;
    }
  }
  // Into a buffer: the unit-length check holds there too.
  Bytes long_env = hand_envelope(base, 0, 0, unit, 3001), exact_env = hand_envelope(base, 0, 0, unit, 3000);
  auto units = base_envelope(long_env);
  Bytes dst(4000);
  auto r = base_units_into(base, units->units, dst);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(message(r.error()), "base envelope: unit length");
  Bytes small(2999);
  auto s = base_units_into(base, base_envelope(exact_env)->units, small);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), CodecError::output_too_small(3000, 2999));
}

TEST(Base, ReaderChecks) {
  Bytes base = test::random_bytes(1000, 4), unit = test::text_bytes(300);
  Bytes good = hand_envelope(base, 0, 0, unit, 300);
  ASSERT_TRUE(base_envelope(good));
  Bytes trailing = good;
  trailing.push_back(0);
  Bytes short_head = Bytes(good.begin(), good.begin() + 15);
  Bytes big_region = hand_envelope(base, 0, 100663297, unit, 300);
  Bytes big_raw = hand_envelope(base, 0, 0, unit, 33554433);
  Bytes truncated = Bytes(good.begin(), good.end() - 1);
  for (const Bytes* b : {&trailing, &short_head, &big_region, &big_raw, &truncated}) {
    EXPECT_FALSE(base_envelope(*b));
    auto r = decompress_with_base(base, *b);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(message(r.error()), "not a base envelope");
  }
  EXPECT_TRUE(base_envelope(hand_envelope(base, 0, 100663296, unit, 300)));
}

}  // namespace
}  // namespace vorl

