#include "deflate/recipe_stream.h"

#include <algorithm>
#include <cstring>

#include "block.h"
#include "format.h"
#include "v7_decode.h"

namespace vorl::deflate {

namespace {

// Room after a block for the coded-block decoder's wide copies.
constexpr size_t SLACK = 128;
// The least run of released bytes worth moving the window for.
constexpr uint64_t LEAST_DROP = uint64_t(1) << 20;

// The coded-block decoder's working buffers, one set a thread for every
// recipe stream on it: a block leaves nothing in them that the next block
// reads, so streams may share them, as they may not share kept tables.
v7_decode::Scratch& thread_scratch() {
  thread_local std::unique_ptr<v7_decode::Scratch> scratch;
  if (!scratch) scratch = std::make_unique<v7_decode::Scratch>();
  return *scratch;
}

}  // namespace

RecipeStream::RecipeStream(std::span<const uint8_t> stored, uint64_t declared, ReadBudget* budget)
    : RecipeBytes(declared), stored_(stored), tables_(std::make_unique<v7_decode::DecTables>()), budget_(budget) {}

RecipeStream::~RecipeStream() = default;

Result<std::unique_ptr<RecipeStream>> RecipeStream::open(std::span<const uint8_t> stored, uint64_t limit,
                                                          ReadBudget* budget) {
  const uint64_t declared = VORL_TRY(declared_len_capped(stored, limit));
  if (declared > limit) return CodecError::corrupted("a stream longer than its reader allows");
  return std::unique_ptr<RecipeStream>(new RecipeStream(stored, declared, budget));
}

bool RecipeStream::more(uint64_t end) {
  while (from_ + used_ < end) {
    if (!next_block()) return false;
  }
  return true;
}

bool RecipeStream::finish() {
  while (!broken_ && stored_.size() - pos_ >= 8) next_block();
  return !broken_;
}

void RecipeStream::let_go() {
  const uint64_t block_start = from_ + used_;
  const uint64_t reach = block_start > RECIPE_WINDOW ? block_start - RECIPE_WINDOW : 0;
  const uint64_t keep = std::min(released_, reach);
  if (keep <= from_) return;
  const size_t drop = size_t(keep - from_);
  std::memmove(window_.data(), window_.data() + drop, used_ - drop);
  used_ -= drop;
  from_ = keep;
}

bool RecipeStream::next_block() {
  if (broken_ || stored_.size() - pos_ < 8) return false;
  auto header = read_block_header(stored_, pos_);
  if (!header.ok()) {
    broken_ = true;
    return false;
  }
  const format::BlockHeader& h = *header;
  if (budget_ && !budget_->spend(h.raw_len)) {
    broken_ = true;
    return false;
  }
  // Move the window once enough of it is released, or when the block would
  // otherwise make it grow.
  const size_t need = used_ + h.raw_len + SLACK;
  {
    const uint64_t block_start = from_ + used_;
    const uint64_t reach = block_start > RECIPE_WINDOW ? block_start - RECIPE_WINDOW : 0;
    const uint64_t droppable = std::min(released_, reach) > from_ ? std::min(released_, reach) - from_ : 0;
    if (droppable > 0 && (need > window_.size() || droppable >= std::max<uint64_t>(LEAST_DROP, used_ / 2))) let_go();
  }
  const size_t want = used_ + h.raw_len + SLACK;
  if (want > window_.size()) window_.resize(std::max(want, window_.size() + window_.size() / 2));

  const uint64_t block_start = from_ + used_;
  const uint64_t reach = block_start > RECIPE_WINDOW ? block_start - RECIPE_WINDOW : 0;
  uint8_t* const window_start = window_.data() + size_t(reach - from_);
  uint8_t* const out = window_.data() + used_;
  const size_t capacity = window_.size() - used_;
  const std::span<const uint8_t> rest = stored_.subspan(pos_ + h.header_len);

  if (h.flags & BLOCK_UNIT_START) tables_->clear();
  bool ok;
  if ((h.flags & BLOCK_RAW) || h.version == 6) {
    // Stored bytes and byte-token blocks keep no tables.
    ok = decode_one_block(h, rest, window_start, out, capacity, std::nullopt).ok();
  } else {
    const std::span<const uint8_t> payload = rest.first(h.payload_size());
    ok = dictionary_id(h, payload) == 0;
    if (ok) {
      // As the block decoder reads a payload: in place, with the 8 stream
      // bytes after a version-9 payload when they are there.
      const bool is_v9 = h.version == 9;
      size_t readable = payload.size();
      if (is_v9 && rest.size() - payload.size() >= 8) readable += 8;
      const bool padded = is_v9 && readable >= uint64_t(h.payload_len) + 8;
      const size_t use = padded ? size_t(h.payload_len) + 8 : std::min<size_t>(readable, h.payload_len);
      ok = v7_decode::decode_block_avx2(rest.data(), use, h.version >= 8, is_v9, padded, h.seq_count, h.lit_count,
                                        out, capacity, window_start, h.raw_len, *tables_, thread_scratch(), std::nullopt,
                                        (h.flags & BLOCK_REP_ROTATION) != 0)
               .ok();
    }
    if (ok) {
      const std::span<const uint8_t> restored(out, h.raw_len);
      const uint32_t computed =
          (h.flags & BLOCK_CRC32C) ? format::crc32c(restored) : format::sum16(restored);
      ok = computed == h.checksum;
    }
  }
  if (!ok) {
    broken_ = true;
    return false;
  }
  used_ += h.raw_len;
  pos_ += h.header_len + h.payload_size();
  have_ = std::span<const uint8_t>(window_.data(), used_);
  return true;
}

}  // namespace vorl::deflate
