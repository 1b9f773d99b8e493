/*
 * Records the stretches of a container that can be re-created as segments plus plain and raw
 * bytes, under a decoding budget that worker threads share. A decoder takes a Lease, runs up to
 * its limit, then either charges what it decoded or widens the lease and decodes again. Builder's
 * methods keep two offsets: bytes from `done` to `pending` have been passed over but not yet
 * written, and go out verbatim before the next recorded stretch. A stretch that is not recorded
 * leaves both offsets alone, so a later flush copies it. into_parts comes last, since it moves the
 * streams out.
 */
#include "deflate/builder.h"

#include <algorithm>

#include "deflate/feed.h"
#include "deflate/walk.h"
#include "jpeg.h"
#include "magic.h"
#include "record/varint.h"
#include "reflate/reflate.h"
#include "reflate/stream.h"
#include "test_hooks.h"
#include "trevane/chunked.h"
#include "trevane/stream_processor.h"

namespace vorl::deflate {

namespace {

void append(std::vector<uint8_t>& to, std::span<const uint8_t> from) { to.insert(to.end(), from.begin(), from.end()); }

trevane::TrevaneConfig engine_config(uint64_t limit, reflate::ParseWeights w) {
  trevane::TrevaneConfig c;
  c.plain_text_limit = limit;
  c.max_chain_length = ENGINE_CHAIN_LIMIT;
  c.verify = true;
  c.block_weight = w.block;
  c.token_weight = w.token;
  c.record_ratio = RECORD_RATIO;
  return c;
}

// After a decoder given `limit` failed: whether the stream runs past that
// limit, weighed as the decoders weigh it. A plain inflate up to the limit
// tells.
bool runs_past(std::span<const uint8_t> stream, uint64_t limit, reflate::ParseWeights w) {
  trevane::DeflateParser probe(limit);
  probe.block_weight = w.block;
  probe.token_weight = w.token;
  (void)probe.parse(stream);
  // The parse's own result is dropped because a malformed stream fails as well; only this flag
  // says that the limit was the cause.
  return probe.hit_limit;
}

// An eighth of the total for a lease while units run side by side.
constexpr uint64_t SIDE_BY_SIDE_SHARE = 8;


}  // namespace

uint64_t plain_limit(uint64_t region_len) { return trevane::TrevaneConfig::for_stream(region_len).plain_text_limit; }

void note_opening_decoded(const Budget& budget) { test_hooks::LAST_OPENING_DECODED.store(budget.used()); }

Budget::Budget(uint64_t total, const InnerCodec& inner, Weighing weighing)
    : total_(total), inner_(inner), weighing_(weighing) {}

reflate::ParseWeights Budget::weights() const {
  return weighing_ == Weighing::PLAIN ? reflate::PLAIN_ONLY : reflate::ParseWeights{};
}

uint64_t Budget::weighed(uint64_t plain, uint64_t weight) const { return weighing_ == Weighing::PLAIN ? plain : weight; }

uint64_t Budget::left() const {
  const uint64_t used = used_.load(std::memory_order_relaxed);
  // A spent budget has nothing left even when used_ is below total_, as happens when widen spends
  // it without a charge.
  return spent() || used >= total_ ? 0 : total_ - used;
}

Budget::Lease Budget::lease(uint64_t own) {
  std::unique_lock<std::mutex> hold(lock_);
  uint64_t want = 0;
  // `want` is worked out again on each wake, since charges made meanwhile shrink what is left. A
  // want of 0 passes at once, so an exhausted budget gives an empty lease instead of a wait for
  // room that cannot come. With a total of 800 MiB, nothing charged and units side by side, a
  // share is 100 MiB: it is granted beside 600 MiB in flight and waits beside 750 MiB.
  changed_.wait(hold, [&] {
    // A decoder running alone, or waiting to, holds back new leases; otherwise a steady flow of
    // them could keep in_flight_ from ever reaching zero.
    if (alone_ || waiting_alone_ != 0) return false;
    const uint64_t left_now = left();
    want = std::min(own, left_now);
    if (parallel_.load(std::memory_order_relaxed) != 0) want = std::min(want, total_ / SIDE_BY_SIDE_SHARE);
    return want == 0 || in_flight_ == 0 || in_flight_ + want <= left_now;
  });
  in_flight_ += want;
  return Lease(*this, own, want);
}

void Budget::release(uint64_t held, bool alone) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    in_flight_ -= held;
    if (alone) alone_ = false;
  }
  // Leases and widening decoders wait on this one condition variable for different conditions, so
  // waking a single waiter could pick one that cannot go on.
  changed_.notify_all();
}

void Budget::charge(uint64_t n) {
  const uint64_t before = used_.fetch_add(n, std::memory_order_relaxed);
  // Comparing against total_ - n avoids a sum that could wrap, and the first test keeps that
  // difference from going below zero. Reaching the total exactly is allowed: with a total of 100
  // and 60 used, charging 40 passes and 41 spends the budget.
  if (n > total_ || before > total_ - n) spend();
}

Budget::Lease::Lease(Lease&& other) noexcept
    : budget_(other.budget_), own_(other.own_), limit_(other.limit_), held_(other.held_), alone_(other.alone_) {
  // The source is emptied so that its destructor does not release the same share a second time.
  other.held_ = 0;
  other.alone_ = false;
  other.budget_ = nullptr;
}

void Budget::Lease::end() {
  if (!budget_ || (held_ == 0 && !alone_)) return;
  budget_->release(held_, alone_);
  held_ = 0;
  alone_ = false;
}

void Budget::Lease::charge(uint64_t n) {
  // Charging comes before letting go: for a moment the bytes count both as used and as in flight,
  // which only makes others wait. The other order would show waiting decoders room that is already
  // taken.
  budget_->charge(n);
  end();
}

bool Budget::Lease::widen() {
  Budget& b = *budget_;
  // This decoder's own share must go first, because the wait below needs in_flight_ to be zero and
  // would otherwise wait on itself.
  end();
  if (std::min(own_, b.left()) > limit_) {
    std::unique_lock<std::mutex> hold(b.lock_);
    ++b.waiting_alone_;
    b.changed_.wait(hold, [&] { return b.in_flight_ == 0 && !b.alone_; });
    --b.waiting_alone_;
    // What is left is read again, as decoders that drained during the wait may have charged. With
    // a total of 800 MiB, an own limit of 512 and a first share of 100, 200 MiB charged meanwhile
    // leaves 600, so the new limit is 512. Had 720 been charged, 80 would be left and the widening
    // fails.
    const uint64_t want = std::min(own_, b.left());
    if (want > limit_) {
      b.alone_ = alone_ = true;
      b.in_flight_ = held_ = limit_ = want;
      return true;
    }
    hold.unlock();
    // waiting_alone_ has dropped with no release to announce it, so the leases it held back are
    // woken here.
    b.changed_.notify_all();
  }
  // No larger limit: the stream passes what is left of the budget, unless
  // it passes its own limit.
  if (limit_ < own_) b.spend();
  return false;
}

std::optional<rezstd::Reproduced> reproduce_zstd(std::span<const uint8_t> frame, Budget::Lease& lease) {
  for (;;) {
    bool over = false;
    // At most two decodes happen: a widened lease already has all that was left, and since what is
    // left never grows, a second widen returns false.
    std::optional<rezstd::Reproduced> r = rezstd::reproduce(frame, lease.limit(), &over);
    if (r || !over || !lease.widen()) return r;
  }
}

void Builder::check_size() {
  // The first test also guards the subtraction in the second. Segment bytes are not counted, and a
  // sum of exactly PARTS_LIMIT still passes.
  if (plain.size() > PARTS_LIMIT || raw.size() > PARTS_LIMIT - plain.size()) too_big = true;
}

void Builder::reserve_more(uint64_t more_plain, uint64_t more_raw, uint64_t more_segs, uint64_t gaps) {
  // Sums beyond the Parts limit are refused later; reserve nothing for them.
  if (more_plain > PARTS_LIMIT || more_raw > PARTS_LIMIT || gaps > PARTS_LIMIT) return;
  const uint64_t raw_total = raw.size() + more_raw + gaps;
  uint64_t plain_total = plain.size() + more_plain;
  if (depth == 0) plain_total += raw_total;
  if (plain_total > 2 * PARTS_LIMIT) return;
  plain.reserve(size_t(plain_total));
  raw.reserve(size_t(raw_total));
  segs.reserve(segs.size() + size_t(more_segs));
}

void take_plain(std::vector<uint8_t>& plain, std::vector<uint8_t>&& decoded) {
  // The buffer is taken over only when `plain` has too little room reserved; moving into a stream
  // that reserve_more prepared would throw that room away and make later appends grow it again.
  if (plain.empty() && plain.capacity() < decoded.size()) {
    plain = std::move(decoded);
  } else {
    plain.insert(plain.end(), decoded.begin(), decoded.end());
  }
}

void Builder::flush(std::span<const uint8_t> container) {
  // Nothing passed over means no segment, so adjacent recorded stretches have no empty verbatim
  // segment between them. With done at 100 and pending at 140, a length of 40 is written and 40
  // bytes go to `raw`.
  if (done >= pending) return;
  segs.push_back(OP_VERBATIM);
  record::put_varint(segs, pending - done);
  append(raw, container.subspan(size_t(done), size_t(pending - done)));
  ++count;
  done = pending;
  check_size();
}

void Builder::segment(std::span<const uint8_t> container, Op op, uint64_t start) {
  // Callers settle whether a stretch is kept before coming here, because the op byte cannot be
  // taken back. `nonempty` is what later lets into_parts return a result.
  pending = std::max(pending, start);
  flush(container);
  segs.push_back(op);
  ++count;
  nonempty = true;
}

void Builder::lay(std::span<const uint8_t> container, Parts&& parts, uint64_t start, uint64_t end) {
  pending = std::max(pending, start);
  flush(container);
  // The segments join this level directly, with no op or lengths around them, so their count is
  // added to this one; nest instead wraps a level inside a single segment.
  append(segs, parts.segs);
  append(plain, parts.plain);
  append(raw, parts.raw);
  count += parts.count;
  nonempty = true;
  done = pending = end;
  check_size();
}

void Builder::planes(std::span<const uint8_t> container, uint64_t start, uint64_t end, uint8_t width,
                     std::span<const uint8_t> planes, std::optional<uint64_t> base_start) {
  segment(container, base_start ? OP_PLANES_XOR_BASE : OP_PLANES, start);
  segs.push_back(width);
  record::put_varint(segs, planes.size());
  if (base_start) record::put_varint(segs, *base_start);
  append(plain, planes);
  done = pending = end;
  check_size();
}

void Builder::nest(Parts&& parts) {
  // The nested segments are written inline, while plain and raw bytes join the outer streams, so
  // the lengths mark how much of each belongs to the nested level. `count` stays as it is: the op
  // that carries the level was already counted by segment.
  record::put_varint(segs, parts.count);
  record::put_varint(segs, parts.segs.size());
  append(segs, parts.segs);
  record::put_varint(segs, parts.plain.size());
  record::put_varint(segs, parts.raw.size());
  append(plain, parts.plain);
  append(raw, parts.raw);
  check_size();
}

std::optional<Parts> Builder::nested(std::span<const uint8_t> data) const {
  // JPEG data is refused here because the callers try to transcode it themselves. The nested walk
  // charges the same budget, so depth adds no allowance.
  if (depth >= DEPTH_LIMIT || !is_container(data) || jpeg_signature(data)) return std::nullopt;
  return open_parts_in(data, depth + 1, trevane_only, *budget, pricing);
}

void Builder::stored(std::span<const uint8_t> container, uint64_t start, uint64_t end) {
  if (end < start || end > container.size()) return;
  const std::span<const uint8_t> member = container.subspan(size_t(start), size_t(end - start));
  if (jpeg_signature(member)) {
    auto payload = jpeg::transcode(member, budget->inner());
    // For a member of 1000 bytes, a payload of 983 is kept and one of 984 is not.
    if (payload && payload->size() + JPEG_SAVING < member.size()) {
      segment(container, OP_JPEG, start);
      record::put_varint(segs, payload->size());
      append(raw, *payload);
      done = pending = end;
      check_size();
    }
    return;
  }
  std::optional<Parts> inner = nested(member);
  if (!inner) return;
  segment(container, OP_NESTED, start);
  nest(std::move(*inner));
  done = pending = end;
}

namespace {

// What a stream's opening tells a feed (deflate/feed.h): the stream's plain
// data, once decoded, and nothing after it, settled when the caller knows it
// starts the opened form's plain data whenever the opening succeeds. The
// opening gives up once the feed's consumer no longer wants its result, and
// once its record grows past what RECORD_RATIO keeps.
// `alone`: no other stream is opened beside this one.
reflate::OpenHooks hooks_for(PlainFeed* feed, bool settled, bool alone) {
  reflate::OpenHooks hooks;
  hooks.alone = alone;
  hooks.record_ratio = RECORD_RATIO;
  if (!feed) return hooks;
  // The hook and the stop flag point into the feed, so the feed must outlive the opening that uses
  // them.
  hooks.decoded = [feed, settled](std::span<const uint8_t> plain) {
    feed->offer(plain);
    if (settled) feed->settle();
    feed->close();
  };
  hooks.stop = &feed->given_up();
  return hooks;
}

}  // namespace

std::pair<bool, uint64_t> Builder::deflate(std::span<const uint8_t> container, uint64_t start, uint64_t end) {
  if (end < start || end > container.size() || given_up()) return {false, 0};
  const std::span<const uint8_t> region = container.subspan(size_t(start), size_t(end - start));
  const uint64_t own = plain_limit(region.size());
  Budget::Lease lease = budget->lease(own);
  for (;;) {
    if (std::optional<std::pair<bool, uint64_t>> r = deflate_within(container, start, region, own, lease)) return *r;
    if (!lease.widen()) return {false, 0};
  }
}

std::optional<std::pair<bool, uint64_t>> Builder::deflate_within(std::span<const uint8_t> container, uint64_t start,
                                                                 std::span<const uint8_t> region, uint64_t own,
                                                                 Budget::Lease& lease) {
  const uint64_t limit = lease.limit();
  // Two engines may decode the same stream in turn; this keeps the second from charging it again.
  bool charged = false;

  const reflate::ParseWeights weights = budget->weights();
  if (!trevane_only) {
    // The feed is not settled, since the stream may yet be nested, stored as a JPEG payload or
    // left to the engine below, and then the opened form need not start with this plain data.
    // Taking the feed also means that a second pass under a widened lease runs without it.
    std::optional<reflate::Opened> r =
        reflate::open_in(region, REFLATE_GROUP, limit, hooks_for(first_stream_feed(), false, opens_alone()), weights);
    if (r) {
      lease.charge(budget->weighed(r->plain.size(), r->weight));
      charged = true;
      if (budget->spent()) return std::pair{false, uint64_t{0}};
    }
    // A stream of 1000 compressed bytes keeps a record of at most 250. Failing any of these tests
    // is not final: the engine below still gets its turn.
    if (r && !r->gave_up && RECORD_RATIO * r->record.size() <= r->consumed && r->plain.size() <= own) {
      if (!jpeg_signature(r->plain)) {
        // The nested opening runs before the segment is begun because its outcome picks the op.
        std::optional<Parts> inner = nested(r->plain);
        segment(container, inner ? OP_NESTED_REFLATE : OP_REFLATE, start);
        record::put_varint(segs, r->record.size());
        append(raw, r->record);
        if (inner) {
          nest(std::move(*inner));
        } else {
          // The length has to be written before the next line moves the plain data away.
          record::put_varint(segs, r->plain.size());
          take_plain(plain, std::move(r->plain));
        }
        done = pending = start + r->consumed;
        check_size();
        return std::pair{true, r->consumed};
      }
      auto payload = jpeg::transcode(r->plain, budget->inner());
      if (payload && payload->size() + JPEG_SAVING < r->plain.size()) {
        segment(container, OP_JPEG_REFLATE, start);
        record::put_varint(segs, r->record.size());
        record::put_varint(segs, payload->size());
        append(raw, r->record);
        append(raw, *payload);
        done = pending = start + r->consumed;
        check_size();
        return std::pair{true, r->consumed};
      }
    }
  }

  const trevane::TrevaneConfig config = engine_config(limit, weights);
  // The stream is inflated once: the whole-stream path below records the
  // same parse that the chunked path was offered.
  auto parsed = trevane::chunked::parse(region, config);
  if (!parsed.ok()) {
    // Only a stream cut short by the lease, not by its own limit or by bad data, is worth decoding
    // again. One that was already charged did open within the limit, so it is not retried.
    if (!charged && limit < own && runs_past(region, limit, weights)) return std::nullopt;
    return std::pair{false, uint64_t{0}};
  }
  {
    const uint64_t text_len = parsed->plain_text.text().size();
    if (!charged) {
      lease.charge(budget->weighed(text_len, parsed->contents.weight));
      charged = true;
      if (budget->spent()) return std::pair{false, uint64_t{0}};
    }
    const uint64_t consumed = parsed->contents.compressed_size;
    if (text_len >= CHUNKED_THRESHOLD) {
      // On KEPT the chunked path has recorded the stream itself. DROPPED falls through to the
      // whole-stream path, which can still use the parse because it was only lent here.
      const Chunked c = deflate_chunked(container, *parsed, consumed, start);
      if (c == Chunked::KEPT) return std::pair{true, consumed};
      if (c == Chunked::PAST_KEPT) return std::pair{false, uint64_t{0}};
    }
  }

  auto whole = trevane::chunked::whole(std::move(*parsed), region, config);
  if (!whole.ok()) return std::pair{false, uint64_t{0}};
  const std::vector<uint8_t>& record = whole->first.record;
  const uint64_t consumed = whole->first.compressed_size;
  if (RECORD_RATIO * record.size() > consumed) return std::pair{false, uint64_t{0}};
  const std::span<const uint8_t> text = whole->second.text();
  if (jpeg_signature(text)) {
    auto payload = jpeg::transcode(text, budget->inner());
    if (payload && payload->size() + JPEG_SAVING < text.size()) {
      segment(container, OP_JPEG_DEFLATE, start);
      record::put_varint(segs, record.size());
      record::put_varint(segs, payload->size());
      append(raw, record);
      append(raw, *payload);
      done = pending = start + consumed;
      check_size();
      return std::pair{true, consumed};
    }
  }
  std::optional<Parts> inner = nested(text);
  segment(container, inner ? OP_NESTED_DEFLATE : OP_DEFLATE, start);
  record::put_varint(segs, record.size());
  append(raw, record);
  if (inner) {
    nest(std::move(*inner));
  } else {
    record::put_varint(segs, text.size());
    append(plain, text);
  }
  // `consumed` may be less than the region's length; the bytes after it stay unwritten until the
  // next flush.
  done = pending = start + consumed;
  check_size();
  return std::pair{true, consumed};
}

std::optional<Parts> Builder::into_parts(std::span<const uint8_t> container, uint64_t end) {
  if (!nonempty || given_up()) return std::nullopt;
  // Raising `pending` to the end sends the container's tail out as a last verbatim segment. That
  // flush can itself pass the Parts limit, hence the second check after it.
  pending = std::max(pending, end);
  flush(container);
  if (given_up()) return std::nullopt;
  Parts p;
  p.plain = std::move(plain);
  p.raw = std::move(raw);
  p.segs = std::move(segs);
  p.count = count;
  return p;
}

std::optional<PngStream> png_stream(std::span<const uint8_t> zlib, bool trevane_only, Budget& budget,
                                     PlainFeed* feed, bool alone) {
  if (zlib.size() < 10 || budget.spent()) return std::nullopt;
  const std::span<const uint8_t> body = zlib.subspan(2);
  const uint64_t own = plain_limit(zlib.size());
  // Two header bytes and four of Adler-32 surround the deflate data. For 1000 bytes of zlib data,
  // `body` is 998 bytes long and the stream must take exactly 994, so a stream that ends early or
  // runs into the checksum is refused.
  const uint64_t want = zlib.size() - 6;
  Budget::Lease lease = budget.lease(own);
  const reflate::ParseWeights weights = budget.weights();
  for (;;) {
    const uint64_t limit = lease.limit();
    PngStream s;
    if (trevane_only) {
      auto whole = trevane::trevane_whole_deflate_stream(body, engine_config(limit, weights));
      const bool stopped = !whole.ok() || whole->first.compressed_size != want;  // the engine stops at its limit
      // A short result counts as stopped even when the engine reports success, so both cases are
      // probed before the stream is given up.
      if (stopped && limit < own && runs_past(body, limit, weights)) {
        if (lease.widen()) continue;
        return std::nullopt;
      }
      if (!whole.ok()) return std::nullopt;
      const uint64_t consumed = whole->first.compressed_size;
      // The decoded bytes are charged before the result is judged, so a refused stream still uses
      // up budget.
      lease.charge(budget.weighed(whole->second.text().size(), whole->first.weight));
      if (budget.spent() || consumed != want || RECORD_RATIO * whole->first.record.size() > consumed)
        return std::nullopt;
      s.op = OP_PNG_DEFLATE;
      s.record = std::move(whole->first.record);
      const auto text = whole->second.text();
      s.plain.assign(text.begin(), text.end());
      return s;
    }
    // The image's one stream: when it opens, its plain data is the opened
    // form's, and when it does not, the image does not open.
    std::optional<reflate::Opened> r = reflate::open_in(body, REFLATE_GROUP, limit, hooks_for(feed, true, alone), weights);
    if (!r) {
      // widen runs only when the first two tests hold, because a failed widen can spend the whole
      // budget, which malformed data should not cause.
      if (limit < own && runs_past(body, limit, weights) && lease.widen()) continue;
      return std::nullopt;
    }
    lease.charge(budget.weighed(r->plain.size(), r->weight));
    // Unlike Builder::deflate, a miss here has no second engine to fall back on.
    if (budget.spent() || r->gave_up || r->consumed != want || RECORD_RATIO * r->record.size() > r->consumed ||
        r->plain.size() > own)
      return std::nullopt;
    s.op = OP_PNG_REFLATE;
    s.record = std::move(r->record);
    s.plain = std::move(r->plain);
    return s;
  }
}

}  // namespace vorl::deflate
