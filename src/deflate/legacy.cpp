#include "deflate/legacy.h"

#include <algorithm>

#include "record/varint.h"

namespace vorl::legacy {

namespace {

using Bytes = std::vector<uint8_t>;
using deflate::Reader;
using deflate::RecipeView;

// A reader over an older recipe: every field lies in the recipe itself (the
// segment cursor), the plain bytes in the plain cursor, and there is no raw
// stream.
RecipeView older_view(std::span<const uint8_t> recipe, std::span<const uint8_t> plain, uint64_t cap) {
  RecipeView v;
  v.segs = recipe;
  v.plain = plain;
  v.cap = cap;
  return v;
}

// The output buffer, reserved from what the input can justify, never past
// the cap.
Bytes reserved_output(std::span<const uint8_t> recipe, std::span<const uint8_t> plain, uint64_t cap) {
  Bytes out;
  out.reserve(size_t(std::min<uint64_t>(cap, uint64_t(recipe.size()) + plain.size() / 4)));
  return out;
}

// Appends `more`, refusing a result longer than the cap.
bool append_capped(Bytes& out, std::span<const uint8_t> more, uint64_t cap) {
  if (out.size() > cap || more.size() > cap - out.size()) return false;
  out.insert(out.end(), more.begin(), more.end());
  return true;
}

// A LEB128 length, then that many recipe bytes.
std::optional<std::span<const uint8_t>> counted(Reader& r) {
  auto n = r.varint();
  if (!n) return std::nullopt;
  return r.seg_bytes(*n);
}

// A "VORLDEFL" level read as its recipe's bytes come (a recipe decoded as
// it is reached keeps only what the walk has not passed): fields from the
// cursor, plain bytes from the level's plain data. Recipe bytes that are
// used after a later read are copied out first.
class OlderLevel {
 public:
  OlderLevel(deflate::RecipeCursor cur, std::span<const uint8_t> plain, uint64_t cap, uint32_t depth)
      : cur_(cur), plain_(plain), cap_(cap), depth_(depth) {}

  // Makes the level onto `out`; false on any failure. The plain bytes it
  // used are plain_used(); the cursor must end at its end.
  bool run(Bytes& out) {
    auto count = cur_.varint();
    if (!count) return false;
    // Every segment takes at least two recipe bytes, so the loop ends with
    // the recipe whatever the count says.
    for (uint64_t i = 0; i < *count; ++i) {
      // Empty verbatim segments (op 0 of length 0) make nothing.
      i += cur_.skip_empty_verbatim(*count - i);
      if (i == *count) break;
      cur_.bytes().release(cur_.pos());
      auto op = cur_.byte();
      if (!op || !segment(*op, out)) return false;
    }
    return cur_.at_end();
  }
  size_t plain_used() const { return plain_pos_; }

 private:
  // A LEB128 length, then that many recipe bytes, valid until the next read.
  std::optional<std::span<const uint8_t>> counted() {
    auto n = cur_.varint();
    if (!n) return std::nullopt;
    return cur_.take(*n);
  }
  std::optional<Bytes> counted_copy() {
    auto b = counted();
    if (!b) return std::nullopt;
    return Bytes(b->begin(), b->end());
  }
  // A LEB128 length, then that many plain bytes.
  std::optional<std::span<const uint8_t>> counted_plain() {
    auto n = cur_.varint();
    if (!n || *n > plain_.size() - plain_pos_) return std::nullopt;
    const std::span<const uint8_t> b = plain_.subspan(plain_pos_, size_t(*n));
    plain_pos_ += size_t(*n);
    return b;
  }
  // A nested recipe (s bytes) closed against the next p plain bytes, one
  // level deeper, its result and re-creations bounded by `cap`: made where
  // it stands, from the plain bytes here on, which must be the p that
  // follow it.
  std::optional<Bytes> nested(uint64_t cap) {
    if (depth_ >= deflate::MAX_RECIPE_NESTING) return std::nullopt;
    auto s = cur_.varint();
    if (!s || *s > cur_.left()) return std::nullopt;
    OlderLevel inner(deflate::RecipeCursor(cur_.bytes(), cur_.pos(), cur_.pos() + *s), plain_.subspan(plain_pos_),
                     cap, depth_ + 1);
    Bytes made = reserved_output(std::span<const uint8_t>(), plain_.subspan(plain_pos_), cap);
    if (!inner.run(made) || !cur_.skip(*s)) return std::nullopt;
    auto p = cur_.varint();
    if (!p || *p != inner.plain_used()) return std::nullopt;
    plain_pos_ += inner.plain_used();
    return made;
  }

  bool segment(uint8_t op, Bytes& out) {
    switch (op) {
      case deflate::OP_VERBATIM: {
        auto n = counted();
        return n && append_capped(out, *n, cap_);
      }
      case deflate::OP_DEFLATE: {
        auto record = counted_copy();
        auto p = record ? counted_plain() : std::nullopt;
        if (!p) return false;
        auto made = deflate::engine_deflate(*p, *record, cap_);
        return made && append_capped(out, *made, cap_);
      }
      case deflate::OP_PNG_DEFLATE: {
        auto head_bytes = cur_.take(2);
        if (!head_bytes) return false;
        const Bytes head(head_bytes->begin(), head_bytes->end());
        auto record = counted_copy();
        auto p = record ? counted_plain() : std::nullopt;
        auto adler_bytes = p ? cur_.take(4) : std::nullopt;
        if (!adler_bytes) return false;
        const Bytes adler(adler_bytes->begin(), adler_bytes->end());
        auto k = cur_.varint();
        if (!k || *k == 0) return false;
        std::vector<deflate::IdatEntry> chunks;
        Bytes crcs;
        // Each entry takes at least five recipe bytes.
        chunks.reserve(size_t(std::min<uint64_t>(*k, cur_.left() / 5)));
        for (uint64_t j = 0; j < *k; ++j) {
          auto len = cur_.varint();
          auto crc = len ? cur_.take(4) : std::nullopt;
          if (!crc) return false;
          chunks.push_back(deflate::IdatEntry{*len, {}});
          crcs.insert(crcs.end(), crc->begin(), crc->end());
        }
        for (size_t j = 0; j < chunks.size(); ++j) chunks[j].crc = std::span<const uint8_t>(crcs).subspan(4 * j, 4);
        auto stream = deflate::engine_deflate(*p, *record, cap_);
        if (!stream) return false;
        auto made = deflate::png_chunks(head, *stream, adler, chunks);
        return made && append_capped(out, *made, cap_);
      }
      case deflate::OP_JPEG: {
        auto payload = counted();
        if (!payload) return false;
        auto made = deflate::restore_jpeg(*payload, cap_);
        return made && append_capped(out, *made, cap_);
      }
      case deflate::OP_JPEG_DEFLATE: {
        auto record = counted_copy();
        auto payload = record ? counted_plain() : std::nullopt;
        if (!payload) return false;
        // The JPEG is the content of the deflate stream, not bounded by the
        // stream's own length.
        auto jpeg = deflate::restore_jpeg(*payload, deflate::inflated_cap(cap_));
        auto made = jpeg ? deflate::engine_deflate(*jpeg, *record, cap_) : std::nullopt;
        return made && append_capped(out, *made, cap_);
      }
      case deflate::OP_NESTED_DEFLATE: {
        auto record = counted_copy();
        auto inner = record ? nested(deflate::inflated_cap(cap_)) : std::nullopt;
        auto made = inner ? deflate::engine_deflate(*inner, *record, cap_) : std::nullopt;
        return made && append_capped(out, *made, cap_);
      }
      case deflate::OP_NESTED: {
        auto made = nested(cap_);
        return made && append_capped(out, *made, cap_);
      }
      default:
        return false;
    }
  }

  deflate::RecipeCursor cur_;
  std::span<const uint8_t> plain_;
  size_t plain_pos_ = 0;
  uint64_t cap_;
  uint32_t depth_;
};

bool holds_tensor_file(const std::vector<deflate::Seg>& segs) {
  return std::any_of(segs.begin(), segs.end(), [](const deflate::Seg& s) { return s.op == deflate::OP_PLANES; });
}

bool collect_segments(const std::vector<deflate::Seg>& segs, Bytes& out) {
  for (const deflate::Seg& s : segs) {
    switch (s.op) {
      case deflate::OP_DEFLATE:
      case deflate::OP_PNG_DEFLATE:
      case deflate::OP_CHUNKED:
      case deflate::OP_REFLATE:
      case deflate::OP_PNG_REFLATE:
      case deflate::OP_SNAPPY:
      case deflate::OP_PAGE_SNAPPY:
      case deflate::OP_ZSTD:
      case deflate::OP_PAGE_ZSTD:
        // Inflated or decoded bytes; for the page ops the page model's body.
        out.insert(out.end(), s.plain.begin(), s.plain.end());
        break;
      case deflate::OP_JPEG_DEFLATE:
      case deflate::OP_JPEG_REFLATE:
        out.insert(out.end(), s.jpeg.begin(), s.jpeg.end());
        break;
      case deflate::OP_NESTED_DEFLATE:
      case deflate::OP_NESTED:
      case deflate::OP_NESTED_CHUNKED:
      case deflate::OP_NESTED_REFLATE:
      case deflate::OP_NESTED_ZSTD: {
        auto inner = deflate::segments_with(s.nested, {});
        if (!inner) return false;
        if (!holds_tensor_file(*inner)) {
          if (!collect_segments(*inner, out)) return false;
        } else if (s.op != deflate::OP_NESTED) {
          // The older writer kept a tensor file whole inside a compressed
          // stream; a stored one it left out.
          auto closed = deflate::close_inner_with(s.nested, false, {});
          if (!closed) return false;
          out.insert(out.end(), closed->begin(), closed->end());
        }
        break;
      }
      default:
        // Verbatim bytes, whole JPEGs and byte planes contribute nothing.
        break;
    }
  }
  return true;
}

}  // namespace

std::optional<std::vector<uint8_t>> close_gzip(std::span<const uint8_t> recipe, std::span<const uint8_t> plain,
                                               uint64_t cap) {
  const RecipeView view = older_view(recipe, plain, cap);
  Reader r(view, {});
  auto members = r.varint();
  if (!members) return std::nullopt;
  Bytes out = reserved_output(recipe, plain, cap);
  // Every member takes at least 11 recipe bytes, so the loop ends with the
  // recipe whatever the count says.
  for (uint64_t i = 0; i < *members; ++i) {
    auto header = counted(r);
    if (!header) return std::nullopt;
    auto record = counted(r);
    if (!record) return std::nullopt;
    auto p = r.varint();
    if (!p) return std::nullopt;
    auto trailer = r.seg_bytes(8);
    if (!trailer) return std::nullopt;
    auto member_plain = r.plain(*p);
    if (!member_plain) return std::nullopt;
    if (!append_capped(out, *header, cap)) return std::nullopt;
    auto stream = deflate::engine_deflate(*member_plain, *record, cap);
    if (!stream || !append_capped(out, *stream, cap) || !append_capped(out, *trailer, cap)) return std::nullopt;
  }
  auto tail = counted(r);
  if (!tail || !r.all_used() || !append_capped(out, *tail, cap)) return std::nullopt;
  return out;
}

namespace {

// The walk of an older recipe for plain_need: what it takes from the plain
// bytes and the fewest bytes it makes (verbatim pieces as they stand, a
// deflate stream at least 1/1032 of its plain bytes (a length-258 match in
// two bits), the zlib and IDAT framing of a PNG segment and the gzip framing
// of a member; JPEGs and deflated nested recipes count as nothing). It reads
// what the rebuild reads, in order, and refuses what the rebuild refuses
// from the recipe alone.
class OlderWalk {
 public:
  explicit OlderWalk(deflate::RecipeCursor cur) : cur_(cur) {}

  uint64_t sum = 0, least = 0;
  bool exact = true;  // the recipe makes exactly `least` bytes
  uint64_t widest = 0;  // the most plain bytes one stream of the top level takes

  // One "VORLDEFL" level: N segments, to the end of the cursor.
  bool defl(uint32_t depth) {
    const uint64_t count = varint();
    for (uint64_t i = 0; ok_ && i < count; ++i) {
      i += cur_.skip_empty_verbatim(count - i);
      if (i == count) break;
      cur_.bytes().release(cur_.pos());
      auto op = cur_.byte();
      if (!op) return false;
      switch (*op) {
        case deflate::OP_VERBATIM:
          make(skip_len());
          break;
        case deflate::OP_JPEG:
          skip_len();
          exact = false;
          break;
        case deflate::OP_DEFLATE: {
          skip_len();
          const uint64_t p = varint();
          add_stream(p, depth);
          make(deflated(p));
          exact = false;
          break;
        }
        case deflate::OP_JPEG_DEFLATE:
          skip_len();
          add_stream(varint(), depth);
          exact = false;
          break;
        case deflate::OP_PNG_DEFLATE: {
          skip(2);
          skip_len();
          const uint64_t p = varint();
          skip(4);
          const uint64_t k = varint();
          // The rebuild refuses a PNG segment without IDAT chunks.
          if (ok_ && k == 0) return false;
          for (uint64_t j = 0; ok_ && j < k; ++j) {
            varint();
            skip(4);
          }
          add_stream(p, depth);
          make(deflated(p));
          make(6);
          make(k > UINT64_MAX / 12 ? UINT64_MAX : 12 * k);
          exact = false;
          break;
        }
        case deflate::OP_NESTED_DEFLATE:
          skip_len();
          if (!nested(depth, false)) return false;
          exact = false;
          break;
        case deflate::OP_NESTED:
          if (!nested(depth, true)) return false;
          break;
        default:
          return false;
      }
    }
    return ok_ && cur_.at_end();
  }

  // A "VORLGZIP" recipe.
  bool gzip() {
    const uint64_t members = varint();
    if (members != 0) exact = false;
    for (uint64_t i = 0; ok_ && i < members; ++i) {
      make(skip_len());
      skip_len();
      const uint64_t p = varint();
      add_stream(p, 0);
      make(deflated(p));
      make(8);
      skip(8);
    }
    // The bytes after the last member.
    make(skip_len());
    return ok_ && cur_.at_end();
  }

 private:
  // A nested recipe of s bytes, closed against the next p plain bytes: it
  // must be a whole level of its own that takes exactly those p bytes.
  bool nested(uint32_t depth, bool stored) {
    if (depth >= deflate::MAX_RECIPE_NESTING) return false;
    const uint64_t s = varint();
    if (!ok_ || s > cur_.left()) return false;
    OlderWalk inner(deflate::RecipeCursor(cur_.bytes(), cur_.pos(), cur_.pos() + s));
    if (!inner.defl(depth + 1)) return false;
    skip(s);
    const uint64_t p = varint();
    if (!ok_ || inner.sum != p) return false;
    add(p);
    if (stored) {
      make(inner.least);
      exact = exact && inner.exact;
    }
    return true;
  }

  static uint64_t deflated(uint64_t p) { return p / 1032 + (p % 1032 != 0); }
  void make(uint64_t v) { least = least > UINT64_MAX - v ? UINT64_MAX : least + v; }
  uint64_t varint() {
    if (!ok_) return 0;
    auto v = cur_.varint();
    if (!v) ok_ = false;
    return v.value_or(0);
  }
  void skip(uint64_t n) {
    if (ok_ && !cur_.skip(n)) ok_ = false;
  }
  // A length, then that many recipe bytes.
  uint64_t skip_len() {
    const uint64_t l = varint();
    skip(l);
    return ok_ ? l : 0;
  }
  void add(uint64_t p) {
    if (!ok_) return;
    if (sum + p < sum) ok_ = false;
    sum += p;
  }
  // The p plain bytes of a stream `depth` levels down.
  void add_stream(uint64_t p, uint32_t depth) {
    add(p);
    if (depth == 0) widest = std::max(widest, p);
  }

  deflate::RecipeCursor cur_;
  bool ok_ = true;
};

}  // namespace

std::optional<deflate::PlainNeed> plain_need(deflate::EnvelopeKind kind, deflate::RecipeBytes& recipe) {
  OlderWalk walk(deflate::RecipeCursor(recipe, 0, recipe.total()));
  // The rebuild uses up the recipe: bytes after its last segment are refused.
  using deflate::EnvelopeKind;
  const bool ok = kind == EnvelopeKind::DEFL ? walk.defl(0) : kind == EnvelopeKind::GZIP ? walk.gzip() : false;
  if (!ok) return std::nullopt;
  deflate::PlainNeed need;
  need.plain_data = walk.sum;
  need.least_out = walk.least;
  need.exact = walk.exact;
  need.widest = walk.widest;
  return need;
}

std::optional<std::vector<uint8_t>> close_defl(deflate::RecipeBytes& recipe, std::span<const uint8_t> plain,
                                               uint64_t cap) {
  OlderLevel level(deflate::RecipeCursor(recipe, 0, recipe.total()), plain, cap, 0);
  Bytes out = reserved_output(std::span<const uint8_t>(), plain, cap);
  if (!level.run(out) || level.plain_used() != plain.size()) return std::nullopt;
  return out;
}

std::optional<std::vector<uint8_t>> close_defl(std::span<const uint8_t> recipe, std::span<const uint8_t> plain,
                                               uint64_t cap) {
  deflate::RecipeBytes whole(recipe);
  return close_defl(whole, plain, cap);
}

bool collect_defl(const deflate::RecipeView& view, std::vector<uint8_t>& out) {
  auto segs = deflate::segments_with(view, {});
  if (!segs) return false;
  return collect_segments(*segs, out);
}

std::optional<uint64_t> embedded_plain_len(deflate::EnvelopeKind kind, std::span<const uint8_t> recipe,
                                           uint64_t* least_out) {
  deflate::RecipeBytes whole(recipe);
  std::optional<deflate::PlainNeed> need = plain_need(kind, whole);
  if (!need) return std::nullopt;
  if (least_out) *least_out = need->least_out;
  return need->plain_data;
}

}  // namespace vorl::legacy
