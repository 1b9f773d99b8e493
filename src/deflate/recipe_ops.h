// The words a segment recipe is written in: the op bytes, the nesting limit,
// and the cursor every walk of a recipe reads through. The grammar built on
// them is deflate/recipe_walk.h; the recipe's layout, parse and close are
// deflate/recipe.h.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace vorl::deflate {

inline constexpr uint32_t MAX_RECIPE_NESTING = 16;

// The fewest plain bytes of every chunk of a chunk table but the last. The
// writer cuts a chunked stream into chunks of at least 8 MiB (the last may
// be shorter), so that a table's entries are few against its stream; the
// readers refuse a shorter chunk before the last, so that no table can pile
// up entries that make next to nothing.
inline constexpr uint64_t CHUNK_LEAST_PLAIN = uint64_t(1) << 20;

// The segment ops: the byte that begins each segment. Their numbers are
// stored; this is the one place that spells them. Fields after the op byte
// (LEB128 unless sized), then what the segment takes from the raw and plain
// streams and what it makes:
enum Op : uint8_t {
  // n | raw: n bytes | those bytes as they stand
  OP_VERBATIM = 0,
  // r, p | raw: record (r) | plain: p | the engine's deflate stream
  OP_DEFLATE = 1,
  // zlib header (2), r, p, Adler-32 (4), k, k x (length, CRC (4)) |
  // raw: record | plain: p | as OP_DEFLATE, as zlib data cut into k IDAT chunks
  OP_PNG_DEFLATE = 2,
  // n | raw: compact JPEG (n) | the restored JPEG
  OP_JPEG = 3,
  // r, j | raw: record (r), compact JPEG (j) | the JPEG, deflated by the engine
  OP_JPEG_DEFLATE = 4,
  // r, nested | raw: record (r) | the nested level, deflated by the engine
  OP_NESTED_DEFLATE = 5,
  // nested | the nested level as it closes (a stored member)
  OP_NESTED = 6,
  // chunk table, p | raw: chunk records | plain: p | the engine's chunked stream
  OP_CHUNKED = 7,
  // chunk table, nested | raw: chunk records | the nested level, chunked
  OP_NESTED_CHUNKED = 8,
  // r, p | raw: record (r) | plain: p | the zlib-model re-encoder's stream
  OP_REFLATE = 9,
  // r, nested | raw: record (r) | the nested level, by the zlib-model re-encoder
  OP_NESTED_REFLATE = 10,
  // as OP_PNG_DEFLATE, with the zlib-model re-encoder's stream
  OP_PNG_REFLATE = 11,
  // r, j | raw: record (r), compact JPEG (j) | the JPEG, by the zlib-model re-encoder
  OP_JPEG_REFLATE = 12,
  // v (byte), p | plain: p | a snappy block under settings row v
  OP_SNAPPY = 13,
  // v (byte), s, m | raw: page model header (s) | plain: model body (m) |
  // the Parquet page rebuilt, as a snappy block
  OP_PAGE_SNAPPY = 14,
  // z (byte), p | plain: p | a zstd frame of build z & 0x7F, checksum if bit 7
  OP_ZSTD = 15,
  // z (byte), s, m | as OP_PAGE_SNAPPY, as a zstd frame
  OP_PAGE_ZSTD = 16,
  // z (byte), nested | the nested level, as a zstd frame
  OP_NESTED_ZSTD = 17,
  // w (byte), n | plain: n | tensor bytes joined from byte planes of width w
  OP_PLANES = 18,
  // w (byte), n, off | plain: n | as OP_PLANES, XOR the base's bytes [off, off + n)
  OP_PLANES_XOR_BASE = 19,
};
inline constexpr uint8_t OP_LAST = OP_PLANES_XOR_BASE;

// The bytes of a recipe as a walk reaches them. A recipe held whole is there
// at once; one still coded as a block stream (a subclass) is decoded only as
// far as the walk reads it, so that a recipe refused at an early byte costs
// no more than the bytes before it, whatever length it declares. Such a
// stream may also let go of the bytes a walk has released, so that a long
// recipe is never held whole: have() then begins at from(), not at 0.
class RecipeBytes {
 public:
  explicit RecipeBytes(std::span<const uint8_t> whole) : have_(whole), total_(whole.size()) {}
  virtual ~RecipeBytes() = default;
  // The recipe's whole length, known before its bytes are.
  uint64_t total() const { return total_; }
  // Whether bytes [from(), end) are there, decoding more when they are not
  // yet; false past the recipe's end or when the rest does not decode.
  bool reach(uint64_t end) { return end <= from_ + have_.size() || (end <= total_ && more(end)); }
  // The bytes there so far, from position from(); a later reach may move
  // them.
  std::span<const uint8_t> have() const { return have_; }
  uint64_t from() const { return from_; }
  // The walk reads no byte before `pos` again.
  void release(uint64_t pos) {
    if (pos > released_) released_ = pos;
  }

 protected:
  explicit RecipeBytes(uint64_t total) : total_(total) {}
  // Makes the bytes reach at least `end` (end <= total_).
  virtual bool more(uint64_t) { return false; }
  std::span<const uint8_t> have_;
  uint64_t from_ = 0;
  uint64_t released_ = 0;
  uint64_t total_ = 0;
};

// A walk's place in a recipe's bytes, up to `end` (a nested level's segment
// stream ends where its length says). Every read is checked against the end.
class RecipeCursor {
 public:
  RecipeCursor(RecipeBytes& bytes, uint64_t pos, uint64_t end) : bytes_(bytes), pos_(pos), end_(end) {}
  // A one-byte value or byte already there is read in place; the rest goes
  // the long way (piles of small fields are the common case of a walk).
  std::optional<uint64_t> varint() {
    const std::span<const uint8_t> have = bytes_.have();
    const uint64_t at = pos_ - bytes_.from();
    if (pos_ < end_ && at < have.size() && have[size_t(at)] < 0x80) {
      ++pos_;
      return have[size_t(at)];
    }
    return long_varint();
  }
  std::optional<uint8_t> byte() {
    const std::span<const uint8_t> have = bytes_.have();
    const uint64_t at = pos_ - bytes_.from();
    if (pos_ < end_ && at < have.size()) {
      ++pos_;
      return have[size_t(at)];
    }
    return long_byte();
  }
  // Steps over up to `most` empty verbatim segments (op 0 of length 0: two
  // zero bytes) among the bytes there, eight bytes at a time; the number
  // stepped over.
  uint64_t skip_empty_verbatim(uint64_t most);
  // Steps over n bytes (reached, so that the walk after them is on decoded
  // bytes); false when fewer are left.
  bool skip(uint64_t n);
  // The next n bytes, valid until the next read that decodes more.
  std::optional<std::span<const uint8_t>> take(uint64_t n);
  uint64_t pos() const { return pos_; }
  uint64_t left() const { return end_ - pos_; }
  bool at_end() const { return pos_ == end_; }
  RecipeBytes& bytes() const { return bytes_; }

 private:
  std::optional<uint64_t> long_varint();
  std::optional<uint8_t> long_byte();
  RecipeBytes& bytes_;
  uint64_t pos_;
  uint64_t end_;
};

}  // namespace vorl::deflate
