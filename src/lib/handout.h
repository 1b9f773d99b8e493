// Handing result buffers across the C interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "thread_lease.h"

namespace vorl {

// Copies the result into a buffer of exactly its length, allocated with the
// library's allocator (released by vorl_free), and stores pointer and length
// into the slots. An empty result is a non-null pointer to no storage. With
// parallel set, a large result is copied by several worker threads (for the
// exports that were asked to work in parallel).
void hand_out(std::span<const uint8_t> result, uint8_t** out_ptr, size_t* out_len, bool parallel = false);
// hand_out for callers that report a failure: false, the slots untouched,
// when the buffer cannot be had (hand_out ends the process then).
bool try_hand_out(std::span<const uint8_t> result, uint8_t** out_ptr, size_t* out_len, bool parallel = false);

// The working output of a compress export. Each call's output is first built
// in a vector reserved to the output bound; a fresh vector of that size would
// be fresh pages on every call (the allocator hands large blocks back to the
// system when they are freed), which cost more than compressing into them. So
// each thread keeps its vector for its next call, up to OUTPUT_KEEP_LIMIT
// bytes of capacity; a nested call on the same thread gets a vector of its
// own.
inline constexpr size_t OUTPUT_KEEP_LIMIT = size_t(32) << 20;

class OutputLease {
 public:
  OutputLease() { lease_->clear(); }
  ~OutputLease() {
    // A buffer of more than OUTPUT_KEEP_LIMIT is given back rather than held
    // by an idle thread.
    if (lease_->capacity() > OUTPUT_KEEP_LIMIT) std::vector<uint8_t>().swap(*lease_);
  }
  std::vector<uint8_t>& buffer() { return *lease_; }

 private:
  ThreadLease<std::vector<uint8_t>> lease_;
};

// The caller-buffer compress form around a level function: -2 for a null
// pointer (whatever the lengths), -1 when the result does not fit (dst
// untouched), else the length written.
int64_t compress_to_caller(const uint8_t* src, size_t src_len, uint8_t* dst, size_t dst_cap,
                           void (*compress)(std::span<const uint8_t>, std::vector<uint8_t>&));

}  // namespace vorl
