#include "mmap.h"

#include <sys/mman.h>

#include <atomic>

namespace vorl {

IoResult<Mapping> Mapping::read_write(int fd, size_t length) {
  void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return IoError::other("mmap failed");
  return Mapping(static_cast<uint8_t*>(p), length);
}

Mapping::Mapping(Mapping&& o) noexcept
    : addr_(std::exchange(o.addr_, nullptr)), len_(std::exchange(o.len_, 0)), background_(std::move(o.background_)) {
  o.background_.reset();
}

Mapping& Mapping::operator=(Mapping&& o) noexcept {
  if (this != &o) {
    release();
    addr_ = std::exchange(o.addr_, nullptr);
    len_ = std::exchange(o.len_, 0);
    background_ = std::move(o.background_);
    o.background_.reset();
  }
  return *this;
}

Mapping::~Mapping() { release(); }

void Mapping::release() {
  if (background_) {
    if (background_->joinable()) {
      try {
        background_->join();
      } catch (...) {
        // How the thread ended does not matter to the release.
      }
    }
    background_.reset();
  }
  if (len_ != 0) ::munmap(addr_, len_);
  addr_ = nullptr;
  len_ = 0;
}

int Mapping::sync() const { return ::msync(addr_, len_, MS_SYNC); }

namespace mmap {

namespace {
std::atomic<AdviseHook> ADVISE_HOOK{nullptr};
constexpr uintptr_t HUGE_PAGE = 2097152;
constexpr size_t MIN_HINTED = 4194304;
}  // namespace

void set_advise_hook(AdviseHook hook) { ADVISE_HOOK.store(hook); }

void huge_hint(void* ptr, size_t length) {
  if (length < MIN_HINTED) return;
  uintptr_t p = reinterpret_cast<uintptr_t>(ptr);
  uintptr_t start = (p + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
  uintptr_t end = (p + length) & ~(HUGE_PAGE - 1);
  if (start >= end) return;
  void* s = reinterpret_cast<void*>(start);
  if (AdviseHook hook = ADVISE_HOOK.load()) hook(s, end - start);
  ::madvise(s, end - start, MADV_HUGEPAGE);
}

}  // namespace mmap

}  // namespace vorl
