/*
 * Passes bytes between two threads: the producer copies into caller-owned storage outside the
 * lock, then publishes the new size under it.
 */
#include "deflate/feed.h"

#include <cstring>

namespace vorl::deflate {

void PlainFeed::offer(std::span<const uint8_t> bytes) {
  size_t at;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (ended_) return;
    // size_ never passes capacity_, so this cannot wrap; with 8 of 10 bytes filled, 3 more end the
    // feed uncopied.
    if (bytes.size() > capacity_ - size_) {
      ended_ = true;
      more_.notify_all();
      return;
    }
    at = size_;
  }
  // Only the producer writes, and the consumer reads no byte past size_, so
  // the copy needs no lock.
  if (!bytes.empty()) std::memcpy(data_ + at, bytes.data(), bytes.size());
  std::lock_guard<std::mutex> hold(lock_);
  size_ = at + bytes.size();
  if (size_ >= want_) more_.notify_all();
}

void PlainFeed::close() {
  std::lock_guard<std::mutex> hold(lock_);
  ended_ = true;
  more_.notify_all();
}

void PlainFeed::settle() {
  std::lock_guard<std::mutex> hold(lock_);
  settled_ = true;
}

bool PlainFeed::settled() {
  std::lock_guard<std::mutex> hold(lock_);
  return settled_;
}

std::span<const uint8_t> PlainFeed::wait_for(size_t want) {
  std::unique_lock<std::mutex> hold(lock_);
  // Set under the lock, so offer can skip wake-ups until size_ reaches it.
  want_ = want;
  more_.wait(hold, [&] { return ended_ || size_ >= want_; });
  // Shorter than want if the feed ended first.
  return {data_, size_};
}


}  // namespace vorl::deflate
