// The segment recipe: every op's fields and bytes on hand-made segments, the
// bounds of the three streams, nesting, and the production of each segment.
#include <gtest/gtest.h>
#include <snappy-c.h>
#include <zlib.h>
#include <zstd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "deflate/envelope.h"
#include "deflate/recipe.h"
#include "deflate/recipe_stream.h"
#include "lib/dispatch.h"
#include "lib/max.h"
#include "record/varint.h"
#include "resnappy.h"
#include "rezstd/mod.h"
#include "trevane/stream_processor.h"
#include "util/testutil.h"

namespace vorl::deflate_recipe_test {

using test::Bytes;

// A raw deflate stream of the data made by zlib.
Bytes zlib_raw(const Bytes& data, int level) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  Bytes out(deflateBound(&z, data.size()) + 16);
  z.next_in = const_cast<uint8_t*>(data.data());
  z.avail_in = uInt(data.size());
  z.next_out = out.data();
  z.avail_out = uInt(out.size());
  EXPECT_EQ(::deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// The engine's record of a deflate stream and the stream's plain text.
struct EngineRecord {
  Bytes record;
  Bytes plain;
  uint64_t stream_len = 0;
};

EngineRecord engine_record(const Bytes& stream) {
  auto r = trevane::trevane_whole_deflate_stream(stream, trevane::TrevaneConfig::for_stream(stream.size()));
  EXPECT_TRUE(r.ok());
  if (!r.ok()) return {};
  const auto& [res, text] = r.value();
  auto t = text.text();
  return EngineRecord{res.record, Bytes(t.begin(), t.end()), res.compressed_size};
}

Bytes varints(std::initializer_list<uint64_t> values) {
  Bytes out;
  for (uint64_t v : values) record::put_varint(out, v);
  return out;
}

void append(Bytes& to, const Bytes& more) { to.insert(to.end(), more.begin(), more.end()); }

// A nested level header with its segment stream.
Bytes nested_level(uint64_t count, const Bytes& segs, uint64_t plain_len, uint64_t raw_len) {
  Bytes out = varints({count, segs.size()});
  append(out, segs);
  append(out, varints({plain_len, raw_len}));
  return out;
}

// Closes a top-level recipe of n segments over the plain and raw streams.
std::optional<Bytes> close_top(uint64_t n, const Bytes& segs, const Bytes& plain, const Bytes& raw,
                               const Bytes& base = {}, uint64_t cap = uint64_t(1) << 40) {
  Bytes recipe = varints({n, plain.size()});
  append(recipe, segs);
  Bytes data = plain;
  append(data, raw);
  return deflate::close_kind_with(deflate::EnvelopeKind::DEF3, recipe, data, base, cap);
}

Bytes iota_bytes(size_t n, uint8_t from) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(from + i * 7);
  return b;
}

struct Case {
  std::string name;
  uint64_t n;
  Bytes segs, plain, raw, base;
  std::optional<Bytes> want;
};

TEST(DeflateRecipe, EachOpClosesToItsBytes) {
  const Bytes text = test::text_bytes(3000, 5);
  const Bytes stream = zlib_raw(text, 6);
  const EngineRecord er = engine_record(stream);
  ASSERT_EQ(er.plain, text);
  const Bytes hello = test::bytes_of("hello, nested level");
  const Bytes base = iota_bytes(100, 3);
  const Bytes planes = test::bytes_of("aaabbb");
  const Bytes ten = iota_bytes(10, 11);

  // PNG: zlib header, the engine's stream, Adler-32, cut into IDAT chunks.
  const Bytes zhead = {0x78, 0x9C};
  const uint32_t a = uint32_t(adler32(1, text.data(), uInt(text.size())));
  const Bytes adler = {uint8_t(a >> 24), uint8_t(a >> 16), uint8_t(a >> 8), uint8_t(a)};
  Bytes zdata = zhead;
  append(zdata, stream);
  append(zdata, adler);
  const uint64_t first = 10, second = zdata.size() - 10;
  Bytes png = {0, 0, 0, 10, 'I', 'D', 'A', 'T'};
  png.insert(png.end(), zdata.begin(), zdata.begin() + 10);
  append(png, test::bytes_of("CRC1"));
  png.insert(png.end(), {uint8_t(second >> 24), uint8_t(second >> 16), uint8_t(second >> 8), uint8_t(second)});
  append(png, test::bytes_of("IDAT"));
  png.insert(png.end(), zdata.begin() + 10, zdata.end());
  append(png, test::bytes_of("CRC2"));
  auto op2 = [&](std::initializer_list<uint64_t> lens) {
    Bytes s = {2, 0x78, 0x9C};
    append(s, varints({er.record.size(), text.size()}));
    append(s, adler);
    record::put_varint(s, lens.size());
    int k = 0;
    for (uint64_t l : lens) {
      record::put_varint(s, l);
      append(s, test::bytes_of(++k == 1 ? "CRC1" : "CRC2"));
    }
    return s;
  };

  Bytes op5 = {5};
  append(op5, varints({er.record.size()}));
  append(op5, nested_level(1, varints({0, text.size()}), 0, text.size()));
  Bytes op5_raw = er.record;
  append(op5_raw, text);
  Bytes op6 = {6};
  append(op6, nested_level(1, varints({0, hello.size()}), 0, hello.size()));
  Bytes op17 = {17, 0x01};
  append(op17, nested_level(1, varints({0, hello.size()}), 0, hello.size()));
  Bytes op19_nested = {6};
  append(op19_nested, nested_level(1, Bytes{19, 1, 1, 0}, 1, 0));
  Bytes op19_nested_empty = {6};
  append(op19_nested_empty, nested_level(1, Bytes{19, 1, 0, 0}, 0, 0));
  Bytes xored(10);
  for (size_t i = 0; i < 10; ++i) xored[i] = ten[i] ^ base[90 + i];
  // Snappy row 4 is hash bits 14, hash variant 2; zstd row 17 is generation
  // 0, level 3, streaming, and 0x80 adds the content checksum.
  const Bytes snappy4 = resnappy::compress(text, 14, 2);
  const Bytes zstd17 = rezstd::compress(text, rezstd::Build{1, 0, 3, 1});
  const Bytes zstd1 = rezstd::compress(hello, rezstd::Build{0, 2, 3, 0});

  Bytes op1 = {1};
  append(op1, varints({er.record.size(), text.size()}));
  Bytes two_ops = {0, 3};
  append(two_ops, op1);
  Bytes abc_then_text = test::bytes_of("abc");
  append(abc_then_text, stream);

  const std::vector<Case> cases = {
      {"empty", 0, {}, {}, {}, {}, Bytes{}},
      {"stray segment byte", 0, {0}, {}, {}, {}, std::nullopt},
      {"stray plain byte", 0, {}, {1}, {}, {}, std::nullopt},
      {"stray raw byte", 0, {}, {}, {1}, {}, std::nullopt},
      {"op 0", 1, {0, 3}, {}, test::bytes_of("abc"), {}, test::bytes_of("abc")},
      {"raw byte left", 1, {0, 3}, {}, test::bytes_of("abcd"), {}, std::nullopt},
      {"op 0 past raw", 1, {0, 4}, {}, test::bytes_of("abc"), {}, std::nullopt},
      {"count past segments", 2, {0, 3}, {}, test::bytes_of("abc"), {}, std::nullopt},
      {"op 1", 1, op1, text, er.record, {}, stream},
      {"ops 0 and 1 in parallel", 2, two_ops, text, [&] {
         Bytes r = test::bytes_of("abc");
         append(r, er.record);
         return r;
       }(), {}, abc_then_text},
      {"op 2", 1, op2({first, second}), text, er.record, {}, png},
      {"op 2 one byte short", 1, op2({first, second - 1}), text, er.record, {}, std::nullopt},
      {"op 2 one byte long", 1, op2({first, second + 1}), text, er.record, {}, std::nullopt},
      {"op 2 no chunks", 1, op2({}), text, er.record, {}, std::nullopt},
      {"op 5", 1, op5, {}, op5_raw, {}, stream},
      {"op 6", 1, op6, {}, hello, {}, hello},
      {"op 13 row 4", 1, {13, 4, uint8_t((text.size() & 0x7F) | 0x80), uint8_t(text.size() >> 7)}, text, {}, {}, snappy4},
      {"op 13 row 5", 1, {13, 5, uint8_t((text.size() & 0x7F) | 0x80), uint8_t(text.size() >> 7)}, text, {}, {}, std::nullopt},
      {"op 15 0x91", 1, {15, 0x91, uint8_t((text.size() & 0x7F) | 0x80), uint8_t(text.size() >> 7)}, text, {}, {}, zstd17},
      {"op 15 0x12", 1, {15, 0x12, uint8_t((text.size() & 0x7F) | 0x80), uint8_t(text.size() >> 7)}, text, {}, {}, std::nullopt},
      {"op 17", 1, op17, {}, hello, {}, zstd1},
      {"op 18", 1, {18, 2, 6}, planes, {}, {}, test::bytes_of("ababab")},
      {"op 18 width 0", 1, {18, 0, 6}, planes, {}, {}, std::nullopt},
      {"op 19 off 90", 1, {19, 1, 10, 90}, ten, {}, base, xored},
      {"op 19 off 91", 1, {19, 1, 10, 91}, ten, {}, base, std::nullopt},
      {"op 19 without base", 1, {19, 1, 10, 0}, ten, {}, {}, std::nullopt},
      {"op 19 nested n 1", 1, op19_nested, {7}, {}, base, std::nullopt},
      {"op 19 nested n 0", 1, op19_nested_empty, {}, {}, base, Bytes{}},
      {"op 20", 1, {20}, {}, {}, {}, std::nullopt},
      {"op 20 after op 0", 2, {0, 1, 20}, {}, {9}, {}, std::nullopt},
      {"op 255", 1, {255}, {}, {}, {}, std::nullopt},
      {"op 13 without its byte", 1, {13}, {}, {}, {}, std::nullopt},
      {"op 2 without its header", 1, {2, 0x78}, {}, {}, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = close_top(c.n, c.segs, c.plain, c.raw, c.base);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(*got, *c.want) << c.name;
    }
  }
  // The frames and blocks are what the real decoders read back.
  Bytes unz(text.size());
  EXPECT_EQ(ZSTD_decompress(unz.data(), unz.size(), zstd17.data(), zstd17.size()), text.size());
  EXPECT_EQ(unz, text);
  EXPECT_TRUE(zstd17[4] & 0x04);  // content checksum flag
  size_t unsnappy = text.size();
  EXPECT_EQ(snappy_uncompress(reinterpret_cast<const char*>(snappy4.data()), snappy4.size(),
                              reinterpret_cast<char*>(unz.data()), &unsnappy),
            SNAPPY_OK);
  EXPECT_EQ(unz, text);
}

TEST(DeflateRecipe, FieldsOfEveryLayout) {
  struct FieldCase {
    uint8_t op;
    Bytes segs;  // after the op byte
    size_t plain, raw;
    // Expected slice lengths: record, plain, raw, jpeg; counts of chunks and
    // IDAT entries; nested plain and raw lengths; the byte field.
    size_t record_len, plain_len, raw_len, jpeg_len, chunks, idat, nested_plain, nested_raw;
    uint8_t field;
    uint64_t weight;
  };
  Bytes nested1 = nested_level(1, Bytes{0, 1}, 0, 1);
  auto with = [](Bytes head, const Bytes& tail) {
    append(head, tail);
    return head;
  };
  const std::vector<FieldCase> cases = {
      {0, {4}, 0, 4, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0},
      {1, {3, 5}, 5, 3, 3, 5, 0, 0, 0, 0, 0, 0, 0, 5},
      {2, {0x78, 0x01, 3, 5, 1, 2, 3, 4, 1, 9, 'c', 'r', 'c', '!'}, 5, 3, 3, 5, 0, 0, 0, 1, 0, 0, 0, 5},
      {3, {6}, 0, 6, 0, 0, 6, 0, 0, 0, 0, 0, 0, 0},
      {4, {3, 5}, 0, 8, 3, 0, 0, 5, 0, 0, 0, 0, 0, 0},
      {5, with({2}, nested1), 0, 3, 2, 0, 0, 0, 0, 0, 0, 1, 0, 0},
      {6, nested1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0},
      {7, {2, 5, 3, 0xFF, 1, 2, 3, 6}, 6, 5, 0, 6, 0, 0, 2, 0, 0, 0, 0, 6},
      {8, with({1, 4, 2, 1}, nested1), 0, 3, 0, 0, 0, 0, 1, 0, 0, 1, 0, 0},
      {9, {3, 5}, 5, 3, 3, 5, 0, 0, 0, 0, 0, 0, 0, 5},
      {10, with({2}, nested1), 0, 3, 2, 0, 0, 0, 0, 0, 0, 1, 0, 0},
      {11, {0x78, 0x01, 3, 5, 1, 2, 3, 4, 0}, 5, 3, 3, 5, 0, 0, 0, 0, 0, 0, 0, 5},
      {12, {3, 5}, 0, 8, 3, 0, 0, 5, 0, 0, 0, 0, 0, 0},
      {13, {4, 7}, 7, 0, 0, 7, 0, 0, 0, 0, 0, 0, 4, 7},
      {14, {3, 2, 4}, 4, 2, 0, 4, 2, 0, 0, 0, 0, 0, 3, 4},
      {15, {0x91, 7}, 7, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0x91, 7},
      {16, {0x80, 2, 4}, 4, 2, 0, 4, 2, 0, 0, 0, 0, 0, 0x80, 4},
      {17, with({3}, nested_level(1, Bytes{18, 1, 2}, 2, 0)), 2, 0, 0, 0, 0, 0, 0, 0, 2, 0, 3, 2},
      {18, {2, 8}, 8, 0, 0, 8, 0, 0, 0, 0, 0, 0, 2, 8},
      {19, {4, 8, 0}, 8, 0, 0, 8, 0, 0, 0, 0, 0, 0, 4, 8},
  };
  const Bytes base(8, 1);
  for (const FieldCase& c : cases) {
    Bytes segs = {c.op};
    append(segs, c.segs);
    const Bytes plain(c.plain, 'p'), raw(c.raw, 'r');
    deflate::RecipeView view;
    view.count = 1;
    view.segs = segs;
    view.plain = plain;
    view.raw = raw;
    auto parsed = deflate::segments_with(view, base);
    ASSERT_TRUE(parsed) << int(c.op);
    ASSERT_EQ(parsed->size(), 1u);
    const deflate::Seg& s = (*parsed)[0];
    EXPECT_EQ(s.op, c.op);
    EXPECT_EQ(s.record.size(), c.record_len) << int(c.op);
    EXPECT_EQ(s.plain.size(), c.plain_len) << int(c.op);
    EXPECT_EQ(s.raw.size(), c.raw_len) << int(c.op);
    EXPECT_EQ(s.jpeg.size(), c.jpeg_len) << int(c.op);
    EXPECT_EQ(s.chunks.size(), c.chunks) << int(c.op);
    EXPECT_EQ(s.idat.size(), c.idat) << int(c.op);
    EXPECT_EQ(s.nested.plain.size(), c.nested_plain) << int(c.op);
    EXPECT_EQ(s.nested.raw.size(), c.nested_raw) << int(c.op);
    EXPECT_EQ(s.field, c.field) << int(c.op);
    EXPECT_EQ(s.plain_weight(), c.weight) << int(c.op);
    // Every layout fails once its segment stream is one byte short.
    view.segs = std::span<const uint8_t>(segs).first(segs.size() - 1);
    EXPECT_FALSE(deflate::segments_with(view, base)) << int(c.op);
  }
  // Chunk tables: records in chunk order from the raw stream; any start-bit
  // byte is taken as stored.
  Bytes t = {7, 2, 5, 3, 0xFF, 1, 2, 3, 6};
  const Bytes raw = test::bytes_of("ABCDE"), plain(6, 'p');
  deflate::RecipeView v{1, t, plain, raw};
  auto s = deflate::segments_with(v, {});
  ASSERT_TRUE(s);
  const auto& ch = (*s)[0].chunks;
  EXPECT_EQ(ch[0].plain_len, 5u);
  EXPECT_EQ(ch[0].start_bit, 0xFF);
  EXPECT_EQ(Bytes(ch[0].record.begin(), ch[0].record.end()), test::bytes_of("ABC"));
  EXPECT_EQ(ch[1].plain_len, 1u);
  EXPECT_EQ(ch[1].start_bit, 3);
  EXPECT_EQ(Bytes(ch[1].record.begin(), ch[1].record.end()), test::bytes_of("DE"));
}

TEST(DeflateRecipe, NestedLevels) {
  // A nested plain length past the enclosing plain stream fails the parse.
  Bytes past = {6};
  append(past, nested_level(1, Bytes{18, 1, 3}, 3, 0));
  deflate::RecipeView v;
  v.count = 1;
  v.segs = past;
  const Bytes two(2, 'x');
  v.plain = two;
  EXPECT_FALSE(deflate::segments_with(v, {}));
  // A nested level that leaves a byte parses and then fails its production.
  Bytes left = {6};
  append(left, nested_level(1, Bytes{0, 1}, 0, 2));
  const Bytes raw = test::bytes_of("ab");
  deflate::RecipeView w{1, left, {}, raw};
  auto segs = deflate::segments_with(w, {});
  ASSERT_TRUE(segs);
  EXPECT_FALSE(deflate::produce((*segs)[0]));

  // Sixteen levels below the top close; seventeen are refused.
  auto chain = [&](int depth) {
    Bytes level = {0, 1};
    for (int d = 0; d < depth; ++d) {
      Bytes outer = {6};
      append(outer, nested_level(1, level, 0, 1));
      level = outer;
    }
    return level;
  };
  EXPECT_EQ(close_top(1, chain(16), {}, {'z'}), Bytes{'z'});
  EXPECT_FALSE(close_top(1, chain(17), {}, {'z'}));

  // A long chain is refused without walking it: 100,000 levels in about
  // 1 MiB of recipe.
  std::vector<uint64_t> lens = {2};
  while (lens.size() <= 100000) {
    const uint64_t below = lens.back();
    lens.push_back(2 + varints({below}).size() + below + 2);
  }
  Bytes deep;
  for (size_t k = lens.size() - 1; k >= 1; --k) {
    deep.push_back(6);
    append(deep, varints({1, lens[k - 1]}));
  }
  append(deep, Bytes{0, 1});
  for (size_t k = 1; k < lens.size(); ++k) append(deep, Bytes{0, 1});
  EXPECT_EQ(deep.size(), lens.back());
  const double start = test::cpu_seconds();
  EXPECT_FALSE(close_top(1, deep, {}, {'z'}));
  EXPECT_LT(test::cpu_seconds() - start, 0.5);
}

TEST(DeflateRecipe, CountsReserveNoMoreThanTheStreamHolds) {
  // Counts near 2^63 and 2^21 fail on the bytes they lack, without first
  // setting aside room for them.
  for (uint64_t count : {uint64_t(1) << 63, uint64_t(1) << 21, uint64_t(70000)}) {
    Bytes seg = varints({count});
    EXPECT_FALSE(close_top(count, Bytes{0, 0}, {}, {})) << count;
    Bytes chunks = {7};
    append(chunks, seg);
    EXPECT_FALSE(close_top(1, chunks, {}, {})) << count;
    Bytes idat = {2, 0x78, 0x01, 0, 0, 1, 2, 3, 4};
    append(idat, seg);
    EXPECT_FALSE(close_top(1, idat, {}, {})) << count;
  }
}

TEST(DeflateRecipe, RestoredLengthCapsEverySegment) {
  const Bytes hello = test::bytes_of("hello");
  EXPECT_EQ(close_top(1, {0, 5}, {}, hello, {}, 5), hello);
  EXPECT_FALSE(close_top(1, {0, 5}, {}, hello, {}, 4));
  EXPECT_FALSE(close_top(2, {0, 3, 0, 2}, {}, hello, {}, 4));
  Bytes op6 = {6};
  append(op6, nested_level(1, Bytes{0, 5}, 0, 5));
  EXPECT_FALSE(close_top(1, op6, {}, hello, {}, 4));
}

TEST(DeflateRecipe, PngChunks) {
  const Bytes head = {0x78, 0x01}, body = test::bytes_of("xyz"), adler = {1, 2, 3, 4};
  const Bytes crc = test::bytes_of("CRC!");
  std::vector<deflate::IdatEntry> one = {{9, crc}};
  auto got = deflate::png_chunks(head, body, adler, one);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (Bytes{0, 0, 0, 9, 'I', 'D', 'A', 'T', 0x78, 0x01, 'x', 'y', 'z', 1, 2, 3, 4, 'C', 'R', 'C', '!'}));
  std::vector<deflate::IdatEntry> zero_then_all = {{0, crc}, {9, crc}};
  auto z = deflate::png_chunks(head, body, adler, zero_then_all);
  ASSERT_TRUE(z);
  EXPECT_EQ(z->size(), 12u + 21u);
  EXPECT_FALSE(deflate::png_chunks(head, body, adler, std::vector<deflate::IdatEntry>{{8, crc}}));
  EXPECT_FALSE(deflate::png_chunks(head, body, adler, std::vector<deflate::IdatEntry>{{10, crc}}));
  EXPECT_FALSE(deflate::png_chunks(head, body, adler, {}));
}

// A recipe stored as a block stream is decoded in an 8 MiB window as its
// walk reaches it: the same bytes as the whole stream decoded at once, while
// the walk lets go of what is behind it and other block streams are decoded
// on the thread between two reaches; a match reaching further back than the
// window before its block is refused, although the block stream decodes.
TEST(DeflateRecipe, StreamedRecipeWindow) {
  // 12 MiB of text coded by the recipes' writer (max level, no long
  // matches), read through a cursor 1 KiB at a time, letting go as it goes.
  const Bytes text = test::system_text(12 << 20);
  Bytes coded;
  compress_max_from(text, 0, 0, false, false, coded);
  auto stream = deflate::RecipeStream::open(coded, text.size());
  ASSERT_TRUE(stream.ok());
  deflate::RecipeCursor cur(**stream, 0, (*stream)->total());
  const Bytes other = test::compress(test::text_bytes(600000, 3));
  size_t at = 0, held = 0;
  while (at < text.size()) {
    (*stream)->release(at);
    const size_t n = std::min<size_t>(1024, text.size() - at);
    auto got = cur.take(n);
    ASSERT_TRUE(got) << at;
    ASSERT_TRUE(std::equal(got->begin(), got->end(), text.begin() + ptrdiff_t(at))) << at;
    held = std::max(held, (*stream)->have().size());
    at += n;
    // Another stream on the thread, with kept tables of its own.
    if (at % (3 << 20) == 0) {
      ASSERT_TRUE(decompress(other).ok());
    }
  }
  EXPECT_TRUE((*stream)->finish());
  EXPECT_LT(held, size_t(10) << 20);

  // 256 KiB of random bytes, two pairs of random runs (repeats that the long
  // match finder looks for before it keeps looking), then the first 256 KiB
  // again, 9.25 MiB on: max_long's long matches reach back past the window.
  const Bytes head = test::random_bytes(256 << 10, 5), q = test::random_bytes(2 << 20, 6),
              w = test::random_bytes(5 << 19, 7);
  Bytes far = head;
  for (const Bytes* run : {&q, &q, &w, &w}) far.insert(far.end(), run->begin(), run->end());
  far.insert(far.end(), head.begin(), head.end());
  Bytes long_coded;
  compress_max_from(far, 0, 0, false, true, long_coded);
  auto whole = decompress_blocks_at_most(long_coded, far.size());
  ASSERT_TRUE(whole.ok());
  ASSERT_EQ(*whole, far);
  ASSERT_LT(long_coded.size(), far.size());
  auto windowed = deflate::RecipeStream::open(long_coded, far.size());
  ASSERT_TRUE(windowed.ok());
  EXPECT_FALSE((*windowed)->reach((*windowed)->total()));
  EXPECT_TRUE((*windowed)->broken());
}

// A chunk table: every chunk but the last takes at least 1 MiB of plain
// bytes, and the chunks share out exactly the segment's plain bytes; the walk
// before decoding and the close refuse any other table.
TEST(DeflateRecipe, ChunkTablesOfShortChunks) {
  auto table = [](std::initializer_list<uint64_t> plain_lens, uint64_t p) {
    Bytes r;
    record::put_varint(r, 1);
    record::put_varint(r, p);
    r.push_back(deflate::OP_CHUNKED);
    record::put_varint(r, plain_lens.size());
    for (uint64_t len : plain_lens) {
      record::put_varint(r, len);
      record::put_varint(r, 0);
      r.push_back(0);
    }
    record::put_varint(r, p);
    return r;
  };
  const uint64_t mib = uint64_t(1) << 20;
  EXPECT_TRUE(deflate::plain_need(table({mib, 1}, mib + 1)));
  EXPECT_TRUE(deflate::plain_need(table({5}, 5)));
  EXPECT_FALSE(deflate::plain_need(table({mib - 1, 2}, mib + 1)));
  EXPECT_FALSE(deflate::plain_need(table({1, 1, 1}, 3)));
  EXPECT_FALSE(deflate::plain_need(table({mib, 1}, mib + 2)));
  const Bytes plain(mib + 1, 'a');
  EXPECT_FALSE(
      deflate::close_kind_with(deflate::EnvelopeKind::DEF3, table({mib - 1, 2}, mib + 1), plain, {}, UINT64_MAX));
  EXPECT_FALSE(
      deflate::close_kind_with(deflate::EnvelopeKind::DEF3, table({1, 1, 1}, 3), Bytes(3, 'a'), {}, UINT64_MAX));
  EXPECT_FALSE(deflate::recreate_chunked(std::vector<deflate::ChunkEntry>{{{}, mib - 1, 0}, {{}, 2, 0}}, plain, UINT64_MAX));
}

// The plain data a recipe asks for, against what a writer decodes for a
// container of the recorded length L: the whole less page models within
// 2 x (L + min(16 GiB, max(256 MiB, 200 x L))), one top-level stream within
// min(8 GiB, max(256 MiB, 200 x L)), all of it within 8 GiB. Exact figures
// at each edge.
TEST(DeflateRecipe, PlainDataWithinWhatAWriterDecodes) {
  constexpr uint64_t MIB = uint64_t(1) << 20, GIB = MIB << 10;
  EXPECT_EQ(deflate::recreated_plain_cap(0), 512 * MIB);
  EXPECT_EQ(deflate::recreated_plain_cap(1000), 2 * (1000 + 256 * MIB));
  EXPECT_EQ(deflate::recreated_plain_cap(10 * MIB), 2 * (10 * MIB + 2000 * MIB));
  EXPECT_EQ(deflate::recreated_plain_cap(GIB), 2 * (GIB + 16 * GIB));
  EXPECT_EQ(deflate::recreated_plain_cap(UINT64_MAX), UINT64_MAX - 1);
  EXPECT_EQ(deflate::inflated_cap(1000), 256 * MIB);
  EXPECT_EQ(deflate::inflated_cap(10 * MIB), 2000 * MIB);
  EXPECT_EQ(deflate::inflated_cap(GIB), 8 * GIB);

  // One zstd segment (build byte 0) over p plain bytes.
  auto zstd = [](uint64_t p) {
    Bytes r;
    record::put_varint(r, 1);
    record::put_varint(r, p);
    r.push_back(deflate::OP_ZSTD);
    r.push_back(0);
    record::put_varint(r, p);
    return r;
  };
  // n zstd segments over p plain bytes each, nested one level down in a
  // stored level (no stream of the top level), so that only the sum counts.
  auto nested_zstd = [](uint64_t n, uint64_t p) {
    Bytes inner;
    for (uint64_t i = 0; i < n; ++i) {
      inner.push_back(deflate::OP_ZSTD);
      inner.push_back(0);
      record::put_varint(inner, p);
    }
    Bytes r;
    record::put_varint(r, 1);
    record::put_varint(r, n * p);
    r.push_back(deflate::OP_NESTED);
    record::put_varint(r, n);
    record::put_varint(r, inner.size());
    r.insert(r.end(), inner.begin(), inner.end());
    record::put_varint(r, n * p);
    record::put_varint(r, 0);
    return r;
  };
  // Two Parquet page models (snappy setting 0) of a 3-byte header and a
  // body of `first` and `second` bytes.
  auto pages = [](uint64_t first, uint64_t second) {
    Bytes r;
    record::put_varint(r, 2);
    record::put_varint(r, first + second);
    for (const uint64_t body : {first, second}) {
      r.push_back(deflate::OP_PAGE_SNAPPY);
      r.push_back(0);
      record::put_varint(r, 3);
      record::put_varint(r, body);
    }
    return r;
  };
  struct Case {
    const char* what;
    Bytes recipe;
    uint64_t recorded;
    bool fits;
  };
  const uint64_t small = 40000;  // 200 x 40,000 is below 256 MiB
  // Page model bodies count in the sum as every other plain byte (a writer
  // charges them to its opening), but no one of them is a stream's.
  const uint64_t half = deflate::recreated_plain_cap(small) / 2 - 3;
  const Case cases[] = {
      {"one stream at the per-stream limit", zstd(256 * MIB), small, true},
      {"one stream a byte past it", zstd(256 * MIB + 1), small, false},
      {"one stream at 200 x L", zstd(200 * 10 * MIB), 10 * MIB, true},
      {"one stream a byte past 200 x L", zstd(200 * 10 * MIB + 1), 10 * MIB, false},
      // Each 200 MiB stream makes at least 6,400 bytes.
      {"two nested streams of 200 MiB", nested_zstd(2, 200 * MIB), 2 * 6400, true},
      {"three nested streams of 200 MiB", nested_zstd(3, 200 * MIB), 3 * 6400, false},
      {"three of them for a longer container", nested_zstd(3, 200 * MIB), 50 * MIB, true},
      {"page models at the sum", pages(half, half), small, true},
      {"page models a byte past it", pages(half, half + 1), small, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::optional<deflate::PlainNeed> need = deflate::plain_need(c.recipe);
    ASSERT_TRUE(need.has_value());
    EXPECT_EQ(need->fits(c.recorded), c.fits);
  }
  // The sum alone, past the per-stream and least-output rules: plain data
  // of 2 x (L + 256 MiB) fits, a byte more does not.
  deflate::PlainNeed need;
  need.least_out = small;
  need.plain_data = deflate::recreated_plain_cap(small);
  EXPECT_TRUE(need.fits(small));
  ++need.plain_data;
  EXPECT_FALSE(need.fits(small));
}

// Fields the close refuses are refused by the walk before any plain data is
// decoded: a snappy setting past the table, a zstd build of no row, byte
// planes of width 0 or whose last element runs past their bytes, and a
// nested level that reads a base (only the top level is closed against one).
TEST(DeflateRecipe, TheWalkRefusesFieldsTheCloseRefuses) {
  auto one = [](std::initializer_list<uint8_t> head, uint64_t p, std::initializer_list<uint8_t> tail = {}) {
    Bytes r;
    record::put_varint(r, 1);
    record::put_varint(r, p);
    r.insert(r.end(), head);
    record::put_varint(r, p);
    r.insert(r.end(), tail);
    return r;
  };
  struct Case {
    const char* what;
    Bytes recipe;
    bool walks;
    bool reads_base;
  };
  const Case cases[] = {
      {"snappy setting 4", one({deflate::OP_SNAPPY, 4}, 3), true, false},
      {"snappy setting 5", one({deflate::OP_SNAPPY, 5}, 3), false, false},
      {"zstd row 17", one({deflate::OP_ZSTD, 17}, 3), true, false},
      {"zstd row 18", one({deflate::OP_ZSTD, 18}, 3), false, false},
      {"zstd row 17 with its checksum", one({deflate::OP_ZSTD, 0x80 | 17}, 3), true, false},
      {"planes of width 0", one({deflate::OP_PLANES, 0}, 3), false, false},
      {"planes of width 2 over 3 bytes", one({deflate::OP_PLANES, 2}, 3), false, false},
      {"planes of width 3 over 3 bytes", one({deflate::OP_PLANES, 3}, 3), true, false},
      {"base planes of nothing", one({deflate::OP_PLANES_XOR_BASE, 1}, 0, {0}), true, false},
      {"base planes of 3 bytes", one({deflate::OP_PLANES_XOR_BASE, 1}, 3, {0}), true, true},
      {"base planes from offset 5", one({deflate::OP_PLANES_XOR_BASE, 1}, 0, {5}), true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::optional<deflate::PlainNeed> need = deflate::plain_need(c.recipe);
    ASSERT_EQ(need.has_value(), c.walks);
    if (need) {
      EXPECT_EQ(need->reads_base, c.reads_base);
    }
  }
  // The same base planes one level down: refused.
  const Bytes inner = {deflate::OP_PLANES_XOR_BASE, 1, 3, 0};
  Bytes nested;
  record::put_varint(nested, 1);
  record::put_varint(nested, 3);
  nested.push_back(deflate::OP_NESTED);
  record::put_varint(nested, 1);
  record::put_varint(nested, inner.size());
  nested.insert(nested.end(), inner.begin(), inner.end());
  record::put_varint(nested, 3);
  record::put_varint(nested, 0);
  EXPECT_FALSE(deflate::plain_need(nested).has_value());
}

}  // namespace vorl::deflate_recipe_test
