// The deflate envelope: the header written, its edge values, closing by kind,
// round trips of recipes built from real producers' streams through the C
// interface, and a bounded fuzz of those envelopes.
#include <gtest/gtest.h>
#include <malloc.h>
#include <snappy-c.h>
#include <zstd.h>

#include <optional>
#include <string>
#include <vector>

#include "deflate.h"
#include "deflate/envelope.h"
#include "jpeg.h"
#include "lib/dispatch.h"
#include "lib/inner.h"
#include "lib/max.h"
#include "lib/pack.h"
#include "parallel.h"
#include "record/varint.h"
#include "reflate/reflate.h"
#include "resnappy.h"
#include "rezstd/mod.h"
#include "trevane/stream_processor.h"
#include "util/c_restore.h"
#include "util/capped_child.h"
#include "util/cost_meter.h"
#include "util/hand_forms.h"
#include "util/jpeg_fixtures.h"
#include "util/testutil.h"
#include "vorl.h"

namespace vorl::deflate_envelope_test {

using test::Bytes;
using test::envelope_from;
using test::zero_blocks;

void append(Bytes& to, std::span<const uint8_t> more) { to.insert(to.end(), more.begin(), more.end()); }

// A recipe level under construction, with the bytes it rebuilds.
struct Level {
  uint64_t n = 0;
  Bytes segs, plain, raw, want;

  void verbatim(std::span<const uint8_t> b) {
    ++n;
    segs.push_back(0);
    record::put_varint(segs, b.size());
    append(raw, b);
    append(want, b);
  }
  // A raw deflate stream through the engine; false when it does not take it.
  bool deflated(std::span<const uint8_t> stream) {
    auto r = trevane::trevane_whole_deflate_stream(stream, trevane::TrevaneConfig::for_stream(stream.size()));
    if (!r.ok() || r->first.compressed_size != stream.size()) return false;
    auto text = r->second.text();
    ++n;
    segs.push_back(1);
    record::put_varint(segs, r->first.record.size());
    record::put_varint(segs, text.size());
    append(raw, r->first.record);
    append(plain, text);
    append(want, stream);
    return true;
  }
  // A raw deflate stream through the zlib-model re-encoder (op 9); false
  // when it does not take it.
  bool reflated(std::span<const uint8_t> stream) {
    auto r = reflate::open_in(stream, 1 << 20);
    if (!r || r->consumed != stream.size()) return false;
    ++n;
    segs.push_back(9);
    record::put_varint(segs, r->record.size());
    record::put_varint(segs, r->plain.size());
    append(raw, r->record);
    append(plain, r->plain);
    append(want, stream);
    return true;
  }
  // A nested level behind op (5 or 10 with the deflate stream of its output,
  // 6, or 17 with a zstd build byte).
  bool nested(uint8_t op, const Level& in, std::span<const uint8_t> made, uint8_t z = 0) {
    Bytes head = {op};
    if (op == 17) head.push_back(z);
    if (op == 5) {
      auto r = trevane::trevane_whole_deflate_stream(made, trevane::TrevaneConfig::for_stream(made.size()));
      if (!r.ok() || r->second.text().size() != in.want.size()) return false;
      record::put_varint(head, r->first.record.size());
      append(raw, r->first.record);
    }
    if (op == 10) {
      auto r = reflate::open_in(made, 1 << 20);
      if (!r || r->consumed != made.size() || r->plain != in.want) return false;
      record::put_varint(head, r->record.size());
      append(raw, r->record);
    }
    record::put_varint(head, in.n);
    record::put_varint(head, in.segs.size());
    append(head, in.segs);
    record::put_varint(head, in.plain.size());
    record::put_varint(head, in.raw.size());
    ++n;
    append(segs, head);
    append(plain, in.plain);
    append(raw, in.raw);
    append(want, made);
    return true;
  }
  // A JPEG by its compact form (op 3); false when the model declines it.
  bool jpeg_image(std::span<const uint8_t> image) {
    auto j = jpeg::transcode(image, inner_codec());
    if (!j) return false;
    ++n;
    segs.push_back(3);
    record::put_varint(segs, j->size());
    append(raw, *j);
    append(want, image);
    return true;
  }
  // A raw deflate stream of a JPEG: its record and the JPEG's compact form,
  // re-created by the engine (op 4) or the zlib-model re-encoder (op 12).
  bool deflated_jpeg(uint8_t op, std::span<const uint8_t> stream) {
    Bytes record, image;
    if (op == 4) {
      auto r = trevane::trevane_whole_deflate_stream(stream, trevane::TrevaneConfig::for_stream(stream.size()));
      if (!r.ok() || r->first.compressed_size != stream.size()) return false;
      record = r->first.record;
      auto text = r->second.text();
      image.assign(text.begin(), text.end());
    } else {
      auto r = reflate::open_in(stream, 1 << 20);
      if (!r || r->consumed != stream.size()) return false;
      record = r->record;
      image = r->plain;
    }
    auto j = jpeg::transcode(image, inner_codec());
    if (!j) return false;
    ++n;
    segs.push_back(op);
    record::put_varint(segs, record.size());
    record::put_varint(segs, j->size());
    append(raw, record);
    append(raw, *j);
    append(want, stream);
    return true;
  }
  Bytes recipe() const {
    Bytes r;
    record::put_varint(r, n);
    record::put_varint(r, plain.size());
    append(r, segs);
    return r;
  }
  Bytes data() const {
    Bytes d = plain;
    append(d, raw);
    return d;
  }
  // The whole envelope: header, then the plain data at the max level.
  Bytes envelope() const {
    Bytes e;
    deflate::envelope(want.size(), recipe(), inner_codec(), e);
    PartScope part;
    compress_into_max(data(), e);
    return e;
  }
};

// A gzip member as head, deflate stream and trailer (the producer writes no
// name, so the head is the fixed 10 bytes).
Level gzip_at_level(const Bytes& gz) {
  Level l;
  std::span<const uint8_t> g(gz);
  l.verbatim(g.first(10));
  EXPECT_TRUE(l.deflated(g.subspan(10, g.size() - 18)));
  l.verbatim(g.last(8));
  return l;
}

void round_trip(const Level& l, const std::string& name) {
  const Bytes env = l.envelope();
  EXPECT_EQ(vorl_decompressed_len(env.data(), env.size()), int64_t(l.want.size())) << name;
  for (size_t threads : {1, 8}) {
    const size_t saved = THREADS.load();
    THREADS.store(threads);
    test::CRestored r = test::c_restore(env);
    Bytes dst(l.want.size() + 1);
    int64_t n = vorl_decompress_parallel(env.data(), env.size(), dst.data(), dst.size());
    THREADS.store(saved);
    ASSERT_EQ(r.rc, 0) << name << " threads " << threads;
    EXPECT_TRUE(r.bytes == l.want) << name << " threads " << threads;
    ASSERT_EQ(n, int64_t(l.want.size())) << name;
    dst.resize(size_t(n));
    EXPECT_TRUE(dst == l.want) << name;
  }
}

// IDAT runs of a PNG file: op 0 for everything else, op 2 (the engine) or 11
// (the zlib-model re-encoder) for each run.
std::optional<Level> png_at_level(const Bytes& png, uint8_t op = 2) {
  Level l;
  size_t at = 8, verbatim_from = 0;
  bool any = false;
  auto be32 = [&](size_t p) { return uint32_t(png[p]) << 24 | uint32_t(png[p + 1]) << 16 | uint32_t(png[p + 2]) << 8 | png[p + 3]; };
  while (at + 12 <= png.size()) {
    if (std::memcmp(&png[at + 4], "IDAT", 4) != 0) {
      at += 12 + be32(at);
      continue;
    }
    l.verbatim(std::span<const uint8_t>(png).subspan(verbatim_from, at - verbatim_from));
    const size_t run_start = at;
    Bytes zdata, lens_crcs;
    uint64_t count = 0;
    while (at + 12 <= png.size() && std::memcmp(&png[at + 4], "IDAT", 4) == 0) {
      const uint32_t len = be32(at);
      if (at + 12 + len > png.size()) return std::nullopt;
      zdata.insert(zdata.end(), png.begin() + at + 8, png.begin() + at + 8 + len);
      record::put_varint(lens_crcs, len);
      lens_crcs.insert(lens_crcs.end(), png.begin() + at + 8 + len, png.begin() + at + 12 + len);
      ++count;
      at += 12 + len;
    }
    if (zdata.size() < 6) return std::nullopt;
    std::span<const uint8_t> stream = std::span<const uint8_t>(zdata).subspan(2, zdata.size() - 6);
    Bytes record, text;
    if (op == 2) {
      auto r = trevane::trevane_whole_deflate_stream(stream, trevane::TrevaneConfig::for_stream(stream.size()));
      if (!r.ok() || r->first.compressed_size != stream.size()) return std::nullopt;
      record = r->first.record;
      auto t = r->second.text();
      text.assign(t.begin(), t.end());
    } else {
      auto r = reflate::open_in(stream, 1 << 20);
      if (!r || r->consumed != stream.size()) return std::nullopt;
      record = r->record;
      text = r->plain;
    }
    ++l.n;
    l.segs.insert(l.segs.end(), {op, zdata[0], zdata[1]});
    record::put_varint(l.segs, record.size());
    record::put_varint(l.segs, text.size());
    l.segs.insert(l.segs.end(), zdata.end() - 4, zdata.end());
    record::put_varint(l.segs, count);
    append(l.segs, lens_crcs);
    append(l.raw, record);
    append(l.plain, text);
    l.want.insert(l.want.end(), png.begin() + run_start, png.begin() + at);
    verbatim_from = at;
    any = true;
  }
  if (!any) return std::nullopt;
  l.verbatim(std::span<const uint8_t>(png).subspan(verbatim_from));
  EXPECT_EQ(l.want, png);
  return l;
}

TEST(DeflateEnvelope, HeaderBytes) {
  const Bytes recipe = test::text_bytes(5000, 3);
  Bytes e;
  deflate::envelope(123456, recipe, inner_codec(), e);
  Bytes want = test::bytes_of("VORLDEF3");
  record::put_varint(want, 123456);
  Bytes packed;
  compress_max_from(recipe, 0, 0, false, false, packed);
  // The recipe is coded as the max level codes a part of a larger whole.
  Bytes as_part;
  {
    PartScope part;
    compress_into_max(recipe, as_part);
  }
  EXPECT_EQ(packed, as_part);
  record::put_varint(want, packed.size());
  append(want, packed);
  EXPECT_EQ(e, want);
  EXPECT_FALSE(PART);

  auto parsed = deflate::parse_any(e);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->kind, deflate::EnvelopeKind::DEF3);
  EXPECT_EQ(parsed->original_len, 123456u);
  EXPECT_EQ(parsed->recipe, recipe);
  EXPECT_EQ(parsed->rest, e.size());
}

TEST(DeflateEnvelope, KeptFormFollowsWhatTheOutputHolds) {
  // gzip's text is kept opened (the envelope); its stored copy of random
  // bytes is kept as it stands, the opened form being the longer one. Either
  // form goes behind bytes already in the output, or is the whole output.
  const Bytes text = test::run_filter("gzip -6 -n", test::system_text(200000));
  const Bytes noise = test::run_filter("gzip -1 -n", test::random_bytes(100000, 9));
  for (const Bytes* in : {&text, &noise}) {
    Bytes alone;
    compress_into_max(*in, alone);
    const Bytes magic = test::bytes_of("VORLDEF3");
    EXPECT_EQ(std::equal(magic.begin(), magic.end(), alone.begin()), in == &text);
    Bytes after = {7, 8, 9};
    compress_into_max(*in, after);
    ASSERT_EQ(after.size(), alone.size() + 3);
    EXPECT_TRUE(std::equal(alone.begin(), alone.end(), after.begin() + 3));
    EXPECT_EQ(test::restore(alone, in->size()), *in);
  }
}

TEST(DeflateEnvelope, EdgeValues) {
  // 9 bytes are no envelope, 10 are parsed.
  Bytes nine = test::bytes_of("VORLDEF3");
  nine.push_back(5);
  EXPECT_FALSE(deflate::original_len(nine));
  EXPECT_FALSE(deflate::parse_any(nine));
  Bytes ten = nine;
  ten.push_back(0);
  EXPECT_EQ(deflate::original_len(ten), std::optional<uint64_t>(5));
  Bytes gz10 = test::bytes_of("VORLGZIP");
  gz10.insert(gz10.end(), {5, 0});
  auto g = deflate::parse_any(gz10);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->kind, deflate::EnvelopeKind::GZIP);
  EXPECT_TRUE(g->recipe.empty());

  // "VORLGZIP" keeps its recipe as stored; "VORLDEF2" decodes it.
  const Bytes recipe = test::bytes_of("recipe bytes, recipe bytes, recipe bytes");
  const Bytes packed = test::compress(recipe);
  for (auto [magic, stored, kind] : {std::tuple{"VORLGZIP", &recipe, deflate::EnvelopeKind::GZIP},
                                     std::tuple{"VORLDEF2", &packed, deflate::EnvelopeKind::DEF2}}) {
    Bytes env = test::bytes_of(magic);
    record::put_varint(env, 77);
    record::put_varint(env, stored->size());
    append(env, *stored);
    auto p = deflate::parse_any(env);
    ASSERT_TRUE(p) << magic;
    EXPECT_EQ(p->kind, kind);
    EXPECT_EQ(p->recipe, recipe) << magic;
  }

  // A base reference cannot close without its base.
  Level l;
  l.n = 1;
  l.segs = {19, 1, 4, 2};
  l.plain = {1, 2, 3, 4};
  l.want = Bytes(4);
  const Bytes env = l.envelope();
  auto d = decompress(env);
  ASSERT_FALSE(d.ok());
  EXPECT_STREQ(d.error().message, "deflate envelope: the object does not close");
  EXPECT_EQ(test::c_restore(env).rc, -2);
  const Bytes base = {9, 9, 10, 11, 12, 13};
  EXPECT_EQ(deflate::close_kind_with(deflate::EnvelopeKind::DEF3, l.recipe(), l.data(), base, 4),
            (Bytes{1 ^ 10, 2 ^ 11, 3 ^ 12, 4 ^ 13}));
  // A value outside the four kinds (cast in on purpose) closes as DEF3;
  // DEF2 never sees a base; DEFL reads the recipe in its own layout, which
  // this one does not fit.
  EXPECT_EQ(deflate::close_kind_with(deflate::EnvelopeKind(9), l.recipe(), l.data(), base, 4),
            (Bytes{1 ^ 10, 2 ^ 11, 3 ^ 12, 4 ^ 13}));
  EXPECT_FALSE(deflate::close_kind_with(deflate::EnvelopeKind::DEF2, l.recipe(), l.data(), base, 4));
  EXPECT_FALSE(deflate::close_kind_with(deflate::EnvelopeKind::DEFL, l.recipe(), l.data(), base, 4));
  // The recipe header: P beyond the data does not close.
  Bytes bad = {0, 5};
  EXPECT_FALSE(deflate::close(bad, Bytes(4), 0));
  EXPECT_FALSE(deflate::close(Bytes{0, 0}, Bytes(4), 0));
  EXPECT_EQ(deflate::close(Bytes{0, 0}, Bytes{}, 0), Bytes{});

  // A JPEG envelope whose JPEG is one byte longer than stated.
  const Bytes jpeg = test::jpeg_fixture::cjpeg("-quality 80", 64, 48);
  auto vjpg = jpeg::transcode(jpeg, inner_codec());
  ASSERT_TRUE(vjpg);
  for (uint64_t stated : {uint64_t(jpeg.size()), uint64_t(jpeg.size() - 1)}) {
    Bytes je = test::bytes_of("VORLJPEG");
    record::put_varint(je, stated);
    append(je, *vjpg);
    auto r = decompress(je);
    if (stated == jpeg.size()) {
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(*r, jpeg);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_STREQ(r.error().message, "jpeg envelope: the object does not restore");
    }
  }
}

// Recipes from real producers' streams, each restoring byte for byte.
std::vector<std::pair<std::string, Level>> corpus_inputs() {
  std::vector<std::pair<std::string, Level>> out;
  const Bytes text = test::system_text(
#ifdef VORL_SANITIZE
      20000
#else
      60000
#endif
  );
  // python3's zlib stream of the text's first 5000 + 3000 x level bytes.
  auto zlib_of = [&](int level) {
    return test::run_filter("python3 -c 'import sys,zlib; sys.stdout.buffer.write(zlib.compress(sys.stdin.buffer.read()[:" +
                                std::to_string(5000 + level * 3000) + "], " + std::to_string(level) + "))'",
                            text);
  };
  // zlib streams of python3 at levels 0 to 9, one recipe holding them all.
  {
    Level l;
    for (int level = 0; level <= 9; ++level) {
      const Bytes z = zlib_of(level);
      std::span<const uint8_t> s(z);
      l.verbatim(s.first(2));
      EXPECT_TRUE(l.deflated(s.subspan(2, s.size() - 6))) << level;
      l.verbatim(s.last(4));
    }
    out.emplace_back("zlib levels", std::move(l));
  }
  // The same zlib streams through the zlib-model re-encoder (op 9).
  {
    Level l;
    for (int level = 1; level <= 9; level += 4) {
      const Bytes z = zlib_of(level);
      std::span<const uint8_t> s(z);
      l.verbatim(s.first(2));
      EXPECT_TRUE(l.reflated(s.subspan(2, s.size() - 6))) << level;
      l.verbatim(s.last(4));
    }
    out.emplace_back("zlib levels, zlib model", std::move(l));
  }
  // A gzip member, and a member whose content is itself a gzip file: op 5
  // with a nested level, and the same file stored (op 6).
  const Bytes gz = test::run_filter("gzip -c -n -6", text);
  out.emplace_back("gzip member", gzip_at_level(gz));
  {
    const Bytes outer = test::run_filter("gzip -c -n -9", gz);
    Level inner = gzip_at_level(gz);
    Level l;
    std::span<const uint8_t> o(outer);
    l.verbatim(o.first(10));
    EXPECT_TRUE(l.nested(5, inner, o.subspan(10, o.size() - 18)));
    l.verbatim(o.last(8));
    out.emplace_back("gzip in gzip", std::move(l));
    Level stored;
    stored.verbatim(test::bytes_of("stored member: "));
    stored.nested(6, inner, gz);
    stored.verbatim(test::bytes_of(" end"));
    out.emplace_back("stored gzip", std::move(stored));
  }
  // A snappy block from libsnappy.
  {
    const Bytes plain(text.begin(), text.begin() + std::min<size_t>(text.size(), 30000));
    size_t len = snappy_max_compressed_length(plain.size());
    Bytes block(len);
    EXPECT_EQ(snappy_compress(reinterpret_cast<const char*>(plain.data()), plain.size(),
                              reinterpret_cast<char*>(block.data()), &len),
              SNAPPY_OK);
    block.resize(len);
    auto rep = resnappy::reproduce(block);
    EXPECT_TRUE(rep);
    if (rep) {
      Level l;
      l.n = 1;
      l.segs = {13, rep->index};
      record::put_varint(l.segs, plain.size());
      l.plain = plain;
      l.want = block;
      out.emplace_back("snappy", std::move(l));
    }
  }
  // zstd frames of the zstd command, one of them holding a gzip file.
  {
    // The tool's frames of standard input, or of one-shot libzstd when the
    // tool's own are not re-creatable.
    auto frame_of = [&](const Bytes& in) -> std::optional<std::pair<Bytes, rezstd::Reproduced>> {
      for (const char* t : {"zstd -q -c -3 --no-check", "zstd -q -c -3 --single-thread", "zstd -q -c -1"}) {
        Bytes f = test::run_filter(t, in);
        if (auto rep = rezstd::reproduce(f)) return std::pair{f, *rep};
      }
      Bytes f(ZSTD_compressBound(in.size()));
      f.resize(ZSTD_compress(f.data(), f.size(), in.data(), in.size(), 3));
      if (auto rep = rezstd::reproduce(f)) return std::pair{f, *rep};
      return std::nullopt;
    };
    auto one = frame_of(Bytes(text.begin(), text.begin() + std::min<size_t>(text.size(), 40000)));
    EXPECT_TRUE(one);
    if (one) {
      Level l;
      l.n = 1;
      l.segs = {15, *rezstd::build_byte(one->second.build)};
      record::put_varint(l.segs, one->second.plain.size());
      l.plain = one->second.plain;
      l.want = one->first;
      out.emplace_back("zstd", std::move(l));
    }
    auto holding = frame_of(gz);
    EXPECT_TRUE(holding);
    if (holding) {
      Level l;
      l.nested(17, gzip_at_level(gz), holding->first, *rezstd::build_byte(holding->second.build));
      out.emplace_back("zstd holding gzip", std::move(l));
    }
  }
  // IDAT runs of PNG files of the machine, through the engine and the
  // zlib-model re-encoder.
  for (const char* path : {"/usr/share/pixmaps/debian-logo.png", "/usr/share/doc/gnuplot/examples/icon64x64.png"}) {
    const Bytes png = test::read_file(path);
    if (png.empty()) continue;
    for (uint8_t op : {2, 11}) {
      auto l = png_at_level(png, op);
      EXPECT_TRUE(l) << path << " op " << int(op);
      if (l) out.emplace_back(std::string(path) + " op " + std::to_string(op), std::move(*l));
    }
  }
  // The gzip member inside another through the zlib-model re-encoder (op 10).
  {
    const Bytes outer = test::run_filter("gzip -c -n -9", gz);
    Level l;
    std::span<const uint8_t> o(outer);
    l.verbatim(o.first(10));
    EXPECT_TRUE(l.nested(10, gzip_at_level(gz), o.subspan(10, o.size() - 18)));
    l.verbatim(o.last(8));
    out.emplace_back("gzip in gzip, zlib model", std::move(l));
  }
  // A JPEG from cjpeg (op 3), and the same JPEG deflated by gzip, re-created
  // by the engine (op 4) and by the zlib-model re-encoder (op 12).
  {
    const Bytes image = test::jpeg_fixture::cjpeg("-quality 85", 96, 64);
    Level plain;
    plain.verbatim(test::bytes_of("before "));
    EXPECT_TRUE(plain.jpeg_image(image));
    plain.verbatim(test::bytes_of(" after"));
    out.emplace_back("jpeg", std::move(plain));
    const Bytes gzj = test::run_filter("gzip -c -n -6", image);
    std::span<const uint8_t> g(gzj);
    for (uint8_t op : {4, 12}) {
      Level l;
      l.verbatim(g.first(10));
      EXPECT_TRUE(l.deflated_jpeg(op, g.subspan(10, g.size() - 18))) << int(op);
      l.verbatim(g.last(8));
      out.emplace_back("deflated jpeg op " + std::to_string(op), std::move(l));
    }
  }
  return out;
}

TEST(DeflateEnvelope, RealStreamsRestore) {
  for (const auto& [name, level] : corpus_inputs()) {
    ASSERT_EQ(
        deflate::close_kind_with(deflate::EnvelopeKind::DEF3, level.recipe(), level.data(), {}, level.want.size()),
        level.want)
        << name;
    round_trip(level, name);
  }
}

TEST(DeflateEnvelope, BoundedFuzz) {
  auto corpus = corpus_inputs();
#ifdef VORL_SANITIZE
  const int rounds = 60;
#else
  const int rounds = 250;
#endif
  test::run_capped(
      [&] {
        uint64_t x = 0x5eed;
        for (const auto& [name, level] : corpus) {
          const Bytes env = level.envelope();
          const Bytes recipe = level.recipe();
          const Bytes data = level.data();
          for (int round = 0; round < rounds; ++round) {
            test::CRestored r = test::c_restore(test::mutate(env, round, x));
            ASSERT_TRUE(r.rc == 0 || r.rc == -2) << name << " round " << round;
            Bytes m = test::mutate(recipe, round, x);
            (void)deflate::close_kind_with(deflate::EnvelopeKind::DEF3, m, data, {}, level.want.size());
            // Varints set to 2^63 at a random place of the recipe.
            Bytes big = recipe;
            const size_t at = size_t(x % (big.size() + 1));
            const Bytes huge = {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01};
            big.insert(big.begin() + at, huge.begin(), huge.end());
            (void)deflate::close_kind_with(deflate::EnvelopeKind::DEF3, big, data, {}, level.want.size());
          }
        }
      },
      uint64_t(2) << 30);
}

// Envelopes whose header and recipe every reader refuses, each of a few tens
// of kilobytes: both length queries answer -1 within 0.1 s and 64 MiB,
// whatever length the envelope records or its recipe declares, and every
// restore refuses them.
TEST(DeflateEnvelope, RefusedRecipesCostTheLengthQueriesLittle) {
  const Bytes hello = test::compress(test::bytes_of("hello"));
  // 512 MiB of zeros as a recipe (no segment, then bytes after the end), in
  // 2,048 blocks.
  const Bytes zero_recipe = zero_blocks(2048);
  ASSERT_LT(zero_recipe.size(), 80000u);
  const uint64_t tib = uint64_t(1) << 40;
  const Bytes def3 = envelope_from("VORLDEF3", tib, zero_recipe, hello);
  const Bytes defl = envelope_from("VORLDEFL", tib, zero_recipe, hello);
  // gzip's 110 KB member of 400 KB of text in the envelope max writes for it, with
  // 5 bytes recorded and a recipe whose one segment has no op of that number.
  Bytes unwalkable;
  {
    const Bytes gz = test::run_filter("gzip -6 -n", test::system_text(400000));
    Bytes env;
    compress_into_max(gz, env);
    auto e = deflate::parse_any(env);
    ASSERT_TRUE(e);
    ASSERT_EQ(e->kind, deflate::EnvelopeKind::DEF3);
    unwalkable = envelope_from("VORLDEF3", 5, test::compress(Bytes{1, 0, 99}),
                                  Bytes(env.begin() + ptrdiff_t(e->rest), env.end()));
    ASSERT_GT(gz.size(), 100000u);
    EXPECT_EQ(deflate::original_len(unwalkable), 5u);
  }
  // The same envelopes inside a pack, and after plain blocks as an embedded
  // envelope of the older kind.
  Bytes pack = test::bytes_of("VORLPACK"), lengths;
  compress_into_max(pack_length_stream(std::vector<uint64_t>{tib}), lengths);
  record::put_varint(pack, 1);
  record::put_varint(pack, lengths.size());
  append(pack, lengths);
  append(pack, def3);
  Bytes embedded = test::compress(test::system_text(20000));
  append(embedded, defl);

  // into_1k: what restoring into 1 KiB gives; -1 where the recorded length
  // already passes the room, which refuses the form before any decoding.
  struct Case {
    const char* name;
    const Bytes* input;
    bool is_pack;
    int64_t into_1k;
  };
  // An envelope that records more than the room is refused for its room
  // before anything is decoded.
  const Case cases[] = {
      {"VORLDEF3 of 2^40 bytes, recipe of 512 MiB zeros", &def3, false, -1},
      {"VORLDEFL of 2^40 bytes, recipe of 512 MiB zeros", &defl, false, -1},
      {"VORLDEF3 of 5 bytes, gzip's plain data, unwalkable recipe", &unwalkable, false, -2},
      {"pack of that VORLDEF3", &pack, true, -1},
      {"blocks then that VORLDEFL", &embedded, false, -1},
  };
  for (const Case& c : cases) {
    const Bytes& in = *c.input;
    test::expect_cheap(std::string(c.name) + ": length",
                       [&] { return vorl_decompressed_len(in.data(), in.size()); }, -1);
    if (c.is_pack) {
      test::expect_cheap(std::string(c.name) + ": count", [&] { return vorl_pack_len(in.data(), in.size()); }, -1);
    }
    test::run_capped([&] {
      uint8_t* out = nullptr;
      size_t out_len = 0;
      EXPECT_EQ(vorl_decompress2(in.data(), in.size(), &out, &out_len), -2) << c.name;
      Bytes dst(1024);
      EXPECT_EQ(vorl_decompress(in.data(), in.size(), dst.data(), dst.size()), c.into_1k) << c.name;
      if (c.is_pack) {
        EXPECT_EQ(vorl_unpack_object(in.data(), in.size(), 0, &out, &out_len), -2) << c.name;
      }
    });
  }
}


// A "VORLDEF3" envelope as its writer makes it (deflate::envelope), over a
// recipe of one verbatim segment of the whole `data`, then `empty` empty
// verbatim segments, and `data` compressed as its plain data.
Bytes empty_segment_pile(const Bytes& data, uint64_t empty) {
  Bytes recipe;
  record::put_varint(recipe, 1 + empty);
  record::put_varint(recipe, 0);
  recipe.push_back(0);
  record::put_varint(recipe, data.size());
  recipe.resize(recipe.size() + 2 * size_t(empty), 0);
  Bytes out;
  deflate::envelope(data.size(), recipe, inner_codec(), out);
  append(out, test::compress(data));
  return out;
}

// Runs one call in a child process and checks its answer, the processor
// time of the whole process (workers included) under `ms` and the growth of
// its peak resident size under `mib` (neither in the sanitizer builds).
void cost(const std::string& name, const std::function<int64_t()>& call, int64_t want, double ms,
                  double mib) {
  test::run_capped([&] {
    // Freed heap given back first, so that the call's growth shows.
    malloc_trim(0);
    test::CostMeter meter;
    const int64_t got = call();
    const double took = meter.process_cpu_ms(), grew = meter.peak_growth_mib();
    EXPECT_EQ(got, want) << name;
#if !defined(VORL_SANITIZE)
    EXPECT_LT(took, ms) << name;
    EXPECT_LT(grew, mib) << name;
#endif
    std::fprintf(stderr, "%s: %.1f ms, %.1f MiB\n", name.c_str(), took, grew);
  });
}

// What a restore may hold: about three times its output or room, a small
// multiple of its input and a constant (the recipe's window and the block
// decoder's scratch among it), in MiB.
double restore_mib(uint64_t out, uint64_t in) { return (3.0 * double(out) + 16.0 * double(in)) / 1048576.0 + 40; }

// Recipes of millions of empty segments, as long as the recorded length lets
// a recipe be (64 bytes a byte and 1 MiB): every restore walks them as they
// are decoded, holding a window of the recipe and a batch of segments, and
// refuses one that records more than its room before decoding anything.
TEST(DeflateEnvelope, EmptySegmentPilesCostTheirOutput) {
  const Bytes text = test::system_text(262144);
  const uint64_t pile = (deflate::recipe_cap(text.size()) - 64) / 2;
  const Bytes env = empty_segment_pile(text, pile);
  ASSERT_TRUE(deflate::parse_any(env));
  std::fprintf(stderr, "pile of %llu: %zu bytes\n", (unsigned long long)pile, env.size());
  const double mib = restore_mib(text.size(), env.size());
  cost("pile: decompress2", [&] { test::CRestored r = test::c_restore(env); return r.rc == 0 && r.bytes == text ? 0 : -9; }, 0, 1500, mib);
  Bytes room(text.size());
  cost("pile: decompress into its length", [&] { return vorl_decompress(env.data(), env.size(), room.data(), room.size()); }, int64_t(text.size()), 1500, mib);
  cost("pile: parallel into its length", [&] { return vorl_decompress_parallel(env.data(), env.size(), room.data(), room.size()); }, int64_t(text.size()), 1500, mib);
  cost("pile: length", [&] { return vorl_decompressed_len(env.data(), env.size()); }, int64_t(text.size()), 100, 64);

  // The older "VORLDEFL" recipe holds its verbatim bytes itself: the same
  // text and pile there, in the envelope the writer makes with the older
  // magic, over no plain data.
  Bytes older;
  {
    const uint64_t older_pile = pile - text.size() / 2;
    Bytes recipe;
    record::put_varint(recipe, 1 + older_pile);
    recipe.push_back(0);
    record::put_varint(recipe, text.size());
    append(recipe, text);
    recipe.resize(recipe.size() + 2 * size_t(older_pile), 0);
    deflate::envelope(text.size(), recipe, inner_codec(), older);
    std::memcpy(older.data(), "VORLDEFL", 8);
    append(older, test::compress({}));
  }
  cost("older pile: decompress2", [&] { test::CRestored r = test::c_restore(older); return r.rc == 0 && r.bytes == text ? 0 : -9; }, 0, 1500,
               restore_mib(text.size(), older.size()));
  cost("older pile: length", [&] { return vorl_decompressed_len(older.data(), older.size()); }, int64_t(text.size()), 100, 64);

  // 2 MiB recorded, 16 MiB of empty segments, restored into 1 MiB.
  const Bytes two = test::system_text(2 << 20);
  const Bytes env2 = empty_segment_pile(two, uint64_t(8) << 20);
  Bytes mib1(1 << 20);
  cost("16 MiB pile: into 1 MiB", [&] { return vorl_decompress(env2.data(), env2.size(), mib1.data(), mib1.size()); }, -1, 100, 16);
  cost("16 MiB pile: parallel into 1 MiB", [&] { return vorl_decompress_parallel(env2.data(), env2.size(), mib1.data(), mib1.size()); }, -1, 100, 16);
  Bytes room2(two.size());
  cost("16 MiB pile: into its length", [&] { return vorl_decompress(env2.data(), env2.size(), room2.data(), room2.size()); }, int64_t(two.size()), 1500, restore_mib(two.size(), env2.size()));
}

// An envelope recording 2^40 bytes over a recipe of 512 MiB of zeros, and
// envelopes whose recipes walk: a recorded length past the room is refused
// before anything is decoded, a recipe that the walk refuses costs the
// blocks before the refusal, and a length query spends no more than its
// budget on a recipe that walks, answering the recorded length past it.
TEST(DeflateEnvelope, LongRecipesCostTheirWalk) {
  const Bytes hello = test::compress(test::bytes_of("hello"));
  const Bytes tib_env = envelope_from("VORLDEF3", uint64_t(1) << 40, zero_blocks(2048), hello);
  Bytes mib1(1 << 20);
  cost("2^40: into 1 MiB", [&] { return vorl_decompress(tib_env.data(), tib_env.size(), mib1.data(), mib1.size()); }, -1, 100, 16);
  cost("2^40: decompress2", [&] { return test::c_restore(tib_env).rc; }, -2, 100, 24);

  // One verbatim segment of the recorded length, then as many empty ones as
  // `blocks` blocks of 256 KiB zeros hold, each block coded alone: a recipe
  // of blocks x 256 KiB in a few tens of bytes a block, recording the least
  // length that recipe_cap lets it have.
  auto walkable = [](size_t blocks) {
    const uint64_t zeros = uint64_t(blocks) * MAX_BLOCK_SIZE;
    const uint64_t recorded = ((zeros + 16 - (uint64_t(1) << 20)) / 64 + MAX_BLOCK_SIZE) / MAX_BLOCK_SIZE * MAX_BLOCK_SIZE;
    Bytes head;
    record::put_varint(head, 1 + zeros / 2);
    record::put_varint(head, 0);
    head.push_back(0);
    record::put_varint(head, recorded);
    Bytes stored;
    compress_into_max(head, stored);
    append(stored, zero_blocks(blocks));
    return std::make_pair(envelope_from("VORLDEF3", recorded, stored, zero_blocks(size_t(recorded / MAX_BLOCK_SIZE))), recorded);
  };
  // A recipe held whole (the older envelopes embedded in blocks, a base
  // delta) longer than the window, its stream ending in an empty block.
  {
    auto [ten, ten_len] = walkable(40);
    Bytes stored;
    size_t pos = 8;
    (void)*record::get_varint(ten, pos);
    const uint64_t r = *record::get_varint(ten, pos);
    stored.assign(ten.begin() + ptrdiff_t(pos), ten.begin() + ptrdiff_t(pos + r));
    write_raw_block({}, 0, stored);
    const Bytes env = envelope_from("VORLDEF3", ten_len, stored, Bytes(ten.begin() + ptrdiff_t(pos + r), ten.end()));
    auto e = deflate::parse_any(env);
    ASSERT_TRUE(e);
    auto all = decompress_blocks_at_most(stored, UINT64_MAX);
    ASSERT_TRUE(all.ok());
    EXPECT_GT(all->size(), 40u * MAX_BLOCK_SIZE);
    EXPECT_TRUE(e->recipe == *all);
    Bytes room(ten_len);
    EXPECT_EQ(vorl_decompress(env.data(), env.size(), room.data(), room.size()), int64_t(ten_len));
  }
  const auto [small, small_len] = walkable(2048);
  const auto [large, large_len] = walkable(33000);
  std::fprintf(stderr, "walkable: %zu bytes for %llu, %zu bytes for %llu\n", small.size(), (unsigned long long)small_len,
               large.size(), (unsigned long long)large_len);
  ASSERT_LT(small.size(), 80000u);
  ASSERT_GT(large.size(), 900000u);
  ASSERT_LT(large.size(), 1100000u);
  test::expect_cheap("walkable 512 MiB recipe: length", [&] { return vorl_decompressed_len(small.data(), small.size()); },
                     int64_t(small_len), 100.0, 64.0, small.size());
  test::expect_cheap("walkable 8 GiB recipe: length", [&] { return vorl_decompressed_len(large.data(), large.size()); },
                     int64_t(large_len), 100.0, 64.0, large.size());
  Bytes room(small_len);
  cost("walkable 512 MiB recipe: into its length", [&] { return vorl_decompress(small.data(), small.size(), room.data(), room.size()); },
               int64_t(small_len), 3000, restore_mib(small_len, small.size()));
  cost("walkable 8 GiB recipe: into 1 MiB", [&] { return vorl_decompress(large.data(), large.size(), mib1.data(), mib1.size()); }, -1, 100, 16);
}

// Forms that every restore refuses from their headers or recipe alone, made
// from real streams through the writers and then edited: the length query
// refuses each of them too, within its budget.
TEST(DeflateEnvelope, WhatEveryRestoreRefusesTheQueryRefuses) {
  // A real envelope of a gzip file, its recipe followed by an empty raw
  // block whose checksum is wrong.
  Bytes bad_tail;
  {
    const Bytes gz = test::run_filter("gzip -6 -n", test::system_text(400000));
    Bytes env;
    compress_into_max(gz, env);
    auto e = deflate::parse_any(env);
    ASSERT_TRUE(e);
    size_t pos = 8;
    const uint64_t recorded = *record::get_varint(env, pos);
    const uint64_t r = *record::get_varint(env, pos);
    Bytes stored(env.begin() + ptrdiff_t(pos), env.begin() + ptrdiff_t(pos + r));
    const size_t at = stored.size();
    write_raw_block({}, 0, stored);
    stored[at + 8] ^= 1;
    bad_tail = envelope_from("VORLDEF3", recorded, stored, Bytes(env.begin() + ptrdiff_t(e->rest), env.end()));
    EXPECT_EQ(test::c_restore(env).rc, 0);
  }
  // A tar.gz holding a gzip file, opened by the writer, whose nested level
  // (the tar) declares one more plain byte than its segments take.
  Bytes nested_more;
  {
    const Bytes tgz = test::run_filter(
        "d=$(mktemp -d) && gzip -6 -n -c /usr/share/common-licenses/GPL-3 > $d/GPL-3.gz && "
        "cp /usr/share/common-licenses/Apache-2.0 $d/ && tar -cf - -C $d GPL-3.gz Apache-2.0 | gzip -6 -n; rm -rf $d",
        {});
    auto o = deflate::open(tgz, inner_codec());
    ASSERT_TRUE(o);
    auto view = deflate::top_view(o->recipe, o->plain, tgz.size());
    ASSERT_TRUE(view);
    auto segs = deflate::segments_with(*view, {});
    ASSERT_TRUE(segs);
    const deflate::Seg* nested = nullptr;
    for (const deflate::Seg& sg : *segs)
      if (sg.nested.count > 0) nested = &sg;
    ASSERT_TRUE(nested);
    // The nested plain length follows the nested segment stream; P is the
    // recipe's second field; the extra byte ends the nested plain bytes.
    const size_t len_at = size_t(nested->nested.segs.data() + nested->nested.segs.size() - o->recipe.data());
    const size_t plain_end = size_t(nested->nested.plain.data() + nested->nested.plain.size() - o->plain.data());
    size_t p = len_at;
    const uint64_t nested_plain = *record::get_varint(o->recipe, p);
    ASSERT_EQ(nested_plain, nested->nested.plain.size());
    size_t q = 0;
    const uint64_t count = *record::get_varint(o->recipe, q);
    const uint64_t top_p = *record::get_varint(o->recipe, q);
    Bytes recipe;
    record::put_varint(recipe, count);
    record::put_varint(recipe, top_p + 1);
    recipe.insert(recipe.end(), o->recipe.begin() + ptrdiff_t(q), o->recipe.begin() + ptrdiff_t(len_at));
    record::put_varint(recipe, nested_plain + 1);
    recipe.insert(recipe.end(), o->recipe.begin() + ptrdiff_t(p), o->recipe.end());
    Bytes plain = o->plain;
    plain.insert(plain.begin() + ptrdiff_t(plain_end), 'x');
    deflate::envelope(tgz.size(), recipe, inner_codec(), nested_more);
    append(nested_more, test::compress(plain));
    // Unedited, the same pieces restore the file.
    Bytes good;
    deflate::envelope(tgz.size(), o->recipe, inner_codec(), good);
    append(good, test::compress(o->plain));
    const test::CRestored back = test::c_restore(good);
    EXPECT_EQ(back.rc, 0);
    EXPECT_TRUE(back.bytes == tgz) << back.bytes.size() << " " << tgz.size();
  }
  // "VORLDEFL" recipes: a stored nested recipe with an op it does not know,
  // and a PNG segment of no IDAT chunk, each over the plain bytes "hello".
  const Bytes hello = test::bytes_of("hello");
  const Bytes defl_nested = {1, 6, 2, 1, 7, 5};
  const Bytes defl_png = {1, 2, 0x78, 0x9C, 0, 5, 1, 2, 3, 4, 0};
  auto defl = [&](const Bytes& recipe) {
    Bytes stored;
    compress_into_max(recipe, stored);
    return envelope_from("VORLDEFL", 1000, stored, test::compress(hello));
  };
  // A current recipe of empty verbatim segments (0 bytes) for a recorded
  // 1,000.
  Bytes verbatim_only;
  deflate::envelope(1000, Bytes{2, 0, 0, 0, 0, 0}, inner_codec(), verbatim_only);
  append(verbatim_only, test::compress({}));

  struct Case {
    const char* name;
    Bytes input;
  };
  const Case cases[] = {
      {"an empty block with a bad checksum after the recipe", bad_tail},
      {"a nested level declaring one more plain byte", nested_more},
      {"VORLDEFL whose nested recipe does not walk", defl(defl_nested)},
      {"VORLDEFL PNG segment of no IDAT chunk", defl(defl_png)},
      {"verbatim segments of 0 bytes for 1,000", verbatim_only},
  };
  for (const Case& c : cases) {
    const Bytes& in = c.input;
    test::expect_cheap(std::string(c.name) + ": length", [&] { return vorl_decompressed_len(in.data(), in.size()); }, -1);
    test::run_capped([&] {
      EXPECT_EQ(test::c_restore(in).rc, -2) << c.name;
      Bytes dst(1 << 20);
      EXPECT_EQ(vorl_decompress(in.data(), in.size(), dst.data(), dst.size()), -2) << c.name;
      EXPECT_EQ(vorl_decompress_parallel(in.data(), in.size(), dst.data(), dst.size()), -2) << c.name;
    });
  }
}

}  // namespace vorl::deflate_envelope_test
