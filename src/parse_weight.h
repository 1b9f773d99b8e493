// What a deflate stream's parse weighs against the limit of an opening on the
// compress side, shared by every parser an opening uses (reflate's and
// trevane's), so that whether a stream fits a limit does not depend on the
// parser that reads it.
#pragma once

#include <algorithm>
#include <cstdint>

namespace vorl {

// A stream of `plain` plain bytes in `blocks` blocks of `tokens` tokens in
// all, each block weighing `block_weight` bytes and each token
// `token_weight`: the larger of its plain data with its blocks, and half of
// that with its tokens. The opening keeps the plain data to the end of the
// call, but holds a stream's tokens only while that stream opens; the budget
// is charged each stream's weight, so what an opening holds at any time
// stays within twice its budget, the factor that the plain data's coding
// takes after it anyway. The weight grows with each count: a parser that
// looks at it now and then stops at the same streams as one that looks at it
// after every token.
inline uint64_t parse_weight(uint64_t plain, uint64_t blocks, uint64_t tokens, uint64_t block_weight,
                             uint64_t token_weight) {
  const uint64_t kept = plain + block_weight * blocks;
  return std::max(kept, (kept + token_weight * tokens + 1) / 2);
}

}  // namespace vorl
