// Pre-splitting of full 128 KiB blocks (the newest encoder generation): the
// byte histograms of parts of the block decide where a first, smaller block
// should end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace vorl::rezstd::split {

// Size of the first sub-block of the 131072 bytes at the start of `data`:
// 32768, 65536, 98304 or 131072 from the borders, or a multiple of 8192 (or
// 131072) by chunks.
size_t split_block(std::span<const uint8_t> data, bool by_chunks);

}  // namespace vorl::rezstd::split
