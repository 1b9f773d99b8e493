#include "lib/dispatch.h"

#include <cstdint>
#include <cstring>
#include <variant>

#include "block.h"
#include "deflate/envelope.h"
#include "lib/base.h"
#include "lib/cold.h"
#include "lib/embedded.h"
#include "lib/inner.h"
#include "lib/pack.h"
#include "lib/records.h"
#include "lib/unit_decode.h"
#include "magic.h"
#include "record/varint.h"

namespace vorl {

namespace {

CodecError needs_base() { return CodecError::corrupted("a base envelope: decode with its base"); }

// What a form is, told from its magic alone (magic.h): the one reading that
// the length query and every restore take. A magic makes the input that
// form whatever follows it; what follows that does not parse is a damaged
// form, never a block stream (the magics read as compact raw block headers
// that no writer makes). A plain block stream and one carrying embedded
// envelopes are told apart afterwards, by a walk of their block headers.
//
// Each reader below visits the reading with one case per form, so that a
// form no reader handles does not compile.
struct EnvelopeForm {
  bool jpeg = false;
  uint64_t recorded = 0;  // the recorded length (0 when unreadable)
};
struct BaseForm {};
struct RecordsForm {
  std::vector<RecordUnit> units;
};
struct ColdForm {
  std::vector<ColdUnit> chunks;
};
struct PackForm {};
struct BlocksForm {};
using Reading = std::variant<EnvelopeForm, BaseForm, RecordsForm, ColdForm, PackForm, BlocksForm>;

template <class... Case>
struct Cases : Case... {
  using Case::operator()...;
};
// Spelled out for compilers that do not deduce an aggregate's arguments.
template <class... Case>
Cases(Case...) -> Cases<Case...>;

Result<Reading> read_form(std::span<const uint8_t> input) {
  const std::optional<Magic> m = magic_of(input);
  if (!m) return Reading(BlocksForm{});
  switch (*m) {
    case Magic::JPEG:
    case Magic::DEF3:
    case Magic::DEF2:
    case Magic::DEFL:
    case Magic::GZIP: {
      // A head that does not parse is refused by the envelope's readers.
      EnvelopeForm e{*m == Magic::JPEG, 0};
      size_t pos = MAGIC_LEN;
      if (auto n = record::get_varint(input, pos); n.ok()) e.recorded = *n;
      return Reading(e);
    }
    case Magic::BASE:
      return Reading(BaseForm{});
    case Magic::RECORDS: {
      std::optional<std::vector<RecordUnit>> units = records_envelope(input);
      if (!units) return CodecError::corrupted("record envelope: table");
      return Reading(RecordsForm{std::move(*units)});
    }
    case Magic::COLD: {
      std::optional<std::vector<ColdUnit>> chunks = cold_envelope(input);
      if (!chunks) return CodecError::corrupted("cold envelope: table");
      return Reading(ColdForm{std::move(*chunks)});
    }
    case Magic::PACK:
      return Reading(PackForm{});
    case Magic::IMAGE:
    case Magic::VJPG:
      break;  // inner forms, which magic_of never names
  }
  return Reading(BlocksForm{});
}

// The total that a records or cold envelope's table records, when it passes
// `room`: such a form is refused before any of its units is decoded.
std::optional<uint64_t> table_past(const Reading& form, uint64_t room) {
  uint64_t total = 0;
  if (auto* r = std::get_if<RecordsForm>(&form)) total = records_len(r->units);
  else if (auto* c = std::get_if<ColdForm>(&form)) total = cold_len(c->chunks);
  if (total > room) return total;
  return std::nullopt;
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
  using R = Result<size_t>;
  const ReadContext ctx = VORL_TRY(outer.inside(capacity));
  const Result<Reading> read = read_form(input);
  if (!read.ok()) return read.error();
  const Reading& form = *read;
  if (auto total = table_past(form, capacity)) return CodecError::output_too_small(*total, capacity);
  return std::visit(
      Cases{
          [&](const EnvelopeForm& e) -> R {
            if (e.recorded > capacity) return CodecError::output_too_small(e.recorded, capacity);
            return fitted(envelope_unwrapped(input, ctx), dst, capacity);
          },
          [&](const BaseForm&) -> R { return needs_base(); },
          [&](const RecordsForm& r) -> R { return fitted(records_into(r.units, {dst, capacity}, ctx)); },
          [&](const ColdForm& c) -> R { return fitted(cold_into(c.chunks, {dst, capacity})); },
          [&](const PackForm&) -> R {
            auto joined = decompress_pack_joined(input, ctx);
            if (!joined.ok() && joined.error() == past_limit()) {
              const uint64_t total = VORL_TRY(pack_envelope(input, ctx)).total;
              return CodecError::output_too_small(total, capacity);
            }
            return fitted(std::move(joined), dst, capacity);
          },
          [&](const BlocksForm&) -> R {
            if (auto r = embedded_envelopes(input, ctx)) {
              // Past the room: more than it, refused before anything past it
              // is decoded.
              if (!r->ok() && r->error() == past_limit())
                return CodecError::output_too_small(uint64_t(capacity) + 1, capacity);
              return fitted(std::move(*r), dst, capacity);
            }
            const uint64_t declared = VORL_TRY(declared_len_capped(input, capacity));
            if (declared > capacity) return CodecError::output_too_small(declared, capacity);
            return fitted(parallel ? decompress_parallel_impl(input, dst, capacity)
                                   : decompress_sequential_impl(input, dst, capacity));
          },
      },
      form);
}

// Steps 1 to 6 of the allocating forms; nothing when the input is a plain
// block stream.
std::optional<Result<std::vector<uint8_t>>> envelope_restored(std::span<const uint8_t> input,
                                                              const ReadContext& ctx) {
  using R = std::optional<Result<std::vector<uint8_t>>>;
  Result<Reading> read = read_form(input);
  if (!read.ok()) return read.error();
  const Reading& form = *read;
  if (table_past(form, ctx.room)) return past_limit();
  return std::visit(Cases{
                        [&](const EnvelopeForm&) -> R { return envelope_unwrapped(input, ctx); },
                        [&](const BaseForm&) -> R { return needs_base(); },
                        [&](const RecordsForm& r) -> R { return decompress_records(r.units, ctx); },
                        [&](const ColdForm& c) -> R { return decompress_cold(c.chunks); },
                        [&](const PackForm&) -> R { return decompress_pack_joined(input, ctx); },
                        [&](const BlocksForm&) -> R { return embedded_envelopes(input, ctx); },
                    },
                    form);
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

// The length query, read as the restores read the form.
Result<uint64_t> told_len(std::span<const uint8_t> input, const ReadContext& outer) {
  using R = Result<uint64_t>;
  const ReadContext ctx = VORL_TRY(outer.inside(outer.room));
  const Result<Reading> read = read_form(input);
  if (!read.ok()) return read.error();
  const Reading& form = *read;
  return std::visit(
      Cases{
          [&](const EnvelopeForm& e) -> R {
            if (e.jpeg) {
              if (!deflate::jpeg_original_len(input)) return deflate::not_closing();
              return e.recorded;
            }
            // Every reader refuses a recipe that does not decode, cannot be
            // walked or makes too much, and plain data that restores to
            // another length than it asks for; past the budget the recorded
            // length is taken.
            std::optional<Result<deflate::EnvelopeHead>> head = deflate::read_head(input, ctx.query);
            if (!head) return deflate::not_closing();
            const deflate::EnvelopeHead t = VORL_TRY(*head);
            // A recipe that reads a base closes only where a base is given.
            if (!ctx.over_budget() && t.need.reads_base && !ctx.base_ok) return deflate::not_closing();
            if (!ctx.over_budget() && VORL_TRY(told_len(input.subspan(t.rest), ctx)) != t.need.plain_data)
              return deflate::not_closing();
            return t.original_len;
          },
          [&](const BaseForm&) -> R {
            if (!ctx.base_ok) return needs_base();
            std::optional<BaseEnvelope> b = base_envelope(input);
            if (!b) return CodecError::corrupted("not a base envelope");
            return base_told_len(b->units);
          },
          [&](const RecordsForm& r) -> R { return records_told_len(r.units, ctx); },
          [&](const ColdForm& c) -> R { return cold_len(c.chunks); },
          [&](const PackForm&) -> R { return pack_checked_total(input, ctx); },
          [&](const BlocksForm&) -> R {
            // Embedded envelopes are found and measured from their headers
            // alone, so that blocks declaring gigabytes are not decoded to
            // tell a length.
            if (auto n = embedded_told_len(input, ctx)) return std::move(*n);
            return total_uncompressed_len(input);
          },
      },
      form);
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

}  // namespace vorl
