#include "jpg/memory.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace vorl::jpg::memory {

namespace {

constexpr size_t HUGE_PAGE = size_t(2) << 20;

size_t rounded(size_t bytes) { return (bytes + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1); }

// Under the sanitizers every size comes from the heap, so that they watch the
// bounds of the stores and tables too, and reused memory is filled with a
// pattern, so that a store read before it is written shows in the tests.
#ifdef VORL_SANITIZE
constexpr bool MAPPED = false;
#else
constexpr bool MAPPED = true;
#endif

// Released mappings, oldest first: (start, length in whole huge pages).
struct Kept {
  std::mutex lock;
  std::vector<std::pair<void*, size_t>> maps;
  size_t bytes = 0;
};

Kept& kept() {
  // Never destroyed: stores may be released while the process exits.
  static Kept* k = new Kept;
  return *k;
}

}  // namespace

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

void* reused(size_t bytes) {
  if (!MAPPED) {
    void* p = std::malloc(bytes ? bytes : 1);
    if (p) std::memset(p, 0xA5, bytes);
    return p;
  }
  if (bytes < LARGE) return std::calloc(1, bytes);
  const size_t len = rounded(bytes);
  if (len < bytes) return nullptr;
  // The smallest kept mapping that holds len; the pages past len go back to
  // the system.
  void* p = nullptr;
  size_t got = 0;
  {
    Kept& k = kept();
    std::lock_guard<std::mutex> hold(k.lock);
    size_t best = k.maps.size();
    for (size_t i = 0; i < k.maps.size(); ++i) {
      if (k.maps[i].second >= len && (best == k.maps.size() || k.maps[i].second < k.maps[best].second)) best = i;
    }
    if (best < k.maps.size()) {
      p = k.maps[best].first;
      got = k.maps[best].second;
      k.maps.erase(k.maps.begin() + ptrdiff_t(best));
      k.bytes -= got;
    }
  }
  if (!p) return zeroed(bytes);
  if (got > len) munmap(static_cast<char*>(p) + len, got - len);
  return p;
}

void release(void* p, size_t bytes) {
  if (!p) return;
  if (!MAPPED || bytes < LARGE) {
    std::free(p);
    return;
  }
  const size_t len = rounded(bytes);
  if (len > KEPT) {
    munmap(p, len);
    return;
  }
  // Kept, newest last; the oldest go back to the system while more than
  // KEPT bytes are kept.
  std::vector<std::pair<void*, size_t>> dropped;
  {
    Kept& k = kept();
    std::lock_guard<std::mutex> hold(k.lock);
    k.maps.emplace_back(p, len);
    k.bytes += len;
    size_t n = 0;
    while (k.bytes > KEPT) {
      k.bytes -= k.maps[n].second;
      dropped.push_back(k.maps[n++]);
    }
    k.maps.erase(k.maps.begin(), k.maps.begin() + ptrdiff_t(n));
  }
  for (const auto& [q, l] : dropped) munmap(q, l);
}

size_t kept_bytes() {
  Kept& k = kept();
  std::lock_guard<std::mutex> hold(k.lock);
  return k.bytes;
}

}  // namespace vorl::jpg::memory
