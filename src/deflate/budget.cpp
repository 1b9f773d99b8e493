#include "deflate/budget.h"

#include <algorithm>
#include <atomic>

namespace vorl::deflate {

namespace {

std::atomic<uint64_t> FLOOR_CAP{UINT64_MAX};

}  // namespace

uint64_t acceptance_budget(uint64_t input_len) {
  constexpr uint64_t LOW = uint64_t{256} << 20, HIGH = uint64_t{16} << 30;
  return input_len > HIGH / 200 ? HIGH : std::clamp(input_len * 200, LOW, HIGH);
}

void cap_opening_floor_for_test(uint64_t floor) { FLOOR_CAP.store(floor); }

uint64_t opening_budget(uint64_t input_len, OpeningRule rule) {
  rule.floor = std::min(rule.floor, FLOOR_CAP.load(std::memory_order_relaxed));
  const uint64_t accepted = acceptance_budget(input_len);
  if (input_len > (accepted - std::min(accepted, rule.floor)) / std::max<uint64_t>(rule.per_input, 1)) return accepted;
  return std::min(accepted, input_len * rule.per_input + rule.floor);
}

}  // namespace vorl::deflate
