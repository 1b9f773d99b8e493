// XXH64 with seed 0: the content checksum of a zstd frame is the low 32 bits
// of this hash of the frame's plain bytes, stored little-endian after the
// last block.
#pragma once

#include <cstdint>
#include <span>

namespace vorl::rezstd::xxh64 {

uint64_t xxh64(std::span<const uint8_t> data);

}  // namespace vorl::rezstd::xxh64
