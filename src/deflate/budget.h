// What one opening of a container may decode: the rules every opening takes
// its budget from (the levels' container preambles, the store's puts, the
// base a delta is coded against and the delta's target), and the readers'
// acceptance, which every rule stays within so that a reader accepts what
// any writer decoded. docs/cost-model.md ("Compression") gives the figures
// and why.
#pragma once

#include <cstdint>

namespace vorl::deflate {

// Decoded bytes an opening accepts as the restore side reads its forms: 200
// times the input's length, at least 256 MiB (the least a single stream of
// any length may inflate to), at most 16 GiB. A base that a delta was coded
// against is opened under it on both sides, so that the plain data a
// delta's writer saw is what its reader sees.
uint64_t acceptance_budget(uint64_t input_len);

// The compress side's rule for what one opening may decode: `per_input`
// plain bytes (deflate streams weighed with their tokens) an input byte plus
// `floor`, never more than the acceptance budget. The opening holds its
// plain data whole and the level codes it, so memory and work grow with what
// it decodes; the rule keeps both a fixed multiple of the input.
struct OpeningRule {
  uint64_t per_input;
  uint64_t floor;
};
// Max and max_long code plain data at tens of MB/s or more: 128 MiB is a few
// seconds. Ultra codes about 4 MB/s of text and cold about 1 MB/s: their
// floors keep an opening of a small input near ten seconds.
inline constexpr OpeningRule OPEN_AT_MAX{2, uint64_t{128} << 20};
inline constexpr OpeningRule OPEN_AT_ULTRA{2, uint64_t{32} << 20};
inline constexpr OpeningRule OPEN_AT_COLD{2, uint64_t{8} << 20};
// The base a delta is coded against and the delta's target are opened under
// this rule at every level: a delta's form depends on what its base opened
// into, so the rule stays as the first writers of deltas had it.
inline constexpr OpeningRule OPEN_FOR_DELTA{2, uint64_t{128} << 20};

// min(per_input x input + floor, acceptance_budget(input)).
uint64_t opening_budget(uint64_t input_len, OpeningRule rule);

// Test hook: caps every rule's floor at `floor` bytes from now on in this
// process, so that tests reach the budget's end with small inputs.
void cap_opening_floor_for_test(uint64_t floor);

}  // namespace vorl::deflate
