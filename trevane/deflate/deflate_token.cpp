/*
 * Produces the code lengths of Huffman blocks, either the constant fixed set or the set a dynamic
 * header describes by its run codes, and renders references as debug text.
 */
#include "trevane/deflate/deflate_token.h"

namespace vorl::trevane {

std::string DeflateTokenReference::debug() const {
  return "DeflateTokenReference { len: " + std::to_string(length()) + ", dist: " + std::to_string(dist) + " }";
}

void HuffmanOriginalEncoding::get_fixed_distance_lengths(std::vector<uint8_t>& literal_lengths,
                                                         std::vector<uint8_t>& distance_lengths) {
  // Both sets fill their code space exactly, as calculate_huffman_code_tree demands: 152 codes of
  // 8 bits, 112 of 9 and 24 of 7 give 152/256 + 112/512 + 24/128 = 1, and 32 distances of 5 bits
  // give 32/32.
  literal_lengths.assign(288, 8);
  for (size_t i = 144; i < 256; ++i) literal_lengths[i] = 9;
  for (size_t i = 256; i < 280; ++i) literal_lengths[i] = 7;
  distance_lengths.assign(32, 5);
}

void HuffmanOriginalEncoding::get_literal_distance_lengths(std::vector<uint8_t>& literal_lengths,
                                                           std::vector<uint8_t>& distance_lengths) const {
  std::vector<uint8_t> all;
  all.reserve(num_literals + num_distances + 138);
  uint8_t previous = 0;
  for (const RunCode& rc : run_codes) {
    switch (rc.type) {
      case TreeCodeType::Length:
        all.push_back(rc.value);
        previous = rc.value;
        break;
      case TreeCodeType::Repeat:
        all.insert(all.end(), rc.value, previous);
        break;
      case TreeCodeType::ZeroRun:
      case TreeCodeType::LongZeroRun:
        all.insert(all.end(), rc.value, uint8_t{0});
        break;
    }
  }
  // The reader guarantees the exact count; anything else is padded or cut so
  // that callers always get the sizes the header names.
  all.resize(size_t{num_literals} + num_distances, 0);
  // The cut comes after the expansion because one run may span both tables: with 257 literals and
  // 255 lengths so far, a ZeroRun of 5 fills literals 255 and 256 and distances 0 to 2.
  literal_lengths.assign(all.begin(), all.begin() + num_literals);
  distance_lengths.assign(all.begin() + num_literals, all.end());
}

}  // namespace vorl::trevane
