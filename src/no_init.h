// An allocator whose resize leaves new elements uninitialised, for buffers
// that are sized first and then written through pointers (the coder's code
// streams, sized for the worst case; the zlib model's padded plain data,
// copied in range by range).
#pragma once

#include <memory>
#include <new>
#include <utility>

namespace vorl {

template <class T>
struct NoInit : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = NoInit<U>;
  };
  NoInit() = default;
  template <class U>
  NoInit(const NoInit<U>&) {}
  template <class U, class... A>
  void construct(U* p, A&&... a) {
    if constexpr (sizeof...(A) == 0)
      ::new (static_cast<void*>(p)) U;
    else
      ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
  }
};

}  // namespace vorl
