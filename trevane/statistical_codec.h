// The interfaces between the predictors and the correction coder.
//
// A predictor describes every place where the stream departs from its
// prediction as a correction: a type (0..16) and an unsigned 32-bit value,
// 0 meaning the prediction was right. The encoding side hands each correction
// to a PredictionEncoder; the re-creating side asks a PredictionDecoder for
// exactly the same types in exactly the same order and gets the values back.
// These are compile-time interfaces: the predictors are templates over them,
// so no call is virtual.
#pragma once

#include <concepts>
#include <cstdint>

namespace vorl::trevane {

inline constexpr uint32_t CORRECTION_TYPES = 17;

template <typename E>
concept PredictionEncoder = requires(E e, uint8_t type, uint32_t value) {
  { e.encode_correction(type, value) };
};

template <typename D>
concept PredictionDecoder = requires(D d, uint8_t type) {
  { d.decode_correction(type) } -> std::convertible_to<uint32_t>;
};

// True once the decoder has been asked for a value that its input does not
// decide (it read further past the end than any complete input needs):
// re-creation stops there. Decoders without the notion never run out.
template <typename D>
bool ran_out(const D& d) {
  if constexpr (requires { d.overran(); }) {
    return d.overran();
  } else {
    return false;
  }
}

}  // namespace vorl::trevane
