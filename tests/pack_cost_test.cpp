// What the pack readers cost on extreme and hostile packs, and that the
// length queries and every restore read them alike: length streams in forms
// no writer gives them, a valid pack of 2^28 empty objects, packs nested to
// the dispatch's limit and one past it, a base envelope as the payload, and
// one object of 1 GiB. Each call runs in a child process with a time and
// memory check.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

#include "lib/cold.h"
#include "lib/max.h"
#include "lib/pack.h"
#include "record/varint.h"
#include "util/cost_meter.h"
#include "util/hand_forms.h"
#include "util/testutil.h"
#include "vorl.h"

namespace vorl::pack_cost_test {
namespace {

using test::Bytes;
using test::pack_from;
using test::zero_blocks;

Bytes max_of(const Bytes& in) {
  Bytes c;
  compress_into_max(in, c);
  return c;
}

// The restores of a pack, each in a child within `seconds` and `mib` of
// growth: vorl_decompress2, vorl_decompress and vorl_decompress_parallel
// into a buffer of `room` bytes, and vorl_unpack_object of each index in
// `objects`. `joined` is what the pack restores to, nothing when every
// restore must refuse it; `object` what the objects restore to.
struct Restores {
  std::optional<Bytes> joined = std::nullopt;
  std::vector<uint64_t> objects = {};
  Bytes object = {};
  size_t room = 1 << 20;
  double seconds = 5;
  double mib = 64;
};

void expect_restores(const std::string& name, const Bytes& in, const Restores& want) {
  test::run_capped([&] {
    test::CostMeter meter;
    uint8_t* out = nullptr;
    size_t out_len = 0;
    const int32_t whole = vorl_decompress2(in.data(), in.size(), &out, &out_len);
    if (want.joined) {
      EXPECT_EQ(whole, 0) << name;
      if (whole == 0) {
        EXPECT_TRUE(Bytes(out, out + out_len) == *want.joined) << name;
        vorl_free(out, out_len);
      }
    } else {
      EXPECT_EQ(whole, -2) << name;
    }
    Bytes dst(want.room);
    const int64_t into = vorl_decompress(in.data(), in.size(), dst.data(), dst.size());
    const int64_t into_parallel = vorl_decompress_parallel(in.data(), in.size(), dst.data(), dst.size());
    const int64_t expect_into = want.joined ? int64_t(want.joined->size()) : -2;
    EXPECT_EQ(into, expect_into) << name;
    EXPECT_EQ(into_parallel, expect_into) << name;
    for (uint64_t index : want.objects) {
      const int32_t one = vorl_unpack_object(in.data(), in.size(), index, &out, &out_len);
      if (want.joined) {
        EXPECT_EQ(one, 0) << name << " object " << index;
        if (one == 0) {
          EXPECT_TRUE(Bytes(out, out + out_len) == want.object) << name << " object " << index;
          vorl_free(out, out_len);
        }
      } else {
        EXPECT_EQ(one, -2) << name << " object " << index;
      }
    }
#if !defined(VORL_SANITIZE)
    EXPECT_LT(meter.process_cpu_ms(), want.seconds * 1e3) << name;
    EXPECT_LT(meter.peak_growth_mib(), want.mib) << name;
#endif
    std::printf("%s: restores %.0f ms, +%.1f MiB\n", name.c_str(), meter.process_cpu_ms(), meter.peak_growth_mib());
  });
}

// Both queries within 0.1 s and 64 MiB, decoding no more than their budget.
void expect_queries(const std::string& name, const Bytes& in, int64_t len, int64_t count) {
  test::expect_cheap(name + ": length", [&] { return vorl_decompressed_len(in.data(), in.size()); }, len, 100.0,
                     64.0, in.size());
  test::expect_cheap(name + ": count", [&] { return vorl_pack_len(in.data(), in.size()); }, count, 100.0, 64.0,
                     in.size());
}

// A length stream in a form the max level never writes for it, a cold
// envelope: every reader refuses it from its first bytes, a valid one of
// three lengths as well as one whose table records 32 MiB (a 42-byte pack).
TEST(PackCost, ColdLengthStreamsAreRefused) {
  const Bytes lengths = pack_length_stream(std::vector<uint64_t>{5, 3, 7});
  Bytes cold;
  compress_into_cold(lengths, cold);
  ASSERT_EQ(Bytes(cold.begin(), cold.begin() + 8), test::bytes_of("VORLCOLD"));
  ASSERT_EQ(cold[8], 1) << "one chunk";
  // The chunk's raw length raised to 2^25, the coded bytes kept.
  size_t raw_end = 9;
  while (cold[raw_end] & 0x80) ++raw_end;
  Bytes forged(cold.begin(), cold.begin() + 9);
  forged.insert(forged.end(), {0x80, 0x80, 0x80, 0x10});
  forged.insert(forged.end(), cold.begin() + ptrdiff_t(raw_end) + 1, cold.end());
  const Bytes payload = max_of(test::bytes_of("abcdefghijklmno"));
  const Bytes valid = pack_from(3, cold, payload);
  const Bytes big = pack_from(3355443, forged, Bytes{});
  EXPECT_LE(big.size(), 64u);
  for (const auto& [name, in] : {std::pair{"cold length stream", &valid}, std::pair{"cold 32 MiB", &big}}) {
    expect_queries(name, *in, -1, -1);
    expect_restores(name, *in, {.objects = {0}, .seconds = 1});
  }
}

// A length stream that the max level writes only when the lengths' own
// bytes open as a container and win: a deflate envelope (here of a gzip
// member whose bytes are no length stream). The restores close it and refuse
// what it holds; the queries do not close containers: they read its header
// and recipe as the length query does, check the length it records against
// what the count's lengths can take, and answer what the pack records.
TEST(PackCost, DeflateEnvelopeLengthStreamIsAnsweredFromTheRecord) {
  const Bytes gz = test::run_filter("gzip -6 -n", test::system_text(400000));
  const Bytes env = max_of(gz);
  ASSERT_EQ(Bytes(env.begin(), env.begin() + 8), test::bytes_of("VORLDEF3"));
  const Bytes payload = max_of(test::bytes_of("abcdefghijklmno"));
  // The recorded length fits 10 bytes a length for this count, and no fewer
  // than one.
  const uint32_t count = uint32_t(gz.size() / 2);
  const Bytes claimed = pack_from(count, env, payload);
  expect_queries("deflate envelope length stream", claimed, 15, count);
  expect_restores("deflate envelope length stream", claimed, {.objects = {0}, .seconds = 2});
  // Fewer bytes than the count's lengths can take, or more: refused from
  // the recorded length.
  for (uint32_t wrong : {uint32_t(gz.size() / 11), uint32_t(gz.size() + 1)}) {
    const Bytes refused = pack_from(wrong, env, payload);
    expect_queries("deflate envelope, count " + std::to_string(wrong), refused, -1, -1);
    expect_restores("deflate envelope, count " + std::to_string(wrong), refused,
                             {.objects = {0}, .seconds = 2});
  }
}

// A valid pack of 2^28 empty objects in 27 KB: the length stream holds
// 256 MiB of zeros. The queries stop at their budget and answer the count
// and the payload's length (both exact here); every restore walks all the
// lengths in a window of a few megabytes.
TEST(PackCost, TwoToThe28EmptyObjects) {
  const uint32_t count = uint32_t(1) << 28;
  const Bytes in = pack_from(count, zero_blocks(count / MAX_BLOCK_SIZE), max_of({}));
  ASSERT_LT(in.size(), 40000u);
  expect_queries("2^28 empty objects", in, 0, count);
  expect_restores("2^28 empty objects", in,
                           {.joined = Bytes{}, .objects = {0, count - 1}, .seconds = 20, .mib = 64});
  test::run_capped([&] {
    uint8_t* out = nullptr;
    size_t out_len = 0;
    EXPECT_EQ(vorl_unpack_object(in.data(), in.size(), count, &out, &out_len), -2);
  });
}

// Packs whose payload is the next pack as it stands: fifteen restore through
// every entry point; sixteen are one level deeper than the dispatch reads,
// and every entry point refuses them.
TEST(PackCost, NestedPacksAgreeWithTheDispatch) {
  const Bytes content = test::text_bytes(3000, 7);
  const Bytes lengths = max_of(pack_length_stream(std::vector<uint64_t>{content.size()}));
  Bytes nested = pack_from(1, lengths, max_of(content));
  for (int depth = 2; depth <= 16; ++depth) {
    nested = pack_from(1, lengths, nested);
    if (depth < 15) continue;
    const std::string name = std::to_string(depth) + " nested packs";
    const bool read = depth == 15;
    expect_queries(name, nested, read ? int64_t(content.size()) : -1, read ? 1 : -1);
    Restores want{.objects = {0}, .seconds = 1};
    if (read) {
      want.joined = content;
      want.object = content;
    }
    expect_restores(name, nested, want);
  }
}

// A base envelope as a pack's payload: every restore refuses it (it needs
// its base), and so do the queries.
TEST(PackCost, BaseEnvelopePayloadIsRefused) {
  const Bytes base = test::text_bytes(20000, 1);
  Bytes target = base;
  target[100] ^= 1;
  uint8_t* out = nullptr;
  size_t out_len = 0;
  ASSERT_EQ(vorl_compress_with_base(base.data(), base.size(), target.data(), target.size(), 0, &out, &out_len), 0);
  const Bytes delta(out, out + out_len);
  vorl_free(out, out_len);
  ASSERT_EQ(Bytes(delta.begin(), delta.begin() + 8), test::bytes_of("VORLBASE"));
  EXPECT_EQ(vorl_decompressed_len(delta.data(), delta.size()), int64_t(target.size()));
  const Bytes in =
      pack_from(1, max_of(pack_length_stream(std::vector<uint64_t>{target.size()})), delta);
  expect_queries("base envelope payload", in, -1, -1);
  expect_restores("base envelope payload", in, {.objects = {0}, .room = 40000, .seconds = 1});
}

// One object of 1 GiB of zeros (a 110 KB pack): taking it out costs what
// restoring the payload alone costs, the object being cut in place and
// handed out as it stands, with no copy beside it.
TEST(PackCost, OneGiBObjectIsNotCopied) {
  const uint64_t gib = uint64_t(1) << 30;
  const Bytes zeros = zero_blocks(gib / MAX_BLOCK_SIZE);
  const Bytes in = pack_from(1, max_of(pack_length_stream(std::vector<uint64_t>{gib})), zeros);
  expect_queries("1 GiB object", in, int64_t(gib), 1);
  test::run_capped(
      [&] {
        auto restore = [&](const Bytes& src, bool object) {
          test::CostMeter meter;
          uint8_t* out = nullptr;
          size_t out_len = 0;
          const int32_t rc = object ? vorl_unpack_object(src.data(), src.size(), 0, &out, &out_len)
                                    : vorl_decompress2(src.data(), src.size(), &out, &out_len);
          EXPECT_EQ(rc, 0) << object;
          EXPECT_EQ(out_len, gib) << object;
          EXPECT_TRUE(rc == 0 && std::all_of(out, out + out_len, [](uint8_t b) { return b == 0; })) << object;
          if (rc == 0) vorl_free(out, out_len);
          return meter.peak_growth_mib();
        };
        const double payload_mib = restore(zeros, false);
        const double object_mib = restore(in, true);
        std::printf("1 GiB: payload restored +%.1f MiB, object taken out +%.1f MiB\n", payload_mib, object_mib);
#if !defined(VORL_SANITIZE)
        EXPECT_LT(object_mib, payload_mib + 128);
#endif
      },
      uint64_t(8) << 30);
}

}  // namespace
}  // namespace vorl::pack_cost_test
