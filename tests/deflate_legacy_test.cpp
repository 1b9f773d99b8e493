// The older deflate envelopes "VORLGZIP" and "VORLDEFL": their exact edge
// values, envelopes built from real producers' files (whole, and embedded
// between plain blocks of a block stream), the nesting bound, a bounded fuzz,
// and the base form collected from a current recipe.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "deflate.h"
#include "deflate/envelope.h"
#include "deflate/legacy.h"
#include "deflate/recipe.h"
#include "jpeg.h"
#include "lib/base_delta.h"
#include "lib/dispatch.h"
#include "lib/inner.h"
#include "parallel.h"
#include "record/varint.h"
#include "safetensors.h"
#include "trevane/stream_processor.h"
#include "util/c_restore.h"
#include "util/capped_child.h"
#include "util/hand_forms.h"
#include "util/jpeg_fixtures.h"
#include "util/legacy_forms.h"
#include "util/testutil.h"
#include "util/zip_entries.h"
#include "util/zlib_streams.h"
#include "vorl.h"

namespace vorl::deflate_legacy_test {

using test::Bytes;

void append(Bytes& to, std::span<const uint8_t> more) { to.insert(to.end(), more.begin(), more.end()); }

using test::Engine;
using test::GzipRecipe;
using test::engine;
using test::gzip_header;
using test::gzip_recipe;

// A recipe level under construction, with the bytes it rebuilds: in the
// older "VORLDEFL" layout, whose payloads lie in the segment stream, or in
// the current one, whose payloads lie in the raw stream.
struct DeflLevel {
  explicit DeflLevel(bool o = true) : older(o) {}

  bool older = true;
  uint64_t n = 0;
  Bytes segs, plain, raw, want;

  // The older recipe, or the current one with its plain data (data()).
  Bytes recipe() const {
    Bytes r;
    record::put_varint(r, n);
    if (!older) record::put_varint(r, plain.size());
    append(r, segs);
    return r;
  }
  Bytes data() const {
    Bytes d = plain;
    append(d, raw);
    return d;
  }
  deflate::RecipeView view() const {
    deflate::RecipeView v;
    v.count = n;
    v.segs = segs;
    v.plain = plain;
    v.raw = raw;
    return v;
  }
  // A length and bytes: both in the segment stream of the older layout, the
  // bytes in the raw stream of the current one.
  void counted_raw(std::span<const uint8_t> b) {
    record::put_varint(segs, b.size());
    append(older ? segs : raw, b);
  }
  void verbatim(std::span<const uint8_t> b) {
    ++n;
    segs.push_back(0);
    counted_raw(b);
    append(want, b);
  }
  // Op 1: a raw deflate stream that the engine takes whole.
  bool deflated(std::span<const uint8_t> stream) {
    auto e = engine(stream);
    if (!e || e->consumed != stream.size()) return false;
    ++n;
    segs.push_back(1);
    counted_raw(e->record);
    record::put_varint(segs, e->text.size());
    append(plain, e->text);
    append(want, stream);
    return true;
  }
  // A gzip member without name: header and trailer verbatim, op 1 between.
  bool gzip_member(std::span<const uint8_t> gz) {
    verbatim(gz.first(10));
    if (!deflated(gz.subspan(10, gz.size() - 18))) return false;
    verbatim(gz.last(8));
    return true;
  }
  // A gzip member without name whose content the level `in` rebuilds (op 5).
  bool gzip_holding(const DeflLevel& in, std::span<const uint8_t> gz) {
    verbatim(gz.first(10));
    if (!nested(5, in, gz.subspan(10, gz.size() - 18))) return false;
    verbatim(gz.last(8));
    return true;
  }
  // Op 2: the IDAT runs of a PNG file; everything else verbatim.
  bool png(const Bytes& file) {
    auto be32 = [&](size_t p) {
      return uint32_t(file[p]) << 24 | uint32_t(file[p + 1]) << 16 | uint32_t(file[p + 2]) << 8 | file[p + 3];
    };
    size_t at = 8, from = 0;
    bool any = false;
    while (at + 12 <= file.size()) {
      if (std::memcmp(&file[at + 4], "IDAT", 4) != 0) {
        at += 12 + be32(at);
        continue;
      }
      verbatim(std::span<const uint8_t>(file).subspan(from, at - from));
      const size_t run = at;
      Bytes zdata, chunks;
      uint64_t k = 0;
      while (at + 12 <= file.size() && std::memcmp(&file[at + 4], "IDAT", 4) == 0) {
        const uint32_t len = be32(at);
        append(zdata, std::span<const uint8_t>(file).subspan(at + 8, len));
        record::put_varint(chunks, len);
        append(chunks, std::span<const uint8_t>(file).subspan(at + 8 + len, 4));
        ++k;
        at += 12 + len;
      }
      auto e = engine(std::span<const uint8_t>(zdata).subspan(2, zdata.size() - 6));
      if (!e || e->consumed != zdata.size() - 6) return false;
      ++n;
      segs.insert(segs.end(), {2, zdata[0], zdata[1]});
      record::put_varint(segs, e->record.size());
      append(segs, e->record);
      record::put_varint(segs, e->text.size());
      segs.insert(segs.end(), zdata.end() - 4, zdata.end());
      record::put_varint(segs, k);
      append(segs, chunks);
      append(plain, e->text);
      want.insert(want.end(), file.begin() + run, file.begin() + at);
      from = at;
      any = true;
    }
    verbatim(std::span<const uint8_t>(file).subspan(from));
    return any;
  }
  // Op 3: a JPEG in its compact form.
  bool jpeg(const Bytes& j) {
    auto vjpg = jpeg::transcode(j, inner_codec());
    if (!vjpg) return false;
    ++n;
    segs.push_back(3);
    record::put_varint(segs, vjpg->size());
    append(segs, *vjpg);
    append(want, j);
    return true;
  }
  // Op 4: a raw deflate stream whose content is a JPEG.
  bool deflated_jpeg(std::span<const uint8_t> stream) {
    auto e = engine(stream);
    if (!e || e->consumed != stream.size()) return false;
    auto vjpg = jpeg::transcode(e->text, inner_codec());
    if (!vjpg) return false;
    ++n;
    segs.push_back(4);
    record::put_varint(segs, e->record.size());
    append(segs, e->record);
    record::put_varint(segs, vjpg->size());
    append(plain, *vjpg);
    append(want, stream);
    return true;
  }
  // Op 5 (a raw deflate stream `made` whose content `in` rebuilds) or op 6
  // (`in` stored as it stands).
  bool nested(uint8_t op, const DeflLevel& in, std::span<const uint8_t> made) {
    ++n;
    segs.push_back(op);
    if (op == 5) {
      auto e = engine(made);
      if (!e || e->consumed != made.size() || e->text != in.want) return false;
      counted_raw(e->record);
    }
    if (older) {
      const Bytes r = in.recipe();
      record::put_varint(segs, r.size());
      append(segs, r);
      record::put_varint(segs, in.plain.size());
    } else {
      record::put_varint(segs, in.n);
      record::put_varint(segs, in.segs.size());
      append(segs, in.segs);
      record::put_varint(segs, in.plain.size());
      record::put_varint(segs, in.raw.size());
      append(raw, in.raw);
    }
    append(plain, in.plain);
    append(want, op == 5 ? made : std::span<const uint8_t>(in.want));
    return true;
  }
};

// An older envelope: magic, restored length, the recipe (compressed for
// "VORLDEFL", as it stands for "VORLGZIP"), then the plain data's blocks.
Bytes make_envelope(const char* magic, const Bytes& recipe, const Bytes& plain, uint64_t restored) {
  const Bytes stored = std::strcmp(magic, "VORLGZIP") == 0 ? recipe : test::compress(recipe);
  return test::envelope_from(magic, restored, stored, test::compress(plain));
}

// One envelope restored through the C interface, alone and twice embedded
// in a block stream (plain blocks before, between and after).
void round_trip(const char* magic, const Bytes& recipe, const Bytes& plain, const Bytes& want,
                const std::string& name) {
  const deflate::EnvelopeKind kind =
      std::strcmp(magic, "VORLGZIP") == 0 ? deflate::EnvelopeKind::GZIP : deflate::EnvelopeKind::DEFL;
  EXPECT_EQ(deflate::close_kind_with(kind, recipe, plain, {}, want.size()), want) << name;
  const Bytes env = make_envelope(magic, recipe, plain, want.size());
  EXPECT_EQ(vorl_decompressed_len(env.data(), env.size()), int64_t(want.size())) << name;
  test::CRestored r = test::c_restore(env);
  ASSERT_EQ(r.rc, 0) << name;
  EXPECT_TRUE(r.bytes == want) << name;

  const Bytes before = test::text_bytes(3000, 7), between = test::random_bytes(700, 8), after = test::text_bytes(90, 9);
  Bytes stream = test::compress(before), whole = before;
  append(stream, env);
  append(whole, want);
  append(stream, test::compress(between));
  append(whole, between);
  append(stream, env);
  append(whole, want);
  append(stream, test::compress(after));
  append(whole, after);
  EXPECT_EQ(vorl_decompressed_len(stream.data(), stream.size()), int64_t(whole.size())) << name;
  test::CRestored e = test::c_restore(stream);
  ASSERT_EQ(e.rc, 0) << name << " embedded";
  EXPECT_TRUE(e.bytes == whole) << name << " embedded";
}

Bytes python(const std::string& script, const Bytes& in) {
  return test::run_filter("python3 -c '" + script + "'", in);
}

size_t sample_size() {
#ifdef VORL_SANITIZE
  return 12000;
#else
  return 40000;
#endif
}

// ---------------------------------------------------------------------------
// Exact values

TEST(DeflateLegacy, GzipEdgeValues) {
  struct Case {
    const char* name;
    Bytes recipe, plain;
    std::optional<Bytes> want;
  };
  const std::vector<Case> cases = {
      {"no members, no tail, no plain bytes", {0, 0}, {}, Bytes{}},
      {"one plain byte left over", {0, 0}, {'x'}, std::nullopt},
      {"a tail", {0, 2, 'a', 'b'}, {}, Bytes{'a', 'b'}},
      {"a tail one byte past the recipe", {0, 3, 'a', 'b'}, {}, std::nullopt},
      {"a recipe byte after the tail", {0, 1, 'a', 'b'}, {}, std::nullopt},
      {"no tail length", {0}, {}, std::nullopt},
      {"a member cut in its trailer", {1, 0, 0, 0, 1, 2, 3}, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(legacy::close_gzip(c.recipe, c.plain, 1000), c.want) << c.name;
    EXPECT_EQ(deflate::close_kind_with(deflate::EnvelopeKind::GZIP, c.recipe, c.plain, {}, 1000), c.want) << c.name;
  }
  // The empty recipe's envelope restores to nothing at all.
  const Bytes env = make_envelope("VORLGZIP", {0, 0}, {}, 0);
  test::CRestored r = test::c_restore(env);
  EXPECT_EQ(r.rc, 0);
  EXPECT_TRUE(r.bytes.empty());
  EXPECT_EQ(vorl_decompressed_len(env.data(), env.size()), 0);
  // One plain byte left over fails through the interface as well.
  EXPECT_EQ(test::c_restore(make_envelope("VORLGZIP", {0, 0}, {'x'}, 0)).rc, -2);
}

// The older recipes' plain data is held to what a writer decodes for the
// recorded length L, as the current recipe's: one stream of the top level
// within max(256 MiB, 200 x L), the whole within 2 x (L + max(256 MiB,
// 200 x L)); a nested stream counts towards the whole alone.
TEST(DeflateLegacy, PlainDataWithinWhatAWriterDecodes) {
  constexpr uint64_t MIB = uint64_t(1) << 20;
  // Gzip members of p plain bytes each: a 10-byte header, no record, p, an
  // 8-byte trailer; no tail.
  auto members = [](std::initializer_list<uint64_t> ps) {
    Bytes r;
    record::put_varint(r, ps.size());
    for (uint64_t p : ps) {
      record::put_varint(r, 10);
      r.insert(r.end(), {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3});
      record::put_varint(r, 0);
      record::put_varint(r, p);
      r.insert(r.end(), 8, 0);
    }
    record::put_varint(r, 0);
    return r;
  };
  // A "VORLDEFL" deflate segment of p plain bytes, at the top or inside a
  // stored nested level.
  auto defl = [](uint64_t p, bool nested) {
    Bytes seg = {deflate::OP_DEFLATE, 0};
    record::put_varint(seg, p);
    Bytes r;
    record::put_varint(r, 1);
    if (!nested) {
      r.insert(r.end(), seg.begin(), seg.end());
      return r;
    }
    Bytes inner;
    record::put_varint(inner, 1);
    inner.insert(inner.end(), seg.begin(), seg.end());
    r.push_back(deflate::OP_NESTED);
    record::put_varint(r, inner.size());
    r.insert(r.end(), inner.begin(), inner.end());
    record::put_varint(r, p);
    return r;
  };
  const uint64_t small = 1 << 20;  // 200 x 1 MiB is below 256 MiB
  struct Case {
    const char* what;
    deflate::EnvelopeKind kind;
    Bytes recipe;
    bool fits;
  };
  const Case cases[] = {
      {"a member of 256 MiB", deflate::EnvelopeKind::GZIP, members({256 * MIB}), true},
      {"a member a byte longer", deflate::EnvelopeKind::GZIP, members({256 * MIB + 1}), false},
      {"two members of 256 MiB", deflate::EnvelopeKind::GZIP, members({256 * MIB, 256 * MIB}), true},
      {"three members of 256 MiB", deflate::EnvelopeKind::GZIP, members({256 * MIB, 256 * MIB, 256 * MIB}), false},
      {"a deflate segment of 256 MiB", deflate::EnvelopeKind::DEFL, defl(256 * MIB, false), true},
      {"a deflate segment a byte longer", deflate::EnvelopeKind::DEFL, defl(256 * MIB + 1, false), false},
      {"the same one level down", deflate::EnvelopeKind::DEFL, defl(256 * MIB + 1, true), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    deflate::RecipeBytes whole(c.recipe);
    const std::optional<deflate::PlainNeed> need = legacy::plain_need(c.kind, whole);
    ASSERT_TRUE(need.has_value());
    EXPECT_EQ(need->fits(small), c.fits);
  }
}

TEST(DeflateLegacy, DeflEdgeValues) {
  const Bytes text = test::system_text(3000);
  const Bytes z = test::zlib_stream(text, 6);
  auto e = engine(std::span<const uint8_t>(z).subspan(2, z.size() - 6));
  ASSERT_TRUE(e);
  // Op 2 over one zlib stream cut into IDAT chunks of the given lengths.
  auto idat = [&](const std::vector<uint64_t>& lens) {
    Bytes r = {1, 2, z[0], z[1]};
    record::put_varint(r, e->record.size());
    append(r, e->record);
    record::put_varint(r, e->text.size());
    r.insert(r.end(), z.end() - 4, z.end());
    record::put_varint(r, lens.size());
    for (uint64_t l : lens) {
      record::put_varint(r, l);
      r.insert(r.end(), {0xc1, 0xc2, 0xc3, 0xc4});
    }
    return r;
  };
  auto chunk = [](std::span<const uint8_t> data) {
    Bytes c = {uint8_t(data.size() >> 24), uint8_t(data.size() >> 16), uint8_t(data.size() >> 8), uint8_t(data.size()),
               'I', 'D', 'A', 'T'};
    append(c, data);
    c.insert(c.end(), {0xc1, 0xc2, 0xc3, 0xc4});
    return c;
  };
  Bytes two_chunks = chunk(std::span<const uint8_t>(z).first(5));
  append(two_chunks, chunk(std::span<const uint8_t>(z).subspan(5)));

  // A nested recipe (op 6) of one verbatim piece, with p plain bytes.
  auto stored = [](uint64_t p, const Bytes& nested) {
    Bytes r = {1, 6};
    record::put_varint(r, nested.size());
    append(r, nested);
    record::put_varint(r, p);
    return r;
  };
  const Bytes hi = {1, 0, 2, 'h', 'i'};
  const Bytes hi_with_plain = {1, 1, 0, 0};  // op 1 with an empty record takes 0 plain bytes

  struct Case {
    const char* name;
    Bytes recipe, plain;
    std::optional<Bytes> want;
  };
  const std::vector<Case> cases = {
      {"no segments", {0}, {}, Bytes{}},
      {"no segments, a stray plain byte", {0}, {1}, std::nullopt},
      {"no segments, a stray recipe byte", {0, 0}, {}, std::nullopt},
      {"empty recipe", {}, {}, std::nullopt},
      {"op 0", {2, 0, 1, 'a', 0, 2, 'b', 'c'}, {}, Bytes{'a', 'b', 'c'}},
      {"op 0 past the recipe", {1, 0, 3, 'a', 'b'}, {}, std::nullopt},
      {"op 7", {1, 7, 0, 0}, {}, std::nullopt},
      {"op 200", {1, 200}, {}, std::nullopt},
      {"op 2, two chunks", idat({5, z.size() - 5}), e->text, two_chunks},
      {"op 2, no chunks", idat({}), e->text, std::nullopt},
      {"op 2, chunks one byte short", idat({5, z.size() - 6}), e->text, std::nullopt},
      {"op 2, a chunk past the zlib data", idat({5, z.size() - 4}), e->text, std::nullopt},
      {"op 6", stored(0, hi), {}, Bytes{'h', 'i'}},
      {"op 6, nested recipe leaves a plain byte", stored(1, hi), {'x'}, std::nullopt},
      {"op 6, p past the plain bytes", stored(1, hi), {}, std::nullopt},
      {"op 6, nested recipe leaves a recipe byte", stored(0, Bytes{1, 0, 1, 'h', 'i'}), {}, std::nullopt},
      {"op 6, nested recipe past s", stored(0, Bytes{1, 0, 3, 'h', 'i'}), {}, std::nullopt},
      {"op 1, empty record", hi_with_plain, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(legacy::close_defl(c.recipe, c.plain, 1 << 20), c.want) << c.name;
    EXPECT_EQ(deflate::close_kind_with(deflate::EnvelopeKind::DEFL, c.recipe, c.plain, {}, 1 << 20), c.want) << c.name;
  }
  // The restored length caps the result and every re-creation in it.
  EXPECT_EQ(legacy::close_defl(cases[4].recipe, {}, 3), (Bytes{'a', 'b', 'c'}));
  EXPECT_FALSE(legacy::close_defl(cases[4].recipe, {}, 2));
  EXPECT_TRUE(legacy::close_defl(idat({z.size()}), e->text, z.size() + 12));
  EXPECT_FALSE(legacy::close_defl(idat({z.size()}), e->text, z.size() - 7));

  // Through the envelope: op 7 does not close.
  const Bytes env = make_envelope("VORLDEFL", {1, 7, 0, 0}, {}, 0);
  auto d = decompress(env);
  ASSERT_FALSE(d.ok());
  EXPECT_STREQ(d.error().message, "deflate envelope: the object does not close");
}

// A recipe of `levels` op-6 levels, each holding the next, around "deep";
// built from the inside out without copying the inner bytes at every level.
Bytes nested_chain(size_t levels) {
  Bytes core = {1, 0, 4, 'd', 'e', 'e', 'p'};
  std::vector<Bytes> heads(levels);
  size_t inner = core.size();
  for (size_t i = 0; i < levels; ++i) {
    Bytes& h = heads[i];
    h = {1, 6};
    record::put_varint(h, inner);
    inner += h.size() + 1;  // the head and the trailing p = 0
  }
  Bytes out;
  out.reserve(inner);
  for (size_t i = levels; i-- > 0;) append(out, heads[i]);
  append(out, core);
  out.insert(out.end(), levels, 0);
  return out;
}

TEST(DeflateLegacy, NestingIsBounded) {
  EXPECT_EQ(legacy::close_defl(nested_chain(16), {}, 100), test::bytes_of("deep"));
  EXPECT_FALSE(legacy::close_defl(nested_chain(17), {}, 100));
  // 100,000 levels are refused at once, through the whole interface.
  const Bytes deep = nested_chain(100000);
  const double start = test::cpu_seconds();
  EXPECT_FALSE(legacy::close_defl(deep, {}, 100));
  const Bytes env = make_envelope("VORLDEFL", deep, {}, 4);
  EXPECT_EQ(test::c_restore(env).rc, -2);
  Bytes stream = test::compress(test::text_bytes(100));
  append(stream, env);
  EXPECT_EQ(test::c_restore(stream).rc, -2);
  EXPECT_LT(test::cpu_seconds() - start, 5.0);
}

// ---------------------------------------------------------------------------
// Real producers' files

// Members of gzip -1 to -9 joined with cat, one of them with a name, then a
// tail of garbage.
Bytes multi_member() {
  const Bytes text = test::system_text(sample_size() * 2);
  Bytes file;
  for (int level = 1; level <= 9; ++level) {
    const size_t from = size_t(level) * text.size() / 20, len = 1000 + size_t(level) * sample_size() / 12;
    const Bytes part(text.begin() + from, text.begin() + std::min(text.size(), from + len));
    append(file, test::run_filter("gzip -c -n -" + std::to_string(level), part));
  }
  const std::string dir = test::temp_dir();
  {
    FILE* f = std::fopen((dir + "/named.txt").c_str(), "wb");
    std::fwrite(text.data(), 1, 5000, f);
    std::fclose(f);
  }
  append(file, test::run_filter("gzip -c " + dir + "/named.txt", {}));
  append(file, test::random_bytes(77, 5));
  return file;
}

// A few of the machine's gzip files, the same ones on every run.
std::vector<std::string> machine_gz() {
  std::vector<std::string> all;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator("/usr/share/doc", ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->path().extension() != ".gz" || !it->is_regular_file(ec)) continue;
    const auto size = it->file_size(ec);
    if (!ec && size >= 2000 && size <= sample_size()) all.push_back(it->path().string());
  }
  std::sort(all.begin(), all.end());
  std::vector<std::string> out;
  for (size_t i = 0; i < all.size() && out.size() < 3; i += std::max<size_t>(1, all.size() / 3)) out.push_back(all[i]);
  return out;
}

TEST(DeflateLegacy, GzipFilesRestore) {
  const Bytes multi = multi_member();
  GzipRecipe g = gzip_recipe(multi);
  EXPECT_EQ(g.members, 10u);
  round_trip("VORLGZIP", g.recipe, g.plain, multi, "gzip -1 to -9 and a tail");
  const auto files = machine_gz();
  EXPECT_FALSE(files.empty());
  for (const std::string& path : files) {
    const Bytes file = test::read_file(path);
    GzipRecipe m = gzip_recipe(file);
    EXPECT_GE(m.members, 1u) << path;
    round_trip("VORLGZIP", m.recipe, m.plain, file, path);
  }
}

// A PNG written by python3's zlib, its image data cut into IDAT chunks of
// 1000 bytes.
Bytes python_png() {
  return python(
      "import sys,zlib,struct\n"
      "w,h=120,90\n"
      "raw=b\"\".join(b\"\\0\"+bytes((x*y//7+y*3+x)&255 for x in range(w*3)) for y in range(h))\n"
      "z=zlib.compress(raw,6)\n"
      "def c(t,d): return struct.pack(\">I\",len(d))+t+d+struct.pack(\">I\",zlib.crc32(t+d))\n"
      "sys.stdout.buffer.write(b\"\\x89PNG\\r\\n\\x1a\\n\"+c(b\"IHDR\",struct.pack(\">IIBBBBB\",w,h,8,2,0,0,0))"
      "+b\"\".join(c(b\"IDAT\",z[i:i+1000]) for i in range(0,len(z),1000))+c(b\"IEND\",b\"\"))\n",
      {});
}

// A zip archive of deflated entries made by python3's zipfile.
Bytes python_zip(const Bytes& text) {
  return python(
      "import sys,zipfile,io\n"
      "d=sys.stdin.buffer.read()\n"
      "b=io.BytesIO()\n"
      "z=zipfile.ZipFile(b,\"w\",zipfile.ZIP_DEFLATED)\n"
      "[z.writestr(\"part%d.txt\"%i,d[i*len(d)//3:(i+1)*len(d)//3]) for i in range(3)]\n"
      "z.close()\n"
      "sys.stdout.buffer.write(b.getvalue())\n",
      text);
}

// The level of a zip archive: each deflated entry op 1, the rest verbatim.
DeflLevel zip_level(const Bytes& zip, bool older) {
  DeflLevel l{older};
  size_t from = 0;
  std::span<const uint8_t> z(zip);
  for (const test::ZipEntry& e : test::zip_entries(zip)) {
    if (e.method != 8) continue;
    l.verbatim(z.subspan(from, e.start - from));
    EXPECT_TRUE(l.deflated(z.subspan(e.start, e.end - e.start)));
    from = e.end;
  }
  l.verbatim(z.subspan(from));
  return l;
}

TEST(DeflateLegacy, DeflOpsRestore) {
  const Bytes text = test::system_text(sample_size());
  const Bytes gz = test::run_filter("gzip -c -n -6", text);
  const Bytes jpeg = test::jpeg_fixture::cjpeg("-quality 85", 96, 64);
  std::vector<std::pair<std::string, DeflLevel>> rows;
  {
    DeflLevel l;
    l.verbatim(text);
    rows.emplace_back("op 0", std::move(l));
  }
  {
    DeflLevel l;
    EXPECT_TRUE(l.gzip_member(gz));
    rows.emplace_back("op 1: gzip member", std::move(l));
  }
  {
    DeflLevel l;
    EXPECT_TRUE(l.png(python_png()));
    rows.emplace_back("op 2: PNG", std::move(l));
  }
  {
    DeflLevel l;
    l.verbatim(test::bytes_of("before the image"));
    EXPECT_TRUE(l.jpeg(jpeg));
    rows.emplace_back("op 3: JPEG", std::move(l));
  }
  {
    const Bytes jgz = test::run_filter("gzip -c -n -9", jpeg);
    std::span<const uint8_t> g(jgz);
    DeflLevel l;
    l.verbatim(g.first(10));
    EXPECT_TRUE(l.deflated_jpeg(g.subspan(10, g.size() - 18)));
    l.verbatim(g.last(8));
    rows.emplace_back("op 4: deflated JPEG", std::move(l));
  }
  {
    const Bytes zip = python_zip(text);
    DeflLevel inner = zip_level(zip, true);
    EXPECT_EQ(inner.want, zip);
    DeflLevel l;
    EXPECT_TRUE(l.gzip_holding(inner, test::run_filter("gzip -c -n -6", zip)));
    rows.emplace_back("op 5: gzip member holding a zip", std::move(l));
  }
  {
    const std::string dir = test::temp_dir();
    {
      FILE* f = std::fopen((dir + "/inner.gz").c_str(), "wb");
      std::fwrite(gz.data(), 1, gz.size(), f);
      std::fclose(f);
    }
    const Bytes tar = test::run_filter("tar -C " + dir + " -cf - inner.gz", {});
    const auto at = std::search(tar.begin(), tar.end(), gz.begin(), gz.end());
    ASSERT_NE(at, tar.end());
    const size_t off = size_t(at - tar.begin());
    DeflLevel inner;
    EXPECT_TRUE(inner.gzip_member(gz));
    DeflLevel l;
    l.verbatim(std::span<const uint8_t>(tar).first(off));
    EXPECT_TRUE(l.nested(6, inner, gz));
    l.verbatim(std::span<const uint8_t>(tar).subspan(off + gz.size()));
    EXPECT_EQ(l.want, tar);
    rows.emplace_back("op 6: tar member that is a gzip file", std::move(l));
  }
  for (const auto& [name, l] : rows) {
    round_trip("VORLDEFL", l.recipe(), l.plain, l.want, name);
  }
}

TEST(DeflateLegacy, BoundedFuzz) {
  const Bytes text = test::system_text(sample_size() / 2);
  const Bytes gz = test::run_filter("gzip -c -n -6", text);
  const Bytes multi = test::run_filter("gzip -c -n -1", Bytes(text.begin(), text.begin() + 5000));
  Bytes joined = multi;
  append(joined, gz);
  append(joined, test::bytes_of("tail"));
  const GzipRecipe g = gzip_recipe(joined);
  DeflLevel defl;
  defl.verbatim(test::bytes_of("head"));
  EXPECT_TRUE(defl.gzip_member(gz));
  DeflLevel inner;
  EXPECT_TRUE(inner.gzip_member(multi));
  EXPECT_TRUE(defl.nested(6, inner, multi));
  const Bytes defl_recipe = defl.recipe();
  struct Item {
    const char* magic;
    Bytes recipe, plain, want;
  };
  const std::vector<Item> items = {{"VORLGZIP", g.recipe, g.plain, joined},
                                   {"VORLDEFL", defl_recipe, defl.plain, defl.want}};
#ifdef VORL_SANITIZE
  const int rounds = 40;
#else
  const int rounds = 200;
#endif
  test::run_capped(
      [&] {
        uint64_t x = 0x1e9ac7;
        const Bytes huge = {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01};
        for (const Item& it : items) {
          const Bytes env = make_envelope(it.magic, it.recipe, it.plain, it.want.size());
          const Bytes stream = [&] {
            Bytes s = test::compress(test::text_bytes(200));
            append(s, env);
            return s;
          }();
          const deflate::EnvelopeKind kind =
              std::strcmp(it.magic, "VORLGZIP") == 0 ? deflate::EnvelopeKind::GZIP : deflate::EnvelopeKind::DEFL;
          for (int round = 0; round < rounds; ++round) {
            for (const Bytes* in : {&env, &stream}) {
              test::CRestored r = test::c_restore(test::mutate(*in, round, x));
              ASSERT_TRUE(r.rc == 0 || r.rc == -2) << it.magic << " round " << round;
            }
            (void)deflate::close_kind_with(kind, test::mutate(it.recipe, round, x), it.plain, {}, it.want.size());
            // A varint of 2^63 at a random place of the recipe.
            Bytes big = it.recipe;
            const size_t at = size_t(x % (big.size() + 1));
            big.insert(big.begin() + at, huge.begin(), huge.end());
            (void)deflate::close_kind_with(kind, big, it.plain, {}, it.want.size());
          }
        }
      },
      uint64_t(2) << 30);
}

// ---------------------------------------------------------------------------
// The base form collected from a current recipe

TEST(DeflateLegacy, CollectsTheBaseForm) {
  const Bytes text = test::system_text(sample_size() / 2);
  // A gzip stream holding a zip of deflated entries: the entries' plain
  // bytes, not the archive.
  const Bytes zip = python_zip(text);
  DeflLevel top{false};
  ASSERT_TRUE(top.gzip_holding(zip_level(zip, false), test::run_filter("gzip -c -n -6", zip)));
  Bytes got = {'x'};
  ASSERT_TRUE(legacy::collect_defl(top.view(), got));
  EXPECT_EQ(got.size(), 1 + text.size());
  EXPECT_TRUE(std::equal(text.begin(), text.end(), got.begin() + 1));

  // A gzip stream holding a safetensors file (op 18 in the nested level):
  // the whole inner file.
  const std::string header = "{\"w\":{\"dtype\":\"F32\",\"shape\":[500],\"data_offsets\":[0,2000]}}";
  Bytes st(8);
  st[0] = uint8_t(header.size());
  append(st, test::bytes_of(header));
  const Bytes weights = test::random_bytes(2000, 4);
  const size_t data_at = st.size();
  append(st, weights);
  DeflLevel tensors{false};
  tensors.verbatim(std::span<const uint8_t>(st).first(data_at));
  ++tensors.n;
  tensors.segs.insert(tensors.segs.end(), {18, 4});
  Bytes planes;
  safetensors::split(weights, 4, planes);
  record::put_varint(tensors.segs, planes.size());
  append(tensors.plain, planes);
  append(tensors.want, weights);
  DeflLevel holding{false};
  ASSERT_TRUE(holding.gzip_holding(tensors, test::run_filter("gzip -c -n -6", st)));
  Bytes whole;
  ASSERT_TRUE(legacy::collect_defl(holding.view(), whole));
  EXPECT_EQ(whole, st);

  // A level that does not parse collects nothing.
  DeflLevel broken = top;
  broken.raw.pop_back();
  Bytes none;
  EXPECT_FALSE(legacy::collect_defl(broken.view(), none));
}

// A compressed stream's content is longer than the container that holds it:
// the nested level inside a gzip member closes although it passes the
// container's restored length, in the current recipe and the older one.
TEST(DeflateLegacy, ContentLongerThanTheContainerCloses) {
  const Bytes text = test::text_bytes(20000, 3);
  const Bytes gz = test::run_filter("gzip -c -n -9", text);
  ASSERT_LT(gz.size() * 2, text.size());
  for (bool older : {false, true}) {
    DeflLevel inner{older}, top{older};
    inner.verbatim(text);
    ASSERT_TRUE(top.gzip_holding(inner, gz));
    EXPECT_EQ(deflate::close_kind_with(older ? deflate::EnvelopeKind::DEFL : deflate::EnvelopeKind::DEF3, top.recipe(),
                                       top.data(), {}, gz.size()),
              gz)
        << older;
  }
  // The bound of inflated content.
  EXPECT_EQ(deflate::inflated_cap(0), uint64_t(256) << 20);
  EXPECT_EQ(deflate::inflated_cap(uint64_t(2) << 20), uint64_t(400) << 20);
  EXPECT_EQ(deflate::inflated_cap(UINT64_MAX), uint64_t(8) << 30);
}

// ---------------------------------------------------------------------------
// Deltas stored in the older kinds

// A delta as the older writers made it: the target's recipe in the kind's
// layout, then a base envelope of its plain data against the kind's base form.
Bytes delta(const char* magic, const Bytes& recipe, const Bytes& plain, uint64_t restored, const Bytes& form) {
  Bytes out = test::bytes_of(magic);
  record::put_varint(out, restored);
  const Bytes stored = std::strcmp(magic, "VORLGZIP") == 0 ? recipe : test::compress(recipe);
  record::put_varint(out, stored.size());
  append(out, stored);
  PartScope part;
  compress_with_base(form, plain, out, false);
  return out;
}

Bytes text_edit(Bytes t) {
  for (size_t i = t.size() / 3; i < t.size() / 3 + 50; ++i) t[i] = uint8_t('a' + i % 26);
  const Bytes line = test::bytes_of("an inserted line\n");
  t.insert(t.begin() + t.size() / 2, line.begin(), line.end());
  return t;
}

TEST(DeflateLegacy, DeltasOfTheOlderKinds) {
  const Bytes text = test::system_text(sample_size());
  const Bytes edited = text_edit(text);
  const Bytes wrong = test::run_filter("gzip -c -n -6", test::text_bytes(9000, 6));
  struct Case {
    std::string name;
    const char* magic;
    Bytes recipe, plain, want, base, form;
  };
  std::vector<Case> cases;
  {
    const Bytes base = test::run_filter("gzip -c -n -6", text), target = test::run_filter("gzip -c -n -6", edited);
    auto t = deflate::open_with(target, true, inner_codec());
    auto b = deflate::open_with(base, true, inner_codec());
    ASSERT_TRUE(t && b);
    cases.push_back({"VORLDEF2 gzip", "VORLDEF2", t->recipe, t->plain, target, base, b->plain});
  }
  {
    const Bytes base = python_zip(text), target = python_zip(edited);
    const DeflLevel t = zip_level(target, true);
    ASSERT_EQ(t.want, target);
    // The collected form of a zip of deflated entries: the entries' text.
    cases.push_back({"VORLDEFL zip", "VORLDEFL", t.recipe(), t.plain, target, base, zip_level(base, true).plain});
  }
  {
    auto tensors = [](uint8_t shift) {
      const std::string header = "{\"w\":{\"dtype\":\"F32\",\"shape\":[2000],\"data_offsets\":[0,8000]}}";
      Bytes st(8);
      st[0] = uint8_t(header.size());
      append(st, test::bytes_of(header));
      Bytes w = test::random_bytes(8000, 4);
      for (size_t i = 0; i < w.size(); i += 4) w[i] = uint8_t(w[i] + shift);
      append(st, w);
      return st;
    };
    const Bytes base = tensors(0), newer = tensors(1);
    const Bytes gz = test::run_filter("gzip -c -n -6", newer);
    DeflLevel t;
    ASSERT_TRUE(t.gzip_member(gz));
    // A safetensors base is its own form.
    cases.push_back({"VORLDEFL safetensors", "VORLDEFL", t.recipe(), t.plain, gz, base, base});
  }
  {
    const Bytes base = multi_member();
    // A newer member in front of the older ones.
    Bytes target = test::run_filter("gzip -c -n -3", Bytes(text.begin(), text.begin() + 3000));
    append(target, base);
    const GzipRecipe t = gzip_recipe(target), b = gzip_recipe(base);
    cases.push_back({"VORLGZIP members", "VORLGZIP", t.recipe, t.plain, target, base, b.plain});
  }
  for (const Case& c : cases) {
    using deflate::EnvelopeKind;
    const EnvelopeKind kind = std::strcmp(c.magic, "VORLDEF2") == 0   ? EnvelopeKind::DEF2
                              : std::strcmp(c.magic, "VORLDEFL") == 0 ? EnvelopeKind::DEFL
                                                                      : EnvelopeKind::GZIP;
    auto form = base_form(kind, c.base);
    EXPECT_TRUE(form ? *form == c.form : c.form == c.base) << c.name;
    const Bytes d = delta(c.magic, c.recipe, c.plain, c.want.size(), c.form);
    auto r = decompress_with_base(c.base, d);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message;
    EXPECT_TRUE(*r == c.want) << c.name;
    uint8_t* out = nullptr;
    size_t len = 0;
    ASSERT_EQ(vorl_decompress_with_base(c.base.data(), c.base.size(), d.data(), d.size(), &out, &len), 0) << c.name;
    EXPECT_TRUE(Bytes(out, out + len) == c.want) << c.name;
    vorl_free(out, len);
    auto w = decompress_with_base(wrong, d);
    ASSERT_FALSE(w.ok()) << c.name;
    EXPECT_STREQ(w.error().message, "base envelope: not this base") << c.name;
  }
  // The forms of bases that do not open the kind's way: the base itself.
  const Bytes short_gz = {0x1f, 0x8b, 0x08, 0, 0, 0, 0, 0, 0, 3, 3, 0, 0, 0, 0, 0, 0};
  EXPECT_FALSE(base_form(deflate::EnvelopeKind::GZIP, short_gz).has_value());
  EXPECT_FALSE(base_form(deflate::EnvelopeKind::GZIP, python_zip(text)).has_value());
  EXPECT_FALSE(base_form(deflate::EnvelopeKind::DEF2, text).has_value());
  EXPECT_FALSE(base_form(deflate::EnvelopeKind::DEFL, text).has_value());
}

}  // namespace vorl::deflate_legacy_test
