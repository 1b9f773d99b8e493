// Memory mapping services: a read-write mapping of a whole file shared with
// the file (the object store's fingerprint table), and the transparent huge
// page hint for large decode buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <thread>

#include "io_error.h"

namespace vorl {

// Owns a shared read-write mapping of the first `len()` bytes of a file.
// Writes through data() reach the file; dropping the value unmaps it (without
// syncing). Move-only.
class Mapping {
 public:
  // Maps the first `length` bytes of an already open file descriptor (open for
  // reading and writing, at least that long), shared, at a kernel-chosen
  // address. Fails with the "other" error "mmap failed" (a length of 0 too).
  // The descriptor may be closed afterwards; the mapping stays valid.
  static IoResult<Mapping> read_write(int fd, size_t length);

  Mapping(Mapping&& o) noexcept;
  Mapping& operator=(Mapping&& o) noexcept;
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping();

  uint8_t* data() const { return addr_; }
  size_t len() const { return len_; }

  // Writes the mapped bytes back to the file and waits for it: msync with
  // MS_SYNC. Returns the platform status, 0 or -1.
  int sync() const;

 private:
  Mapping(uint8_t* addr, size_t len) : addr_(addr), len_(len) {}
  void release();

  uint8_t* addr_ = nullptr;
  size_t len_ = 0;
  // A background thread joined before the mapping is released. read_write
  // leaves it empty and nothing in the library starts one.
  std::optional<std::thread> background_;
};

namespace mmap {

// Asks the kernel to back the whole 2 MiB pages inside [ptr, ptr + length)
// with transparent huge pages. Buffers under 4 MiB are left alone. A hint
// only: nothing is reported.
void huge_hint(void* ptr, size_t length);

// Observes the advice calls of huge_hint (start, length), before the kernel is
// asked. For tests; nullptr (the default) observes nothing.
using AdviseHook = void (*)(void* start, size_t length);
void set_advise_hook(AdviseHook hook);

}  // namespace mmap

}  // namespace vorl
