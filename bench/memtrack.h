// Heap accounting for the benchmark: the program replaces malloc and its
// relatives with thin wrappers over glibc's own allocator that count the
// usable bytes held, so the peak heap of one codec call can be read back.
// The executable's definitions take precedence over libc's for every shared
// library loaded (libvorl, libzstd, liblzma ...), so their allocations are
// counted too, from any thread.
#pragma once

#include <cstdint>

namespace bench {

// Bytes currently held through malloc and friends.
int64_t heap_current();

// Starts a new peak window: the peak becomes the current holding.
void heap_reset_peak();

// Highest holding since the last heap_reset_peak.
int64_t heap_peak();

}  // namespace bench
