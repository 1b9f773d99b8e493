// The tree predictor: predicts the dynamic Huffman header of a block from the
// block's own symbol counts, the way a zlib-style encoder builds it, and codes
// only where the actual header departs from the prediction.
//
// The predicted code lengths come from huffman_calc::calc_bit_lengths over the
// literal/length and distance counts. The header is then described as
// corrections, in this order:
//   LiteralCodeCount (HLIT + 257 against the predicted size),
//   DistanceCodeCount (HDIST + 1 likewise),
//   for each entry of the code-length sequence: RunCodeKind, then
//     RunCodeRepeat (runs) or RunCodeLength (plain lengths),
//   PrecodeLength for HCLEN + 4, then once per sent code-length-code length.
// Re-creation reads them back in the same order. Every value read from a
// record is range-checked before use, so a damaged record gives an error,
// never a header the writer would have to refuse or an index out of range.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "trevane/correction_type.h"
#include "trevane/deflate/deflate_constants.h"
#include "trevane/deflate/deflate_token.h"
#include "trevane/deflate/huffman_calc.h"
#include "trevane/trevane_error.h"

namespace vorl::trevane {

// The symbol statistics of one Huffman block, gathered in block order. The
// counters wrap at 65536; the prediction uses the wrapped values.
struct BlockSymbolCounts {
  std::array<uint16_t, 316> literal_length{};  // end of block starts at 1
  std::array<uint16_t, 30> distance{};

  BlockSymbolCounts() { literal_length[END_OF_BLOCK] = 1; }

  void add_literal(uint8_t b) { literal_length[b]++; }
  void add_reference(DeflateTokenReference r) {
    literal_length[257 + LENGTH_SYMBOL[r.len]]++;
    distance[dist_symbol(r.dist)]++;
  }
  void add(DeflateToken t) {
    if (t.is_literal())
      add_literal(t.literal_byte());
    else
      add_reference(t.reference());
  }
};

// The predicted value of a code-length sequence entry of kind `kind` (0, 16,
// 17 or 18) whose predicted lengths from here on are `lengths` (not empty):
// the length itself for 0, else the predicted repeat count.
uint8_t predict_code_data(std::span<const uint8_t> lengths, uint8_t kind);

namespace tree_detail {

// The predicted kind (0, 16, 17, 18) of the entry at the start of `rest`
// (the predicted lengths from here on, not empty). `prev` is the predicted
// length at the start of the previous entry; `first` marks the first entry.
uint8_t predict_run_kind(std::span<const uint8_t> rest, bool first, uint8_t prev);

// The predicted code-length code for these entries: 19 lengths by symbol and
// the predicted count of sent lengths.
struct PrecodePrediction {
  std::array<uint8_t, 19> lengths{};
  uint32_t count = 0;
};
PrecodePrediction predict_precode(std::span<const RunCode> run_codes);

// calc_bit_lengths over the literal/length or distance counters.
std::vector<uint8_t> predicted_literal_lengths(const BlockSymbolCounts& counts);
std::vector<uint8_t> predicted_distance_lengths(const BlockSymbolCounts& counts);

// Number of predicted lengths an entry covers.
inline uint32_t run_code_span(const RunCode& rc) { return rc.type == TreeCodeType::Length ? 1u : rc.value; }

[[noreturn]] void run_codes_do_not_cover();

}  // namespace tree_detail

// Writes the header corrections of one dynamic block.
template <PredictionEncoder E>
Status predict_dynamic_header(const BlockSymbolCounts& counts, const HuffmanOriginalEncoding& encoding,
                              E& encoder) {
  using namespace tree_detail;
  std::vector<uint8_t> lengths = predicted_literal_lengths(counts);
  encode_correction(encoder, CorrectionType::LiteralCodeCount,
                    difference_code(encoding.num_literals, static_cast<uint32_t>(lengths.size())));
  lengths.resize(encoding.num_literals, 0);
  std::vector<uint8_t> dist = predicted_distance_lengths(counts);
  encode_correction(encoder, CorrectionType::DistanceCodeCount,
                    difference_code(encoding.num_distances, static_cast<uint32_t>(dist.size())));
  dist.resize(encoding.num_distances, 0);
  lengths.insert(lengths.end(), dist.begin(), dist.end());

  uint64_t covered = 0;
  for (const RunCode& rc : encoding.run_codes) covered += run_code_span(rc);
  if (covered != lengths.size()) run_codes_do_not_cover();

  const std::span<const uint8_t> p(lengths);
  size_t q = 0;
  uint8_t prev = 0;
  bool first = true;
  for (const RunCode& rc : encoding.run_codes) {
    if (q >= p.size()) return err_exit_code(ExitCode::InvalidDeflate, "Reconstruction failed");
    const std::span<const uint8_t> rest = p.subspan(q);
    const uint8_t kind = static_cast<uint8_t>(rc.type);
    encode_correction(encoder, CorrectionType::RunCodeKind, difference_code(kind, predict_run_kind(rest, first, prev)));
    const uint8_t v = predict_code_data(rest, kind);
    if (rc.type == TreeCodeType::Length) {
      encode_correction(encoder, CorrectionType::RunCodeLength, difference_code(rc.value, v));
    } else {
      encode_correction(encoder, CorrectionType::RunCodeRepeat, difference_code(rc.value, v));
    }
    prev = rest[0];
    first = false;
    q += run_code_span(rc);
  }

  const PrecodePrediction pre = predict_precode(encoding.run_codes);
  encode_correction(encoder, CorrectionType::PrecodeLength,
                    difference_code(encoding.num_code_length_codes, pre.count));
  for (uint32_t j = 0; j < encoding.num_code_length_codes && j < 19; ++j) {
    const uint8_t y = CLEN_ORDER[j];
    encode_correction(encoder, CorrectionType::PrecodeLength,
                      difference_code(encoding.code_length_code_lengths[y], pre.lengths[y]));
  }
  return OK;
}

// Reads the header corrections of one dynamic block and rebuilds its header.
template <PredictionDecoder D>
Result<HuffmanOriginalEncoding> recreate_dynamic_header(const BlockSymbolCounts& counts, D& decoder) {
  using namespace tree_detail;
  HuffmanOriginalEncoding enc;
  std::vector<uint8_t> lengths = predicted_literal_lengths(counts);
  enc.num_literals = apply_difference(static_cast<uint32_t>(lengths.size()),
                                      decode_correction(decoder, CorrectionType::LiteralCodeCount));
  if (enc.num_literals < 257 || enc.num_literals > 288)
    return err_exit_code(ExitCode::RecreateTree, "Literal code count out of range");
  lengths.resize(enc.num_literals, 0);
  std::vector<uint8_t> dist = predicted_distance_lengths(counts);
  enc.num_distances = apply_difference(static_cast<uint32_t>(dist.size()),
                                       decode_correction(decoder, CorrectionType::DistanceCodeCount));
  if (enc.num_distances < 1 || enc.num_distances > 32)
    return err_exit_code(ExitCode::RecreateTree, "Distance code count out of range");
  dist.resize(enc.num_distances, 0);
  lengths.insert(lengths.end(), dist.begin(), dist.end());

  const std::span<const uint8_t> p(lengths);
  size_t q = 0;
  uint8_t prev = 0;
  bool first = true;
  enc.run_codes.reserve(p.size());
  while (q < p.size()) {
    const std::span<const uint8_t> rest = p.subspan(q);
    const uint32_t kind =
        apply_difference(predict_run_kind(rest, first, prev), decode_correction(decoder, CorrectionType::RunCodeKind));
    if (kind != 0 && kind != 16 && kind != 17 && kind != 18)
      return err_exit_code(ExitCode::RecompressFailed, "Reconstruction failed");
    const uint8_t v = predict_code_data(rest, static_cast<uint8_t>(kind));
    RunCode rc{static_cast<TreeCodeType>(kind), 0};
    if (kind == 0) {
      rc.value = static_cast<uint8_t>(apply_difference(v, decode_correction(decoder, CorrectionType::RunCodeLength)));
      if (rc.value > 15) return err_exit_code(ExitCode::RecreateTree, "Code length above 15");
    } else {
      rc.value = static_cast<uint8_t>(apply_difference(v, decode_correction(decoder, CorrectionType::RunCodeRepeat)));
      const uint32_t lo = kind == 18 ? 11 : 3, hi = kind == 16 ? 6 : kind == 17 ? 10 : 138;
      if (rc.value < lo || rc.value > hi || rc.value > rest.size())
        return err_exit_code(ExitCode::RecreateTree, "Run count out of range");
    }
    enc.run_codes.push_back(rc);
    prev = rest[0];
    first = false;
    q += run_code_span(rc);
  }

  const PrecodePrediction pre = predict_precode(enc.run_codes);
  enc.num_code_length_codes =
      apply_difference(pre.count, decode_correction(decoder, CorrectionType::PrecodeLength));
  if (enc.num_code_length_codes < 4 || enc.num_code_length_codes > 19)
    return err_exit_code(ExitCode::RecreateTree, "Code length code count out of range");
  for (uint32_t j = 0; j < enc.num_code_length_codes; ++j) {
    const uint8_t y = CLEN_ORDER[j];
    const uint32_t l = apply_difference(pre.lengths[y], decode_correction(decoder, CorrectionType::PrecodeLength));
    if (l > 7) return err_exit_code(ExitCode::RecreateTree, "Code length code length above 7");
    enc.code_length_code_lengths[y] = static_cast<uint8_t>(l);
  }
  return enc;
}

}  // namespace vorl::trevane
