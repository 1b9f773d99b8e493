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
constexpr size_t PAGE = size_t(4) << 10;

// The length of the mapping that holds `bytes`: whole huge pages from LARGE
// up, whole pages below; less than bytes when that overflows.
size_t rounded(size_t bytes) {
  const size_t unit = bytes >= LARGE ? HUGE_PAGE : PAGE;
  return (bytes + unit - 1) & ~(unit - 1);
}

// Under the sanitizers every size comes from the heap, so that they watch the
// bounds of the stores and tables too, and reused memory is filled with a
// pattern, so that a store read before it is written shows in the tests.
#ifdef VORL_SANITIZE
constexpr bool MAPPED = false;
#else
constexpr bool MAPPED = true;
#endif

// Released mappings of one kind, oldest first: (start, length).
struct List {
  std::vector<std::pair<void*, size_t>> maps;
  size_t bytes = 0;
  size_t most = 0;
};

struct Kept {
  std::mutex lock;
  List huge{{}, 0, KEPT};
  List pages{{}, 0, KEPT_PAGES};
  // The list that keeps the mappings of stores of `bytes` bytes.
  List& of(size_t bytes) { return bytes >= LARGE ? huge : pages; }
};

Kept& kept() {
  // Never destroyed: stores may be released while the process exits.
  static Kept* k = new Kept;
  return *k;
}

}  // namespace

void* zeroed(size_t bytes) {
  if (!MAPPED || bytes < SMALL) return std::calloc(1, bytes);
  const size_t len = rounded(bytes);
  if (len < bytes || len + HUGE_PAGE < len) return nullptr;
  if (bytes < LARGE) {
    void* p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
  }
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
  if (bytes < SMALL) return std::calloc(1, bytes);
  const size_t len = rounded(bytes);
  if (len < bytes) return nullptr;
  // The smallest kept mapping of the kind that holds len, the newest of
  // those, whose pages are the likeliest to be warm; the pages past len go
  // back to the system.
  void* p = nullptr;
  size_t got = 0;
  {
    Kept& k = kept();
    std::lock_guard<std::mutex> hold(k.lock);
    List& l = k.of(bytes);
    size_t best = l.maps.size();
    for (size_t i = 0; i < l.maps.size(); ++i) {
      if (l.maps[i].second >= len && (best == l.maps.size() || l.maps[i].second <= l.maps[best].second)) best = i;
    }
    if (best < l.maps.size()) {
      p = l.maps[best].first;
      got = l.maps[best].second;
      l.maps.erase(l.maps.begin() + ptrdiff_t(best));
      l.bytes -= got;
    }
  }
  if (!p) return zeroed(bytes);
  if (got > len) munmap(static_cast<char*>(p) + len, got - len);
  return p;
}

void release(void* p, size_t bytes) {
  if (!p) return;
  if (!MAPPED || bytes < SMALL) {
    std::free(p);
    return;
  }
  const size_t len = rounded(bytes);
  if (len > (bytes >= LARGE ? KEPT : KEPT_PAGES)) {
    munmap(p, len);
    return;
  }
  // Kept, newest last; the oldest go back to the system while more than the
  // list's most are kept.
  std::vector<std::pair<void*, size_t>> dropped;
  {
    Kept& k = kept();
    std::lock_guard<std::mutex> hold(k.lock);
    List& l = k.of(bytes);
    l.maps.emplace_back(p, len);
    l.bytes += len;
    size_t n = 0;
    while (l.bytes > l.most) {
      l.bytes -= l.maps[n].second;
      dropped.push_back(l.maps[n++]);
    }
    l.maps.erase(l.maps.begin(), l.maps.begin() + ptrdiff_t(n));
  }
  for (const auto& [q, l] : dropped) munmap(q, l);
}

size_t kept_bytes() {
  Kept& k = kept();
  std::lock_guard<std::mutex> hold(k.lock);
  return k.huge.bytes;
}

size_t kept_page_bytes() {
  Kept& k = kept();
  std::lock_guard<std::mutex> hold(k.lock);
  return k.pages.bytes;
}

}  // namespace vorl::jpg::memory
