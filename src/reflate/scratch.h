// Per-thread spare buffers for the zlib model's tables, the residual's bit
// models, the padded plain data and the deflate blocks' tokens.
//
// Every group, detection trial and verification builds a model whose tables
// (up to 192 KiB) and bit models (about 260 KiB) are used once and dropped. A
// fresh allocation of that size is a fresh mapping: every page faults in on
// first touch and is unmapped again at the end. Buffers handed back here keep
// their storage for the thread's next model, so a new model only refills
// memory that is already mapped and warm in the cache.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace vorl::reflate {

// At most `Keep` buffers of `KeepBytes` in all are kept per thread.
template <typename T, size_t Keep = 8, size_t KeepBytes = SIZE_MAX, typename Alloc = std::allocator<T>>
class Spare {
 public:
  using Vector = std::vector<T, Alloc>;

  // An empty vector, with the storage of one handed back earlier on this
  // thread when there is one.
  static Vector take() {
    auto& list = spares();
    if (list.empty()) return {};
    Vector v = std::move(list.back());
    list.pop_back();
    kept_bytes() -= v.capacity() * sizeof(T);
    return v;
  }
  // Keeps v's storage for a later take on this thread (within the bounds;
  // one past them is freed).
  static void give(Vector&& v) {
    if (v.capacity() == 0) return;
    auto& list = spares();
    const size_t bytes = v.capacity() * sizeof(T);
    if (list.size() >= Keep || bytes > KeepBytes - kept_bytes()) return;
    v.clear();
    list.push_back(std::move(v));
    kept_bytes() += bytes;
  }
  // A vector of exactly n elements, every one T{}, when one was handed back
  // clean on this thread; empty otherwise.
  static Vector take_clean(size_t n) {
    auto& list = clean();
    for (size_t i = list.size(); i-- > 0;) {
      if (list[i].size() != n) continue;
      Vector v = std::move(list[i]);
      list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
      return v;
    }
    return {};
  }
  // Keeps v, every element of which the caller has set back to T{}, for
  // take_clean: the next user of its size need not fill it.
  static void give_clean(Vector&& v) {
    if (v.empty()) return;
    auto& list = clean();
    if (list.size() >= Keep) return give(std::move(v));
    list.push_back(std::move(v));
  }

 private:
  static size_t& kept_bytes() {
    thread_local size_t bytes = 0;
    return bytes;
  }
  static std::vector<Vector>& spares() {
    thread_local std::vector<Vector> list;
    return list;
  }
  static std::vector<Vector>& clean() {
    thread_local std::vector<Vector> list;
    return list;
  }
};

// A vector of n value-initialised elements whose storage comes from and goes
// back to the thread's spares; copies take their own.
template <typename T>
class Table {
 public:
  Table() = default;
  explicit Table(size_t n) : v_(Spare<T>::take_clean(n)) {
    if (v_.size() == n) return;
    v_ = Spare<T>::take();
    v_.resize(n);
  }
  Table(const Table& o) : v_(Spare<T>::take()) { v_.assign(o.v_.begin(), o.v_.end()); }
  Table(Table&& o) noexcept : v_(std::move(o.v_)) {}
  Table& operator=(const Table& o) {
    if (this != &o) v_.assign(o.v_.begin(), o.v_.end());
    return *this;
  }
  Table& operator=(Table&& o) noexcept {
    std::swap(v_, o.v_);
    return *this;
  }
  ~Table() { Spare<T>::give(std::move(v_)); }
  // Hands the storage back as clean: the caller has set every element it
  // changed back to T{}. The table is empty afterwards.
  void release_clean() { Spare<T>::give_clean(std::move(v_)); v_.clear(); }
  bool empty() const { return v_.empty(); }

  T* data() { return v_.data(); }
  const T* data() const { return v_.data(); }
  size_t size() const { return v_.size(); }
  T& operator[](size_t i) { return v_[i]; }
  const T& operator[](size_t i) const { return v_[i]; }
  auto begin() { return v_.begin(); }
  auto end() { return v_.end(); }
  auto begin() const { return v_.begin(); }
  auto end() const { return v_.end(); }
  operator std::span<T>() { return {v_.data(), v_.size()}; }
  friend bool operator==(const Table& a, const Table& b) { return a.v_ == b.v_; }
  friend bool operator==(const Table& a, const std::vector<T>& b) { return a.v_ == b; }

 private:
  std::vector<T> v_;
};

}  // namespace vorl::reflate
