// The decompression dispatch: its order, the four forms, the decompressed
// length, block streams with embedded envelopes of the two oldest kinds, the
// nesting limit, and a bounded fuzz over envelopes of every kind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include <sys/resource.h>

#include "block.h"
#include "deflate.h"
#include "deflate/envelope.h"
#include "deflate/legacy.h"
#include "format.h"
#include "lib/base_delta.h"
#include "lib/cold.h"
#include "lib/dispatch.h"
#include "lib/inner.h"
#include "lib/max.h"
#include "lib/pack.h"
#include "lib/records.h"
#include "lib/unit_decode.h"
#include "parallel.h"
#include "record/varint.h"
#include "util/cost_meter.h"
#include "util/hand_forms.h"
#include "util/legacy_forms.h"
#include "util/testutil.h"
#include "util/zlib_streams.h"
#include "vorl.h"
#include "x86_compress.h"

namespace vorl::dispatch_test {

using test::Bytes;
using test::zero_blocks;

using test::compress;

// An older embedded envelope: magic, original length, the recipe (compressed
// for "VORLDEFL", as stored for "VORLGZIP"), then the plain data's blocks.
Bytes embedded(const char* magic, const Bytes& recipe, const Bytes& plain, uint64_t original) {
  Bytes out = test::bytes_of(magic);
  record::put_varint(out, original);
  Bytes stored = std::strcmp(magic, "VORLGZIP") == 0 ? recipe : compress(recipe);
  record::put_varint(out, stored.size());
  out.insert(out.end(), stored.begin(), stored.end());
  Bytes blocks = compress(plain);
  out.insert(out.end(), blocks.begin(), blocks.end());
  return out;
}

// A "VORLDEFL" recipe declaring `plain` bytes through a few operations, for
// the walk of the plain length (it rebuilds nothing).
Bytes defl_recipe(uint64_t plain) {
  Bytes r;
  record::put_varint(r, 3);
  r.push_back(0);  // op 0: a verbatim piece, no plain bytes
  record::put_varint(r, 2);
  r.push_back('h');
  r.push_back('i');
  r.push_back(5);  // op 5: two pieces and plain bytes
  record::put_varint(r, 1);
  r.push_back('x');
  Bytes nested = {1, 1, 0};  // one op 1 over all the nested plain bytes
  record::put_varint(nested, plain - 10);
  record::put_varint(r, nested.size());
  r.insert(r.end(), nested.begin(), nested.end());
  record::put_varint(r, plain - 10);
  r.push_back(2);  // op 2: fixed fields, a piece, plain bytes, k entries
  r.push_back(0);
  r.push_back(0);
  record::put_varint(r, 0);
  record::put_varint(r, 10);
  r.insert(r.end(), 4, 0);
  record::put_varint(r, 1);
  record::put_varint(r, 9);
  r.insert(r.end(), 4, 0);
  return r;
}

Bytes gzip_recipe(uint64_t plain) {
  Bytes r;
  record::put_varint(r, 1);
  record::put_varint(r, 3);
  r.insert(r.end(), {1, 2, 3});
  record::put_varint(r, 0);
  record::put_varint(r, plain);
  r.insert(r.end(), 8, 7);
  record::put_varint(r, 0);  // nothing after the member
  return r;
}

// Older envelopes of real streams: zlib's raw deflate stream or gzip file
// of a text, the recipe that rebuilds it and its plain data.
struct Older {
  Bytes original, recipe, plain;
};

Older older_defl(const Bytes& text) {
  const Bytes stream = test::zlib_deflated(text, 6, -15, 8);
  const std::optional<test::Engine> e = test::engine(stream);
  EXPECT_TRUE(e.has_value()) << "the engine takes zlib's stream";
  if (!e) return {};
  return {stream, test::defl_recipe_of(*e), e->text};
}

Older older_gzip(const Bytes& text) {
  const Bytes file = test::zlib_deflated(text, 6, 31, 8);
  test::GzipRecipe g = test::gzip_recipe(file);
  EXPECT_EQ(g.members, 1u) << "the engine takes zlib's member";
  return {file, g.recipe, g.plain};
}

TEST(Dispatch, EmptyInput) {
  auto r = decompress({});
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->empty());
  auto len = decompressed_len({});
  ASSERT_TRUE(len.ok());
  EXPECT_EQ(*len, 0u);
  uint8_t dst[1];
  auto n = decompress_into({}, dst, 0);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0u);
}

TEST(Dispatch, ShortMagicsAreNotEnvelopes) {
  // Nine bytes beginning "VORLPACK" are no pack, fifteen beginning "VORLBASE"
  // no base envelope: both go on to the block stream, which refuses them.
  for (const char* text : {"VORLPACK\x01", "VORLBASE1234567"}) {
    auto r = decompress(test::bytes_of(text));
    ASSERT_FALSE(r.ok());
    EXPECT_STRNE(r.error().message, "not a pack");
    EXPECT_STRNE(r.error().message, "a base envelope: decode with its base");
  }
}

TEST(Dispatch, FormsAgree) {
  Bytes a = test::system_text(600000), b = test::random_bytes(300000, 3);
  Bytes stream;
  compress_parallel_with(a, stream, compress_into, 262144);
  Bytes want = a;
  Bytes pack;
  std::vector<std::span<const uint8_t>> objects = {a, b};
  compress_pack(objects, pack, compress_into_max);
  Bytes ab = a;
  ab.insert(ab.end(), b.begin(), b.end());
  Bytes recs;
  records_units(a, recs, compress_into);
  Bytes small = test::system_text(30000), cold;
  compress_into_cold(small, cold);
  struct Case {
    const char* name;
    Bytes input, want;
  } cases[] = {{"stream", stream, a}, {"pack", pack, ab}, {"records", recs, a}, {"cold", cold, small}};
  for (const Case& c : cases) {
    for (bool parallel : {false, true}) {
      auto r = parallel ? decompress_parallel(c.input) : decompress(c.input);
      ASSERT_TRUE(r.ok()) << c.name;
      EXPECT_EQ(*r, c.want) << c.name;
      Bytes dst(c.want.size() + 3, 0xAB);
      auto n = parallel ? decompress_into(c.input, dst.data(), dst.size(), true)
                        : decompress_into(c.input, dst.data(), dst.size());
      ASSERT_TRUE(n.ok()) << c.name;
      EXPECT_EQ(*n, c.want.size());
      EXPECT_TRUE(std::equal(c.want.begin(), c.want.end(), dst.begin())) << c.name;
      auto small = decompress_into(c.input, dst.data(), c.want.size() - 1);
      ASSERT_FALSE(small.ok());
      EXPECT_EQ(small.error().kind, CodecError::Kind::OutputBufferTooSmall) << c.name;
    }
    auto len = decompressed_len(c.input);
    ASSERT_TRUE(len.ok());
    EXPECT_EQ(*len, c.want.size()) << c.name;
  }
}

TEST(Dispatch, DeflateAndJpegEnvelopesOnTheirSeams) {
  Bytes plain = test::system_text(100000);
  Bytes recipe = test::bytes_of("recipe:");
  Bytes env = test::bytes_of("VORLDEF3");
  record::put_varint(env, recipe.size() + plain.size());
  Bytes rc = compress(recipe);
  record::put_varint(env, rc.size());
  env.insert(env.end(), rc.begin(), rc.end());
  Bytes pc;
  compress_parallel_with(plain, pc, compress_into, 32768);
  env.insert(env.end(), pc.begin(), pc.end());
  // The envelope records its length, but its recipe cannot be walked: the
  // length query refuses it as every reader does.
  EXPECT_EQ(deflate::original_len(env), recipe.size() + plain.size());
  EXPECT_FALSE(decompressed_len(env).ok());

  // Without the container models nothing closes.
  auto none = decompress(env);
  ASSERT_FALSE(none.ok());
  EXPECT_STREQ(none.error().message, "deflate envelope: the object does not close");
  {
    // A recipe that walks: one verbatim segment of the whole raw stream (no
    // plain stream), over the same parallel payload.
    Bytes verbatim;
    record::put_varint(verbatim, 1);
    record::put_varint(verbatim, 0);
    verbatim.push_back(0);
    record::put_varint(verbatim, plain.size());
    Bytes walks = test::envelope_from("VORLDEF3", plain.size(), compress(verbatim), pc);
    auto r = decompress(walks);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(*r, plain);
    auto len = decompressed_len(walks);
    ASSERT_TRUE(len.ok());
    EXPECT_EQ(*len, plain.size());
    Bytes dst(plain.size());
    auto n = decompress_into(walks, dst.data(), dst.size());
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(dst, plain);
    // A recorded length that differs from the rebuilt one.
    Bytes wrong = walks;
    wrong[8] ^= 1;
    auto w = decompress(wrong);
    ASSERT_FALSE(w.ok());
    EXPECT_STREQ(w.error().message, "deflate envelope: the object does not close");
  }
  Bytes jpeg = test::bytes_of("VORLJPEG");
  record::put_varint(jpeg, 1000);
  jpeg.insert(jpeg.end(), {'V', 'J', 'P', 'G', 0, 0});
  auto j = decompress(jpeg);
  ASSERT_FALSE(j.ok());
  EXPECT_STREQ(j.error().message, "jpeg envelope: the object does not restore");
  auto jl = decompressed_len(jpeg);
  ASSERT_TRUE(jl.ok());
  EXPECT_EQ(*jl, 1000u);
}

TEST(Dispatch, EmbeddedEnvelopesOfBothOlderKinds) {
  Bytes head = test::system_text(300000), mid = test::random_bytes(5000, 1), tail = test::text_bytes(7000);
  const Older o1 = older_defl(test::system_text(270000)), o2 = older_gzip(test::text_bytes(40));
  Bytes input = compress(head);
  Bytes e1 = embedded("VORLDEFL", o1.recipe, o1.plain, o1.original.size());
  input.insert(input.end(), e1.begin(), e1.end());
  Bytes m = compress(mid);
  input.insert(input.end(), m.begin(), m.end());
  Bytes e2 = embedded("VORLGZIP", o2.recipe, o2.plain, o2.original.size());
  input.insert(input.end(), e2.begin(), e2.end());
  Bytes t = compress(tail);
  input.insert(input.end(), t.begin(), t.end());

  Bytes want = head;
  want.insert(want.end(), o1.original.begin(), o1.original.end());
  want.insert(want.end(), mid.begin(), mid.end());
  want.insert(want.end(), o2.original.begin(), o2.original.end());
  want.insert(want.end(), tail.begin(), tail.end());
  auto r = decompress(input);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(*r, want);
  auto pr = decompress_parallel(input);
  ASSERT_TRUE(pr.ok());
  EXPECT_EQ(*pr, want);
  auto len = decompressed_len(input);
  ASSERT_TRUE(len.ok());
  EXPECT_EQ(*len, want.size());

  // An envelope that ends the stream.
  Bytes last = compress(head);
  last.insert(last.end(), e2.begin(), e2.end());
  auto l = decompress(last);
  ASSERT_TRUE(l.ok()) << l.error().to_string();
  EXPECT_EQ(l->size(), head.size() + o2.original.size());

  // A stream that ends at a block boundary holds no embedded envelope.
  const Bytes plain = compress(head);
  const RestoreCall call(plain.size());
  EXPECT_FALSE(embedded_envelopes(plain, call.ctx));
}

TEST(Dispatch, EmbeddedEnvelopesThatDoNotClose) {
  Bytes head = test::text_bytes(1000);
  const Bytes stream = test::zlib_deflated(test::system_text(300000), 6, -15, 8);
  const std::optional<test::Engine> eng = test::engine(stream);
  ASSERT_TRUE(eng.has_value());
  const Bytes& p = eng->text;
  auto defl_recipe = [&](uint64_t plain) { return test::defl_recipe_of(*eng, plain); };
  auto run = [&](const Bytes& recipe, uint64_t original, const char* magic = "VORLDEFL") {
    Bytes input = compress(head);
    Bytes e = embedded(magic, recipe, p, original);
    input.insert(input.end(), e.begin(), e.end());
    return decompress(input);
  };
  const uint64_t good = stream.size();
  ASSERT_TRUE(run(defl_recipe(p.size()), good).ok());
  // The declared plain length ends inside a block.
  auto inside = run(defl_recipe(p.size() - 1), good);
  ASSERT_FALSE(inside.ok());
  EXPECT_STREQ(inside.error().message, "an embedded envelope that does not close");
  // It runs past the end of the input.
  auto past = run(defl_recipe(p.size() + 1), good);
  ASSERT_FALSE(past.ok());
  EXPECT_STREQ(past.error().message, "Truncated block header");
  // The rebuild has another length than recorded.
  auto wrong = run(defl_recipe(p.size()), good + 1);
  ASSERT_FALSE(wrong.ok());
  EXPECT_STREQ(wrong.error().message, "an embedded envelope that does not close");
  // Recipes that cannot be walked.
  Bytes unknown_op = {1, 7};
  Bytes skip_past = {1, 0, 9, 1};
  Bytes no_count;
  for (const Bytes* r : {&unknown_op, &skip_past, &no_count}) {
    auto e = run(*r, good);
    ASSERT_FALSE(e.ok());
    EXPECT_STREQ(e.error().message, "an embedded envelope that does not close");
  }
}

TEST(Dispatch, PlainLengthWalk) {
  EXPECT_EQ(legacy::embedded_plain_len(deflate::EnvelopeKind::DEFL, defl_recipe(12345)), 12345u);
  EXPECT_EQ(legacy::embedded_plain_len(deflate::EnvelopeKind::GZIP, gzip_recipe(77)), 77u);
  EXPECT_FALSE(legacy::embedded_plain_len(deflate::EnvelopeKind::DEF3, gzip_recipe(77)));
  // Sums above 2^64 - 1 do not close.
  Bytes r;
  record::put_varint(r, 2);
  for (int i = 0; i < 2; ++i) {
    r.push_back(1);
    record::put_varint(r, 0);
    record::put_varint(r, ~uint64_t(0) - 1);
  }
  EXPECT_FALSE(legacy::embedded_plain_len(deflate::EnvelopeKind::DEFL, r));
  // The walk uses up the recipe as the rebuild does: a cut trailer, bytes
  // after the last segment and a missing tail are refused.
  const Bytes g = gzip_recipe(5), d = defl_recipe(50);
  EXPECT_EQ(legacy::embedded_plain_len(deflate::EnvelopeKind::GZIP, g), 5u);
  EXPECT_FALSE(legacy::embedded_plain_len(deflate::EnvelopeKind::GZIP, Bytes(g.begin(), g.end() - 3)));
  EXPECT_FALSE(legacy::embedded_plain_len(deflate::EnvelopeKind::GZIP, Bytes(g.begin(), g.end() - 1)));
  Bytes longer = g;
  longer.push_back(0);
  EXPECT_FALSE(legacy::embedded_plain_len(deflate::EnvelopeKind::GZIP, longer));
  longer = d;
  longer.push_back(0);
  EXPECT_FALSE(legacy::embedded_plain_len(deflate::EnvelopeKind::DEFL, longer));
  EXPECT_FALSE(legacy::embedded_plain_len(deflate::EnvelopeKind::DEFL, Bytes(d.begin(), d.end() - 1)));
}

TEST(Dispatch, ForgedHeadersDeclaringATerabyteCostLittle) {
  // 2^22 compact coded-block headers, each declaring 256 KiB with an empty
  // payload: 2^40 bytes declared by 48 MiB of input. The first block fails;
  // nothing near the declared length is reserved, and the headers are not
  // all walked first.
  const uint8_t header[12] = {format::COMPACT_MARKER, 0, 0x80, 0x80, 0x10, 0, 0, 0, 0, 0, 0, 0};
  Bytes forged;
  forged.reserve(size_t(12) << 22);
  for (size_t i = 0; i < (size_t(1) << 22); ++i) forged.insert(forged.end(), header, header + 12);
  ASSERT_EQ(total_uncompressed_len(forged).value(), uint64_t(1) << 40);
  struct Form {
    const char* name;
    bool parallel;
  };
  for (const Form& f : {Form{"sequential", false}, Form{"parallel", true}}) {
    // The least processor time of three tries: a loaded machine stretches
    // any one of them.
    double ms = 1e9;
    for (int attempt = 0; attempt < 3; ++attempt) {
      test::CostMeter meter;
      auto r = f.parallel ? decompress_parallel(forged) : decompress(forged);
      ms = std::min(ms, meter.cpu_ms());
      EXPECT_LT(meter.peak_growth_mib(), 64.0) << f.name;
      ASSERT_FALSE(r.ok()) << f.name;
      EXPECT_EQ(r.error(), CodecError::corrupted("v7: payload layout")) << f.name << ": " << r.error().to_string();
    }
#if !defined(VORL_SANITIZE)
    // The walk that looks for embedded envelopes stops at the first blocks
    // that declare more than the input justifies, once they fail to decode.
    EXPECT_LT(ms, 50.0) << f.name;
#endif
    (void)ms;
  }
  uint8_t* out = nullptr;
  size_t out_len = 0;
  EXPECT_EQ(vorl_decompress2(forged.data(), forged.size(), &out, &out_len), -2);
  EXPECT_EQ(out, nullptr);
}

TEST(Dispatch, StreamsDeclaringMoreThanTheirInputStillRestore) {
#if defined(VORL_SANITIZE)
  GTEST_SKIP() << "80 MiB at the max level is slow under the sanitizers";
#endif
  // Zeros compress far past the justified first room: the output grows as
  // blocks are decoded, in both forms, one unit or many.
  const Bytes zeros(size_t(80) << 20, 0);
  Bytes one, many;
  compress_into_max(zeros, one);
  compress_parallel_into_max(zeros, many);
  ASSERT_LT(one.size() * OUTPUT_EXPANSION, zeros.size());
  for (const Bytes* s : {&one, &many}) {
    for (bool parallel : {false, true}) {
      auto r = parallel ? decompress_parallel(*s) : decompress(*s);
      ASSERT_TRUE(r.ok()) << r.error().to_string();
      EXPECT_EQ(r->size(), zeros.size());
      EXPECT_TRUE(*r == zeros) << parallel;
    }
  }
}

TEST(Dispatch, EmbeddedEnvelopeAfterBlocksDeclaringMoreThanTheInput) {
#if defined(VORL_SANITIZE)
  GTEST_SKIP() << "65 MiB of output is slow under the sanitizers";
#endif
  // Blocks of zeros declare far more than their bytes justify: they are
  // decoded once on the walk and the envelope after them still restores.
  // Forged headers after the same blocks fail at the first forged block.
  const Bytes zeros(OUTPUT_FIRST_ROOM + (size_t(1) << 20), 0);
  Bytes input = compress(zeros);
  const size_t blocks_end = input.size();
  ASSERT_LT(blocks_end * OUTPUT_EXPANSION, zeros.size());
  const Older o = older_gzip(test::text_bytes(3000));
  const Bytes e = embedded("VORLGZIP", o.recipe, o.plain, o.original.size());
  input.insert(input.end(), e.begin(), e.end());
  Bytes want = zeros;
  want.insert(want.end(), o.original.begin(), o.original.end());
  auto got = decompress(input);
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  EXPECT_TRUE(*got == want);

  const uint8_t header[12] = {format::COMPACT_MARKER, 0, 0x80, 0x80, 0x10, 0, 0, 0, 0, 0, 0, 0};
  Bytes forged(input.begin(), input.begin() + blocks_end);
  for (size_t i = 0; i < (size_t(1) << 20); ++i) forged.insert(forged.end(), header, header + 12);
  forged.insert(forged.end(), e.begin(), e.end());
  auto bad = decompress(forged);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), CodecError::corrupted("v7: payload layout")) << bad.error().to_string();
}

TEST(Dispatch, NestingIsLimited) {
  // Packs inside packs: each level holds one object, the level below.
  Bytes inner = compress(test::bytes_of("x"));
  Bytes env = inner;
  std::vector<Bytes> levels;
  for (int i = 0; i < 40; ++i) {
    Bytes c, next = test::bytes_of("VORLPACK");
    compress_into(pack_length_stream(std::vector<uint64_t>{1}), c);
    record::put_varint(next, 1);
    record::put_varint(next, c.size());
    next.insert(next.end(), c.begin(), c.end());
    next.insert(next.end(), env.begin(), env.end());
    env = next;
    levels.push_back(env);
  }
  auto shallow = decompress(levels[5]);
  ASSERT_TRUE(shallow.ok()) << shallow.error().to_string();
  EXPECT_EQ(*shallow, test::bytes_of("x"));
  auto deep = decompress(levels[39]);
  ASSERT_FALSE(deep.ok());
  EXPECT_STREQ(deep.error().message, "envelopes nested too deeply");
  uint8_t dst[4];
  ASSERT_FALSE(decompress_into(levels[39], dst, 4).ok());
  // The length query checks each pack's lengths against its payload, as
  // the readers do: it refuses what they refuse.
  EXPECT_EQ(decompressed_len(levels[5]).value(), 1u);
  auto len = decompressed_len(levels[39]);
  ASSERT_FALSE(len.ok());
  EXPECT_STREQ(len.error().message, "envelopes nested too deeply");

  // Records envelopes nested in their own plain units, decoded on workers.
  Bytes rec = compress(test::bytes_of("y"));
  for (int i = 0; i < 40; ++i) {
    Bytes next = test::bytes_of("VORLRECS");
    record::put_varint(next, 2);
    for (int u = 0; u < 2; ++u) {
      record::put_varint(next, 1);
      record::put_varint(next, u == 0 ? compress(test::bytes_of("z")).size() : rec.size());
      next.push_back(0);
    }
    Bytes z = compress(test::bytes_of("z"));
    next.insert(next.end(), z.begin(), z.end());
    next.insert(next.end(), rec.begin(), rec.end());
    rec = next;
  }
  auto r = decompress(rec);
  ASSERT_FALSE(r.ok());
}

TEST(Dispatch, FuzzedEnvelopesOfEveryKindFailCleanly) {
  Bytes text = test::system_text(20000), other = test::text_bytes(9000);
  std::vector<Bytes> inputs;
  inputs.push_back(compress(text));
  {
    Bytes p;
    std::vector<std::span<const uint8_t>> o = {text, other};
    compress_pack(o, p, compress_into_max);
    inputs.push_back(p);
  }
  {
    Bytes r;
    records_units(text, r, compress_into);
    inputs.push_back(r);
  }
  {
    Bytes b;
    compress_with_base(other, text, b, false);
    inputs.push_back(b);
  }
  {
    Bytes e = compress(other);
    const Older o = older_defl(text);
    Bytes env = embedded("VORLDEFL", o.recipe, o.plain, o.original.size());
    e.insert(e.end(), env.begin(), env.end());
    inputs.push_back(e);
  }
  uint64_t x = 3;
  for (const Bytes& in : inputs) {
    for (int round = 0; round < 150; ++round) {
      const Bytes m = test::mutate(in, round, x);
      (void)decompress(m);
      (void)decompressed_len(m);
      Bytes dst(40000);
      (void)decompress_into(m, dst.data(), dst.size(), true);
    }
  }
}

}  // namespace vorl::dispatch_test

namespace vorl::dispatch_test {

// Processor time of the whole process (worker threads included), in ms.
double process_cpu_ms() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

Bytes pack_over(const std::vector<uint64_t>& lengths, const Bytes& payload) {
  Bytes c, out = test::bytes_of("VORLPACK");
  compress_into_max(pack_length_stream(lengths), c);
  record::put_varint(out, lengths.size());
  record::put_varint(out, c.size());
  out.insert(out.end(), c.begin(), c.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

TEST(Dispatch, LyingRecordedLengthsCostLittle) {
  // Plain data of 4,096 blocks of zeros (1 GiB from about 120 KB) behind
  // lengths that allow 5 bytes, or that overflow: every call is answered
  // from the recorded lengths and the first block that passes them. A
  // pack's count is checked against what its payload records, and a length
  // query reads a recipe's least output as the readers do.
  const Bytes zeros = zero_blocks(4096);
  {
    const Bytes few = zero_blocks(3);
    auto r = decompress(few);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    ASSERT_EQ(*r, Bytes(3 * MAX_BLOCK_SIZE, 0));
    ASSERT_EQ(total_uncompressed_len(zeros).value(), uint64_t(1) << 30);
  }
  // A real recipe (five verbatim bytes) whose envelope records 5 bytes.
  Bytes recipe;
  record::put_varint(recipe, 1);
  record::put_varint(recipe, 0);
  recipe.push_back(0);
  record::put_varint(recipe, 5);
  Bytes def3;
  deflate::envelope(5, recipe, inner_codec(), def3);
  {
    Bytes honest = def3;
    const Bytes five = test::bytes_of("hello"), c = compress(five);
    honest.insert(honest.end(), c.begin(), c.end());
    auto r = decompress(honest);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    ASSERT_EQ(*r, five);
  }
  def3.insert(def3.end(), zeros.begin(), zeros.end());
  const Bytes pack5 = pack_over({5}, zeros);
  Bytes defl = zeros;
  const Bytes tail = test::bytes_of("VORLDEFL");
  defl.insert(defl.end(), tail.begin(), tail.end());
  defl.insert(defl.end(), {5, 0});
  const uint64_t big = uint64_t(INT64_MAX);
  const Bytes wrap = pack_over({big, big, 3}, compress(test::bytes_of("abc")));
  // Recipes that a writer never makes, behind honest plain data: 1 GiB of
  // zero blocks for a 5-byte original; the same real recipe in the cold form;
  // and a fuzzer's 63 bytes whose cold-form recipe declares a long chunk that
  // its arithmetic decoder keeps producing (seconds of work before).
  const Bytes hello = compress(test::bytes_of("hello"));
  auto def3_over = [&](const Bytes& stored) {
    Bytes out = test::bytes_of("VORLDEF3");
    record::put_varint(out, 5);
    record::put_varint(out, stored.size());
    out.insert(out.end(), stored.begin(), stored.end());
    out.insert(out.end(), hello.begin(), hello.end());
    return out;
  };
  const Bytes recipe_bomb = def3_over(zeros);
  // One segment that takes 1 GiB of the raw stream and, by what writers
  // keep, makes more than that (a compact JPEG payload) or a quarter of it (a
  // stream's record), recorded as 5 bytes over the zero blocks.
  auto one_segment = [&](std::initializer_list<uint64_t> fields) {
    Bytes r;
    record::put_varint(r, 1);
    record::put_varint(r, 0);
    auto f = fields.begin();
    r.push_back(uint8_t(*f++));
    for (; f != fields.end(); ++f) record::put_varint(r, *f);
    Bytes out;
    deflate::envelope(5, r, inner_codec(), out);
    out.insert(out.end(), zeros.begin(), zeros.end());
    return out;
  };
  const uint64_t gib = uint64_t(1) << 30;
  const Bytes jpeg_payload = one_segment({3, gib});
  const Bytes jpeg_in_stream = one_segment({4, 0, gib});
  const Bytes stream_record = one_segment({1, gib, 0});
  Bytes cold_recipe;
  compress_into_cold(recipe, cold_recipe);
  cold_recipe = def3_over(cold_recipe);
  static const char FUZZED[] =
      "\x56\x4f\x52\x4c\x44\x45\x46\x33\x64\x33\x56\x4f\x52\x4c\x43\x4f\x4c\x44\x01\xf9\xff\xff\x01\x21\x00\x00\x2d\x00\x00\x00"
      "\x00\xff\xff\xff\xfe\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\x33\x00\x00\x00\x00\x00\x00\x00\x14\x05\x67";
  const Bytes fuzzed(FUZZED, FUZZED + sizeof FUZZED - 1);
  // gzip's 110 KB member of 400 KB of text in the envelope that max writes
  // for it, its recorded length rewritten to 5, which the recipe's segments
  // pass at the least. The envelope carries no checksum of its own.
  Bytes gzip_envelope;
  {
    const Bytes gz = test::run_filter("gzip -6 -n", test::system_text(400000));
    Bytes env;
    compress_into_max(gz, env);
    ASSERT_EQ(Bytes(env.begin(), env.begin() + 8), test::bytes_of("VORLDEF3"));
    ASSERT_EQ(vorl_decompressed_len(env.data(), env.size()), int64_t(gz.size()));
    size_t at = 8;
    ASSERT_TRUE(record::get_varint(env, at).ok());
    gzip_envelope = test::bytes_of("VORLDEF3");
    record::put_varint(gzip_envelope, 5);
    gzip_envelope.insert(gzip_envelope.end(), env.begin() + ptrdiff_t(at), env.end());
    auto e = deflate::parse_any(gzip_envelope);
    ASSERT_TRUE(e);
    auto need = deflate::payload_need(e->kind, e->recipe);
    ASSERT_TRUE(need);
    ASSERT_GT(gz.size(), 100000u);
    ASSERT_GT(need->least_out, 400u);
  }
  // A pack of one 5-byte object over the zero blocks whose count says none.
  Bytes pack0 = pack5;
  ASSERT_EQ(pack0[8], 1);
  pack0[8] = 0;

  enum Call { LEN, INTO, PARALLEL_INTO, ALLOC, OBJECT, COUNT };
  struct Case {
    const char* name;
    const Bytes* input;
    Call call;
    int64_t want;
  };
  const Case cases[] = {
      {"deflate envelope: length", &def3, LEN, -1},
      {"deflate envelope: into 1 KiB", &def3, INTO, -2},
      {"deflate envelope: parallel into 1 KiB", &def3, PARALLEL_INTO, -2},
      {"deflate envelope: allocating", &def3, ALLOC, -2},
      {"pack of 5 bytes: object 0", &pack5, OBJECT, -2},
      {"pack of 5 bytes: allocating", &pack5, ALLOC, -2},
      {"pack of 5 bytes: length", &pack5, LEN, -1},
      {"pack of 5 bytes: count", &pack5, COUNT, -1},
      {"pack counting no object: count", &pack0, COUNT, -1},
      {"pack counting no object: allocating", &pack0, ALLOC, -2},
      {"gzip's envelope recording 5 bytes: length", &gzip_envelope, LEN, -1},
      {"gzip's envelope recording 5 bytes: allocating", &gzip_envelope, ALLOC, -2},
      {"gzip's envelope recording 5 bytes: parallel into 1 KiB", &gzip_envelope, PARALLEL_INTO, -2},
      {"blocks then a VORLDEFL magic: length", &defl, LEN, -1},
      {"blocks then a VORLDEFL magic: allocating", &defl, ALLOC, -2},
      {"blocks then a VORLDEFL magic: into 1 KiB", &defl, INTO, -1},
      {"pack lengths that overflow: length", &wrap, LEN, -1},
      {"pack lengths that overflow: object 0", &wrap, OBJECT, -2},
      {"compact JPEG payload of 1 GiB: allocating", &jpeg_payload, ALLOC, -2},
      {"compact JPEG payload of 1 GiB in a stream: into 1 KiB", &jpeg_in_stream, INTO, -2},
      {"stream record of 1 GiB: parallel into 1 KiB", &stream_record, PARALLEL_INTO, -2},
      {"recipe of 1 GiB: allocating", &recipe_bomb, ALLOC, -2},
      {"recipe of 1 GiB: into 1 KiB", &recipe_bomb, INTO, -2},
      {"recipe in the cold form: allocating", &cold_recipe, ALLOC, -2},
      {"fuzzed cold-form recipe: allocating", &fuzzed, ALLOC, -2},
      {"fuzzed cold-form recipe: parallel into 1 KiB", &fuzzed, PARALLEL_INTO, -2},
  };
  Bytes dst(1024);
  for (const Case& c : cases) {
    double least_ms = 1e9;
    for (int attempt = 0; attempt < 3; ++attempt) {
      test::CostMeter meter;
      const double start = process_cpu_ms();
      uint8_t* out = nullptr;
      size_t out_len = 0;
      int64_t got = 0;
      const Bytes& in = *c.input;
      switch (c.call) {
        case LEN: got = vorl_decompressed_len(in.data(), in.size()); break;
        case INTO: got = vorl_decompress(in.data(), in.size(), dst.data(), dst.size()); break;
        case PARALLEL_INTO: got = vorl_decompress_parallel(in.data(), in.size(), dst.data(), dst.size()); break;
        case ALLOC: got = vorl_decompress2(in.data(), in.size(), &out, &out_len); break;
        case OBJECT: got = vorl_unpack_object(in.data(), in.size(), 0, &out, &out_len); break;
        case COUNT: got = vorl_pack_len(in.data(), in.size()); break;
      }
      least_ms = std::min(least_ms, process_cpu_ms() - start);
      EXPECT_EQ(got, c.want) << c.name;
      EXPECT_EQ(out, nullptr) << c.name;
      EXPECT_LT(meter.peak_growth_mib(), 64.0) << c.name;
    }
#if !defined(VORL_SANITIZE)
    EXPECT_LT(least_ms, 100.0) << c.name;
#endif
    (void)least_ms;
  }
}

}  // namespace vorl::dispatch_test
