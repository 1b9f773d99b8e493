// A byte stream handed from an encoder to a decoder that follows it on
// another thread (see ByteFeed).
#pragma once

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

namespace vorl {

// An encoder's output while it is being written, for a decoder that follows
// on another thread. The encoder copies what it has written so far into room
// that never moves, and publishes how much; the decoder reads the published
// bytes in place and waits for the rest. Only coders whose written bytes are
// final (no carry reaches them later) can publish this way. A feed that
// outgrows its room, or whose coding starts over, is abandoned: its decoder
// then reads nothing more and fails.
class ByteFeed {
 public:
  // Room for `room` bytes (at most 2^30 - 1), mapped as it is written.
  explicit ByteFeed(size_t room)
      : cap_(std::min<size_t>(room, MAX_ROOM)), room_(std::make_unique_for_overwrite<uint8_t[]>(cap_)) {}
  ByteFeed(const ByteFeed&) = delete;
  ByteFeed& operator=(const ByteFeed&) = delete;

  // Encoder side: publishes the bytes written past those published before.
  void publish(const std::vector<uint8_t>& written) {
    if (state_.load(std::memory_order_relaxed) & ENDED) return;
    if (written.size() > cap_) return abandon();
    if (written.size() == copied_) return;
    std::memcpy(room_.get() + copied_, written.data() + copied_, written.size() - copied_);
    copied_ = written.size();
    set(uint32_t(copied_) << 2);
  }
  // Publishes the encoder's whole output and ends the stream.
  void finish(const std::vector<uint8_t>& written) {
    publish(written);
    if (!(state_.load(std::memory_order_relaxed) & ENDED)) set(uint32_t(copied_) << 2 | WHOLE);
  }
  void abandon() {
    if (!(state_.load(std::memory_order_relaxed) & ENDED)) set(ABANDONED);
  }
  bool ended() const { return state_.load(std::memory_order_acquire) & ENDED; }

  // Decoder side: the published bytes, once byte i is among them or the
  // stream has ended (nothing when it was abandoned).
  std::span<const uint8_t> wait_for(size_t i) const {
    uint32_t s = state_.load(std::memory_order_acquire);
    for (unsigned spin = 0; (s >> 2) <= i && !(s & ENDED); ++spin) {
      if (spin < SPINS) {
        _mm_pause();
      } else {
        state_.wait(s, std::memory_order_acquire);
      }
      s = state_.load(std::memory_order_acquire);
    }
    return bytes_of(s);
  }
  // The bytes published so far, without waiting; `ended` says whether the
  // stream has ended (an abandoned one has nothing).
  std::span<const uint8_t> published(bool& ended) const {
    const uint32_t s = state_.load(std::memory_order_acquire);
    ended = s & ENDED;
    return bytes_of(s);
  }
  // The whole output once the encoder ends; false when it was abandoned.
  bool wait_end(std::span<const uint8_t>& whole) const {
    uint32_t s = state_.load(std::memory_order_acquire);
    while (!(s & ENDED)) {
      state_.wait(s, std::memory_order_acquire);
      s = state_.load(std::memory_order_acquire);
    }
    whole = bytes_of(s);
    return s & WHOLE;
  }

 private:
  static constexpr uint32_t WHOLE = 1, ABANDONED = 2, ENDED = WHOLE | ABANDONED;
  static constexpr size_t MAX_ROOM = (size_t(1) << 30) - 1;
  static constexpr unsigned SPINS = 2000;
  // The bytes published as of state s (none once abandoned).
  std::span<const uint8_t> bytes_of(uint32_t s) const { return {room_.get(), s & ABANDONED ? 0 : size_t(s >> 2)}; }
  void set(uint32_t s) {
    state_.store(s, std::memory_order_release);
    state_.notify_all();
  }
  const size_t cap_;
  std::unique_ptr<uint8_t[]> room_;
  size_t copied_ = 0;                // encoder side only
  std::atomic<uint32_t> state_{0};   // bytes published << 2 | WHOLE | ABANDONED
};

// Ends a feed when its encoder leaves by any way, an allocation that throws
// included, so that its decoder never waits for good: a feed not finished by
// then is abandoned. Null: nothing to end.
class FeedEnding {
 public:
  explicit FeedEnding(ByteFeed* feed) : feed_(feed) {}
  ~FeedEnding() {
    if (feed_) feed_->abandon();
  }
  FeedEnding(const FeedEnding&) = delete;
  FeedEnding& operator=(const FeedEnding&) = delete;

 private:
  ByteFeed* feed_;
};

}  // namespace vorl
