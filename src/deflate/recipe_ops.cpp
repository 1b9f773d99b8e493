#include "deflate/recipe_ops.h"

#include <algorithm>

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
