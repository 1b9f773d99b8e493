// Large memory for the JPEG model's coefficient stores and context tables:
// mapped from the system, aligned to 2 MiB and marked for transparent huge
// pages, so that the first touch of each 2 MiB costs one page fault instead
// of 512. Untouched memory stays unbacked, as with calloc.
//
// Released mappings are kept, up to KEPT bytes in all, for stores that are
// written whole before they are read (`reused`): their pages are backed
// already, so such a store costs neither page faults nor the kernel's zeroing
// of fresh pages. Zeroed memory is always mapped fresh.
#pragma once

#include <cstddef>

namespace vorl::jpg::memory {

// Sizes from this one up are mapped this way; smaller ones come from calloc.
inline constexpr size_t LARGE = size_t(1) << 20;
// The most that released mappings keep between calls.
inline constexpr size_t KEPT = size_t(32) << 20;

// bytes of zeroed memory, or nullptr when the system refuses them.
void* zeroed(size_t bytes);
// bytes of memory whose contents are unspecified (a kept mapping when one is
// large enough, else zeroed), or nullptr when the system refuses them.
void* reused(size_t bytes);
// Releases what zeroed(bytes) or reused(bytes) gave, with the same bytes.
void release(void* p, size_t bytes);

// The bytes kept now, for tests.
size_t kept_bytes();

}  // namespace vorl::jpg::memory
