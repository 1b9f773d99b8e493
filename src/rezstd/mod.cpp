/*
 * Picks compression parameters from a fixed row for the level and size class, then lowers the logs
 * to what the input can use.
 */
#include "rezstd/mod.h"

#include <algorithm>
#include <bit>

namespace vorl::rezstd {

CompressionParameters parameters(int level, uint64_t n) {
  // Rows by size class: above 256 KiB, above 128 KiB, above 16 KiB, the rest.
  static constexpr CompressionParameters LEVEL1[4] = {
      {19, 13, 14, 1, 7, 0, STRATEGY_FAST},
      {18, 13, 14, 1, 6, 0, STRATEGY_FAST},
      {17, 12, 13, 1, 6, 0, STRATEGY_FAST},
      {14, 14, 15, 1, 5, 0, STRATEGY_FAST},
  };
  static constexpr CompressionParameters LEVEL3[4] = {
      {21, 16, 17, 1, 5, 0, STRATEGY_DFAST},
      {18, 16, 16, 1, 4, 0, STRATEGY_DFAST},
      {17, 15, 16, 2, 5, 0, STRATEGY_DFAST},
      {14, 14, 15, 2, 4, 0, STRATEGY_DFAST},
  };
  const int row = n > 262144 ? 0 : n > 131072 ? 1 : n > 16384 ? 2 : 3;
  CompressionParameters p = level == 1 ? LEVEL1[row] : LEVEL3[row];
  if (n <= (uint64_t{1} << 30)) {
    const uint32_t src_log = n < 64 ? 6 : 64 - std::countl_zero(n - 1);
    p.window_log = std::min(p.window_log, src_log);
  }
  p.chain_log = std::min(p.chain_log, p.window_log);
  p.hash_log = std::min(p.hash_log, p.window_log + 1);
  // The floor comes last so that it does not enlarge the tables: 100 bytes at level 3 give
  // chain_log 7 and hash_log 8, while window_log goes from 7 up to 10.
  p.window_log = std::max(p.window_log, 10u);
  return p;
}

}  // namespace vorl::rezstd
