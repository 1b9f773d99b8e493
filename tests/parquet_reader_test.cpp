// Parquet footers and page headers: hand-made footers for each rule, hostile
// Thrift (deep nesting, endless boolean lists), the committed DuckDB and
// Polars files against DuckDB's own metadata, and mutated footers and page
// headers.
#include "parquet/reader.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "util/parquet_fixtures.h"
#include "util/capped_child.h"
#include "util/testutil.h"

namespace vorl::parquet::parquet_reader_test {
namespace {

using test::Bytes;
using test::ThriftOut;

using test::pq_file;
using test::pq_footer;
using test::PqElement;
using test::PqMeta;

// A file is "PAR1", the data, the footer, the footer's length in four little-endian bytes and
// "PAR1" again. Each case breaks one part of this frame, apart from the one that must be read as a
// file without chunks.
TEST(ParquetReader, FooterFrame) {
  // A footer of length 0 has no room even for the stop byte that ends a Thrift struct.
  EXPECT_FALSE(chunks(Bytes{'P', 'A', 'R', '1', 0, 0, 0, 0, 'P', 'A', 'R', '1'}));
  EXPECT_FALSE(chunks(Bytes{'P', 'A', 'R', '1', 0, 6, 0, 0, 0, 'P', 'A', 'R', '1'}));  // length past the file
  // The single 0 is that stop byte: a struct with no fields. It is a valid footer with an empty
  // chunk list, which differs from no result.
  const auto empty = chunks(Bytes{'P', 'A', 'R', '1', 0, 1, 0, 0, 0, 'P', 'A', 'R', '1'});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // 0x15 announces field 1 as an i32, but the footer's one byte is then used up and no value
  // follows.
  EXPECT_FALSE(chunks(Bytes{'P', 'A', 'R', '1', 0x15, 1, 0, 0, 0, 'P', 'A', 'R', '1'}));  // runs out
  EXPECT_FALSE(chunks(Bytes{'P', 'A', 'R', '2', 0, 1, 0, 0, 0, 'P', 'A', 'R', '1'}));
  EXPECT_FALSE(chunks(Bytes{'P', 'A', 'R', '1', 0, 1, 0, 0, 0, 'P', 'A', 'R', '2'}));
}

// Levels are summed along the path from the root to a leaf: optional adds one definition level,
// repeated adds one of each sort, required adds none. The groups have no type and give no column.
TEST(ParquetReader, SchemaLevels) {
  // root { required int64 a; optional int32 b; optional group g { repeated
  // group list { optional int32 element } }; repeated int32 r }, with five
  // columns in the row group: the fifth has no leaf.
  const std::vector<PqElement> schema = {
      {-1, 0, 4}, {2, 0, -1}, {1, 1, -1}, {-1, 1, 1}, {-1, 2, 1}, {1, 1, -1}, {1, 2, -1},
  };
  // Five default metadata entries in one row group, against four leaves in the schema.
  const auto list = chunks(pq_file(schema, {std::vector<PqMeta>(5, PqMeta{})}));
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 5u);
  // The third is the list element: optional group 1, repeated list 2, optional element 3 makes a
  // definition maximum of 3, with one repetition level from the list. The repeated r alone gives 1
  // and 1.
  const std::tuple<int32_t, uint16_t, uint16_t> want[] = {
      {2, 0, 0}, {1, 1, 0}, {1, 3, 1}, {1, 1, 1}, {TYPE_UNKNOWN, LEVEL_UNKNOWN, LEVEL_UNKNOWN}};
  for (size_t i = 0; i < 5; i++) {
    const auto& [type, def, rep] = want[i];
    EXPECT_EQ((*list)[i].physical_type, type) << i;
    EXPECT_EQ((*list)[i].max_def, def) << i;
    EXPECT_EQ((*list)[i].max_rep, rep) << i;
    EXPECT_EQ((*list)[i].column, i);
    EXPECT_EQ((*list)[i].row_group, 0u);
  }
}

TEST(ParquetReader, ColumnMetadata) {
  const std::vector<PqElement> schema = {{-1, 0, 1}, {2, 0, -1}};
  struct Case {
    const char* what;
    PqMeta meta;
    bool ok;
    Codec codec;
    int32_t number;
    uint64_t start;
  };
  // A codec number without a name still reads, as Other with the number kept. A dictionary offset
  // counts as the start only if it is above 0 and before the data, so 40 wins over 100 while 0 and
  // 140 do not; a negative data offset gives way to it. Numbers that do not fit 32 bits refuse the
  // whole footer rather than being cut down.
  const Case cases[] = {
      {"codec 9", {.codec = 9, .data_offset = 100}, true, Codec::Other, 9, 100},
      {"codec -1", {.codec = -1, .data_offset = 100}, true, Codec::Other, -1, 100},
      {"codec 6", {.codec = 6, .data_offset = 100}, true, Codec::Zstd, 6, 100},
      {"no codec", {.data_offset = 100}, true, Codec::Uncompressed, 0, 100},
      {"codec past 32 bits", {.codec = int64_t(1) << 31, .data_offset = 100}, false, {}, 0, 0},
      {"dictionary first", {.data_offset = 100, .dict_offset = 40}, true, Codec::Uncompressed, 0, 40},
      {"dictionary 0", {.data_offset = 100, .dict_offset = 0}, true, Codec::Uncompressed, 0, 100},
      {"dictionary after", {.data_offset = 100, .dict_offset = 140}, true, Codec::Uncompressed, 0, 100},
      {"negative data offset", {.data_offset = -1, .dict_offset = 40}, true, Codec::Uncompressed, 0, 40},
      {"type past 32 bits", {.type = int64_t(1) << 40}, false, {}, 0, 0},
  };
  for (const Case& c : cases) {
    // One row group with one column, so an accepted footer gives exactly one chunk.
    const auto list = chunks(pq_file(schema, {{c.meta}}));
    if (!c.ok) {
      EXPECT_FALSE(list) << c.what;
      continue;
    }
    ASSERT_TRUE(list && list->size() == 1) << c.what;
    EXPECT_EQ((*list)[0].codec, c.codec) << c.what;
    EXPECT_EQ((*list)[0].codec_number, c.number) << c.what;
    EXPECT_EQ((*list)[0].start, c.start) << c.what;
  }
  // Each number here is different, so two fields read in the wrong order cannot pass unnoticed.
  PqMeta full{.type = 5, .codec = 1, .values = 1234, .uncompressed = 5000, .compressed = 3000, .data_offset = 77};
  full.encodings = {0, 3, 8};
  const auto list = chunks(pq_file(schema, {{full}, {full, full}}));
  ASSERT_TRUE(list && list->size() == 3);
  // Chunks are listed row group by row group: the first group has one column and the second two,
  // so index 2 is group 1, column 1.
  const Chunk& c = (*list)[2];
  EXPECT_EQ(c.row_group, 1u);
  EXPECT_EQ(c.column, 1u);
  EXPECT_EQ(c.physical_type, 5);
  EXPECT_EQ(c.values, 1234);
  EXPECT_EQ(c.uncompressed_size, 5000);
  EXPECT_EQ(c.compressed_size, 3000);
  EXPECT_EQ(c.encodings, (std::vector<int32_t>{0, 3, 8}));
  EXPECT_EQ(c.max_def, LEVEL_UNKNOWN);  // the second column has no leaf
}

// Each case adds fields that the reader does not know to a footer that is otherwise good. It has
// to step over them without work or recursion in proportion to what they claim, and still find the
// one chunk.
TEST(ParquetReader, HostileThrift) {
  const std::vector<PqElement> schema = {{-1, 0, 1}, {2, 0, -1}};
  const std::vector<std::vector<PqMeta>> groups = {{PqMeta{.data_offset = 4}}};
  struct Case {
    const char* what;
    // Writes the extra field into the footer; the functions capture nothing, so they fit a plain
    // function pointer.
    void (*extra)(ThriftOut&);
    bool ok;
  };
  // Booleans in a list or map are passed over without taking any bytes, so even 2^63 of them are
  // accepted, and at once; walking through them would not end. The same count of bytes needs that
  // much input and is refused. The map's 0x12 gives both key and value a boolean type.
  const Case cases[] = {
      {"2^63 booleans", [](ThriftOut& t) { t.list(9, T_TRUE, uint64_t(1) << 63); }, true},
      {"map of 2^63 boolean pairs", [](ThriftOut& t) { t.field(9, T_MAP), t.varint(uint64_t(1) << 63), t.bytes.push_back(0x12); }, true},
      {"2^63 bytes declared", [](ThriftOut& t) { t.list(9, T_BYTE, uint64_t(1) << 63); }, false},
      {"lists 64 deep", [](ThriftOut& t) {
         t.list(9, T_LIST, 1);
         for (int i = 0; i < 63; i++) t.list_header(T_LIST, 1);
         t.list_header(T_I32, 0);
       }, true},
      {"lists 65 deep", [](ThriftOut& t) {
         t.list(9, T_LIST, 1);
         // One nested list more than in the case before, which puts the depth limit exactly
         // between the two.
         for (int i = 0; i < 64; i++) t.list_header(T_LIST, 1);
         t.list_header(T_I32, 0);
       }, false},
      {"a million struct fields in structs", [](ThriftOut& t) {
         t.begin(9);
         // 0x1C is a field with id one higher and of type struct, so each byte opens another
         // struct inside the last. Without a depth limit this would recurse a million times.
         t.bytes.insert(t.bytes.end(), 1000000, 0x1C);
       }, false},
      {"explicit field id", [](ThriftOut& t) { t.field(300, T_I64), t.zigzag(5); }, true},
      {"unknown type", [](ThriftOut& t) { t.field(9, 13); }, false},
      {"binary past the end", [](ThriftOut& t) { t.field(9, T_BINARY), t.varint(1000); }, false},
      {"double", [](ThriftOut& t) { t.field(9, T_DOUBLE), t.bytes.insert(t.bytes.end(), 8, 0); }, true},
      // A row-group list of another element type is passed over whole.
      {"row groups of ints", [](ThriftOut& t) { t.list(20, T_I32, 3), t.zigzag(1), t.zigzag(2), t.zigzag(3); }, true},
  };
  for (const Case& c : cases) {
    const auto list = chunks(pq_file(schema, groups, c.extra));
    // Accepting is not enough: the extra field must not cost the real chunk or add another.
    EXPECT_EQ(list.has_value(), c.ok) << c.what;
    if (list) {
      EXPECT_EQ(list->size(), 1u) << c.what;
    }
  }
  // Row groups given as a list of i32 instead of structs: no chunks, no failure.
  ThriftOut t;
  // Field 4 is where the row groups belong. The footer is written by hand, because the usual
  // helper would put real groups there.
  t.list(4, T_I32, 2);
  t.zigzag(1), t.zigzag(2);
  // The stop byte of the footer struct.
  t.bytes.push_back(0);
  const auto none = chunks(test::parquet_file({}, t.bytes));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// A chunk of hand-made page headers after "PAR1"; the chunk covers them all.
struct TestPage {
  // The size is signed and wide so that a case can write a negative one into the header.
  int64_t type = 0, compressed = 0;
  // The number is also the field id under which the nested header is written, and it decides which
  // fields go into it.
  int sub = 5;  // 5 data page, 7 dictionary page, 8 v2 data page, 0 none
  int64_t values = 10, nulls = 0;
  // If empty, field 7 of the version-2 header is left out, and the reader then has to take the
  // page as compressed.
  std::optional<bool> flag = {};
  bool with_type = true;
};

// Sets the chunk's start and compressed size to fit the pages it writes, so a case can spoil one
// of them afterwards. Other fields of the chunk are left as they were.
Bytes pages_of(const std::vector<TestPage>& pages, Chunk& c) {
  Bytes f = {'P', 'A', 'R', '1'};
  c.start = 4;
  for (const TestPage& p : pages) {
    ThriftOut t;
    if (p.with_type) t.i32(1, p.type);
    // Always five more than the compressed size, so that mixing up the two shows.
    t.i32(2, p.compressed + 5);
    t.i32(3, p.compressed);
    if (p.sub) {
      t.begin(int16_t(p.sub));
      t.i32(1, p.values);
      if (p.sub == 8) {
        t.i32(2, p.nulls);
        t.i32(3, 10);
        t.i32(4, 8);
        // Fields 5 and 6 are the byte lengths of the two level sections; the reader is expected to
        // give their sum, 3 + 4 = 7.
        t.i32(5, 3);
        t.i32(6, 4);
        if (p.flag) t.boolean(7, *p.flag);
      } else {
        t.i32(2, 2);
      }
      t.end();
    }
    t.bytes.push_back(0);
    f.insert(f.end(), t.bytes.begin(), t.bytes.end());
    // A negative size gets no body. Converted to size_t without the clamp it would ask for an
    // enormous insert.
    f.insert(f.end(), size_t(std::max<int64_t>(p.compressed, 0)), 0xAB);
  }
  // Taken before the padding below, which is part of the file but not of the chunk.
  c.compressed_size = int64_t(f.size() - 4);
  // With bytes left after the chunk, a page that passes the chunk's end by one is still inside the
  // file, so only the check against the chunk can refuse it.
  f.insert(f.end(), 64, 0);
  return f;
}

TEST(ParquetReader, PageHeaders) {
  Chunk c;
  const Bytes f = pages_of({{.type = 2, .compressed = 20, .sub = 7, .values = 5},
                            {.type = 0, .compressed = 30, .sub = 5, .values = 100},
                            {.type = 3, .compressed = 40, .sub = 8, .values = 90, .nulls = 7},
                            {.type = 3, .compressed = 12, .sub = 8, .flag = false}},
                           c);
  const auto list = pages(f, c);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 4u);
  EXPECT_EQ((*list)[0].header_offset, 4u);
  EXPECT_EQ((*list)[0].type, 2);
  EXPECT_EQ((*list)[0].values, 5);
  EXPECT_EQ((*list)[0].encoding, 2);
  // The next header starts right where the data of the page before ends, with no gap.
  EXPECT_EQ((*list)[1].header_offset, (*list)[0].data_offset + 20);
  // 30 + 5, the uncompressed size and not the compressed one.
  EXPECT_EQ((*list)[1].uncompressed_size, 35);
  const Page& v2 = (*list)[2];
  EXPECT_EQ(v2.values, 90);
  EXPECT_EQ(v2.nulls, 7);
  EXPECT_EQ(v2.encoding, 8);
  EXPECT_EQ(v2.level_bytes, 7);
  EXPECT_TRUE(v2.compressed);  // no field 7
  EXPECT_FALSE((*list)[3].compressed);
  // The last page has to end exactly at the end of the chunk.
  EXPECT_EQ((*list)[3].data_offset + 12, c.start + uint64_t(c.compressed_size));

  struct Case {
    const char* what;
    std::vector<TestPage> pages;
    // -1 cuts the last page short by a byte or makes the empty chunk negative; 1000 goes beyond
    // the 64 bytes of padding and so past the file.
    int64_t size_change;  // added to the chunk's compressed size
    int count;            // -1: nothing
  };
  const Case cases[] = {
      {"empty chunk", {}, 0, 0},
      {"negative chunk size", {}, -1, -1},
      {"no page type", {{.compressed = 5, .with_type = false}}, 0, -1},
      {"negative page type", {{.type = -1, .compressed = 5}}, 0, -1},
      {"negative page size", {{.type = 0, .compressed = -5}}, 0, -1},
      {"page past the chunk", {{.type = 0, .compressed = 5}}, -1, -1},
      {"chunk past the file", {{.type = 0, .compressed = 5}}, 1000, -1},
      {"no encoding", {{.type = 0, .compressed = 5, .sub = 0}}, 0, 1},
  };
  for (const Case& k : cases) {
    Chunk ck;
    const Bytes b = pages_of(k.pages, ck);
    ck.compressed_size += k.size_change;
    const auto got = pages(b, ck);
    if (k.count < 0) {
      EXPECT_FALSE(got) << k.what;
    } else {
      ASSERT_TRUE(got) << k.what;
      EXPECT_EQ(int(got->size()), k.count) << k.what;
      if (!got->empty()) {
        // The one accepted case with a page has no nested header, and its encoding is then -1 for
        // unknown.
        EXPECT_EQ(got->back().encoding, -1) << k.what;
      }
    }
  }
  // A header that runs out of file bytes.
  Chunk ck;
  Bytes b = pages_of({{.type = 0, .compressed = 0}}, ck);
  // Leaves two bytes of the header after the magic, while the chunk still claims its full size.
  b.resize(6);
  EXPECT_FALSE(pages(b, ck));
}

// Gives the format's number for a name in DuckDB's metadata. An unlisted name throws, so a new
// encoding in the files stops the test instead of being skipped.
int32_t encoding_number(const std::string& name) {
  static const std::map<std::string, int32_t> numbers = {
      {"PLAIN", 0}, {"PLAIN_DICTIONARY", 2}, {"RLE", 3}, {"BIT_PACKED", 4}, {"DELTA_BINARY_PACKED", 5},
      {"DELTA_LENGTH_BYTE_ARRAY", 6}, {"DELTA_BYTE_ARRAY", 7}, {"RLE_DICTIONARY", 8}, {"BYTE_STREAM_SPLIT", 9}};
  return numbers.at(name);
}

// The committed files against DuckDB's metadata; levels by construction; the
// pages of every chunk tile it.
TEST(ParquetReader, WriterFiles) {
  static const std::map<std::string, Codec> codecs = {
      {"UNCOMPRESSED", Codec::Uncompressed}, {"SNAPPY", Codec::Snappy}, {"GZIP", Codec::Gzip},
      {"BROTLI", Codec::Brotli}, {"LZ4", Codec::Lz4}, {"ZSTD", Codec::Zstd}, {"LZ4_RAW", Codec::Lz4Raw}};
  // Only the types that occur in the committed files; at() throws on another one.
  static const std::map<std::string, int32_t> types = {
      {"INT32", 1}, {"INT64", 2}, {"FLOAT", 4}, {"DOUBLE", 5}, {"BYTE_ARRAY", 6}};
  std::set<int32_t> page_types;
  for (const std::string& name : test::parquet_fixture_names()) {
    const test::ParquetFixture fx = test::parquet_fixture(name);
    ASSERT_FALSE(fx.file.empty()) << name;
    ASSERT_FALSE(fx.chunks.empty()) << name;
    const auto list = chunks(fx.file);
    ASSERT_TRUE(list) << name;
    // The loop uses one index for both lists, so they must be equally long.
    ASSERT_EQ(list->size(), fx.chunks.size()) << name;
    for (size_t i = 0; i < list->size(); i++) {
      const Chunk& c = (*list)[i];
      const test::TruthChunk& t = fx.chunks[i];
      SCOPED_TRACE(name + " " + t.path);
      EXPECT_EQ(c.row_group, t.row_group);
      EXPECT_EQ(c.column, t.column);
      EXPECT_EQ(c.values, t.values);
      EXPECT_EQ(c.codec, codecs.at(t.codec));
      EXPECT_EQ(c.compressed_size, t.compressed);
      EXPECT_EQ(c.uncompressed_size, t.uncompressed);
      EXPECT_EQ(c.physical_type, types.at(t.type));
      // The same rule as in the hand-made cases, with an offset of 0 standing for no dictionary.
      EXPECT_EQ(c.start, t.dict_offset != 0 && t.dict_offset < t.data_offset ? t.dict_offset : t.data_offset);
      // Compared as sets, since the order and the repeats of the encodings carry no meaning here.
      // The names are split at commas, and the blanks in front of each are dropped.
      std::set<int32_t> want;
      std::stringstream ss(t.encodings);
      std::string e;
      while (std::getline(ss, e, ',')) want.insert(encoding_number(e.substr(e.find_first_not_of(' '))));
      EXPECT_EQ(std::set<int32_t>(c.encodings.begin(), c.encodings.end()), want);
      // An optional list of optional ints: 3 and 1; every other column optional.
      const bool list_column = t.path == "list, list, element";
      EXPECT_EQ(c.max_def, list_column ? 3 : 1);
      EXPECT_EQ(c.max_rep, list_column ? 1 : 0);

      const auto ps = pages(fx.file, c);
      ASSERT_TRUE(ps);
      ASSERT_FALSE(ps->empty());
      // The position where the next page must begin. Following it from the chunk's start to its
      // end proves that the pages neither overlap nor leave gaps.
      uint64_t at = c.start;
      int64_t values = 0;
      for (const Page& p : *ps) {
        EXPECT_EQ(p.header_offset, at);
        at = p.data_offset + uint64_t(p.compressed_size);
        page_types.insert(p.type);
        // A dictionary page counts its entries, which are not values of the column, so it stays
        // out of the sum.
        if (p.type != DICTIONARY_PAGE) values += p.values;
      }
      EXPECT_EQ(at, c.start + uint64_t(c.compressed_size));
      EXPECT_EQ(values, c.values);
    }
  }
  // Neither writer puts version-2 data page headers in these files (DuckDB's
  // PARQUET_VERSION V2 changes the encodings, not the page headers).
  EXPECT_EQ(page_types, (std::set<int32_t>{DATA_PAGE, DICTIONARY_PAGE}));
}

// Mutated footers and page headers of real files: a result or nothing, never
// a read out of range; whatever is read stays inside the file.
TEST(ParquetReader, MutatedFuzz) {
#ifdef VORL_SANITIZE
  const int rounds = 600;
#else
  const int rounds = 2500;
#endif
  test::run_capped([&] {
    uint64_t x = 2024;
    for (const std::string& name : {std::string("duckdb_zstd_v2"), std::string("polars_snappy")}) {
      const Bytes file = test::parquet_fixture(name).file;
      // The file's last eight bytes are the footer length, low byte first, and the magic.
      const uint32_t len = uint32_t(file[file.size() - 8]) | uint32_t(file[file.size() - 7]) << 8 |
                           uint32_t(file[file.size() - 6]) << 16 | uint32_t(file[file.size() - 5]) << 24;
      // Everything before the footer, with the magic at its front; the first four bytes are
      // skipped when the file is put together again, as the helper writes its own.
      const Bytes body(file.begin(), file.end() - 8 - len);
      const Bytes footer(file.end() - 8 - len, file.end() - 8);
      const auto good = chunks(file);
      ASSERT_TRUE(good);
      for (int r = 0; r < rounds; r++) {
        // A mutated footer in a well-framed file.
        const Bytes f = test::parquet_file(Bytes(body.begin() + 4, body.end()), test::mutate(footer, r, x));
        // The frame fits the mutated footer's new length, so the damage reaches the Thrift reader
        // and is not stopped at the frame.
        const auto list = chunks(f);
        // A refused footer becomes an empty list, which is a fair outcome; offsets are checked
        // only for what was read.
        for (const Chunk& c : list.value_or(std::vector<Chunk>())) {
          const auto ps = pages(f, c);
          for (const Page& p : ps.value_or(std::vector<Page>()))
            ASSERT_LE(p.data_offset + uint64_t(p.compressed_size), f.size());
        }
        // A mutated page header: the bytes of one header replaced in place.
        const Chunk& c = (*good)[size_t(r) % good->size()];
        const auto ps = pages(file, c);
        ASSERT_TRUE(ps);
        // The chunk changes each round but the page only every seventh, so the rounds meet
        // different pairs of the two.
        const Page& p = (*ps)[size_t(r / 7) % ps->size()];
        const Bytes header(file.begin() + p.header_offset, file.begin() + p.data_offset);
        // Built in three pieces because the mutated header may have another length. The later
        // bytes then shift, while the chunk record from the sound file keeps its old start and
        // size.
        Bytes g(file.begin(), file.begin() + p.header_offset);
        const Bytes mh = test::mutate(header, r, x);
        g.insert(g.end(), mh.begin(), mh.end());
        g.insert(g.end(), file.begin() + p.data_offset, file.end());
        const auto mp = pages(g, c);
        for (const Page& q : mp.value_or(std::vector<Page>()))
          ASSERT_LE(q.data_offset + uint64_t(q.compressed_size), g.size());
      }
    }
  });
}

}  // namespace
}  // namespace vorl::parquet::parquet_reader_test
