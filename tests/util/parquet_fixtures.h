// Parquet test helpers: a Thrift compact writer for hand-made footers and
// page headers, the committed files of tests/data/parquet with their truth
// (DuckDB's parquet_metadata), and page bytes decoded with the real snappy
// and zstd libraries.
#pragma once

#include <snappy-c.h>
#include <zstd.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "parquet/reader.h"
#include "record/varint.h"
#include "util/testutil.h"

namespace vorl::test {

// Thrift compact protocol writer: fields with deltas from the previous id of
// the innermost open struct.
class ThriftOut {
 public:
  Bytes bytes;

  void field(int16_t id, uint8_t type) {
    const int delta = id - last_.back();
    if (delta > 0 && delta <= 15) {
      bytes.push_back(uint8_t(delta << 4 | type));
    } else {
      bytes.push_back(type);
      zigzag(id);
    }
    last_.back() = id;
  }
  void varint(uint64_t v) {
    while (v >= 0x80) {
      bytes.push_back(uint8_t(v) | 0x80);
      v >>= 7;
    }
    bytes.push_back(uint8_t(v));
  }
  void zigzag(int64_t v) { varint((uint64_t(v) << 1) ^ uint64_t(v >> 63)); }
  void i32(int16_t id, int64_t v) { field(id, 5), zigzag(v); }
  void i64(int16_t id, int64_t v) { field(id, 6), zigzag(v); }
  void boolean(int16_t id, bool v) { field(id, v ? 1 : 2); }
  void binary(int16_t id, const std::string& s) {
    field(id, 8);
    varint(s.size());
    bytes.insert(bytes.end(), s.begin(), s.end());
  }
  void begin(int16_t id) { field(id, 12), open(); }  // a struct field
  void open() { last_.push_back(0); }                  // a struct element of a list
  void end() { bytes.push_back(0), last_.pop_back(); }
  void list(int16_t id, uint8_t elem, uint64_t size) {
    field(id, 9);
    list_header(elem, size);
  }
  void list_header(uint8_t elem, uint64_t size) {
    if (size < 15) {
      bytes.push_back(uint8_t(size << 4 | elem));
    } else {
      bytes.push_back(uint8_t(0xF0 | elem));
      varint(size);
    }
  }

 private:
  std::vector<int16_t> last_{0};
};

// "PAR1", body, footer, its length, "PAR1".
inline Bytes parquet_file(const Bytes& body, const Bytes& footer) {
  Bytes f = {'P', 'A', 'R', '1'};
  f.insert(f.end(), body.begin(), body.end());
  f.insert(f.end(), footer.begin(), footer.end());
  for (int i = 0; i < 4; i++) f.push_back(uint8_t(footer.size() >> (8 * i)));
  f.insert(f.end(), {'P', 'A', 'R', '1'});
  return f;
}

// A schema element of a hand-made footer: type, repetition and child count,
// each left out when negative.
struct PqElement {
  int64_t type = -1, rep = -1, children = -1;
};

// A column chunk's metadata; absent fields are left out.
struct PqMeta {
  std::optional<int64_t> type = {}, codec = {}, values = {}, uncompressed = {}, compressed = {}, data_offset = {},
                         dict_offset = {};
  std::vector<int32_t> encodings = {};
};

// A footer: version, schema, row count, row groups of column chunks; `extra`
// writes more top-level fields before the stop byte.
inline Bytes pq_footer(const std::vector<PqElement>& schema, const std::vector<std::vector<PqMeta>>& groups,
                       void (*extra)(ThriftOut&) = nullptr) {
  ThriftOut t;
  t.i32(1, 1);
  t.list(2, parquet::T_STRUCT, schema.size());
  for (const PqElement& e : schema) {
    t.open();
    if (e.type >= 0) t.i32(1, e.type);
    if (e.rep >= 0) t.i32(3, e.rep);
    t.binary(4, "col");
    if (e.children >= 0) t.i32(5, e.children);
    t.end();
  }
  t.i64(3, 100);
  t.list(4, parquet::T_STRUCT, groups.size());
  for (const auto& cols : groups) {
    t.open();
    t.list(1, parquet::T_STRUCT, cols.size());
    for (const PqMeta& m : cols) {
      t.open();
      t.i64(2, 4);
      t.begin(3);
      if (m.type) t.i32(1, *m.type);
      t.list(2, parquet::T_I32, m.encodings.size());
      for (int32_t e : m.encodings) t.zigzag(e);
      t.list(3, parquet::T_BINARY, 1);
      t.varint(3);
      t.bytes.insert(t.bytes.end(), {'c', 'o', 'l'});
      if (m.codec) t.i32(4, *m.codec);
      if (m.values) t.i64(5, *m.values);
      if (m.uncompressed) t.i64(6, *m.uncompressed);
      if (m.compressed) t.i64(7, *m.compressed);
      if (m.data_offset) t.i64(9, *m.data_offset);
      if (m.dict_offset) t.i64(11, *m.dict_offset);
      t.end();
      t.end();
    }
    t.i64(2, 1000);
    t.i64(3, 100);
    t.end();
  }
  if (extra) extra(t);
  t.bytes.push_back(0);
  return t.bytes;
}

inline Bytes pq_file(const std::vector<PqElement>& schema, const std::vector<std::vector<PqMeta>>& groups,
                     void (*extra)(ThriftOut&) = nullptr) {
  return parquet_file(Bytes(32, 0), pq_footer(schema, groups, extra));
}

// A hand-made page: its bytes as stored (the level bytes of a version-2
// page, then the compressed values) and the header's fields.
struct HandPage {
  Bytes data;
  int64_t uncompressed = 0, values = 0;
  int32_t type = parquet::DATA_PAGE, encoding = 0, def_bytes = 0, rep_bytes = 0;
};

// Codec numbers of the footer.
constexpr int CODEC_SNAPPY = 1, CODEC_GZIP = 2, CODEC_ZSTD = 6;

inline Bytes compress_by(int codec, const Bytes& in) {
  Bytes out;
  if (codec == CODEC_SNAPPY) {
    size_t n = snappy_max_compressed_length(in.size());
    out.resize(n);
    EXPECT_EQ(snappy_compress(reinterpret_cast<const char*>(in.data()), in.size(), reinterpret_cast<char*>(out.data()),
                              &n),
              SNAPPY_OK);
    out.resize(n);
  } else if (codec == CODEC_ZSTD) {
    out.resize(ZSTD_compressBound(in.size()));
    out.resize(ZSTD_compress(out.data(), out.size(), in.data(), in.size(), 3));
  } else {
    out = run_filter("gzip -c -n -6", in);
  }
  return out;
}

inline Bytes page_header(const HandPage& p) {
  test::ThriftOut t;
  t.i32(1, p.type);
  t.i32(2, p.uncompressed);
  t.i32(3, int64_t(p.data.size()));
  if (p.type == parquet::DATA_PAGE_V2) {
    t.begin(8);
    t.i32(1, p.values);
    t.i32(2, 0);
    t.i32(3, p.values);
    t.i32(4, p.encoding);
    t.i32(5, p.def_bytes);
    t.i32(6, p.rep_bytes);
    t.boolean(7, true);
  } else {
    t.begin(5);
    t.i32(1, p.values);
    t.i32(2, p.encoding);
    t.i32(3, 3);
    t.i32(4, 3);
  }
  t.end();
  t.bytes.push_back(0);
  return t.bytes;
}

struct HandChunk {
  int codec = CODEC_SNAPPY;
  std::vector<HandPage> pages;
  int64_t short_by = 0;  // bytes the footer's chunk size leaves out
};

// A file of one row group with a required INT64 column per chunk.
inline Bytes make_file(const std::vector<HandChunk>& chunks) {
  Bytes body;
  std::vector<PqElement> schema = {{-1, 0, int64_t(chunks.size())}};
  std::vector<PqMeta> metas;
  for (const HandChunk& c : chunks) {
    const size_t at = body.size();
    for (const HandPage& p : c.pages) {
      const Bytes h = page_header(p);
      body.insert(body.end(), h.begin(), h.end());
      body.insert(body.end(), p.data.begin(), p.data.end());
    }
    schema.push_back({2, 0, -1});
    metas.push_back(PqMeta{.type = 2, .codec = c.codec, .values = 1, .uncompressed = 1,
                           .compressed = int64_t(body.size() - at) - c.short_by, .data_offset = int64_t(at + 4),
                           .encodings = {0}});
  }
  return parquet_file(body, pq_footer(schema, {metas}));
}

// A version-1 data page of n dictionary indices of bit width `bits`, in
// `runs` repeated runs of n / runs indices each, alternately 0 and 1, as the
// standard writer codes them: a few bytes a run, whatever n is.
inline HandPage index_runs_page(int codec, uint64_t n, uint64_t runs, uint8_t bits = 1) {
  Bytes plain = {bits};
  for (uint64_t i = 0; i < runs; ++i) {
    record::put_varint(plain, n / runs * 2);
    plain.push_back(uint8_t(i & 1));
    plain.insert(plain.end(), (bits + 7) / 8 - 1, 0);
  }
  HandPage p;
  p.data = compress_by(codec, plain);
  p.uncompressed = int64_t(plain.size());
  p.values = int64_t(n);
  p.encoding = 8;  // RLE_DICTIONARY
  return p;
}

// One column chunk of a committed file as DuckDB's parquet_metadata lists it.
struct TruthChunk {
  uint64_t row_group, column;
  std::string path;
  int64_t values;
  std::string codec, encodings;
  uint64_t dict_offset, data_offset;
  int64_t compressed, uncompressed;
  std::string type;
};

struct ParquetFixture {
  std::string name;
  Bytes file;
  std::vector<TruthChunk> chunks;
};

inline std::vector<std::string> parquet_fixture_names() {
  std::vector<std::string> names;
  for (const char* codec : {"uncompressed", "snappy", "gzip", "zstd", "brotli", "lz4", "lz4_raw"})
    for (const char* v : {"v1", "v2"}) names.push_back(std::string("duckdb_") + codec + "_" + v);
  for (const char* codec : {"uncompressed", "snappy", "gzip", "brotli", "lz4", "zstd"})
    names.push_back(std::string("polars_") + codec);
  return names;
}

inline ParquetFixture parquet_fixture(const std::string& name) {
  const std::string base = std::string(VORL_TEST_DATA) + "/parquet/" + name;
  ParquetFixture fx{name, read_file(base + ".parquet"), {}};
  std::ifstream in(base + ".truth");
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::stringstream ss(line);
    std::string cell;
    while (std::getline(ss, cell, '\t')) f.push_back(cell);
    if (f.size() != 12 || f[0] != "chunk") continue;
    fx.chunks.push_back(TruthChunk{std::stoull(f[1]), std::stoull(f[2]), f[3], std::stoll(f[4]), f[5], f[6],
                                   std::stoull(f[7]), std::stoull(f[8]), std::stoll(f[9]), std::stoll(f[10]), f[11]});
  }
  return fx;
}

// The decoded bytes of a page of an uncompressed, snappy or zstd chunk: the
// whole page for v1 and dictionary pages, the part after the levels for v2.
inline std::optional<Bytes> parquet_page_bytes(const Bytes& file, const parquet::Chunk& c, const parquet::Page& p) {
  const uint64_t skip = p.type == parquet::DATA_PAGE_V2 ? uint64_t(p.level_bytes) : 0;
  const uint8_t* src = file.data() + p.data_offset + skip;
  const size_t len = size_t(p.compressed_size) - skip;
  if (c.codec == parquet::Codec::Uncompressed || (p.type == parquet::DATA_PAGE_V2 && !p.compressed))
    return Bytes(src, src + len);
  Bytes out(size_t(p.uncompressed_size) - skip);
  if (c.codec == parquet::Codec::Snappy) {
    size_t n = out.size();
    if (snappy_uncompress(reinterpret_cast<const char*>(src), len, reinterpret_cast<char*>(out.data()), &n) !=
            SNAPPY_OK ||
        n != out.size())
      return std::nullopt;
    return out;
  }
  if (c.codec == parquet::Codec::Zstd) {
    const size_t n = ZSTD_decompress(out.data(), out.size(), src, len);
    if (ZSTD_isError(n) || n != out.size()) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

}  // namespace vorl::test
