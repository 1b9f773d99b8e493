// A recipe stored as a block stream (deflate envelopes of every kind but
// "VORLGZIP"), decoded block by block as a walk reaches its bytes and
// dropped behind the walk, so that neither a refused recipe nor a long valid
// one is decoded ahead of its walk or held whole.
//
// A recipe is decoded into a block window (block.h): the bytes that the walk
// has not yet released, and never less than the RECIPE_WINDOW bytes before
// the block being decoded, which its matches may reach. A match that reaches
// further back than RECIPE_WINDOW bytes before the start of its block is
// refused, as a block stream that does not decode: the writer of every recipe
// (the max level without long-distance matches) reaches at most 8 MiB - 1
// bytes back from any position. Every reader of an envelope decodes its
// recipe through this one class, so that a length query and every restore
// read it alike. The window owns the coded blocks' kept tables: other block
// streams may be decoded on the same thread between two reaches (the
// segments a walk produces as it goes).
//
// A stream opened with a budget (read_context.h) spends every block's raw
// length from it before the block is decoded; a block the budget cannot pay
// for stops the stream, and the budget, left over, tells it apart from a
// block that does not decode.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "block.h"
#include "deflate/recipe_ops.h"
#include "error.h"
#include "read_context.h"

namespace vorl::deflate {

inline constexpr uint64_t RECIPE_WINDOW = WINDOWED_REACH;

class RecipeStream final : public RecipeBytes {
 public:
  // Walks the block headers only: a stream they do not frame, or that
  // declares more than `limit`, is refused before any block is decoded.
  // `budget` (none: no bound) pays for the blocks decoded.
  static Result<std::unique_ptr<RecipeStream>> open(std::span<const uint8_t> stored, uint64_t limit,
                                                    ReadBudget* budget = nullptr);
  ~RecipeStream() override;

  // Decodes every block not decoded yet (empty ones included), letting go
  // only of what the walk has released: true when the whole stream decodes.
  bool finish();
  // Whether a block failed to decode (or the budget stopped the stream):
  // then the recipe is none at all.
  bool broken() const { return broken_; }

 private:
  explicit RecipeStream(BlockWindow window);
  bool more(uint64_t end) override;
  // Decodes the next block onto the window; false when it fails.
  bool next_block();

  BlockWindow window_;  // with the budget
  bool broken_ = false;
};

}  // namespace vorl::deflate
