/*
 * Turns an input's length into the most an opening may decode, feeding one capped linear term into
 * the next so that the tightest of three bounds wins.
 */
#include "deflate/budget.h"

#include <algorithm>
#include <atomic>

#include "test_hooks.h"

namespace vorl::deflate {

namespace {

// min(per_input x input + floor, `most`), without overflow.
uint64_t at_most(uint64_t input_len, uint64_t per_input, uint64_t floor, uint64_t most) {
  // Dividing the room under `most`, rather than multiplying first, keeps the product below from
  // wrapping.
  if (input_len > (most - std::min(most, floor)) / std::max<uint64_t>(per_input, 1)) return most;
  return std::min(most, input_len * per_input + floor);
}

}  // namespace

uint64_t acceptance_budget(uint64_t input_len) {
  constexpr uint64_t LOW = uint64_t{256} << 20, HIGH = uint64_t{16} << 30;
  // A 1 MiB input gives 200 MiB, raised to LOW.
  return input_len > HIGH / 200 ? HIGH : std::clamp(input_len * 200, LOW, HIGH);
}

uint64_t opening_budget(uint64_t input_len, OpeningRule rule) {
  const uint64_t room = std::min(rule.room, test_hooks::ROOM_CAP.load(std::memory_order_relaxed));
  const uint64_t held = at_most(input_len, 2, room, acceptance_budget(input_len));
  return at_most(input_len, rule.per_input, std::min(rule.floor, test_hooks::FLOOR_CAP.load(std::memory_order_relaxed)), held);
}

}  // namespace vorl::deflate
