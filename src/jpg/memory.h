// Large memory for the JPEG model's coefficient stores and context tables.
// From LARGE up it is mapped from the system, aligned to 2 MiB and marked for
// transparent huge pages, so that the first touch of each 2 MiB costs one
// page fault instead of 512; from SMALL up to LARGE it is mapped in whole
// pages. Untouched memory stays unbacked, as with calloc.
//
// Released mappings are kept, up to KEPT bytes of huge-page ones and
// KEPT_PAGES bytes of page-sized ones, for stores that are written whole
// before they are read (`reused`): their pages are backed already, so such a
// store costs neither page faults nor the kernel's zeroing of fresh pages.
// Left to the C allocator, a store of some hundred KiB lands on its heap or
// in a mapping of its own depending on what the host freed before, and its
// pages may go back to the system and fault in again on every call. Zeroed
// memory is always mapped fresh.
#pragma once

#include <cstddef>

namespace vorl::jpg::memory {

// Sizes from this one up are mapped in huge pages; from SMALL up to it, in
// pages; smaller ones come from calloc.
inline constexpr size_t LARGE = size_t(1) << 20;
inline constexpr size_t SMALL = size_t(64) << 10;
// The most that released mappings keep between calls: of LARGE and up, and
// below LARGE.
inline constexpr size_t KEPT = size_t(32) << 20;
inline constexpr size_t KEPT_PAGES = size_t(8) << 20;

// bytes of zeroed memory, or nullptr when the system refuses them.
void* zeroed(size_t bytes);
// bytes of memory whose contents are unspecified (a kept mapping when one is
// large enough, else zeroed), or nullptr when the system refuses them.
void* reused(size_t bytes);
// Releases what zeroed(bytes) or reused(bytes) gave, with the same bytes.
void release(void* p, size_t bytes);

// The bytes kept now in mappings of LARGE and up, and below LARGE; for
// tests.
size_t kept_bytes();
size_t kept_page_bytes();

}  // namespace vorl::jpg::memory
