// Which positions of a match the modelled encoder puts into its hash chains.
#pragma once

#include <cstdint>
#include <span>

#include "trevane/deflate/deflate_token.h"

namespace vorl::trevane {

struct DictionaryAddPolicy {
  enum class Kind : uint16_t {
    AllPositions = 0,          // every position of every match
    FirstBeyond = 1,           // all when the match is at most `limit` long, else the first
    EndsBeyond = 2,            // all when at most `limit` long, else the first and the last
    FirstOutsidePageTail = 3,  // the first; nothing in the last 3 bytes of a 4 KiB page
    FirstAndWindowEdge = 4,    // the first; the last too when the match crosses 32506 mod 32768
  };
  Kind kind = Kind::AllPositions;
  // The length limit of FirstBeyond and EndsBeyond; the other kinds may carry
  // one too, but only these two store it.
  uint16_t limit = 0;

  bool operator==(const DictionaryAddPolicy&) const = default;
};

// Which positions the encoder of these blocks put into its chains, from where
// its references copy: whether any copies from inside an earlier match, from
// a match's last position, or from the tail of a 4 KiB page.
DictionaryAddPolicy estimate_add_policy(std::span<const DeflateTokenBlock> blocks);

}  // namespace vorl::trevane
