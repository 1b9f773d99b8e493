// The record model's two services used by the records envelope: turning
// line-oriented text into its record image ("VOVURAR1") and back.
//
// The model itself is not part of this build. Until it is, `transform` finds
// no record kind in any text (the records paths then treat the text as plain
// and take their level's fallback) and `inverse_into` refuses every image with
// "record image: magic". Tests may install a stand-in model to drive the
// record-image paths of the envelope.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "error.h"

namespace vorl::record {

// The text's record image, newly allocated; nothing when the text is 4 GiB
// or longer or no record kind is found in it. Keeps no state between calls.
std::optional<std::vector<uint8_t>> transform(std::span<const uint8_t> text);

// Clears `out` and writes the text restored from the image into it. A
// malformed image fails with CorruptedBitstream "record image: ..." (one
// shorter than 12 bytes or not beginning "VOVURAR1": "record image: magic").
Status<> inverse_into(std::span<const uint8_t> image, std::vector<uint8_t>& out);

// A stand-in model for tests: both functions are replaced while one is
// installed (nullptr restores the built-in behaviour). Not for concurrent
// installation.
struct TestModel {
  std::optional<std::vector<uint8_t>> (*transform)(std::span<const uint8_t> text);
  Status<> (*inverse_into)(std::span<const uint8_t> image, std::vector<uint8_t>& out);
};
void set_test_model(const TestModel* model);

}  // namespace vorl::record
