// The context of one reading call: what bounds it, carried explicitly from
// the entry point down to every reader it calls, workers included (as a
// decompression context carries its limits; nothing here lives in a
// thread-local).
//
//   query      the budget of a length query (vorl_decompressed_len,
//              vorl_pack_len): QUERY_BYTES_PER_INPUT_BYTE decoded bytes per
//              input byte plus QUERY_BASE_BYTES, shared by everything one
//              query decodes (a deflate envelope's recipe, a pack's length
//              stream), nested forms included. A reader that would pass it
//              stops checking and answers the length the form records;
//              every restore still checks that claim in full. Restores carry
//              none.
//   embedded   the budget of the recipes of envelopes embedded in block
//              streams, the same amount for the whole call, in the query and
//              in every restore: recipes that decode past it are refused by
//              all of them alike. Earlier writers' recipes decode to a small
//              part of their stream's length. A restore that tells a nested
//              form's length before decoding it (a records unit's) walks
//              those recipes twice: its lengths told ahead spend from a
//              second budget of the same amount (`embedded_ahead`), so that
//              the decoding spends exactly what the length query spends.
//   depth      how many forms have been entered down to the one being read,
//              that one included: each envelope on the way and the form at
//              the bottom (a block stream, or a base envelope with its unit
//              streams) is one level; a form that would go deeper than
//              MAX_NESTING is refused.
//   room       the most bytes the form being read may restore to.
//   base_ok    whether a base envelope may stand here: at the top of the
//              input and in the plain data of deflate envelopes around it (a
//              base envelope there restores with its base); anywhere else
//              every restore refuses it.
//
// A budget is spent from any number of threads (the units of a records
// envelope are restored by workers), and whether it runs out depends only on
// the sum of what is spent, never on the order.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "error.h"

namespace vorl {

inline constexpr uint64_t QUERY_BYTES_PER_INPUT_BYTE = 4;
inline constexpr uint64_t QUERY_BASE_BYTES = 262144;
inline constexpr unsigned MAX_NESTING = 16;

// Decoded bytes that one call may still spend. Once a spend fails the budget
// stays over: no later spend succeeds, so every reader after the first one
// stopped stops too.
class ReadBudget {
 public:
  // The budget of a call on an input of `input_len` bytes.
  explicit ReadBudget(size_t input_len)
      : allowance_(QUERY_BASE_BYTES + QUERY_BYTES_PER_INPUT_BYTE * uint64_t(input_len)) {}
  ReadBudget(const ReadBudget&) = delete;
  ReadBudget& operator=(const ReadBudget&) = delete;

  // Pays for `bytes` about to be decoded; false, leaving the budget over,
  // when that would pass the allowance (the bytes are then not decoded).
  bool spend(uint64_t bytes) {
    if (over_.load(std::memory_order_relaxed)) return false;
    const uint64_t before = spent_.fetch_add(bytes, std::memory_order_relaxed);
    if (bytes > allowance_ || before > allowance_ - bytes) {
      over_.store(true, std::memory_order_relaxed);
      return false;
    }
    return true;
  }
  bool over() const { return over_.load(std::memory_order_relaxed); }
  uint64_t allowance() const { return allowance_; }
  // What was paid for, and asked for past the allowance.
  uint64_t spent() const { return spent_.load(std::memory_order_relaxed); }

 private:
  const uint64_t allowance_;
  std::atomic<uint64_t> spent_{0};
  std::atomic<bool> over_{false};
};

struct ReadContext {
  ReadBudget* query = nullptr;     // a length query's budget; none in a restore
  ReadBudget* embedded = nullptr;  // the call's budget for embedded envelopes' recipes
  ReadBudget* embedded_ahead = nullptr;  // a restore's, for the lengths it tells ahead
  unsigned depth = 0;
  uint64_t room = UINT64_MAX;
  bool base_ok = true;

  // Whether the query stopped checking: its budget ran out.
  bool over_budget() const { return query != nullptr && query->over(); }

  // The context of a form one envelope deeper, with the room it may fill:
  // the one nesting guard, refusing past MAX_NESTING.
  Result<ReadContext> inside(uint64_t inner_room) const {
    if (depth >= MAX_NESTING) return CodecError::corrupted("envelopes nested too deeply");
    ReadContext c = *this;
    ++c.depth;
    c.room = inner_room;
    return c;
  }
  ReadContext with_room(uint64_t r) const {
    ReadContext c = *this;
    c.room = r;
    return c;
  }
};

// A restore call's budgets and context: the budget for embedded envelopes
// set by the call's input, no query budget.
struct RestoreCall {
  explicit RestoreCall(size_t input_len, uint64_t room = UINT64_MAX) : embedded(input_len), ahead(input_len) {
    ctx.embedded = &embedded;
    ctx.embedded_ahead = &ahead;
    ctx.room = room;
  }
  RestoreCall(const RestoreCall&) = delete;
  RestoreCall& operator=(const RestoreCall&) = delete;
  ReadBudget embedded;
  ReadBudget ahead;
  ReadContext ctx;
};

// A length query's budgets and context.
struct QueryCall {
  explicit QueryCall(size_t input_len) : query(input_len), embedded(input_len) {
    ctx.query = &query;
    ctx.embedded = &embedded;
  }
  QueryCall(const QueryCall&) = delete;
  QueryCall& operator=(const QueryCall&) = delete;
  ReadBudget query;
  ReadBudget embedded;
  ReadContext ctx;
};

}  // namespace vorl
