// The record model's two services used by the records envelope: turning
// line-oriented text into its record image ("VOVURAR1") and back.
//
// Tests may install a stand-in model to drive the record-image paths of the
// envelope.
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
// The text may hold at most 2^32 - 1 bytes, the longest `transform` models.
Status<> inverse_into(std::span<const uint8_t> image, std::vector<uint8_t>& out);

// As above for a text of at most `limit` bytes: an image that asks for more
// fails with "record envelope: unit length" before the room is set aside.
Status<> inverse_into(std::span<const uint8_t> image, std::vector<uint8_t>& out, uint64_t limit);

// A stand-in model for tests: both functions are replaced while one is
// installed (test_hooks.h: RECORD_MODEL, set_test_model).
struct TestModel {
  std::optional<std::vector<uint8_t>> (*transform)(std::span<const uint8_t> text);
  Status<> (*inverse_into)(std::span<const uint8_t> image, std::vector<uint8_t>& out);
};

}  // namespace vorl::record
