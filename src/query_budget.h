// The budget of a length query.
//
// A length query (vorl_decompressed_len, vorl_pack_len) reads headers and
// tables, and decodes the streams stored inside them (a deflate envelope's
// recipe, a pack's length stream) only within a budget fixed by the input's
// own length: QUERY_BYTES_PER_INPUT_BYTE decoded bytes per input byte plus
// QUERY_BASE_BYTES, shared by everything one query decodes, nested forms
// included. A reader that would pass the budget stops checking and answers
// the length the form records; every restore still checks that claim in full.
//
// The budget lives on the querying thread: a query starts no thread, and a
// restore, which opens no budget, is never limited by it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace vorl {

inline constexpr uint64_t QUERY_BYTES_PER_INPUT_BYTE = 4;
inline constexpr uint64_t QUERY_BASE_BYTES = 262144;

class QueryBudget {
 public:
  // Opens the budget of a query of an input of `input_len` bytes, unless one
  // is open on this thread already: a nested query spends from the outer one.
  explicit QueryBudget(size_t input_len) : outer_(LEFT != NONE) {
    if (!outer_) LEFT = QUERY_BASE_BYTES + QUERY_BYTES_PER_INPUT_BYTE * uint64_t(input_len);
  }
  ~QueryBudget() {
    if (owned_) {
      const uint64_t spent = own_ - LEFT;
      LEFT = saved_ == NONE ? NONE : saved_ - std::min(saved_, spent);
    } else if (!outer_) {
      LEFT = NONE;
    }
  }
  // A budget of its own for a reading that every restore takes too (an
  // embedded envelope's recipe walk), so that a query and a restore, which
  // opens no budget, stop at the same byte: `input_len` sets it whatever is
  // left of an outer budget, and what it spends is taken from the outer one
  // when it closes (down to nothing).
  struct Own {};
  QueryBudget(size_t input_len, Own) : outer_(false), saved_(LEFT) {
    LEFT = QUERY_BASE_BYTES + QUERY_BYTES_PER_INPUT_BYTE * uint64_t(input_len);
    own_ = LEFT;
    owned_ = true;
  }
  QueryBudget(const QueryBudget&) = delete;
  QueryBudget& operator=(const QueryBudget&) = delete;

  // Whether a query is open on this thread.
  static bool open() { return LEFT != NONE; }

  // Takes `bytes` of decoding from the open budget, and gives false (taking
  // nothing) when that would pass it. Outside a query it always gives true.
  static bool spend(uint64_t bytes) {
    if (LEFT == NONE) return true;
    if (bytes > LEFT) return false;
    LEFT -= bytes;
    return true;
  }

  // What is left of the open budget (UINT64_MAX outside a query).
  static uint64_t left() { return LEFT == NONE ? UINT64_MAX : LEFT; }

 private:
  static constexpr uint64_t NONE = UINT64_MAX;
  static inline thread_local uint64_t LEFT = NONE;
  bool outer_;
  bool owned_ = false;
  uint64_t saved_ = NONE;  // the outer budget, for an Own one
  uint64_t own_ = 0;       // an Own budget's allowance
};

}  // namespace vorl
