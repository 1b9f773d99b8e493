#include "output_buffer.h"

#include <algorithm>
#include <new>

#include "mmap.h"

namespace vorl {

void DecodeBuffer::reserve(size_t n) {
  if (n <= capacity_) return;
  // Bytes past the size need not move: an empty buffer takes fresh storage
  // rather than having realloc copy its old room.
  void* p = nullptr;
  if (size_ == 0) {
    std::free(data_);
    data_ = nullptr;
    capacity_ = 0;
    p = std::malloc(n);
  } else {
    p = std::realloc(data_, n);
  }
  if (!p) throw std::bad_alloc();
  data_ = static_cast<uint8_t*>(p);
  capacity_ = n;
}

uint8_t* DecodeBuffer::release() {
  if (size_ == 0) {
    std::free(data_);
    data_ = nullptr;
    capacity_ = 0;
    return nullptr;
  }
  // A stream that grew its room by doubling can hold far more than its
  // bytes; the caller keeps only what it asked for. A shrinking realloc
  // does not copy.
  if (capacity_ - size_ > size_ / 16 + 4096) {
    if (void* p = std::realloc(data_, size_)) data_ = static_cast<uint8_t*>(p);
  }
  uint8_t* p = data_;
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
  return p;
}

template <class Buffer>
void reserve_output(Buffer& out, size_t capacity) {
  if (capacity <= out.capacity()) return;
  out.reserve(capacity);
  mmap::huge_hint(out.data(), out.capacity());
}
template void reserve_output(std::vector<uint8_t>&, size_t);
template void reserve_output(DecodeBuffer&, size_t);

void make_room(std::vector<uint8_t>& out, size_t more) {
  size_t need = out.size() + more;
  if (need > out.capacity()) reserve_output(out, std::max(need, out.capacity() * 2));
}

template <class Buffer>
void grow_output(Buffer& out, size_t size) {
  if (size <= out.size()) return;
  if (size > out.capacity()) reserve_output(out, std::max(size, 2 * out.capacity()));
  out.resize(size);
}
template void grow_output(std::vector<uint8_t>&, size_t);
template void grow_output(DecodeBuffer&, size_t);

namespace {
// The storage kept for the thread's next lend_output, and the start of the
// storage it last lent.
thread_local std::vector<uint8_t> LENT_SPARE;
constinit thread_local const uint8_t* LENT = nullptr;
}  // namespace

std::vector<uint8_t> lend_output(size_t bytes) {
  std::vector<uint8_t> v = std::move(LENT_SPARE);
  LENT_SPARE = {};
  v.clear();
  if (v.capacity() < bytes) {
    v = {};
    reserve_output(v, bytes);
  }
  LENT = v.data();
  return v;
}

void return_output(std::vector<uint8_t>&& v) {
  if (v.data() == nullptr || v.data() != LENT || v.capacity() > LENT_OUTPUT_LIMIT) return;
  LENT = nullptr;
  v.clear();
  LENT_SPARE = std::move(v);
}

}  // namespace vorl
