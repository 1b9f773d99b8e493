/*
 * Gathers the max level's container attempt, block driver and incremental stream with the restore
 * functions into one constant table, handed out by reference.
 */
#include "lib/inner.h"

#include "deflate.h"
#include "lib/dispatch.h"
#include "lib/max.h"

namespace vorl {

namespace {

// Goes straight to the block driver, without the deflate::wrap attempt that compress_into_max
// makes first.
void max_blocks(std::span<const uint8_t> input, std::vector<uint8_t>& out) {
  compress_max_from(input, 0, 0, false, false, out);
}

std::unique_ptr<InnerStream> max_stream() { return std::make_unique<MaxStream>(); }

// Declared ahead because INNER holds its address while its body passes INNER to deflate::wrap.
bool max_container(std::span<const uint8_t> input, std::vector<uint8_t>& out, const deflate::Trial* trial);

constexpr InnerCodec INNER{max_container, max_blocks,         max_stream, restore_in,
                            decompress_in, decompress_into_in, decompressed_len_in};

bool max_container(std::span<const uint8_t> input, std::vector<uint8_t>& out, const deflate::Trial* trial) {
  return deflate::wrap(input, out, compress_into_max, INNER, 0, deflate::OPEN_AT_MAX, true, trial);
}

}  // namespace

const InnerCodec& inner_codec() { return INNER; }

}  // namespace vorl
