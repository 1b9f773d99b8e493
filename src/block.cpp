#include "block.h"

#include <algorithm>
#include <cstring>

#include "magic.h"
#include "read_context.h"
#include "test_hooks.h"
#include "v7_decode.h"
#include "x86_decompress.h"

namespace vorl {

using format::BlockHeader;

namespace {

void append(std::vector<uint8_t>& out, std::span<const uint8_t> bytes) {
  if (!bytes.empty()) out.insert(out.end(), bytes.begin(), bytes.end());
}

bool plausible(const BlockHeader& h) {
  uint64_t raw = h.raw_len;
  if (raw > MAX_BLOCK_SIZE) return false;
  if (h.version == 6) {
    return h.seq_count <= raw && h.payload_len <= raw && h.offsets_len <= 2 * raw && h.extras_len <= 3 * raw &&
           h.lit_count <= raw;
  }
  return h.seq_count <= raw / 3 + 1 && h.lit_count <= raw && h.payload_len <= 2 * raw + 4096 &&
         h.offsets_len == 0 && h.extras_len == 0;
}

}  // namespace

// The dictionary id of a coded payload's sub-header; 0 when the payload is too
// short to hold it (the coded-block decoder refuses such a payload itself).
uint32_t dictionary_id(const BlockHeader& h, std::span<const uint8_t> payload) {
  uint32_t id = 0;
  if (h.version <= 8) {
    if (payload.size() >= 26) std::memcpy(&id, payload.data() + 2, 4);
  } else if (!payload.empty() && (payload[0] & 0x80) && payload.size() >= 5) {
    std::memcpy(&id, payload.data() + 1, 4);
  }
  return id;
}

void write_raw_block(std::span<const uint8_t> raw, uint16_t unit_flag, std::vector<uint8_t>& out) {
  BlockHeader h;
  h.version = 6;
  h.flags = BLOCK_RAW | BLOCK_CRC32C | unit_flag;
  h.checksum = format::crc32c(raw);
  h.raw_len = static_cast<uint32_t>(raw.size());
  h.lit_count = h.raw_len;
  make_room(out, format::FULL_HEADER_LEN + raw.size());
  h.write_full(out);
  append(out, raw);
}

void write_block(std::span<const uint8_t> raw, uint16_t kind, uint16_t unit_flag, std::span<const uint8_t> tokens,
                 std::span<const uint8_t> offsets, std::span<const uint8_t> extras,
                 std::span<const uint8_t> literals, std::vector<uint8_t>& out) {
  if (kind == BLOCK_RAW) return write_raw_block(raw, unit_flag, out);
  BlockHeader h;
  h.version = 6;
  h.flags = kind | unit_flag | BLOCK_CRC32C;
  h.checksum = format::crc32c(raw);
  h.raw_len = static_cast<uint32_t>(raw.size());
  h.seq_count = h.payload_len = static_cast<uint32_t>(tokens.size());
  h.offsets_len = static_cast<uint32_t>(offsets.size());
  h.extras_len = static_cast<uint32_t>(extras.size());
  h.lit_count = static_cast<uint32_t>(literals.size());
  make_room(out, format::FULL_HEADER_LEN + tokens.size() + offsets.size() + extras.size() + literals.size());
  h.write_full(out);
  append(out, tokens);
  append(out, offsets);
  append(out, extras);
  append(out, literals);
}

BlockHeader coded_block_header(std::span<const uint8_t> raw, uint32_t seq_count, uint32_t lit_count, uint16_t flags,
                               size_t payload_len) {
  if (raw.size() > MAX_BLOCK_SIZE) fatal("write_coded_block: block above the largest raw length");
  BlockHeader h;
  h.version = 9;
  h.flags = flags | BLOCK_CRC32C | BLOCK_REP_ROTATION;
  h.checksum = format::crc32c(raw);
  h.raw_len = static_cast<uint32_t>(raw.size());
  h.seq_count = seq_count;
  h.payload_len = static_cast<uint32_t>(payload_len);
  h.lit_count = lit_count;
  return h;
}

void write_coded_block(std::span<const uint8_t> raw, uint32_t seq_count, uint32_t lit_count, uint16_t flags,
                       std::span<const uint8_t> payload, std::vector<uint8_t>& out) {
  const BlockHeader h = coded_block_header(raw, seq_count, lit_count, flags, payload.size());
  make_room(out, 26 + payload.size());
  h.write_compact(out);
  append(out, payload);
}

Result<BlockHeader> read_block_header(std::span<const uint8_t> stream, size_t pos) {
  std::span<const uint8_t> rest = stream.subspan(pos);
  BlockHeader h;
  // The magics of the envelopes that older writers embedded between blocks
  // also read as compact raw headers; no writer makes a block that begins
  // with them. Where one stands there is no block: every reader then meets
  // the envelope, or the same refusal, at the same place.
  if (embedded_magic_at(rest)) return CodecError::corrupted("Implausible block header");
  if (!rest.empty() && rest[0] == format::COMPACT_MARKER) {
    auto c = BlockHeader::read_compact(rest);
    if (!c) return CodecError::corrupted("Truncated block header");
    h = *c;
  } else if (auto f = BlockHeader::read_full(rest)) {
    h = *f;
  } else {
    uint32_t word = 0;
    if (rest.size() >= 4) std::memcpy(&word, rest.data(), 4);
    if (rest.size() < 4 || word == format::BLOCK_MAGIC) return CodecError::corrupted("Truncated block header");
    return CodecError::invalid_magic();
  }
  if (h.version < 6 || h.version > 9) return CodecError::unsupported_version(h.version);
  if (!plausible(h)) return CodecError::corrupted("Implausible block header");
  if (h.payload_size() > rest.size() - h.header_len) return CodecError::corrupted("Truncated compressed block payload");
  return h;
}

Status<> BlockWalk::ended(const char* trailing) const {
  if (pos_ != stream_.size()) return CodecError::corrupted(trailing);
  return OK;
}

Result<uint64_t> total_uncompressed_len(std::span<const uint8_t> stream) {
  return declared_len_capped(stream, UINT64_MAX);
}

StreamTables::StreamTables() : tables_(std::make_unique<v7_decode::DecTables>()) {}
StreamTables::~StreamTables() = default;
StreamTables::StreamTables(StreamTables&&) noexcept = default;
StreamTables& StreamTables::operator=(StreamTables&&) noexcept = default;

Result<Ok> decode_one_block(const BlockHeader& h, std::span<const uint8_t> stream_rest, uint8_t* base, uint8_t* out,
                            size_t capacity, std::optional<std::span<const uint8_t>> history,
                            v7_decode::DecTables& tables) {
  test_hooks::DECODED_BYTES += h.raw_len;
  std::span<const uint8_t> payload = stream_rest.first(h.payload_size());
  // Kept entropy tables never cross a unit start, whatever the block's kind.
  if (h.flags & BLOCK_UNIT_START) tables.clear();
  if ((h.flags & BLOCK_RAW) && (h.flags & BLOCK_CRC32C)) {
    // Stored bytes: copied and checked in one pass.
    const uint32_t computed = format::crc32c_copy(out, payload);
    if (computed != h.checksum) return CodecError::checksum_mismatch(h.checksum, computed);
    return OK;
  }
  if (h.flags & BLOCK_RAW) {
    if (h.raw_len) std::memcpy(out, payload.data(), h.raw_len);
  } else if (h.version == 6) {
    if (h.flags & BLOCK_HUFFMAN_TOKENS) return CodecError::corrupted("Huffman token blocks not supported yet");
    if (h.seq_count != h.payload_len) return CodecError::corrupted("Token section length mismatch");
    x86_decompress::Sections s;
    size_t p = 0;
    s.tokens = payload.subspan(p, h.payload_len);
    p += h.payload_len;
    s.offsets = payload.subspan(p, h.offsets_len);
    p += h.offsets_len;
    s.extras = payload.subspan(p, h.extras_len);
    p += h.extras_len;
    s.literals = payload.subspan(p, h.lit_count);
    const uint32_t* table = format::TOKEN_TABLE.data();
    uint32_t min = format::MIN_NORMAL;
    if (h.flags & BLOCK_DENSE) {
      table = format::TOKEN_TABLE_DENSE.data();
      min = format::MIN_DENSE;
    } else if (h.flags & BLOCK_TURBO) {
      table = format::TOKEN_TABLE_TURBO.data();
      min = format::MIN_TURBO;
    }
    VORL_TRY(x86_decompress::decompress_avx2(s, out, capacity, base, h.raw_len, table, format::base_of(min)));
  } else {
    if (dictionary_id(h, payload) != 0) return CodecError::corrupted("dictionary id mismatch");
    // A version-9 payload is read in place when the 8 stream bytes after it
    // are at hand (readers load whole words past its end); otherwise the
    // decoder works on a padded copy.
    size_t readable = payload.size();
    if (h.version == 9 && stream_rest.size() - payload.size() >= 8) readable += 8;
    VORL_TRY(v7_decode::decode_block(h, stream_rest.data(), readable, out, capacity, base, history, tables));
  }
  std::span<const uint8_t> restored(out, h.raw_len);
  uint32_t computed = (h.flags & BLOCK_CRC32C) ? format::crc32c(restored) : format::sum16(restored);
  if (computed != h.checksum) return CodecError::checksum_mismatch(h.checksum, computed);
  return OK;
}

size_t first_room(uint64_t total, size_t input_len, size_t slack) {
  const uint64_t justified = std::max<uint64_t>(OUTPUT_EXPANSION * input_len, OUTPUT_FIRST_ROOM);
  return size_t(std::min<uint64_t>(total, justified) + slack);
}

uint64_t room_at_once(size_t input_len, uint64_t room) {
  return std::max<uint64_t>(first_room(UINT64_MAX, input_len, 0), room);
}

Result<uint64_t> declared_len_capped(std::span<const uint8_t> stream, uint64_t cap) {
  BlockWalk walk(stream);
  while (!walk.at_end()) {
    VORL_TRY(walk.next());
    if (walk.declared() > cap) return walk.declared();
  }
  VORL_TRY(walk.ended(BlockWalk::TRAILING_HEADER));
  return walk.declared();
}

Result<uint64_t> declared_within(std::span<const uint8_t> stream, uint64_t cap, const CodecError& over) {
  const uint64_t declared = VORL_TRY(declared_len_capped(stream, cap));
  if (declared > cap) return over;
  return declared;
}

namespace {

// The slack lets the coded-block decoder keep its wide copies up to the
// stream's last block.
constexpr size_t DECODE_SLACK = 128;

// Decodes the walk's next block onto out[written, ...), growing `out` to hold
// it, and steps written past it. `unit` is the output offset where the
// block's unit starts: a block flagged as a unit start moves it to its own
// first byte, and no match reaches before it, as in the unit-parallel
// decoder, which decodes each unit apart from the ones before.
template <class Buffer>
Status<> decode_next_block(BlockWalk& walk, Buffer& out, size_t& written, size_t& unit,
                           v7_decode::DecTables& tables) {
  const WalkedBlock b = VORL_TRY(walk.next());
  const BlockHeader& h = b.header;
  if (h.flags & BLOCK_UNIT_START) unit = written;
  grow_output(out, written + h.raw_len + DECODE_SLACK);
  VORL_TRY(decode_one_block(h, b.rest, out.data() + unit, out.data() + written, out.size() - written, std::nullopt,
                            tables));
  written += h.raw_len;
  return OK;
}

}  // namespace

template <class Buffer>
Result<Ok> decompress_sequential_growing(std::span<const uint8_t> stream, uint64_t total, Buffer& out,
                                         uint64_t room) {
  // A stream that declares more than its input justifies, and more than the
  // caller holds it to, starts small: its blocks have to prove the claim
  // before more room is reserved.
  constexpr size_t UNPROVEN_ROOM = size_t(4) << 20;
  out.clear();
  reserve_output(out, total <= room_at_once(stream.size(), room) ? size_t(total) + DECODE_SLACK : UNPROVEN_ROOM);
  StreamTables tables;
  BlockWalk walk(stream);
  size_t written = 0;
  size_t unit = 0;
  while (!walk.at_end()) VORL_TRY(decode_next_block(walk, out, written, unit, *tables));
  VORL_TRY(walk.ended());
  out.resize(written);
  return OK;
}
template Result<Ok> decompress_sequential_growing(std::span<const uint8_t>, uint64_t, std::vector<uint8_t>&,
                                                  uint64_t);
template Result<Ok> decompress_sequential_growing(std::span<const uint8_t>, uint64_t, DecodeBuffer&, uint64_t);

CodecError past_limit() { return CodecError::corrupted("a stream longer than its envelope records"); }

Status<> blocks_within(std::span<const uint8_t> stream, uint64_t limit) {
  if (limit == UINT64_MAX) return OK;
  VORL_TRY(declared_within(stream, limit, past_limit()));
  return OK;
}

Result<std::vector<uint8_t>> decompress_blocks_at_most(std::span<const uint8_t> stream, uint64_t limit) {
  VORL_TRY(blocks_within(stream, limit));
  const uint64_t declared = VORL_TRY(declared_len_capped(stream, first_room(UINT64_MAX, stream.size(), 0)));
  std::vector<uint8_t> out;
  VORL_TRY(decompress_sequential_growing(stream, declared, out));
  return out;
}

Result<BlockWindow> BlockWindow::open(std::span<const uint8_t> stream, uint64_t cap, uint64_t reach,
                                      const CodecError& over, ReadBudget* budget) {
  const uint64_t declared = VORL_TRY(declared_within(stream, cap, over));
  return BlockWindow(stream, declared, reach, budget);
}

Result<bool> BlockWindow::next(uint64_t release) {
  const BlockHeader h = VORL_TRY(header());
  if (budget_ && !budget_->spend(h.raw_len)) return false;
  VORL_TRY(decode(h, release));
  return true;
}

void BlockWindow::let_go(uint64_t keep) {
  const size_t drop = size_t(keep - from_);
  std::memmove(window_.data(), window_.data() + drop, used_ - drop);
  used_ -= drop;
  from_ = keep;
}

Status<> BlockWindow::decode(const BlockHeader& h, uint64_t release) {
  // The least run of released bytes worth moving the window for.
  constexpr uint64_t LEAST_DROP = uint64_t(1) << 20;
  const uint64_t start = from_ + used_;
  if (h.flags & BLOCK_UNIT_START) unit_ = start;
  const uint64_t reach = std::max(unit_, start > reach_ ? start - reach_ : 0);
  // Move the window once enough of it is released, or when the block would
  // otherwise make the buffer grow.
  const uint64_t keep = std::min(release, reach);
  if (keep > from_) {
    const uint64_t droppable = keep - from_;
    if (used_ + h.raw_len + DECODE_SLACK > window_.size() || droppable >= std::max<uint64_t>(LEAST_DROP, used_ / 2))
      let_go(keep);
  }
  const size_t want = used_ + h.raw_len + DECODE_SLACK;
  if (want > window_.size()) window_.resize(std::max(want, window_.size() + window_.size() / 2));
  uint8_t* const out = window_.data() + used_;
  // A match may reach the window's first byte at most, whatever the buffer
  // still holds before it.
  uint8_t* const base = window_.data() + size_t(std::max(reach, from_) - from_);
  // The header was read at the walk's place: the walk steps past the block.
  const WalkedBlock b = VORL_TRY(walk_.next());
  VORL_TRY(decode_one_block(b.header, b.rest, base, out, window_.size() - used_, std::nullopt, *tables_));
  used_ += h.raw_len;
  return OK;
}

Result<size_t> decompress_sequential_impl(std::span<const uint8_t> stream, uint8_t* out, size_t capacity,
                                          std::optional<std::span<const uint8_t>> history) {
  StreamTables tables;
  BlockWalk walk(stream);
  size_t written = 0;
  uint8_t* unit = out;
  while (!walk.at_end()) {
    const WalkedBlock b = VORL_TRY(walk.next());
    const BlockHeader& h = b.header;
    if (uint64_t(written) + h.raw_len > capacity) return CodecError::output_too_small(written + h.raw_len, capacity);
    // A later unit starts afresh: no match reaches before its first byte,
    // nor into the history in front of the stream's first unit.
    if ((h.flags & BLOCK_UNIT_START) && written > 0) {
      unit = out + written;
      history = std::nullopt;
    }
    VORL_TRY(decode_one_block(h, b.rest, unit, out + written, capacity - written, history, *tables));
    written += h.raw_len;
  }
  VORL_TRY(walk.ended());
  return written;
}

}  // namespace vorl
