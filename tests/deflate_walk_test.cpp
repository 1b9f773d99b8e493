// Container recognition and the walker: the recognition table, tar size
// fields, each container kind's exact segments on small hand-made files,
// and round trips of real producers' files through the C interface.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "deflate.h"
#include "deflate/builder.h"
#include "deflate/envelope.h"
#include "deflate/feed.h"
#include "deflate/recipe.h"
#include "deflate/walk.h"
#include "jpeg.h"
#include "lib/inner.h"
#include "parallel.h"
#include "parquet/model.h"
#include "record/varint.h"
#include "reflate/stream.h"
#include "util/capped_child.h"
#include "util/coding_checks.h"
#include "util/cost_meter.h"
#include "util/jpeg_fixtures.h"
#include "util/parquet_fixtures.h"
#include "util/testutil.h"
#include "util/zlib_streams.h"
#include "vorl.h"
#include "test_hooks.h"

namespace vorl::deflate_walk_test {

using test::Bytes;

// The ops of a recipe's top level (nested levels as their one op).
std::vector<uint8_t> ops_of(const deflate::Opened& o) {
  auto view = deflate::top_view(o.recipe, o.plain, UINT64_MAX);
  if (!view) return {};
  auto segs = deflate::segments_with(*view, {});
  if (!segs) return {};
  std::vector<uint8_t> ops;
  for (const auto& s : *segs) ops.push_back(s.op);
  return ops;
}

// The ops of the first nested level of a top-level segment with that op.
std::vector<uint8_t> inner_ops(const deflate::Opened& o, uint8_t op) {
  auto view = deflate::top_view(o.recipe, o.plain, UINT64_MAX);
  if (!view) return {};
  auto segs = deflate::segments_with(*view, {});
  if (!segs) return {};
  for (const auto& s : *segs) {
    if (s.op != op) continue;
    auto inner = deflate::segments_with(s.nested, {});
    if (!inner) return {};
    std::vector<uint8_t> ops;
    for (const auto& t : *inner) ops.push_back(t.op);
    return ops;
  }
  return {};
}

// Opens the data and checks that the recipe closes to it again.
std::optional<deflate::Opened> open_of(const Bytes& data, bool trevane_only = false) {
  auto o = deflate::open_with(data, trevane_only, inner_codec());
  if (o) {
    auto closed = deflate::close_kind_with(deflate::EnvelopeKind::DEF3, o->recipe, o->plain, {}, data.size());
    EXPECT_TRUE(closed && *closed == data) << "the opened container does not close to its bytes";
  }
  return o;
}

deflate::Opened opened_of(deflate::Parts p) {
  deflate::Opened o;
  o.plain = p.plain;
  o.plain.insert(o.plain.end(), p.raw.begin(), p.raw.end());
  record::put_varint(o.recipe, p.count);
  record::put_varint(o.recipe, p.plain.size());
  o.recipe.insert(o.recipe.end(), p.segs.begin(), p.segs.end());
  return o;
}

Bytes make_gzip(const Bytes& in, const std::string& flags = "-6") {
  return test::run_filter("gzip -c -n " + flags, in);
}

// The zstd command's frame of a file holding `in`.
Bytes make_zstd(const Bytes& in, const std::string& flags) {
  const std::string dir = test::temp_dir();
  const std::string path = dir + "/in";
  {
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(in.data(), 1, in.size(), f);
    std::fclose(f);
  }
  Bytes out = test::run_filter("zstd -q -c " + flags + " '" + path + "'", {});
  std::filesystem::remove_all(dir);
  return out;
}

void put(Bytes& to, std::string_view s) { to.insert(to.end(), s.begin(), s.end()); }

TEST(DeflateWalk, RecognitionTable) {
  auto with = [](std::initializer_list<uint8_t> head, size_t n) {
    Bytes b(n, 0);
    std::copy(head.begin(), head.end(), b.begin());
    return b;
  };
  Bytes pdf63(63, ' '), pdf64(64, ' ');
  std::copy_n("%PDF-", 5, pdf63.begin());
  std::copy_n("%PDF-", 5, pdf64.begin());
  Bytes tar(1023, 0);
  std::copy_n("ustar", 5, tar.begin() + 257);
  std::copy_n("00000000012", 11, tar.begin() + 124);
  Bytes tar1024 = tar;
  tar1024.push_back(0);
  struct Row {
    const char* what;
    Bytes data;
    bool want;
  } rows[] = {
      {"gzip 17", with({0x1F, 0x8B, 0x08}, 17), false},
      {"gzip 18", with({0x1F, 0x8B, 0x08}, 18), true},
      {"pdf 63", pdf63, false},
      {"pdf 64", pdf64, true},
      {"tar 1023", tar, false},
      {"tar 1024", tar1024, true},
      {"zlib 78 9C", with({0x78, 0x9C}, 10), true},
      {"zlib 78 9D", with({0x78, 0x9D}, 10), false},
      {"zlib 78 BB", with({0x78, 0xBB}, 10), false},
      {"zlib 9 bytes", with({0x78, 0x9C}, 9), false},
      {"jpeg 4", with({0xFF, 0xD8, 0xFF}, 4), true},
      {"jpeg 3", with({0xFF, 0xD8, 0xFF}, 3), false},
      {"png 32", with({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}, 32), true},
      {"png 31", with({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}, 31), false},
      {"zip 30", with({'P', 'K', 3, 4}, 30), true},
      {"zstd 16", with({0x28, 0xB5, 0x2F, 0xFD}, 16), true},
      {"zstd 15", with({0x28, 0xB5, 0x2F, 0xFD}, 15), false},
      {"empty", {}, false},
  };
  for (const Row& r : rows) EXPECT_EQ(deflate::is_container(r.data), r.want) << r.what;
  Bytes parquet(12, 0);
  std::copy_n("PAR1", 4, parquet.begin());
  std::copy_n("PAR1", 4, parquet.end() - 4);
  EXPECT_TRUE(deflate::is_container(parquet));
  EXPECT_FALSE(deflate::is_container(Bytes(parquet.begin(), parquet.end() - 1)));
}

TEST(DeflateWalk, TarSizeField) {
  Bytes h(512, 0);
  auto field = [&](std::string_view s) {
    std::fill(h.begin() + 124, h.begin() + 136, 0);
    std::copy(s.begin(), s.end(), h.begin() + 124);
    return deflate::tar_size(h, 0);
  };
  EXPECT_EQ(field("0000000012 "), std::optional<uint64_t>(10));
  EXPECT_EQ(field("00000000017"), std::optional<uint64_t>(15));
  EXPECT_EQ(field("777777777777"), std::optional<uint64_t>(0777777777777ull));
  EXPECT_FALSE(field(" 0000000012"));
  EXPECT_FALSE(field(""));
  EXPECT_FALSE(field("00000000019"));
  EXPECT_FALSE(field("\x80\x00\x00\x00\x00\x00\x00\x00\x00\x00\x01\x00"));
  EXPECT_FALSE(deflate::tar_size(Bytes(135, '0'), 0));
  EXPECT_FALSE(deflate::tar_size(h, 400));
  EXPECT_FALSE(deflate::tar_size(h, UINT64_MAX - 10));
}

TEST(DeflateWalk, GzipMembers) {
  const Bytes a = test::text_bytes(20000, 1), b = test::text_bytes(30000, 2);
  Bytes two = make_gzip(a, "-6");
  const Bytes second = make_gzip(b, "-9");
  two.insert(two.end(), second.begin(), second.end());
  Bytes garbage = two;
  put(garbage, "xyz");
  auto o = open_of(garbage);
  ASSERT_TRUE(o);
  // header, member, trailer + header, member, trailer + garbage
  EXPECT_EQ(ops_of(*o), (std::vector<uint8_t>{0, 9, 0, 9, 0}));
  const Bytes raw(o->plain.begin() + a.size() + b.size(), o->plain.end());
  EXPECT_EQ(Bytes(raw.end() - 11, raw.end()), Bytes(garbage.end() - 11, garbage.end()));

  // A first member whose name runs to the end: nothing.
  Bytes named = make_gzip(a);
  named[3] |= 8;
  std::fill(named.begin() + 10, named.end(), 'a');
  EXPECT_FALSE(deflate::open_with(named, false, inner_codec()));
  // The same after a good member: the first is taken, the rest verbatim.
  Bytes after = make_gzip(a);
  after.insert(after.end(), named.begin(), named.end());
  auto p = open_of(after);
  ASSERT_TRUE(p);
  EXPECT_EQ(ops_of(*p), (std::vector<uint8_t>{0, 9, 0}));

  // Fewer than 8 trailer bytes: the member is taken, the short tail kept.
  Bytes cut = make_gzip(a);
  cut.resize(cut.size() - 3);
  auto q = open_of(cut);
  ASSERT_TRUE(q);
  EXPECT_EQ(ops_of(*q), (std::vector<uint8_t>{0, 9, 0}));

  // The engine alone records the same members as op 1.
  auto e = open_of(two, true);
  ASSERT_TRUE(e);
  EXPECT_EQ(ops_of(*e), (std::vector<uint8_t>{0, 1, 0, 1, 0}));
}

TEST(DeflateWalk, ZlibStreamsAtEveryLevel) {
  const Bytes text = test::system_text(200000);
  for (int level = 0; level <= 9; ++level) {
    const Bytes z = test::zlib_stream(text, level);
    auto o = open_of(z);
    ASSERT_TRUE(o) << level;
    const auto ops = ops_of(*o);
    ASSERT_EQ(ops.size(), 3u) << level;
    EXPECT_EQ(ops[0], 0);
    EXPECT_TRUE(ops[1] == 9 || ops[1] == 1) << level;
    EXPECT_EQ(ops[2], 0);
  }
}

// A PNG-like file: signature, a header chunk, IDAT chunks of the given data
// pieces, another chunk, a second IDAT run, the end chunk. CRCs are made up:
// the walker keeps them as stored.
Bytes make_png(const Bytes& zlib, size_t pieces) {
  Bytes png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  auto chunk = [&](std::string_view type, std::span<const uint8_t> data) {
    const uint32_t n = uint32_t(data.size());
    png.insert(png.end(), {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
    put(png, type);
    png.insert(png.end(), data.begin(), data.end());
    png.insert(png.end(), {uint8_t(n * 7), 1, 2, 3});
  };
  chunk("IHDR", Bytes(13, 1));
  const size_t step = (zlib.size() + pieces - 1) / pieces;
  for (size_t at = 0; at < zlib.size(); at += step)
    chunk("IDAT", std::span(zlib).subspan(at, std::min(step, zlib.size() - at)));
  chunk("tEXt", Bytes(5, 'c'));
  chunk("IDAT", std::span(zlib).first(20));
  chunk("IEND", {});
  return png;
}

TEST(DeflateWalk, PngFirstIdatRun) {
  const Bytes z = test::zlib_stream(test::text_bytes(50000, 3), 6);
  const Bytes png = make_png(z, 3);
  auto o = open_of(png);
  ASSERT_TRUE(o);
  EXPECT_EQ(ops_of(*o), (std::vector<uint8_t>{0, 11, 0}));
  auto view = deflate::top_view(o->recipe, o->plain, UINT64_MAX);
  auto segs = deflate::segments_with(*view, {});
  ASSERT_TRUE(segs);
  EXPECT_EQ((*segs)[1].idat.size(), 3u);
  auto e = open_of(png, true);
  ASSERT_TRUE(e);
  EXPECT_EQ(ops_of(*e), (std::vector<uint8_t>{0, 2, 0}));
  // Joined data that does not end at its Adler-32: nothing.
  Bytes extra = z;
  extra.push_back(0);
  EXPECT_FALSE(deflate::open_with(make_png(extra, 2), false, inner_codec()));
  // No IDAT at all: nothing.
  Bytes none = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  none.resize(64, 0);
  EXPECT_FALSE(deflate::open_with(none, false, inner_codec()));
}

// A PDF-like file: one stream object per (keyword tail, trailer) pair.
Bytes make_pdf(const Bytes& z, const std::vector<std::pair<std::string, std::string>>& streams) {
  Bytes pdf;
  put(pdf, "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n");
  int obj = 1;
  for (const auto& [after_keyword, trailer] : streams) {
    put(pdf, std::to_string(obj++) + " 0 obj\n<< /Filter /FlateDecode >>\nstream" + after_keyword);
    pdf.insert(pdf.end(), z.begin(), z.end() - 4);
    put(pdf, trailer);
    put(pdf, "endstream\nendobj\n");
  }
  put(pdf, "trailer\n<< >>\n%%EOF\n");
  return pdf;
}

TEST(DeflateWalk, PdfStreams) {
  const Bytes z = test::zlib_stream(test::text_bytes(30000, 4), 6);
  const std::string adler(z.end() - 4, z.end());
  // CR and space after the keyword: skipped; LF with the Adler-32 and a LF
  // before "endstream": taken.
  {
    auto o = open_of(make_pdf(z, {{"\r ", adler + "\n"}, {"\n", adler + "\n"}}));
    ASSERT_TRUE(o);
    // The stream's own tail up to "endstream" closes its unit.
    EXPECT_EQ(ops_of(*o), (std::vector<uint8_t>{0, 9, 0, 0}));
  }
  // CR LF is taken too, and no white space at all before "endstream".
  {
    auto o = open_of(make_pdf(z, {{"\r\n", adler}, {"\n", adler + " \t\r\n"}}));
    ASSERT_TRUE(o);
    EXPECT_EQ(ops_of(*o), (std::vector<uint8_t>{0, 9, 0, 0, 9, 0, 0}));
  }
  // Only 2 trailer bytes, or something other than white space: verbatim.
  EXPECT_FALSE(deflate::open_with(make_pdf(z, {{"\n", adler.substr(0, 2)}}), false, inner_codec()));
  EXPECT_FALSE(deflate::open_with(make_pdf(z, {{"\n", adler + "x\n"}}), false, inner_codec()));
  // A lone CR: skipped.
  EXPECT_FALSE(deflate::open_with(make_pdf(z, {{"\r", adler}}), false, inner_codec()));
}

// A ustar archive of the given members (name, type flag, data).
Bytes make_tar(const std::vector<std::tuple<std::string, char, Bytes>>& members) {
  Bytes tar;
  for (const auto& [name, type, data] : members) {
    Bytes h(512, 0);
    std::copy(name.begin(), name.end(), h.begin());
    char size[13];
    std::snprintf(size, sizeof size, "%011llo", static_cast<unsigned long long>(data.size()));
    std::copy_n(size, 11, h.begin() + 124);
    h[156] = uint8_t(type);
    std::copy_n("ustar\0" "00", 8, h.begin() + 257);
    tar.insert(tar.end(), h.begin(), h.end());
    tar.insert(tar.end(), data.begin(), data.end());
    tar.resize((tar.size() + 511) / 512 * 512, 0);
  }
  tar.resize(tar.size() + 1024, 0);
  return tar;
}

TEST(DeflateWalk, TarMembers) {
  const Bytes gz = make_gzip(test::text_bytes(40000, 5));
  const Bytes tar = make_tar({{"a.gz", '0', gz}, {"dir", '5', gz}, {"b.txt", '0', test::text_bytes(3000, 6)},
                                  {"c.gz", '\0', gz}});
  auto o = open_of(tar);
  ASSERT_TRUE(o);
  EXPECT_EQ(ops_of(*o), (std::vector<uint8_t>{0, 6, 0, 6, 0}));
  EXPECT_EQ(inner_ops(*o, 6), (std::vector<uint8_t>{0, 9, 0}));
  // A directory entry is never a unit.
  EXPECT_FALSE(deflate::open_with(make_tar({{"dir", '5', gz}}), false, inner_codec()));
}

TEST(DeflateWalk, NestingDepth) {
  // gzip holding a tar of a JPEG: a nested level while the depth allows it
  // (the JPEG member packs at any depth).
  const Bytes jpg = test::jpeg_fixture::cjpeg("-quality 90", 256, 192);
  const Bytes tgz = make_gzip(make_tar({{"a.jpg", '0', jpg}}));
  for (uint32_t depth : {0u, 2u, 3u}) {
    auto p = deflate::open_parts(tgz, depth, false, inner_codec());
    ASSERT_TRUE(p) << depth;
    const auto ops = ops_of(opened_of(std::move(*p)));
    ASSERT_EQ(ops.size(), 3u);
    EXPECT_EQ(ops[1], depth <= 2 ? 10 : 9) << depth;
  }
  auto e = deflate::open_parts(tgz, 3, true, inner_codec());
  ASSERT_TRUE(e);
  EXPECT_EQ(ops_of(opened_of(std::move(*e)))[1], 1);
  auto f = deflate::open_parts(tgz, 1, true, inner_codec());
  ASSERT_TRUE(f);
  EXPECT_EQ(ops_of(opened_of(std::move(*f)))[1], 5);
}

TEST(DeflateWalk, ZstdFrames) {
  const Bytes gz = make_gzip(test::text_bytes(40000, 8));
  const Bytes zst = make_zstd(gz, "-3 --no-check");
  auto o = open_of(zst);
  ASSERT_TRUE(o);
  EXPECT_EQ(ops_of(*o), (std::vector<uint8_t>{17}));
  EXPECT_EQ(inner_ops(*o, 17), (std::vector<uint8_t>{0, 9, 0}));
  auto p = deflate::open_parts(zst, 3, false, inner_codec());
  ASSERT_TRUE(p);
  EXPECT_EQ(ops_of(opened_of(std::move(*p))), (std::vector<uint8_t>{15}));
  // Not a container inside: op 15 at depth 0 too.
  auto t = open_of(make_zstd(test::text_bytes(40000, 9), "-1"));
  ASSERT_TRUE(t);
  EXPECT_EQ(ops_of(*t), (std::vector<uint8_t>{15}));
  // A frame no build re-creates gives nothing.
  EXPECT_FALSE(
      deflate::open_with(test::run_filter("zstd -q -c -19", test::text_bytes(300000, 9)), false, inner_codec()));
}

// A JPEG inside a deflate stream is stored in its compact form only when that
// is more than 16 bytes shorter: exactly 16 shorter stays a plain re-created
// stream (op 1), 17 shorter becomes the compact form (op 12 through the
// zlib-model re-encoder, op 4 through the engine alone).
TEST(DeflateWalk, JpegShrunkBySixteenStaysDeflate) {
  namespace jm = test::jpeg_fixture;
  Bytes com = {0xFF, 0xFE, 0x08, 0x02};
  const Bytes noise = test::random_bytes(0x800, 5);
  com.insert(com.end(), noise.begin(), noise.end());
  // Zero bytes after EOI grow the input and hardly the compact form: walk
  // them up until the saving is 16, then 17 bytes.
  Bytes grow = jm::splice(jm::cjpeg("-grayscale", 8, 8, true), 2, com);
  grow.insert(grow.end(), 40, 0);
  int seen = 0;
  for (int step = 0; step < 400 && seen != 3; ++step, grow.push_back(0)) {
    auto p = jpeg::transcode(grow, inner_codec());
    ASSERT_TRUE(p);
    const int64_t saving = int64_t(grow.size()) - int64_t(p->size());
    if (saving > 17) break;
    if (saving < 16) continue;
    seen |= saving == 16 ? 1 : 2;
    const Bytes gz = make_gzip(grow, "-9");
    auto o = open_of(gz);
    ASSERT_TRUE(o) << saving;
    EXPECT_EQ(ops_of(*o), (std::vector<uint8_t>{0, uint8_t(saving == 16 ? 1 : 12), 0})) << saving;
    auto t = open_of(gz, true);
    ASSERT_TRUE(t) << saving;
    EXPECT_EQ(ops_of(*t), (std::vector<uint8_t>{0, uint8_t(saving == 16 ? 1 : 4), 0})) << saving;
  }
  EXPECT_EQ(seen, 3);
}

TEST(DeflateWalk, BuilderEdges) {
  const Bytes gz = make_gzip(test::text_bytes(10000, 10));
  deflate::Budget budget(deflate::acceptance_budget(gz.size()), inner_codec());
  deflate::Builder b(0, false, budget);
  b.done = b.pending = 5;
  EXPECT_EQ(b.deflate(gz, 12, 11), (std::pair<bool, uint64_t>{false, 0}));
  EXPECT_EQ(b.deflate(gz, 10, gz.size() + 1), (std::pair<bool, uint64_t>{false, 0}));
  EXPECT_EQ(b.deflate(gz, 0, gz.size()), (std::pair<bool, uint64_t>{false, 0}));  // a header is no stream
  EXPECT_TRUE(b.segs.empty() && b.raw.empty() && b.plain.empty());
  EXPECT_EQ(b.count, 0u);
  EXPECT_EQ(b.done, 5u);
  EXPECT_EQ(b.pending, 5u);
  EXPECT_FALSE(b.nonempty);
  EXPECT_FALSE(b.into_parts(gz, gz.size()));
  // A walk that records nothing: a gzip whose only member is damaged.
  Bytes bad = gz;
  bad[10] = 0xFF;
  bad[11] = 0xFF;
  EXPECT_FALSE(deflate::open_with(bad, false, inner_codec()));
  // Two adjacent streams leave no copy between them.
  deflate::Builder two(0, false, budget);
  const Bytes raw1 = test::run_filter("python3 -c 'import sys,zlib; c=zlib.compressobj(6,8,-15); "
                                      "sys.stdout.buffer.write(c.compress(sys.stdin.buffer.read())+c.flush())'",
                                      test::text_bytes(5000, 11));
  Bytes joined = raw1;
  joined.insert(joined.end(), raw1.begin(), raw1.end());
  auto [t1, c1] = two.deflate(joined, 0, joined.size());
  ASSERT_TRUE(t1);
  auto [t2, c2] = two.deflate(joined, c1, joined.size());
  ASSERT_TRUE(t2);
  EXPECT_EQ(c1 + c2, joined.size());
  auto parts = two.into_parts(joined, joined.size());
  ASSERT_TRUE(parts);
  EXPECT_EQ(ops_of(opened_of(std::move(*parts))), (std::vector<uint8_t>{9, 9}));
}

TEST(DeflateWalk, SameResultForAnyWorkerCount) {
  const Bytes gz = make_gzip(test::text_bytes(30000, 12));
  std::vector<std::tuple<std::string, char, Bytes>> members;
  for (int i = 0; i < 6; ++i) members.emplace_back("m" + std::to_string(i), '0', make_gzip(test::text_bytes(5000 * (i + 1), 20 + i)));
  const Bytes tar = make_tar(members);
  const Bytes pdf = make_pdf(test::zlib_stream(test::text_bytes(20000, 13), 9),
                                 {{"\n", "abcd\n"}, {"\n", "abcd"}, {"\n", "ab"}});
  // A tar inside a lone gzip member: its members (gzip files in turn) are
  // rebuilt side by side one level down.
  const Bytes tar_gz = make_gzip(tar);
  const size_t saved = THREADS.load();
  for (const Bytes* in : {&tar, &pdf, &tar_gz}) {
    THREADS = 1;
    auto one = deflate::open_with(*in, false, inner_codec());
    THREADS = 8;
    auto eight = deflate::open_with(*in, false, inner_codec());
    ASSERT_TRUE(one && eight);
    EXPECT_EQ(one->recipe, eight->recipe);
    EXPECT_EQ(one->plain, eight->plain);
    for (const size_t workers : {size_t{1}, size_t{8}}) {
      THREADS = workers;
      EXPECT_EQ(deflate::close_kind_with(deflate::EnvelopeKind::DEF3, one->recipe, one->plain, {}, in->size()),
                std::optional<Bytes>(*in));
    }
  }
  THREADS = saved;
}

TEST(DeflateWalk, FeedGetsTheFirstStreamOnceDecoded) {
  // A gzip file hands on its first member's plain data, and nothing after it,
  // whether or not that data starts the opened form's plain data.
  const Bytes a = test::system_text(300000), b = test::text_bytes(20000, 30);
  Bytes two = make_gzip(a, "-9");
  const Bytes second = make_gzip(b);
  two.insert(two.end(), second.begin(), second.end());
  const Bytes tar_gz = make_gzip(make_tar({{"a.gz", '0', second}, {"b.txt", '0', a}}));
  for (const Bytes* in : std::initializer_list<const Bytes*>{&two, &tar_gz}) {
    std::vector<uint8_t> storage(8 << 20);
    deflate::PlainFeed feed(storage.data(), storage.size());
    const std::optional<deflate::Opened> opened = deflate::open(*in, inner_codec(), &feed);
    ASSERT_TRUE(opened);
    const std::span<const uint8_t> known = feed.wait_for(SIZE_MAX);
    const bool prefix = known.size() <= opened->plain.size() &&
                        std::equal(known.begin(), known.end(), opened->plain.begin());
    if (in == &two) {
      EXPECT_EQ(Bytes(known.begin(), known.end()), a);
      EXPECT_TRUE(prefix);
    } else {
      // The tar is opened further: the opened form holds its members instead.
      EXPECT_EQ(known.size(), test::run_filter("gzip -dc", tar_gz).size());
      EXPECT_FALSE(prefix);
    }
  }
}

TEST(DeflateWalk, CodingDuringTheOpeningGivesTheSameBytes) {
  // At max with several threads, a gzip file or PNG image of 192 KiB or more
  // has its first stream's plain data coded while the zlib model runs. The
  // bytes are those of the calling thread alone: for a stream whose plain
  // data starts the opened form's, a tar.gz holding a gzip file (the tar is
  // opened further, so the bytes handed on are not used), a gzip of random
  // bytes (kept as it stands) and a PNG whose IDAT data zlib made at level 9.
#ifdef VORL_SANITIZE
  const Bytes text = test::system_text(1000000);
  const std::vector<size_t> thread_counts = {0};
#else
  const Bytes text = test::system_text(3000000);
  const std::vector<size_t> thread_counts = {0, 3};
#endif
  const Bytes noise = test::random_bytes(300000, 7);
  std::vector<std::tuple<std::string, char, Bytes>> members = {
      {"noise", '0', noise}, {"a.gz", '0', make_gzip(Bytes(text.begin(), text.begin() + 100000))}};
  for (int i = 0; i < 3; ++i)
    members.emplace_back("m" + std::to_string(i), '0', Bytes(text.begin() + i * 150000, text.begin() + i * 150000 + 120000));
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"gzip", make_gzip(text, "-6")},
      {"tar.gz", make_gzip(make_tar(members), "-9")},
      {"random", make_gzip(noise, "-1")},
      {"png", make_png(test::zlib_stream(text, 9), 4)},
  };
  for (const auto& [name, in] : cases) {
    ASSERT_GE(in.size(), size_t{196608}) << name;
    const Bytes serial = test::same_max_coding_for_any_threads(in, name, thread_counts);
    const bool opened = serial.size() >= 8 && std::memcmp(serial.data(), "VORLDEF3", 8) == 0;
    EXPECT_EQ(opened, std::string(name) != "random") << name;
  }
}

// A stand-in coding of the input as it stands, shorter than any opened form.
void one_byte(std::span<const uint8_t>, std::vector<uint8_t>& out) { out.push_back(0x2A); }

TEST(DeflateWalk, OpeningGivesUpOnceTheInputAsItStandsIsShorter) {
  // A PNG image's one stream is settled: once its plain data, coded, is as
  // long as the input as it stands, so is the opened form, and the input as
  // it stands is kept without waiting for the opening. With the input's real
  // coding the opened form is shorter and kept. Both whatever the threads.
  const Bytes png = make_png(test::zlib_stream(test::system_text(600000), 9), 3);
  for (const size_t n : {size_t{0}, size_t{1}, size_t{3}}) {
    test::ThreadsScope threads(n);
    Bytes out = {7};
    const size_t before = deflate::openings_given_up_for_test();
    ASSERT_TRUE(deflate::wrap_streamed(png, out, compress_parallel_into_max, inner_codec(), MAX_PARALLEL_CHUNK,
                                       deflate::OPEN_AT_MAX, one_byte));
    EXPECT_EQ(out, (Bytes{7, 0x2A})) << n;
    EXPECT_EQ(deflate::openings_given_up_for_test(), before + 1) << n;
    // A gzip's stream is not settled (the member could be kept as it stands
    // while a later one opens): its opening runs to its end.
    out.clear();
    ASSERT_TRUE(deflate::wrap_streamed(make_gzip(test::system_text(600000)), out, compress_parallel_into_max,
                                       inner_codec(), MAX_PARALLEL_CHUNK, deflate::OPEN_AT_MAX, one_byte));
    EXPECT_EQ(out, Bytes{0x2A}) << n;
    EXPECT_EQ(deflate::openings_given_up_for_test(), before + 1) << n;
    out.clear();
    ASSERT_TRUE(deflate::wrap_streamed(png, out, compress_parallel_into_max, inner_codec(), MAX_PARALLEL_CHUNK));
    ASSERT_GE(out.size(), 8u);
    EXPECT_EQ(std::memcmp(out.data(), "VORLDEF3", 8), 0) << n;
    EXPECT_EQ(test::restore(out, png.size()), png) << n;
  }
}

// A gzip stream of `prefix` then n zero bytes made by zlib without holding
// the zeros.
Bytes make_gzip_zeros(uint64_t n, const Bytes& prefix = {}) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY), Z_OK);
  const Bytes zeros(1 << 20, 0);
  Bytes out, buf(1 << 16);
  if (!prefix.empty()) {
    z.next_in = const_cast<Bytef*>(prefix.data());
    z.avail_in = uInt(prefix.size());
    do {
      z.next_out = buf.data();
      z.avail_out = uInt(buf.size());
      EXPECT_EQ(::deflate(&z, Z_NO_FLUSH), Z_OK);
      out.insert(out.end(), buf.begin(), buf.end() - z.avail_out);
    } while (z.avail_in != 0);
  }
  for (uint64_t left = n;;) {
    const size_t take = size_t(std::min<uint64_t>(left, zeros.size()));
    z.next_in = const_cast<Bytef*>(zeros.data());
    z.avail_in = uInt(take);
    left -= take;
    const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    int rc;
    do {
      z.next_out = buf.data();
      z.avail_out = uInt(buf.size());
      rc = ::deflate(&z, flush);
      out.insert(out.end(), buf.begin(), buf.end() - z.avail_out);
    } while (z.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
    if (left == 0) break;
  }
  deflateEnd(&z);
  return out;
}

#ifndef VORL_SANITIZE
// 16 MiB of plain text is where the chunked engine path begins.
TEST(DeflateWalk, ChunkedThreshold) {
  const Bytes text = test::text_bytes(16777216, 14);
  for (size_t n : {size_t(16777215), size_t(16777216)}) {
    const Bytes z = test::zlib_stream(Bytes(text.begin(), text.begin() + n), 1);
    auto o = open_of(z, true);
    ASSERT_TRUE(o) << n;
    const auto ops = ops_of(*o);
    ASSERT_EQ(ops.size(), 3u);
    EXPECT_EQ(ops[1], n < 16777216 ? 1 : 7) << n;
    if (ops[1] != 7) continue;
    // The chunk table: its plain lengths must add up to the plain bytes.
    auto view = deflate::top_view(o->recipe, o->plain, z.size());
    auto segs = deflate::segments_with(*view, {});
    ASSERT_TRUE(segs);
    const deflate::Seg& s = (*segs)[1];
    ASSERT_GE(s.chunks.size(), 2u);
    auto again = deflate::recreate_chunked(s.chunks, s.plain, z.size());
    ASSERT_TRUE(again);
    EXPECT_TRUE(std::equal(again->begin(), again->end(), z.begin() + 2));
    // A start-bit byte above 7 is refused by no reader: its low three bits
    // are the bit.
    std::vector<deflate::ChunkEntry> high_bits = s.chunks;
    for (deflate::ChunkEntry& c : high_bits) c.start_bit = uint8_t(c.start_bit + 8);
    auto same = deflate::recreate_chunked(high_bits, s.plain, z.size());
    ASSERT_TRUE(same);
    EXPECT_TRUE(*same == *again);
    std::vector<deflate::ChunkEntry> short_table = s.chunks;
    short_table.back().plain_len -= 1;
    EXPECT_FALSE(deflate::recreate_chunked(short_table, s.plain, z.size()));
    EXPECT_FALSE(deflate::recreate_chunked({}, s.plain, z.size()));
    // One chunk covering everything re-creates without the parallel map (and
    // fails here: the first record holds only the first chunk's blocks).
    std::vector<deflate::ChunkEntry> one = {s.chunks[0]};
    one[0].plain_len = s.plain.size();
    EXPECT_FALSE(deflate::recreate_chunked(one, s.plain, z.size()));
  }
}

// Hostile but valid inputs to compression keep the compress side's bound:
// the opening decodes at most its level's opening_budget (counted by the
// opening itself), peak memory stays within 4 x the input plus 512 MiB
// (plus the level's working memory), and processor time within seconds.
// The floors are capped at 16 MiB, so that inputs a sixteenth of the
// full-sized worst cases reach the budget's end.
TEST(DeflateWalk, CompressionKeepsItsBound) {
  constexpr uint64_t MiB = uint64_t{1} << 20;
  const auto python = [](const std::string& body) { return test::run_filter("python3 -c '" + body + "'", Bytes()); };
  // 256 MiB of zeros in one gzip member of about 256 KB, and four such members.
  const Bytes zeros = make_gzip_zeros(256 * MiB);
  Bytes four;
  for (int i = 0; i < 4; ++i) four.insert(four.end(), zeros.begin(), zeros.end());
  // A zip of 16 zips of 16 zips of 16 MiB of zeros: 4 GiB in a few KB.
  const Bytes nested = python(
      "import io, sys, zipfile\n"
      "def z(items):\n"
      "  b = io.BytesIO()\n"
      "  with zipfile.ZipFile(b, \"w\", zipfile.ZIP_DEFLATED, compresslevel=9) as f:\n"
      "    for n, d in items: f.writestr(n, d)\n"
      "  return b.getvalue()\n"
      "inner = z([(\"zeros\", bytes(16 << 20))])\n"
      "mid = z([(\"i%d.zip\" % i, inner) for i in range(16)])\n"
      "sys.stdout.buffer.write(z([(\"m%d.zip\" % i, mid) for i in range(16)]))");
  // A zip of 16 members of 16 MiB of zeros each, opened side by side.
  const Bytes flat = python(
      "import io, sys, zipfile\n"
      "b = io.BytesIO()\n"
      "with zipfile.ZipFile(b, \"w\", zipfile.ZIP_DEFLATED, compresslevel=1) as f:\n"
      "  for i in range(16): f.writestr(\"m%d\" % i, bytes(16 << 20))\n"
      "sys.stdout.buffer.write(b.getvalue())");
  // A gzip of 100,000 stored blocks of one byte each (600 KB): 100 KB of
  // plain data, but each block weighs on the opening.
  Bytes stored = {0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 0xFF};
  Bytes plain;
  for (uint32_t i = 0; i < 100000; ++i) {
    plain.push_back(uint8_t(i * 7 + (i >> 10)));
    stored.insert(stored.end(), {uint8_t(i == 99999), 1, 0, 0xFE, 0xFF, plain.back()});
  }
  const uint32_t crc = uint32_t(crc32(0, plain.data(), uInt(plain.size())));
  for (const uint32_t v : {crc, uint32_t(plain.size())})
    for (int k = 0; k < 4; ++k) stored.push_back(uint8_t(v >> (8 * k)));
  // A gzip of literals only (zlib's Huffman-only strategy) over 16 MiB of two
  // letters, mostly one (2 MB): its plain data fits the budget, but its parse
  // holds 6 bytes of tokens a plain byte beside it, which do not.
  Bytes two(16 * MiB, 'a');
  for (size_t i = 0; i < two.size(); i += 97) two[i] = 'b';
  const Bytes literals = test::zlib_deflated(two, 9, 31, 8, Z_HUFFMAN_ONLY);

  // A Parquet file of 4,000 snappy pages of a few dozen bytes, each of
  // 2^26 dictionary indices of bit width 1 in 128 runs: a 64 MiB model
  // body a page, 256 GiB in all.
  const Bytes pages = [] {
    const test::HandPage page = test::index_runs_page(test::CODEC_SNAPPY, parquet::MAX_INDEX_VALUES, 128);
    return test::make_file({{test::CODEC_SNAPPY, std::vector<test::HandPage>(4000, page)}});
  }();
  struct Case {
    const char* name;
    const Bytes& input;
    uint32_t level;
    int threads;
    deflate::OpeningRule rule;
    uint64_t working;
  };
  const Case cases[] = {
      {"gzip of zeros", zeros, 3, 0, deflate::OPEN_AT_MAX, 64 * MiB},
      {"gzip of zeros", zeros, 5, 1, deflate::OPEN_AT_COLD, 512 * MiB},
      {"four members", four, 3, 1, deflate::OPEN_AT_MAX, 64 * MiB},
      {"nested zip bomb", nested, 3, 0, deflate::OPEN_AT_MAX, 64 * MiB},
      {"nested zip bomb", nested, 4, 1, deflate::OPEN_AT_ULTRA, 256 * MiB},
      {"flat zip", flat, 3, 0, deflate::OPEN_AT_MAX, 64 * MiB},
      {"stored blocks", stored, 3, 0, deflate::OPEN_AT_MAX, 64 * MiB},
      {"Parquet index pages", pages, 3, 0, deflate::OPEN_AT_MAX, 64 * MiB},
      {"Parquet index pages", pages, 5, 1, deflate::OPEN_AT_COLD, 512 * MiB},
      {"literals only", literals, 3, 1, deflate::OPEN_AT_MAX, 64 * MiB},
      {"literals only", literals, 3, 0, deflate::OPEN_AT_MAX, 64 * MiB},
  };
  for (const Case& c : cases) {
    ASSERT_GT(c.input.size(), 1000u) << c.name;
    test::run_capped(
        [&] {
          deflate::cap_opening_floor_for_test(16 * MiB);
          (void)reflate::most_parse_held_for_test();
          test::CostMeter meter;
          uint8_t* out = nullptr;
          size_t len = 0;
          const uint64_t n = c.input.size();
          ASSERT_EQ(vorl_compress2(c.input.data(), n, c.level, 0, c.threads, &out, &len), 0);
          const double cpu_s = meter.process_cpu_ms() / 1000;
          const double peak = meter.peak_growth_mib();
          // What the opening decoded: within the budget, which the plain data
          // of every kind here passes.
          const uint64_t decoded = deflate::last_opening_decoded_for_test();
          const uint64_t budget = deflate::opening_budget(n, c.rule);
          EXPECT_LE(decoded, budget) << c.name << " level " << c.level;
          // What a parse held at its end (its plain data and tokens): within
          // what its weight allows, twice the budget and the tokens' scratch.
          EXPECT_LE(reflate::most_parse_held_for_test(), 2 * (budget + TOKEN_SCRATCH)) << c.name << " level " << c.level;
          EXPECT_LT(peak, double(c.working + 4 * n + 64 * MiB) / double(MiB)) << c.name << " level " << c.level;
          EXPECT_LT(cpu_s, 5.0) << c.name << " level " << c.level;
          uint8_t* back = nullptr;
          size_t back_len = 0;
          ASSERT_EQ(vorl_decompress2(out, len, &back, &back_len), 0);
          EXPECT_TRUE(back_len == n && std::memcmp(back, c.input.data(), n) == 0) << c.name;
          vorl_free(out, len);
          vorl_free(back, back_len);
        },
        uint64_t{2} << 30);
  }
}

// Decompression bombs end quickly in a child with 4 GiB of address space,
// both when compressed at max and when restored.
TEST(DeflateWalk, BombsEndInSeconds) {
  const Bytes zeros = make_gzip_zeros(uint64_t{1} << 30);
  Bytes four = zeros;
  for (int i = 0; i < 3; ++i) four = make_gzip(four, "-9");
  Bytes pdf;
  put(pdf, "%PDF-1.4\n");
  const Bytes tiny = test::zlib_stream(test::bytes_of("BT (tiny) Tj ET"), 6);
  for (int i = 0; i < 10000; ++i) {
    put(pdf, std::to_string(i + 1) + " 0 obj\n<< /Filter /FlateDecode >>\nstream\n");
    pdf.insert(pdf.end(), tiny.begin(), tiny.end());
    put(pdf, "\nendstream\nendobj\n");
  }
  // A small tar.gz of eight tar.gz files, each a tar of 256 MiB of zeros:
  // 2 GiB inside about a megabyte.
  constexpr uint64_t inner_zeros = uint64_t{256} << 20;
  Bytes header(make_tar({{"zeros", '0', Bytes()}}));
  header.resize(512);
  char size[13];
  std::snprintf(size, sizeof size, "%011llo", static_cast<unsigned long long>(inner_zeros));
  std::copy_n(size, 11, header.begin() + 124);
  const Bytes inner = make_gzip_zeros(inner_zeros + 1024, header);
  std::vector<std::tuple<std::string, char, Bytes>> members;
  for (int i = 0; i < 8; ++i) members.emplace_back("z" + std::to_string(i) + ".tar.gz", '0', inner);
  const Bytes tgz = make_gzip(make_tar(members), "-9");
  for (const Bytes* bomb : {&zeros, const_cast<const Bytes*>(&four), const_cast<const Bytes*>(&pdf), &tgz}) {
    test::run_capped([&] {
      const double t0 = test::cpu_seconds();
      uint8_t* out = nullptr;
      size_t len = 0;
      ASSERT_EQ(vorl_compress2(bomb->data(), bomb->size(), 3, 0, 0, &out, &len), 0);
      uint8_t* back = nullptr;
      size_t back_len = 0;
      ASSERT_EQ(vorl_decompress2(out, len, &back, &back_len), 0);
      EXPECT_TRUE(back_len == bomb->size() && std::memcmp(back, bomb->data(), back_len) == 0);
      vorl_free(out, len);
      vorl_free(back, back_len);
      EXPECT_LT(test::cpu_seconds() - t0, 60.0);
    });
  }
}
#endif

// Ordinary containers whose plain data passes 2 x their length plus a floor,
// the most openings used to decode: a gzip -6 of access-log lines (64
// clients, 40 paths) opens under the max and ultra rules, within their 32
// and 16 decoded bytes an input byte, and a gzip -6 of text under cold's 8.
// The floors are cut to 256 KiB so that a few MB show it; gzips of zeros
// (ratio 1000) stay declined under every level's own rule.
TEST(DeflateWalk, OrdinaryContainersOpenWithinTheirLevelsMultiple) {
  constexpr uint64_t KiB = 1024, MiB = KiB * KiB;
  std::string log;
  uint32_t seed = 86;
  const auto next = [&](uint32_t n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % n;
  };
  for (uint32_t t = 0; log.size() < 6 * MiB; t += next(3)) {
    const uint32_t client = next(64), path = next(40);
    char line[200];
    std::snprintf(line, sizeof line,
                  "10.%u.%u.%u - - [18/Dec/2026:%02u:%02u:%02u +0000] \"GET /shop/item%u.html HTTP/1.1\" %s %u \"-\" "
                  "\"agent-%u\"\n",
                  client * 7 % 13, client * 5, client, t / 3600 % 24, t / 60 % 60, t % 60, path,
                  next(8) == 0 ? "304" : "200", 1000 + path * 733, client % 4);
    log += line;
  }
  const Bytes text = test::system_text(MiB);
  const Bytes logs = make_gzip(Bytes(log.begin(), log.end()), "-6"), texts = make_gzip(text, "-6");
  struct Floor {
    Floor() { deflate::cap_opening_floor_for_test(256 * KiB, UINT64_MAX); }
    ~Floor() { deflate::cap_opening_floor_for_test(UINT64_MAX); }
  };
  {
    const Floor floor;
    for (const auto& [name, gz, plain, rule] :
         {std::tuple{"log at max", &logs, log.size(), deflate::OPEN_AT_MAX},
          std::tuple{"log at ultra", &logs, log.size(), deflate::OPEN_AT_ULTRA},
          std::tuple{"text at cold", &texts, text.size(), deflate::OPEN_AT_COLD}}) {
      ASSERT_GT(plain, 2 * gz->size() + 256 * KiB) << name;
      bool spent = true;
      const auto o = deflate::open_within(*gz, false, inner_codec(), deflate::opening_budget(gz->size(), rule), spent);
      ASSERT_TRUE(o.has_value()) << name;
      EXPECT_FALSE(spent) << name;
      EXPECT_GE(o->plain.size(), plain) << name;
    }
    // Cold's multiple does not reach the log's ratio: past it, declined.
    bool spent = false;
    EXPECT_FALSE(deflate::open_within(logs, false, inner_codec(), deflate::opening_budget(logs.size(), deflate::OPEN_AT_COLD), spent));
    EXPECT_TRUE(spent);
  }
  const Bytes zeros = make_gzip_zeros(256 * MiB);
  for (const deflate::OpeningRule rule : {deflate::OPEN_AT_MAX, deflate::OPEN_AT_ULTRA, deflate::OPEN_AT_COLD}) {
    bool spent = false;
    EXPECT_FALSE(deflate::open_within(zeros, false, inner_codec(), deflate::opening_budget(zeros.size(), rule), spent));
    EXPECT_TRUE(spent);
  }
}

TEST(DeflateWalk, BudgetSpentGivesNothing) {
  constexpr uint64_t MiB = uint64_t{1} << 20;
  // Accepted: 200 x the input, 256 MiB to 16 GiB. Compressing: the level's
  // multiple of the input plus its floor, within 2 x the input plus its room
  // and what is accepted.
  EXPECT_EQ(deflate::acceptance_budget(1000), 256 * MiB);
  EXPECT_EQ(deflate::acceptance_budget(uint64_t{1} << 40), uint64_t{16} << 30);
  EXPECT_EQ(deflate::opening_budget(1000, deflate::OPEN_AT_MAX), 32000 + 128 * MiB);
  EXPECT_EQ(deflate::opening_budget(1000, deflate::OPEN_AT_ULTRA), 16000 + 32 * MiB);
  EXPECT_EQ(deflate::opening_budget(1000, deflate::OPEN_AT_COLD), 8000 + 8 * MiB);
  EXPECT_EQ(deflate::opening_budget(1000, deflate::OPEN_FOR_DELTA), 2000 + 128 * MiB);
  EXPECT_EQ(deflate::opening_budget(4 * MiB, deflate::OPEN_AT_MAX), 256 * MiB);
  EXPECT_EQ(deflate::opening_budget(4 * MiB, deflate::OPEN_AT_ULTRA), 96 * MiB);
  EXPECT_EQ(deflate::opening_budget(4 * MiB, deflate::OPEN_AT_COLD), 40 * MiB);
  EXPECT_EQ(deflate::opening_budget(16 * MiB, deflate::OPEN_AT_COLD), 96 * MiB);
  EXPECT_EQ(deflate::opening_budget(100 * MiB, deflate::OPEN_AT_MAX), 456 * MiB);
  EXPECT_EQ(deflate::opening_budget(100 * MiB, deflate::OPEN_AT_ULTRA), 392 * MiB);
  EXPECT_EQ(deflate::opening_budget(uint64_t{1} << 40, deflate::OPEN_AT_MAX), uint64_t{16} << 30);
  EXPECT_EQ(deflate::opening_budget(UINT64_MAX / 2, deflate::OPEN_AT_COLD), uint64_t{16} << 30);

  // No decoder is given more than what is left, and only a decoder cut
  // short by the budget spends it.
  deflate::Budget budget(256 * MiB, inner_codec());
  budget.lease(300 * MiB).charge(200 * MiB);
  {
    deflate::Budget::Lease own = budget.lease(56 * MiB);
    EXPECT_EQ(own.limit(), 56 * MiB);
    EXPECT_FALSE(own.widen());  // its own limit: no verdict
    EXPECT_FALSE(budget.spent());
  }
  deflate::Budget::Lease rest = budget.lease(256 * MiB);
  EXPECT_EQ(rest.limit(), 56 * MiB);
  EXPECT_FALSE(rest.widen());
  EXPECT_TRUE(budget.spent());
  EXPECT_EQ(budget.lease(100).limit(), 0u);
}

TEST(DeflateWalk, BudgetLeasesSideBySide) {
  // Units side by side first get an eighth of the total each, and the
  // decoders in flight never hold more than is left; a stream that runs past
  // its share decodes again alone with everything that is left.
  deflate::Budget budget(800, inner_codec());
  const deflate::Budget::Parallel side_by_side(budget);
  deflate::Budget::Lease a = budget.lease(1000);
  EXPECT_EQ(a.limit(), 100u);
  std::atomic<uint64_t> second{0};
  std::thread other([&] {
    deflate::Budget::Lease b = budget.lease(1000);
    second = b.limit();
    ASSERT_TRUE(b.widen());  // waits until `a` has gone
    second = b.limit();
    b.charge(500);
  });
  while (second.load() == 0) std::this_thread::yield();
  EXPECT_EQ(second.load(), 100u);
  a.charge(100);
  other.join();
  EXPECT_EQ(second.load(), 700u);
  EXPECT_EQ(budget.used(), 600u);
  EXPECT_FALSE(budget.spent());
}

// A gzip of gzips whose inner levels together pass the budget: the opening
// gives nothing rather than a part of it. About 25 s of modelling 140 MiB of
// zeros, so it runs on demand only.
TEST(DeflateWalk, DISABLED_BudgetAcrossMembers) {
  const Bytes inner = make_gzip(make_gzip_zeros(uint64_t{140} << 20), "-9");
  Bytes two = inner;
  two.insert(two.end(), inner.begin(), inner.end());
  EXPECT_TRUE(deflate::open_with(inner, false, inner_codec()));
  EXPECT_FALSE(deflate::open_with(two, false, inner_codec()));
}

}  // namespace vorl::deflate_walk_test
