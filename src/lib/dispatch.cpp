#include "lib/dispatch.h"

#include <cstring>

#include "deflate/envelope.h"
#include "lib/base.h"
#include "lib/block.h"
#include "lib/cold.h"
#include "lib/pack.h"
#include "lib/records.h"
#include "lib/unit_decode.h"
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
// when the input is a plain block stream.
std::optional<Result<size_t>> envelope_into(std::span<const uint8_t> input, uint8_t* dst, size_t capacity) {
  if (auto r = deflate::unwrap(input)) {
    if (!r->ok()) return Result<size_t>(r->error());
    return copy_out(r->value(), dst, capacity);
  }
  if (is_base(input)) return Result<size_t>(CodecError::corrupted("a base envelope: decode with its base"));
  if (auto units = records_envelope(input)) return records_into(*units, {dst, capacity});
  if (auto units = cold_envelope(input)) return cold_into(*units, {dst, capacity});
  if (is_pack(input)) {
    auto joined = decompress_pack_joined(input);
    if (!joined.ok()) return Result<size_t>(joined.error());
    return copy_out(*joined, dst, capacity);
  }
  if (auto r = embedded_envelopes(input)) {
    if (!r->ok()) return Result<size_t>(r->error());
    return copy_out(r->value(), dst, capacity);
  }
  return std::nullopt;
}

Result<size_t> dispatch_into(std::span<const uint8_t> input, uint8_t* dst, size_t capacity, bool parallel) {
  if (NESTING >= MAX_NESTING) return too_deep();
  NestScope nest(NESTING + 1);
  if (auto r = envelope_into(input, dst, capacity)) return *r;
  return parallel ? decompress_parallel_impl(input, dst, capacity) : decompress_sequential_impl(input, dst, capacity);
}

Result<std::vector<uint8_t>> dispatch(std::span<const uint8_t> input, bool parallel) {
  if (NESTING >= MAX_NESTING) return too_deep();
  NestScope nest(NESTING + 1);
  if (auto r = deflate::unwrap(input)) return std::move(*r);
  if (is_base(input)) return CodecError::corrupted("a base envelope: decode with its base");
  if (auto units = records_envelope(input)) return decompress_records(*units);
  if (auto units = cold_envelope(input)) return decompress_cold(*units);
  if (is_pack(input)) return decompress_pack_joined(input);
  if (auto r = embedded_envelopes(input)) return std::move(*r);
  std::vector<uint8_t> out;
  if (parallel) {
    VORL_TRY(decompress_parallel_growing(input, out));
  } else {
    const uint64_t declared = VORL_TRY(declared_len_capped(input, first_room(UINT64_MAX, input.size(), 0)));
    VORL_TRY(decompress_sequential_growing(input, declared, out));
  }
  return out;
}

}  // namespace

unsigned nesting_depth() { return NESTING; }
NestScope::NestScope(unsigned depth) : saved_(NESTING) { NESTING = depth; }
NestScope::~NestScope() { NESTING = saved_; }

Result<std::vector<uint8_t>> decompress(std::span<const uint8_t> input) { return dispatch(input, false); }
Result<std::vector<uint8_t>> decompress_parallel(std::span<const uint8_t> input) { return dispatch(input, true); }

Result<size_t> decompress_into(std::span<const uint8_t> input, uint8_t* dst, size_t capacity) {
  return dispatch_into(input, dst, capacity, false);
}

Result<size_t> decompress_parallel_into(std::span<const uint8_t> input, uint8_t* dst, size_t capacity) {
  return dispatch_into(input, dst, capacity, true);
}

Result<uint64_t> decompressed_len(std::span<const uint8_t> input) {
  if (NESTING >= MAX_NESTING) return too_deep();
  NestScope nest(NESTING + 1);
  if (auto n = deflate::original_len(input)) return *n;
  if (auto n = deflate::jpeg_original_len(input)) return *n;
  if (auto units = records_envelope(input)) return records_len(*units);
  if (auto units = cold_envelope(input)) return cold_len(*units);
  if (is_pack(input)) {
    PackIndex p = VORL_TRY(pack_envelope(input));
    uint64_t total = 0;
    for (uint64_t len : p.lengths) total += len;
    return total;
  }
  if (auto b = base_envelope(input)) return base_len(b->units);
  if (auto r = embedded_envelopes(input)) {
    if (!r->ok()) return r->error();
    return uint64_t(r->value().size());
  }
  return total_uncompressed_len(input);
}

std::optional<uint64_t> embedded_plain_len(int kind, std::span<const uint8_t> recipe) {
  size_t pos = 0;
  uint64_t sum = 0;
  bool ok = true;
  auto varint = [&]() -> uint64_t {
    if (!ok) return 0;
    auto v = record::get_varint(recipe, pos);
    if (!v.ok()) {
      ok = false;
      return 0;
    }
    return *v;
  };
  // A length-prefixed skip must stay inside the recipe; fixed skips are not
  // checked by themselves (the next read fails instead).
  auto skip_len = [&]() {
    uint64_t l = varint();
    if (!ok) return;
    if (pos > recipe.size() || l > recipe.size() - pos) {
      ok = false;
      return;
    }
    pos += l;
  };
  auto add = [&](uint64_t p) {
    if (!ok) return;
    if (sum + p < sum) ok = false;
    sum += p;
  };
  if (kind == 2) {
    uint64_t count = varint();
    for (uint64_t i = 0; ok && i < count; ++i) {
      if (pos >= recipe.size()) return std::nullopt;
      uint8_t op = recipe[pos++];
      switch (op) {
        case 0:
        case 3:
          skip_len();
          break;
        case 1:
        case 4:
        case 6:
          skip_len();
          add(varint());
          break;
        case 2: {
          pos += 2;
          skip_len();
          uint64_t p = varint();
          pos += 4;
          uint64_t k = varint();
          for (uint64_t j = 0; ok && j < k; ++j) {
            varint();
            pos += 4;
          }
          add(p);
          break;
        }
        case 5:
          skip_len();
          skip_len();
          add(varint());
          break;
        default:
          return std::nullopt;
      }
    }
  } else if (kind == 3) {
    uint64_t members = varint();
    for (uint64_t i = 0; ok && i < members; ++i) {
      skip_len();
      skip_len();
      add(varint());
      pos += 8;
    }
  } else {
    return std::nullopt;
  }
  if (!ok) return std::nullopt;
  return sum;
}

std::optional<Result<std::vector<uint8_t>>> embedded_envelopes(std::span<const uint8_t> input) {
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
    if (!proven && declared > justified) {
      std::vector<uint8_t> prefix;
      if (!decompress_sequential_growing(input.first(p), declared, prefix).ok()) return std::nullopt;
      proven = true;
    }
  }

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
      std::optional<uint64_t> plain_len = embedded_plain_len(e->kind, e->recipe);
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
