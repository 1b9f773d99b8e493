// A group's model pass run ahead in stretches (see ahead.h).
#include "reflate/ahead.h"
#include "test_hooks.h"

#include <algorithm>

#include "error.h"
#include "parallel.h"

namespace vorl::reflate::zlib {

namespace {

// Stretches shorter than this cost more in priming and threads than they
// save.
constexpr uint32_t MIN_STRETCH = 196608;
// A stretch publishes its predictions in runs of at least this many.
constexpr uint32_t PUBLISH = 256;


}  // namespace

void note_stretch_retry() { test_hooks::STRETCH_RETRIES.fetch_add(1, std::memory_order_relaxed); }

size_t stretches_for(const ZlibParams& params, uint32_t start, uint32_t end) {
  if (params.level < 4 || end <= start) return 1;
  if (const uint32_t forced = test_hooks::STRETCH.load(std::memory_order_relaxed))
    return std::clamp<size_t>((end - start) / forced, 1, 16);
  const size_t by_length = (end - start) / MIN_STRETCH;
  if (by_length < 2) return 1;
  return std::min(by_length, 1 + spare_threads());
}

Ahead::Ahead(std::span<const uint8_t> padded, const ZlibParams& params, uint32_t start, uint32_t end, size_t count,
             bool shifted)
    : padded_(padded), params_(params), start_(start), end_(end), stretches_(count) {
  const uint64_t length = end - start;
  for (size_t k = 0; k < count; ++k) {
    uint64_t at = start + length * k / count;
    if (shifted && k > 0) at += length / (3 * count);
    stretches_[k].start = static_cast<uint32_t>(at);
  }
  for (size_t k = 0; k < count; ++k) {
    Stretch& s = stretches_[k];
    s.next = k + 1 < count ? stretches_[k + 1].start : end;
    s.limit = k + 1 < count ? static_cast<uint32_t>(std::min<uint64_t>(uint64_t{s.next} + OVERLAP, end)) : end;
    // Each prediction covers a byte at least, and a stretch ends within a
    // lazy run (under 258 positions) of its limit.
    s.capacity = k == 0 ? 0 : std::min<uint64_t>(uint64_t{s.limit} + 512, end) - s.start + 1;
  }
}

size_t Ahead::stretch_of(uint32_t pos) const {
  size_t k = stretches_.size() - 1;
  while (k > 0 && stretches_[k].start > pos) --k;
  return k;
}

const Ahead::Entry* Ahead::wait_entry(size_t k, size_t i) const {
  const Stretch& s = stretches_[k];
  for (;;) {
    const uint32_t v = s.published.load(std::memory_order_acquire);
    if (i < (v & ~DONE)) return &s.entries[i];
    if (v & DONE) return nullptr;
    s.published.wait(v, std::memory_order_acquire);
  }
}

std::optional<size_t> Ahead::clean_at(size_t k, uint32_t pos, size_t& cursor) const {
  const Stretch& s = stretches_[k];
  if (!s.started.load(std::memory_order_acquire)) return std::nullopt;
  const uint32_t n = s.published.load(std::memory_order_acquire) & ~DONE;
  while (cursor < n && s.entries[cursor].pos < pos) ++cursor;
  if (cursor < n && s.entries[cursor].pos == pos && (s.entries[cursor].length & CLEAN)) return cursor;
  return std::nullopt;
}

void Ahead::run(size_t k) {
  Stretch& s = stretches_[k];
  // The entries are made before the stretch is seen to start.
  s.entries.reset(new Entry[s.capacity]);
  s.started.store(true, std::memory_order_release);
  uint32_t published = 0;
  const auto stop = [&] {
    s.published.store(published | DONE, std::memory_order_release);
    s.published.notify_all();
  };
  if (cancel_.load(std::memory_order_relaxed) || serial_at_.load(std::memory_order_relaxed) >= s.next) return stop();
  // The stretch's model slides its window where the group's own does.
  Zlib model = pass_model(padded_, params_, s.start, s.next - s.start, start_);
  const bool last = k + 1 == stretches_.size();
  size_t cursor = 0;
  uint32_t p = s.start, n = 0;
  for (;;) {
    const bool clean = model.clean();
    bool end = p >= end_ || n + 1 >= s.capacity;
    if (clean) {
      // The entries so far end at a clean position: they may be published,
      // and the stretch may end here.
      if (!end && !last && p >= s.next) end = p >= s.limit || clean_at(k + 1, p, cursor).has_value();
      if (end || n - published >= PUBLISH) {
        published = n;
        s.published.store(published, std::memory_order_release);
        s.published.notify_all();
        if (!end) end = cancel_.load(std::memory_order_relaxed) || serial_at_.load(std::memory_order_relaxed) > p;
      }
    }
    if (end) break;
    const Token t = model.predict(p);
    s.entries[n++] = Entry{p, static_cast<uint16_t>(t.length | (clean ? CLEAN : 0)), t.distance};
    p = model.commit(p, t);
  }
  stop();
}

Token Follow::predict(uint32_t p) {
  at_ = p;
  if ((++calls_ & 255) == 0) a_.serial_at(p);
  if (k_ != 0) {
    const Ahead::Entry* e = a_.wait_entry(k_, i_);
    // A later stretch that reached this position clean predicts the same
    // from here: follow it, so that this one may end.
    if (e && k_ + 1 < a_.count() && p >= a_.stretch_start(k_ + 1) && (e->length & Ahead::CLEAN)) {
      if (const auto j = a_.clean_at(k_ + 1, p, cursors_[k_ + 1])) {
        ++k_;
        i_ = *j;
        e = a_.wait_entry(k_, i_);
      }
    }
    if (e) {
      if (e->pos != p) fatal("reflate: a stretch's predictions lost their place");
      const uint16_t length = e->length & ~Ahead::CLEAN;
      pred_ = length != 0 ? match_token(length, e->distance) : literal_token(a_.padded()[p]);
      return pred_;
    }
    leave();
  }
  return own_.predict(p);
}

uint32_t Follow::commit(uint32_t p, const Token& t) {
  if (k_ != 0) {
    if (same_token(pred_, t)) {
      ++i_;
      return p + (t.is_match ? std::min<uint32_t>(t.length, 258) : 1);
    }
    leave();
  }
  const uint32_t next = own_.commit(p, t);
  if (own_.clean()) join(next);
  return next;
}

void Follow::leave() {
  if (k_ == 0) return;
  k_ = 0;
  own_.resume(at_);
}

void Follow::join(uint32_t p) {
  const size_t k = a_.stretch_of(p);
  if (k == 0) return;
  if (const auto i = a_.clean_at(k, p, cursors_[k])) {
    k_ = k;
    i_ = *i;
  }
}

void run_stretches(Ahead& ahead, void* ctx, void (*serial)(void*, Ahead&)) {
  // Unit u < n - 1 predicts stretch n - 1 - u, and the last unit is the
  // serial pass: every stretch is taken up before the pass that reads it,
  // and no stretch waits for anything.
  const size_t n = ahead.count();
  auto unit = [&](size_t, size_t u) -> bool {
    if (u + 1 < n) {
      ahead.run(n - 1 - u);
    } else {
      serial(ctx, ahead);
      ahead.finish();
    }
    return true;
  };
  detail::run_units(n, n, detail::unit_ref(unit));
}

}  // namespace vorl::reflate::zlib
