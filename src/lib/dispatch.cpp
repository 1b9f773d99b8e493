#include "lib/dispatch.h"

#include <cstdint>
#include <cstring>

#include "block.h"
#include "deflate/envelope.h"
#include "deflate/legacy.h"
#include "lib/base.h"
#include "lib/cold.h"
#include "lib/inner.h"
#include "lib/pack.h"
#include "lib/records.h"
#include "lib/unit_decode.h"
#include "query_budget.h"

namespace vorl {

namespace {

bool begins(std::span<const uint8_t> data, const char* magic, size_t min_len) {
  return data.size() >= min_len && std::memcmp(data.data(), magic, 8) == 0;
}

bool is_base(std::span<const uint8_t> d) { return begins(d, "VORLBASE", 16); }
bool is_pack(std::span<const uint8_t> d) { return begins(d, "VORLPACK", 10); }
bool embedded_magic(std::span<const uint8_t> d, size_t p) { return embedded_envelope_at(d.subspan(p)); }

CodecError too_deep() { return CodecError::corrupted("envelopes nested too deeply"); }
CodecError not_closing() { return CodecError::corrupted("an embedded envelope that does not close"); }
CodecError needs_base() { return CodecError::corrupted("a base envelope: decode with its base"); }

// Whether the input is a deflate envelope: one of the four magics, whatever
// follows. A head that does not parse, or a recipe that does not decode or
// cannot be walked, makes it a damaged envelope, never a block stream (no
// block a writer makes begins with these magics, which would read as
// compact raw headers).
bool deflate_head(std::span<const uint8_t> data) { return deflate::deflate_magic(data); }

// The length a JPEG or deflate envelope records.
uint64_t recorded_envelope_len(std::span<const uint8_t> input) {
  if (auto n = deflate::jpeg_original_len(input)) return *n;
  return deflate::original_len(input).value_or(0);
}

// What a form is, told from its first bytes and, for the records and cold
// envelopes, their tables: the one reading that the length query and every
// restore take. A plain block stream and one carrying embedded envelopes are
// told apart afterwards, by a walk of their block headers.
struct Reading {
  enum Kind { ENVELOPE, BASE, RECORDS, COLD, PACK, BLOCKS } kind = BLOCKS;
  std::vector<RecordUnit> records;
  std::vector<ColdUnit> cold;
};

Reading read_form(std::span<const uint8_t> input) {
  Reading r;
  if (deflate::jpeg_original_len(input) || deflate_head(input)) {
    r.kind = Reading::ENVELOPE;
  } else if (is_base(input)) {
    r.kind = Reading::BASE;
  } else if (auto units = records_envelope(input)) {
    r.kind = Reading::RECORDS;
    r.records = std::move(*units);
  } else if (auto chunks = cold_envelope(input)) {
    r.kind = Reading::COLD;
    r.cold = std::move(*chunks);
  } else if (is_pack(input)) {
    r.kind = Reading::PACK;
  }
  return r;
}

// A JPEG or deflate envelope restored, refused past `limit` bytes.
Result<std::vector<uint8_t>> envelope_unwrapped(std::span<const uint8_t> input, uint64_t limit) {
  if (auto r = deflate::unwrap(input, inner_codec(), limit)) return std::move(*r);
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
Result<size_t> dispatch_into(std::span<const uint8_t> input, uint8_t* dst, size_t capacity, bool parallel) {
  if (nesting_depth() >= MAX_NESTING) return too_deep();
  NestScope nest(nesting_depth() + 1);
  Reading form = read_form(input);
  switch (form.kind) {
    case Reading::ENVELOPE: {
      const uint64_t recorded = recorded_envelope_len(input);
      if (recorded > capacity) return CodecError::output_too_small(recorded, capacity);
      return fitted(envelope_unwrapped(input, capacity), dst, capacity);
    }
    case Reading::BASE:
      return needs_base();
    case Reading::RECORDS: {
      const uint64_t total = records_len(form.records);
      if (total > capacity) return CodecError::output_too_small(total, capacity);
      return fitted(records_into(form.records, {dst, capacity}));
    }
    case Reading::COLD: {
      const uint64_t total = cold_len(form.cold);
      if (total > capacity) return CodecError::output_too_small(total, capacity);
      return fitted(cold_into(form.cold, {dst, capacity}));
    }
    case Reading::PACK: {
      auto joined = decompress_pack_joined(input, capacity);
      if (!joined.ok() && joined.error() == past_limit()) {
        const uint64_t total = VORL_TRY(pack_envelope(input)).total;
        return CodecError::output_too_small(total, capacity);
      }
      return fitted(std::move(joined), dst, capacity);
    }
    case Reading::BLOCKS:
      break;
  }
  if (auto r = embedded_envelopes(input, capacity)) {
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
std::optional<Result<std::vector<uint8_t>>> envelope_restored(std::span<const uint8_t> input, uint64_t limit) {
  using R = Result<std::vector<uint8_t>>;
  Reading form = read_form(input);
  switch (form.kind) {
    case Reading::ENVELOPE:
      return envelope_unwrapped(input, limit);
    case Reading::BASE:
      return R(needs_base());
    case Reading::RECORDS:
      if (records_len(form.records) > limit) return R(past_limit());
      return decompress_records(form.records);
    case Reading::COLD:
      if (cold_len(form.cold) > limit) return R(past_limit());
      return decompress_cold(form.cold);
    case Reading::PACK:
      return decompress_pack_joined(input, limit);
    case Reading::BLOCKS:
      break;
  }
  if (auto r = embedded_envelopes(input, limit)) return std::move(*r);
  return std::nullopt;
}

// The last step: a plain block stream restored into `out`.
template <class Buffer>
Status<> blocks_restored(std::span<const uint8_t> input, bool parallel, uint64_t limit, Buffer& out) {
  VORL_TRY(blocks_within(input, limit));
  if (parallel) return decompress_parallel_growing(input, out);
  const uint64_t declared = VORL_TRY(declared_len_capped(input, first_room(UINT64_MAX, input.size(), 0)));
  return decompress_sequential_growing(input, declared, out);
}

Result<std::vector<uint8_t>> dispatch(std::span<const uint8_t> input, bool parallel, uint64_t limit) {
  if (nesting_depth() >= MAX_NESTING) return too_deep();
  NestScope nest(nesting_depth() + 1);
  if (auto r = envelope_restored(input, limit)) return std::move(*r);
  std::vector<uint8_t> out;
  VORL_TRY(blocks_restored(input, parallel, limit, out));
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

// The length a block stream with embedded envelopes restores to, told from
// the block headers, the envelopes' recorded lengths and their recipes,
// walked as the decoder walks them (and with its structural errors); no data
// is decoded.
Result<uint64_t> embedded_len(std::span<const uint8_t> input) {
  const size_t n = input.size();
  // The recipe walks share a budget of their own, set by this stream's
  // length, in the length query and in every restore alike (both take this
  // walk): recipes that decode past it are refused by all of them. Earlier
  // writers' recipes decode to a small part of the stream's length.
  const QueryBudget own(n, QueryBudget::Own{});
  uint64_t total = 0;
  auto add = [&](uint64_t v) -> Status<> {
    if (total > UINT64_MAX - v) return CodecError::corrupted("an embedded envelope that does not close");
    total += v;
    return OK;
  };
  for (size_t p = 0;;) {
    if (embedded_magic(input, p)) {
      // The header and recipe as a length query reads them: a recipe
      // decoded only as far as its walk goes.
      std::optional<Result<deflate::EnvelopeHead>> head = deflate::read_head(input.subspan(p));
      if (!head || !head->ok() || !head->value().walked) return not_closing();
      const deflate::EnvelopeHead& e = head->value();
      const uint64_t plain_len = e.need.plain_data;
      size_t end = p + e.rest;
      uint64_t sum = 0;
      while (sum < plain_len) {
        format::BlockHeader h = VORL_TRY(read_block_header(input, end));
        sum += h.raw_len;
        end += h.header_len + h.payload_size();
        if (sum > plain_len) return not_closing();
      }
      VORL_TRY(add(e.original_len));
      if (end >= n) return total;
      p = end;
      continue;
    }
    format::BlockHeader h = VORL_TRY(read_block_header(input, p));
    VORL_TRY(add(h.raw_len));
    const size_t e = p + h.header_len + h.payload_size();
    if (e == n) return total;
    p = e;
  }
}

}  // namespace

Result<std::vector<uint8_t>> decompress(std::span<const uint8_t> input) { return dispatch(input, false, UINT64_MAX); }
Result<std::vector<uint8_t>> decompress_parallel(std::span<const uint8_t> input) {
  return dispatch(input, true, UINT64_MAX);
}
Result<std::vector<uint8_t>> decompress_at_most(std::span<const uint8_t> input, uint64_t limit) {
  return dispatch(input, false, limit);
}

Result<Restored> restore_parallel_at_most(std::span<const uint8_t> input, uint64_t limit) {
  if (nesting_depth() >= MAX_NESTING) return too_deep();
  NestScope nest(nesting_depth() + 1);
  Restored out;
  if (auto r = envelope_restored(input, limit)) {
    if (!r->ok()) return r->error();
    out.vector = std::move(r->value());
    return out;
  }
  out.in_blocks = true;
  VORL_TRY(blocks_restored(input, true, limit, out.blocks));
  return out;
}
Result<Restored> restore_parallel(std::span<const uint8_t> input) {
  return restore_parallel_at_most(input, UINT64_MAX);
}

Result<size_t> decompress_into(std::span<const uint8_t> input, uint8_t* dst, size_t capacity) {
  return dispatch_into(input, dst, capacity, false);
}

Result<size_t> decompress_parallel_into(std::span<const uint8_t> input, uint8_t* dst, size_t capacity) {
  return dispatch_into(input, dst, capacity, true);
}

Result<size_t> decompress_to_caller(std::span<const uint8_t> input, uint8_t* dst, size_t capacity, bool parallel) {
  return dispatch_into(input, dst, capacity, parallel);
}

namespace {

// The length query, read as the restores read the form. `base_ok` holds for
// the input itself and for the plain data of deflate envelopes around it: a
// base envelope there restores with its base (decompress_with_base reads
// that chain), anywhere else every restore refuses it.
Result<uint64_t> told_len(std::span<const uint8_t> input, bool base_ok) {
  if (nesting_depth() >= MAX_NESTING) return too_deep();
  NestScope nest(nesting_depth() + 1);
  Reading form = read_form(input);
  switch (form.kind) {
    case Reading::ENVELOPE: {
      if (auto n = deflate::jpeg_original_len(input)) return *n;
      // Every reader refuses a recipe that does not decode, cannot be walked
      // or makes too much, and plain data that restores to another length
      // than it asks for.
      std::optional<Result<deflate::EnvelopeHead>> head = deflate::read_head(input);
      if (!head) return deflate::not_closing();
      const deflate::EnvelopeHead t = VORL_TRY(*head);
      // A recipe that reads a base closes only where a base is given.
      if (t.walked && t.need.reads_base && !base_ok) return deflate::not_closing();
      if (t.walked && VORL_TRY(told_len(input.subspan(t.rest), base_ok)) != t.need.plain_data)
        return deflate::not_closing();
      return t.original_len;
    }
    case Reading::BASE: {
      if (!base_ok) return needs_base();
      std::optional<BaseEnvelope> b = base_envelope(input);
      if (!b) return CodecError::corrupted("not a base envelope");
      return base_told_len(b->units);
    }
    case Reading::RECORDS:
      return records_told_len(form.records);
    case Reading::COLD:
      return cold_len(form.cold);
    case Reading::PACK:
      return pack_checked_total(input);
    case Reading::BLOCKS:
      break;
  }
  // Embedded envelopes are found and measured from their headers alone, so
  // that blocks declaring gigabytes are not decoded to tell a length.
  if (holds_embedded(input)) return embedded_len(input);
  return total_uncompressed_len(input);
}

}  // namespace

Result<uint64_t> decompressed_len(std::span<const uint8_t> input) {
  const QueryBudget budget(input.size());
  return told_len(input, nesting_depth() == 0);
}

std::optional<Result<std::vector<uint8_t>>> embedded_envelopes(std::span<const uint8_t> input, uint64_t limit) {
  using R = Result<std::vector<uint8_t>>;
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
        auto total = embedded_len(input);
        if (!total.ok()) return R(total.error());
        if (*total > limit) return R(past_limit());
      }
      std::vector<uint8_t> first;
      if (!decompress_sequential_growing(input.first(first_end), first_len, first).ok()) return std::nullopt;
      proven = true;
    }
  }

  // Every envelope header and recipe is read, and the restored length told,
  // before anything is decoded.
  auto total = embedded_len(input);
  if (!total.ok()) return R(total.error());
  if (*total > limit) return R(past_limit());

  std::vector<uint8_t> out;
  size_t pending = 0;
  size_t p = 0;
  // Every run between envelopes, and every envelope's plain data, is the run
  // of plain blocks that the header walk found there (the length query
  // measures them so): it is decoded as blocks, never read as a form of its
  // own, even when its first bytes would read as an envelope's magic.
  auto flush = [&](size_t end) -> Status<> {
    if (pending < end) {
      auto plain = decompress_blocks_at_most(input.subspan(pending, end - pending), UINT64_MAX);
      if (!plain.ok()) return plain.error();
      out.insert(out.end(), plain->begin(), plain->end());
    }
    return OK;
  };
  for (;;) {
    if (embedded_magic(input, p)) {
      if (auto s = flush(p); !s.ok()) return R(s.error());
      std::optional<deflate::Envelope> e = deflate::parse_any(input.subspan(p));
      if (!e) return R(not_closing());
      std::optional<uint64_t> plain_len = legacy::embedded_plain_len(e->kind, e->recipe);
      if (!plain_len) return R(not_closing());
      const size_t q = p + e->rest;
      size_t end = q;
      uint64_t sum = 0;
      while (sum < *plain_len) {
        auto h = read_block_header(input, end);
        if (!h.ok()) return R(h.error());
        sum += h->raw_len;
        end += h->header_len + h->payload_size();
        if (sum > *plain_len) return R(not_closing());
      }
      auto plain = decompress_blocks_at_most(input.subspan(q, end - q), *plain_len);
      if (!plain.ok()) return R(plain.error());
      auto rebuilt = deflate::close_kind_with(e->kind, e->recipe, *plain, {}, e->original_len);
      if (!rebuilt || rebuilt->size() != e->original_len) return R(not_closing());
      out.insert(out.end(), rebuilt->begin(), rebuilt->end());
      pending = end;
      if (end >= n) break;
      p = end;
      continue;
    }
    auto h = read_block_header(input, p);
    if (!h.ok()) return R(h.error());
    size_t e = p + h->header_len + h->payload_size();
    if (e == n) break;
    p = e;
  }
  if (auto s = flush(n); !s.ok()) return R(s.error());
  return R(std::move(out));
}

}  // namespace vorl
