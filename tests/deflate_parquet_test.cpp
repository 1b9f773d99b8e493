// Parquet files as containers: which chunks open, pages that fail alone or
// fail the whole file, and round trips of the DuckDB and Polars files.
#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "deflate.h"
#include "deflate/builder.h"
#include "deflate/envelope.h"
#include "deflate/recipe.h"
#include "lib/inner.h"
#include "parquet/model.h"
#include "parquet/reader.h"
#include "util/capped_child.h"
#include "util/parquet_fixtures.h"
#include "util/threads_scope.h"
#include "util/testutil.h"
#include "vorl.h"
#include "test_hooks.h"

namespace vorl::deflate_parquet_test {

using test::Bytes;
using test::PqElement;
using test::PqMeta;
using test::HandPage;
using test::HandChunk;
using test::index_runs_page;
using test::compress_by;
using test::make_file;
using test::page_header;
using test::CODEC_SNAPPY;
using test::CODEC_GZIP;
using test::CODEC_ZSTD;

// The segments of the opened file; nothing when it does not open. Checks
// that the recipe closes to the file.
std::optional<std::vector<deflate::Seg>> segments_of(const Bytes& file, deflate::Opened& keep) {
  auto o = deflate::open_with(file, false, inner_codec());
  if (!o) return std::nullopt;
  keep = std::move(*o);
  auto closed = deflate::close_kind_with(deflate::EnvelopeKind::DEF3, keep.recipe, keep.plain, {}, file.size());
  EXPECT_TRUE(closed && *closed == file) << "the opened file does not close to its bytes";
  auto view = deflate::top_view(keep.recipe, keep.plain, UINT64_MAX);
  if (!view) return std::vector<deflate::Seg>{};
  auto segs = deflate::segments_with(*view, {});
  return segs ? std::move(*segs) : std::vector<deflate::Seg>{};
}

// The ops of the opened file's segments that are not copies; nothing when
// it does not open.
std::optional<std::vector<uint8_t>> ops_of(const Bytes& file) {
  deflate::Opened keep;
  auto segs = segments_of(file, keep);
  if (!segs) return std::nullopt;
  std::vector<uint8_t> ops;
  for (const auto& s : *segs)
    if (s.op != 0) ops.push_back(s.op);
  return ops;
}

size_t page_count(const Bytes& file) {
  size_t n = 0;
  const auto chunks = parquet::chunks(file);
  for (const auto& c : *chunks)
    if (c.codec == parquet::Codec::Snappy || c.codec == parquet::Codec::Zstd) n += parquet::pages(file, c)->size();
  return n;
}

TEST(DeflateParquet, FixturesOpenOnlySnappyAndZstdPages) {
  uint32_t level = 3;
  for (const std::string& name : test::parquet_fixture_names()) {
    const Bytes file = test::parquet_fixture(name).file;
    ASSERT_FALSE(file.empty()) << name;
    const bool opens = name.find("snappy") != std::string::npos || name.find("zstd") != std::string::npos;
    auto ops = ops_of(file);
    ASSERT_EQ(bool(ops), opens) << name;
    if (!opens) continue;
    const bool zstd = name.find("zstd") != std::string::npos;
    EXPECT_EQ(ops->size(), page_count(file)) << name;
    for (uint8_t op : *ops) EXPECT_EQ(op == 15 || op == 16, zstd) << name << " op " << int(op);
    uint8_t* out = nullptr;
    size_t out_len = 0;
    ASSERT_EQ(vorl_compress2(file.data(), file.size(), level, 0, 8, &out, &out_len), 0);
    uint8_t* back = nullptr;
    size_t back_len = 0;
    ASSERT_EQ(vorl_decompress2(out, out_len, &back, &back_len), 0) << name;
    EXPECT_TRUE(Bytes(back, back + back_len) == file) << name;
    vorl_free(out, out_len);
    vorl_free(back, back_len);
    level = level == 6 ? 3 : level + 1;
  }
}

TEST(DeflateParquet, ACorruptPageStaysVerbatimAndBadHeadersFailTheFile) {
  const Bytes file = test::parquet_fixture("duckdb_zstd_v1").file;
  const auto chunks = parquet::chunks(file);
  ASSERT_TRUE(chunks && !chunks->empty());
  const auto pages = parquet::pages(file, chunks->front());
  ASSERT_TRUE(pages && !pages->empty());
  const size_t total = page_count(file);

  Bytes corrupt = file;
  corrupt[size_t(pages->front().data_offset)] ^= 0xFF;  // the frame's magic
  auto ops = ops_of(corrupt);
  ASSERT_TRUE(ops);
  EXPECT_EQ(ops->size(), total - 1);

  // A page header that cannot be read (a field of unknown type): the
  // chunk's pages cannot be listed, and the whole file stays closed.
  Bytes cut = file;
  const size_t h = size_t(pages->front().header_offset);
  std::fill(cut.begin() + h, cut.begin() + h + 3, uint8_t{0xFF});
  ASSERT_FALSE(parquet::pages(cut, chunks->front()));
  EXPECT_FALSE(ops_of(cut));
}

// A page of little-endian 64-bit values; a version-2 page stores `levels`
// uncompressed ahead of the values, counted as definition and repetition
// level bytes (6 and the rest).
HandPage make_page(int codec, const Bytes& values, int32_t type = parquet::DATA_PAGE, int32_t encoding = 0,
                   const Bytes& levels = {}) {
  HandPage p;
  p.data = levels;
  const Bytes z = compress_by(codec, values);
  p.data.insert(p.data.end(), z.begin(), z.end());
  p.uncompressed = int64_t(levels.size() + values.size());
  p.values = int64_t(values.size() / 8);
  p.type = type;
  p.encoding = encoding;
  p.def_bytes = int32_t(std::min<size_t>(levels.size(), 6));
  p.rep_bytes = int32_t(levels.size()) - p.def_bytes;
  return p;
}

// 64-bit values: counting up by 1000 (a delta model pays), or random (the
// page model leaves them raw).
Bytes counting_values(size_t n) {
  Bytes b(n * 8);
  for (size_t i = 0; i < n; ++i)
    for (int k = 0; k < 8; ++k) b[i * 8 + k] = uint8_t((i * 1000 + 12345678) >> (8 * k));
  return b;
}

TEST(DeflateParquet, HandMadePagesTakeTheirOps) {
  const Bytes counting = counting_values(4096), random = test::random_bytes(4096 * 8, 31);
  struct Case {
    const char* what;
    std::vector<HandChunk> chunks;
    std::optional<std::vector<uint8_t>> ops;
  };
  const std::vector<Case> cases = {
      {"snappy, raw model", {{CODEC_SNAPPY, {make_page(CODEC_SNAPPY, random)}}}, std::vector<uint8_t>{13}},
      {"snappy, delta model", {{CODEC_SNAPPY, {make_page(CODEC_SNAPPY, counting)}}}, std::vector<uint8_t>{14}},
      // The same page bytes under an encoding the model does not read.
      {"snappy, no model", {{CODEC_SNAPPY, {make_page(CODEC_SNAPPY, counting, parquet::DATA_PAGE, 3)}}},
       std::vector<uint8_t>{13}},
      {"zstd, raw and delta",
       {{CODEC_ZSTD, {make_page(CODEC_ZSTD, random), make_page(CODEC_ZSTD, counting)}}},
       std::vector<uint8_t>{15, 16}},
      {"gzip only", {{CODEC_GZIP, {make_page(CODEC_GZIP, counting)}}, {CODEC_GZIP, {make_page(CODEC_GZIP, random)}}},
       std::nullopt},
      {"gzip beside snappy",
       {{CODEC_GZIP, {make_page(CODEC_GZIP, counting)}}, {CODEC_SNAPPY, {make_page(CODEC_SNAPPY, counting)}}},
       std::vector<uint8_t>{14}},
  };
  for (const Case& c : cases) {
    const Bytes file = make_file(c.chunks);
    ASSERT_TRUE(parquet::chunks(file)) << c.what;
    EXPECT_EQ(ops_of(file), c.ops) << c.what;
  }
}

// A dictionary-index page's model body is charged to the opening with its
// page, before any index is decoded: the opening decodes the pages and the
// bodies (a byte an index of bit width 1), exactly, on any number of
// threads, whether the model pays or not (these long runs are shorter as
// their sections, so their pages stay as they are). A page whose page and body pass the page's own limit (2^26
// indices of 4 bytes, past 256 MiB) stays unmodelled, charged its page alone.
TEST(DeflateParquet, IndexModelsAreChargedWithTheirPages) {
  const std::vector<HandPage> pages = {index_runs_page(CODEC_SNAPPY, 1 << 20, 64),
                                       index_runs_page(CODEC_SNAPPY, 1 << 22, 64),
                                       index_runs_page(CODEC_SNAPPY, 1 << 21, 512)};
  uint64_t want = 0;
  for (const HandPage& p : pages) want += uint64_t(p.uncompressed) + uint64_t(p.values);
  const Bytes file = make_file({{CODEC_SNAPPY, pages}});
  const HandPage wide = index_runs_page(CODEC_ZSTD, parquet::MAX_INDEX_VALUES, 64, 32);
  const Bytes too_wide = make_file({{CODEC_ZSTD, {wide}}});
  for (const size_t threads : {size_t{1}, size_t{0}}) {
    test::ThreadsScope scope(threads);
    EXPECT_EQ(ops_of(file), (std::vector<uint8_t>{13, 13, 13})) << threads;
    EXPECT_EQ(deflate::last_opening_decoded_for_test(), want) << threads;
    EXPECT_EQ(ops_of(too_wide), (std::vector<uint8_t>{15})) << threads;
    EXPECT_EQ(deflate::last_opening_decoded_for_test(), uint64_t(wide.uncompressed)) << threads;
  }
}

TEST(DeflateParquet, VersionTwoLevelBytesStayInTheCopyBefore) {
  const Bytes levels = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  const HandPage page = make_page(CODEC_SNAPPY, counting_values(4096), parquet::DATA_PAGE_V2, 0, levels);
  const Bytes file = make_file({{CODEC_SNAPPY, {page}}});
  const auto chunks = parquet::chunks(file);
  ASSERT_TRUE(chunks && chunks->size() == 1);
  const auto pages = parquet::pages(file, chunks->front());
  ASSERT_TRUE(pages && pages->size() == 1);
  const parquet::Page& p = pages->front();
  ASSERT_EQ(p.level_bytes, 10);
  const uint64_t d = p.data_offset, c = uint64_t(p.compressed_size);

  deflate::Opened keep;
  const auto segs = segments_of(file, keep);
  ASSERT_TRUE(segs);
  ASSERT_EQ(segs->size(), 3u);
  // [0, d + 10) verbatim, the page's values over [d + 10, d + c), the rest.
  EXPECT_EQ((*segs)[0].op, 0);
  EXPECT_EQ((*segs)[0].raw.size(), d + 10);
  EXPECT_TRUE(std::equal(levels.begin(), levels.end(), (*segs)[0].raw.end() - 10));
  EXPECT_EQ((*segs)[1].op, 14);
  EXPECT_EQ((*segs)[2].op, 0);
  EXPECT_EQ((*segs)[2].raw.size(), file.size() - (d + c));
}

TEST(DeflateParquet, TruncatedZstdPageHeadersCloseTheWholeFile) {
  const Bytes counting = counting_values(2048);
  const HandChunk snappy{CODEC_SNAPPY, {make_page(CODEC_SNAPPY, counting)}};
  HandChunk zstd{CODEC_ZSTD, {make_page(CODEC_ZSTD, counting), make_page(CODEC_ZSTD, test::random_bytes(2048 * 8, 5))}};
  EXPECT_EQ(ops_of(make_file({snappy, zstd})), (std::vector<uint8_t>{14, 16, 15}));
  // The chunk ends two bytes into its second page's header.
  zstd.short_by = int64_t(page_header(zstd.pages[1]).size() + zstd.pages[1].data.size()) - 2;
  const Bytes file = make_file({snappy, zstd});
  const auto chunks = parquet::chunks(file);
  ASSERT_TRUE(chunks && chunks->size() == 2);
  ASSERT_TRUE(parquet::pages(file, (*chunks)[0]));
  ASSERT_FALSE(parquet::pages(file, (*chunks)[1]));
  EXPECT_FALSE(ops_of(file));
}

#ifndef VORL_SANITIZE
// A zstd page that decodes to 1 GiB of zeros from about 32 KiB: it decodes
// only up to its plain limit, stays verbatim, and the file compresses and
// restores in seconds within 4 GiB of address space.
TEST(DeflateParquet, GigabyteZstdPageBomb) {
  constexpr uint64_t GIB = uint64_t{1} << 30;
  HandPage page;
  {
    ZSTD_CCtx* z = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(z, ZSTD_c_compressionLevel, 1);
    ZSTD_CCtx_setPledgedSrcSize(z, GIB);
    const Bytes zeros(1 << 20, 0);
    Bytes buf(ZSTD_CStreamOutSize());
    for (uint64_t left = GIB; left > 0;) {
      ZSTD_inBuffer in{zeros.data(), zeros.size(), 0};
      left -= zeros.size();
      const ZSTD_EndDirective end = left == 0 ? ZSTD_e_end : ZSTD_e_continue;
      size_t rest;
      do {
        ZSTD_outBuffer out{buf.data(), buf.size(), 0};
        rest = ZSTD_compressStream2(z, &out, &in, end);
        ASSERT_FALSE(ZSTD_isError(rest));
        page.data.insert(page.data.end(), buf.begin(), buf.begin() + out.pos);
      } while (end == ZSTD_e_end ? rest != 0 : in.pos < in.size);
    }
    ZSTD_freeCCtx(z);
  }
  page.uncompressed = int64_t(GIB);
  page.values = int64_t(GIB / 8);
  ASSERT_LT(page.data.size(), size_t{1} << 20);
  const Bytes file = make_file({{CODEC_ZSTD, {page}}});
  test::run_capped([&] {
    const double t0 = test::cpu_seconds();
    EXPECT_FALSE(deflate::open_with(file, false, inner_codec()));
    uint8_t* out = nullptr;
    size_t len = 0;
    ASSERT_EQ(vorl_compress2(file.data(), file.size(), 3, 0, 0, &out, &len), 0);
    uint8_t* back = nullptr;
    size_t back_len = 0;
    ASSERT_EQ(vorl_decompress2(out, len, &back, &back_len), 0);
    EXPECT_TRUE(back_len == file.size() && std::memcmp(back, file.data(), back_len) == 0);
    vorl_free(out, len);
    vorl_free(back, back_len);
    EXPECT_LT(test::cpu_seconds() - t0, 60.0);
  });
}
#endif

}  // namespace vorl::deflate_parquet_test
