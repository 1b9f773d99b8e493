// Byte planes: elements of width w regrouped so that plane i holds byte i of
// every whole element. Numbers whose high bytes vary little (tensor weights,
// fixed-width Parquet values) compress far better that way. `split` and
// `join` are exact inverses over the whole elements; the caller keeps a
// partial trailing element itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vorl::planes {

// Appends the planes of the floor(len / width) whole elements of data.
// width >= 1.
void split(std::span<const uint8_t> data, size_t width, std::vector<uint8_t>& out);

// The inverse of split; nothing when width is 0 or does not divide the length.
std::optional<std::vector<uint8_t>> join(std::span<const uint8_t> planes, size_t width);

// Estimated size in bits of the planes form of the whole elements of data:
// the sum of each plane's sampled order-0 entropy, times the element count.
// NaN when data holds no whole element. width >= 1.
double plane_bits(std::span<const uint8_t> data, size_t width);

}  // namespace vorl::planes
