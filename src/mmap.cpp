#include "mmap.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

namespace vorl {

namespace {

std::atomic<bool> FALLOCATE_OFF{false};

IoError system_error(int err) {
  return IoError::other(std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")");
}

// Writes zeros over [from, to).
Status<IoError> write_zeros(int fd, uint64_t from, uint64_t to) {
  static const uint8_t ZEROS[65536] = {};
  while (from < to) {
    const ssize_t w = ::pwrite(fd, ZEROS, size_t(std::min<uint64_t>(sizeof ZEROS, to - from)), off_t(from));
    if (w < 0) {
      if (errno == EINTR) continue;
      return system_error(errno);
    }
    from += uint64_t(w);
  }
  return OK;
}

}  // namespace

IoResult<Mapping> Mapping::read_write(int fd, size_t length) {
  void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return IoError::other("mmap failed");
  Mapping m(static_cast<uint8_t*>(p), length);
  // Nothing has been stored through the mapping yet, so the blocks can still
  // be had as an error rather than as a signal.
  auto reserved = mmap::reserve_blocks(fd, length);
  if (!reserved.ok()) return reserved.error();
  return m;
}

Mapping::Mapping(Mapping&& o) noexcept
    : addr_(std::exchange(o.addr_, nullptr)), len_(std::exchange(o.len_, 0)) {}

Mapping& Mapping::operator=(Mapping&& o) noexcept {
  if (this != &o) {
    release();
    addr_ = std::exchange(o.addr_, nullptr);
    len_ = std::exchange(o.len_, 0);
  }
  return *this;
}

Mapping::~Mapping() { release(); }

void Mapping::release() {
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

void set_fallocate_off(bool off) { FALLOCATE_OFF.store(off); }

Status<IoError> reserve_blocks(int fd, uint64_t length) {
  if (length == 0) return OK;
  if (!FALLOCATE_OFF.load()) {
    int r;
    do {
      r = ::fallocate(fd, 0, 0, off_t(length));
    } while (r != 0 && errno == EINTR);
    if (r == 0) return OK;
    if (errno != EOPNOTSUPP && errno != ENOSYS) return system_error(errno);
  }
  // No fallocate here: find the holes and write zeros into them, which is
  // what reading them gives anyway. A file system that cannot tell holes
  // reports the whole file as data, and then nothing is written.
  uint64_t at = 0;
  while (at < length) {
    const off_t hole = ::lseek(fd, off_t(at), SEEK_HOLE);
    if (hole < 0) {
      if (errno == ENXIO) break;  // `at` is at or past the end of the file
      return system_error(errno);
    }
    if (uint64_t(hole) >= length) break;
    off_t data = ::lseek(fd, hole, SEEK_DATA);
    if (data < 0) {
      if (errno != ENXIO) return system_error(errno);
      data = off_t(length);  // a hole up to the end of the file
    }
    const uint64_t end = std::min<uint64_t>(uint64_t(data), length);
    auto w = write_zeros(fd, uint64_t(hole), end);
    if (!w.ok()) return w.error();
    at = end;
  }
  return OK;
}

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
