#include "deflate/recipe_ops.h"

#include <algorithm>
#include <cstring>

#include "record/varint.h"

// Every read is checked against the cursor's end and reaches only as far into
// a recipe still coded as a block stream as the read needs.

namespace vorl::deflate {

std::optional<uint64_t> RecipeCursor::long_varint() {
  // A LEB128 value takes at most 10 bytes.
  bytes_.reach(pos_ + std::min<uint64_t>(10, left()));
  const std::span<const uint8_t> have = bytes_.have();
  const uint64_t from = bytes_.from();
  size_t at = size_t(pos_ - from);
  auto v = record::get_varint(have.first(size_t(std::min<uint64_t>(have.size(), end_ - from))), at);
  if (!v.ok()) return std::nullopt;
  pos_ = from + at;
  return *v;
}

std::optional<uint8_t> RecipeCursor::long_byte() {
  if (pos_ >= end_ || !bytes_.reach(pos_ + 1)) return std::nullopt;
  return bytes_.have()[size_t(pos_++ - bytes_.from())];
}

uint64_t RecipeCursor::skip_empty_verbatim(uint64_t most) {
  static_assert(OP_VERBATIM == 0);
  const std::span<const uint8_t> have = bytes_.have();
  const uint64_t at = pos_ - bytes_.from();
  if (at >= have.size()) return 0;
  const uint64_t pairs = std::min<uint64_t>(most, std::min<uint64_t>(have.size() - at, end_ - pos_) / 2);
  const uint8_t* p = have.data() + at;
  uint64_t k = 0;
  for (uint64_t w; k + 4 <= pairs; k += 4) {
    std::memcpy(&w, p + 2 * k, 8);
    if (w != 0) break;
  }
  while (k < pairs && p[2 * k] == 0 && p[2 * k + 1] == 0) ++k;
  pos_ += 2 * k;
  return k;
}

bool RecipeCursor::skip(uint64_t n) {
  if (n > left() || !bytes_.reach(pos_ + n)) return false;
  pos_ += n;
  return true;
}

std::optional<std::span<const uint8_t>> RecipeCursor::take(uint64_t n) {
  const uint64_t at = pos_;
  if (!skip(n)) return std::nullopt;
  return bytes_.have().subspan(size_t(at - bytes_.from()), size_t(n));
}

}  // namespace vorl::deflate
