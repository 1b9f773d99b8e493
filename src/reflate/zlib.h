// The zlib model of the re-encoder: the bit models of one group's residual.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "reflate/coder.h"

namespace vorl::reflate::zlib {

// Every bit model of one group's residual, created fresh for each group on
// both sides so that groups are independent. The initial values are part of
// the stored format.
struct Models {
  Models();

  std::array<coder::Bit, 2> hit;       // by predicted kind (0 literal, 1 match): the token was predicted
  std::array<coder::Bit, 2> is_match;  // by predicted kind, after a miss: the token is a match
  coder::Bit same_length;
  coder::Bit same_distance;
  coder::Bit by_hops;        // a distance sent as a hash-chain hop count
  coder::Bit final_flag;     // the final flag is set exactly when the block ends at the plain end
  coder::Bit stored;
  coder::Bit full_count;     // the block holds the predicted number of tokens
  coder::Bit block_type;     // the type is zlib's choice; after a 0, the type (1 dynamic)
  coder::Bit same_header;    // the dynamic header is the predicted one
  coder::CountModel hops;
  coder::CountModel stored_length;
  coder::CountModel token_count;
  coder::CountModel header_length;
  std::vector<coder::Bit> length_tree;    // 9 levels: length - 3
  std::vector<coder::Bit> distance_tree;  // 16 levels: distance - 1
  std::vector<coder::Bit> header_tree;    // 8 levels: header bytes; 3 levels: bits used in the last
};

inline Models::Models()
    : hit{coder::Bit{65000, 4}, coder::Bit{65000, 4}},
      final_flag{65000, 4},
      stored{536, 4},
      full_count{65000, 4},
      block_type{65000, 4},
      same_header{65000, 4},
      length_tree(512),
      distance_tree(65536),
      header_tree(256) {}

}  // namespace vorl::reflate::zlib
