// The double-fast strategy (level 3) of the zstd re-creator: a long table
// keyed by 8 bytes and a short table keyed by min_match bytes.
#pragma once

#include <cstdint>
#include <span>

#include "rezstd/fast.h"

namespace vorl::rezstd::dfast {

// Where the two-segment form's history lies (absent in the single-segment
// form).
struct Segments {
  bool two = false;
  uint32_t prefix_start = 0;
  uint32_t dict_start = 0;
};

// Table fills and the immediate repeat-offset loop after a match.
void after_match(const uint8_t* d, fast::SeqStore& out, uint32_t* long_table, uint32_t* short_table,
                 const CompressionParameters& p, uint32_t curr, size_t& ip, size_t& anchor, size_t end, uint32_t& r1,
                 uint32_t& r2, const Segments& seg);

// Single-segment double-fast compressor of the block [start, end).
void compress_block(fast::SeqStore& out, std::span<const uint8_t> data, size_t start, size_t end,
                    uint32_t* long_table, uint32_t* short_table, const CompressionParameters& p,
                    const fast::Window& w, uint32_t* rep, bool split_saved, bool short_first);

// Two-segment double-fast compressor.
void compress_ext(fast::SeqStore& out, std::span<const uint8_t> data, size_t start, size_t end,
                  uint32_t* long_table, uint32_t* short_table, const CompressionParameters& p,
                  const fast::Window& w, uint32_t* rep, bool split_saved, bool short_first);

}  // namespace vorl::rezstd::dfast
