/*
 * Turns a Parquet footer into a list of column chunks, and one chunk's bytes into a list of pages,
 * without decompressing or decoding the column data. Both walks share one cursor, Reader: field()
 * yields a header, and the caller must then read or skip exactly that value, since nothing
 * realigns the cursor afterwards. Schema leaves are matched to column chunks by position, so the
 * schema has to come before the row groups in the footer for types and levels to be filled in. A
 * Chunk's start and compressed_size then bound the walk in pages(). A failed read makes the whole
 * result nothing.
 */
#include "parquet/reader.h"

#include <cstring>

#include "le.h"
#include "magic.h"
#include "record/varint.h"

namespace vorl::parquet {

namespace {

// Bounds the mutual recursion of skip_at and skip_items, so that deeply nested input cannot
// exhaust the call stack. Depth 64 is still accepted, 65 is refused.
constexpr uint32_t MAX_SKIP_DEPTH = 64;

// The low bit carries the sign: 4 gives 2, and 3 gives 1 ^ -1 = -2.
int64_t unzigzag(uint64_t v) { return int64_t(v >> 1) ^ -int64_t(v & 1); }

bool fits_i32(int64_t v) { return v >= INT32_MIN && v <= INT32_MAX; }

}  // namespace

std::optional<uint64_t> Reader::varint() { return get_varint64(data_, pos_); }

std::optional<int64_t> Reader::zigzag() {
  const auto v = varint();
  if (!v) return std::nullopt;
  return unzigzag(*v);
}

std::optional<int32_t> Reader::i32() {
  const auto v = zigzag();
  if (!v || !fits_i32(*v)) return std::nullopt;
  return int32_t(*v);
}

std::optional<uint8_t> Reader::byte() {
  if (pos_ >= data_.size()) return std::nullopt;
  return data_[pos_++];
}

bool Reader::field(int16_t& id, uint8_t& type) {
  const auto b = byte();
  if (!b) return false;
  type = *b & 15;
  if (*b == 0) return true;
  // A byte such as 0x10 has a delta but no type, so it is refused instead of ending the struct.
  if (type == 0) return false;  // type 0 only as the stop byte
  const uint8_t delta = *b >> 4;
  if (delta == 0) {
    const auto v = zigzag();
    if (!v) return false;
    id = int16_t(uint16_t(uint64_t(*v)));
  } else {
    // With a previous id of 3, byte 0x25 means delta 2 and type 5, so the id becomes 5. The caller
    // must therefore keep one id variable per struct, starting at 0. The unsigned cast keeps only
    // the low 16 bits of a sum past the range.
    id = int16_t(uint16_t(id + delta));
  }
  return true;
}

// Byte 0x3C announces 3 structs, while 0xFC takes the count from the varint that follows. The
// count is not checked against the remaining data, so callers should let the element reads end the
// loop and not allocate by it.
bool Reader::list(uint64_t& size, uint8_t& elem) {
  const auto b = byte();
  if (!b) return false;
  elem = *b & 15;
  size = *b >> 4;
  if (size == 15) {
    const auto v = varint();
    if (!v) return false;
    size = *v;
  }
  return true;
}

bool Reader::skip_at(uint8_t type, uint32_t depth) {
  if (depth > MAX_SKIP_DEPTH) return false;
  switch (type) {
    case T_TRUE:
    case T_FALSE:
      return true;
    case T_BYTE:
      return byte().has_value();
    case T_I16:
    case T_I32:
    case T_I64:
      return varint().has_value();
    case T_DOUBLE:
      if (data_.size() - pos_ < 8) return false;
      pos_ += 8;
      return true;
    case T_BINARY: {
      const auto n = varint();
      // Comparing with the bytes left, instead of adding the length to pos_, keeps a huge declared
      // length from wrapping around.
      if (!n || *n > data_.size() - pos_) return false;
      pos_ += *n;
      return true;
    }
    default:
      break;
  }
  // The simple types have returned by now, so this refuses 0 and 13 to 15 and leaves list, set,
  // map and struct.
  if (type < T_LIST || type > T_STRUCT) return false;
  if (type == T_STRUCT) {
    // The ids are of no interest here, but field() needs the previous one to apply its delta.
    int16_t id = 0;
    for (;;) {
      uint8_t t;
      if (!field(id, t)) return false;
      if (t == 0) return true;
      if (!skip_at(t, depth + 1)) return false;
    }
  }
  uint64_t size;
  uint8_t key, value;
  if (type == T_MAP) {
    const auto n = varint();
    if (!n) return false;
    size = *n;
    // An empty map is the zero size alone; reading a key and value type byte here would eat the
    // start of the next field.
    if (size == 0) return true;
    const auto kv = byte();
    if (!kv) return false;
    key = *kv >> 4;
    value = *kv & 15;
  } else {
    if (!list(size, value)) return false;
    key = T_TRUE;  // takes no bytes
  }
  return skip_items(size, key, value, depth + 1);
}

bool Reader::skip_items(uint64_t size, uint8_t key, uint8_t value, uint32_t depth) {
  // Elements that take no bytes (booleans) need no loop, however many are
  // declared; every other element takes at least one byte, so the loop ends
  // when the data does.
  const auto empty = [](uint8_t t) { return t == T_TRUE || t == T_FALSE; };
  if (empty(key) && empty(value)) return true;
  for (uint64_t i = 0; i < size; i++)
    if (!skip_at(key, depth) || !skip_at(value, depth)) return false;
  return true;
}

namespace {

// An integer field: i32 always, i64 too when `wide`; nothing for another type
// (the caller skips the field).
bool is_int(uint8_t type, bool wide) { return type == T_I32 || (wide && type == T_I64); }

struct Leaf {
  int32_t type;
  uint16_t def, rep;
};

// Reads a field's integer value into a 32-bit member: false on failure.
bool read_i32(Reader& r, int32_t& out) {
  const auto v = r.i32();
  if (!v) return false;
  out = *v;
  return true;
}

bool read_i64(Reader& r, int64_t& out) {
  const auto v = r.zigzag();
  if (!v) return false;
  out = *v;
  return true;
}

// The schema list: one Leaf per leaf column, in order.
bool read_schema(Reader& r, std::vector<Leaf>& leaves) {
  uint64_t size;
  uint8_t elem;
  if (!r.list(size, elem)) return false;
  if (elem != T_STRUCT) {
    // Not a list of structs: passed over whole, like a field of another type.
    return r.skip_elements(size, elem);
  }
  // An open schema group: how many direct children are still to come, and the levels those
  // children inherit.
  struct Group {
    int64_t remaining;
    uint32_t def, rep;
  };
  std::vector<Group> stack;
  for (uint64_t i = 0; i < size; i++) {
    std::optional<int32_t> type;
    int64_t repetition = -1, children = 0;
    int16_t id = 0;
    for (;;) {
      uint8_t t;
      if (!r.field(id, t)) return false;
      if (t == 0) break;
      if (id == 1 && is_int(t, true)) {
        const auto v = r.zigzag();
        if (!v || *v < INT32_MIN || *v > INT32_MAX) return false;
        type = int32_t(*v);
      } else if (id == 3 && is_int(t, true)) {
        if (!read_i64(r, repetition)) return false;
      } else if (id == 5 && is_int(t, true)) {
        if (!read_i64(r, children)) return false;
      } else if (!r.skip(t)) {
        return false;
      }
    }
    // Levels accumulate from the root down: an optional group holding a repeated group holding an
    // optional leaf gives that leaf def 3 and rep 1. The root's own repetition is left out.
    uint32_t def = stack.empty() ? 0 : stack.back().def;
    uint32_t rep = stack.empty() ? 0 : stack.back().rep;
    if (i != 0) {
      if (repetition == 2) {
        def++;
        rep++;
      } else if (repetition == 1) {
        def++;
      }
    }
    // The element is charged to its parent before it may be pushed itself; afterwards back() would
    // be the element's own group.
    if (!stack.empty()) stack.back().remaining--;
    if (i == 0 || children > 0) {
      // The root is pushed even without children and is never popped, so later elements have a
      // parent. An element with neither children nor a type yields no leaf.
      stack.push_back(Group{children, def, rep});
    } else if (type) {
      // Levels beyond 16 bits (a schema nested tens of thousands deep) are
      // kept as unknown.
      leaves.push_back(Leaf{*type, uint16_t(def < LEVEL_UNKNOWN ? def : LEVEL_UNKNOWN),
                            uint16_t(rep < LEVEL_UNKNOWN ? rep : LEVEL_UNKNOWN)});
    }
    while (stack.size() > 1 && stack.back().remaining <= 0) stack.pop_back();
  }
  return true;
}

// The column metadata struct of one column chunk.
bool read_column_meta(Reader& r, Chunk& c, int64_t& data_offset, int64_t& dict_offset) {
  int16_t id = 0;
  for (;;) {
    uint8_t t;
    if (!r.field(id, t)) return false;
    if (t == 0) return true;
    bool ok = true;
    if (id == 1 && t == T_I32) {
      ok = read_i32(r, c.physical_type);
    } else if (id == 2 && t == T_LIST) {
      uint64_t size;
      uint8_t elem;
      if (!r.list(size, elem)) return false;
      c.encodings.clear();
      for (uint64_t i = 0; i < size && ok; i++) {
        const auto e = r.i32();  // read as a zigzag varint whatever the stated type
        ok = e.has_value();
        if (ok) c.encodings.push_back(*e);
      }
    } else if (id == 4 && t == T_I32) {
      int32_t codec = 0;
      ok = read_i32(r, codec);
      c.codec_number = codec;
      // The cast relies on Codec listing its first eight enumerators in the order of the stored
      // numbers 0 to 7. Negative or larger numbers become Other, with codec_number telling them
      // apart.
      c.codec = codec >= 0 && codec <= 7 ? Codec(codec) : Codec::Other;
    } else if (id == 5 && t == T_I64) {
      ok = read_i64(r, c.values);
    } else if (id == 6 && t == T_I64) {
      ok = read_i64(r, c.uncompressed_size);
    } else if (id == 7 && t == T_I64) {
      ok = read_i64(r, c.compressed_size);
    } else if (id == 9 && t == T_I64) {
      ok = read_i64(r, data_offset);
    } else if (id == 11 && t == T_I64) {
      ok = read_i64(r, dict_offset);
    } else {
      ok = r.skip(t);
    }
    if (!ok) return false;
  }
}

// One row group struct: its column chunks appended to `out`.
bool read_row_group(Reader& r, uint64_t group, const std::vector<Leaf>& leaves, std::vector<Chunk>& out) {
  int16_t id = 0;
  for (;;) {
    uint8_t t;
    if (!r.field(id, t)) return false;
    if (t == 0) return true;
    if (id != 1 || t != T_LIST) {
      if (!r.skip(t)) return false;
      continue;
    }
    uint64_t size;
    uint8_t elem;
    if (!r.list(size, elem)) return false;
    if (elem != T_STRUCT) {
      if (!r.skip_elements(size, elem)) return false;
      continue;
    }
    for (uint64_t j = 0; j < size; j++) {
      Chunk c;
      c.row_group = group;
      c.column = j;
      // A chunk beyond the known leaves keeps the unknown type and levels from Chunk's defaults
      // and does not fail.
      if (j < leaves.size()) {
        c.physical_type = leaves[j].type;
        c.max_def = leaves[j].def;
        c.max_rep = leaves[j].rep;
      }
      int64_t data_offset = 0, dict_offset = 0;
      // A nested struct counts its field ids from 0 again, so it cannot share the row group's id.
      int16_t cid = 0;
      for (;;) {
        uint8_t ct;
        if (!r.field(cid, ct)) return false;
        if (ct == 0) break;
        if (cid == 3 && ct == T_STRUCT) {
          if (!read_column_meta(r, c, data_offset, dict_offset)) return false;
        } else if (!r.skip(ct)) {
          return false;
        }
      }
      const uint64_t data = uint64_t(data_offset), dict = uint64_t(dict_offset);
      // The chunk begins at its dictionary page when that lies before the data: dictionary 4 and
      // data 100 give 4. A zero offset counts as absent. A negative data offset turns into a huge
      // unsigned one, which pages() refuses as past the file.
      c.start = dict != 0 && dict < data ? dict : data;
      out.push_back(std::move(c));
    }
  }
}

}  // namespace

std::optional<std::vector<Chunk>> chunks(std::span<const uint8_t> file) {
  const size_t n = file.size();
  if (!parquet_signature(file)) return std::nullopt;
  const uint64_t len = load_le32(file.data() + n - 8);
  // As len is 64 bits wide, the sum cannot wrap. With n = 1000 and len = 200 the footer covers
  // bytes 792 to 991, just before the length field.
  if (len == 0 || len + 8 > n) return std::nullopt;
  Reader r(file.subspan(n - 8 - len, len));
  std::vector<Leaf> leaves;
  std::vector<Chunk> out;
  // Runs on across repeated row group lists, so row group numbers stay unique.
  uint64_t groups = 0;
  int16_t id = 0;
  for (;;) {
    uint8_t t;
    if (!r.field(id, t)) return std::nullopt;
    if (t == 0) return out;
    if (id == 2 && t == T_LIST) {
      leaves.clear();
      if (!read_schema(r, leaves)) return std::nullopt;
    } else if (id == 4 && t == T_LIST) {
      uint64_t size;
      uint8_t elem;
      if (!r.list(size, elem)) return std::nullopt;
      if (elem != T_STRUCT) {
        if (!r.skip_elements(size, elem)) return std::nullopt;
        continue;
      }
      for (uint64_t g = 0; g < size; g++)
        if (!read_row_group(r, groups++, leaves, out)) return std::nullopt;
    } else if (!r.skip(t)) {
      return std::nullopt;
    }
  }
}

namespace {

// The data page, dictionary page and v2 data page header structs.
bool read_sub_header(Reader& r, Page& p, bool v2) {
  int16_t id = 0;
  for (;;) {
    uint8_t t;
    if (!r.field(id, t)) return false;
    if (t == 0) return true;
    bool ok = true;
    if (id == 1 && is_int(t, true)) {
      ok = read_i64(r, p.values);
    } else if (v2 && id == 2 && is_int(t, true)) {
      ok = read_i64(r, p.nulls);
    } else if (id == (v2 ? 4 : 2) && is_int(t, true)) {
      // The encoding is field 4 in a v2 header, but field 2 in the data page and dictionary
      // headers, where v2 has its null count.
      ok = read_i32(r, p.encoding);
    } else if (v2 && (id == 5 || id == 6) && t == T_I32) {
      int32_t n = 0;
      ok = read_i32(r, n);
      // Fields 5 and 6 are the two level lengths; only their sum is kept.
      p.level_bytes += n;
    } else if (v2 && id == 7 && (t == T_TRUE || t == T_FALSE)) {
      // A boolean field carries its value in the type itself, so there is nothing more to read.
      // Without this field the page stays marked as compressed.
      p.compressed = t == T_TRUE;
    } else {
      ok = r.skip(t);
    }
    if (!ok) return false;
  }
}

}  // namespace

std::optional<std::vector<Page>> pages(std::span<const uint8_t> file, const Chunk& chunk) {
  const uint64_t start = chunk.start;
  if (chunk.compressed_size < 0) return std::nullopt;
  const uint64_t size = uint64_t(chunk.compressed_size);
  // The start is tested first so that the subtraction cannot wrap.
  if (start > file.size() || size > file.size() - start) return std::nullopt;
  const uint64_t end = start + size;
  std::vector<Page> out;
  uint64_t pos = start;
  while (pos < end) {
    // Reading over the whole file makes r.pos() a file offset. A header may thus run past the
    // chunk's end, which the page_end check then catches.
    Reader r(file, pos);
    Page p;
    p.header_offset = pos;
    std::optional<int32_t> type;
    std::optional<int32_t> compressed;
    int16_t id = 0;
    for (;;) {
      uint8_t t;
      if (!r.field(id, t)) return std::nullopt;
      if (t == 0) break;
      bool ok = true;
      if (id == 1 && t == T_I32) {
        type = r.i32();
        ok = type.has_value();
      } else if (id == 2 && t == T_I32) {
        const auto v = r.i32();
        ok = v.has_value();
        if (ok) p.uncompressed_size = *v;
      } else if (id == 3 && t == T_I32) {
        compressed = r.i32();
        ok = compressed.has_value();
      } else if ((id == 5 || id == 7 || id == 8) && t == T_STRUCT) {
        ok = read_sub_header(r, p, id == 8);
      } else {
        ok = r.skip(t);
      }
      if (!ok) return std::nullopt;
    }
    if (!type || *type < 0) return std::nullopt;
    p.type = *type;
    // A missing size counts as 0, so the next header would follow directly.
    p.compressed_size = compressed.value_or(0);
    if (p.compressed_size < 0) return std::nullopt;
    p.data_offset = r.pos();
    // For a header at 4 that takes 20 bytes and a compressed size of 30, the data starts at 24 and
    // the next header at 54. Each header takes at least its stop byte, so the loop always
    // advances.
    const uint64_t page_end = p.data_offset + uint64_t(p.compressed_size);
    if (page_end > end) return std::nullopt;
    out.push_back(p);
    pos = page_end;
  }
  return out;
}

}  // namespace vorl::parquet
