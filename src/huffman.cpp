#include "huffman.h"

#include <algorithm>

#include "error.h"

namespace vorl::huffman {

namespace huffman_lengths {

// Two-queue Huffman build over k >= 2 present symbols. Nodes 0..k-1 are the
// leaves in increasing symbol order, k..2k-2 the internal nodes in creation
// order.
//
// Every step joins two nodes of least weight, so internal nodes are created
// in non-decreasing weight order, and a new node (the sum of two weights of
// at least the front's) always weighs more than the front. The run of
// internal nodes sharing the front's weight therefore only shrinks until it
// is used up, and taking "the last of the run" each time takes its members
// from the back: the run is found once and then consumed as a stack.
struct Builder {
  uint64_t weight[511];
  uint16_t parent[511];
  uint16_t leaf_queue[256];  // leaves by increasing weight, ties by decreasing symbol
  size_t leaf_head = 0, leaf_count = 0;
  uint16_t internal_queue[256];
  size_t internal_head = 0, internal_tail = 0;
  // The front run being consumed: its untaken members are
  // internal_queue[internal_head, run_top), and run_end is where it ended.
  size_t run_top = 0, run_end = 0;

  // Takes the next node: a leaf when the internal queue is empty or the next
  // leaf weighs strictly less than the internal front; otherwise, of the run
  // of internal nodes that share the front's weight, the last one (the others
  // keep their places and order).
  uint16_t take() {
    bool leaves_left = leaf_head < leaf_count;
    if (internal_head == internal_tail ||
        (leaves_left && weight[leaf_queue[leaf_head]] < weight[internal_queue[internal_head]])) {
      if (!leaves_left) fatal("huffman: queues exhausted");
      return leaf_queue[leaf_head++];
    }
    if (run_top == internal_head) {  // no run under way: find the front run
      const uint64_t w = weight[internal_queue[internal_head]];
      run_end = internal_head + 1;
      while (run_end < internal_tail && weight[internal_queue[run_end]] == w) ++run_end;
      run_top = run_end;
    }
    const uint16_t node = internal_queue[--run_top];
    if (run_top == internal_head) internal_head = run_top = run_end;
    return node;
  }
};

}  // namespace huffman_lengths

namespace package_merge {

// Adds one to the length of every leaf inside the first `selected` items of
// list `level`, following packages down to list 0. The packages among a prefix
// of a list are a prefix of its packages, and package j is made of items 2j and
// 2j+1 of the list below, so the items they cover are again a prefix.
static void count(const std::vector<Item>* lists, unsigned level, size_t selected, Lengths& len) {
  for (;;) {
    size_t packages = 0;
    for (size_t i = 0; i < selected; ++i) {
      const Item& it = lists[level][i];
      if (it.symbol == PACKAGE) {
        ++packages;
      } else {
        ++len[it.symbol];
      }
    }
    if (level == 0 || packages == 0) return;
    --level;
    selected = 2 * packages;
  }
}

Lengths lengths(const Frequencies& freq, unsigned limit) {
  std::vector<Item> leaves;
  for (unsigned s = 0; s < 256; ++s)
    if (freq[s] > 0) leaves.push_back(Item{freq[s], static_cast<uint16_t>(s), 0, 0});
  size_t k = leaves.size();
  if (k < 2 || limit == 0 || limit > 16) fatal("package merge: arguments");
  std::stable_sort(leaves.begin(), leaves.end(), [](const Item& a, const Item& b) { return a.weight < b.weight; });

  std::vector<Item> lists[16];
  lists[0] = leaves;
  for (unsigned level = 1; level < limit; ++level) {
    const std::vector<Item>& prev = lists[level - 1];
    std::vector<Item>& cur = lists[level];
    cur.reserve(leaves.size() + prev.size() / 2);
    size_t li = 0, pj = 0, npk = prev.size() / 2;
    while (li < leaves.size() || pj < npk) {
      if (pj < npk) {
        uint64_t pw = prev[2 * pj].weight + prev[2 * pj + 1].weight;
        if (li < leaves.size() && leaves[li].weight <= pw) {
          cur.push_back(leaves[li++]);
        } else {
          cur.push_back(Item{pw, PACKAGE, static_cast<uint16_t>(2 * pj), static_cast<uint16_t>(2 * pj + 1)});
          ++pj;
        }
      } else {
        cur.push_back(leaves[li++]);
      }
    }
  }
  Lengths len{};
  size_t selected = 2 * k - 2;
  if (selected > lists[limit - 1].size()) fatal("package merge: too few items");
  count(lists, limit - 1, selected, len);
  return len;
}

}  // namespace package_merge

// Weights below this are sorted by counting.
constexpr size_t SMALL_WEIGHTS = 1024;

Lengths build_lengths(const Frequencies& freq) {
  Lengths len{};
  huffman_lengths::Builder b;
  size_t k = 0;
  for (unsigned s = 0; s < 256; ++s) {
    if (freq[s] > 0) {
      b.weight[k] = freq[s];
      b.leaf_queue[k] = static_cast<uint16_t>(k);
      ++k;
    }
  }
  uint16_t symbol_of[256];
  for (unsigned s = 0, i = 0; s < 256; ++s)
    if (freq[s] > 0) symbol_of[i++] = static_cast<uint16_t>(s);
  if (k == 0) return len;
  if (k == 1) {
    len[symbol_of[0]] = 1;
    return len;
  }
  // Leaf order: increasing weight, equal weights by decreasing symbol (a total
  // order, so any sort gives the same queue). Weights below 2^56 sort as one
  // key each, the weight above the complement of the leaf's index.
  uint64_t heaviest = 0;
  for (size_t i = 0; i < k; ++i) heaviest = std::max(heaviest, b.weight[i]);
  if (heaviest < SMALL_WEIGHTS) {
    // Short blocks: a counting sort by weight, each weight's leaves placed
    // from the highest index down.
    uint16_t start[SMALL_WEIGHTS + 1] = {};
    for (size_t i = 0; i < k; ++i) ++start[b.weight[i] + 1];
    for (size_t w = 1; w <= heaviest + 1; ++w) start[w] += start[w - 1];
    for (size_t i = k; i-- > 0;) b.leaf_queue[start[b.weight[i]]++] = static_cast<uint16_t>(i);
  } else if (heaviest < (uint64_t(1) << 56)) {
    uint64_t key[256];
    for (size_t i = 0; i < k; ++i) key[i] = b.weight[i] << 8 | (255 - i);
    std::sort(key, key + k);
    for (size_t i = 0; i < k; ++i) b.leaf_queue[i] = static_cast<uint16_t>(255 - (key[i] & 255));
  } else {
    std::sort(b.leaf_queue, b.leaf_queue + k, [&](uint16_t x, uint16_t y) {
      if (b.weight[x] != b.weight[y]) return b.weight[x] < b.weight[y];
      return x > y;
    });
  }
  b.leaf_count = k;
  for (size_t i = 0; i + 1 < k; ++i) {
    uint16_t first = b.take();
    uint16_t second = b.take();
    uint16_t node = static_cast<uint16_t>(k + i);
    b.weight[node] = b.weight[first] + b.weight[second];
    b.parent[first] = node;
    b.parent[second] = node;
    b.internal_queue[b.internal_tail++] = node;
  }
  // Depths: the root (last node) is at 0; parents are created after their
  // children, so one pass from the root down fills every depth.
  uint8_t depth[511];
  size_t root = 2 * k - 2;
  depth[root] = 0;
  unsigned max_depth = 0;
  for (size_t n = root; n-- > 0;) {
    unsigned d = depth[b.parent[n]] + 1u;
    depth[n] = static_cast<uint8_t>(std::min(d, 255u));
    max_depth = std::max(max_depth, d);
  }
  if (max_depth <= MAX_CODE_LEN) {
    for (size_t i = 0; i < k; ++i) len[symbol_of[i]] = depth[i];
    return len;
  }
  return package_merge::lengths(freq, MAX_CODE_LEN);
}

CanonicalCodes build_codes(const Lengths& lengths) {
  uint32_t count[MAX_CODE_LEN + 1] = {};
  for (uint8_t l : lengths) {
    if (l > MAX_CODE_LEN) fatal("huffman: code length above 11");
    ++count[l];
  }
  count[0] = 0;
  uint32_t next[MAX_CODE_LEN + 2] = {};
  uint32_t code = 0;
  for (unsigned l = 1; l <= MAX_CODE_LEN; ++l) {
    next[l] = code;
    code = (code + count[l]) << 1;
  }
  CanonicalCodes codes{};
  for (unsigned s = 0; s < 256; ++s) {
    unsigned l = lengths[s];
    codes[s] = l ? static_cast<uint16_t>(next[l]++) : 0;
  }
  return codes;
}

size_t pack_lengths_v8(const Lengths& lengths, std::vector<uint8_t>& out) {
  uint8_t nibbles[512];
  size_t n = 0;
  for (size_t s = 0; s < 256;) {
    if (lengths[s] != 0) {
      nibbles[n++] = lengths[s] & 0x0F;
      ++s;
      continue;
    }
    size_t run = 0;
    while (s + run < 256 && lengths[s + run] == 0 && run < 16) ++run;
    nibbles[n++] = 0;
    nibbles[n++] = static_cast<uint8_t>(run - 1);
    s += run;
  }
  size_t bytes = (n + 1) / 2;
  for (size_t i = 0; i < bytes; ++i) {
    uint8_t lo = nibbles[2 * i];
    uint8_t hi = 2 * i + 1 < n ? nibbles[2 * i + 1] : 0;
    out.push_back(static_cast<uint8_t>(lo | hi << 4));
  }
  return bytes;
}

std::optional<Unpacked> unpack_lengths_v8(std::span<const uint8_t> bytes) {
  Unpacked u;
  const size_t avail = bytes.size() * 2;
  size_t k = 0;
  auto nibble = [&](size_t i) -> uint8_t { return (i & 1) ? bytes[i >> 1] >> 4 : bytes[i >> 1] & 0x0F; };
  size_t s = 0;
  while (s < 256) {
    if (k >= avail) return std::nullopt;
    uint8_t v = nibble(k++);
    if (v != 0) {
      u.lengths[s++] = v;
      continue;
    }
    if (k >= avail) return std::nullopt;
    size_t run = size_t(nibble(k++)) + 1;
    if (run > 256 - s) return std::nullopt;
    s += run;  // lengths are already zero
  }
  u.size = (k + 1) / 2;
  return u;
}

}  // namespace vorl::huffman
