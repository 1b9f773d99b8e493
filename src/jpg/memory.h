// Large zeroed memory for the JPEG model's coefficient stores and context
// tables: mapped fresh from the system, aligned to 2 MiB and marked for
// transparent huge pages, so that the first touch of each 2 MiB costs one
// page fault instead of 512. Untouched memory stays unbacked, as with calloc.
#pragma once

#include <cstddef>

namespace vorl::jpg::memory {

// Sizes from this one up are mapped this way; smaller ones come from calloc.
inline constexpr size_t LARGE = size_t(1) << 20;

// bytes of zeroed memory, or nullptr when the system refuses them.
void* zeroed(size_t bytes);
// Releases what zeroed(bytes) gave, with the same bytes.
void release(void* p, size_t bytes);

}  // namespace vorl::jpg::memory
