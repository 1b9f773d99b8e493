// The stored coefficient chunks decoded a few block rows at a time, for
// images whose whole stores would be large: each component is decoded in
// raster order into a window of V + 1 of its block rows, so what is held grows
// with the image's width, not its area.
//
// Within a chunk the components lie one after another in one coder stream,
// and a component after the first continues the decoder (and, for the
// components that share context set 1, the set) where the one before ended.
// A component's rows are asked for together with the others' (an interleaved
// scan) or after them (one scan per component), so before a later component
// enters a chunk, the chunk's earlier components are decoded once more without
// keeping their blocks (locate), to learn where that component starts; a
// single-component image needs no such pass. The first chunk's own pass runs
// to its end, for the context pair that the other chunks start from.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "jpg/coder.h"
#include "jpg/model.h"
#include "jpg/parse.h"

namespace vorl::jpg {

class RowWindow {
 public:
  // Over the stored chunks (chunk 0 first, 2 to 9 of them) of an image with
  // these components; ok() is false when the chunk count is not one a writer
  // makes or a component has no rows.
  RowWindow(std::span<const std::span<const uint8_t>> chunks, std::span<const Component> components,
            const std::array<Quant, 4>& quant);
  RowWindow(const RowWindow&) = delete;
  RowWindow& operator=(const RowWindow&) = delete;

  bool ok() const { return ok_; }

  // Decodes component c up to (not including) block row `to`, so that rows
  // [to - V, to) are held (V the component's vertical factor); false when
  // the bytes do not decode, or when rows before those held are asked for
  // again.
  bool reach(size_t c, size_t to);
  // Block `col` of block row `row` of component c, which reach made held.
  const Block& at(size_t c, size_t row, size_t col) const {
    const Cursor& k = cursors_[c];
    return k.window[(row % k.rows) * components_[c].blocks_per_line + col];
  }
  // Decodes every row left and checks that each chunk's bytes are exactly
  // the coding of what they decode to; false otherwise.
  bool finish();

  // The bytes of coefficient rows held at once (every component's window).
  size_t held_bytes() const { return held_; }

 private:
  // Where each component starts within one chunk: the decoder there and,
  // for the components after the second, the context set 1 there.
  struct Starts {
    std::vector<std::optional<coder::Decoder>> decoder;
    std::vector<std::unique_ptr<coder::Contexts>> set1;
    size_t taken = 0;  // by the components after the first
  };
  // One component's decoding: its window of rows, the chunk it is in and the
  // coder state there.
  struct Cursor {
    Store window;
    size_t rows = 0;  // window rows
    size_t next = 0;  // rows decoded so far
    size_t chunk = 0;
    bool entered = false;
    size_t first = 0, end = 0;  // the chunk's rows
    std::optional<coder::Decoder> dec;
    std::unique_ptr<coder::Contexts> cx;
    model::Rings rings;
  };

  bool enter(size_t c, size_t k);
  bool leave(size_t c);
  bool locate(size_t k);
  // A context set of `from`'s values, in a spare one when there is one.
  std::unique_ptr<coder::Contexts> copy_of(const coder::Contexts& from);

  std::span<const std::span<const uint8_t>> chunks_;
  std::vector<Component> components_;
  std::array<Quant, 4> quant_;
  size_t n_ = 0;
  bool ok_ = false;
  std::vector<Cursor> cursors_;
  std::vector<std::optional<Starts>> starts_;
  // The pair that the chunks after the first start from, once chunk 0 is
  // decoded.
  std::unique_ptr<model::Pair> trained_;
  // The locating passes' pair and rows, and the context sets the cursors
  // are done with.
  std::unique_ptr<model::Pair> pass_;
  Store scratch_;
  std::vector<std::unique_ptr<coder::Contexts>> spare_;
  size_t widest_ = 0;
  size_t held_ = 0;
};

}  // namespace vorl::jpg
