#include "lib/dispatch.h"

#include <cstdint>
#include <cstring>

#include "block.h"
#include "deflate/envelope.h"
#include "lib/base.h"
#include "lib/cold.h"
#include "lib/inner.h"
#include "lib/pack.h"
#include "lib/records.h"
#include "lib/unit_decode.h"
#include "magic.h"
#include "record/varint.h"

namespace vorl {

namespace {

bool embedded_magic(std::span<const uint8_t> d, size_t p) { return embedded_magic_at(d.subspan(p)); }

CodecError not_closing() { return CodecError::corrupted("an embedded envelope that does not close"); }
CodecError needs_base() { return CodecError::corrupted("a base envelope: decode with its base"); }

// What a form is, told from its magic alone (magic.h): the one reading that
// the length query and every restore take. A magic makes the input that
// form whatever follows it; what follows that does not parse is a damaged
// form, never a block stream (the magics read as compact raw block headers
// that no writer makes). A plain block stream and one carrying embedded
// envelopes are told apart afterwards, by a walk of their block headers.
struct Reading {
  enum Kind { ENVELOPE, BASE, RECORDS, COLD, PACK, BLOCKS } kind = BLOCKS;
  bool jpeg = false;
  uint64_t recorded = 0;  // an envelope's recorded length (0 when unreadable)
  std::vector<RecordUnit> records;
  std::vector<ColdUnit> cold;
};

Result<Reading> read_form(std::span<const uint8_t> input) {
  Reading r;
  const std::optional<Magic> m = magic_of(input);
  if (!m) return r;
  switch (*m) {
    case Magic::JPEG:
      r.jpeg = true;
      [[fallthrough]];
    case Magic::DEF3:
    case Magic::DEF2:
    case Magic::DEFL:
    case Magic::GZIP: {
      // A head that does not parse is refused by the envelope's readers.
      r.kind = Reading::ENVELOPE;
      size_t pos = MAGIC_LEN;
      if (auto n = record::get_varint(input, pos); n.ok()) r.recorded = *n;
      break;
    }
    case Magic::BASE:
      r.kind = Reading::BASE;
      break;
    case Magic::RECORDS: {
      std::optional<std::vector<RecordUnit>> units = records_envelope(input);
      if (!units) return CodecError::corrupted("record envelope: table");
      r.kind = Reading::RECORDS;
      r.records = std::move(*units);
      break;
    }
    case Magic::COLD: {
      std::optional<std::vector<ColdUnit>> chunks = cold_envelope(input);
      if (!chunks) return CodecError::corrupted("cold envelope: table");
      r.kind = Reading::COLD;
      r.cold = std::move(*chunks);
      break;
    }
    case Magic::PACK:
      r.kind = Reading::PACK;
      break;
  }
  return r;
}

// A JPEG or deflate envelope restored, refused past the context's room.
Result<std::vector<uint8_t>> envelope_unwrapped(std::span<const uint8_t> input, const ReadContext& ctx) {
  if (auto r = deflate::unwrap(input, inner_codec(), ctx)) return std::move(*r);
  // The head parsed, but not the recipe.
  return deflate::not_closing();
}

// Copies a restored result to the caller's buffer.
Result<size_t> copy_out(const std::vector<uint8_t>& r, uint8_t* dst, size_t capacity) {
  if (r.size() > capacity) return CodecError::output_too_small(r.size(), capacity);
  if (!r.empty()) std::memcpy(dst, r.data(), r.size());
  return r.size();
}

// A decoding into the caller's buffer that began once the form's recorded
// length was found to fit: a part that overruns its own room is damage, not
// a buffer too small.
Result<size_t> fitted(Result<size_t> r) {
  if (!r.ok() && r.error().kind == CodecError::Kind::OutputBufferTooSmall) {
    return CodecError::corrupted("a length that its data does not fill");
  }
  return r;
}
Result<size_t> fitted(Result<std::vector<uint8_t>> r, uint8_t* dst, size_t capacity) {
  if (!r.ok()) return fitted(Result<size_t>(r.error()));
  return copy_out(*r, dst, capacity);
}

// The caller-buffer forms. Every form is checked against the room from what
// it records (an envelope's length, a table's lengths, the block headers'
// raw lengths) before any of its data is decoded: one that records more is
// refused with OutputBufferTooSmall, whether its data would restore or not.
// Nothing is decoded beyond the room.
Result<size_t> dispatch_into(std::span<const uint8_t> input, uint8_t* dst, size_t capacity, bool parallel,
                             const ReadContext& outer) {
  const ReadContext ctx = VORL_TRY(outer.inside(capacity));
  Reading form = VORL_TRY(read_form(input));
  switch (form.kind) {
    case Reading::ENVELOPE: {
      if (form.recorded > capacity) return CodecError::output_too_small(form.recorded, capacity);
      return fitted(envelope_unwrapped(input, ctx), dst, capacity);
    }
    case Reading::BASE:
      return needs_base();
    case Reading::RECORDS: {
      const uint64_t total = records_len(form.records);
      if (total > capacity) return CodecError::output_too_small(total, capacity);
      return fitted(records_into(form.records, {dst, capacity}, ctx));
    }
    case Reading::COLD: {
      const uint64_t total = cold_len(form.cold);
      if (total > capacity) return CodecError::output_too_small(total, capacity);
      return fitted(cold_into(form.cold, {dst, capacity}));
    }
    case Reading::PACK: {
      auto joined = decompress_pack_joined(input, ctx);
      if (!joined.ok() && joined.error() == past_limit()) {
        const uint64_t total = VORL_TRY(pack_envelope(input, ctx)).total;
        return CodecError::output_too_small(total, capacity);
      }
      return fitted(std::move(joined), dst, capacity);
    }
    case Reading::BLOCKS:
      break;
  }
  if (auto r = embedded_envelopes(input, ctx)) {
    // Past the room: more than it, refused before anything past it is
    // decoded.
    if (!r->ok() && r->error() == past_limit()) return CodecError::output_too_small(uint64_t(capacity) + 1, capacity);
    return fitted(std::move(*r), dst, capacity);
  }
  const uint64_t declared = VORL_TRY(declared_len_capped(input, capacity));
  if (declared > capacity) return CodecError::output_too_small(declared, capacity);
  return fitted(parallel ? decompress_parallel_impl(input, dst, capacity)
                         : decompress_sequential_impl(input, dst, capacity));
}

// Steps 1 to 6 of the allocating forms; nothing when the input is a plain
// block stream.
std::optional<Result<std::vector<uint8_t>>> envelope_restored(std::span<const uint8_t> input,
                                                              const ReadContext& ctx) {
  using R = Result<std::vector<uint8_t>>;
  const uint64_t limit = ctx.room;
  Result<Reading> read = read_form(input);
  if (!read.ok()) return R(read.error());
  Reading& form = *read;
  switch (form.kind) {
    case Reading::ENVELOPE:
      return envelope_unwrapped(input, ctx);
    case Reading::BASE:
      return R(needs_base());
    case Reading::RECORDS:
      if (records_len(form.records) > limit) return R(past_limit());
      return decompress_records(form.records, ctx);
    case Reading::COLD:
      if (cold_len(form.cold) > limit) return R(past_limit());
      return decompress_cold(form.cold);
    case Reading::PACK:
      return decompress_pack_joined(input, ctx);
    case Reading::BLOCKS:
      break;
  }
  if (auto r = embedded_envelopes(input, ctx)) return std::move(*r);
  return std::nullopt;
}

// The last step: a plain block stream restored into `out`. A stream held to
// a room (an envelope's plain length, a host's limit) that declares no more
// is given its whole length at once: its output is held once, not in a
// buffer that doubled past it.
template <class Buffer>
Status<> blocks_restored(std::span<const uint8_t> input, bool parallel, uint64_t limit, Buffer& out) {
  VORL_TRY(blocks_within(input, limit));
  const uint64_t room = limit == UINT64_MAX ? 0 : limit;
  if (parallel) return decompress_parallel_growing(input, out, room);
  const uint64_t declared = VORL_TRY(declared_len_capped(input, room_at_once(input.size(), room)));
  return decompress_sequential_growing(input, declared, out, room);
}

// The allocating forms, into a vector or (restore) into what the form gives.
Result<std::vector<uint8_t>> dispatch(std::span<const uint8_t> input, bool parallel, const ReadContext& outer) {
  const ReadContext ctx = VORL_TRY(outer.inside(outer.room));
  if (auto r = envelope_restored(input, ctx)) return std::move(*r);
  std::vector<uint8_t> out;
  VORL_TRY(blocks_restored(input, parallel, ctx.room, out));
  return out;
}

Result<Restored> dispatch_restore(std::span<const uint8_t> input, const ReadContext& outer) {
  const ReadContext ctx = VORL_TRY(outer.inside(outer.room));
  Restored out;
  if (auto r = envelope_restored(input, ctx)) {
    if (!r->ok()) return r->error();
    out.vector = std::move(r->value());
    return out;
  }
  out.in_blocks = true;
  VORL_TRY(blocks_restored(input, true, ctx.room, out.blocks));
  return out;
}

// Whether an embedded envelope's magic stands within `limit` block headers
// from `p` (the detection of embedded_envelopes, without its decoding).
bool magic_within(std::span<const uint8_t> input, size_t p, size_t limit) {
  const size_t n = input.size();
  for (size_t walked = 0; walked < limit; ++walked) {
    if (n - p < 8) return false;
    if (embedded_magic(input, p)) return true;
    auto h = read_block_header(input, p);
    if (!h.ok()) return false;
    p += h->header_len + h->payload_size();
    if (p >= n) return false;
  }
  return false;
}

// Whether the block headers from the start of the input run up to an
// embedded envelope's magic.
bool holds_embedded(std::span<const uint8_t> input) { return magic_within(input, 0, SIZE_MAX); }

// Whether an embedded envelope's magic stands within the next LOOKAHEAD
// block headers from `p`.
bool magic_ahead(std::span<const uint8_t> input, size_t p) {
  constexpr size_t LOOKAHEAD = 65536;
  return magic_within(input, p, LOOKAHEAD);
}

// An envelope embedded in a block stream, as the walk of the stream finds it.
struct Embedded {
  size_t at = 0;        // its magic
  size_t plain_at = 0;  // the first block of its plain data
  size_t end = 0;       // past the last block of its plain data
  uint64_t plain_len = 0;
  uint64_t original_len = 0;
};

// The one reading of a block stream with embedded envelopes, which the
// length query and every restore take: the block headers walked from the
// start; an embedded magic at a block's place opens an envelope, whose head
// and recipe are read as a length query reads them (read_head), the recipe
// decoded within the call's embedded budget and refused past it, and whose
// plain data is the run of blocks that follows, making exactly the length
// the recipe asks for. `visit` is given each envelope; the result is the
// length the stream restores to. No data is decoded.
template <class Visit>
Result<uint64_t> walk_embedded(std::span<const uint8_t> input, const ReadContext& ctx, Visit&& visit) {
  const size_t n = input.size();
  uint64_t total = 0;
  auto add = [&](uint64_t v) -> Status<> {
    if (total > UINT64_MAX - v) return not_closing();
    total += v;
    return OK;
  };
  for (size_t p = 0;;) {
    if (embedded_magic(input, p)) {
      std::optional<Result<deflate::EnvelopeHead>> head = deflate::read_head(input.subspan(p), ctx.embedded);
      if (!head || !head->ok() || ctx.embedded->over()) return not_closing();
      const deflate::EnvelopeHead& e = head->value();
      Embedded found{p, p + e.rest, p + e.rest, e.need.plain_data, e.original_len};
      uint64_t sum = 0;
      while (sum < found.plain_len) {
        format::BlockHeader h = VORL_TRY(read_block_header(input, found.end));
        sum += h.raw_len;
        found.end += h.header_len + h.payload_size();
        if (sum > found.plain_len) return not_closing();
      }
      VORL_TRY(add(e.original_len));
      visit(found);
      if (found.end >= n) return total;
      p = found.end;
      continue;
    }
    format::BlockHeader h = VORL_TRY(read_block_header(input, p));
    VORL_TRY(add(h.raw_len));
    const size_t e = p + h.header_len + h.payload_size();
    if (e == n) return total;
    p = e;
  }
}

// The length a block stream with embedded envelopes restores to.
Result<uint64_t> embedded_len(std::span<const uint8_t> input, const ReadContext& ctx) {
  return walk_embedded(input, ctx, [](const Embedded&) {});
}

// The length query, read as the restores read the form.
Result<uint64_t> told_len(std::span<const uint8_t> input, const ReadContext& outer) {
  const ReadContext ctx = VORL_TRY(outer.inside(outer.room));
  Reading form = VORL_TRY(read_form(input));
  switch (form.kind) {
    case Reading::ENVELOPE: {
      if (form.jpeg) {
        if (!deflate::jpeg_original_len(input)) return deflate::not_closing();
        return form.recorded;
      }
      // Every reader refuses a recipe that does not decode, cannot be walked
      // or makes too much, and plain data that restores to another length
      // than it asks for; past the budget the recorded length is taken.
      std::optional<Result<deflate::EnvelopeHead>> head = deflate::read_head(input, ctx.query);
      if (!head) return deflate::not_closing();
      const deflate::EnvelopeHead t = VORL_TRY(*head);
      // A recipe that reads a base closes only where a base is given.
      if (!ctx.over_budget() && t.need.reads_base && !ctx.base_ok) return deflate::not_closing();
      if (!ctx.over_budget() && VORL_TRY(told_len(input.subspan(t.rest), ctx)) != t.need.plain_data)
        return deflate::not_closing();
      return t.original_len;
    }
    case Reading::BASE: {
      if (!ctx.base_ok) return needs_base();
      std::optional<BaseEnvelope> b = base_envelope(input);
      if (!b) return CodecError::corrupted("not a base envelope");
      return base_told_len(b->units);
    }
    case Reading::RECORDS:
      return records_told_len(form.records, ctx);
    case Reading::COLD:
      return cold_len(form.cold);
    case Reading::PACK:
      return pack_checked_total(input, ctx);
    case Reading::BLOCKS:
      break;
  }
  // Embedded envelopes are found and measured from their headers alone, so
  // that blocks declaring gigabytes are not decoded to tell a length.
  if (holds_embedded(input)) return embedded_len(input, ctx);
  return total_uncompressed_len(input);
}

}  // namespace

Result<std::vector<uint8_t>> decompress(std::span<const uint8_t> input) {
  const RestoreCall call(input.size());
  return dispatch(input, false, call.ctx);
}
Result<std::vector<uint8_t>> decompress_parallel(std::span<const uint8_t> input, uint64_t room) {
  const RestoreCall call(input.size(), room);
  return dispatch(input, true, call.ctx);
}
Result<std::vector<uint8_t>> decompress_at_most(std::span<const uint8_t> input, uint64_t limit) {
  const RestoreCall call(input.size(), limit);
  return dispatch(input, false, call.ctx);
}
Result<Restored> restore_parallel(std::span<const uint8_t> input) {
  const RestoreCall call(input.size());
  return dispatch_restore(input, call.ctx);
}
Result<size_t> decompress_into(std::span<const uint8_t> input, uint8_t* dst, size_t capacity, bool parallel) {
  const RestoreCall call(input.size());
  return dispatch_into(input, dst, capacity, parallel, call.ctx);
}
Result<uint64_t> decompressed_len(std::span<const uint8_t> input) {
  const QueryCall call(input.size());
  return told_len(input, call.ctx);
}

Result<Restored> restore_in(std::span<const uint8_t> input, const ReadContext& ctx) {
  return dispatch_restore(input, ctx);
}
Result<std::vector<uint8_t>> decompress_in(std::span<const uint8_t> input, const ReadContext& ctx) {
  return dispatch(input, false, ctx);
}
Result<size_t> decompress_into_in(std::span<const uint8_t> input, uint8_t* dst, size_t capacity,
                                  const ReadContext& ctx) {
  return dispatch_into(input, dst, capacity, false, ctx);
}
Result<uint64_t> decompressed_len_in(std::span<const uint8_t> input, const ReadContext& ctx) {
  ReadContext inner = ctx;
  inner.base_ok = false;
  // A restore telling a length ahead of its decoding.
  if (!ctx.query && ctx.embedded_ahead) inner.embedded = ctx.embedded_ahead;
  return told_len(input, inner);
}

std::optional<Result<std::vector<uint8_t>>> embedded_envelopes(std::span<const uint8_t> input,
                                                                const ReadContext& ctx) {
  using R = Result<std::vector<uint8_t>>;
  const uint64_t limit = ctx.room;
  const size_t n = input.size();
  // Detection: walk the plain blocks up to the first position that holds no
  // plausible block header. Every envelope magic also reads as a plausible
  // compact raw header ('V' is the compact marker, 'O' carries the raw flag),
  // so the two magics are tested before a header is parsed; no block the
  // library writes begins with them.
  //
  // Headers are only claims: once the blocks walked declare more than the
  // input justifies, the stream's first block is decoded once before the
  // walk goes on, so that millions of forged headers are not read when that
  // block is broken. Such a stream is broken whether or not an envelope
  // follows, and the plain decoder refuses it at the same block. (Headers
  // forged after a good first block are walked: that costs a small multiple
  // of reading the input. A valid stream is never decoded twice.)
  const uint64_t justified = first_room(UINT64_MAX, n, 0);
  uint64_t declared = 0;
  uint64_t first_len = 0;
  size_t first_end = 0;
  bool proven = false;
  // The stream's one walk (walk_embedded): every envelope header and recipe
  // read, and the restored length told, before anything is decoded. It is
  // taken once, so that the recipes spend from the call's budget exactly
  // what the length query spends.
  std::vector<Embedded> envelopes;
  std::optional<Result<uint64_t>> total;
  auto walk = [&] {
    if (!total) total = walk_embedded(input, ctx, [&](const Embedded& e) { envelopes.push_back(e); });
    return *total;
  };
  for (size_t p = 0;;) {
    if (n - p < 8) return std::nullopt;
    if (embedded_magic(input, p)) break;
    auto h = read_block_header(input, p);
    if (!h.ok()) return std::nullopt;
    declared += h->raw_len;
    p += h->header_len + h->payload_size();
    if (first_end == 0) {
      first_end = p;
      first_len = h->raw_len;
    }
    if (p >= n) return std::nullopt;
    // Whether an envelope follows or not, the input restores to at least
    // what these headers declare.
    if (declared > limit) return R(past_limit());
    if (!proven && declared > justified) {
      // Before the blocks are decoded to prove them: when an envelope
      // follows within a few thousand headers, its header and recipe are
      // read first, so that a broken envelope after gigabytes of blocks
      // costs no decoding.
      if (magic_ahead(input, p)) {
        if (!walk().ok()) return R(walk().error());
        if (*walk() > limit) return R(past_limit());
      }
      std::vector<uint8_t> first;
      if (!decompress_sequential_growing(input.first(first_end), first_len, first).ok()) return std::nullopt;
      proven = true;
    }
  }
  if (!walk().ok()) return R(walk().error());
  if (*walk() > limit) return R(past_limit());

  // Every run between envelopes, and every envelope's plain data, is the run
  // of plain blocks that the walk found there (the length query measures
  // them so): it is decoded as blocks, never read as a form of its own, even
  // when its first bytes would read as an envelope's magic.
  std::vector<uint8_t> out;
  auto blocks = [&](size_t from, size_t to, uint64_t most) -> Status<> {
    if (from < to) {
      auto plain = decompress_blocks_at_most(input.subspan(from, to - from), most);
      if (!plain.ok()) return plain.error();
      out.insert(out.end(), plain->begin(), plain->end());
    }
    return OK;
  };
  size_t pending = 0;
  for (const Embedded& e : envelopes) {
    if (auto s = blocks(pending, e.at, UINT64_MAX); !s.ok()) return R(s.error());
    // The recipe, walked within the budget already, decoded whole for the
    // close.
    std::optional<deflate::Envelope> env = deflate::parse_any(input.subspan(e.at));
    if (!env) return R(not_closing());
    const size_t at = out.size();
    if (auto s = blocks(e.plain_at, e.end, e.plain_len); !s.ok()) return R(s.error());
    const std::span<const uint8_t> plain(out.data() + at, out.size() - at);
    auto rebuilt = deflate::close_kind_with(env->kind, env->recipe, plain, {}, e.original_len);
    if (!rebuilt || rebuilt->size() != e.original_len) return R(not_closing());
    out.resize(at);
    out.insert(out.end(), rebuilt->begin(), rebuilt->end());
    pending = e.end;
  }
  if (auto s = blocks(pending, n, UINT64_MAX); !s.ok()) return R(s.error());
  return R(std::move(out));
}

}  // namespace vorl
