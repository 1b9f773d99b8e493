// The record model's parsers: a text in one of the four record kinds becomes
// its record image.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "record/detect.h"

namespace vorl::record {

// The record image of the text, or nothing when the text is longer than
// 2^32 - 1 bytes, is no record kind `detect` knows, or cannot be modelled
// exactly in its kind.
std::optional<std::vector<uint8_t>> transform_text(std::span<const uint8_t> text);

// The record image of the text parsed in the given mode, whatever `detect`
// would say of it; nothing when the mode cannot model the text exactly.
std::optional<std::vector<uint8_t>> transform_as(std::span<const uint8_t> text, const Detection& d);

}  // namespace vorl::record
