// One reading of every form: the length query, the caller-buffer restores,
// the allocating restore and a pack's own calls decide alike what a form is,
// where its parts end and how deeply it nests. Crafted inputs that were once
// read two ways, and restores into less room than a form records, timed and
// measured in child processes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "block.h"
#include "deflate/envelope.h"
#include "format.h"
#include "lib/base.h"
#include "lib/base_delta.h"
#include "lib/dispatch.h"
#include "lib/max.h"
#include "lib/pack.h"
#include "lib/records.h"
#include "parallel.h"
#include "record/varint.h"
#include "util/c_restore.h"
#include "util/capped_child.h"
#include "util/cost_meter.h"
#include "util/hand_forms.h"
#include "util/testutil.h"
#include "vorl.h"
#include "x86_compress.h"

namespace vorl::dispatch_reading_test {

using test::Bytes;
using test::zero_blocks;

// What every entry point makes of one input.
struct Answers {
  int64_t len = 0;
  int rc2 = 0;
  Bytes alloc;
  int64_t into = 0, parallel_into = 0;
  Bytes into_bytes, parallel_bytes;
};

Answers answers(const Bytes& in) {
  Answers a;
  a.len = vorl_decompressed_len(in.data(), in.size());
  test::CRestored restored = test::c_restore(in);
  a.rc2 = restored.rc;
  a.alloc = std::move(restored.bytes);
  // Enough room for what either the query or the allocating restore told,
  // and no less than 64 KiB where neither tells it.
  const size_t room =
      std::max<size_t>({a.len > 0 ? size_t(std::min<int64_t>(a.len, 1 << 26)) : 0, a.alloc.size(), 1 << 16});
  a.into_bytes.assign(room, 0);
  a.parallel_bytes.assign(room, 0);
  a.into = vorl_decompress(in.data(), in.size(), a.into_bytes.data(), room);
  a.parallel_into = vorl_decompress_parallel(in.data(), in.size(), a.parallel_bytes.data(), room);
  return a;
}

// The rules of one reading: when any restore succeeds, every restore with
// enough room succeeds with the same bytes and the query gave that length;
// when the query gives -1, every restore refuses.
void expect_one_reading(const Bytes& in, const std::string& name) {
  const Answers a = answers(in);
  if (a.rc2 == 0 || a.into >= 0 || a.parallel_into >= 0) {
    ASSERT_EQ(a.rc2, 0) << name;
    EXPECT_EQ(a.into, int64_t(a.alloc.size())) << name;
    EXPECT_EQ(a.parallel_into, int64_t(a.alloc.size())) << name;
    EXPECT_TRUE(std::equal(a.alloc.begin(), a.alloc.end(), a.into_bytes.begin())) << name;
    EXPECT_TRUE(std::equal(a.alloc.begin(), a.alloc.end(), a.parallel_bytes.begin())) << name;
    EXPECT_EQ(a.len, int64_t(a.alloc.size())) << name;
  }
  if (a.len == -1) {
    EXPECT_NE(a.rc2, 0) << name;
    EXPECT_LT(a.into, 0) << name;
    EXPECT_LT(a.parallel_into, 0) << name;
  }
}

void append_bytes(Bytes& to, const Bytes& more) { to.insert(to.end(), more.begin(), more.end()); }

// A pack of objects of these lengths over a payload, its length stream a
// compact raw block (the shortest honest one).
Bytes make_pack(const std::vector<uint64_t>& lengths, const Bytes& payload) {
  return test::pack_from(lengths.size(), test::compact_raw_block(pack_length_stream(lengths)), payload);
}

TEST(DispatchReading, EmbeddedRunsAreReadAsPlainBlocks) {
  // A block, then a "VORLGZIP" envelope whose 82 plain bytes are a run that
  // the header walk reads as one raw block ("VORLPACK" reads as a compact raw
  // header of 82 bytes) and that is really a whole pack of 256 KiB. The query
  // measures the run by its headers; every restore must read it so too, as
  // blocks, never as a pack.
  Bytes zeros;
  compress_into_max(Bytes(MAX_BLOCK_SIZE, 0), zeros);
  Bytes pack = make_pack({MAX_BLOCK_SIZE}, zeros);
  ASSERT_LT(pack.size(), 90u);
  // Filler that the pack's payload restores too, so that the pack is whole.
  const Bytes filler(90 - pack.size() - 8, 'f');
  pack = make_pack({MAX_BLOCK_SIZE + filler.size()}, zeros);
  append_bytes(pack, test::compact_raw_block(filler));
  ASSERT_EQ(pack.size(), 90u);
  ASSERT_EQ(decompress(pack).value().size(), MAX_BLOCK_SIZE + filler.size());

  Bytes recipe;
  record::put_varint(recipe, 1);
  record::put_varint(recipe, 0);
  record::put_varint(recipe, 0);
  record::put_varint(recipe, 82);
  recipe.insert(recipe.end(), 8, 0);
  record::put_varint(recipe, 0);
  Bytes in = test::compress(test::bytes_of("hello"));
  append_bytes(in, test::bytes_of("VORLGZIP"));
  record::put_varint(in, recipe.size() + 82);
  record::put_varint(in, recipe.size());
  append_bytes(in, recipe);
  append_bytes(in, pack);

  auto made = decompress(in);
  ASSERT_FALSE(made.ok());
  // The run's one "block" fails its sum16, as a block stream must.
  EXPECT_EQ(made.error().kind, CodecError::Kind::ChecksumMismatch) << made.error().to_string();
  expect_one_reading(in, "a pack where an embedded envelope's plain blocks stand");
  EXPECT_EQ(vorl_decompressed_len(in.data(), in.size()), int64_t(5 + recipe.size() + 82));
}

TEST(DispatchReading, ADeflateMagicIsAnEnvelopeWhateverItsHead) {
  // 90 bytes beginning "VORLDEF3" whose recipe is a block that fails its
  // checksum; the same 90 bytes are also one valid compact raw block of 82
  // bytes (marker 'V', flags 'O', 82 raw bytes, sum16 "DEF3"). The envelope's
  // head parses, so it is an envelope, refused by the query and by every
  // restore: none falls back to the block stream.
  Bytes recipe = test::compact_raw_block(test::bytes_of("x"));
  recipe[4] ^= 1;  // its CRC-32C
  Bytes in = test::bytes_of("VORLDEF3");
  record::put_varint(in, 5);
  record::put_varint(in, recipe.size());
  append_bytes(in, recipe);
  const size_t fixed = in.size();
  in.resize(90);
  ASSERT_TRUE(test::fit_sum16(std::span<uint8_t>(in).subspan(8), 90 - fixed, 0x33464544));
  auto header = read_block_header(in, 0);
  ASSERT_TRUE(header.ok());
  ASSERT_EQ(header->raw_len, 82u);
  ASSERT_EQ(header->header_len + header->payload_size(), 90u);
  ASSERT_TRUE(decompress_blocks_at_most(in, UINT64_MAX).ok()) << "the bytes are a valid block stream";

  const Answers a = answers(in);
  EXPECT_EQ(a.len, -1);
  EXPECT_EQ(a.rc2, -2);
  EXPECT_EQ(a.into, -2);
  EXPECT_EQ(a.parallel_into, -2);
  auto r = decompress(in);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), deflate::not_closing());
  // A head that does not parse (the recipe runs past the end) is a damaged
  // envelope too: the magic decides the form, for all four deflate magics
  // alike, though the same 90 bytes frame as a compact raw block of 82 bytes
  // (which the two embedded magics refuse as a block header of their own).
  for (const char* magic : {"VORLDEF3", "VORLDEF2", "VORLDEFL", "VORLGZIP"}) {
    SCOPED_TRACE(magic);
    Bytes cut = test::bytes_of(magic);
    record::put_varint(cut, 5);
    record::put_varint(cut, 200);
    const size_t head = cut.size();
    cut.resize(90);
    const uint32_t sum = uint32_t(magic[4]) | uint32_t(magic[5]) << 8 | uint32_t(magic[6]) << 16 |
                         uint32_t(magic[7]) << 24;
    // The block checksum made to fit where it can be ("VORLGZIP" frames no
    // block of this length).
    (void)test::fit_sum16(std::span<uint8_t>(cut).subspan(8), 90 - head, sum);
    const Answers c = answers(cut);
    EXPECT_EQ(c.len, -1);
    EXPECT_EQ(c.rc2, -2);
    EXPECT_EQ(c.into, -2);
    EXPECT_EQ(c.parallel_into, -2);
    EXPECT_EQ(decompress(cut).error(), deflate::not_closing());
    expect_one_reading(cut, "a deflate magic whose recipe runs past the end");
  }
}

// A records or cold magic is that envelope whatever follows: a table that
// does not parse is refused as that envelope's damage, by the query and
// every restore, and not read on as a block stream.
TEST(DispatchReading, ARecordsOrColdMagicIsThatEnvelope) {
  struct Case {
    const char* magic;
    const char* error;
  };
  for (const Case& c : {Case{"VORLRECS", "record envelope: table"}, Case{"VORLCOLD", "cold envelope: table"}}) {
    SCOPED_TRACE(c.magic);
    Bytes cut = test::bytes_of(c.magic);
    record::put_varint(cut, 3);  // three units, no table after
    const Answers a = answers(cut);
    EXPECT_EQ(a.len, -1);
    EXPECT_EQ(a.rc2, -2);
    EXPECT_EQ(a.into, -2);
    auto r = decompress(cut);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), CodecError::corrupted(c.error));
    EXPECT_EQ(decompressed_len(cut).error(), CodecError::corrupted(c.error));
  }
}

TEST(DispatchReading, NoMatchReachesBeforeItsUnit) {
  // A unit whose byte-token block copies 20 bytes from 50 back, in the unit
  // before: refused by every restore alike.
  const Bytes first = test::system_text(100);
  Bytes stream;
  write_raw_block(first, BLOCK_UNIT_START, stream);
  const Bytes copied(first.begin() + 50, first.begin() + 70);
  const uint8_t token = 14 << 3;
  const uint8_t offset[2] = {50, 0};
  write_block(copied, 0, BLOCK_UNIT_START, {&token, 1}, {offset, 2}, {}, {}, stream);
  const Answers a = answers(stream);
  EXPECT_EQ(a.len, 120);  // the headers tell it; the data is refused
  EXPECT_EQ(a.rc2, -2);
  EXPECT_EQ(a.into, -2);
  EXPECT_EQ(a.parallel_into, -2);
  for (bool parallel : {false, true}) {
    auto r = parallel ? decompress_parallel(stream) : decompress(stream);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), CodecError::offset_out_of_bounds(50, 0)) << r.error().to_string();
  }
}

TEST(DispatchReading, UnitsWhoseHeadersTellAnotherLength) {
  // A records unit and a base unit whose block headers say one byte less
  // than the unit's table entry: every restore refuses them from the
  // headers, and so does the query.
  const Bytes text = test::text_bytes(999);
  const Bytes blocks = test::compress(text);
  Bytes recs = test::bytes_of("VORLRECS");
  record::put_varint(recs, 1);
  record::put_varint(recs, text.size() + 1);
  record::put_varint(recs, blocks.size());
  recs.push_back(0);
  append_bytes(recs, blocks);
  EXPECT_EQ(decompressed_len(recs).error(), CodecError::corrupted("record envelope: unit length"));
  expect_one_reading(recs, "records unit");

  const Bytes base = test::system_text(5000);
  Bytes delta;
  compress_with_base(base, text, delta, false);
  ASSERT_EQ(decompress_with_base(base, delta).value(), text);
  EXPECT_EQ(vorl_decompressed_len(delta.data(), delta.size()), int64_t(text.size()));
  Bytes lying = test::bytes_of("VORLBASE");
  lying.insert(lying.end(), delta.begin() + 8, delta.begin() + 16);
  record::put_varint(lying, 1);
  for (uint64_t v : {uint64_t(0), uint64_t(0), uint64_t(text.size() + 1), uint64_t(blocks.size())})
    record::put_varint(lying, v);
  append_bytes(lying, blocks);
  ASSERT_TRUE(base_envelope(lying));
  EXPECT_EQ(vorl_decompressed_len(lying.data(), lying.size()), -1);
  EXPECT_EQ(decompress_with_base(base, lying).error(), CodecError::corrupted("base envelope: unit length"));
  uint8_t* out = nullptr;
  size_t out_len = 0;
  EXPECT_EQ(vorl_decompress_with_base(base.data(), base.size(), lying.data(), lying.size(), &out, &out_len), -2);
  expect_one_reading(lying, "base unit");
}

TEST(DispatchReading, ABaseEnvelopeInsideAPackIsRefusedByEveryCall) {
  const Bytes base = test::system_text(5000), target = test::text_bytes(3000);
  Bytes delta;
  compress_with_base(base, target, delta, false);
  const Bytes pack = make_pack({target.size()}, delta);
  EXPECT_EQ(vorl_decompressed_len(pack.data(), pack.size()), -1);
  EXPECT_EQ(vorl_pack_len(pack.data(), pack.size()), -1);
  uint8_t* out = nullptr;
  size_t out_len = 0;
  EXPECT_EQ(vorl_unpack_object(pack.data(), pack.size(), 0, &out, &out_len), -2);
  expect_one_reading(pack, "a pack over a base envelope");
}

TEST(DispatchReading, PacksNestAsDeeplyForEveryCall) {
  // Packs inside packs, each holding the level below as its one object's
  // payload: the query, the restores, the count and the object agree on
  // the depth where nesting is refused.
  Bytes env = test::compress(test::bytes_of("x"));
  int deepest_ok = -1;
  for (int level = 0; level < 20; ++level) {
    env = make_pack({1}, env);
    const std::string name = "packs nested " + std::to_string(level + 1) + " deep";
    expect_one_reading(env, name);
    const int64_t count = vorl_pack_len(env.data(), env.size());
    uint8_t* out = nullptr;
    size_t out_len = 0;
    const int object = vorl_unpack_object(env.data(), env.size(), 0, &out, &out_len);
    const int64_t len = vorl_decompressed_len(env.data(), env.size());
    if (object == 0) {
      EXPECT_EQ(Bytes(out, out + out_len), test::bytes_of("x")) << name;
      vorl_free(out, out_len);
      deepest_ok = level;
    }
    EXPECT_EQ(count == 1, len == 1) << name;
    EXPECT_EQ(object == 0, len == 1) << name;
  }
  // Every pack level and the block stream at the bottom are one level each.
  EXPECT_EQ(deepest_ok, int(MAX_NESTING) - 2);
}

TEST(DispatchReading, FormsRecordingMoreThanTheRoomAreRefusedBeforeDecoding) {
  // A valid stream of 1 GiB, the same in a pack, and a records envelope whose
  // table records 1 GiB in 32 units of it, each restored into 1 MiB: -1 from
  // the recorded lengths, with no decoding and no room of their size.
  const Bytes gib = zero_blocks(4096);
  ASSERT_EQ(total_uncompressed_len(gib).value(), uint64_t(1) << 30);
  const Bytes pack = make_pack({uint64_t(1) << 30}, gib);
  Bytes recs = test::bytes_of("VORLRECS");
  {
    const Bytes unit(gib.begin(), gib.begin() + ptrdiff_t(gib.size() / 32));
    record::put_varint(recs, 32);
    for (int i = 0; i < 32; ++i) {
      record::put_varint(recs, RECORDS_UNIT);
      record::put_varint(recs, unit.size());
      recs.push_back(0);
    }
    for (int i = 0; i < 32; ++i) append_bytes(recs, unit);
  }
  struct Case {
    const char* name;
    const Bytes* input;
  };
  const Case cases[] = {{"1 GiB block stream", &gib}, {"pack of it", &pack}, {"records units of it", &recs}};
  for (const Case& c : cases) {
    const Bytes& in = *c.input;
    test::expect_cheap(std::string(c.name) + ": length",
                       [&] { return vorl_decompressed_len(in.data(), in.size()); }, int64_t(1) << 30);
    for (bool parallel : {false, true}) {
      EXPECT_TRUE(test::in_child(
          [&] {
            Bytes dst(size_t(1) << 20);
            double least_ms = 1e9, most_mib = 0;
            for (int attempt = 0; attempt < 3; ++attempt) {
              test::CostMeter meter;
              const int64_t got = parallel ? vorl_decompress_parallel(in.data(), in.size(), dst.data(), dst.size())
                                           : vorl_decompress(in.data(), in.size(), dst.data(), dst.size());
              least_ms = std::min(least_ms, meter.process_cpu_ms());
              most_mib = std::max(most_mib, meter.peak_growth_mib());
              EXPECT_EQ(got, -1) << c.name << (parallel ? ", parallel" : "");
            }
#if !defined(VORL_SANITIZE)
            EXPECT_LT(least_ms, 100.0) << c.name;
            EXPECT_LT(most_mib, 16.0) << c.name;
#endif
            (void)least_ms;
            (void)most_mib;
          },
          {.memory = uint64_t(256) << 20, .seconds = 60}))
          << c.name;
    }
  }
}

TEST(DispatchReading, RestoresWithRoomCostTheirOutput) {
#if defined(VORL_SANITIZE)
  GTEST_SKIP() << "256 MiB of output is slow under the sanitizers";
#endif
  // 256 MiB of zeros restored with room for them: into the caller's buffer
  // alone (no second copy), and into a buffer of the library's.
  const Bytes gib = zero_blocks(1024);
  const size_t n = size_t(1) << 28;
  EXPECT_TRUE(test::in_child(
      [&] {
        Bytes dst(n);
        std::memset(dst.data(), 1, n);
        for (bool parallel : {false, true}) {
          test::CostMeter meter;
          const int64_t got = parallel ? vorl_decompress_parallel(gib.data(), gib.size(), dst.data(), n)
                                       : vorl_decompress(gib.data(), gib.size(), dst.data(), n);
          EXPECT_EQ(got, int64_t(n));
          EXPECT_LT(meter.peak_growth_mib(), 16.0) << parallel;
        }
        EXPECT_EQ(std::count(dst.begin(), dst.end(), 0), ptrdiff_t(n));
      },
      {.memory = uint64_t(2) << 30, .seconds = 120}));
  EXPECT_TRUE(test::in_child(
      [&] {
        test::CostMeter meter;
        uint8_t* out = nullptr;
        size_t out_len = 0;
        ASSERT_EQ(vorl_decompress2(gib.data(), gib.size(), &out, &out_len), 0);
        EXPECT_EQ(out_len, n);
        // The room grows as the blocks prove what their headers claim
        // (zeros restore far past what their input justifies): within three
        // times the output.
        EXPECT_LT(meter.peak_growth_mib(), 3 * 256.0 + 16.0);
        vorl_free(out, out_len);
      },
      {.memory = uint64_t(2) << 30, .seconds = 120}));
}

}  // namespace vorl::dispatch_reading_test

namespace vorl::dispatch_reading_test {

TEST(DispatchReading, MutatedFormsGetOneReading) {
  // Small valid forms of every kind the block levels write, damaged at
  // random: each damaged input is read one way by every call.
  const Bytes text = test::system_text(20000), other = test::text_bytes(9000, 4);
  std::vector<std::pair<const char*, Bytes>> made;
  made.emplace_back("default", test::compress(text));
  {
    Bytes units;
    compress_parallel_with(text, units, compress_into, 4096);
    made.emplace_back("default, units", units);
  }
  {
    Bytes max;
    compress_into_max(other, max);
    made.emplace_back("max", max);
  }
  {
    Bytes p;
    std::vector<std::span<const uint8_t>> o = {text, other};
    compress_pack(o, p, compress_into_max);
    made.emplace_back("pack", p);
  }
  {
    Bytes r;
    records_units(text, r, compress_into);
    made.emplace_back("records", r);
  }
  {
    Bytes b;
    compress_with_base(other, text, b, false);
    made.emplace_back("base", b);
  }
  {
    // gzip's member of 30 KB of text, in the envelope max writes for it.
    Bytes env;
    compress_into_max(test::run_filter("gzip -6 -n", test::system_text(30000)), env);
    made.emplace_back("gzip envelope", env);
  }
  uint64_t x = 11;
  for (const auto& [name, in] : made) {
    expect_one_reading(in, std::string(name) + ": as made");
    for (int round = 0; round < 60; ++round) {
      expect_one_reading(test::mutate(in, round, x), std::string(name) + ": damage " + std::to_string(round));
    }
  }
}

}  // namespace vorl::dispatch_reading_test
