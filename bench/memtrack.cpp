/*
 * Keeps a running count of held bytes and its high-water mark by defining the allocation
 * functions, mmap and munmap itself. An allocation goes to glibc first, then its usable size is
 * added to g_current and raise_peak lifts g_peak when the sum is higher; a free subtracts the size
 * before the block goes back. Anonymous mappings are also entered in a locked table of ranges,
 * which munmap consults. A measurement calls memory_reset_peak, runs its work, then reads
 * memory_peak.
 */
#include "memtrack.h"

#include <malloc.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <algorithm>
#include <map>
#include <mutex>

// glibc's allocator under its internal names; the public names below forward
// to them, and mmap and munmap to the system calls.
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

// A failed exchange reloads peak, so the loop ends once another thread has stored something at
// least as high. With now 150 and peak 100, a rival store of 180 makes the exchange fail and the
// loop stop.
void raise_peak(int64_t now) {
  int64_t peak = g_peak.load(std::memory_order_relaxed);
  while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

// Counts the usable size, not the requested one, because free gets only the pointer and must
// subtract the same figure.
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

// The counted anonymous mappings, start -> end, so that an unmapping (whole,
// or a piece such as an alignment trim) takes off only what was counted.
struct Mappings {
  std::mutex lock;
  std::map<uintptr_t, uintptr_t> ranges;
};

Mappings& mappings() {
  static Mappings* m = new Mappings;  // never destroyed: unmappings may come during exit
  return *m;
}

void count_mapping(void* p, size_t n) {
  Mappings& m = mappings();
  const uintptr_t a = reinterpret_cast<uintptr_t>(p);
  {
    std::lock_guard<std::mutex> hold(m.lock);
    // A new map node comes from the counted malloc, which does not take this lock, so inserting
    // while holding it cannot wait on itself.
    m.ranges[a] = a + n;
  }
  raise_peak(g_current.fetch_add(static_cast<int64_t>(n), std::memory_order_relaxed) + static_cast<int64_t>(n));
}

// Unmapping 0x2000 to 0x3000 from a counted 0x1000 to 0x5000 takes off 0x1000 bytes and leaves two
// ranges, 0x1000 to 0x2000 and 0x3000 to 0x5000. Where nothing was counted, gone stays 0.
void uncount_mapping(void* p, size_t n) {
  Mappings& m = mappings();
  const uintptr_t lo = reinterpret_cast<uintptr_t>(p), hi = lo + n;
  int64_t gone = 0;
  std::lock_guard<std::mutex> hold(m.lock);
  // This finds the first range starting beyond lo; the step back reaches the one that may start
  // earlier and extend past lo.
  auto it = m.ranges.upper_bound(lo);
  if (it != m.ranges.begin()) --it;
  while (it != m.ranges.end() && it->first < hi) {
    const uintptr_t a = it->first, b = it->second;
    if (b <= lo) {
      ++it;
      continue;
    }
    gone += static_cast<int64_t>(std::min(b, hi) - std::max(a, lo));
    it = m.ranges.erase(it);
    if (a < lo) m.ranges.emplace(a, lo);
    if (b > hi) {
      m.ranges.emplace(hi, b);  // the ranges are disjoint: none further on reaches below hi
      break;
    }
  }
  g_current.fetch_sub(gone, std::memory_order_relaxed);
}

}  // namespace

namespace bench {

int64_t memory_current() { return g_current.load(std::memory_order_relaxed); }

void memory_reset_peak() { g_peak.store(g_current.load(std::memory_order_relaxed), std::memory_order_relaxed); }

int64_t memory_peak() { return g_peak.load(std::memory_order_relaxed); }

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
  // Must be read before the call, which may release p. When the call fails for a nonzero n, the
  // old block survives and the count stays as it was.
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
  // A power of two no smaller than a pointer is also a multiple of its size. An alignment of 24
  // fails, since 24 & 23 is 16.
  if (align < sizeof(void*) || (align & (align - 1)) != 0) return EINVAL;
  void* p = __libc_memalign(align, n);
  if (p == nullptr) return ENOMEM;
  *out = counted(p);
  return 0;
}

void* valloc(size_t n) noexcept { return counted(__libc_memalign(4096, n)); }

// Rounds up to whole 4096-byte pages: 5000 becomes 8192, and 4096 stays 4096.
void* pvalloc(size_t n) noexcept { return counted(__libc_memalign(4096, (n + 4095) & ~size_t{4095})); }

void* mmap(void* addr, size_t n, int prot, int flags, int fd, off_t offset) noexcept {
  long r = syscall(SYS_mmap, addr, n, prot, flags, fd, offset);
  if (r == -1) return MAP_FAILED;
  void* p = reinterpret_cast<void*>(r);
  if ((flags & MAP_ANONYMOUS) != 0) count_mapping(p, n);
  return p;
}

void* mmap64(void* addr, size_t n, int prot, int flags, int fd, off_t offset) noexcept {
  return mmap(addr, n, prot, flags, fd, offset);
}

int munmap(void* addr, size_t n) noexcept {
  int r = static_cast<int>(syscall(SYS_munmap, addr, n));
  if (r == 0) uncount_mapping(addr, n);
  return r;
}

}  // extern "C"
