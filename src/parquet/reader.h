// Parquet footers and page headers.
//
// A Parquet file is "PAR1", the column data, a footer, the footer's length
// as a 32-bit little-endian number and "PAR1" again. The footer and every page
// header are Thrift structures in the compact protocol: a struct is a run of
// field headers (field id delta in the high nibble, type in the low one; a
// zero delta is followed by the id as a zigzag varint) ended by a zero byte;
// integers are zigzag varints, binaries a varint length and the bytes, lists
// a size-and-type byte (size 15: a varint size follows) and the elements.
//
// `chunks` reads one Chunk per column chunk of every row group, with the leaf
// column's physical type and maximum definition and repetition levels from
// the schema; `pages` reads the page headers of one chunk. Both read only
// what the page model and the Parquet container need, and give nothing for
// any malformed or unexpected structure.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vorl::parquet {

// Thrift compact types.
enum ThriftType : uint8_t {
  T_TRUE = 1, T_FALSE = 2, T_BYTE = 3, T_I16 = 4, T_I32 = 5, T_I64 = 6, T_DOUBLE = 7,
  T_BINARY = 8, T_LIST = 9, T_SET = 10, T_MAP = 11, T_STRUCT = 12,
};

// Bounds-checked reader of the Thrift compact protocol over a byte range.
class Reader {
 public:
  Reader(std::span<const uint8_t> data, size_t pos = 0) : data_(data), pos_(pos) {}

  // Unsigned LEB128, at most 10 bytes.
  std::optional<uint64_t> varint();
  // A zigzag varint as a signed 64-bit number.
  std::optional<int64_t> zigzag();
  // A zigzag varint that must fit a signed 32-bit number.
  std::optional<int32_t> i32();
  std::optional<uint8_t> byte();

  // Passes over one value of the given type; false when it cannot (unknown
  // type, data running out, nesting deeper than 64 levels below the value).
  bool skip(uint8_t type) { return skip_at(type, 0); }

  // The next field header of a struct: false at the end of the data;
  // otherwise `type` is 0 at the struct's stop byte, else the field's type,
  // and `id` the field id (previous id + delta, or the explicit id).
  bool field(int16_t& id, uint8_t& type);

  // Passes over the elements of a list or set whose header has been read.
  bool skip_elements(uint64_t size, uint8_t elem) { return skip_items(size, T_TRUE, elem, 0); }

  // A list or set header: element count and element type.
  bool list(uint64_t& size, uint8_t& elem);

  size_t pos() const { return pos_; }

 private:
  bool skip_at(uint8_t type, uint32_t depth);
  bool skip_items(uint64_t size, uint8_t key, uint8_t value, uint32_t depth);

  std::span<const uint8_t> data_;
  size_t pos_;
};

// The codecs of the format; `Other` keeps the stored number.
enum class Codec : uint8_t { Uncompressed, Snappy, Gzip, Lzo, Brotli, Lz4, Zstd, Lz4Raw, Other };

inline constexpr int32_t TYPE_UNKNOWN = -1;        // physical type 0xFFFFFFFF
inline constexpr uint16_t LEVEL_UNKNOWN = 0xFFFF;

struct Chunk {
  std::vector<int32_t> encodings;
  Codec codec = Codec::Uncompressed;
  int32_t codec_number = 0;  // the stored number, kept for Codec::Other
  uint64_t row_group = 0;
  uint64_t column = 0;
  int64_t values = 0;
  uint64_t start = 0;
  int64_t compressed_size = 0;
  int64_t uncompressed_size = 0;
  int32_t physical_type = TYPE_UNKNOWN;
  uint16_t max_def = LEVEL_UNKNOWN;
  uint16_t max_rep = LEVEL_UNKNOWN;
};

// Page types.
inline constexpr int32_t DATA_PAGE = 0;
inline constexpr int32_t DICTIONARY_PAGE = 2;
inline constexpr int32_t DATA_PAGE_V2 = 3;

struct Page {
  uint64_t header_offset = 0;
  uint64_t data_offset = 0;
  int64_t compressed_size = 0;
  int64_t uncompressed_size = 0;
  int64_t values = 0;
  int64_t nulls = 0;
  int64_t level_bytes = 0;  // definition + repetition level bytes of a v2 page
  int32_t type = 0;
  int32_t encoding = -1;
  bool compressed = true;
};

// The column chunks of every row group in footer order, or nothing.
std::optional<std::vector<Chunk>> chunks(std::span<const uint8_t> file);

// The pages of one column chunk in file order, or nothing.
std::optional<std::vector<Page>> pages(std::span<const uint8_t> file, const Chunk& chunk);

}  // namespace vorl::parquet
