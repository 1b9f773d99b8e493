#include "lib/base_delta.h"

#include <atomic>

#include "block.h"
#include "deflate.h"
#include "deflate/envelope.h"
#include "deflate/legacy.h"
#include "deflate/recipe.h"
#include "deflate/tensors.h"
#include "deflate/zip.h"
#include "lib/base.h"
#include "lib/inner.h"
#include "read_context.h"
#include "parallel.h"
#include "safetensors.h"

namespace vorl {

namespace {

// The container road of both entry points: when the target opens against the
// base, and the base is found opened or not opening (found here when null),
// appends the "VORLDEF3" header with its recipe and a base envelope of its
// plain data against the base's form (the base itself, indexed by `index` or
// here when that is null, when it does not open). False, with nothing
// appended, when the target takes the road of its own bytes.
bool container_delta(std::span<const uint8_t> base, const BaseIndex* index, const WriterBase* found,
                     std::span<const uint8_t> target, std::vector<uint8_t>& out, bool ultra) {
  if (PART || !deflate::is_container(target)) return false;
  std::optional<deflate::Opened> t = deflate::open_against(target, base, inner_codec());
  if (!t || t->recipe.size() > deflate::recipe_cap(target.size())) return false;
  WriterBase own;
  if (!found) {
    own = open_writer_base(base);
    found = &own;
  }
  if (found->too_costly) return false;
  deflate::envelope(target.size(), t->recipe, inner_codec(), out);
  t->recipe = {};
  // The plain data is not opened again: it is coded as the bytes it is.
  PartScope part;
  if (found->opened) {
    compress_with_base_anchored(found->opened->first, found->opened->second, t->plain, nullptr, out, ultra);
  } else if (index) {
    compress_with_base_anchored(base, *index, t->plain, nullptr, out, ultra);
  } else {
    compress_with_base_anchored(base, BaseIndex::build(base), t->plain, nullptr, out, ultra);
  }
  return true;
}

}  // namespace

void compress_with_base(std::span<const uint8_t> base, std::span<const uint8_t> target, std::vector<uint8_t>& out,
                        bool ultra) {
  if (container_delta(base, nullptr, nullptr, target, out, ultra)) return;
  BaseIndex index = BaseIndex::build(base);
  compress_with_base_anchored(base, index, target, nullptr, out, ultra);
}

void compress_with_base_plain(std::span<const uint8_t> base, const BaseIndex& index, const WriterBase* found,
                              std::span<const uint8_t> target, const std::vector<ldm::Anchor>* anchors,
                              std::vector<uint8_t>& out, bool ultra) {
  if (container_delta(base, &index, found, target, out, ultra)) return;
  compress_with_base_anchored(base, index, target, anchors, out, ultra);
}

WriterBase open_writer_base(std::span<const uint8_t> base) {
  WriterBase found;
  if (!deflate::is_container(base)) return found;
  bool spent = false;
  std::optional<deflate::Opened> o =
      deflate::open_within(base, false, inner_codec(), deflate::opening_budget(base.size(), deflate::OPEN_FOR_DELTA),
                           spent, deflate::Weighing::PLAIN);
  found.too_costly = spent;
  if (o) {
    BaseIndex index = BaseIndex::build(o->plain);
    found.opened.emplace(std::move(o->plain), std::move(index));
  }
  return found;
}

namespace {

// The parts of the base opened by the engine alone, as the older writers
// opened it, and the view of their top level.
struct EngineParts {
  deflate::Parts parts;
  deflate::RecipeView view() const {
    deflate::RecipeView v;
    v.count = parts.count;
    v.segs = parts.segs;
    v.plain = parts.plain;
    v.raw = parts.raw;
    v.cap = cap;
    return v;
  }
  uint64_t cap = 0;
};
std::optional<EngineParts> engine_parts(std::span<const uint8_t> base) {
  std::optional<deflate::Parts> p =
      deflate::open_parts(base, 0, true, inner_codec(), deflate::acceptance_budget(base.size()),
                          deflate::Weighing::PLAIN);
  if (!p) return std::nullopt;
  return EngineParts{std::move(*p), base.size()};
}

// "VORLDEFL": a tensor file is its own form; anything else the plain
// payloads that the older walker collected.
std::optional<std::vector<uint8_t>> collected_form(std::span<const uint8_t> base) {
  if (safetensors::is_safetensors(base) || deflate::torch_storages(base)) return std::nullopt;
  std::optional<EngineParts> p = engine_parts(base);
  if (!p) return std::nullopt;
  std::vector<uint8_t> out;
  if (!legacy::collect_defl(p->view(), out)) return std::nullopt;
  return out;
}

// "VORLGZIP": the inflated bytes of a gzip file's members in member order,
// whatever segment holds them now: a member's plain bytes, the JPEG its
// compact form restores, or the container its nested level rebuilds.
std::optional<std::vector<uint8_t>> members_form(std::span<const uint8_t> base) {
  if (base.size() < 18 || base[0] != 0x1F || base[1] != 0x8B || base[2] != 0x08) return std::nullopt;
  std::optional<EngineParts> p = engine_parts(base);
  if (!p) return std::nullopt;
  const deflate::RecipeView view = p->view();
  std::optional<std::vector<deflate::Seg>> segs = deflate::segments_with(view, {});
  if (!segs) return std::nullopt;
  std::vector<uint8_t> out;
  for (const deflate::Seg& s : *segs) {
    switch (s.op) {
      case deflate::OP_DEFLATE:
      case deflate::OP_CHUNKED:
        out.insert(out.end(), s.plain.begin(), s.plain.end());
        break;
      case deflate::OP_JPEG_DEFLATE: {
        auto jpeg = deflate::restore_jpeg(s.jpeg, deflate::inflated_cap(view.cap));
        if (!jpeg) return std::nullopt;
        out.insert(out.end(), jpeg->begin(), jpeg->end());
        break;
      }
      case deflate::OP_NESTED_DEFLATE:
      case deflate::OP_NESTED_CHUNKED: {
        auto inner = deflate::close_inner_with(s.nested, false, {});
        if (!inner) return std::nullopt;
        out.insert(out.end(), inner->begin(), inner->end());
        break;
      }
      default:
        break;
    }
  }
  return out;
}

}  // namespace

namespace {
std::atomic<uint64_t> FORMS_MADE{0};
}  // namespace

uint64_t base_forms_made() { return FORMS_MADE.load(std::memory_order_relaxed); }

std::optional<std::vector<uint8_t>> base_form(deflate::EnvelopeKind kind, std::span<const uint8_t> base) {
  using deflate::EnvelopeKind;
  // Every kind's form of a base that no opening recognises is the base.
  if (!deflate::is_container(base)) return std::nullopt;
  FORMS_MADE.fetch_add(1, std::memory_order_relaxed);
  switch (kind) {
    case EnvelopeKind::DEF3:
    case EnvelopeKind::DEF2: {
      // A "VORLDEF2" delta was coded against the engine's opening alone.
      std::optional<deflate::Opened> o =
          deflate::open_with(base, kind == EnvelopeKind::DEF2, inner_codec(), deflate::acceptance_budget(base.size()),
                             deflate::Weighing::PLAIN);
      if (!o) return std::nullopt;
      return std::move(o->plain);
    }
    case EnvelopeKind::DEFL:
      return collected_form(base);
    case EnvelopeKind::GZIP:
      return members_form(base);
    default:
      return std::nullopt;
  }
}

namespace {

// The length a delta records in its headers, read without decoding: a
// deflate envelope's original length, or the sum of a base envelope's raw
// lengths; nothing when it is neither.
std::optional<uint64_t> recorded_len(std::span<const uint8_t> data) {
  if (std::optional<uint64_t> n = deflate::original_len(data)) return n;
  if (std::optional<BaseEnvelope> env = base_envelope(data)) return base_len(env->units);
  return std::nullopt;
}

// What the base envelope inside a container delta records is checked, as
// far as it can be, before the base is opened into its form, which costs
// what compressing the base costs: its framing and the block headers of its
// units, and, for a base that no opening recognises (whose form is the base
// itself), the base's identity. The identity of a base that opens is that of
// its form, which only the opening tells.
Status<> base_delta_cheap_checks(std::span<const uint8_t> base, std::span<const uint8_t> stream) {
  std::optional<BaseEnvelope> env = base_envelope(stream);
  if (!env) return OK;  // the stream is another form: its own reading refuses it
  if (!deflate::is_container(base) && base_identity(base) != env->identity) {
    return CodecError::corrupted("base envelope: not this base");
  }
  VORL_TRY(base_told_len(env->units));
  return OK;
}

// decompress_with_base, refusing with past_limit() a delta that restores to
// more than `limit` bytes. A deflate envelope's plain data is decoded with
// the exact length its recipe asks for as the limit, and must restore to it,
// as the dispatch decodes the plain data of an envelope without a base.
Result<std::vector<uint8_t>> decompress_with_base_at_most(std::span<const uint8_t> base,
                                                          std::span<const uint8_t> data, const ReadContext& ctx) {
  const uint64_t limit = ctx.room;
  // Every form read here is one level of nesting, as every form the
  // dispatch reads is: each deflate envelope on the way and the base
  // envelope at the bottom, which holds its unit streams (no level of their
  // own). Only a deflate envelope holds a stream that this function decodes
  // again; damaged or hand-made ones could nest without end.
  ReadContext inner = VORL_TRY(ctx.inside(limit));
  if (!deflate::original_len(data)) return decompress_base_envelope(base, data, limit);
  std::optional<deflate::Envelope> e = deflate::parse_any(data);
  if (!e) return decompress_base_envelope(base, data, limit);
  if (e->original_len > limit) return past_limit();
  std::optional<deflate::PlainBound> bound = deflate::plain_bound(*e);
  if (!bound) return deflate::not_closing();
  // What the plain data records is checked before the base is opened into
  // its form, which can cost far more than reading a header.
  const std::span<const uint8_t> rest = data.subspan(e->rest);
  if (std::optional<uint64_t> n = recorded_len(rest); n && *n > bound->len) return deflate::not_closing();
  if (Status<> cheap = base_delta_cheap_checks(base, rest); !cheap.ok()) {
    return deflate::close_plain(*e, *bound, cheap.error(), base);
  }
  inner.room = bound->len;
  // A delta coded against the base itself (a base that does not open, or
  // whose opening its writer found past its budget) names the base's own
  // identity: it is restored against the base with no opening. An opened
  // form of a container that happens to share that identity restores
  // through the opening below when this fails; a base that no opening
  // recognises is its own form, and is not read twice.
  if (std::optional<BaseEnvelope> env = base_envelope(rest); env && env->identity == base_identity(base)) {
    Result<std::vector<uint8_t>> plain = decompress_with_base_at_most(base, rest, inner);
    if (plain.ok()) return deflate::close_plain(*e, *bound, std::span<const uint8_t>(*plain), base);
    if (!deflate::is_container(base)) return deflate::close_plain(*e, *bound, plain.error(), base);
  }
  std::optional<std::vector<uint8_t>> form = base_form(e->kind, base);
  Result<std::vector<uint8_t>> plain =
      decompress_with_base_at_most(form ? std::span<const uint8_t>(*form) : base, rest, inner);
  form.reset();
  if (!plain.ok()) return deflate::close_plain(*e, *bound, plain.error(), base);
  return deflate::close_plain(*e, *bound, std::span<const uint8_t>(*plain), base);
}

}  // namespace

Result<std::vector<uint8_t>> decompress_with_base(std::span<const uint8_t> base, std::span<const uint8_t> data,
                                                  uint64_t room) {
  const RestoreCall call(data.size(), room);
  return decompress_with_base_at_most(base, data, call.ctx);
}

}  // namespace vorl
