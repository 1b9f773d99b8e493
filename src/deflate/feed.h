// The plain data of an opening handed on while the opening runs. A depth-0
// zip opening lays its members' plain data into the opened form in member
// order once all of them are opened; with a feed set for its thread, it also
// offers each member's plain data, in that order, as soon as the member and
// every earlier one are opened. A gzip or PNG opening offers its first
// stream's plain data as soon as the stream is decoded, before the zlib model
// has run, and nothing after it. A consumer on another thread can then code
// the opened form's plain data front to back during the opening.
//
// What a zip opening's feed holds is always a prefix of the opened form's
// plain data when the opening succeeds. A first stream's plain data is
// handed on before it is known to start the opened form's: a stream kept as
// it stands, or one holding a container that is opened further, puts other
// bytes there. So a consumer compares before it relies on what it got.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>

namespace vorl::deflate {

class PlainFeed {
 public:
  // Bytes are copied into storage[0, capacity), which must outlive the feed.
  PlainFeed(uint8_t* storage, size_t capacity) : data_(storage), capacity_(capacity) {}
  PlainFeed(const PlainFeed&) = delete;
  PlainFeed& operator=(const PlainFeed&) = delete;

  // Producer side, one call at a time, in order: appends the bytes, or ends
  // the feed when they do not fit (no later bytes are then taken).
  void offer(std::span<const uint8_t> bytes);
  // Producer side: no more bytes come. Any number of calls.
  void close();
  // Producer side, before close: the bytes offered so far start the opened
  // form's plain data whenever the opening succeeds (a PNG image's one
  // stream, whose opening either gives it as the plain data or fails).
  void settle();

  // Consumer side: waits until at least `want` bytes are known or the feed
  // has ended, and returns the bytes known.
  std::span<const uint8_t> wait_for(size_t want);
  // Consumer side, once the feed has ended: whether the producer settled it.
  bool settled();

  // Consumer side: the opening's result is no longer wanted. Producer side:
  // the flag an opening may watch to give up early.
  void give_up() { give_up_.store(true, std::memory_order_relaxed); }
  const std::atomic<bool>& given_up() const { return give_up_; }

 private:
  std::mutex lock_;
  std::condition_variable more_;
  uint8_t* data_;
  size_t capacity_;
  // Guarded by lock_: the bytes known, what the consumer waits for, the end.
  size_t size_ = 0;
  size_t want_ = 0;
  bool ended_ = false;
  bool settled_ = false;
  std::atomic<bool> give_up_{false};
};

}  // namespace vorl::deflate
