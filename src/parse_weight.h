// What a deflate stream's parse weighs against the limit of an opening on the
// compress side, shared by every parser an opening uses (reflate's and
// trevane's), so that whether a stream fits a limit does not depend on the
// parser that reads it.
#pragma once

#include <algorithm>
#include <cstdint>

namespace vorl {

// What a stream's tokens may weigh, once halved, before they count: the
// tokens of a stream are held only while it opens, like a worker's scratch,
// and an opening holds few streams' tokens at once (its side-by-side leases
// take an eighth of its budget each), so a container of many small streams
// is not charged for tokens that were never held together.
inline constexpr uint64_t TOKEN_SCRATCH = uint64_t{8} << 20;

// A stream of `plain` plain bytes in `blocks` blocks of `tokens` tokens in
// all, each block weighing `block_weight` bytes and each token
// `token_weight`: the larger of its plain data with its blocks, and half of
// that with its tokens less TOKEN_SCRATCH. The opening keeps the plain data
// to the end of the call, but holds a stream's tokens only while that stream
// opens; the budget is charged each stream's weight, so what an opening
// holds at any time stays within twice its budget (the factor that the plain
// data's coding takes after it anyway) and twice TOKEN_SCRATCH for each
// stream open at once. The weight grows with each count: a parser that looks
// at it now and then stops at the same streams as one that looks at it after
// every token.
inline uint64_t parse_weight(uint64_t plain, uint64_t blocks, uint64_t tokens, uint64_t block_weight,
                             uint64_t token_weight) {
  const uint64_t kept = plain + block_weight * blocks;
  const uint64_t half = (kept + token_weight * tokens + 1) / 2;
  return std::max(kept, half - std::min(half, TOKEN_SCRATCH));
}

}  // namespace vorl
