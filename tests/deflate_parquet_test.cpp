// Parquet files as containers: which chunks open, pages that fail alone or
// fail the whole file, and round trips of the DuckDB and Polars files.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "deflate.h"
#include "deflate_envelope.h"
#include "deflate_recipe.h"
#include "parquet/reader.h"
#include "util/parquet_fixtures.h"
#include "util/testutil.h"
#include "vorl.h"

namespace vorl {
namespace {

using test::Bytes;

// The ops of the opened file's segments that are not copies; nothing when
// it does not open. Checks that the recipe closes to the file.
std::optional<std::vector<uint8_t>> pqc_ops(const Bytes& file) {
  auto o = deflate::open_with(file, false);
  if (!o) return std::nullopt;
  auto closed = deflate::close_kind_with(0, o->recipe, o->plain, {}, file.size());
  EXPECT_TRUE(closed && *closed == file) << "the opened file does not close to its bytes";
  auto view = deflate::top_view(o->recipe, o->plain, UINT64_MAX);
  if (!view) return std::vector<uint8_t>{};
  auto segs = deflate::segments_with(*view, {});
  std::vector<uint8_t> ops;
  if (segs)
    for (const auto& s : *segs)
      if (s.op != 0) ops.push_back(s.op);
  return ops;
}

size_t pqc_pages(const Bytes& file) {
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
    auto ops = pqc_ops(file);
    ASSERT_EQ(bool(ops), opens) << name;
    if (!opens) continue;
    const bool zstd = name.find("zstd") != std::string::npos;
    EXPECT_EQ(ops->size(), pqc_pages(file)) << name;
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
  const size_t total = pqc_pages(file);

  Bytes corrupt = file;
  corrupt[size_t(pages->front().data_offset)] ^= 0xFF;  // the frame's magic
  auto ops = pqc_ops(corrupt);
  ASSERT_TRUE(ops);
  EXPECT_EQ(ops->size(), total - 1);

  // A page header cut short: the chunk's pages cannot be listed.
  Bytes cut = file;
  const size_t h = size_t(pages->front().header_offset);
  std::fill(cut.begin() + h, cut.begin() + h + 3, uint8_t{0xFF});
  if (!parquet::pages(cut, chunks->front())) {
    EXPECT_FALSE(pqc_ops(cut));
  }
}

}  // namespace
}  // namespace vorl
