// Coding an image's blocks while its scan is still being decoded: what a
// coding reads (Source), and the decoding's progress that it waits on
// (ScanRows).
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "jpg/parse.h"

namespace vorl::jpg {

class ScanRows;

// What a coding of an image's blocks reads: the components, their stores and
// the quantisation tables. When `rows` is set the stores are still being
// decoded: block row r of component c is final once r / unit[c] + 1 rows of
// the scan are.
struct Source {
  std::vector<Component> components;
  std::vector<std::span<const Block>> blocks;  // one per store
  std::array<Quant, 4> quant{};
  const ScanRows* rows = nullptr;
  std::array<uint8_t, 4> unit{1, 1, 1, 1};

  // A whole image, every block final.
  static Source of(const Jpeg& image) {
    Source s;
    s.components = image.components;
    s.blocks.assign(image.blocks.begin(), image.blocks.end());
    s.quant = image.quant;
    return s;
  }
};

// The progress of the decoding of an image's first scan, for codings that
// follow it on other threads. The parse begins it when that scan codes every
// component and has no restart interval (its blocks are then written in
// order of the scan's rows, and they are all it writes), with the image as
// it then stands; it then publishes how many rows of the scan are final.
//
// Readers enter before they read the stores and leave when they are done. A
// parse that is about to write blocks again (a second scan) or to drop the
// stores (it failed) stops the rows instead: every wait then fails, and the
// parse waits until no reader is in. A parse that ends without following
// stops them too, so that a reader waiting to enter learns it.
class ScanRows {
 public:
  static constexpr uint32_t ALL = (1u << 28) - 1;

  ScanRows() = default;
  ScanRows(const ScanRows&) = delete;
  ScanRows& operator=(const ScanRows&) = delete;

  // Parse side.
  void begin(const Jpeg& image, const Scan& scan) {
    source_ = Source::of(image);
    source_.rows = this;
    if (scan.count > 1) {
      for (size_t c = 0; c < image.components.size(); ++c) source_.unit[c] = image.components[c].v;
    }
    set(BEGUN);
  }
  void publish(size_t rows) { set(BEGUN | uint32_t(std::min<size_t>(rows, ALL))); }
  void stop() {
    const uint32_t s = state_.load(std::memory_order_relaxed);
    if (!(s & STOPPED)) set((s & ~ROWS) | STOPPED);
    for (uint32_t n = readers_.load(); n != 0; n = readers_.load()) readers_.wait(n);
  }
  bool begun() const { return state_.load(std::memory_order_acquire) & BEGUN; }
  bool stopped() const { return state_.load(std::memory_order_acquire) & STOPPED; }

  // Reader side. The image once the parse has begun following it; nothing
  // (and nothing to leave) when it stopped first.
  const Source* enter() {
    readers_.fetch_add(1);
    uint32_t s = state_.load();
    while (!(s & (BEGUN | STOPPED))) {
      state_.wait(s);
      s = state_.load();
    }
    if (s & STOPPED) {
      leave();
      return nullptr;
    }
    return &source_;
  }
  void leave() {
    if (readers_.fetch_sub(1) == 1) readers_.notify_all();
  }
  // The rows final so far, once at least `rows` are (ALL once every row
  // is, so more rows than the scan has wait for its end); 0 once stopped.
  uint32_t wait(size_t rows) const {
    const uint32_t want = uint32_t(std::min<size_t>(rows, ALL));
    uint32_t s = state_.load(std::memory_order_acquire);
    while ((s & ROWS) < want && !(s & STOPPED)) {
      state_.wait(s, std::memory_order_acquire);
      s = state_.load(std::memory_order_acquire);
    }
    return s & STOPPED ? 0 : s & ROWS;
  }

 private:
  static constexpr uint32_t ROWS = ALL, BEGUN = 1u << 28, STOPPED = 1u << 29;

  void set(uint32_t s) {
    state_.store(s);
    state_.notify_all();
  }

  std::atomic<uint32_t> state_{0};
  std::atomic<uint32_t> readers_{0};
  Source source_;
};

}  // namespace vorl::jpg
