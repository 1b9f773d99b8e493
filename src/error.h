// CodecError: the one error type of the codec, and Result<T>, the value-or-
// error type that every codec function that can fail on its input returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

namespace vorl {

struct CodecError {
  enum class Kind : uint16_t {
    InvalidMagic = 0,
    UnsupportedVersion = 1,
    CorruptedBitstream = 2,
    OffsetOutOfBounds = 3,
    OutputBufferTooSmall = 4,
    ChecksumMismatch = 5,
  };

  Kind kind = Kind::CorruptedBitstream;
  const char* message = "";  // CorruptedBitstream: a static text, never built at run time
  uint64_t a = 0;            // version / offset / required / expected
  uint64_t b = 0;            // available / provided / computed

  static CodecError invalid_magic() { return {Kind::InvalidMagic, "", 0, 0}; }
  static CodecError unsupported_version(uint16_t v) { return {Kind::UnsupportedVersion, "", v, 0}; }
  static CodecError corrupted(const char* msg) { return {Kind::CorruptedBitstream, msg, 0, 0}; }
  static CodecError offset_out_of_bounds(size_t offset, size_t available) {
    return {Kind::OffsetOutOfBounds, "", offset, available};
  }
  static CodecError output_too_small(size_t required, size_t provided) {
    return {Kind::OutputBufferTooSmall, "", required, provided};
  }
  static CodecError checksum_mismatch(uint32_t expected, uint32_t computed) {
    return {Kind::ChecksumMismatch, "", expected, computed};
  }

  // The display text, e.g. "Corrupted bitstream: Literal stream overrun".
  std::string to_string() const;

  bool operator==(const CodecError& o) const;
};

// Stops the process on a broken internal invariant (never reachable from input
// that passed the format checks).
[[noreturn]] void fatal(const char* message);

// A small expected-style result: either a T or an error E.
template <typename T, typename E = CodecError>
class [[nodiscard]] Result {
 public:
  Result(const T& v) : ok_(true) { new (&v_) T(v); }
  Result(T&& v) : ok_(true) { new (&v_) T(std::move(v)); }
  Result(const E& e) : ok_(false) { new (&e_) E(e); }
  Result(const Result& o) : ok_(o.ok_) {
    if (ok_) new (&v_) T(o.v_); else new (&e_) E(o.e_);
  }
  Result(Result&& o) noexcept : ok_(o.ok_) {
    if (ok_) new (&v_) T(std::move(o.v_)); else new (&e_) E(std::move(o.e_));
  }
  Result& operator=(Result o) {
    this->~Result();
    new (this) Result(std::move(o));
    return *this;
  }
  ~Result() {
    if (ok_) v_.~T(); else e_.~E();
  }

  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  T& value() & { check(true); return v_; }
  const T& value() const& { check(true); return v_; }
  T&& value() && { check(true); return std::move(v_); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const E& error() const { check(false); return e_; }

 private:
  void check(bool want_value) const {
    if (ok_ != want_value) fatal(want_value ? "result: value of an error" : "result: error of a value");
  }
  bool ok_;
  union {
    T v_;
    E e_;
  };
};

// Success or an error, for operations without a value.
struct Ok {};
template <typename E = CodecError>
using Status = Result<Ok, E>;
inline constexpr Ok OK{};

// Runs body(); when it runs out of memory (std::bad_alloc, or a container
// asked to grow past what it can hold, std::length_error) returns
// on_out_of_memory() instead. For the callers that can go on without the
// memory: a boundary that reports the failure, a read that retries smaller.
template <typename F, typename G>
auto unless_out_of_memory(F&& body, G&& on_out_of_memory) -> decltype(body()) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  return on_out_of_memory();
}

}  // namespace vorl

// Propagates the error of a Result-returning expression; evaluates to its value.
#define VORL_TRY(expr)                                  \
  ({                                                    \
    auto vorl_try_r_ = (expr);                          \
    if (!vorl_try_r_.ok()) return vorl_try_r_.error();  \
    std::move(vorl_try_r_).value();                     \
  })
