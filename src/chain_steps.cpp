#include "chain_steps.h"

#include <atomic>

namespace vorl {

namespace {
std::atomic<uint64_t> TOTAL{0};
}  // namespace

void ChainSteps::add_to_total() {
  if (n_ != 0) TOTAL.fetch_add(n_, std::memory_order_relaxed);
  n_ = 0;
}

uint64_t chain_steps_for_test() { return TOTAL.load(std::memory_order_relaxed); }

}  // namespace vorl
