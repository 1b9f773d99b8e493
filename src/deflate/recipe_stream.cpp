#include "deflate/recipe_stream.h"

namespace vorl::deflate {

RecipeStream::RecipeStream(BlockWindow window, ReadBudget* budget)
    : RecipeBytes(window.declared()), window_(std::move(window)), budget_(budget) {}

RecipeStream::~RecipeStream() = default;

Result<std::unique_ptr<RecipeStream>> RecipeStream::open(std::span<const uint8_t> stored, uint64_t limit,
                                                          ReadBudget* budget) {
  BlockWindow window = VORL_TRY(BlockWindow::open(stored, limit, RECIPE_WINDOW));
  if (window.declared() > limit) return CodecError::corrupted("a stream longer than its reader allows");
  return std::unique_ptr<RecipeStream>(new RecipeStream(std::move(window), budget));
}

bool RecipeStream::more(uint64_t end) {
  while (from_ + have_.size() < end) {
    if (!next_block()) return false;
  }
  return true;
}

bool RecipeStream::finish() {
  while (!broken_ && !window_.at_end()) next_block();
  return !broken_;
}

bool RecipeStream::next_block() {
  if (broken_ || window_.at_end()) return false;
  auto header = window_.header();
  if (!header.ok()) {
    broken_ = true;
    return false;
  }
  if (budget_ && !budget_->spend(header->raw_len)) {
    broken_ = true;
    return false;
  }
  if (!window_.decode(*header, released_).ok()) {
    broken_ = true;
    return false;
  }
  from_ = window_.from();
  have_ = window_.held();
  return true;
}

}  // namespace vorl::deflate
