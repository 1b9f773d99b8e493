/*
 * Decodes stored chunks on demand into one small ring of block rows per component. A call to reach
 * enters the first chunk, decodes rows, and at a chunk's end passes through leave, which enters
 * the next. When a component's start inside a chunk is unknown, enter has locate replay the chunk
 * and record the coder states. Cursors advance separately but share the trained pair, the recorded
 * starts and the spare context sets. A full check of the streams needs finish at the end.
 */
#include "jpg/row_window.h"

#include <algorithm>
#include <tuple>

namespace vorl::jpg {

// An early return leaves ok_ false, and reach and finish then refuse. Only the span of chunks is
// kept, so the spans and their bytes must outlive this object.
RowWindow::RowWindow(std::span<const std::span<const uint8_t>> chunks, std::span<const Component> components,
                     const std::array<Quant, 4>& quant)
    : chunks_(chunks), components_(components.begin(), components.end()), quant_(quant) {
  if (chunks.size() < 2 || chunks.size() > 9 || components_.empty()) return;
  // The count without chunk 0, and so also the index of the last chunk.
  n_ = chunks.size() - 1;
  starts_.resize(chunks.size());
  cursors_.resize(components_.size());
  for (size_t c = 0; c < components_.size(); ++c) {
    const Component& comp = components_[c];
    if (comp.blocks_per_line == 0 || comp.block_rows == 0) return;
    Cursor& k = cursors_[c];
    k.rows = size_t(comp.v) + 1;
    // Every row is decoded before it is read.
    k.window = whole_store(k.rows * comp.blocks_per_line);
    held_ += k.window.size() * sizeof(Block);
    widest_ = std::max(widest_, comp.blocks_per_line);
  }
  ok_ = true;
}

std::unique_ptr<coder::Contexts> RowWindow::copy_of(const coder::Contexts& from) {
  if (spare_.empty()) return std::make_unique<coder::Contexts>(from);
  std::unique_ptr<coder::Contexts> cx = std::move(spare_.back());
  spare_.pop_back();
  *cx = from;
  return cx;
}

// For k > 0 the trained pair must exist already, which enter sees to. With three components and k
// = 2, components 0 and 1 are decoded, and component 2 only has its start recorded.
bool RowWindow::locate(size_t k) {
  const size_t count = components_.size();
  // One pair serves every pass; a fresh one for the first chunk.
  if (!pass_) {
    pass_ = k == 0 ? std::make_unique<model::Pair>() : std::make_unique<model::Pair>(*trained_);
  } else if (k == 0) {
    for (coder::Contexts& set : *pass_) set.reset();
  } else {
    *pass_ = *trained_;
  }
  model::Pair& pair = *pass_;
  coder::Decoder dec(chunks_[k]);
  Starts s;
  s.decoder.resize(count);
  s.set1.resize(count);
  // The first chunk is decoded to its end for the trained pair; the others
  // only up to their last component's start.
  const size_t last = k == 0 ? count : count - 1;
  for (size_t c = 0; c < count; ++c) {
    s.decoder[c] = dec;
    // Component 1 needs no copy: its set 1 is still as the chunk began with it, so enter takes it
    // from the trained pair or a fresh set.
    if (c >= 2) s.set1[c] = copy_of(pair[1]);
    if (c >= last) continue;
    const Component& comp = components_[c];
    const auto [r0, r1] = model::chunk_rows(comp.block_rows, k, n_);
    // A component without rows in this chunk takes nothing from the stream, so the next one starts
    // at the same place.
    if (r0 == r1) continue;
    const size_t w = comp.blocks_per_line;
    if (scratch_.size() < 2 * w) {
      // Grown from empty only (a store is never shrunk and grown again).
      held_ -= scratch_.size() * sizeof(Block);
      // Emptying first frees the old rows before the new ones are taken.
      scratch_ = Store{};
      scratch_ = whole_store(2 * widest_);
      held_ += scratch_.size() * sizeof(Block);
    }
    model::Rings rings;
    if (!model::decode_rows(dec, pair[c == 0 ? 0 : 1], rings, w, quant_[comp.tq],
                            model::RowsAt<Block*>{scratch_.data(), w, 2, 0}, 0, r1 - r0)) {
      return false;
    }
  }
  if (k == 0) trained_ = std::make_unique<model::Pair>(pair);
  starts_[k] = std::move(s);
  return true;
}

bool RowWindow::enter(size_t c, size_t k) {
  Cursor& cur = cursors_[c];
  const Component& comp = components_[c];
  std::tie(cur.first, cur.end) = model::chunk_rows(comp.block_rows, k, n_);
  // A chunk's rows must continue exactly where this component's decoding stopped.
  if (cur.first != cur.next) return false;
  cur.chunk = k;
  cur.entered = true;
  // A single-component image gets its trained set from leave at the end of chunk 0, so its absence
  // here is a failure, not a reason to replay.
  if (k > 0 && !trained_ && (components_.size() == 1 || !locate(0))) return false;
  // The first component to need this chunk's starts has them made; the others find them ready.
  // Component 0 begins at the chunk's first byte and needs none.
  if (components_.size() > 1 && c > 0 && !starts_[k] && !locate(k)) return false;
  if (c == 0) {
    cur.dec.emplace(chunks_[k]);
  } else {
    cur.dec = starts_[k]->decoder[c];
  }
  if (c >= 2) {
    // The set from the previous chunk goes back to the spares, where copy_of reuses it.
    if (cur.cx) spare_.push_back(std::move(cur.cx));
    cur.cx = std::move(starts_[k]->set1[c]);
  } else if (!cur.cx) {
    cur.cx = k == 0 ? std::make_unique<coder::Contexts>() : std::make_unique<coder::Contexts>((*trained_)[c]);
  } else if (k == 0) {
    cur.cx->reset();
  } else {
    *cur.cx = (*trained_)[c];
  }
  // Each component after the first takes its start once; the last to take
  // one is done with them.
  if (c > 0 && ++starts_[k]->taken + 1 == components_.size()) starts_[k].reset();
  return cur.dec.has_value() && cur.cx != nullptr;
}

bool RowWindow::leave(size_t c) {
  Cursor& cur = cursors_[c];
  const size_t k = cur.chunk;
  if (cur.next != cur.end) return false;
  // The last component ends its chunk's stream, which must be exactly the
  // coding of what it decoded to.
  if (c + 1 == components_.size()) {
    if (!cur.dec->settle()) return false;
    if (model::CHECK_CLOSED.load(std::memory_order_relaxed) && !cur.dec->closed()) return false;
  }
  // With one component, the cursor's own set at the end of chunk 0 is the trained one, so no
  // replay is needed.
  if (k == 0 && components_.size() == 1) {
    trained_ = std::make_unique<model::Pair>();
    (*trained_)[0] = *cur.cx;
  }
  if (k == n_) {
    // One past the last chunk means done, which the loops in reach and finish test for.
    cur.chunk = n_ + 1;
    return true;
  }
  return enter(c, k + 1);
}

bool RowWindow::reach(size_t c, size_t to) {
  if (!ok_ || c >= cursors_.size()) return false;
  Cursor& cur = cursors_[c];
  const Component& comp = components_[c];
  if (to > comp.block_rows) return false;
  // Nothing to decode, but the rows may be gone. With V = 2, three window rows and next = 8, rows
  // 5 to 7 are held: a `to` of 7 passes, while 6 would need row 4 and fails.
  if (to <= cur.next) return to + cur.rows >= cur.next + comp.v;
  if (!cur.entered && !enter(c, 0)) return false;
  while (cur.next < to) {
    if (cur.next == cur.end) {
      if (cur.chunk > n_ || !leave(c)) return false;
      // Tests again before decoding, because the chunk just entered may hold no rows for this
      // component.
      continue;
    }
    // Stops at the chunk's end, since the coder state changes there. A far jump decodes the rows
    // between too, and later rows overwrite them in the ring.
    const size_t upto = std::min(to, cur.end), w = comp.blocks_per_line;
    if (!model::decode_rows(*cur.dec, *cur.cx, cur.rings, w, quant_[comp.tq],
                            model::RowsAt<Block*>{cur.window.data(), w, cur.rows, cur.first}, cur.next - cur.first,
                            upto - cur.first)) {
      return false;
    }
    cur.next = upto;
  }
  return true;
}

bool RowWindow::finish() {
  if (!ok_) return false;
  for (size_t c = 0; c < cursors_.size(); ++c) {
    if (!reach(c, components_[c].block_rows)) return false;
    Cursor& cur = cursors_[c];
    // reach returns once the rows are decoded, without leaving the chunk it is in. The last
    // chunk's closing check, and chunks without rows, are therefore handled here.
    while (cur.chunk <= n_) {
      if (!leave(c)) return false;
    }
  }
  return true;
}

}  // namespace vorl::jpg
