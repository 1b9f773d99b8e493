// The base envelope and the base index: the region vote as a pure function,
// round trips against bases of several shapes, the reader's checks and every
// decoding message.
#include <gtest/gtest.h>

#include <cstring>

#include "deflate.h"
#include "format.h"
#include "lib/base.h"
#include "lib/base_delta.h"
#include "lib/dispatch.h"
#include "lib/inner.h"
#include "lib/max.h"
#include "record/varint.h"
#include "util/cost_meter.h"
#include "util/testutil.h"
#include "vorl.h"
#include "x86_compress.h"

namespace vorl::base_test {

using test::Bytes;

using test::MIB;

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

TEST(Base, RoundTrips) {
  Bytes text = test::system_text(400000);
  Bytes edited = text;
  for (size_t i = 1000; i < edited.size(); i += 50000) edited[i] ^= 0x20;
  edited.insert(edited.begin() + 200000, text.begin(), text.begin() + 3000);
  struct Case {
    const char* name;
    Bytes base, target;
  } cases[] = {
      {"empty target", text, {}},
      {"empty base", {}, text},
      {"base of 64 bytes", Bytes(text.begin(), text.begin() + 64), text},
      {"edited text", text, edited},
      {"random", test::random_bytes(100000, 1), test::random_bytes(90000, 2)},
  };
  for (const Case& c : cases) {
    Bytes env;
    compress_with_base(c.base, c.target, env, false);
    auto parsed = base_envelope(env);
    ASSERT_TRUE(parsed) << c.name;
    EXPECT_EQ(parsed->identity, base_identity(c.base));
    ASSERT_EQ(parsed->units.size(), 1u);
    EXPECT_EQ(parsed->units[0].raw_len, c.target.size());
    if (c.base.size() <= 64) {
      EXPECT_EQ(parsed->units[0].region_len, 0u) << c.name;
    }
    auto back = decompress_with_base(c.base, env);
    ASSERT_TRUE(back.ok()) << c.name << ": " << back.error().to_string();
    EXPECT_EQ(*back, c.target) << c.name;
    // The general decompression refuses it but tells its length.
    auto bare = decompress(env);
    ASSERT_FALSE(bare.ok());
    EXPECT_STREQ(bare.error().message, "a base envelope: decode with its base");
    auto len = decompressed_len(env);
    ASSERT_TRUE(len.ok());
    EXPECT_EQ(*len, c.target.size());
  }
}

TEST(Base, WrongBase) {
  Bytes base = test::system_text(100000), target = test::system_text(120000);
  Bytes env;
  compress_with_base(base, target, env, false);
  Bytes other = base;
  other[5] ^= 1;
  Bytes longer = base;
  longer.push_back(0);
  for (const Bytes* b : {&other, &longer}) {
    auto r = decompress_with_base(*b, env);
    ASSERT_FALSE(r.ok());
    EXPECT_STREQ(r.error().message, "base envelope: not this base");
  }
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
      EXPECT_STREQ(r.error().message, c.msg) << c.off << "+" << c.len;
    }
  }
  // Into a buffer: the unit-length check holds there too.
  Bytes long_env = hand_envelope(base, 0, 0, unit, 3001), exact_env = hand_envelope(base, 0, 0, unit, 3000);
  auto units = base_envelope(long_env);
  Bytes dst(4000);
  auto r = base_units_into(base, units->units, dst);
  ASSERT_FALSE(r.ok());
  EXPECT_STREQ(r.error().message, "base envelope: unit length");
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
    EXPECT_STREQ(r.error().message, "not a base envelope");
  }
  EXPECT_TRUE(base_envelope(hand_envelope(base, 0, 100663296, unit, 300)));
}

TEST(Base, ForgedUnitLengthsCostLittle) {
  // 300 units against the right base, each a stream of 128 compact coded-block
  // headers that declare 256 KiB with empty payloads: 9.4 GiB claimed by
  // 460 KB. The first block fails before later units take any room.
  const Bytes base = test::text_bytes(10000, 5);
  const uint8_t header[12] = {format::COMPACT_MARKER, 0, 0x80, 0x80, 0x10, 0, 0, 0, 0, 0, 0, 0};
  Bytes payload;
  for (int i = 0; i < 128; ++i) payload.insert(payload.end(), header, header + 12);
  Bytes env = test::bytes_of("VORLBASE");
  const uint64_t id = base_identity(base);
  for (int k = 0; k < 8; ++k) env.push_back(uint8_t(id >> (8 * k)));
  record::put_varint(env, uint64_t(300));
  for (int u = 0; u < 300; ++u) {
    record::put_varint(env, uint64_t(0));
    record::put_varint(env, uint64_t(1000));
    record::put_varint(env, uint64_t(BASE_UNIT));
    record::put_varint(env, uint64_t(payload.size()));
  }
  for (int u = 0; u < 300; ++u) env.insert(env.end(), payload.begin(), payload.end());
  ASSERT_TRUE(base_envelope(env));
  test::CostMeter meter;
  auto r = decompress_with_base(base, env);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), CodecError::corrupted("v7: payload layout")) << r.error().to_string();
  EXPECT_LT(meter.peak_growth_mib(), 64.0);
}

TEST(Base, FuzzedEnvelopesFailCleanly) {
  Bytes base = test::system_text(60000), target = test::system_text(80000);
  target[100] ^= 1;
  Bytes env;
  compress_with_base(base, target, env, false);
  uint64_t x = 17;
  for (int round = 0; round < 300; ++round) {
    const Bytes m = test::mutate(env, round, x);
    auto r = decompress_with_base(base, m);
    if (r.ok()) {
      EXPECT_LE(r->size(), 2 * target.size());
    }
  }
}


// A base envelope of `units` units against `base`, each with an empty region
// and the same payload, declaring `raw` bytes.
Bytes units_envelope(std::span<const uint8_t> base, size_t units, const Bytes& payload, uint64_t raw) {
  Bytes env = test::bytes_of("VORLBASE");
  const uint64_t id = base_identity(base);
  for (int k = 0; k < 8; ++k) env.push_back(uint8_t(id >> (8 * k)));
  record::put_varint(env, uint64_t(units));
  for (size_t u = 0; u < units; ++u) {
    record::put_varint(env, uint64_t(0));
    record::put_varint(env, uint64_t(0));
    record::put_varint(env, raw);
    record::put_varint(env, uint64_t(payload.size()));
  }
  for (size_t u = 0; u < units; ++u) env.insert(env.end(), payload.begin(), payload.end());
  return env;
}

TEST(Base, LyingRecordedLengthsCostLittle) {
  // A delta of a container restores through its recipe: a recipe of five
  // verbatim bytes asks for exactly five bytes of plain data. Behind it, a
  // base envelope of 32 valid units, each 128 max-level blocks of 256 KiB
  // zeros (1 GiB from about 120 KB), is refused from the recorded lengths,
  // before any unit is decoded.
  const Bytes base = test::run_filter("gzip -c -n -6", test::system_text(50000));
  const std::optional<Bytes> form = base_form(deflate::EnvelopeKind::DEF3, base);
  ASSERT_TRUE(form);
  Bytes recipe;
  record::put_varint(recipe, 1);
  record::put_varint(recipe, 0);
  recipe.push_back(0);
  record::put_varint(recipe, 5);
  auto wrapped = [&](uint64_t recorded, const Bytes& inner) {
    Bytes out;
    deflate::envelope(recorded, recipe, inner_codec(), out);
    out.insert(out.end(), inner.begin(), inner.end());
    return out;
  };
  Bytes block, unit;
  compress_into_max(Bytes(MAX_BLOCK_SIZE, 0), block);
  for (int i = 0; i < 128; ++i) unit.insert(unit.end(), block.begin(), block.end());
  const Bytes zeros = units_envelope(*form, 32, unit, BASE_UNIT);
  {
    const Bytes five = test::bytes_of("hello");
    Bytes honest;
    compress_with_base(*form, five, honest, false);
    auto r = decompress_with_base(base, wrapped(5, honest));
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(*r, five);
    // The units are valid: one of them alone restores its 32 MiB.
    auto one = decompress_with_base(*form, units_envelope(*form, 1, unit, BASE_UNIT));
    ASSERT_TRUE(one.ok()) << one.error().to_string();
    EXPECT_EQ(*one, Bytes(BASE_UNIT, 0));
  }
  const struct Case {
    const char* name;
    Bytes input;
  } cases[] = {
      {"records 5 bytes", wrapped(5, zeros)},
      {"records 1 GiB, the recipe asks for 5", wrapped(uint64_t(1) << 30, zeros)},
      {"records 5 bytes around an envelope that records 1 GiB", wrapped(5, wrapped(uint64_t(1) << 30, zeros))},
      {"records 4 bytes, fewer than the recipe makes", wrapped(4, units_envelope(*form, 1, unit, BASE_UNIT))},
  };
  for (const Case& c : cases) {
    double least_ms = 1e9;
    for (int attempt = 0; attempt < 3; ++attempt) {
      test::CostMeter meter;
      auto r = decompress_with_base(base, c.input);
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_STREQ(r.error().message, "deflate envelope: the object does not close") << c.name;
      uint8_t* out = nullptr;
      size_t out_len = 0;
      EXPECT_EQ(vorl_decompress_with_base(base.data(), base.size(), c.input.data(), c.input.size(), &out, &out_len),
                -2)
          << c.name;
      EXPECT_EQ(out, nullptr) << c.name;
      least_ms = std::min(least_ms, meter.process_cpu_ms());
      EXPECT_LT(meter.peak_growth_mib(), 64.0) << c.name;
    }
#if !defined(VORL_SANITIZE)
    EXPECT_LT(least_ms, 100.0) << c.name;
#endif
    (void)least_ms;
  }
}

}  // namespace vorl::base_test

namespace vorl::base_test {

TEST(Base, LargeFileAgainstAnEditedCopy) {
#ifdef VORL_SANITIZE
  GTEST_SKIP() << "64 MiB at the max level: optimised build only";
#endif
  // 64 MiB: text and random stretches, then edits spread over the copy
  // (changed bytes, an insertion and a deletion).
  Bytes base = test::random_bytes(64 * MIB, 21);
  Bytes text = test::system_text(8 * MIB);
  std::copy(text.begin(), text.end(), base.begin() + 20 * MIB);
  Bytes target = base;
  for (size_t i = 12345; i < target.size(); i += 3 * MIB) target[i] ^= 0x5A;
  target.insert(target.begin() + 40 * MIB, text.begin(), text.begin() + 5000);
  target.erase(target.begin() + 50 * MIB, target.begin() + 50 * MIB + 7000);

  uint8_t* p = nullptr;
  size_t n = 0;
  ASSERT_EQ(vorl_compress_with_base(base.data(), base.size(), target.data(), target.size(), 0, &p, &n), 0);
  Bytes env(p, p + n);
  vorl_free(p, n);
  EXPECT_LT(env.size(), target.size() / 50);
  ASSERT_EQ(vorl_decompress_with_base(base.data(), base.size(), env.data(), env.size(), &p, &n), 0);
  EXPECT_TRUE(n == target.size() && std::equal(target.begin(), target.end(), p));
  vorl_free(p, n);
}

}  // namespace vorl::base_test
