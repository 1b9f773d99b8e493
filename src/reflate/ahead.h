// A group's model pass, run ahead in stretches side by side.
//
// On levels 4 to 9 zlib inserts every string, so the model's tables at a
// position depend only on the data before it, and its whole state there is
// that and whether a lazy match is pending. Where nothing is pending (a
// "clean" position: after a match, or after a literal chosen without looking
// further) the model's predictions from there on depend only on the tokens
// that follow. So a stretch of a group can be predicted from its start by a
// model of its own, primed with the window before it, that takes its own
// predictions for the stream's tokens. Wherever the stream's tokens reach a
// clean position that such a stretch also reached clean, the stretch's
// predictions are the group's pass's own, for as long as the stream's tokens
// are the predicted ones.
//
// The pass that codes or decodes the residual (the serial pass) runs the
// first stretch with its own model while the others are predicted beside it.
// It then takes each prediction from a stretch it has joined; after a miss,
// or where a stretch ended, it runs its own model, which catches up with the
// position, until it can join a stretch again. The predictions it takes are
// the ones its own model would have made, so the residual is the same
// whatever the stretches, the threads or their timing.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "reflate/zlib.h"

namespace vorl::reflate::zlib {

class Ahead {
 public:
  // One prediction: its position, the predicted token (length 0: a
  // literal), and in CLEAN whether nothing was pending before it.
  struct Entry {
    uint32_t pos;
    uint16_t length;  // the match length, 0 for a literal; CLEAN or'ed in
    uint16_t distance;
  };
  static constexpr uint16_t CLEAN = 0x8000;

  // The stretches of the group [start, end): `count` of about equal length;
  // with `shifted` every boundary between them lies a third of a stretch
  // further on (a proof then splits a group unlike its coding did).
  Ahead(std::span<const uint8_t> padded, const ZlibParams& params, uint32_t start, uint32_t end, size_t count,
        bool shifted);
  Ahead(const Ahead&) = delete;
  Ahead& operator=(const Ahead&) = delete;

  size_t count() const { return stretches_.size(); }
  uint32_t stretch_start(size_t k) const { return stretches_[k].start; }
  // Predicts stretch k (1 or more) until it meets the next stretch's
  // predictions at a clean position, or passes the next stretch's start by
  // OVERLAP, or the serial pass no longer needs it.
  void run(size_t k);
  // The serial pass is done: stretches still running stop.
  void finish() { cancel_.store(true, std::memory_order_relaxed); }
  // Where the serial pass stands, for the stretches to see whether they are
  // still ahead of it.
  void serial_at(uint32_t p) { serial_at_.store(p, std::memory_order_relaxed); }

  // Entry i of stretch k, waiting while the stretch runs; null when the
  // stretch ended before it. A stretch always ends at a clean position.
  const Entry* wait_entry(size_t k, size_t i) const;
  // The index of stretch k's entry at pos when it is clean and already
  // published, moving `cursor` (positions asked must not decrease).
  std::optional<size_t> clean_at(size_t k, uint32_t pos, size_t& cursor) const;
  // The stretch whose part of the group holds pos.
  size_t stretch_of(uint32_t pos) const;

  std::span<const uint8_t> padded() const { return padded_; }

  // Stretches continue at most this far past the next one's start.
  static constexpr uint32_t OVERLAP = 65536;

 private:
  static constexpr uint32_t DONE = 0x80000000u;
  struct Stretch {
    uint32_t start = 0, next = 0;  // its start, and the next one's (the group end for the last)
    uint32_t limit = 0;            // stops at the first clean position from here
    size_t capacity = 0;
    std::unique_ptr<Entry[]> entries;
    std::atomic<uint32_t> published{0};  // entries published; DONE once it has stopped
    std::atomic<bool> started{false};
  };

  std::span<const uint8_t> padded_;
  ZlibParams params_;
  uint32_t start_;
  uint32_t end_;
  std::vector<Stretch> stretches_;
  std::atomic<bool> cancel_{false};
  std::atomic<uint32_t> serial_at_{0};
};

// What the serial pass calls in place of its model: the same operations,
// served from the stretches where it has joined one.
class Follow {
 public:
  // `own` is the serial pass's model, primed at the group's start.
  Follow(Ahead& ahead, Zlib& own) : a_(ahead), own_(own) {}
  Follow(const Follow&) = delete;
  Follow& operator=(const Follow&) = delete;

  uint32_t end() const { return own_.end(); }
  Token predict(uint32_t p);
  uint32_t commit(uint32_t p, const Token& t);
  // The model's own tables, caught up with the position last predicted.
  void insert_to(uint32_t upto) {
    leave();
    own_.insert_to(upto);
  }
  std::optional<uint32_t> chain_hops(uint32_t pos, uint32_t distance) const { return own_.chain_hops(pos, distance); }
  std::optional<uint32_t> chain_hop_distance(uint32_t pos, uint32_t hops) const {
    return own_.chain_hop_distance(pos, hops);
  }

 private:
  // Stops following: the own model takes up the position last predicted,
  // where nothing is pending (a stretch ends clean, and after any miss
  // nothing is pending).
  void leave();
  // Joins a stretch that reached p clean, if one has already.
  void join(uint32_t p);

  Ahead& a_;
  Zlib& own_;
  size_t k_ = 0;  // the stretch followed; 0 while the own model runs
  size_t i_ = 0;  // its entry at the position
  uint32_t at_ = 0;
  Token pred_{};
  uint32_t calls_ = 0;
  std::vector<size_t> cursors_ = std::vector<size_t>(a_.count(), 0);
};

// The number of stretches for a group's pass: 1 (the model alone) unless
// the level inserts every string, the group is long enough and threads are
// spare, one for each stretch beyond the first.
size_t stretches_for(const ZlibParams& params, uint32_t start, uint32_t end);

// Tests may force the stretch length (test_hooks.h: STRETCH).

// Runs the stretches after the first on threads of their own, and
// serial(ahead) beside them; returns when all have ended.
void run_stretches(Ahead& ahead, void* ctx, void (*serial)(void* ctx, Ahead& ahead));

// How a group's model pass ended.
enum class PassEnd : uint8_t {
  Done,     // at the group's end
  Failed,   // short of it: what the pass read does not fit the model
  Stopped,  // short of it for its caller: asked to stop, or its input was given up
};

// Counts a pass through stretches that Failed and was made again with the
// model alone (see run_pass), in test_hooks.h's STRETCH_RETRIES. A sound pass
// never needs one, so the tests require the count to stay 0 over every
// stream they code and restore: a retry must never hide a fault.
void note_stretch_retry();

// run_pass's pass through stretches: pass(follow) for the group
// [start, end), with a Follow over `count` stretches predicted beside it.
template <typename Pass>
PassEnd run_stretched(std::span<const uint8_t> padded, const ZlibParams& params, uint32_t start, uint32_t end,
                      size_t count, bool shifted, Pass& pass) {
  Zlib own = pass_model(padded, params, start, end - start);
  Ahead ahead(padded, params, start, end, count, shifted);
  struct Ctx {
    Zlib& own;
    Pass& pass;
    PassEnd ended;
  } ctx{own, pass, PassEnd::Failed};
  run_stretches(ahead, &ctx, [](void* c, Ahead& a) {
    Ctx& x = *static_cast<Ctx*>(c);
    Follow follow(a, x.own);
    x.ended = x.pass(follow);
  });
  return ctx.ended;
}

// Runs a group's model pass over [start, end) and says how it ended: pass(m)
// takes the model's predictions from m, a Follow over stretches predicted
// beside it where stretches_for allows, else the model alone (a Zlib primed
// at start), and returns how it ended. `shifted` places the stretches'
// boundaries unlike a coding's, for a proof.
//
// This is the one place that decides to make a pass again. A pass through
// stretches that Failed is made once more with the model alone, which has
// the last word, and the retry is counted: the stretches predict what the
// model alone does, so the model alone fails there too, and a retry that
// succeeds shows a fault in the stretches. A pass that can fail must so
// start afresh on every call (its decoder at the residual's start); one
// that cannot (coding) is called once.
template <typename Pass>
PassEnd run_pass(std::span<const uint8_t> padded, const ZlibParams& params, uint32_t start, uint32_t end,
                 bool shifted, Pass&& pass) {
  if (const size_t n = stretches_for(params, start, end); n > 1) {
    const PassEnd ended = run_stretched(padded, params, start, end, n, shifted, pass);
    if (ended != PassEnd::Failed) return ended;
    note_stretch_retry();
  }
  Zlib model = pass_model(padded, params, start, end - start);
  return pass(model);
}

}  // namespace vorl::reflate::zlib
