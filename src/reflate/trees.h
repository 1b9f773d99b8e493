// zlib's Huffman tree construction, reproduced step for step: the heap with
// its depth tie rule, the length-limit fix-up, the run scan of the code
// lengths and the code-length tree. For the tokens of a block it gives the
// dynamic header zlib would send and the two sizes from which zlib chooses
// between a stored, a fixed and a dynamic block.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "reflate/stream.h"

namespace vorl::reflate::trees {

constexpr size_t HEAP_SIZE = 573;  // 2 x 286 + 1

struct Node {
  uint32_t freq = 0;
  uint16_t len = 0;
  uint16_t parent = 0;
};
using Tree = std::array<Node, HEAP_SIZE>;

// The working state shared by the three trees of one block.
struct Builder {
  std::array<uint16_t, 16> length_counts{};
  uint32_t heap_size = 0;
  uint32_t heap_tail = HEAP_SIZE;
  uint64_t dynamic_bits = 0;  // wrapping: the forced codes dip it below zero for a while
  uint64_t static_bits = 0;
  // Heap entries [1, heap_size] carry their node's order key above the node:
  // (frequency << 8 | depth) << NODE_BITS | node. zlib's order (the lower
  // frequency, at equal frequencies the lower or equal depth) is then the
  // order of the keys, which one compare gives. Entries [heap_tail, HEAP_SIZE)
  // are plain nodes.
  static constexpr unsigned NODE_BITS = 10;
  std::array<uint64_t, HEAP_SIZE> heap{};
  std::array<uint8_t, HEAP_SIZE> depth{};

  // Builds a length-limited tree over `leaves` leaves; the largest symbol
  // with a non-zero frequency (after the rule of at least two codes).
  int build_tree(Tree& nodes, uint32_t leaves, std::span<const uint8_t> fixed_lengths,
                 std::span<const uint8_t> extra, uint32_t base, uint32_t max_length);
  void pqdownheap(uint32_t k);
};

// The prediction for one block.
struct Trees {
  Header header;
  uint64_t dynamic_bits = 0;  // header included, block type bits excluded
  uint64_t static_bits = 0;
};

Trees build(std::span<const Token> tokens);

// Walks lengths 0 to max_code in zlib's run rules, appending the runs and
// adding them to the code-length frequencies.
void runs(std::span<const uint8_t> lengths, int max_code, std::array<uint32_t, 19>& frequencies,
          std::vector<CodeRun>& out);

// zlib's block choice for a compressed block of `plain_size` bytes.
enum class Choice { Stored, Fixed, Dynamic };
Choice choose(const Trees& t, uint64_t plain_size, bool fixed);

}  // namespace vorl::reflate::trees
