/*
 * Picks where to end the next block by looking for a change in byte statistics across a 128 KiB
 * span, which the caller must supply in full. One way compares 512-byte samples from the start,
 * end and middle; by_chunks instead sums sampled 8 KiB chunks and cuts before the first that
 * strays too far. Both return a size in bytes, the whole block if nothing stands out.
 */
#include "rezstd/split.h"

#include <array>
#include <cstdlib>

namespace vorl::rezstd::split {
namespace {

constexpr size_t BLOCK = 131072;
constexpr size_t SEGMENT = 512;
constexpr size_t CHUNK = 8192;
constexpr int64_t CHUNK_EVENTS = (CHUNK - 1) / 43;

using Histogram = std::array<int64_t, 256>;

Histogram histogram(const uint8_t* p, size_t n, size_t step) {
  Histogram h{};
  for (size_t i = 0; i < n; i += step) ++h[p[i]];
  return h;
}

// Distance of two histograms of a and b events, each scaled by the other's
// total.
int64_t distance(const Histogram& a, int64_t a_total, const Histogram& b, int64_t b_total) {
  int64_t d = 0;
  for (int v = 0; v < 256; ++v) d += std::llabs(a[v] * b_total - b[v] * a_total);
  return d;
}

}  // namespace

size_t split_block(std::span<const uint8_t> data, bool by_chunks) {
  const uint8_t* p = data.data();
  if (!by_chunks) {
    const Histogram b = histogram(p, SEGMENT, 1), e = histogram(p + BLOCK - SEGMENT, SEGMENT, 1);
    constexpr int64_t S = SEGMENT;
    if (distance(b, S, e, S) < S * S * 14 / 16) return BLOCK;
    const Histogram m = histogram(p + BLOCK / 2 - SEGMENT / 2, SEGMENT, 1);
    const int64_t from_begin = distance(b, S, m, S), from_end = distance(e, S, m, S);
    // A middle about equally far from both ends puts the change near the centre. Otherwise a
    // middle closer to the end means an early change, hence 32768.
    if (std::llabs(from_begin - from_end) < S * S / 3) return 65536;
    return from_begin > from_end ? 32768 : 98304;
  }
  Histogram past = histogram(p, CHUNK, 43);
  int64_t past_total = CHUNK_EVENTS;
  int64_t penalty = 3;
  for (size_t pos = CHUNK; pos <= BLOCK - CHUNK; pos += CHUNK) {
    const Histogram now = histogram(p + pos, CHUNK, 43);
    const int64_t deviation = distance(past, past_total, now, CHUNK_EVENTS);
    // The bar drops from 17/16 to 14/16 over the first three merged chunks, as past becomes a
    // larger sample.
    const int64_t threshold = past_total * CHUNK_EVENTS * (14 + penalty) / 16;
    if (deviation >= threshold) return pos;
    for (int v = 0; v < 256; ++v) past[v] += now[v];
    past_total += CHUNK_EVENTS;
    if (penalty > 0) --penalty;
  }
  return BLOCK;
}

}  // namespace vorl::rezstd::split
