// The segment recipe of an opened container and its closing step.
//
//   recipe      LEB128 segment count N | LEB128 plain length P | N segments
//   plain data  P bytes of plain stream, then the raw stream
//
// Each segment is an op byte (enum Op, in recipe_ops.h) and LEB128 fields;
// it takes its payload from the plain and raw streams at their current
// positions and produces one stretch of the container. A nested level (the
// OP_NESTED* ops) is: LEB128 count, LEB128 length L, L bytes of segment
// stream, LEB128 plain length, LEB128 raw length; its plain and raw streams
// are the next that-many bytes of the enclosing streams.
//
// Every failure is an absent result. Nested levels go at most
// MAX_RECIPE_NESTING below the top level. Every re-creator is bounded by its
// level's `cap`, which no segment can pass: the restored length of the whole
// container at the top level; a nested level, which rebuilds content that
// may be longer than the container (a tar inside a gzip), is bounded by a
// multiple of its own streams instead when that is larger.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "deflate/recipe_ops.h"

namespace vorl::deflate {

// One recipe level: count, segment stream, plain and raw slices, how deep it
// lies below the top level, and the restored-length cap of the container.
struct RecipeView {
  uint64_t count = 0;
  std::span<const uint8_t> segs;
  std::span<const uint8_t> plain;
  std::span<const uint8_t> raw;
  uint32_t depth = 0;
  uint64_t cap = UINT64_MAX;
};

// One entry of a chunk table: the chunk's record (in the raw stream), its
// plain length and the byte holding the bit where its first block starts.
struct ChunkEntry {
  std::span<const uint8_t> record;
  uint64_t plain_len = 0;
  uint8_t start_bit = 0;
};

// One IDAT chunk: its data length and its stored CRC bytes.
struct IdatEntry {
  uint64_t len = 0;
  std::span<const uint8_t> crc;
};

// One parsed segment; borrows from the streams it was read from.
struct Seg {
  Op op = OP_VERBATIM;
  uint8_t field = 0;                    // v, z or w (the ops whose shape has a field)
  std::span<const uint8_t> zlib_head;   // OP_PNG_*
  std::span<const uint8_t> adler;       // OP_PNG_*
  std::span<const uint8_t> raw;         // verbatim bytes, VJPG payload, model header
  std::span<const uint8_t> record;      // re-creator record
  std::span<const uint8_t> jpeg;        // OP_JPEG_*: VJPG payload
  std::span<const uint8_t> plain;       // plain bytes or model body
  std::span<const uint8_t> base;        // OP_PLANES_XOR_BASE
  RecipeView nested;                    // OP_NESTED*
  std::vector<ChunkEntry> chunks;       // OP_CHUNKED, OP_NESTED_CHUNKED
  std::vector<IdatEntry> idat;          // OP_PNG_*
  uint64_t cap = UINT64_MAX;

  // Bytes the segment takes from the plain stream (its scheduling weight).
  uint64_t plain_weight() const;
};

// Cursors over one recipe level: the segment stream's is the cursor every
// walk of a recipe reads with.
class Reader {
 public:
  Reader(const RecipeView& view, std::span<const uint8_t> base)
      : view_(view), base_(base), seg_bytes_(view.segs), segs_(seg_bytes_, 0, view.segs.size()) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  std::optional<uint64_t> varint();
  std::optional<uint8_t> byte();
  std::optional<std::span<const uint8_t>> seg_bytes(uint64_t n);
  std::optional<std::span<const uint8_t>> plain(uint64_t n);
  std::optional<std::span<const uint8_t>> raw(uint64_t n);
  std::optional<std::span<const uint8_t>> base(uint64_t off, uint64_t n);
  // An IDAT list at the segment cursor (count, then length and CRC each).
  std::optional<std::vector<IdatEntry>> idat_list();
  RecipeCursor& segs() { return segs_; }

  bool all_used() const {
    return segs_.at_end() && plain_pos_ == view_.plain.size() && raw_pos_ == view_.raw.size();
  }

 private:
  const RecipeView& view_;
  std::span<const uint8_t> base_;
  RecipeBytes seg_bytes_;
  RecipeCursor segs_;
  size_t plain_pos_ = 0;
  size_t raw_pos_ = 0;
};

// Parses one level into its segments; nothing on any bad op, field or bound,
// or when a stream is not used up exactly.
std::optional<std::vector<Seg>> segments_with(const RecipeView& view, std::span<const uint8_t> base);

// The bytes of one segment: a view of the raw stream for OP_VERBATIM, otherwise
// newly made.
struct Produced {
  std::vector<uint8_t> owned;
  std::span<const uint8_t> borrowed;
  bool is_borrowed = false;
  std::span<const uint8_t> bytes() const { return is_borrowed ? borrowed : std::span<const uint8_t>(owned); }
};
std::optional<Produced> produce(const Seg& seg);

// Makes one level and joins its segments, as close_recipe walks a level.
// Where two or more segments re-create something, they are made in
// parallel, those taking the most plain bytes first.
std::optional<std::vector<uint8_t>> close_inner_with(const RecipeView& view, bool top, std::span<const uint8_t> base);

// Closes a whole recipe (count, plain length P, segments) over its plain
// data (plain stream, then raw stream), walking it as `recipe` gives its
// bytes: a recipe still coded as a block stream is decoded as the walk
// reaches it and let go behind it, nested levels are made where they stand,
// and the segments are made in batches, so that the close holds a bounded
// part of the recipe and of its parsed segments. The same bytes as
// close_inner_with on the recipe's top_view, or nothing.
std::optional<std::vector<uint8_t>> close_recipe(RecipeBytes& recipe, std::span<const uint8_t> plain_data,
                                                 std::span<const uint8_t> base, uint64_t cap);

// The IDAT chunks of a zlib stream: header, deflate bytes, Adler-32, cut at
// the listed lengths with the stored CRCs.
std::optional<std::vector<uint8_t>> png_chunks(std::span<const uint8_t> zlib_head, std::span<const uint8_t> deflate,
                                               std::span<const uint8_t> adler, std::span<const IdatEntry> chunks);

// The top-level view of a recipe over its plain data (plain stream, then raw
// stream); nothing when the header is unreadable or P passes the data.
std::optional<RecipeView> top_view(std::span<const uint8_t> recipe, std::span<const uint8_t> plain, uint64_t cap);

// What a recipe asks of its plain data before the data is decoded: the
// exact length of the plain data (plain stream, then raw stream) that its
// top level uses up, and the fewest bytes its segments can make. Every
// foreign stream is shorter than its content by at most a fixed ratio (a
// deflate stream 1032 to 1, a zstd frame 32768 to 1, a snappy block 32 to 1;
// verbatim bytes and byte planes 1 to 1), applied once per level of
// nesting, so a recipe whose segments cannot fit in the restored length of
// the container is known broken before any plain data is decoded; ops whose
// payload relation has no such ratio (JPEG and Parquet page models) count as
// making nothing. Nothing when the recipe cannot be walked (its nested
// levels included: a level that cannot be walked never closes) or its
// segments do not use up its plain stream exactly. The walk reads the
// recipe once, in order, and stops at the first byte it refuses.
//
// The plain data is also held to what a writer decodes for a container of
// the recorded length (plain_fits): every re-created stream of the top level
// within inflated_cap of that length, the plain data (page model bodies
// included) within recreated_plain_cap of it, and the whole within
// PLAIN_DATA_LIMIT. So the plain data a restore decodes and holds is known
// from the recorded length before any of it is decoded.
struct PlainNeed {
  uint64_t plain_data = 0;  // plain length P plus every raw byte the top level takes
  uint64_t least_out = 0;   // the fewest bytes the segments can make (saturating)
  bool exact = false;       // the segments make exactly least_out bytes (verbatim
                            // bytes and stored levels of them only)
  uint64_t widest = 0;      // the most plain bytes one re-created stream of the
                            // top level takes
  bool reads_base = false;  // a segment of the top level takes bytes of the base
  // Whether a container of `recorded` bytes can be made by such a recipe.
  bool fits(uint64_t recorded) const {
    return (exact ? least_out == recorded : least_out <= recorded) && plain_fits(recorded);
  }
  // Whether a writer can have decoded this plain data for a container of
  // `recorded` bytes.
  bool plain_fits(uint64_t recorded) const;
};
std::optional<PlainNeed> plain_need(std::span<const uint8_t> recipe);
std::optional<PlainNeed> plain_need(RecipeBytes& recipe);

// The most that content inflated from a compressed stream lying within `cap`
// bytes may take: 200 times `cap`, at least 256 MiB, at most 8 GiB (the plain
// limit of the opening side). It bounds a JPEG restored before it is
// deflated (OP_JPEG_DEFLATE, OP_JPEG_REFLATE) and the older envelopes' nested levels inside a
// compressed stream: the deflated form lies within `cap`, its content need not.
uint64_t inflated_cap(uint64_t cap);

// The most plain data (plain stream and raw stream) that a recipe of a
// container of `recorded` bytes may ask for: twice the recorded length plus
// twice what one opening of it decodes (200 times the length, at least
// 256 MiB, at most 16 GiB). Every plain byte a writer keeps is either one it
// decoded or a Parquet page model's body, both charged to that opening's
// budget, or one of the container's own bytes at some level (verbatim
// bytes, records, compact JPEGs, byte planes, page model headers), at most
// 1.25 of them per byte of decoded or stored content; the factor 2 keeps
// every written recipe clear of it. These are
// the readers' figures: what a writer decodes may shrink, but recipes
// already written must still be read.
uint64_t recreated_plain_cap(uint64_t recorded);

// The most plain data any recipe asks for: a writer gives up an opening
// whose plain and raw streams pass 8 GiB together.
inline constexpr uint64_t PLAIN_DATA_LIMIT = uint64_t{8} << 30;

// The deflate engine's whole-stream re-creation from plain bytes and a
// record, and a JPEG restored from its compact form; both give nothing past
// `cap` bytes.
std::optional<std::vector<uint8_t>> engine_deflate(std::span<const uint8_t> plain, std::span<const uint8_t> record,
                                                   uint64_t cap);
std::optional<std::vector<uint8_t>> restore_jpeg(std::span<const uint8_t> payload, uint64_t cap);

// Re-creation of a chunked deflate stream from its chunk table and plain
// bytes; no chunk may make more than `cap` bytes.
std::optional<std::vector<uint8_t>> recreate_chunked(std::span<const ChunkEntry> chunks,
                                                     std::span<const uint8_t> plain, uint64_t cap);

}  // namespace vorl::deflate
