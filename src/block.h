// Block stream framing: the writers of byte-token, raw and coded blocks, the
// header walk shared by every stream reader, the decompressed length and the
// sequential decoder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "error.h"
#include "format.h"
#include "magic.h"
#include "output_buffer.h"

namespace vorl::v7_decode {
struct DecTables;
}  // namespace vorl::v7_decode

namespace vorl {

class ReadBudget;

// Appends one version-6 block. kind is 0, BLOCK_DENSE, BLOCK_TURBO or BLOCK_RAW
// (the raw form ignores the sections); unit_flag is BLOCK_UNIT_START or 0.
void write_block(std::span<const uint8_t> raw, uint16_t kind, uint16_t unit_flag, std::span<const uint8_t> tokens,
                 std::span<const uint8_t> offsets, std::span<const uint8_t> extras,
                 std::span<const uint8_t> literals, std::vector<uint8_t>& out);

// Appends one raw block (full header, version 6).
void write_raw_block(std::span<const uint8_t> raw, uint16_t unit_flag, std::vector<uint8_t>& out);

// The compact header (version 9) of a coded block with BLOCK_CRC32C and
// BLOCK_REP_ROTATION added to `flags`.
format::BlockHeader coded_block_header(std::span<const uint8_t> raw, uint32_t seq_count, uint32_t lit_count,
                                       uint16_t flags, size_t payload_len);

// Appends one coded block: compact header (version 9) with BLOCK_CRC32C and
// BLOCK_REP_ROTATION added to `flags`, then the payload.
void write_coded_block(std::span<const uint8_t> raw, uint32_t seq_count, uint32_t lit_count, uint16_t flags,
                       std::span<const uint8_t> payload, std::vector<uint8_t>& out);

// The dictionary id of a coded payload's sub-header; 0 when the payload is too
// short to hold it (the coded-block decoder refuses such a payload itself).
uint32_t dictionary_id(const format::BlockHeader& h, std::span<const uint8_t> payload);

// Reads and checks the block header at `pos` (at least 8 bytes must remain):
// form, version, plausibility and that the payload lies inside the stream.
// An embedded envelope's magic is no header ("Implausible block header").
// Readers walk a stream's headers through BlockWalk, never by hand.
Result<format::BlockHeader> read_block_header(std::span<const uint8_t> stream, size_t pos);

// A block of a stream, as the walk steps over it.
struct WalkedBlock {
  format::BlockHeader header;
  size_t at = 0;                   // stream offset of its header
  std::span<const uint8_t> rest;   // the stream from its payload to the stream's end
  std::span<const uint8_t> payload() const { return rest.first(header.payload_size()); }
  size_t end() const { return at + header.header_len + header.payload_size(); }
};

// The one walk over a block stream's headers that every reader takes: each
// header read and checked by read_block_header, the walk stepped past its
// block, and the raw lengths walked summed. A stream ends where fewer than 8
// bytes remain; the walk ended anywhere but at the stream's last byte is a
// framing error (ended()).
class BlockWalk {
 public:
  explicit BlockWalk(std::span<const uint8_t> stream, size_t pos = 0) : stream_(stream), pos_(pos) {}
  // Whether fewer than 8 bytes remain.
  bool at_end() const { return stream_.size() - pos_ < 8; }
  // Whether the walk's place holds an embedded envelope's magic, which no
  // block header may begin with (older writers put envelopes there).
  bool at_embedded() const { return embedded_magic_at(stream_.subspan(pos_)); }
  // The stream offset of the next header.
  size_t pos() const { return pos_; }
  // The raw lengths of the blocks walked, summed.
  uint64_t declared() const { return declared_; }
  // Reads and checks the next block's header, without stepping past it.
  Result<format::BlockHeader> header() const { return read_block_header(stream_, pos_); }
  // Reads and checks the next block's header and steps past its block.
  Result<WalkedBlock> next() {
    WalkedBlock b;
    b.header = VORL_TRY(read_block_header(stream_, pos_));
    b.at = pos_;
    b.rest = stream_.subspan(pos_ + b.header.header_len);
    pos_ = b.end();
    declared_ += b.header.raw_len;
    return b;
  }
  // Steps over `len` bytes that are no block (an embedded envelope's head).
  void skip(size_t len) { pos_ += len; }
  // The framing check once the blocks are walked: `trailing` when bytes are
  // left that frame no block, OK when the walk ended at the stream's end.
  Status<> ended(const char* trailing = TRAILING_BLOCK) const;

  // The two messages of a walk that stops short: a header walk's, and a
  // decoder's.
  static constexpr const char* TRAILING_HEADER = "Trailing unparsed bytes or truncated block header";
  static constexpr const char* TRAILING_BLOCK = "Trailing unparsed bytes or truncated block";

 private:
  std::span<const uint8_t> stream_;
  size_t pos_;
  uint64_t declared_ = 0;
};

// Sum of raw_len over the stream's blocks; reads headers only.
Result<uint64_t> total_uncompressed_len(std::span<const uint8_t> stream);

// The capacity a decoder reserves for a block stream's output before its data
// is there: the declared total (plus `slack`) when the input could justify it,
// else at most max(OUTPUT_EXPANSION x input length, OUTPUT_FIRST_ROOM).
// Headers are only claims: a few megabytes of forged headers may declare
// terabytes. Reserved pages are not touched until blocks are decoded into
// them, and the capacity grows (geometrically) only as decoded blocks fill it.
inline constexpr uint64_t OUTPUT_EXPANSION = 16;
inline constexpr uint64_t OUTPUT_FIRST_ROOM = uint64_t(64) << 20;
size_t first_room(uint64_t total, size_t input_len, size_t slack);
// The most output a stream of `input_len` bytes is given room for at once:
// what its length justifies (first_room), or `room` when larger, a length
// the caller already holds the output to (0: none).
uint64_t room_at_once(size_t input_len, uint64_t room);

// The stream's declared length when it is at most `cap`, else some value above
// `cap`: the header walk stops there, so a stream of millions of forged
// headers is not walked whole before its first block is tried. Framing
// errors of the headers walked are reported.
Result<uint64_t> declared_len_capped(std::span<const uint8_t> stream, uint64_t cap);

// "a stream longer than its envelope records": a stream restored with a
// limit (a length its envelope records) that declares or restores more.
CodecError past_limit();

// The stream's declared length, walked only as far as `cap`: `over` when the
// headers declare more, framing errors of the headers walked.
Result<uint64_t> declared_within(std::span<const uint8_t> stream, uint64_t cap, const CodecError& over);

// past_limit() when the stream's headers declare more than `limit` (walked
// only as far as the limit), framing errors of the headers walked; OK else
// (no walk at all when there is no limit).
Status<> blocks_within(std::span<const uint8_t> stream, uint64_t limit);

// A plain block stream alone (any envelope form is refused as a block stream
// that does not parse), refused past `limit` as blocks_within refuses it. For
// streams that their writer always makes with the block levels (a deflate
// envelope's recipe, a compact JPEG form's header blob): no envelope inside
// them can ask for work their own header does not bound.
Result<std::vector<uint8_t>> decompress_blocks_at_most(std::span<const uint8_t> stream, uint64_t limit);

// Restores the whole stream into `out` (replacing its contents), the size
// grown block by block. `total` is the stream's declared length, or any value
// above first_room's bound when the stream declares more: a justified total
// is reserved at once, an unjustified stream starts with 4 MiB of capacity
// that doubles as its blocks fill it. `room`, when not 0, is a length the
// caller already holds the stream's output to (an envelope's plain length, a
// host's limit), so that room for a total within it costs nothing the caller
// has not allowed: such a total is reserved at once too, and the output is
// never held with up to twice its length of capacity. `out` is a
// std::vector<uint8_t> or a DecodeBuffer.
template <class Buffer>
Result<Ok> decompress_sequential_growing(std::span<const uint8_t> stream, uint64_t total, Buffer& out,
                                         uint64_t room = 0);

// The coded-block decoder's kept entropy tables, one set a block stream (or
// unit): a stream owns its tables, so that streams decoded on one thread in
// turn (a recipe and the segments it produces) never see each other's.
struct StreamTables {
  StreamTables();
  ~StreamTables();
  StreamTables(StreamTables&&) noexcept;
  StreamTables& operator=(StreamTables&&) noexcept;
  v7_decode::DecTables& operator*() const { return *tables_; }

 private:
  std::unique_ptr<v7_decode::DecTables> tables_;
};

// How far back before its block a match of a windowed stream may reach:
// further than any match of the max level without long-distance matches (at
// most 8 MiB - 1 bytes back), the writer of every stream read through a
// window.
inline constexpr uint64_t WINDOWED_REACH = uint64_t(8) << 20;

// A block stream decoded block by block into a window, for a reader that
// walks the bytes in order and lets go of them behind it (a deflate
// envelope's recipe, a pack's length stream): a long valid stream is never
// held whole, and a refused one costs the blocks before the refusal.
//
// The window holds the decoded bytes the reader has not released, and never
// less than `reach` bytes before the block being decoded, which its matches
// may copy from: a match reaching further back than `reach` bytes before the
// start of its block, or into the unit before its own, is refused as a block
// that does not decode. The buffer grows with what is held and is reused as
// bytes are let go. Every block is decoded and checked as
// decompress_sequential_growing decodes and checks it.
class BlockWindow {
 public:
  // Walks the headers only, as far as `cap` (declared_within): a stream they
  // do not frame, or that declares more than `cap` (refused with `over`), is
  // refused before any block is decoded. `budget` (none: no bound) pays for
  // the blocks that next() decodes.
  static Result<BlockWindow> open(std::span<const uint8_t> stream, uint64_t cap, uint64_t reach,
                                  const CodecError& over = past_limit(), ReadBudget* budget = nullptr);
  // The length the headers declare (at most the cap).
  uint64_t declared() const { return declared_; }
  // Whether every block is decoded (fewer than 8 stream bytes are left).
  bool at_end() const { return walk_.at_end(); }
  // Reads and checks the next block's header (at_end() must be false), so
  // that a reader may refuse the block before it is decoded.
  Result<format::BlockHeader> header() const { return walk_.header(); }
  // Decodes the block whose header header() gave onto the window, first
  // letting go of the bytes before stream offset `release` that its matches
  // cannot reach, when enough of them are there.
  Status<> decode(const format::BlockHeader& h, uint64_t release);
  // Reads the next block's header, spends its raw length from the budget and
  // decodes it as decode() does: false, with nothing decoded, when the
  // budget does not cover the block (the budget is then over).
  Result<bool> next(uint64_t release);
  // The decoded bytes held: stream offsets from() to from() + held().size()
  // (moved by the next decode).
  uint64_t from() const { return from_; }
  std::span<const uint8_t> held() const { return {window_.data(), used_}; }

 private:
  BlockWindow(std::span<const uint8_t> stream, uint64_t declared, uint64_t reach, ReadBudget* budget)
      : walk_(stream), declared_(declared), reach_(reach), budget_(budget) {}
  void let_go(uint64_t keep);

  BlockWalk walk_;               // at the next block header
  uint64_t declared_;
  uint64_t reach_;
  ReadBudget* budget_;
  std::vector<uint8_t> window_;  // decoded bytes from from_ on, then room
  size_t used_ = 0;              // decoded bytes held in window_
  uint64_t from_ = 0;            // stream offset of window_[0]
  uint64_t unit_ = 0;            // stream offset of the current unit's first byte
  StreamTables tables_;
};

// Restores the whole stream into out[0, capacity) block after block, checking
// every checksum. `history` is a read-only region that logically precedes the
// output; only coded blocks may copy from it.
Result<size_t> decompress_sequential_impl(std::span<const uint8_t> stream, uint8_t* out, size_t capacity,
                                          std::optional<std::span<const uint8_t>> history = std::nullopt);

// Decodes one block's payload into out (already checked to hold raw_len bytes
// within capacity) and verifies its checksum. `base` is the first output byte
// a match may copy from; `stream_rest` are the stream bytes from the payload
// start to the stream's end (coded blocks may read 8 bytes past the payload).
// `tables` are the stream's kept tables, emptied first at a unit start. The
// raw bytes it is asked to decode are counted per thread (test_hooks.h:
// DECODED_BYTES).
Result<Ok> decode_one_block(const format::BlockHeader& h, std::span<const uint8_t> stream_rest, uint8_t* base,
                            uint8_t* out, size_t capacity, std::optional<std::span<const uint8_t>> history,
                            v7_decode::DecTables& tables);

}  // namespace vorl
