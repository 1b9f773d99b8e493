/*
 * Turns symbol frequencies into length-limited Huffman code lengths. Used symbols become leaves in
 * a min-heap, whose two smallest nodes are merged until a single root remains. Each node taken out
 * is appended to a finished list, which serves as the tree's storage for count_recursive and as
 * the order in which lengths are reassigned if some exceed the limit.
 */
#include "trevane/deflate/huffman_calc.h"

#include <algorithm>

#include "error.h"

namespace vorl::trevane::huffman_calc {

namespace calc_zlib {

namespace {

// a comes before b: smaller frequency, or equal frequency and depth not greater.
inline bool smaller(const HuffTreeNode& a, const HuffTreeNode& b) {
  // The <= makes the first argument win a full tie. In pqdownheap this picks the right child over
  // an equal left one, and lets the sinking node stop above an equal child; changing either alters
  // the resulting lengths.
  return a.freq < b.freq || (a.freq == b.freq && a.depth <= b.depth);
}

// Gives every leaf under `root` its distance from the top, starting with
// `depth` at root. Recursion down the first child, a loop down the second.
void count_recursive(const std::vector<HuffTreeNode>& nodes, uint32_t root, uint32_t depth,
                     std::vector<uint8_t>& lengths) {
  uint32_t at = root;
  for (;;) {
    const HuffTreeNode& n = nodes[at];
    if (n.is_leaf()) {
      lengths[n.symbol] = static_cast<uint8_t>(std::min<uint32_t>(depth, 255));
      return;
    }
    ++depth;
    count_recursive(nodes, n.left, depth, lengths);
    at = n.right;
  }
}

}  // namespace

void pqdownheap(HuffTreeNode* heap, uint32_t n, uint32_t k) {
  const HuffTreeNode v = heap[k];
  uint32_t j = 2 * k + 1;
  while (j < n) {
    if (j + 1 < n && smaller(heap[j + 1], heap[j])) ++j;
    if (smaller(v, heap[j])) break;
    heap[k] = heap[j];
    k = j;
    j = 2 * k + 1;
  }
  heap[k] = v;
}

}  // namespace calc_zlib

using calc_zlib::HuffTreeNode;

std::vector<uint8_t> calc_bit_lengths(std::span<const uint16_t> frequencies, uint32_t max_bits) {
  std::vector<HuffTreeNode> heap;
  uint32_t max_code = 0;
  for (uint32_t i = 0; i < frequencies.size(); ++i) {
    if (frequencies[i] == 0) continue;
    HuffTreeNode leaf;
    leaf.symbol = i;
    leaf.freq = frequencies[i];
    heap.push_back(leaf);
    max_code = i;
  }
  std::vector<uint8_t> lengths(size_t{max_code} + 1, 0);
  // A tree needs two leaves, so a second code of length 1 is added. If only symbol 5 is used,
  // entries 0 and 5 become 1; with no used symbol at all the result is [1, 1].
  if (heap.size() < 2) {
    lengths[max_code] = 1;
    if (max_code != 0)
      lengths[0] = 1;
    else
      lengths.push_back(1);
    return lengths;
  }

  uint32_t n = static_cast<uint32_t>(heap.size());
  // Sifting starts at the last parent, n / 2 - 1, and ends at the root, so both subtrees are
  // already heaps when a node is sifted.
  for (uint32_t k = n / 2; k-- > 0;) calc_zlib::pqdownheap(heap.data(), n, k);

  std::vector<HuffTreeNode> finished;
  finished.reserve(2 * size_t{n});
  for (;;) {
    const HuffTreeNode a = heap[0];
    heap[0] = heap[n - 1];
    --n;
    calc_zlib::pqdownheap(heap.data(), n, 0);
    const HuffTreeNode b = heap[0];
    const uint32_t t = static_cast<uint32_t>(finished.size());
    finished.push_back(a);
    finished.push_back(b);
    HuffTreeNode node;
    node.freq = a.freq + b.freq;
    node.depth = std::max(a.depth, b.depth) + 1;
    // The children are the two entries just appended, b as left and a as right. A parent is
    // appended only after them, when it leaves the heap itself or, for the root, at the end, so
    // the root is the last entry.
    node.left = t + 1;
    node.right = t;
    if (n == 1) {
      finished.push_back(node);
      break;
    }
    heap[0] = node;
    calc_zlib::pqdownheap(heap.data(), n, 0);
  }

  calc_zlib::count_recursive(finished, static_cast<uint32_t>(finished.size() - 1), 0, lengths);

  // Over-long codes: shorten the deepest leaves, zlib's way.
  if (max_bits == 0 || max_bits > 31) fatal("calc_bit_lengths: max_bits out of range");
  int32_t length_counts[32] = {};
  uint32_t overflow = 0;
  for (uint8_t l : lengths) {
    if (l > max_bits) ++overflow;
    length_counts[std::min<uint32_t>(l, max_bits)]++;
  }
  if (overflow == 0) return lengths;
  auto lower = [&](uint32_t bits) {
    while (length_counts[bits] == 0) {
      if (bits == 0) fatal("calc_bit_lengths: no length left to hand out");
      --bits;
    }
    return bits;
  };
  // Each round moves one leaf from the longest occupied length below the limit down a level and
  // pairs it with an over-long leaf, so the number of leaves is kept. With limit 3 and depths 1,
  // 2, 3, 4, 4, the counts 1, 1, 3 become 1, 0, 4.
  while (overflow > 0) {
    const uint32_t bits = lower(max_bits - 1);
    length_counts[bits]--;
    length_counts[bits + 1] += 2;
    length_counts[max_bits]--;
    overflow = overflow >= 2 ? overflow - 2 : 0;
  }
  uint32_t bits = max_bits;
  // Leaves that left the heap first have the lowest frequencies, so they take the longest lengths;
  // bits only falls. In the example above the first four leaves get 3 and the last gets 1.
  for (const HuffTreeNode& node : finished) {
    if (!node.is_leaf()) continue;
    bits = lower(bits);
    lengths[node.symbol] = static_cast<uint8_t>(bits);
    length_counts[bits]--;
  }
  return lengths;
}

}  // namespace vorl::trevane::huffman_calc
