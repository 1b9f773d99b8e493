// How deep the restore of the calling thread is nested.
//
// Envelopes hold compressed streams that are restored again through the
// dispatch. The writers nest at most a few levels; damaged or hand-made data
// could nest without end, so every thread counts its depth (carried into the
// workers of parallel unit decoding with NestScope), and the dispatch and the
// envelopes' readers refuse to go deeper than MAX_NESTING.
#pragma once

namespace vorl {

inline constexpr unsigned MAX_NESTING = 16;

// The calling thread's depth, and a scope that sets it.
unsigned nesting_depth();
class NestScope {
 public:
  explicit NestScope(unsigned depth);
  ~NestScope();
  NestScope(const NestScope&) = delete;
  NestScope& operator=(const NestScope&) = delete;

 private:
  unsigned saved_;
};

}  // namespace vorl
