// Block-length splitter of the max-level drivers.
//
// Before each block a driver may ask how long the block should be. The next
// stretch of up to `max` bytes is cut into 16 KiB segments whose byte
// histograms are sampled (16 bytes of every 256). The order-0 cost of the
// whole stretch, less a margin of 500 bits, is compared with the summed costs
// of a prefix and a suffix for every cut that leaves at least 32 KiB on each
// side; the cheapest cut below the threshold wins, the first one on ties.
// Costs are Q16 bits through fixlog::log2_fast_q16, so the answer is the same
// on every machine.
//
// The drivers keep the state: after 32 answers in a row that did not shorten
// a block they stop asking for the rest of that input (or item).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace vorl::split {

inline constexpr size_t SEGMENT = 16384;
inline constexpr size_t MAX_SEGMENTS = 32;
// Consecutive full-length answers after which a driver stops asking.
inline constexpr unsigned STOP_AFTER = 32;

// Length of the next block starting at data[start], with data[end] the first
// byte that cannot belong to it: min(max, end - start) or a multiple of 16384
// between 32768 and that length minus 32768. 0 only when start == end.
size_t block_len(const uint8_t* data, size_t end, size_t start, size_t max);

// The drivers' side of the protocol: asks block_len before each block until
// 32 answers in a row have been the full length, then cuts every further
// block at min(remaining, max). One per input (or dense-path item).
class Cutter {
 public:
  size_t next(const uint8_t* data, size_t end, size_t pos, size_t max = 262144);
  bool asking() const { return unsplit_ < STOP_AFTER; }

 private:
  unsigned unsplit_ = 0;
};

// Q16 cost of a histogram: sum of c x (log2 T - log2 c) over its non-zero
// counts, plus half a bit per bit of T for every further symbol.
uint64_t histogram_cost(const std::array<uint32_t, 256>& h);

namespace detail {
// The sum over non-zero counts c of c x (log_total - log2_fast_q16(c)): a
// plain loop, and eight counts at a time for counts below 2^24 (equal).
uint64_t cost_terms_scalar(const std::array<uint32_t, 256>& h, uint32_t log_total);
uint64_t cost_terms_avx2(const std::array<uint32_t, 256>& h, uint32_t log_total);
}  // namespace detail

}  // namespace vorl::split
