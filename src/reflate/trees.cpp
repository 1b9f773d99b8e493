// zlib's tree builder and header prediction (see trees.h).
#include "reflate/trees.h"

#include <algorithm>

#include "error.h"

namespace vorl::reflate::trees {

namespace {

constexpr std::array<uint8_t, 19> kClExtra = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 3, 7};
constexpr std::array<uint8_t, 30> kFixedDist = {5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5,
                                                5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5};

inline uint64_t& at(std::array<uint64_t, HEAP_SIZE>& a, uint32_t i) {
  if (i >= HEAP_SIZE) fatal("reflate: heap slot out of range");
  return a[i];
}

}  // namespace

// zlib's sift-down. Where two children order equal, zlib takes the left one;
// where the sifted entry orders equal to the smaller child, it stays. The
// slot past the heap holds a key above every entry, so that a last child
// without a sibling needs no test, and the child is picked without a branch.
// The slot is free: the heap and the tail of merged nodes never meet (at most
// 286 leaves and 285 merges in 573 slots).
void Builder::pqdownheap(uint32_t k) {
  uint64_t* const h = heap.data();
  const uint32_t size = heap_size;
  h[size + 1] = ~uint64_t{0};
  const uint64_t v = h[k];
  const uint64_t vk = v >> NODE_BITS;
  uint32_t j = 2 * k;
  while (j <= size) {
    const uint64_t left = h[j], right = h[j + 1];
    const uint64_t take_right = (right >> NODE_BITS) <= (left >> NODE_BITS);
    // A select by mask: the compiler would branch on the ternary, and the
    // branch goes either way as often.
    const uint64_t mask = 0 - take_right;
    const uint64_t c = (right & mask) | (left & ~mask);
    j += static_cast<uint32_t>(take_right);
    if (vk <= (c >> NODE_BITS)) break;
    h[k] = c;
    k = j;
    j *= 2;
  }
  h[k] = v;
}

int Builder::build_tree(Tree& nodes, uint32_t leaves, std::span<const uint8_t> fixed_lengths,
                        std::span<const uint8_t> extra, uint32_t base, uint32_t max_length) {
  // A node's entry: its order key over the node (see heap). A depth is 8
  // bits, zlib's own width; frequencies fit 32 bits.
  const auto entry = [&](uint32_t n) -> uint64_t {
    return (uint64_t{nodes[n].freq} << 8 | depth[n]) << NODE_BITS | n;
  };
  constexpr uint64_t NODE_MASK = (uint64_t{1} << NODE_BITS) - 1;
  static_assert(HEAP_SIZE <= NODE_MASK + 1);
  heap_size = 0;
  heap_tail = HEAP_SIZE;
  int max_code = -1;
  for (uint32_t n = 0; n < leaves; ++n) {
    if (nodes[n].freq != 0) {
      depth[n] = 0;
      at(heap, ++heap_size) = entry(n);
      max_code = static_cast<int>(n);
    } else {
      nodes[n].len = 0;
    }
  }
  // zlib sends at least two codes: a missing one gets frequency 1, which
  // the bit counts do not include.
  while (heap_size < 2) {
    const uint32_t node = max_code < 2 ? static_cast<uint32_t>(++max_code) : 0;
    nodes[node].freq = 1;
    depth[node] = 0;
    at(heap, ++heap_size) = entry(node);
    dynamic_bits -= 1;
    if (!fixed_lengths.empty()) static_bits -= fixed_lengths[node];
  }
  for (uint32_t k = heap_size / 2; k >= 1; --k) pqdownheap(k);

  uint32_t next = leaves;
  do {
    const uint32_t n = static_cast<uint32_t>(heap[1] & NODE_MASK);
    heap[1] = heap[heap_size--];
    pqdownheap(1);
    const uint32_t m = static_cast<uint32_t>(heap[1] & NODE_MASK);
    at(heap, --heap_tail) = n;
    at(heap, --heap_tail) = m;
    if (next >= HEAP_SIZE) fatal("reflate: tree node out of range");
    nodes[next].freq = nodes[n].freq + nodes[m].freq;
    depth[next] = static_cast<uint8_t>(std::max(depth[n], depth[m]) + 1);
    nodes[n].parent = nodes[m].parent = static_cast<uint16_t>(next);
    heap[1] = entry(next);
    pqdownheap(1);
    ++next;
  } while (heap_size >= 2);
  at(heap, --heap_tail) = heap[1] & NODE_MASK;

  // Lengths from the parents' lengths, counting the leaves that pass the limit.
  length_counts.fill(0);
  nodes[heap[heap_tail]].len = 0;
  uint32_t overflow = 0;
  for (uint32_t h = heap_tail + 1; h < HEAP_SIZE; ++h) {
    const uint32_t n = static_cast<uint32_t>(heap[h]);
    uint32_t bits = nodes[nodes[n].parent].len + 1u;
    if (bits > max_length) {
      bits = max_length;
      ++overflow;
    }
    nodes[n].len = static_cast<uint16_t>(bits);
    if (static_cast<int>(n) > max_code) continue;
    ++length_counts[bits];
    const uint32_t xbits = n >= base ? extra[n - base] : 0;
    dynamic_bits += uint64_t{nodes[n].freq} * (bits + xbits);
    if (!fixed_lengths.empty()) static_bits += uint64_t{nodes[n].freq} * (fixed_lengths[n] + xbits);
  }
  if (overflow == 0) return max_code;

  // zlib's fix-up: move leaves from the deepest level up until the counts fit
  // the limit, then give the lengths back in frequency order.
  do {
    uint32_t bits = max_length - 1;
    while (length_counts[bits] == 0) --bits;
    --length_counts[bits];
    length_counts[bits + 1] += 2;
    --length_counts[max_length];
    overflow -= 2;
  } while (overflow > 0 && overflow < HEAP_SIZE);  // overflow is even, so it reaches 0; the bound guards wrapping
  uint32_t h = HEAP_SIZE;
  for (uint32_t bits = max_length; bits != 0; --bits) {
    uint32_t n = length_counts[bits];
    while (n != 0) {
      const uint32_t m = static_cast<uint32_t>(at(heap, --h));
      if (static_cast<int>(m) > max_code) continue;
      if (nodes[m].len != bits) {
        dynamic_bits += (uint64_t{bits} - nodes[m].len) * nodes[m].freq;
        nodes[m].len = static_cast<uint16_t>(bits);
      }
      --n;
    }
  }
  return max_code;
}

void runs(std::span<const uint8_t> lengths, int max_code, std::array<uint32_t, 19>& freq,
          std::vector<CodeRun>& out) {
  int prev = -1;
  int next = lengths[0];
  uint32_t count = 0, max_count = 7, min_count = 4;
  if (next == 0) max_count = 138, min_count = 3;
  // Each run sent counts once in its symbol's frequency.
  auto put = [&](unsigned symbol, uint32_t extra) {
    ++freq[symbol];
    out.push_back({static_cast<uint8_t>(symbol), static_cast<uint8_t>(extra)});
  };
  for (int i = 0; i <= max_code; ++i) {
    const int cur = next;
    next = i + 1 <= max_code ? lengths[i + 1] : -1;
    if (++count < max_count && cur == next) continue;
    if (count < min_count) {
      for (uint32_t k = 0; k < count; ++k) put(cur, 0);
    } else if (cur != 0) {
      if (cur != prev) {
        put(cur, 0);
        --count;
      }
      put(16, count - 3);
    } else if (count <= 10) {
      put(17, count - 3);
    } else {
      put(18, count - 11);
    }
    count = 0;
    prev = cur;
    if (next == 0) max_count = 138, min_count = 3;
    else if (cur == next) max_count = 6, min_count = 3;
    else max_count = 7, min_count = 4;
  }
}

Trees build(std::span<const Token> tokens) {
  Tree lit{}, dist{}, cl{};
  lit[256].freq = 1;
  for (const Token& t : tokens) {
    if (!t.is_match) {
      ++lit[t.literal].freq;
      continue;
    }
    if (t.length > 259 || t.length < 3 || t.distance == 0 || t.distance > 32768)
      fatal("reflate: token outside deflate's range");
    ++lit[t.length == 259 ? 284 : 257 + LEN_INDEX[t.length]].freq;
    ++dist[distance_code(t.distance)].freq;
  }
  Builder b;
  const int last_lit = b.build_tree(lit, 286, FIXED_LIT_LENGTHS, LEN_EXTRA, 257, 15);
  const int last_dist = b.build_tree(dist, 30, kFixedDist, DIST_EXTRA, 0, 15);
  std::array<uint8_t, 286> lit_lengths{};
  std::array<uint8_t, 30> dist_lengths{};
  for (size_t i = 0; i < lit_lengths.size(); ++i) lit_lengths[i] = static_cast<uint8_t>(lit[i].len);
  for (size_t i = 0; i < dist_lengths.size(); ++i) dist_lengths[i] = static_cast<uint8_t>(dist[i].len);

  // One scan of the lengths gives the runs the header sends and the code
  // length frequencies the third tree is built from.
  Trees t;
  Header& h = t.header;
  std::array<uint32_t, 19> cl_freq{};
  h.runs.reserve(size_t(last_lit) + size_t(last_dist) + 2);  // at most one run per length
  runs(lit_lengths, last_lit, cl_freq, h.runs);
  runs(dist_lengths, last_dist, cl_freq, h.runs);
  for (size_t i = 0; i < 19; ++i) cl[i].freq = cl_freq[i];
  b.build_tree(cl, 19, {}, kClExtra, 0, 7);
  uint32_t last_cl = 18;
  while (last_cl >= 3 && cl[CL_ORDER[last_cl]].len == 0) --last_cl;
  if (last_cl < 3) last_cl = 2;
  b.dynamic_bits += 3 * (uint64_t{last_cl} + 1) + 14;

  h.lit_lengths.assign(lit_lengths.begin(), lit_lengths.begin() + last_lit + 1);
  h.dist_lengths.assign(dist_lengths.begin(), dist_lengths.begin() + last_dist + 1);
  h.hlit = static_cast<uint16_t>(last_lit + 1);
  h.hdist = static_cast<uint8_t>(last_dist + 1);
  h.hclen = static_cast<uint8_t>(last_cl + 1);
  for (size_t i = 0; i < 19; ++i) h.cl_lengths[i] = static_cast<uint8_t>(cl[i].len);
  t.dynamic_bits = b.dynamic_bits;
  t.static_bits = b.static_bits;
  return t;
}

Choice choose(const Trees& t, uint64_t plain_size, bool fixed) {
  const uint64_t static_bytes = (t.static_bits + 10) >> 3;
  const uint64_t dynamic_bytes = (t.dynamic_bits + 10) >> 3;
  const uint64_t chosen = fixed || static_bytes <= dynamic_bytes ? static_bytes : dynamic_bytes;
  if (plain_size <= 65535 && plain_size + 4 <= chosen) return Choice::Stored;
  return static_bytes == chosen ? Choice::Fixed : Choice::Dynamic;
}

}  // namespace vorl::reflate::trees
