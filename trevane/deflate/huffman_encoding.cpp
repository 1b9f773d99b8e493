/*
 * Converts code lengths into the two forms deflate needs: decoding trees with an 8-bit lookup for
 * reading, and bit-reversed codes for writing. Both number symbols canonically, by length and then
 * by symbol, so a tree decodes what the codes built from the same lengths encode. Tree building
 * rejects incomplete codes with an error, while code calculation does not test for them. The fixed
 * tables are built on first use and then shared.
 */
#include "trevane/deflate/huffman_encoding.h"

#include <algorithm>

#include "trevane/deflate/deflate_token.h"

namespace vorl::trevane {

Result<HuffmanTree> calculate_huffman_code_tree(std::span<const uint8_t> lengths) {
  auto invalid = [] { return err_exit_code(ExitCode::InvalidDeflate, "Invalid Huffman code lengths"); };
  if (lengths.empty()) return invalid();
  std::array<uint32_t, 16> count{};
  uint32_t longest = 0;
  for (uint8_t l : lengths) {
    if (l > 15) return invalid();
    if (l != 0) {
      count[l]++;
      longest = std::max<uint32_t>(longest, l);
    }
  }
  // Only complete codes: the free code space a must never go negative and
  // must be used up exactly by the longest codes.
  int64_t a = 2 - int64_t{count[1]};
  if (a < 0) return invalid();
  for (int len = 2; len <= 14; ++len) {
    a = 2 * a - int64_t{count[len]};
    if (a < 0) return invalid();
  }
  // For lengths 1, 2, 2 the free space a goes 1, 0 and stays 0, which matches count[15] = 0. A
  // lone length 1 or all-zero lengths leave space over and fail, so at least two symbols are in
  // use from here on and 2 * used - 2 cannot wrap.
  if (2 * a != int64_t{count[15]}) return invalid();

  HuffmanTree tree;
  std::vector<int16_t>& nodes = tree.nodes;
  size_t used = 0;
  for (uint32_t c : count) used += c;
  nodes.reserve(2 * used - 2);
  // Entries of the level below (length L + 1) start at `below`; each pair of
  // them becomes one internal entry of level L.
  size_t below = nodes.size(), below_end = nodes.size();
  // Lengths 1, 2, 2 give -2, -3 for level 2, then -1 and the pair index 0 for level 1. The root
  // pair is at index 2: a 0 bit reaches symbol 0, a 1 bit leads to the pair at 0.
  for (uint32_t len = longest; len >= 1; --len) {
    size_t start = nodes.size();
    for (size_t s = 0; s < lengths.size(); ++s)
      if (lengths[s] == len) nodes.push_back(static_cast<int16_t>(-1 - static_cast<int32_t>(s)));
    for (size_t i = below; i + 1 < below_end; i += 2) nodes.push_back(static_cast<int16_t>(i));
    below = start;
    below_end = nodes.size();
  }
  const int32_t root = static_cast<int32_t>(nodes.size()) - 2;
  // The lowest bit of i is the first bit read from the stream. A code shorter than 8 bits fills
  // every slot that shares its low bits: in the example above all even i give 1 bit and symbol 0.
  for (uint32_t i = 0; i < 256; ++i) {
    int32_t entry = root;  // a pair index to walk from
    uint32_t bits = 0;
    int16_t reached = 0;
    while (true) {
      reached = nodes[static_cast<size_t>(entry) + ((i >> bits) & 1)];
      bits++;
      if (reached < 0 || bits == 8) break;
      entry = reached;
    }
    tree.lookup[i] = HuffmanLookup{static_cast<uint8_t>(bits), reached};
  }
  return tree;
}

const HuffmanReader& HuffmanReader::create_fixed() {
  static const HuffmanReader fixed = [] {
    std::vector<uint8_t> lit, dist;
    HuffmanOriginalEncoding::get_fixed_distance_lengths(lit, dist);
    auto l = calculate_huffman_code_tree(lit);
    auto d = calculate_huffman_code_tree(dist);
    if (!l.ok() || !d.ok()) fatal("deflate: the fixed codes do not build");
    return HuffmanReader{std::move(l).value(), std::move(d).value()};
  }();
  return fixed;
}

std::vector<uint16_t> calc_huffman_codes(std::span<const uint8_t> lengths) {
  std::array<uint32_t, 33> count{};
  for (uint8_t l : lengths) {
    if (l > 31) fatal("deflate: code length above 31");
    if (l != 0) count[l]++;
  }
  // RFC 1951 3.2.2: the first code of each length.
  std::array<uint32_t, 33> next{};
  uint32_t code = 0;
  for (int len = 1; len <= 32; ++len) {
    // count[0] stays 0, so the first code of length 1 is 0. Lengths 1, 2, 2 give next[1] = 0 and
    // next[2] = (0 + 1) << 1 = 2, hence the codes 0, 10 and 11.
    code = (code + count[len - 1]) << 1;
    next[len] = code;
  }
  std::vector<uint16_t> codes(lengths.size(), 0);
  for (size_t s = 0; s < lengths.size(); ++s) {
    uint32_t len = lengths[s];
    if (len == 0) continue;
    uint32_t c = next[len]++;
    uint32_t rev = 0;
    // Bit b moves to position len - 1 - b, so the two-bit code 10 is stored as 01.
    for (uint32_t b = 0; b < len; ++b) rev |= ((c >> b) & 1) << (len - 1 - b);
    codes[s] = static_cast<uint16_t>(rev);
  }
  return codes;
}

HuffmanWriter HuffmanWriter::from_lengths(std::span<const uint8_t> literal_lengths,
                                          std::span<const uint8_t> distance_lengths) {
  HuffmanWriter w;
  std::vector<uint16_t> lc = calc_huffman_codes(literal_lengths);
  std::vector<uint16_t> dc = calc_huffman_codes(distance_lengths);
  // The codes are calculated over the full vectors and cut only here, because dropped symbols
  // still take code space. In the fixed table symbol 287 is one of 152 eight-bit codes; without it
  // the nine-bit codes would start at 398 instead of 400. Shorter vectors leave the remaining
  // entries at length 0.
  for (size_t i = 0; i < std::min<size_t>(lc.size(), 287); ++i) {
    w.lit_codes[i] = lc[i];
    w.lit_lengths[i] = literal_lengths[i];
  }
  for (size_t i = 0; i < std::min<size_t>(dc.size(), 30); ++i) {
    w.dist_codes[i] = dc[i];
    w.dist_lengths[i] = distance_lengths[i];
  }
  return w;
}

const HuffmanWriter& HuffmanWriter::start_fixed_huffman_table() {
  static const HuffmanWriter fixed = [] {
    std::vector<uint8_t> lit, dist;
    HuffmanOriginalEncoding::get_fixed_distance_lengths(lit, dist);
    return from_lengths(lit, dist);
  }();
  return fixed;
}

}  // namespace vorl::trevane
