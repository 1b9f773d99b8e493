// Memory mapping services: a read-write mapping of a whole file shared with
// the file (the object store's fingerprint table), and the transparent huge
// page hint for large decode buffers.
//
// A store through a shared mapping into a part of the file that has no disk
// blocks yet (a sparse file, as ftruncate leaves it) allocates them in the
// page fault, and on a full file system the kernel can only answer with
// SIGBUS. The mapping therefore gives every block of the mapped range its
// storage before it is handed out, so that a full disk is an error of the
// call and never a signal later.
#pragma once

#include <cstddef>
#include <cstdint>

#include "io_error.h"

namespace vorl {

// Owns a shared read-write mapping of the first `len()` bytes of a file.
// Writes through data() reach the file; dropping the value unmaps it (without
// syncing). Move-only.
class Mapping {
 public:
  // Maps the first `length` bytes of an already open file descriptor (open for
  // reading and writing, at least that long), shared, at a kernel-chosen
  // address, after giving the range its disk blocks (reserve_blocks). Fails
  // with the "other" error "mmap failed" (a length of 0 too), or with the
  // system's error when the blocks cannot be had (a full disk: "No space
  // left on device (os error 28)"). The descriptor may be closed
  // afterwards; the mapping stays valid.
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
};

namespace mmap {

// Gives the bytes [0, length) of an open file their disk blocks without
// changing what they hold: fallocate, or, where the file system has none,
// zeros written into the holes (the parts that hold data are left alone).
// The system's error otherwise, kind other ("No space left on device (os
// error 28)" on a full disk).
Status<IoError> reserve_blocks(int fd, uint64_t length);

// Makes reserve_blocks take its path for file systems without fallocate.
// For tests.
void set_fallocate_off(bool off);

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
