// The kinds of corrections the predictors hand to the correction coder.
//
// The number of each kind is the type index under which the coder keeps its
// adaptive state, so the numbers are part of the stored record format.
#pragma once

#include <cstdint>

#include "trevane/statistical_codec.h"

namespace vorl::trevane {

enum class CorrectionType : uint8_t {
  BlockTokenCount = 0,          // 0 = the predicted count, else token count + 1
  BlockKind = 1,                // difference code of the block kind number
  MatchLength = 2,              // difference code of the reference's len
  DistanceHops = 3,             // 0 = predicted distance, else the hop count
  DistanceHopsAfterLength = 4,  // hop count - 1, after a corrected length
  PrecodeLength = 5,            // code-length-code count and lengths
  RunCodeKind = 6,              // kind of a code-length sequence entry
  RunCodeRepeat = 7,            // repeat count of a run entry
  RunCodeLength = 8,            // length carried by a plain entry
  Reserved = 9,                 // never coded
  LiteralCodeCount = 10,        // HLIT + 257
  DistanceCodeCount = 11,       // HDIST + 1
  StoredLength = 12,            // stored length against 65535
  FinalFlag = 13,               // final bit XOR (plain text used up)
  BlocksEnd = 14,               // last of the batch XOR (plain text used up)
  LiteralWasReference = 15,     // a literal was predicted, a reference came
  ReferenceWasLiteral = 16,     // a reference was predicted, a literal came
};

static_assert(static_cast<uint32_t>(CorrectionType::ReferenceWasLiteral) + 1 == CORRECTION_TYPES);

inline constexpr uint8_t correction_index(CorrectionType t) { return static_cast<uint8_t>(t); }

// The difference code of an actual value a against a prediction p:
// 2(a - p) + 1 when a > p, else 2(p - a); 0 means the prediction was right.
inline constexpr uint32_t difference_code(uint32_t actual, uint32_t predicted) {
  return actual > predicted ? 2 * (actual - predicted) + 1 : 2 * (predicted - actual);
}

// Applies a decoded difference code to the prediction: adds v / 2 for an odd
// v, subtracts it for an even one. Unsigned arithmetic: a damaged value wraps
// and the caller range-checks the result.
inline constexpr uint32_t apply_difference(uint32_t predicted, uint32_t v) {
  return (v & 1) ? predicted + (v >> 1) : predicted - (v >> 1);
}

// Typed front ends of the encoder and decoder interfaces.
template <PredictionEncoder E>
inline void encode_correction(E& e, CorrectionType t, uint32_t value) {
  e.encode_correction(correction_index(t), value);
}
template <PredictionDecoder D>
inline uint32_t decode_correction(D& d, CorrectionType t) {
  return d.decode_correction(correction_index(t));
}

}  // namespace vorl::trevane
