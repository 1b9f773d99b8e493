// The records path and the records envelope: the test's threshold and sample
// rule, the cutting into units, the envelope reader's checks, decoding into
// buffers, and round trips through a stand-in record model.
#include <gtest/gtest.h>

#include <cstring>

#include "lib/cold.h"
#include "lib/dense.h"
#include "lib/dispatch.h"
#include "lib/max.h"
#include "lib/records.h"
#include "parallel.h"
#include "record/image.h"
#include "record/model.h"
#include "record/varint.h"
#include "util/cost_meter.h"
#include "util/doubled_model.h"
#include "util/testutil.h"
#include "x86_compress.h"
#include "test_hooks.h"

namespace vorl::records_test {
namespace {

using test::Bytes;

using test::MIB;

// A records envelope assembled from (raw length, kind byte, payload) entries.
struct Entry {
  uint64_t raw;
  uint8_t kind;
  Bytes payload;
};
Bytes envelope(const std::vector<Entry>& entries) {
  Bytes out = test::bytes_of("VORLRECS");
  record::put_varint(out, entries.size());
  for (const Entry& e : entries) {
    record::put_varint(out, e.raw);
    record::put_varint(out, e.payload.size());
    out.push_back(e.kind);
  }
  for (const Entry& e : entries) out.insert(out.end(), e.payload.begin(), e.payload.end());
  return out;
}

using test::compress;

TEST(Records, ThresholdIsStrictlyMoreThanFivePercent) {
  EXPECT_FALSE(records_win(95, 100));
  EXPECT_TRUE(records_win(94, 100));
  EXPECT_FALSE(records_win(0, 0));
  // Products in 64-bit arithmetic: no wrap for large lengths.
  EXPECT_TRUE(records_win(uint64_t(94) << 32, uint64_t(100) << 32));
}

TEST(Records, SampleLength) {
  struct Case {
    size_t n, sample;
  } cases[] = {{0, 0},           {100 * 1024, 100 * 1024}, {256 * 1024, 256 * 1024}, {MIB, 256 * 1024},
               {16 * MIB, 2 * MIB}, {32 * MIB, 4 * MIB},   {100 * MIB, 4 * MIB}};
  for (const Case& c : cases) EXPECT_EQ(records_sample_len(c.n), c.sample) << c.n;
}

TEST(Records, UnitCutting) {
  // An input of exactly one window is one unit; one byte more is cut after
  // the window's last line feed, else at the window's end.
  Bytes big(RECORDS_UNIT + 1, 'x');
  EXPECT_EQ(records_cuts({big.data(), RECORDS_UNIT}), std::vector<size_t>{RECORDS_UNIT});
  EXPECT_EQ(records_cuts(big), (std::vector<size_t>{RECORDS_UNIT, RECORDS_UNIT + 1}));
  big[1000] = '\n';
  EXPECT_EQ(records_cuts(big), (std::vector<size_t>{1001, RECORDS_UNIT + 1}));
  big[1000] = 'x';
  big[0] = '\n';  // a line feed at the window's first byte does not count
  EXPECT_EQ(records_cuts(big), (std::vector<size_t>{RECORDS_UNIT, RECORDS_UNIT + 1}));
  big[RECORDS_UNIT - 1] = '\n';
  EXPECT_EQ(records_cuts(big), (std::vector<size_t>{RECORDS_UNIT, RECORDS_UNIT + 1}));
  EXPECT_EQ(records_cuts({}), std::vector<size_t>{0});
  Bytes small = test::text_bytes(5000);
  EXPECT_EQ(records_cuts(small), std::vector<size_t>{5000});
}

TEST(Records, ReaderChecks) {
  Bytes text = test::text_bytes(3000);
  Bytes ok = envelope({{3000, 0, compress(text)}});
  ASSERT_TRUE(records_envelope(ok));

  Bytes empty = test::bytes_of("VORLRECS");
  empty.push_back(0);
  auto units = records_envelope(empty);
  ASSERT_TRUE(units);
  EXPECT_TRUE(units->empty());
  auto restored = decompress(empty);
  ASSERT_TRUE(restored.ok());
  EXPECT_TRUE(restored->empty());

  Bytes after_count = empty;
  after_count.push_back(0);
  Bytes trailing = ok;
  trailing.push_back(0);
  Bytes magic_only = test::bytes_of("VORLRECS");
  Bytes huge_count = test::bytes_of("VORLRECS");
  record::put_varint(huge_count, 1000);
  Bytes truncated_table = ok;
  truncated_table.resize(11);
  for (const Bytes* bad : {&after_count, &trailing, &magic_only, &huge_count, &truncated_table}) {
    EXPECT_FALSE(records_envelope(*bad));
  }

  // Raw lengths up to one unit are accepted; beyond it the envelope is not
  // one. Any non-zero kind byte is a record image.
  auto limit = records_envelope(envelope({{RECORDS_UNIT, 2, {}}}));
  ASSERT_TRUE(limit);
  EXPECT_EQ((*limit)[0].raw_len, RECORDS_UNIT);
  EXPECT_TRUE((*limit)[0].image);
  EXPECT_FALSE(records_envelope(envelope({{RECORDS_UNIT + 1, 0, {}}})));
}

TEST(Records, DecodesIntoBuffers) {
  Bytes a = test::text_bytes(70000, 1), b = test::random_bytes(1000, 2);
  Bytes env = envelope({{a.size(), 0, compress(a)}, {b.size(), 0, compress(b)}});
  auto units = records_envelope(env);
  ASSERT_TRUE(units);
  Bytes want = a;
  want.insert(want.end(), b.begin(), b.end());

  // Bytes past the total stay untouched; one byte short writes nothing.
  Bytes dst(want.size() + 5, 0xEE);
  const RestoreCall call(env.size());
  auto n = records_into(*units, dst, call.ctx);
  ASSERT_TRUE(n.ok()) << n.error().to_string();
  EXPECT_EQ(*n, want.size());
  EXPECT_TRUE(std::equal(want.begin(), want.end(), dst.begin()));
  EXPECT_EQ(dst.back(), 0xEE);
  Bytes short_dst(want.size() - 1, 0xEE);
  auto too_small = records_into(*units, short_dst, call.ctx);
  ASSERT_FALSE(too_small.ok());
  EXPECT_EQ(too_small.error(), CodecError::output_too_small(want.size(), want.size() - 1));
  EXPECT_EQ(short_dst, Bytes(want.size() - 1, 0xEE));

  auto all = decompress(env);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(*all, want);
  auto len = decompressed_len(env);
  ASSERT_TRUE(len.ok());
  EXPECT_EQ(*len, want.size());
}

TEST(Records, UnitErrors) {
  Bytes text = test::text_bytes(3000);
  // A plain unit that holds fewer or more bytes than its table entry says.
  for (uint64_t raw : {uint64_t(2999), uint64_t(3001)}) {
    Bytes env = envelope({{raw, 0, compress(text)}});
    auto r = decompress(env);
    ASSERT_FALSE(r.ok());
    EXPECT_STREQ(r.error().message, "record envelope: unit length") << raw;
    Bytes dst(4000);
    auto into = decompress_into(env, dst.data(), dst.size());
    ASSERT_FALSE(into.ok());
    EXPECT_STREQ(into.error().message, "record envelope: unit length") << raw;
  }
  // A malformed record image's own error passes through: this one names
  // 32 columns, too many for its mode byte " ".
  Bytes image = test::bytes_of("VOVURAR1 image bytes");
  auto r = decompress(envelope({{40, 1, compress(image)}}));
  ASSERT_FALSE(r.ok());
  EXPECT_STREQ(r.error().message, "record image: header sizes");
  // A broken payload's own error passes through.
  Bytes broken = compress(text);
  broken[broken.size() / 2] ^= 0x55;
  auto c = decompress(envelope({{3000, 0, broken}}));
  ASSERT_FALSE(c.ok());
}

TEST(Records, ForgedImageLengthsCostLittle) {
  // 200 image units, each declaring 32 MiB with a payload of a few bytes:
  // 6.25 GiB claimed by about 2 KiB. The first unit fails before later ones
  // take any room.
  const Bytes image = compress(test::bytes_of("VOVURAR1 image bytes"));
  std::vector<Entry> entries(200, Entry{RECORDS_UNIT, 1, image});
  const Bytes env = envelope(entries);
  test::CostMeter meter;
  auto r = decompress(env);
  ASSERT_FALSE(r.ok());
  EXPECT_STREQ(r.error().message, "record image: header sizes");
#ifndef __SANITIZE_THREAD__
  // ThreadSanitizer's shadow memory grows with every page the run touches.
  EXPECT_LT(meter.peak_growth_mib(), 64.0);
#endif
}

TEST(Records, WithoutRecordsTheFallbackRunsAlone) {
  ASSERT_FALSE(record::transform(test::text_bytes(1000)));
  Bytes input = test::text_bytes(300000);
  Bytes got, want;
  compress_records_with(input, got, compress_into);
  compress_parallel_with(input, want, compress_into, 8388608);
  EXPECT_EQ(got, want);
  Bytes max_got, max_want;
  compress_records_into_max(input, max_got);
  compress_parallel_into_max(input, max_want);
  EXPECT_EQ(max_got, max_want);
  Bytes small = test::text_bytes(20000), cold_got, cold_want;
  compress_records_into_cold(small, cold_got);
  compress_parallel_into_cold(small, cold_want);
  EXPECT_EQ(cold_got, cold_want);
}

TEST(Records, RoundTripThroughAStandInModel) {
  test::DoubledModelScope model;
  Bytes doubled = test::doubled_letters(600000, 4);
  ASSERT_TRUE(records_pay({doubled.data(), records_sample_len(doubled.size())}));
  EXPECT_FALSE(records_pay(test::text_bytes(200000)));

  using Path = void (*)(std::span<const uint8_t>, std::vector<uint8_t>&);
  Path paths[] = {
      [](std::span<const uint8_t> in, std::vector<uint8_t>& out) { compress_records_with(in, out, compress_into); },
      [](std::span<const uint8_t> in, std::vector<uint8_t>& out) {
        compress_records_with(in, out, compress_into_turbo);
      },
      compress_records_into_max,
      compress_records_into_max_dense,
  };
  for (Path path : paths) {
    Bytes out;
    path(doubled, out);
    auto units = records_envelope(out);
    ASSERT_TRUE(units);
    ASSERT_EQ(units->size(), 1u);
    EXPECT_TRUE((*units)[0].image);
    auto back = decompress(out);
    ASSERT_TRUE(back.ok()) << back.error().to_string();
    EXPECT_EQ(*back, doubled);
    Bytes dst(doubled.size());
    auto n = decompress_into(out, dst.data(), dst.size(), true);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(dst, doubled);
  }
}

// A unit whose image passes what the record model writes for its length is
// coded as plain text: the reader would refuse that image.
TEST(Records, AnImagePastItsBoundIsNotWritten) {
  static const record::TestModel padded{
      [](std::span<const uint8_t> text) {
        std::optional<std::vector<uint8_t>> image = test::doubled_transform(text);
        if (image) image->resize(size_t(record::image_bound(text.size())) + 1, 0);
        return image;
      },
      test::doubled_inverse};
  record::set_test_model(&padded);
  const Bytes doubled = test::doubled_letters(600000, 5);
  Bytes out;
  const bool pays = records_pay({doubled.data(), records_sample_len(doubled.size())});
  compress_records_into_max(doubled, out);
  record::set_test_model(nullptr);
  ASSERT_TRUE(pays);
  auto units = records_envelope(out);
  ASSERT_TRUE(units);
  ASSERT_EQ(units->size(), 1u);
  EXPECT_FALSE((*units)[0].image);
  auto back = decompress(out);
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(*back, doubled);
}

// The store's max level: record-image units are coded with max_long, and
// input without records takes the dense pipeline (the path of more than one
// worker above 8 MiB), with nothing around it.
TEST(Records, DensePath) {
  const size_t saved = THREADS.load();
  THREADS = 3;
  {
    test::DoubledModelScope model;
    Bytes doubled = test::doubled_letters(600000, 6);
    Bytes out, want;
    compress_records_into_max_dense(doubled, out);
    {
      PartScope part;
      compress_into_max_long(*test::doubled_transform(doubled), want);
    }
    auto units = records_envelope(out);
    ASSERT_TRUE(units);
    ASSERT_EQ(units->size(), 1u);
    EXPECT_TRUE((*units)[0].image);
    EXPECT_TRUE(Bytes((*units)[0].payload.begin(), (*units)[0].payload.end()) == want);
  }
  // Two 16 MiB items: the pipeline's output differs from max_long's.
  Bytes input = test::text_bytes(17 * MIB, 11);
  Bytes got, dense, single;
  compress_records_into_max_dense(input, got);
  compress_into_max_dense(input, dense);
  compress_into_max_long(input, single);
  THREADS = saved;
  EXPECT_TRUE(got == dense);
  EXPECT_FALSE(got == single);
  auto back = decompress(got);
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_TRUE(*back == input);
}

TEST(Records, MixedUnitsDecode) {
  test::DoubledModelScope model;
  Bytes doubled = test::doubled_letters(4000, 9);
  Bytes text = test::text_bytes(5000, 3);
  Bytes image = *test::doubled_transform(doubled);
  // Plain units between record-image units; a kind byte of 2 is an image.
  Bytes env = envelope({{doubled.size(), 1, compress(image)}, {text.size(), 0, compress(text)},
                        {doubled.size(), 2, compress(image)}});
  Bytes want = doubled;
  want.insert(want.end(), text.begin(), text.end());
  want.insert(want.end(), doubled.begin(), doubled.end());
  auto back = decompress(env);
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(*back, want);

  // A record image that restores to another length than its entry.
  auto bad = decompress(envelope({{doubled.size() + 2, 1, compress(image)}}));
  ASSERT_FALSE(bad.ok());
  EXPECT_STREQ(bad.error().message, "record envelope: unit length");

  // Units written by records_units: a unit whose own sample fails is plain.
  Bytes out;
  records_units(text, out, compress_into);
  auto units = records_envelope(out);
  ASSERT_TRUE(units);
  EXPECT_FALSE((*units)[0].image);
}

TEST(Records, NestedImagesDoNotShareBuffers) {
  test::DoubledModelScope model;
  Bytes doubled = test::doubled_letters(2000, 5);
  Bytes image = *test::doubled_transform(doubled);
  // An image unit whose payload is a records envelope of a plain unit.
  Bytes inner = envelope({{image.size(), 0, compress(image)}});
  auto back = decompress(envelope({{doubled.size(), 1, inner}}));
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(*back, doubled);
  // An image unit inside an image unit: the inner one decodes with buffers
  // of its own while the outer one holds the thread's; its text is no image.
  Bytes nested = envelope({{doubled.size(), 1, envelope({{doubled.size(), 1, compress(image)}})}});
  auto r = decompress(nested);
  ASSERT_FALSE(r.ok());
  EXPECT_STREQ(r.error().message, "record image: magic");
}

TEST(Records, FuzzedEnvelopesFailCleanly) {
  test::DoubledModelScope model;
  Bytes doubled = test::doubled_letters(3000, 7);
  Bytes text = test::text_bytes(4000, 8);
  Bytes env = envelope({{doubled.size(), 1, compress(*test::doubled_transform(doubled))},
                        {text.size(), 0, compress(text)}});
  Bytes want = doubled;
  want.insert(want.end(), text.begin(), text.end());
  uint64_t x = 99;
  for (int round = 0; round < 400; ++round) {
    const Bytes m = test::mutate(env, round, x);
    auto r = decompress(m);
    if (r.ok()) {
      EXPECT_LE(r->size(), 2 * want.size() + 1000);
    }
    Bytes dst(want.size());
    (void)decompress_into(m, dst.data(), dst.size());
  }
}

}  // namespace
}  // namespace vorl::records_test
