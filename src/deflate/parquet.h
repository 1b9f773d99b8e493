// Parquet files for the container walker: every page of a snappy or zstd
// column chunk decoded, re-created exactly and recorded as one segment
// (the decoded page, or the page model's form of it).
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "deflate/builder.h"

namespace vorl::deflate {

// Opens a Parquet file (it begins and ends "PAR1") into b; nothing when its
// footer or the page headers of a snappy or zstd chunk cannot be read, or
// when no page became a segment.
std::optional<Parts> open_parquet(std::span<const uint8_t> data, Builder& b);

}  // namespace vorl::deflate
