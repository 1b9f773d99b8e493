#include "deflate/envelope.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>

#include "block.h"
#include "deflate.h"
#include "deflate/legacy.h"
#include "deflate/recipe.h"
#include "jpeg.h"
#include "record/varint.h"

namespace vorl::deflate {

namespace {

std::atomic<Closer> TEST_CLOSER{nullptr};

int kind_of(std::span<const uint8_t> data) {
  static const char* const MAGICS[4] = {"VORLDEF3", "VORLDEF2", "VORLDEFL", "VORLGZIP"};
  if (data.size() < 10) return -1;
  for (int k = 0; k < 4; ++k) {
    if (std::memcmp(data.data(), MAGICS[k], 8) == 0) return k;
  }
  return -1;
}

std::optional<uint64_t> varint_at_8(std::span<const uint8_t> data) {
  size_t pos = 8;
  auto v = record::get_varint(data, pos);
  if (!v.ok()) return std::nullopt;
  return *v;
}

}  // namespace

void set_test_closer(Closer closer) { TEST_CLOSER.store(closer); }

namespace {

// A recipe stored as a block stream, decoded as its walk reaches it.
class StoredRecipe final : public RecipeBytes {
 public:
  explicit StoredRecipe(BlockPrefix blocks) : RecipeBytes(blocks.declared()), blocks_(std::move(blocks)) {}
  // Whether a block failed to decode: then the recipe is none at all.
  bool broken() const { return broken_; }

 private:
  bool more(uint64_t end) override {
    if (!blocks_.reach(end).ok()) {
      broken_ = true;
      return false;
    }
    have_ = blocks_.bytes();
    return have_.size() >= end;
  }
  BlockPrefix blocks_;
  bool broken_ = false;
};

// An envelope's head: its kind, the recorded length and the recipe as stored.
struct Head {
  int kind;
  uint64_t original_len;
  std::span<const uint8_t> stored;
  size_t rest;  // offset of the compressed plain data
};

std::optional<Head> head_of(std::span<const uint8_t> data) {
  const int kind = kind_of(data);
  if (kind < 0) return std::nullopt;
  size_t pos = 8;
  auto original = record::get_varint(data, pos);
  if (!original.ok()) return std::nullopt;
  auto r = record::get_varint(data, pos);
  if (!r.ok() || *r > data.size() - pos) return std::nullopt;
  return Head{kind, *original, data.subspan(pos, size_t(*r)), size_t(pos + *r)};
}

}  // namespace

std::optional<Envelope> parse_any(std::span<const uint8_t> data) {
  const std::optional<Head> head = head_of(data);
  if (!head) return std::nullopt;
  const int kind = head->kind;
  const std::span<const uint8_t> stored = head->stored;
  Envelope e;
  e.kind = kind;
  e.original_len = head->original_len;
  e.rest = head->rest;
  if (kind == 3) {
    e.recipe.assign(stored.begin(), stored.end());
  } else {
    // Every writer codes the recipe as a block stream at the max level, no
    // longer than recipe_cap: anything else is no envelope.
    auto recipe = decompress_blocks_at_most(stored, recipe_cap(e.original_len));
    if (!recipe.ok()) return std::nullopt;
    e.recipe = std::move(*recipe);
  }
  return e;
}

std::optional<Result<Told>> told(std::span<const uint8_t> data) {
  using R = Result<Told>;
  const std::optional<Head> head = head_of(data);
  if (!head) return std::nullopt;
  const int kind = head->kind;
  const std::span<const uint8_t> stored = head->stored;
  Told t;
  t.kind = kind;
  t.original_len = head->original_len;
  t.rest = head->rest;
  std::optional<PlainNeed> need;
  if (kind == 3) {
    RecipeBytes whole(stored);
    need = payload_need(kind, whole);
  } else {
    // The headers are checked against recipe_cap as parse_any checks them;
    // the blocks are decoded as the walk reaches them.
    auto blocks = BlockPrefix::open(stored, recipe_cap(t.original_len));
    if (!blocks.ok()) return std::nullopt;
    StoredRecipe recipe(std::move(*blocks));
    need = payload_need(kind, recipe);
    if (recipe.broken()) return std::nullopt;
    // A walk that reached the recipe's end has decoded every block.
    if (need && !recipe.reach(recipe.total())) return std::nullopt;
  }
  if (!need || need->least_out > t.original_len) return R(not_closing());
  t.need = *need;
  return R(t);
}

std::optional<uint64_t> original_len(std::span<const uint8_t> data) {
  if (kind_of(data) < 0) return std::nullopt;
  return varint_at_8(data);
}

std::optional<uint64_t> jpeg_original_len(std::span<const uint8_t> data) {
  if (data.size() < 10 || std::memcmp(data.data(), "VORLJPEG", 8) != 0) return std::nullopt;
  return varint_at_8(data);
}

std::optional<PlainNeed> payload_need(int kind, std::span<const uint8_t> recipe) {
  RecipeBytes whole(recipe);
  return payload_need(kind, whole);
}

std::optional<PlainNeed> payload_need(int kind, RecipeBytes& recipe) {
  if (kind == 2 || kind == 3) return legacy::plain_need(kind, recipe);
  return plain_need(recipe);
}

std::optional<PlainBound> plain_bound(const Envelope& e) {
  // A stand-in rebuild of the tests takes recipes of its own form.
  if (TEST_CLOSER.load() != nullptr) return PlainBound{UINT64_MAX, false};
  std::optional<PlainNeed> need = payload_need(e.kind, e.recipe);
  if (!need || need->least_out > e.original_len) return std::nullopt;
  return PlainBound{need->plain_data, true};
}

std::optional<Result<std::vector<uint8_t>>> unwrap(std::span<const uint8_t> data, const InnerCodec& inner,
                                                   uint64_t limit) {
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
  std::optional<Envelope> e = parse_any(data);
  if (!e) return std::nullopt;
  if (e->original_len > limit) return R(past_limit());
  // The recipe fixes the plain data's length and what its segments make at
  // the least: a recorded length too short for them, or plain data that
  // restores to more, is refused before or at the block that shows it.
  std::optional<PlainBound> bound = plain_bound(*e);
  if (!bound) return R(not_closing());
  auto plain = inner.restore_at_most(data.subspan(e->rest), bound->len);
  if (!plain.ok()) return R(close_plain(*e, *bound, plain.error(), {}));
  return R(close_plain(*e, *bound, std::span<const uint8_t>(*plain), {}));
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
  return close_kind_with(1, recipe, plain, {}, cap);
}

std::optional<std::vector<uint8_t>> close_kind_with(int kind, std::span<const uint8_t> recipe,
                                                    std::span<const uint8_t> plain, std::span<const uint8_t> base,
                                                    uint64_t cap) {
  if (Closer c = TEST_CLOSER.load()) return c(kind, recipe, plain, base);
  // The older recipes refer to no base: an embedded envelope and the
  // dispatch pass none.
  if (kind == 2) return legacy::close_v013(recipe, plain, cap);
  if (kind == 3) return legacy::close_v012(recipe, plain, cap);
  std::optional<RecipeView> top = top_view(recipe, plain, cap);
  if (!top) return std::nullopt;
  // Only the written kind may refer to a base.
  return close_inner_with(*top, true, kind == 1 ? std::span<const uint8_t>() : base);
}

}  // namespace vorl::deflate
