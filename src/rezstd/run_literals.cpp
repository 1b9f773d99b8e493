// The literal Huffman table of a block, its tree description and its size
// estimate, as the block driver's literals stage uses them.
//
// The table is built as the reference encoder builds it: symbols sorted by
// count (buckets, then a quicksort of the upper buckets), a two-queue tree,
// a height limit that repays the Kraft debt from the cheapest ranks, and
// canonical codes in symbol order within each length.
#include <algorithm>
#include <bit>

#include "rezstd/mod.h"

namespace vorl::rezstd {
namespace {

uint32_t bit_length(uint64_t v) { return 64 - std::countl_zero(v); }
uint32_t floor_log2(uint64_t v) { return 63 - std::countl_zero(v); }

constexpr uint32_t HUF_MAX_BITS = 11;
constexpr uint32_t NONE = 0xF0F0F0F0;

// Counts below 166 have a bucket each, and larger ones share one per power of two: 165 to 255 land
// in bucket 165, 256 to 511 in 166.
uint32_t bucket_of(uint32_t c) { return c < 166 ? c : floor_log2(c) + 158; }

// Cuts every code longer than `target` and repays the excess Kraft sum.
uint32_t limit_height(huf::Node* node, int last, uint32_t target) {
  const uint32_t largest = node[last].bits;
  if (largest <= target) return largest;
  int cost = 0;
  const int base = 1 << (largest - target);
  int n = last;
  while (node[n].bits > target) {
    // With target 11 and largest 13, base is 4: two 13-bit codes add 3 each and a 12-bit one adds
    // 2. The shift below turns these 8 into 2 units, each the space of one 11-bit code.
    cost += base - (1 << (largest - node[n].bits));
    node[n].bits = static_cast<uint8_t>(target);
    --n;
  }
  while (node[n].bits == target) --n;
  cost >>= largest - target;
  // rank_last[k] is the last, so least frequent, node of length target - k.
  uint32_t rank_last[14];
  std::fill(std::begin(rank_last), std::end(rank_last), NONE);
  {
    uint32_t current = target;
    for (int pos = n; pos >= 0; --pos) {
      if (node[pos].bits >= current) continue;
      current = node[pos].bits;
      rank_last[target - current] = static_cast<uint32_t>(pos);
    }
  }
  while (cost > 0) {
    // Lengthening a node of rank k repays 1 << (k - 1) units: for cost 5 the search starts at k =
    // 3, worth 4. It steps down while two nodes of the lower rank would cost fewer extra bits than
    // one of this rank.
    uint32_t k = bit_length(static_cast<uint32_t>(cost));
    for (; k > 1; --k) {
      const uint32_t high = rank_last[k];
      const uint32_t low = rank_last[k - 1];
      if (high == NONE) continue;
      if (low == NONE) break;
      if (node[high].count <= 2 * node[low].count) break;
    }
    while (k <= 12 && rank_last[k] == NONE) ++k;
    cost -= 1 << (k - 1);
    ++node[rank_last[k]].bits;
    // The lengthened node now belongs to rank k - 1, and rank k falls back to the node before it,
    // or to NONE if that has another length. Index 0 is handled apart because the decrement would
    // wrap.
    if (rank_last[k - 1] == NONE) rank_last[k - 1] = rank_last[k];
    if (rank_last[k] == 0) {
      rank_last[k] = NONE;
    } else {
      --rank_last[k];
      if (node[rank_last[k]].bits != target - k) rank_last[k] = NONE;
    }
  }
  // A step can repay too much. Each pass then gives one unit back by shortening the most frequent
  // code of length target.
  while (cost < 0) {
    if (rank_last[1] == NONE) {
      while (node[n].bits == target) --n;
      --node[n + 1].bits;
      rank_last[1] = static_cast<uint32_t>(n + 1);
      ++cost;
      continue;
    }
    --node[rank_last[1] + 1].bits;
    ++rank_last[1];
    ++cost;
  }
  return target;
}

}  // namespace

// Needs at least two symbols with a count, as the tree's first step joins two leaves;
// literals_section handles a single repeated byte before calling.
huf::Table build_huf_table(std::span<const uint32_t> counts, uint32_t max_symbol, uint64_t n) {
  uint32_t target = HUF_MAX_BITS;
  if (n >= 2) {
    const uint32_t src_bits = floor_log2(n - 1);
    if (src_bits >= 1 && src_bits - 1 < target) target = src_bits - 1;
  }
  // Keeps target long enough for the alphabet: n = 100 gives 5 above, but with max_symbol 122 the
  // floor is min(7, 7 + 1) = 7.
  const uint32_t min_bits = std::min(bit_length(n), bit_length(max_symbol) + 1);
  target = std::max(target, min_bits);
  target = std::max(target, 5u);

  // Slot 0 is the barrier before node 0.
  huf::Node storage[513];
  huf::Node* node = storage + 1;
  // Larger than the 1 << 30 of inner nodes not built yet, so that an exhausted leaf queue is not
  // picked.
  storage[0].count = 1u << 31;

  // Bucket sort, largest counts first; symbol order within a bucket.
  uint32_t start[193] = {};
  for (uint32_t s = 0; s <= max_symbol; ++s) ++start[bucket_of(counts[s])];
  {
    uint32_t pos = 0;
    for (int b = 191; b >= 0; --b) {
      const uint32_t size = start[b];
      start[b] = pos;
      pos += size;
    }
  }
  uint32_t end[192];
  std::copy(start, start + 192, end);
  for (uint32_t s = 0; s <= max_symbol; ++s) {
    const uint32_t pos = end[bucket_of(counts[s])]++;
    node[pos].count = counts[s];
    node[pos].symbol = static_cast<uint8_t>(s);
  }
  const std::span<huf::Node> sorted(node, 512);
  // The order quick_sort leaves among equal counts can decide which symbol gets the longer code,
  // so another sort could change the output.
  for (uint32_t b = 164; b < 192; ++b) {
    if (end[b] - start[b] > 1) huf::quick_sort(sorted, static_cast<int>(start[b]), static_cast<int>(end[b]) - 1);
  }

  // Two-queue tree: leaves from the smallest up, inner nodes in creation order.
  int last = static_cast<int>(max_symbol);
  while (node[last].count == 0) --last;
  const int root = 255 + last;
  node[256].count = node[last].count + node[last - 1].count;
  node[last].parent = node[last - 1].parent = 256;
  int low_s = last - 2, low_n = 256, next = 257;
  for (int i = next; i <= root; ++i) node[i].count = 1u << 30;
  while (next <= root) {
    const int a = node[low_s].count < node[low_n].count ? low_s-- : low_n++;
    const int b = node[low_s].count < node[low_n].count ? low_s-- : low_n++;
    node[next].count = node[a].count + node[b].count;
    node[a].parent = node[b].parent = static_cast<uint16_t>(next);
    ++next;
  }
  node[root].bits = 0;
  // A parent has a higher index than its children, so going down finds its depth ready.
  for (int i = root - 1; i >= 256; --i) node[i].bits = static_cast<uint8_t>(node[node[i].parent].bits + 1);
  for (int i = 0; i <= last; ++i) node[i].bits = static_cast<uint8_t>(node[node[i].parent].bits + 1);

  huf::Table table;
  table.max_symbol = max_symbol;
  table.max_bits = limit_height(node, last, target);

  // Canonical codes: longest first from 0, symbol order within a length.
  uint16_t per_rank[HUF_MAX_BITS + 2] = {};
  uint16_t value[HUF_MAX_BITS + 2] = {};
  for (int i = 0; i <= last; ++i) ++per_rank[node[i].bits];
  {
    // Lengths 3, 3, 2, 1 give start values 0, 1, 1 for 3, 2 and 1 bits: codes 000, 001, 01 and 1.
    uint16_t v = 0;
    for (uint32_t b = table.max_bits; b > 0; --b) {
      value[b] = v;
      v = static_cast<uint16_t>((v + per_rank[b]) >> 1);
    }
  }
  for (uint32_t i = 0; i <= max_symbol; ++i) table.bits[node[i].symbol] = node[i].bits;
  for (uint32_t s = 0; s <= max_symbol; ++s) {
    if (table.bits[s] != 0) table.code[s] = value[table.bits[s]]++;
  }
  return table;
}

std::optional<std::vector<uint8_t>> write_huf_weights(const huf::Table& table, uint32_t max_symbol, uint64_t capacity) {
  if (capacity < 1) return std::nullopt;
  uint8_t weight[256] = {};
  // The last symbol's weight is left out because the decoder derives it from the gap to a full
  // code: weights 1, 1, 2 fill 1 + 1 + 2 = 4 of 8, leaving 4, which is weight 3.
  for (uint32_t s = 0; s < max_symbol; ++s) {
    weight[s] = table.bits[s] ? static_cast<uint8_t>(table.max_bits + 1 - table.bits[s]) : 0;
  }
  // FSE-coded weights.
  auto fse_weights = [&]() -> std::vector<uint8_t> {
    const uint32_t w = max_symbol;
    if (w <= 1) return {};
    uint32_t counts[13] = {};
    uint32_t max_weight = 0, top = 0;
    for (uint32_t i = 0; i < w; ++i) ++counts[weight[i]];
    for (uint32_t v = 0; v <= 12; ++v) {
      if (counts[v]) max_weight = v;
      top = std::max(top, counts[v]);
    }
    if (top == w) return {0};
    if (top == 1) return {};
    uint32_t log = 6;
    const uint32_t src_bits = floor_log2(w - 1);
    if (src_bits >= 2 && src_bits - 2 < log) log = src_bits - 2;
    log = std::max(log, std::min(bit_length(w), bit_length(max_weight) + 1));
    log = std::max(log, 5u);
    int16_t norm[13] = {};
    if (!fse::normalize_count(norm, log, counts, w, max_weight, false)) return {};
    const uint64_t room = capacity - 1;
    auto desc = fse::write_ncount(room, std::span<const int16_t>(norm, max_weight + 1), max_weight, log);
    if (!desc) return {};
    const fse::CTable ct = fse::CTable::build(norm, max_weight, log);
    const uint64_t left = room - desc->size();
    if (w <= 2 || left <= 8) return {};
    fse::BitWriter bw(left);
    const uint8_t* p = weight + w;
    // Two states take turns from the end, s1 on even and s2 on odd positions. The steps before the
    // loop leave it a multiple of four: of 9 weights, 3 and then 2 go first, leaving 4.
    std::optional<fse::State> s1, s2;
    if (w & 1) {
      s1.emplace(ct, *--p);
      s2.emplace(ct, *--p);
      s1->encode(bw, *--p);
    } else {
      s2.emplace(ct, *--p);
      s1.emplace(ct, *--p);
    }
    if ((w - 2) & 2) {
      s2->encode(bw, *--p);
      s1->encode(bw, *--p);
    }
    while (p > weight) {
      s2->encode(bw, *--p);
      s1->encode(bw, *--p);
      s2->encode(bw, *--p);
      s1->encode(bw, *--p);
    }
    s2->flush(bw);
    s1->flush(bw);
    auto stream = std::move(bw).close();
    if (!stream) return {};
    desc->insert(desc->end(), stream->begin(), stream->end());
    return std::move(*desc);
  };
  std::vector<uint8_t> h = fse_weights();
  // An empty or one-byte result means FSE coding did not apply, and the 4-bit form is tried. The
  // size byte stays below 128, which tells it from the 127 + max_symbol of the other form.
  if (h.size() > 1 && h.size() < max_symbol / 2) {
    std::vector<uint8_t> out;
    out.reserve(h.size() + 1);
    out.push_back(static_cast<uint8_t>(h.size()));
    out.insert(out.end(), h.begin(), h.end());
    return out;
  }
  if (max_symbol > 128) return std::nullopt;
  if ((max_symbol + 1) / 2 + 1 > capacity) return std::nullopt;
  std::vector<uint8_t> out;
  out.push_back(static_cast<uint8_t>(127 + max_symbol));
  // Fills the spare half of the last byte when max_symbol is odd.
  weight[max_symbol] = 0;
  for (uint32_t s = 0; s < max_symbol; s += 2) out.push_back(static_cast<uint8_t>((weight[s] << 4) + weight[s + 1]));
  return out;
}

// Covers the coded bits alone, rounded down to bytes. A symbol without a code adds 0 bits, so the
// caller has to check first that the table covers the data.
uint64_t estimate_huf_size(const huf::Table& table, std::span<const uint32_t> counts, uint32_t max_symbol) {
  uint64_t bits = 0;
  for (uint32_t s = 0; s <= max_symbol; ++s) bits += uint64_t{counts[s]} * table.bits[s];
  return bits >> 3;
}

}  // namespace vorl::rezstd
