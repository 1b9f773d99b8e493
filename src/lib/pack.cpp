#include "lib/pack.h"

#include <cstring>

#include "block.h"
#include "deflate/envelope.h"
#include "format.h"
#include "lib/cold.h"
#include "lib/inner.h"
#include "lib/max.h"
#include "lib/records.h"
#include "magic.h"
#include "record/varint.h"

namespace vorl {

namespace {

constexpr size_t PACK_MIN_CHUNK = 8388608;

// The longest LEB128 of a length.
constexpr uint64_t MAX_LENGTH_BYTES = 10;

CodecError lengths_error() { return CodecError::corrupted("pack: lengths"); }
CodecError index_error() { return CodecError::corrupted("pack: index"); }

// Reads one pack entry from outside the dispatch at the nesting level the
// dispatch would give it, and refuses it as the dispatch does when that is
// too deep.
template <class F>
auto at_own_level(const ReadContext& ctx, F&& read) -> decltype(read(ctx)) {
  return read(VORL_TRY(ctx.inside(ctx.room)));
}

// The head before the length stream: the count and the stored length stream.
struct Head {
  uint32_t count = 0;
  std::span<const uint8_t> lengths;
  std::span<const uint8_t> payload;
};

Result<Head> read_head(std::span<const uint8_t> data) {
  if (!has_magic(data, Magic::PACK)) return CodecError::corrupted("not a pack");
  size_t pos = 8;
  std::optional<uint32_t> count = get_varint32(data, pos);
  if (!count) return CodecError::corrupted("pack: count");
  std::optional<uint32_t> l = get_varint32(data, pos);
  if (!l || *l > data.size() - pos) return index_error();
  return Head{*count, data.subspan(pos, *l), data.subspan(pos + *l)};
}

// Takes the lengths out of the decoded length stream as its bytes arrive.
class LengthSink {
 public:
  LengthSink(uint32_t count, uint64_t want, std::vector<uint64_t>* lengths)
      : count_(count), want_(want), lengths_(lengths) {}

  // Reads lengths from `bytes` (advancing `used`) while the count asks for
  // more, and while a whole varint is sure to be there: at least 10 bytes,
  // or `last`, when no more bytes follow (a varint cut there is truncated).
  Status<> take(std::span<const uint8_t> bytes, bool last, size_t& used) {
    while (read_ < count_) {
      const size_t left = bytes.size() - used;
      if (left < MAX_LENGTH_BYTES && !last) return OK;
      if (left > 0 && bytes[used] == 0) {
        // A run of objects of one length (each a zero byte), taken at once.
        const size_t run = zero_run(bytes.subspan(used, std::min<size_t>(left, count_ - read_)));
        take_run(run);
        used += run;
        continue;
      }
      uint64_t z;
      if (left > 0 && bytes[used] < 0x80) {
        z = bytes[used++];
      } else {
        z = VORL_TRY(record::get_varint(bytes, used));
      }
      // Zigzag: the signed difference from the length before, summed in
      // signed 64-bit arithmetic (computed with wrapping).
      s_ += (z >> 1) ^ (0 - (z & 1));
      if (int64_t(s_) < 0) return CodecError::corrupted("pack: length");
      if (read_ == want_) {
        start_ = total_;
        len_ = s_;
      }
      if (s_ > UINT64_MAX - total_) overflow_ = true;
      total_ += s_;
      if (lengths_) lengths_->push_back(s_);
      ++read_;
    }
    return OK;
  }

  bool done() const { return read_ == count_; }
  // The lengths' sum so far, or "pack: lengths" past 2^64 - 1.
  Result<uint64_t> total() const {
    if (overflow_) return lengths_error();
    return total_;
  }
  uint64_t start() const { return start_; }
  uint64_t len() const { return len_; }

 private:
  // The number of zero bytes at the start of `bytes`.
  static size_t zero_run(std::span<const uint8_t> bytes) {
    size_t n = 0;
    for (; bytes.size() - n >= 8; n += 8) {
      uint64_t word;
      std::memcpy(&word, bytes.data() + n, 8);
      if (word != 0) return n + size_t(__builtin_ctzll(word) / 8);
    }
    while (n < bytes.size() && bytes[n] == 0) ++n;
    return n;
  }

  // `run` more objects of the current length.
  void take_run(size_t run) {
    if (want_ >= read_ && want_ - read_ < run) {
      start_ = total_ + (want_ - read_) * s_;
      len_ = s_;
    }
    if (s_ != 0 && run > (UINT64_MAX - total_) / s_) overflow_ = true;
    total_ += run * s_;
    if (lengths_) lengths_->insert(lengths_->end(), run, s_);
    read_ += uint32_t(run);
  }

  uint32_t count_;
  uint32_t read_ = 0;
  uint64_t want_;
  std::vector<uint64_t>* lengths_;
  uint64_t s_ = 0;
  uint64_t total_ = 0;
  bool overflow_ = false;
  uint64_t start_ = 0;
  uint64_t len_ = 0;
};

// The length stream as a plain block stream, decoded block by block into a
// block window (PACK_LENGTH_WINDOW bytes of history before each block) and
// handed to the sink as it arrives. A query spends the blocks' raw lengths
// from its budget (`budget`, none in a restore), and stops at the first block
// the budget does not cover, leaving it over.
Status<> walk_blocks(std::span<const uint8_t> stream, LengthSink& sink, uint32_t count, ReadBudget* budget) {
  const uint64_t most = uint64_t(count) * MAX_LENGTH_BYTES;
  BlockWindow window = VORL_TRY(BlockWindow::open(stream, most, PACK_LENGTH_WINDOW, index_error(), budget));
  uint64_t read = 0;  // stream offset of the first byte the sink has not taken
  for (;;) {
    const bool last = window.at_end();
    size_t at = size_t(read - window.from());
    VORL_TRY(sink.take(window.held(), last, at));
    read = window.from() + at;
    if (sink.done() && read == window.declared()) {
      // Blocks left now hold nothing; they are still checked.
      if (last) return OK;
    } else if (sink.done()) {
      // Bytes after the count's lengths are no part of a pack.
      return index_error();
    }
    if (!VORL_TRY(window.next(read))) return OK;
  }
}

// Whether the length stream is a deflate envelope, the one other form the
// max level writes (the first length's code is even, so it never begins as
// a JPEG image does).
bool deflate_lengths(std::span<const uint8_t> stream) { return deflate::original_len(stream).has_value(); }

// Reads the count's lengths from the stored length stream into the sink:
// true when all of them were read, false when a query stopped before the
// end.
Result<bool> walk_lengths(const Head& head, LengthSink& sink, const ReadContext& ctx) {
  const uint64_t most = uint64_t(head.count) * MAX_LENGTH_BYTES;
  if (!deflate_lengths(head.lengths)) {
    VORL_TRY(walk_blocks(head.lengths, sink, head.count, ctx.query));
    return !ctx.over_budget();
  }
  if (ctx.query) {
    // Closing the container is no decoding a query does: it reads the
    // envelope as the length queries read it, checks the recorded length
    // against what the count's lengths can take, and answers from the
    // record.
    const uint64_t len = VORL_TRY(inner_codec().decompressed_len(head.lengths, ctx));
    if (len > most) return index_error();
    if (len < head.count) return CodecError::corrupted("record image: truncated varint");
    return false;
  }
  auto decoded = inner_codec().decompress_at_most(head.lengths, ctx.with_room(most));
  if (!decoded.ok()) return decoded.error() == past_limit() ? index_error() : decoded.error();
  size_t at = 0;
  VORL_TRY(sink.take(*decoded, true, at));
  if (at != decoded->size()) return index_error();
  return true;
}

// The restores' reading of the head: the lengths walked through, their sum
// and, for object `want`, its place in the joined objects.
struct Walked {
  PackIndex index;
  uint64_t start = 0;
  uint64_t len = 0;
};

Result<Walked> walk_head(std::span<const uint8_t> data, uint64_t want, std::vector<uint64_t>* lengths,
                         const ReadContext& ctx) {
  const Head head = VORL_TRY(read_head(data));
  LengthSink sink(head.count, want, lengths);
  VORL_TRY(walk_lengths(head, sink, ctx));
  Walked w;
  w.index.count = head.count;
  w.index.total = VORL_TRY(sink.total());
  w.index.payload = head.payload;
  w.start = sink.start();
  w.len = sink.len();
  return w;
}

// The decoded payload, which must hold exactly the objects' lengths: it is
// decoded only as far as their sum, so a payload that restores more costs
// no more than the sum.
Result<std::vector<uint8_t>> joined_checked(const PackIndex& p, const ReadContext& ctx) {
  if (p.total > ctx.room) return past_limit();
  auto joined = inner_codec().decompress_at_most(p.payload, ctx.with_room(p.total));
  if (!joined.ok()) return joined.error() == past_limit() ? lengths_error() : joined.error();
  if (p.total != joined->size()) return lengths_error();
  return std::move(*joined);
}

// What the length queries tell: the count and the length the pack restores
// to (or, past the budget, the length its payload records).
struct Told {
  uint32_t count = 0;
  uint64_t total = 0;
};

Result<Told> told(std::span<const uint8_t> data, const ReadContext& ctx) {
  const Head head = VORL_TRY(read_head(data));
  // Every restore refuses a base envelope inside another form: it needs its
  // base, which no pack carries.
  if (has_magic(head.payload, Magic::BASE)) {
    return CodecError::corrupted("a base envelope: decode with its base");
  }
  LengthSink sink(head.count, UINT64_MAX, nullptr);
  const bool whole = VORL_TRY(walk_lengths(head, sink, ctx));
  const uint64_t walked = VORL_TRY(sink.total());
  const uint64_t recorded = VORL_TRY(inner_codec().decompressed_len(head.payload, ctx));
  // The payload must restore to the lengths' sum; lengths not walked can
  // only add to it.
  if (whole ? recorded != walked : recorded < walked) return lengths_error();
  return Told{head.count, recorded};
}

}  // namespace

std::vector<uint8_t> pack_length_stream(std::span<const uint64_t> lengths) {
  std::vector<uint8_t> s;
  uint64_t prev = 0;
  for (uint64_t len : lengths) {
    // d = len - prev as a signed 64-bit value, zigzag-coded.
    uint64_t d = len - prev;
    uint64_t z = (d << 1) ^ (0 - (d >> 63));
    record::put_varint(s, z);
    prev = len;
  }
  return s;
}

void compress_pack(std::span<const std::span<const uint8_t>> objects, std::vector<uint8_t>& out, LevelFn f) {
  std::vector<uint8_t> joined;
  std::vector<uint64_t> lengths;
  size_t total = 0;
  for (auto o : objects) total += o.size();
  joined.reserve(total);
  lengths.reserve(objects.size());
  for (auto o : objects) {
    joined.insert(joined.end(), o.begin(), o.end());
    lengths.push_back(o.size());
  }
  std::vector<uint8_t> stream = pack_length_stream(lengths);
  std::vector<uint8_t> c;
  compress_into_max(stream, c);

  put_magic(out, Magic::PACK);
  record::put_varint(out, uint32_t(objects.size()));
  record::put_varint(out, uint32_t(c.size()));
  out.insert(out.end(), c.begin(), c.end());

  PartScope part;
  std::span<const uint8_t> j(joined);
  if (records_pay(j.first(records_sample_len(j.size())))) {
    records_units(j, out, f);
  } else if (f == compress_into_cold) {
    compress_parallel_into_cold(j, out);
  } else {
    compress_parallel_with(j, out, f, PACK_MIN_CHUNK);
  }
}

Result<PackIndex> pack_envelope(std::span<const uint8_t> data, const ReadContext& ctx) {
  return VORL_TRY(walk_head(data, UINT64_MAX, nullptr, ctx)).index;
}
Result<PackIndex> pack_envelope(std::span<const uint8_t> data) {
  const RestoreCall call(data.size());
  return pack_envelope(data, call.ctx);
}

Result<size_t> pack_count(std::span<const uint8_t> data) {
  const QueryCall call(data.size());
  return at_own_level(call.ctx, [&](const ReadContext& ctx) -> Result<size_t> { return VORL_TRY(told(data, ctx)).count; });
}

Result<uint64_t> pack_checked_total(std::span<const uint8_t> data, const ReadContext& ctx) {
  return VORL_TRY(told(data, ctx)).total;
}

Result<std::vector<std::vector<uint8_t>>> decompress_pack(std::span<const uint8_t> data, uint64_t room,
                                                          uint32_t max_count) {
  const RestoreCall call(data.size(), room);
  return at_own_level(call.ctx, [&](const ReadContext& ctx) -> Result<std::vector<std::vector<uint8_t>>> {
    if (VORL_TRY(read_head(data)).count > max_count) return past_limit();
    std::vector<uint64_t> lengths;
    const Walked w = VORL_TRY(walk_head(data, UINT64_MAX, &lengths, ctx));
    std::vector<uint8_t> joined = VORL_TRY(joined_checked(w.index, ctx));
    std::vector<std::vector<uint8_t>> objects;
    objects.reserve(lengths.size());
    size_t at = 0;
    for (uint64_t len : lengths) {
      objects.emplace_back(joined.begin() + at, joined.begin() + at + len);
      at += len;
    }
    return objects;
  });
}

Result<std::vector<uint8_t>> decompress_pack_joined(std::span<const uint8_t> data, const ReadContext& ctx) {
  return joined_checked(VORL_TRY(walk_head(data, UINT64_MAX, nullptr, ctx)).index, ctx);
}
Result<std::vector<uint8_t>> decompress_pack_joined(std::span<const uint8_t> data) {
  const RestoreCall call(data.size());
  return decompress_pack_joined(data, call.ctx);
}

Result<Restored> decompress_pack_object(std::span<const uint8_t> data, size_t index) {
  const RestoreCall call(data.size());
  return at_own_level(call.ctx, [&](const ReadContext& ctx) -> Result<Restored> {
    const Walked w = VORL_TRY(walk_head(data, index, nullptr, ctx));
    if (index >= w.index.count) return CodecError::corrupted("pack: no such object");
    auto r = inner_codec().restore_at_most(w.index.payload, ctx.with_room(w.index.total));
    if (!r.ok()) return r.error() == past_limit() ? lengths_error() : r.error();
    Restored& joined = *r;
    if (joined.size() != w.index.total) return lengths_error();
    // The object moved to the front of the restored bytes; the rest dropped.
    uint8_t* bytes = joined.in_blocks ? joined.blocks.data() : joined.vector.data();
    if (w.len != 0 && w.start != 0) std::memmove(bytes, bytes + w.start, w.len);
    if (joined.in_blocks) {
      joined.blocks.resize(w.len);
    } else {
      joined.vector.resize(w.len);
    }
    return std::move(joined);
  });
}

}  // namespace vorl
