// Output buffers of the coders and decoders: a byte buffer whose growth
// leaves the new bytes uninitialised, and the reservation and growth steps
// that both it and std::vector<uint8_t> share (huge pages asked for on a
// large reservation, capacity grown geometrically).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <utility>
#include <vector>

namespace vorl {

// A byte buffer whose growth leaves the new bytes uninitialised, for decoded
// output that nothing reads before the decoder has accepted it. A block that
// the decoders accept has had every one of its bytes written (they check that
// its literals and matches add up to its length), so zero-filling its room
// first is wasted work. A decoding that fails leaves such a buffer to be
// dropped, never handed on.
//
// Its storage comes from the C allocator, so that a restored result can be
// handed across the C interface as it stands (release, then vorl_free)
// instead of being copied into a fresh buffer of its size: that copy would
// first-touch every page of the result a second time.
class DecodeBuffer {
 public:
  DecodeBuffer() = default;
  DecodeBuffer(const DecodeBuffer&) = delete;
  DecodeBuffer& operator=(const DecodeBuffer&) = delete;
  DecodeBuffer(DecodeBuffer&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  DecodeBuffer& operator=(DecodeBuffer&& other) noexcept {
    if (this != &other) {
      std::free(data_);
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
      capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
  }
  ~DecodeBuffer() { std::free(data_); }

  uint8_t* data() { return data_; }
  const uint8_t* data() const { return data_; }
  const uint8_t* begin() const { return data_; }
  const uint8_t* end() const { return data_ + size_; }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  void clear() { size_ = 0; }
  // Room for n bytes, keeping the first size() (std::bad_alloc when the
  // allocator refuses).
  void reserve(size_t n);
  // The bytes past the old size are uninitialised.
  void resize(size_t n) {
    reserve(n);
    size_ = n;
  }
  // Gives up the storage, holding the size() bytes, to be released with
  // std::free; the buffer is left empty. Null when it holds no bytes.
  uint8_t* release();

 private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// Reserves room for `capacity` bytes in `out` (nothing when it has that
// much), and asks for huge pages on a large reservation: the output of a
// large input is fresh memory, and faulting it in 4 KiB pages costs more
// than compressing into it.
template <class Buffer>
void reserve_output(Buffer& out, size_t capacity);

// Makes room for `more` bytes at the end of `out`, growing the capacity
// geometrically: reserving the exact size on every block would copy the whole
// stream once per block.
void make_room(std::vector<uint8_t>& out, size_t more);

// Makes out.size() at least `size`: within the capacity when it suffices, else
// in a capacity at least doubled (huge pages asked for before the first touch).
// The new bytes are zeros in a std::vector, uninitialised in a DecodeBuffer.
template <class Buffer>
void grow_output(Buffer& out, size_t size);

// Output storage that a restore lends out and takes back. A restore whose
// result is a fresh vector on every call, copied into the caller's buffer and
// freed, touches fresh pages every call whenever the C allocator hands the
// freed block back to the system, which it does or not depending on what the
// host freed before. So a writer that builds a restored result takes its
// vector from lend_output, and the export that copied the result out gives
// it back with return_output: each thread keeps the storage of its last such
// result, up to LENT_OUTPUT_LIMIT bytes, for its next one. Only storage that
// lend_output lent comes back, so a thread that restores no such result
// keeps nothing.
inline constexpr size_t LENT_OUTPUT_LIMIT = size_t(32) << 20;

// An empty vector with room for `bytes`: the thread's kept storage when it
// has that much.
std::vector<uint8_t> lend_output(size_t bytes);
// Keeps v's storage for the thread's next lend_output when lend_output lent
// it on this thread and it holds at most LENT_OUTPUT_LIMIT bytes; else v is
// freed.
void return_output(std::vector<uint8_t>&& v);

}  // namespace vorl
