#include "lib/base.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#include "block.h"
#include "deflate.h"
#include "deflate/envelope.h"
#include "deflate/legacy.h"
#include "deflate/recipe.h"
#include "deflate/tensors.h"
#include "deflate/zip.h"
#include "format.h"
#include "le.h"
#include "lib/dispatch.h"
#include "lib/inner.h"
#include "lib/max.h"
#include "parallel.h"
#include "record/varint.h"
#include "safetensors.h"

namespace vorl {

namespace {

constexpr uint8_t MAGIC[8] = {'V', 'O', 'R', 'L', 'B', 'A', 'S', 'E'};
constexpr uint64_t MIB = 1048576;
constexpr uint64_t INDEX_PIECE = 16 * MIB;
constexpr unsigned BUCKET_SHIFT = 22;  // 4 MiB vote buckets
constexpr uint64_t TAIL = 64;          // no region reaches into the base's last 64 bytes

}  // namespace

BaseIndex BaseIndex::build(std::span<const uint8_t> base) {
  const uint64_t len = base.size();
  const size_t pieces = (len + INDEX_PIECE - 1) / INDEX_PIECE;
  // Each piece covers its 16 MiB plus the 32 bytes after it, so that it
  // reports exactly the anchors that one pass over the whole base would.
  std::vector<std::vector<ldm::Anchor>> lists(pieces);
  (void)par_units(pieces, [&](size_t i) -> Status<> {
    uint64_t start = i * INDEX_PIECE;
    uint64_t end = std::min(len, start + INDEX_PIECE + 32);
    ldm::sparse_anchors(base.data() + start, end - start, start, lists[i]);
    return OK;
  });
  BaseIndex index;
  size_t total = 0;
  for (auto& l : lists) total += l.size();
  index.entries.reserve(total);
  for (auto& l : lists) index.entries.insert(index.entries.end(), l.begin(), l.end());
  std::sort(index.entries.begin(), index.entries.end());
  return index;
}

BaseRegion choose_region(std::span<const ldm::Anchor> index, uint64_t base_len, uint64_t s, uint64_t u,
                         std::span<const ldm::Anchor> unit_anchors) {
  const uint64_t B = base_len < TAIL ? 0 : base_len - TAIL;
  const uint64_t D = std::min(B, u + 64 * MIB);
  const uint64_t s0 = std::min(B, s > 32 * MIB ? s - 32 * MIB : 0);
  const BaseRegion fallback{s0, std::min(B, s0 + D)};
  if (index.empty() || unit_anchors.empty()) return fallback;

  const uint64_t G = B >> BUCKET_SHIFT;
  std::vector<uint64_t> votes(G + 1, 0);
  uint64_t voting = 0;
  for (const ldm::Anchor& a : unit_anchors) {
    auto lo = std::lower_bound(index.begin(), index.end(), a.first,
                               [](const ldm::Anchor& e, uint64_t h) { return e.first < h; });
    auto hi = std::upper_bound(lo, index.end(), a.first,
                               [](uint64_t h, const ldm::Anchor& e) { return h < e.first; });
    uint64_t k = hi - lo;
    if (k < 1 || k > 64) continue;
    for (auto it = lo; it != hi; ++it) votes[std::min(it->second, B) >> BUCKET_SHIFT] += 64 / k;
    ++voting;
  }
  if (64 * voting < 1024) return fallback;

  // The first window of W buckets with the greatest vote sum.
  const uint64_t W = std::max<uint64_t>(1, D >> BUCKET_SHIFT);
  uint64_t sum = 0, best = 0, M = 0;
  bool have = false;
  for (uint64_t i = 0; i <= G; ++i) {
    sum += votes[i];
    if (i >= W) sum -= votes[i - W];
    if (!have || sum > best) {
      best = sum;
      M = i + 1 >= W ? i + 1 - W : 0;
      have = true;
    }
  }

  const uint64_t need = std::max<uint64_t>(1, (u + 16 * MIB) >> BUCKET_SHIFT);
  if (need < (D >> BUCKET_SHIFT) && best > 0) {
    // The shortest span inside the best window that holds 97% of its votes
    // and is at least as long as the unit plus 16 MiB.
    const uint64_t e = std::min(M + W, G + 1);
    const uint64_t t = 97 * best / 100;
    uint64_t cl = M, cr = e;
    uint64_t r = M, acc = 0;
    for (uint64_t l = M; l < e; ++l) {
      while (r < e && !(acc >= t && r - l >= need)) acc += votes[r++];
      if (acc >= t && r - l >= need && r - l < cr - cl) {
        cl = l;
        cr = r;
      }
      if (r == e && acc < t) break;
      acc -= votes[l];
    }
    return {std::min(B, cl << BUCKET_SHIFT), std::min(B, cr << BUCKET_SHIFT)};
  }
  const uint64_t start = std::min(B, M << BUCKET_SHIFT);
  return {start, std::min(B, start + D)};
}

uint64_t base_identity(std::span<const uint8_t> base) {
  return uint64_t(format::sum16(base)) | (uint64_t(base.size()) << 32);
}

void compress_with_base_anchored(std::span<const uint8_t> base, const BaseIndex& index,
                                 std::span<const uint8_t> target, const std::vector<ldm::Anchor>* anchors,
                                 std::vector<uint8_t>& out, bool ultra) {
  const size_t n = target.size();
  const size_t count = n == 0 ? 1 : (n - 1) / BASE_UNIT + 1;
  struct Slot {
    std::mutex lock;
    BaseRegion region;
    std::vector<uint8_t> payload;
  };
  std::unique_ptr<Slot[]> slots(new Slot[count]);
  (void)par_units(count, [&](size_t i) -> Status<> {
    const uint64_t s = uint64_t(i) * BASE_UNIT;
    const size_t u = std::min<size_t>(BASE_UNIT, n - s);
    std::span<const uint8_t> unit = target.subspan(s, u);
    std::vector<ldm::Anchor> own;
    std::span<const ldm::Anchor> unit_anchors;
    if (anchors) {
      auto lo = std::lower_bound(anchors->begin(), anchors->end(), s,
                                 [](const ldm::Anchor& a, uint64_t p) { return a.second < p; });
      auto hi = std::lower_bound(lo, anchors->end(), s + u,
                                 [](const ldm::Anchor& a, uint64_t p) { return a.second < p; });
      unit_anchors = {lo, hi};
    } else {
      ldm::sparse_anchors(unit.data(), unit.size(), 0, own);
      unit_anchors = own;
    }
    BaseRegion region = choose_region(index.entries, base.size(), s, u, unit_anchors);
    // The region followed by the unit, in a buffer each thread keeps.
    thread_local std::vector<uint8_t> FULL;
    FULL.clear();
    FULL.insert(FULL.end(), base.begin() + region.start, base.begin() + region.end);
    FULL.insert(FULL.end(), unit.begin(), unit.end());
    std::vector<uint8_t> payload;
    payload.reserve(u / 8 + 1024);
    {
      PartScope part;
      compress_max_from(FULL, region.end - region.start, 0, ultra, true, payload);
    }
    std::lock_guard<std::mutex> hold(slots[i].lock);
    slots[i].region = region;
    slots[i].payload = std::move(payload);
    return OK;
  });

  out.insert(out.end(), MAGIC, MAGIC + 8);
  append_le(out, format::sum16(base), 4);
  append_le(out, uint32_t(base.size()), 4);
  record::put_varint(out, count);
  for (size_t i = 0; i < count; ++i) {
    std::lock_guard<std::mutex> hold(slots[i].lock);
    const uint64_t s = uint64_t(i) * BASE_UNIT;
    record::put_varint(out, slots[i].region.start);
    record::put_varint(out, slots[i].region.end - slots[i].region.start);
    record::put_varint(out, std::min<size_t>(BASE_UNIT, n - s));
    record::put_varint(out, slots[i].payload.size());
  }
  for (size_t i = 0; i < count; ++i) {
    std::lock_guard<std::mutex> hold(slots[i].lock);
    out.insert(out.end(), slots[i].payload.begin(), slots[i].payload.end());
  }
}

namespace {

// The base opened as the decoder of a "VORLDEF3" delta opens it, with the
// index of its plain data; nothing when it does not open.
std::optional<OpenedBase> open_base(std::span<const uint8_t> base) {
  std::optional<deflate::Opened> o = deflate::open_with(base, false, inner_codec());
  if (!o) return std::nullopt;
  BaseIndex index = BaseIndex::build(o->plain);
  return OpenedBase(std::move(o->plain), std::move(index));
}

// The container road of both entry points: when the target opens against the
// base, appends the "VORLDEF3" header with its recipe and a base envelope of
// its plain data against `opened` (opened here when null; the base itself
// when it does not open, indexed by `index` or here when that is null too).
// False, with nothing appended, when the target takes the plain road.
bool container_delta(std::span<const uint8_t> base, const BaseIndex* index, const OpenedBase* opened,
                     std::span<const uint8_t> target, std::vector<uint8_t>& out, bool ultra) {
  if (PART || !deflate::is_container(target)) return false;
  std::optional<deflate::Opened> t = deflate::open_against(target, base, inner_codec());
  if (!t || t->recipe.size() > deflate::recipe_cap(target.size())) return false;
  deflate::envelope(target.size(), t->recipe, inner_codec(), out);
  t->recipe = {};
  std::optional<OpenedBase> own;
  if (!opened) own = open_base(base);
  if (own) opened = &*own;
  // The plain data is not opened again: it is coded as the bytes it is.
  PartScope part;
  if (opened) {
    compress_with_base_anchored(opened->first, opened->second, t->plain, nullptr, out, ultra);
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

void compress_with_base_plain(std::span<const uint8_t> base, const BaseIndex& index, const OpenedBase* opened,
                              std::span<const uint8_t> target, const std::vector<ldm::Anchor>* anchors,
                              std::vector<uint8_t>& out, bool ultra) {
  if (container_delta(base, &index, opened, target, out, ultra)) return;
  compress_with_base_anchored(base, index, target, anchors, out, ultra);
}

std::optional<BaseEnvelope> base_envelope(std::span<const uint8_t> data) {
  const size_t m = data.size();
  if (m < 16 || std::memcmp(data.data(), MAGIC, 8) != 0) return std::nullopt;
  BaseEnvelope env;
  std::memcpy(&env.identity, data.data() + 8, 8);
  size_t pos = 16;
  std::optional<uint64_t> count = get_varint64(data, pos);
  if (!count || *count > m) return std::nullopt;
  std::vector<BaseUnit> table;
  table.reserve(*count);
  std::vector<uint64_t> payload_lens;
  payload_lens.reserve(*count);
  for (uint64_t i = 0; i < *count; ++i) {
    auto off = get_varint64(data, pos);
    auto rlen = off ? get_varint64(data, pos) : std::nullopt;
    auto raw = rlen ? get_varint64(data, pos) : std::nullopt;
    auto plen = raw ? get_varint64(data, pos) : std::nullopt;
    if (!plen || *rlen > BASE_REGION_MAX || *raw > BASE_UNIT) return std::nullopt;
    table.push_back({{}, *off, *rlen, *raw});
    payload_lens.push_back(*plen);
  }
  for (size_t i = 0; i < table.size(); ++i) {
    if (payload_lens[i] > m - pos) return std::nullopt;
    table[i].payload = data.subspan(pos, payload_lens[i]);
    pos += payload_lens[i];
  }
  if (pos != m) return std::nullopt;
  env.units = std::move(table);
  return env;
}

uint64_t base_len(std::span<const BaseUnit> units) { return units_len(units); }

Result<uint64_t> base_told_len(std::span<const BaseUnit> units) {
  for (const BaseUnit& u : units) {
    if (u.region_offset + u.region_len < u.region_offset) return CodecError::corrupted("base envelope: region");
    const uint64_t len = VORL_TRY(total_uncompressed_len(u.payload));
    if (len != u.raw_len) return CodecError::corrupted("base envelope: unit length");
  }
  return base_len(units);
}

Result<size_t> base_units_into(std::span<const uint8_t> base, std::span<const BaseUnit> units,
                               std::span<uint8_t> dst) {
  const uint64_t total = base_len(units);
  if (dst.size() < total) return CodecError::output_too_small(total, dst.size());
  const std::vector<size_t> starts = unit_starts(units);
  const uint64_t L = base.size();
  Status<> r = par_units(units.size(), [&](size_t i) -> Status<> {
    const BaseUnit& u = units[i];
    const uint64_t end = u.region_offset + u.region_len;
    if (end < u.region_offset) return CodecError::corrupted("base envelope: region");
    // Written so that it cannot wrap: a non-empty region must end at least
    // 64 bytes before the end of the base.
    const bool past = u.region_len == 0 ? u.region_offset > L : (L < TAIL || end > L - TAIL);
    if (past) return CodecError::corrupted("base envelope: region past the base");
    std::span<const uint8_t> history = base.subspan(u.region_offset, u.region_len);
    auto n = decompress_sequential_impl(u.payload, dst.data() + starts[i], u.raw_len, history);
    const CodecError unit_length = CodecError::corrupted("base envelope: unit length");
    if (!n.ok()) return n.error().kind == CodecError::Kind::OutputBufferTooSmall ? unit_length : n.error();
    if (*n != u.raw_len) return unit_length;
    return OK;
  });
  if (!r.ok()) return r.error();
  return size_t(total);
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
  std::optional<deflate::Parts> p = deflate::open_parts(base, 0, true, inner_codec());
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

std::optional<std::vector<uint8_t>> base_form(deflate::EnvelopeKind kind, std::span<const uint8_t> base) {
  using deflate::EnvelopeKind;
  switch (kind) {
    case EnvelopeKind::DEF3:
    case EnvelopeKind::DEF2: {
      // A "VORLDEF2" delta was coded against the engine's opening alone.
      std::optional<deflate::Opened> o = deflate::open_with(base, kind == EnvelopeKind::DEF2, inner_codec());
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

// A base envelope restored against its base; past_limit() when its units
// declare more than `limit` bytes.
Result<std::vector<uint8_t>> decompress_base_envelope(std::span<const uint8_t> base, std::span<const uint8_t> data,
                                                      uint64_t limit) {
  std::optional<BaseEnvelope> env = base_envelope(data);
  if (!env) return CodecError::corrupted("not a base envelope");
  if (base_identity(base) != env->identity) return CodecError::corrupted("base envelope: not this base");
  if (base_len(env->units) > limit) return past_limit();
  // Each payload is a plain block stream whose headers tell its length: check
  // them before the room for the whole output is set aside.
  const uint64_t total = VORL_TRY(base_told_len(env->units));
  std::vector<uint8_t> out;
  // Headers are only claims: when they declare more than the payloads
  // justify, the units are restored in order, each into room made for it
  // alone, so forged headers cost no more than the units before the first
  // one that fails.
  uint64_t payload_bytes = 0;
  for (const BaseUnit& u : env->units) payload_bytes += u.payload.size();
  if (total > first_room(UINT64_MAX, size_t(payload_bytes), 0)) {
    for (size_t i = 0; i < env->units.size(); ++i) {
      const size_t at = out.size();
      grow_output(out, at + size_t(env->units[i].raw_len));
      VORL_TRY(base_units_into(base, std::span<const BaseUnit>(env->units).subspan(i, 1),
                               std::span<uint8_t>(out).subspan(at)));
    }
    return out;
  }
  reserve_output(out, total + 128);
  out.resize(total + 128);
  VORL_TRY(base_units_into(base, env->units, out));
  out.resize(total);
  return out;
}

// The length a delta records in its headers, read without decoding: a
// deflate envelope's original length, or the sum of a base envelope's raw
// lengths; nothing when it is neither.
std::optional<uint64_t> recorded_len(std::span<const uint8_t> data) {
  if (std::optional<uint64_t> n = deflate::original_len(data)) return n;
  if (std::optional<BaseEnvelope> env = base_envelope(data)) return base_len(env->units);
  return std::nullopt;
}

// decompress_with_base, refusing with past_limit() a delta that restores to
// more than `limit` bytes. A deflate envelope's plain data is decoded with
// the exact length its recipe asks for as the limit, and must restore to it,
// as the dispatch decodes the plain data of an envelope without a base.
Result<std::vector<uint8_t>> decompress_with_base_at_most(std::span<const uint8_t> base,
                                                          std::span<const uint8_t> data, uint64_t limit) {
  // Only a deflate envelope holds a stream that this function decodes again;
  // damaged or hand-made ones could nest without end.
  if (!deflate::original_len(data)) return decompress_base_envelope(base, data, limit);
  if (nesting_depth() >= MAX_NESTING) return CodecError::corrupted("envelopes nested too deeply");
  std::optional<deflate::Envelope> e = deflate::parse_any(data);
  if (!e) return decompress_base_envelope(base, data, limit);
  if (e->original_len > limit) return past_limit();
  std::optional<deflate::PlainBound> bound = deflate::plain_bound(*e);
  if (!bound) return deflate::not_closing();
  // What the plain data records is checked before the base is opened into
  // its form, which can cost far more than reading a header.
  const std::span<const uint8_t> rest = data.subspan(e->rest);
  if (std::optional<uint64_t> n = recorded_len(rest); n && *n > bound->len) return deflate::not_closing();
  NestScope nest(nesting_depth() + 1);
  std::optional<std::vector<uint8_t>> form = base_form(e->kind, base);
  Result<std::vector<uint8_t>> plain =
      decompress_with_base_at_most(form ? std::span<const uint8_t>(*form) : base, rest, bound->len);
  form.reset();
  if (!plain.ok()) return deflate::close_plain(*e, *bound, plain.error(), base);
  return deflate::close_plain(*e, *bound, std::span<const uint8_t>(*plain), base);
}

}  // namespace

Result<std::vector<uint8_t>> decompress_with_base(std::span<const uint8_t> base, std::span<const uint8_t> data) {
  return decompress_with_base_at_most(base, data, UINT64_MAX);
}

}  // namespace vorl
