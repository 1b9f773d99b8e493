// Huffman codes of deflate blocks: decoding trees for the reader and
// bit-reversed canonical codes for the writer.
//
// A decoding tree keeps its nodes in one array of 16-bit entries: an entry
// below zero is a leaf holding the complement of its symbol (-1 - symbol), an
// entry of zero or more is the index of a pair of entries (the first for a 0
// bit, the second for a 1 bit). The root's pair is the last two entries. The
// nodes are laid out level by level from the longest code up, leaves before
// internal entries and leaves in symbol order, which is exactly the canonical
// code of RFC 1951. A 256-entry table resolves the first 8 bits at once.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "trevane/trevane_error.h"

namespace vorl::trevane {

struct HuffmanLookup {
  uint8_t bits;  // bits walked (1..8)
  int16_t node;  // the entry reached: a leaf, or the pair index to go on from
};

struct HuffmanTree {
  std::vector<int16_t> nodes;  // 2n - 2 entries for n used symbols
  std::array<HuffmanLookup, 256> lookup{};
};

// Builds the tree of a complete code. Fails ("Invalid Huffman code lengths")
// when the slice is empty, a length exceeds 15, or the lengths are
// over-subscribed, incomplete or all zero.
Result<HuffmanTree> calculate_huffman_code_tree(std::span<const uint8_t> lengths);

// The two trees of a Huffman block.
struct HuffmanReader {
  HuffmanTree literal_length;
  HuffmanTree distance;

  // The fixed codes; built once.
  static const HuffmanReader& create_fixed();
};

// Canonical codes for the lengths (RFC 1951 3.2.2), each stored bit-reversed
// over its length so that sending it least significant bit first sends the
// code's most significant bit first; 0 for unused symbols. Over-subscription
// is not tested; a length above 31 is a broken invariant.
std::vector<uint16_t> calc_huffman_codes(std::span<const uint8_t> lengths);

// The codes of one Huffman block, ready for output: literal/length symbols
// 0..286 and distance symbols 0..29.
struct HuffmanWriter {
  std::array<uint16_t, 287> lit_codes{};
  std::array<uint8_t, 287> lit_lengths{};
  std::array<uint16_t, 30> dist_codes{};
  std::array<uint8_t, 30> dist_lengths{};

  // From full length vectors; entries past 287 and 30 are ignored.
  static HuffmanWriter from_lengths(std::span<const uint8_t> literal_lengths,
                                    std::span<const uint8_t> distance_lengths);
  static const HuffmanWriter& start_fixed_huffman_table();
};

}  // namespace vorl::trevane
