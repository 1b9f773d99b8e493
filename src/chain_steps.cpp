/*
 * Moves a pending count into a process-wide atomic total, then zeroes it.
 */
#include "chain_steps.h"

#include <atomic>

#include "test_hooks.h"

namespace vorl {

void ChainSteps::add_to_total() {
  if (n_ != 0) test_hooks::CHAIN_STEPS.fetch_add(n_, std::memory_order_relaxed);
  n_ = 0;
}

}  // namespace vorl
