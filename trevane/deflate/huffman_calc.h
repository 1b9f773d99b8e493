// Huffman code lengths from symbol frequencies, with a length limit, built
// the way zlib's tree builder builds them.
//
// The lengths only feed predictions of dynamic headers, but those predictions
// decide which corrections a record holds, so every tie and overflow rule
// below is part of the stored format:
// - the heap orders nodes by frequency, then by depth (the smaller first; a
//   node comes before another of equal frequency and equal depth);
// - each round takes the root A out, pairs it with the next root B and puts
//   the new node in B's place;
// - codes longer than the limit are fixed by counting only leaves as
//   overflow and handing the shortened lengths out again in the order the
//   nodes left the heap. Counting leaves only can give an over-subscribed
//   code; as a prediction that costs nothing, so it stays.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace vorl::trevane::huffman_calc {

// Code lengths for `frequencies`, at most `max_bits` long. The result has
// max_code + 1 entries (max_code the last non-zero frequency), except that
// when fewer than two frequencies are non-zero and max_code is 0 it is [1, 1].
std::vector<uint8_t> calc_bit_lengths(std::span<const uint16_t> frequencies, uint32_t max_bits);

namespace calc_zlib {

// A node of the tree: a leaf (children both NONE) or an internal node.
struct HuffTreeNode {
  static constexpr uint32_t NONE = 0xFFFFFFFF;
  uint32_t symbol = NONE;  // leaves only
  uint32_t left = NONE;    // internal nodes: first child's index in the finished list
  uint32_t right = NONE;   // internal nodes: second child's index
  uint32_t freq = 0;
  uint32_t depth = 0;  // tie-break only, not the code length

  bool is_leaf() const { return left == NONE; }
};

// Sifts the node at index k down the min-heap heap[0..n).
void pqdownheap(HuffTreeNode* heap, uint32_t n, uint32_t k);

}  // namespace calc_zlib

}  // namespace vorl::trevane::huffman_calc
