/*
 * Predicts the code-length sequence of a dynamic block and the small code that carries it, without
 * keeping state between calls. For each entry, predict_run_kind proposes a kind, then
 * predict_code_data proposes a value for the kind actually used; predict_precode runs once the
 * whole sequence is known. Writing and re-creation both call these functions with the same inputs,
 * so changing a result makes stored corrections rebuild a different header.
 */
#include "trevane/tree_predictor.h"

#include <algorithm>

#include "error.h"

namespace vorl::trevane {

uint8_t predict_code_data(std::span<const uint8_t> lengths, uint8_t kind) {
  const size_t r = lengths.size();
  const uint8_t c = lengths[0];
  switch (kind) {
    case 0:
      return c;
    case 16: {
      if (r <= 3) return 3;
      const size_t end = std::min<size_t>(r, 6);
      // Checking starts at index 3 because a repeat covers at least three entries. Lengths 5 5 5 5
      // 7 give 4.
      for (size_t i = 3; i < end; ++i)
        if (lengths[i] != c) return static_cast<uint8_t>(i);
      return static_cast<uint8_t>(end);
    }
    case 17: {
      const size_t end = std::min<size_t>(r, 10);
      if (end <= 3) return 3;
      for (size_t i = 3; i < end; ++i)
        if (lengths[i] != 0) return static_cast<uint8_t>(i);
      return static_cast<uint8_t>(end);
    }
    case 18: {
      const size_t end = std::min<size_t>(r, 138);
      if (end <= 11) return 11;
      for (size_t i = 11; i < end; ++i)
        if (lengths[i] != 0) return static_cast<uint8_t>(i);
      return static_cast<uint8_t>(end);
    }
    default:
      fatal("predict_code_data: kind is not a code-length symbol kind");
  }
}

namespace tree_detail {

uint8_t predict_run_kind(std::span<const uint8_t> rest, bool first, uint8_t prev) {
  const size_t r = rest.size();
  if (rest[0] != 0) {
    if (first) return 0;
    size_t n = 0;
    while (n < r && rest[n] == prev) ++n;
    return n >= 3 ? 16 : 0;
  }
  if (r == 1) return 0;
  const size_t end = std::min<size_t>(r, 11);
  // Stays at end if no nonzero length follows: five remaining zeros give 5, hence kind 17, while
  // the cap of 11 is enough to choose 18.
  size_t z = end;
  for (size_t i = 1; i < end; ++i) {
    if (rest[i] != 0) {
      z = i;
      break;
    }
  }
  return z >= 11 ? 18 : z >= 3 ? 17 : 0;
}

PrecodePrediction predict_precode(std::span<const RunCode> run_codes) {
  std::array<uint16_t, 19> freq{};
  for (const RunCode& rc : run_codes) {
    // Run kinds 16 to 18 serve as their own symbols; a plain length is counted under its value.
    const uint32_t sym = rc.type == TreeCodeType::Length ? rc.value : static_cast<uint32_t>(rc.type);
    if (sym < 19) freq[sym]++;
  }
  const std::vector<uint8_t> c = huffman_calc::calc_bit_lengths(freq, 7);
  const uint32_t s = static_cast<uint32_t>(c.size());
  PrecodePrediction out;
  out.count = std::min<uint32_t>(s, 4);
  // Trims unused lengths from the tail of CLEN_ORDER, stopping above the minimum of 4. If position
  // 15 holds the last nonzero length, count becomes 15.
  for (uint32_t i = s; i >= 5; --i) {
    const uint8_t sym = CLEN_ORDER[i - 1];
    if (sym < s && c[sym] != 0) {
      out.count = i;
      break;
    }
  }
  std::copy(c.begin(), c.end(), out.lengths.begin());
  return out;
}

std::vector<uint8_t> predicted_literal_lengths(const BlockSymbolCounts& counts) {
  return huffman_calc::calc_bit_lengths(counts.literal_length, 15);
}

std::vector<uint8_t> predicted_distance_lengths(const BlockSymbolCounts& counts) {
  return huffman_calc::calc_bit_lengths(counts.distance, 15);
}

void run_codes_do_not_cover() { fatal("target_codes RLE encoding should sum to the same length as sym_bit_len"); }

}  // namespace tree_detail

}  // namespace vorl::trevane
