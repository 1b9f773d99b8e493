// The least output of a segment recipe: what it asks of its plain data and
// the fewest bytes its segments can make, told before any plain data is
// decoded (deflate/recipe.h, plain_need).
#include <algorithm>

#include "deflate/builder.h"
#include "deflate/recipe.h"
#include "deflate/recipe_walk.h"
#include "resnappy.h"
#include "rezstd/mod.h"

namespace vorl::deflate {

using namespace grammar;

namespace {

// The most content one byte of a foreign stream can stand for: a deflate
// length-258 match coded in two bits, a 4-byte zstd RLE block restoring a
// whole 128 KiB block, a 3-byte snappy copy of 64 bytes (rounded up).
constexpr uint64_t DEFLATE_RATIO = 1032;
constexpr uint64_t ZSTD_RATIO = 32768;
constexpr uint64_t SNAPPY_RATIO = 32;

uint64_t add_sat(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
uint64_t least_of(uint64_t content, uint64_t ratio) { return content / ratio + (content % ratio != 0); }
// The least a stream that keeps a record of this length can be.
uint64_t recorded_stream(uint64_t record) { return record > UINT64_MAX / RECORD_RATIO ? UINT64_MAX : record * RECORD_RATIO; }

// The least-output walk of one recipe level: the segments read by
// walk_segment, counting what they take from the plain and raw streams
// instead of taking it, and what each makes at the least. It reads in order
// and never past its level's end, so a recipe decoded as it is reached is
// decoded no further than the walk gets. Nested levels are walked in full
// where they stand and count for their least output; their streams are
// counted from their headers, as the parse takes them.
class NeedWalk {
 public:
  explicit NeedWalk(RecipeCursor cur) : cur_(cur) {}

  bool level(uint64_t count, uint32_t depth) {
    depth_ = depth;
    for (uint64_t i = 0; i < count; ++i) {
      // Empty verbatim segments make nothing and take nothing.
      i += cur_.skip_empty_verbatim(count - i);
      if (i == count) break;
      // A recipe decoded as it is reached lets go of what is behind.
      cur_.bytes().release(cur_.pos());
      auto op = cur_.byte();
      if (!op || *op > OP_LAST) return false;
      content_ = records_ = idat_ = 0;
      chunk_plain_ = 0;
      last_chunk_ = UINT64_MAX;
      inner_exact_ = false;
      shape_ = SHAPES[*op];
      if (!walk_segment(cur_, Op(*op), depth, *this)) return false;
      // A chunked stream's chunks share out exactly its plain bytes.
      if (SHAPES[*op].layout == Layout::CHUNKS_PLAIN && chunk_plain_ != content_) return false;
      made(SHAPES[*op]);
      // Verbatim bytes make exactly their length, a stored nested level
      // exactly what its own segments make; every other op's output is only
      // known when it is made.
      if (!(*op == OP_VERBATIM || (*op == OP_NESTED && inner_exact_))) exact = false;
    }
    return cur_.at_end();
  }

  uint64_t plain = 0, raw = 0, least = 0;
  bool exact = true;  // the segments make exactly `least` bytes
  uint64_t widest = 0;
  bool reads_base = false;

  // The sink of walk_segment. A field that names no setting, build or
  // width is refused here, as the close refuses it.
  bool field(uint8_t f) {
    field_ = f;
    switch (shape_.coder) {
      case Coder::SNAPPY:
        return f < resnappy::SNAPPY_SETTINGS.size();
      case Coder::ZSTD:
        return rezstd::build_from_byte(f).has_value();
      case Coder::PLANES:
      case Coder::PLANES_XOR_BASE:
        return f != 0;
      default:
        return true;
    }
  }
  bool raw_slice(uint64_t n, Slot slot) {
    raw = add_sat(raw, n);
    if (slot == Slot::RAW) content_ = n;
    if (slot == Slot::RECORD) records_ = n;
    // The JPEG the compact form restores is longer than the form.
    if (slot == Slot::JPEG) content_ = add_sat(n, JPEG_SAVING + 1);
    return true;
  }
  bool plain_slice(uint64_t n, Slot) {
    plain = add_sat(plain, n);
    content_ = n;
    // A page model's body is no stream's plain data: a writer charges it
    // to its opening with the page, and it counts in the sum alone.
    if (shape_.layout != Layout::PAGE_MODEL && depth_ == 0) widest = std::max(widest, n);
    // Byte planes join whole elements only.
    if (shape_.coder == Coder::PLANES || shape_.coder == Coder::PLANES_XOR_BASE) return n % field_ == 0;
    return true;
  }
  bool fixed(std::span<const uint8_t>, Fixed) { return true; }
  bool base(uint64_t off, uint64_t n) {
    // Only the top level is closed against a base: a nested level that
    // reaches one is refused by every close.
    if (off == 0 && n == 0) return true;
    reads_base = true;
    return depth_ == 0;
  }
  bool chunks_begin(uint64_t, uint64_t) { return true; }
  bool chunk(uint64_t plain_len, uint64_t record_len, uint8_t) {
    // Only the last chunk may take fewer than CHUNK_LEAST_PLAIN bytes.
    if (last_chunk_ != UINT64_MAX && last_chunk_ < CHUNK_LEAST_PLAIN) return false;
    last_chunk_ = plain_len;
    chunk_plain_ = add_sat(chunk_plain_, plain_len);
    raw = add_sat(raw, record_len);
    records_ = add_sat(records_, record_len);
    return true;
  }
  bool idat_begin(uint64_t count, uint64_t) {
    idat_ = count;
    return true;
  }
  bool idat(uint64_t, std::span<const uint8_t>) { return true; }
  bool nested_segments(RecipeCursor segs, uint64_t count, uint32_t depth) {
    NeedWalk inner(segs);
    if (!inner.level(count, depth)) return false;
    content_ = inner.least;
    inner_exact_ = inner.exact;
    inner_plain_ = inner.plain;
    inner_raw_ = inner.raw;
    return true;
  }
  bool nested_streams(uint64_t plain_len, uint64_t raw_len) {
    // A nested level must use up the streams it declares, as its close
    // checks.
    if (plain_len != inner_plain_ || raw_len != inner_raw_) return false;
    plain = add_sat(plain, plain_len);
    raw = add_sat(raw, raw_len);
    return true;
  }

 private:
  void make(uint64_t n) { least = add_sat(least, n); }

  // What the segment just read makes at the least.
  void made(const Shape& shape) {
    if (shape.layout == Layout::PNG) {
      // The zlib header and Adler-32 around the stream; every IDAT chunk
      // adds 12 bytes of framing.
      make(add_sat(least_of(content_, DEFLATE_RATIO), 6));
      make(idat_ > UINT64_MAX / 12 ? UINT64_MAX : idat_ * 12);
      return;
    }
    // A page model tells nothing of the page's length.
    if (shape.layout == Layout::PAGE_MODEL) return;
    make(least_made(shape.coder, content_, records_));
  }

  // The least a coder makes of content of at least `content` bytes, with
  // records of `records` bytes.
  static uint64_t least_made(Coder coder, uint64_t content, uint64_t records) {
    switch (coder) {
      case Coder::RESTORE_JPEG:
        return add_sat(content, JPEG_SAVING + 1);
      case Coder::ENGINE:
      case Coder::REFLATE:
      case Coder::CHUNKED:
        return std::max(least_of(content, DEFLATE_RATIO), recorded_stream(records));
      case Coder::SNAPPY:
        return least_of(content, SNAPPY_RATIO);
      case Coder::ZSTD:
        return least_of(content, ZSTD_RATIO);
      case Coder::NONE:
      case Coder::PLANES:
      case Coder::PLANES_XOR_BASE:
        break;
    }
    return content;
  }

  RecipeCursor cur_;
  uint32_t depth_ = 0;
  Shape shape_;
  uint8_t field_ = 0;
  uint64_t content_ = 0, records_ = 0, idat_ = 0;
  uint64_t inner_plain_ = 0, inner_raw_ = 0;
  uint64_t chunk_plain_ = 0, last_chunk_ = UINT64_MAX;
  bool inner_exact_ = false;
};

}  // namespace

std::optional<PlainNeed> plain_need(RecipeBytes& recipe) {
  RecipeCursor cur(recipe, 0, recipe.total());
  auto count = cur.varint();
  if (!count) return std::nullopt;
  auto p = cur.varint();
  if (!p) return std::nullopt;
  NeedWalk walk(cur);
  if (!walk.level(*count, 0) || walk.plain != *p) return std::nullopt;
  PlainNeed need;
  need.plain_data = add_sat(*p, walk.raw);
  need.least_out = walk.least;
  need.exact = walk.exact;
  need.widest = walk.widest;
  need.reads_base = walk.reads_base;
  return need;
}

std::optional<PlainNeed> plain_need(std::span<const uint8_t> recipe) {
  RecipeBytes whole(recipe);
  return plain_need(whole);
}

}  // namespace vorl::deflate
