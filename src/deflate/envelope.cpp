#include "deflate/envelope.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>

#include "deflate/legacy.h"
#include "deflate/recipe.h"
#include "jpeg.h"
#include "lib/dispatch.h"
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

std::optional<Envelope> parse_any(std::span<const uint8_t> data) {
  int kind = kind_of(data);
  if (kind < 0) return std::nullopt;
  size_t pos = 8;
  auto original = record::get_varint(data, pos);
  if (!original.ok()) return std::nullopt;
  auto r = record::get_varint(data, pos);
  if (!r.ok() || *r > data.size() - pos) return std::nullopt;
  std::span<const uint8_t> stored = data.subspan(pos, *r);
  Envelope e;
  e.kind = kind;
  e.original_len = *original;
  e.rest = pos + *r;
  if (kind == 3) {
    e.recipe.assign(stored.begin(), stored.end());
  } else {
    auto recipe = decompress(stored);
    if (!recipe.ok()) return std::nullopt;
    e.recipe = std::move(*recipe);
  }
  return e;
}

std::optional<uint64_t> original_len(std::span<const uint8_t> data) {
  if (kind_of(data) < 0) return std::nullopt;
  return varint_at_8(data);
}

std::optional<uint64_t> jpeg_original_len(std::span<const uint8_t> data) {
  if (data.size() < 10 || std::memcmp(data.data(), "VORLJPEG", 8) != 0) return std::nullopt;
  return varint_at_8(data);
}

std::optional<Result<std::vector<uint8_t>>> unwrap(std::span<const uint8_t> data) {
  if (auto len = jpeg_original_len(data)) {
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
  auto plain = decompress_parallel(data.subspan(e->rest));
  if (!plain.ok()) return Result<std::vector<uint8_t>>(plain.error());
  auto rebuilt = close_kind_with(e->kind, e->recipe, *plain, {}, e->original_len);
  if (!rebuilt || rebuilt->size() != e->original_len) {
    return Result<std::vector<uint8_t>>(CodecError::corrupted("deflate envelope: the object does not close"));
  }
  return Result<std::vector<uint8_t>>(std::move(*rebuilt));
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
