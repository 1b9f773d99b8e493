// Safetensors files for the container walker, and the opening of data
// against a base (tensors and torch storages found in both stored as byte
// planes of their XOR).
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "deflate.h"
#include "deflate/builder.h"

namespace vorl::deflate {

// Opens a safetensors file into b: tensors of width 2 or more as byte planes,
// a tensor matched by name, width and size in `base` as the planes of the
// XOR of the two when that estimates smaller. Nothing when the header cannot
// be read or no tensor became a segment.
std::optional<Parts> open_safetensors_against(std::span<const uint8_t> data,
                                              std::optional<std::span<const uint8_t>> base, Builder& b);

// Opens the data for a delta against base: two safetensors files or two zip
// archives are opened against each other, anything else as open_with does;
// within the budget of OPEN_FOR_DELTA, as the base is opened.
std::optional<Opened> open_against(std::span<const uint8_t> data, std::span<const uint8_t> base,
                                   const InnerCodec& inner);

}  // namespace vorl::deflate
