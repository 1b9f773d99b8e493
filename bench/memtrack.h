// Memory accounting for the benchmark: the bytes a codec call holds, counted
// as the heap (malloc and its relatives) plus the anonymous mappings that the
// code maps itself (mmap with MAP_ANONYMOUS), so that tables a codec maps
// outside the heap, such as the cold level's predictor, count as well. The
// program replaces malloc, mmap and munmap with thin wrappers over glibc's
// allocator and the system calls; the executable's definitions take
// precedence over libc's for every shared library loaded (libvorl, libzstd,
// liblzma ...), so their calls are counted too, from any thread. A mapping
// counts with its whole length, touched or not; glibc's own mappings (the
// heap's large blocks, thread stacks) are not counted as mappings.
#pragma once

#include <cstdint>

namespace bench {

// Bytes currently held: heap blocks and anonymous mappings.
int64_t memory_current();

// Starts a new peak window: the peak becomes the current holding.
void memory_reset_peak();

// Highest holding since the last memory_reset_peak.
int64_t memory_peak();

}  // namespace bench
