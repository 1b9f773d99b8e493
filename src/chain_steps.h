// The candidates the re-creators' match-finder models visit on their hash
// chains. Each model counts its own steps (a plain member, no shared write on
// the walk) and adds them to a process-wide total when it goes, so that tests
// can hold the search an opening made to a bound.
#pragma once

#include <cstdint>

namespace vorl {

class ChainSteps {
 public:
  ChainSteps() = default;
  // A copy counts its own walks from nought; a move takes the count along.
  ChainSteps(const ChainSteps&) {}
  ChainSteps(ChainSteps&& other) noexcept : n_(other.n_) { other.n_ = 0; }
  ChainSteps& operator=(const ChainSteps&) { return *this; }
  ChainSteps& operator=(ChainSteps&& other) noexcept {
    if (this != &other) {
      add_to_total();
      n_ = other.n_;
      other.n_ = 0;
    }
    return *this;
  }
  ~ChainSteps() { add_to_total(); }

  void add(uint64_t steps) { n_ += steps; }
  uint64_t count() const { return n_; }

 private:
  void add_to_total();
  uint64_t n_ = 0;
};

// Tests read the steps of every model that has gone since the process
// started (test_hooks.h: CHAIN_STEPS, chain_steps_for_test).

}  // namespace vorl
