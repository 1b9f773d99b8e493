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
#include "record/varint.h"

namespace vorl {

namespace {

thread_local unsigned NESTING = 0;

bool begins(std::span<const uint8_t> data, const char* magic, size_t min_len) {
  return data.size() >= min_len && std::memcmp(data.data(), magic, 8) == 0;
}

bool is_base(std::span<const uint8_t> d) { return begins(d, "VORLBASE", 16); }
bool is_pack(std::span<const uint8_t> d) { return begins(d, "VORLPACK", 10); }
bool embedded_magic(std::span<const uint8_t> d, size_t p) {
  return d.size() - p >= 8 &&
         (std::memcmp(d.data() + p, "VORLGZIP", 8) == 0 || std::memcmp(d.data() + p, "VORLDEFL", 8) == 0);
}

CodecError too_deep() { return CodecError::corrupted("envelopes nested too deeply"); }
CodecError not_closing() { return CodecError::corrupted("an embedded envelope that does not close"); }

// Copies a restored result to the caller's buffer.
Result<size_t> copy_out(const std::vector<uint8_t>& r, uint8_t* dst, size_t capacity) {
  if (r.size() > capacity) return CodecError::output_too_small(r.size(), capacity);
  if (!r.empty()) std::memcpy(dst, r.data(), r.size());
  return r.size();
}

// The envelopes of dispatch steps 1 to 6 in the caller-buffer forms; nothing
// when the input is a plain block stream. `whole` is set when the result was
// restored in full before it met the capacity (so a result that does not fit
// is known to be valid).
std::optional<Result<size_t>> envelope_into(std::span<const uint8_t> input, uint8_t* dst, size_t capacity,
                                            bool& whole) {
  whole = true;
  if (auto r = deflate::unwrap_into(input, inner_codec(), capacity)) {
    if (!r->ok()) return Result<size_t>(r->error());
    return copy_out(r->value(), dst, capacity);
  }
  if (is_base(input)) return Result<size_t>(CodecError::corrupted("a base envelope: decode with its base"));
  whole = false;
  if (auto units = records_envelope(input)) return records_into(*units, {dst, capacity});
  if (auto units = cold_envelope(input)) return cold_into(*units, {dst, capacity});
  whole = true;
  if (is_pack(input)) {
    auto joined = decompress_pack_joined(input);
    if (!joined.ok()) return Result<size_t>(joined.error());
    return copy_out(*joined, dst, capacity);
  }
  if (auto r = embedded_envelopes(input)) {
    if (!r->ok()) return Result<size_t>(r->error());
    return copy_out(r->value(), dst, capacity);
  }
  whole = false;
  return std::nullopt;
}

Result<size_t> dispatch_into(std::span<const uint8_t> input, uint8_t* dst, size_t capacity, bool parallel,
                             bool& whole) {
  whole = false;
  if (NESTING >= MAX_NESTING) return too_deep();
  NestScope nest(NESTING + 1);
  if (auto r = envelope_into(input, dst, capacity, whole)) return *r;
  return parallel ? decompress_parallel_impl(input, dst, capacity) : decompress_sequential_impl(input, dst, capacity);
}

// Steps 1 to 6 of the allocating forms; nothing when the input is a plain
// block stream.
std::optional<Result<std::vector<uint8_t>>> envelope_restored(std::span<const uint8_t> input, uint64_t limit) {
  using R = Result<std::vector<uint8_t>>;
  if (auto r = deflate::unwrap(input, inner_codec(), limit)) return std::move(*r);
  if (is_base(input)) return R(CodecError::corrupted("a base envelope: decode with its base"));
  if (auto units = records_envelope(input)) {
    if (records_len(*units) > limit) return R(past_limit());
    return decompress_records(*units);
  }
  if (auto units = cold_envelope(input)) {
    if (cold_len(*units) > limit) return R(past_limit());
    return decompress_cold(*units);
  }
  if (is_pack(input)) return decompress_pack_joined(input, limit);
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
  if (NESTING >= MAX_NESTING) return too_deep();
  NestScope nest(NESTING + 1);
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
      std::optional<Result<deflate::Told>> told = deflate::told(input.subspan(p));
      if (!told || !told->ok() || !told->value().walked) return not_closing();
      const deflate::Told& e = told->value();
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

unsigned nesting_depth() { return NESTING; }
NestScope::NestScope(unsigned depth) : saved_(NESTING) { NESTING = depth; }
NestScope::~NestScope() { NESTING = saved_; }

Result<std::vector<uint8_t>> decompress(std::span<const uint8_t> input) { return dispatch(input, false, UINT64_MAX); }
Result<std::vector<uint8_t>> decompress_parallel(std::span<const uint8_t> input) {
  return dispatch(input, true, UINT64_MAX);
}
Result<std::vector<uint8_t>> decompress_at_most(std::span<const uint8_t> input, uint64_t limit) {
  return dispatch(input, false, limit);
}

Result<Restored> restore_parallel_at_most(std::span<const uint8_t> input, uint64_t limit) {
  if (NESTING >= MAX_NESTING) return too_deep();
  NestScope nest(NESTING + 1);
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
  bool whole = false;
  return dispatch_into(input, dst, capacity, false, whole);
}

Result<size_t> decompress_parallel_into(std::span<const uint8_t> input, uint8_t* dst, size_t capacity) {
  bool whole = false;
  return dispatch_into(input, dst, capacity, true, whole);
}

Result<size_t> decompress_to_caller(std::span<const uint8_t> input, uint8_t* dst, size_t capacity, bool parallel) {
  bool whole = false;
  Result<size_t> r = dispatch_into(input, dst, capacity, parallel, whole);
  if (r.ok() || r.error().kind != CodecError::Kind::OutputBufferTooSmall || whole) return r;
  // The decoder stopped at the capacity with the rest of the input unread:
  // a damaged length there looks like a result that does not fit. The input
  // is restored aside, with the bounds of the allocating forms, and a
  // failure there is the answer.
  Result<std::vector<uint8_t>> aside = dispatch(input, parallel, UINT64_MAX);
  if (!aside.ok()) {
    if (aside.error().kind == CodecError::Kind::OutputBufferTooSmall) {
      return CodecError::corrupted("a length that its data does not fill");
    }
    return aside.error();
  }
  if (aside->size() <= capacity) return copy_out(*aside, dst, capacity);
  return CodecError::output_too_small(aside->size(), capacity);
}

Result<uint64_t> decompressed_len(std::span<const uint8_t> input) {
  const QueryBudget budget(input.size());
  if (NESTING >= MAX_NESTING) return too_deep();
  NestScope nest(NESTING + 1);
  if (auto told = deflate::told(input)) {
    // Every reader refuses a recipe that cannot be walked or makes too much,
    // and plain data that restores to another length than it asks for.
    const deflate::Told t = VORL_TRY(*told);
    if (t.walked && VORL_TRY(decompressed_len(input.subspan(t.rest))) != t.need.plain_data) return deflate::not_closing();
    return t.original_len;
  }
  if (auto n = deflate::jpeg_original_len(input)) return *n;
  if (auto units = records_envelope(input)) return records_len(*units);
  if (auto units = cold_envelope(input)) return cold_len(*units);
  if (is_pack(input)) return pack_checked_total(input);
  if (auto b = base_envelope(input)) return base_len(b->units);
  // Embedded envelopes are found and measured from their headers alone, so
  // that blocks declaring gigabytes are not decoded to tell a length.
  if (holds_embedded(input)) return embedded_len(input);
  return total_uncompressed_len(input);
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
  // input justifies, they are decoded once before the walk goes on, so that
  // millions of forged headers are not read when their first block is
  // broken. Such a stream is broken whether or not an envelope follows, and
  // the plain decoder refuses it at the same block.
  const uint64_t justified = first_room(UINT64_MAX, n, 0);
  uint64_t declared = 0;
  bool proven = false;
  for (size_t p = 0;;) {
    if (n - p < 8) return std::nullopt;
    if (embedded_magic(input, p)) break;
    auto h = read_block_header(input, p);
    if (!h.ok()) return std::nullopt;
    declared += h->raw_len;
    p += h->header_len + h->payload_size();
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
      std::vector<uint8_t> prefix;
      if (!decompress_sequential_growing(input.first(p), declared, prefix).ok()) return std::nullopt;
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
  auto flush = [&](size_t end) -> Status<> {
    if (pending < end) {
      auto plain = decompress(input.subspan(pending, end - pending));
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
      auto plain = decompress(input.subspan(q, end - q));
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
