#include "memtrack.h"

#include <malloc.h>

#include <atomic>
#include <cerrno>
#include <cstddef>

// glibc's allocator under its internal names; the public names below forward
// to them.
extern "C" {
void* __libc_malloc(size_t n);
void __libc_free(void* p);
void* __libc_calloc(size_t count, size_t n);
void* __libc_realloc(void* p, size_t n);
void* __libc_memalign(size_t align, size_t n);
}

namespace {

std::atomic<int64_t> g_current{0};
std::atomic<int64_t> g_peak{0};

void raise_peak(int64_t now) {
  int64_t peak = g_peak.load(std::memory_order_relaxed);
  while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

void* counted(void* p) {
  if (p != nullptr) {
    int64_t n = static_cast<int64_t>(malloc_usable_size(p));
    raise_peak(g_current.fetch_add(n, std::memory_order_relaxed) + n);
  }
  return p;
}

void uncount(void* p) {
  if (p != nullptr) g_current.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
}

}  // namespace

namespace bench {

int64_t heap_current() { return g_current.load(std::memory_order_relaxed); }

void heap_reset_peak() { g_peak.store(g_current.load(std::memory_order_relaxed), std::memory_order_relaxed); }

int64_t heap_peak() { return g_peak.load(std::memory_order_relaxed); }

}  // namespace bench

extern "C" {

void* malloc(size_t n) noexcept { return counted(__libc_malloc(n)); }

void free(void* p) noexcept {
  uncount(p);
  __libc_free(p);
}

void* calloc(size_t count, size_t n) noexcept { return counted(__libc_calloc(count, n)); }

void* realloc(void* p, size_t n) noexcept {
  if (p == nullptr) return malloc(n);
  int64_t before = static_cast<int64_t>(malloc_usable_size(p));
  void* q = __libc_realloc(p, n);
  if (q != nullptr) {
    int64_t delta = static_cast<int64_t>(malloc_usable_size(q)) - before;
    raise_peak(g_current.fetch_add(delta, std::memory_order_relaxed) + delta);
  } else if (n == 0) {
    // glibc frees the block and returns null for realloc(p, 0).
    g_current.fetch_sub(before, std::memory_order_relaxed);
  }
  return q;
}

void* memalign(size_t align, size_t n) noexcept { return counted(__libc_memalign(align, n)); }

void* aligned_alloc(size_t align, size_t n) noexcept { return counted(__libc_memalign(align, n)); }

int posix_memalign(void** out, size_t align, size_t n) noexcept {
  if (align < sizeof(void*) || (align & (align - 1)) != 0) return EINVAL;
  void* p = __libc_memalign(align, n);
  if (p == nullptr) return ENOMEM;
  *out = counted(p);
  return 0;
}

void* valloc(size_t n) noexcept { return counted(__libc_memalign(4096, n)); }

void* pvalloc(size_t n) noexcept { return counted(__libc_memalign(4096, (n + 4095) & ~size_t{4095})); }

}  // extern "C"
