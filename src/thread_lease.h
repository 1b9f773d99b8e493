// A per-thread object lent to one user at a time.
//
// Working memory that a thread reuses from call to call (instead of freeing
// and faulting it in again) must not be shared by two users on that thread:
// a nested use, such as a compress call made from inside another, gets a
// fresh object of its own, freed when its lease ends.
#pragma once

#include <memory>

namespace vorl {

template <class T>
class ThreadLease {
 public:
  ThreadLease() {
    Slot& s = slot();
    if (s.leased) {
      own_ = std::make_unique<T>();
      p_ = own_.get();
      return;
    }
    if (!s.value) s.value = std::make_unique<T>();
    s.leased = true;
    p_ = s.value.get();
  }
  ~ThreadLease() {
    if (!own_) slot().leased = false;
  }
  ThreadLease(const ThreadLease&) = delete;
  ThreadLease& operator=(const ThreadLease&) = delete;

  T& operator*() const { return *p_; }
  T* operator->() const { return p_; }

 private:
  struct Slot {
    std::unique_ptr<T> value;
    bool leased = false;
  };
  static Slot& slot() {
    thread_local Slot s;
    return s;
  }

  T* p_;
  std::unique_ptr<T> own_;
};

}  // namespace vorl
