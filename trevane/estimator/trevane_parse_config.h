// How the modelled encoder chooses between matches.
#pragma once

#include <cstdint>

namespace vorl::trevane {

struct MatchingType {
  enum class Kind : uint16_t { Greedy = 0, Lazy = 1 };
  Kind kind = Kind::Greedy;
  uint16_t good_length = 0;  // Lazy only
  uint16_t max_lazy = 0;     // Lazy only

  static MatchingType greedy() { return {}; }
  static MatchingType lazy(uint16_t good_length, uint16_t max_lazy) { return {Kind::Lazy, good_length, max_lazy}; }
  bool operator==(const MatchingType&) const = default;
};

}  // namespace vorl::trevane
