#include "deflate/envelope.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "block.h"
#include "deflate.h"
#include "deflate/legacy.h"
#include "deflate/recipe.h"
#include "deflate/recipe_stream.h"
#include "jpeg.h"
#include "magic.h"
#include "record/varint.h"

namespace vorl::deflate {

namespace {

// Each kind of deflate envelope and its magic.
struct KindMagic {
  EnvelopeKind kind;
  Magic magic;
};
constexpr KindMagic KIND_MAGICS[] = {
    {EnvelopeKind::DEF3, Magic::DEF3},
    {EnvelopeKind::DEF2, Magic::DEF2},
    {EnvelopeKind::DEFL, Magic::DEFL},
    {EnvelopeKind::GZIP, Magic::GZIP},
};

std::optional<EnvelopeKind> magic_kind(std::span<const uint8_t> data) {
  for (const KindMagic& k : KIND_MAGICS) {
    if (begins_with(data, k.magic)) return k.kind;
  }
  return std::nullopt;
}

// The kind of an envelope whose head can parse (DEFLATE_HEAD_LEAST).
std::optional<EnvelopeKind> kind_of(std::span<const uint8_t> data) {
  if (data.size() < DEFLATE_HEAD_LEAST) return std::nullopt;
  return magic_kind(data);
}

std::optional<uint64_t> varint_at_8(std::span<const uint8_t> data) {
  size_t pos = 8;
  auto v = record::get_varint(data, pos);
  if (!v.ok()) return std::nullopt;
  return *v;
}

}  // namespace

bool deflate_magic(std::span<const uint8_t> data) { return magic_kind(data).has_value(); }

namespace {

// An envelope's head as it lies in the input: its kind, the recorded length
// and the recipe as stored (EnvelopeHead adds what the recipe's walk tells).
struct StoredHead {
  EnvelopeKind kind;
  uint64_t original_len;
  std::span<const uint8_t> stored;
  size_t rest;  // offset of the compressed plain data
};

std::optional<StoredHead> head_of(std::span<const uint8_t> data) {
  const std::optional<EnvelopeKind> kind = kind_of(data);
  if (!kind) return std::nullopt;
  size_t pos = 8;
  auto original = record::get_varint(data, pos);
  if (!original.ok()) return std::nullopt;
  auto r = record::get_varint(data, pos);
  if (!r.ok() || *r > data.size() - pos) return std::nullopt;
  return StoredHead{*kind, *original, data.subspan(pos, size_t(*r)), size_t(pos + *r)};
}

}  // namespace

namespace {

// The stored recipe of a kind other than GZIP as a stream; nothing when its
// block headers do not frame it or declare more than recipe_cap of the
// recorded length: no envelope.
std::unique_ptr<RecipeStream> recipe_stream(const StoredHead& head, ReadBudget* budget = nullptr) {
  auto stream = RecipeStream::open(head.stored, recipe_cap(head.original_len), budget);
  if (!stream.ok()) return nullptr;
  return std::move(*stream);
}

// Only the written kind's recipe is closed against a base: another that
// reads one is refused by every close.
bool base_allowed(EnvelopeKind kind, const PlainNeed& need) { return !need.reads_base || kind == EnvelopeKind::DEF3; }

// What the walk of an envelope's recipe tells, as every reader takes it.
enum class Walk { NO_ENVELOPE, REFUSED, WALKED };
struct Walked {
  Walk walk = Walk::NO_ENVELOPE;
  PlainNeed need;
};

// Walks the recipe once, decoding it as the walk reaches it and letting go
// behind it: a recipe refused at an early byte costs the blocks before it.
// A recipe walked to its end has every block decoded (empty ones after its
// last byte included), as a close decodes it. A block that does not decode
// means no envelope; a walk that refuses, or segments that cannot make the
// recorded length, a refused envelope. A walk that `budget` stopped is
// NO_ENVELOPE with the budget left over.
Walked walk_recipe(const StoredHead& head, ReadBudget* budget, std::unique_ptr<RecipeStream> stream = nullptr) {
  Walked w;
  std::optional<PlainNeed> need;
  if (head.kind == EnvelopeKind::GZIP) {
    RecipeBytes whole(head.stored);
    need = payload_need(head.kind, whole);
  } else {
    if (!stream) stream = recipe_stream(head, budget);
    if (!stream) return w;
    need = payload_need(head.kind, *stream);
    if (need) {
      stream->release(stream->total());
      stream->finish();
    }
    if (stream->broken()) return w;
  }
  if (!need || !need->fits(head.original_len) || !base_allowed(head.kind, *need)) {
    w.walk = Walk::REFUSED;
    return w;
  }
  w.walk = Walk::WALKED;
  w.need = *need;
  return w;
}

// The whole recipe, decoded, or as stored (GZIP); nothing
// when it does not decode.
std::optional<std::vector<uint8_t>> whole_recipe(const StoredHead& head) {
  if (head.kind == EnvelopeKind::GZIP) return std::vector<uint8_t>(head.stored.begin(), head.stored.end());
  std::unique_ptr<RecipeStream> stream = recipe_stream(head);
  if (!stream || !stream->reach(stream->total()) || !stream->finish()) return std::nullopt;
  const std::span<const uint8_t> bytes = stream->have();
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

}  // namespace

std::optional<Envelope> parse_any(std::span<const uint8_t> data) {
  const std::optional<StoredHead> head = head_of(data);
  if (!head) return std::nullopt;
  // Every writer codes the recipe as a block stream at the max level, no
  // longer than recipe_cap: anything else is no envelope.
  std::optional<std::vector<uint8_t>> recipe = whole_recipe(*head);
  if (!recipe) return std::nullopt;
  Envelope e;
  e.kind = head->kind;
  e.original_len = head->original_len;
  e.rest = head->rest;
  e.recipe = std::move(*recipe);
  return e;
}

std::optional<Result<EnvelopeHead>> read_head(std::span<const uint8_t> data, ReadBudget* budget) {
  using R = Result<EnvelopeHead>;
  const std::optional<StoredHead> head = head_of(data);
  if (!head) return std::nullopt;
  EnvelopeHead t;
  t.kind = head->kind;
  t.original_len = head->original_len;
  t.rest = head->rest;
  const Walked w = walk_recipe(*head, budget);
  switch (w.walk) {
    case Walk::NO_ENVELOPE:
      // The budget stopped the walk: the head as recorded, for the reader
      // to take on its claim.
      if (budget && budget->over()) return R(t);
      return std::nullopt;
    case Walk::REFUSED:
      return R(not_closing());
    case Walk::WALKED:
      break;
  }
  t.need = w.need;
  return R(t);
}

std::optional<uint64_t> original_len(std::span<const uint8_t> data) {
  if (!kind_of(data)) return std::nullopt;
  return varint_at_8(data);
}

std::optional<uint64_t> jpeg_original_len(std::span<const uint8_t> data) {
  if (!has_magic(data, Magic::JPEG)) return std::nullopt;
  return varint_at_8(data);
}

std::optional<PlainNeed> payload_need(EnvelopeKind kind, std::span<const uint8_t> recipe) {
  RecipeBytes whole(recipe);
  return payload_need(kind, whole);
}

std::optional<PlainNeed> payload_need(EnvelopeKind kind, RecipeBytes& recipe) {
  if (kind == EnvelopeKind::DEFL || kind == EnvelopeKind::GZIP) return legacy::plain_need(kind, recipe);
  return plain_need(recipe);
}

std::optional<PlainBound> plain_bound(const Envelope& e) {
  std::optional<PlainNeed> need = payload_need(e.kind, e.recipe);
  if (!need || !need->fits(e.original_len) || !base_allowed(e.kind, *need)) return std::nullopt;
  return PlainBound{need->plain_data, true};
}

std::optional<Result<std::vector<uint8_t>>> unwrap(std::span<const uint8_t> data, const InnerCodec& inner,
                                                   const ReadContext& ctx) {
  const uint64_t limit = ctx.room;
  using R = Result<std::vector<uint8_t>>;
  if (auto len = jpeg_original_len(data)) {
    if (*len > limit) return R(past_limit());
    size_t pos = 8;
    (void)record::get_varint(data, pos);
    // The stated length bounds the restoring: a longer result is no result.
    const size_t limit = size_t(std::min<uint64_t>(*len, SIZE_MAX));
    auto jpeg = jpeg::restore(data.subspan(pos), limit);
    if (!jpeg || jpeg->size() != *len) {
      return Result<std::vector<uint8_t>>(CodecError::corrupted("jpeg envelope: the object does not restore"));
    }
    return Result<std::vector<uint8_t>>(std::move(*jpeg));
  }
  const std::optional<StoredHead> head = head_of(data);
  if (!head) return std::nullopt;
  // A recipe whose block headers do not frame it is no envelope; a recorded
  // length past the limit is refused before anything is decoded.
  std::unique_ptr<RecipeStream> stream;
  if (head->kind != EnvelopeKind::GZIP && !(stream = recipe_stream(*head))) return std::nullopt;
  if (head->original_len > limit) return R(past_limit());
  // The recipe fixes the plain data's length and what its segments make at
  // the least: a recorded length they cannot make, or plain data that
  // restores to more, is refused before or at the block that shows it.
  const Walked w = walk_recipe(*head, nullptr, std::move(stream));
  if (w.walk == Walk::NO_ENVELOPE) return std::nullopt;
  if (w.walk != Walk::WALKED) return R(not_closing());
  auto plain = inner.restore_at_most(data.subspan(head->rest), ctx.with_room(w.need.plain_data));
  if (!plain.ok()) return R(plain.error() == past_limit() ? not_closing() : plain.error());
  if (plain->size() != w.need.plain_data) return R(not_closing());
  // The recipe is walked again, decoded as the close reaches it; a
  // "VORLGZIP" recipe lies in the input as it is.
  std::optional<std::vector<uint8_t>> rebuilt;
  const std::span<const uint8_t> plain_data(*plain);
  if (head->kind == EnvelopeKind::GZIP) {
    rebuilt = close_kind_with(head->kind, head->stored, plain_data, {}, head->original_len);
  } else if (std::unique_ptr<RecipeStream> stream = recipe_stream(*head)) {
    rebuilt = head->kind == EnvelopeKind::DEFL ? legacy::close_defl(*stream, plain_data, head->original_len)
                                               : close_recipe(*stream, plain_data, {}, head->original_len);
    stream->release(stream->total());
    if (rebuilt && !stream->finish()) rebuilt.reset();
  }
  if (!rebuilt || rebuilt->size() != head->original_len) return R(not_closing());
  return R(std::move(*rebuilt));
}

CodecError not_closing() { return CodecError::corrupted("deflate envelope: the object does not close"); }

Result<std::vector<uint8_t>> close_plain(const Envelope& e, const PlainBound& bound,
                                         const Result<std::span<const uint8_t>>& plain,
                                         std::span<const uint8_t> base) {
  if (!plain.ok()) return plain.error() == past_limit() ? not_closing() : plain.error();
  if (bound.exact && plain->size() != bound.len) return not_closing();
  auto rebuilt = close_kind_with(e.kind, e.recipe, *plain, base, e.original_len);
  if (!rebuilt || rebuilt->size() != e.original_len) return not_closing();
  return std::move(*rebuilt);
}

std::optional<std::vector<uint8_t>> close(std::span<const uint8_t> recipe, std::span<const uint8_t> plain,
                                          uint64_t cap) {
  return close_kind_with(EnvelopeKind::DEF2, recipe, plain, {}, cap);
}

std::optional<std::vector<uint8_t>> close_kind_with(EnvelopeKind kind, std::span<const uint8_t> recipe,
                                                    std::span<const uint8_t> plain, std::span<const uint8_t> base,
                                                    uint64_t cap) {
  // The older recipes refer to no base: an embedded envelope and the
  // dispatch pass none.
  if (kind == EnvelopeKind::DEFL) return legacy::close_defl(recipe, plain, cap);
  if (kind == EnvelopeKind::GZIP) return legacy::close_gzip(recipe, plain, cap);
  // Only the written kind may refer to a base.
  RecipeBytes whole(recipe);
  return close_recipe(whole, plain, kind == EnvelopeKind::DEF2 ? std::span<const uint8_t>() : base, cap);
}

}  // namespace vorl::deflate
