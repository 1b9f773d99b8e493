// The grammar of a segment recipe, read by one walker: the shape of every op
// (its fields and payloads, and the coder that makes its bytes) and the walk
// of one segment's fields by that shape. The parse (recipe.cpp) and the
// least-output walk (recipe_need.cpp) are its two sinks. Internal to the
// recipe's files.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "deflate/recipe_ops.h"

namespace vorl::deflate::grammar {

// Every op is one layout of fields and payloads and one way of making its
// bytes from the content those give; the reader, the producer and the
// least-output walk all go by this one table.
enum class Layout : uint8_t {
  RAW,            // n | raw n
  RECORD_PLAIN,   // r, p | raw record | plain p
  PNG,            // zlib header, r, p, Adler-32, IDAT list | raw record | plain p
  RECORD_JPEG,    // r, j | raw record, then compact JPEG
  RECORD_NESTED,  // r, nested | raw record
  NESTED,         // nested
  CHUNKS_PLAIN,   // chunk table, p | raw chunk records | plain p
  CHUNKS_NESTED,  // chunk table, nested | raw chunk records
  PLAIN,          // p | plain p
  PAGE_MODEL,     // s, m | raw model header | plain model body
  PLAIN_BASE,     // n, off | plain n | base n from off
};
enum class Coder : uint8_t { NONE, RESTORE_JPEG, ENGINE, REFLATE, CHUNKED, SNAPPY, ZSTD, PLANES, PLANES_XOR_BASE };
struct Shape {
  Layout layout = Layout::RAW;
  Coder coder = Coder::NONE;
  bool field = false;  // a byte field (v, z or w) comes first
};
consteval std::array<Shape, OP_LAST + 1> make_shapes() {
  std::array<Shape, OP_LAST + 1> t{};
  t[OP_VERBATIM] = {Layout::RAW, Coder::NONE};
  t[OP_DEFLATE] = {Layout::RECORD_PLAIN, Coder::ENGINE};
  t[OP_PNG_DEFLATE] = {Layout::PNG, Coder::ENGINE};
  t[OP_JPEG] = {Layout::RAW, Coder::RESTORE_JPEG};
  t[OP_JPEG_DEFLATE] = {Layout::RECORD_JPEG, Coder::ENGINE};
  t[OP_NESTED_DEFLATE] = {Layout::RECORD_NESTED, Coder::ENGINE};
  t[OP_NESTED] = {Layout::NESTED, Coder::NONE};
  t[OP_CHUNKED] = {Layout::CHUNKS_PLAIN, Coder::CHUNKED};
  t[OP_NESTED_CHUNKED] = {Layout::CHUNKS_NESTED, Coder::CHUNKED};
  t[OP_REFLATE] = {Layout::RECORD_PLAIN, Coder::REFLATE};
  t[OP_NESTED_REFLATE] = {Layout::RECORD_NESTED, Coder::REFLATE};
  t[OP_PNG_REFLATE] = {Layout::PNG, Coder::REFLATE};
  t[OP_JPEG_REFLATE] = {Layout::RECORD_JPEG, Coder::REFLATE};
  t[OP_SNAPPY] = {Layout::PLAIN, Coder::SNAPPY, true};
  t[OP_PAGE_SNAPPY] = {Layout::PAGE_MODEL, Coder::SNAPPY, true};
  t[OP_ZSTD] = {Layout::PLAIN, Coder::ZSTD, true};
  t[OP_PAGE_ZSTD] = {Layout::PAGE_MODEL, Coder::ZSTD, true};
  t[OP_NESTED_ZSTD] = {Layout::NESTED, Coder::ZSTD, true};
  t[OP_PLANES] = {Layout::PLAIN, Coder::PLANES, true};
  t[OP_PLANES_XOR_BASE] = {Layout::PLAIN_BASE, Coder::PLANES_XOR_BASE, true};
  return t;
}
inline constexpr std::array<Shape, OP_LAST + 1> SHAPES = make_shapes();

// Which member of a segment a stream's bytes go to.
enum class Slot : uint8_t { RAW, RECORD, JPEG, PLAIN };
// Which fixed run of segment-stream bytes a PNG segment holds.
enum class Fixed : uint8_t { ZLIB_HEAD, ADLER };

template <class Sink>
bool walk_nested(RecipeCursor& c, uint32_t depth, Sink& sink) {
  if (depth >= MAX_RECIPE_NESTING) return false;
  auto count = c.varint();
  auto len = count ? c.varint() : std::nullopt;
  if (!len || *len > c.left()) return false;
  // The nested segments go to the sink where they stand, before the walk
  // steps over them: a walk of bytes decoded as they are reached goes no
  // further than a nested level that it refuses.
  if (!sink.nested_segments(RecipeCursor(c.bytes(), c.pos(), c.pos() + *len), *count, depth + 1)) return false;
  if (!c.skip(*len)) return false;
  auto plain = c.varint();
  auto raw = plain ? c.varint() : std::nullopt;
  return raw && sink.nested_streams(*plain, *raw);
}

template <class Sink>
bool walk_chunk_table(RecipeCursor& c, Sink& sink) {
  auto count = c.varint();
  if (!count || !sink.chunks_begin(*count, c.left())) return false;
  for (uint64_t i = 0; i < *count; ++i) {
    auto plain_len = c.varint();
    auto record_len = plain_len ? c.varint() : std::nullopt;
    auto bit = record_len ? c.byte() : std::nullopt;
    if (!bit || !sink.chunk(*plain_len, *record_len, *bit)) return false;
  }
  return true;
}

template <class Sink>
bool walk_idat_list(RecipeCursor& c, Sink& sink) {
  auto count = c.varint();
  if (!count || !sink.idat_begin(*count, c.left())) return false;
  for (uint64_t i = 0; i < *count; ++i) {
    auto len = c.varint();
    auto crc = len ? c.take(4) : std::nullopt;
    if (!crc || !sink.idat(*len, *crc)) return false;
  }
  return true;
}

// The one reading of a segment's fields after its op byte, by its shape.
// The sink takes what each field gives: the parse takes the stream slices
// into a Seg, the least-output walk counts them. A segment of two slices
// gives both lengths first (RECORD_JPEG, PAGE_MODEL).
template <class Sink>
bool walk_segment(RecipeCursor& c, Op op, uint32_t depth, Sink& sink) {
  const Shape shape = SHAPES[op];
  if (shape.field) {
    auto f = c.byte();
    if (!f || !sink.field(*f)) return false;
  }
  auto one = [&](Slot slot, bool plain) {
    auto n = c.varint();
    return n && (plain ? sink.plain_slice(*n, slot) : sink.raw_slice(*n, slot));
  };
  auto two = [&](Slot first, Slot second, bool second_plain) {
    auto n1 = c.varint();
    auto n2 = n1 ? c.varint() : std::nullopt;
    return n2 && sink.raw_slice(*n1, first) &&
           (second_plain ? sink.plain_slice(*n2, second) : sink.raw_slice(*n2, second));
  };
  auto fixed = [&](uint64_t n, Fixed which) {
    auto b = c.take(n);
    return b && sink.fixed(*b, which);
  };
  switch (shape.layout) {
    case Layout::RAW:
      return one(Slot::RAW, false);
    case Layout::RECORD_PLAIN:
      return one(Slot::RECORD, false) && one(Slot::PLAIN, true);
    case Layout::PNG:
      return fixed(2, Fixed::ZLIB_HEAD) && one(Slot::RECORD, false) && one(Slot::PLAIN, true) &&
             fixed(4, Fixed::ADLER) && walk_idat_list(c, sink);
    case Layout::RECORD_JPEG:
      return two(Slot::RECORD, Slot::JPEG, false);
    case Layout::RECORD_NESTED:
      return one(Slot::RECORD, false) && walk_nested(c, depth, sink);
    case Layout::NESTED:
      return walk_nested(c, depth, sink);
    case Layout::CHUNKS_PLAIN:
      return walk_chunk_table(c, sink) && one(Slot::PLAIN, true);
    case Layout::CHUNKS_NESTED:
      return walk_chunk_table(c, sink) && walk_nested(c, depth, sink);
    case Layout::PLAIN:
      return one(Slot::PLAIN, true);
    case Layout::PAGE_MODEL:
      return two(Slot::RAW, Slot::PLAIN, true);
    case Layout::PLAIN_BASE: {
      auto n = c.varint();
      auto off = n ? c.varint() : std::nullopt;
      return off && sink.plain_slice(*n, Slot::PLAIN) && sink.base(*off, *n);
    }
  }
  return false;
}

}  // namespace vorl::deflate::grammar
