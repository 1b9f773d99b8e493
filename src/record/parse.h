// The record model's parsers: a text in one of the four record kinds becomes
// its record image.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vorl::record {

// The record image of the text, or nothing when the text is longer than
// 2^32 - 1 bytes, is no record kind `detect` knows, or cannot be modelled
// exactly in its kind.
std::optional<std::vector<uint8_t>> transform_text(std::span<const uint8_t> text);

}  // namespace vorl::record
