#include "jpg/memory.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>

namespace vorl::jpg::memory {

namespace {

constexpr size_t HUGE_PAGE = size_t(2) << 20;

size_t rounded(size_t bytes) { return (bytes + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1); }

}  // namespace

// Under the sanitizers every size comes from calloc, so that they watch the
// bounds of the stores and tables too.
#ifdef VORL_SANITIZE
constexpr bool MAPPED = false;
#else
constexpr bool MAPPED = true;
#endif

void* zeroed(size_t bytes) {
  if (!MAPPED || bytes < LARGE) return std::calloc(1, bytes);
  const size_t len = rounded(bytes);
  if (len < bytes || len + HUGE_PAGE < len) return nullptr;
  // Map one huge page more than needed and cut the ends off at 2 MiB
  // boundaries.
  void* raw = mmap(nullptr, len + HUGE_PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const uintptr_t start = uintptr_t(raw), aligned = (start + HUGE_PAGE - 1) & ~uintptr_t(HUGE_PAGE - 1);
  if (aligned > start) munmap(raw, aligned - start);
  const uintptr_t end = start + len + HUGE_PAGE, used = aligned + len;
  if (end > used) munmap(reinterpret_cast<void*>(used), end - used);
  void* p = reinterpret_cast<void*>(aligned);
  (void)madvise(p, len, MADV_HUGEPAGE);
  return p;
}

void release(void* p, size_t bytes) {
  if (!p) return;
  if (!MAPPED || bytes < LARGE) {
    std::free(p);
    return;
  }
  munmap(p, rounded(bytes));
}

}  // namespace vorl::jpg::memory
