/*
 * Decodes a recipe as its walk asks for bytes: a read past those held pulls in blocks until it is
 * covered, and the first failure refuses every later block.
 */
#include "deflate/recipe_stream.h"

namespace vorl::deflate {

// The base is initialized before window_, so the length is read before the window is moved from.
RecipeStream::RecipeStream(BlockWindow window) : RecipeBytes(window.declared()), window_(std::move(window)) {}

RecipeStream::~RecipeStream() = default;

Result<std::unique_ptr<RecipeStream>> RecipeStream::open(std::span<const uint8_t> stored, uint64_t limit,
                                                          ReadBudget* budget) {
  BlockWindow window = VORL_TRY(
      BlockWindow::open(stored, limit, RECIPE_WINDOW, CodecError::corrupted("a stream longer than its reader allows"),
                        budget));
  return std::unique_ptr<RecipeStream>(new RecipeStream(std::move(window)));
}

bool RecipeStream::more(uint64_t end) {
  // A block may be empty or end short of `end`.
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
  // A block that does not decode, or that the budget does not cover.
  auto decoded = window_.next(released_);
  if (!decoded.ok() || !*decoded) {
    broken_ = true;
    return false;
  }
  // Cursors index the view by position less from_, so both must change together.
  from_ = window_.from();
  have_ = window_.held();
  return true;
}

}  // namespace vorl::deflate
