#include "split.h"

#include <algorithm>
#include <bit>

#include "error.h"
#include "fixlog.h"
#include "histogram.h"

namespace vorl::split {

namespace {

using Histogram = std::array<uint32_t, 256>;

constexpr size_t SAMPLE_STEP = 256;
constexpr size_t SAMPLE_LEN = 16;
constexpr size_t MIN_SPLIT_INPUT = 65536;
constexpr size_t MIN_SIDE = 32768;
constexpr uint64_t SPLIT_MARGIN = 500ull * 65536;

// Counts 16 bytes at every 256th offset of [from, to) while they fit.
void sample(const uint8_t* data, size_t from, size_t to, histogram::Partial& h) {
  // The samples are usually the first touch of the block's bytes: ask for the
  // lines a few samples ahead (the hardware does not follow this stride well).
  for (size_t j = from; j + SAMPLE_LEN <= to; j += SAMPLE_STEP) {
    __builtin_prefetch(data + j + 8 * SAMPLE_STEP);
    h.add(data + j, SAMPLE_LEN);
  }
}

}  // namespace

uint64_t histogram_cost(const Histogram& h) {
  uint64_t total = 0, distinct = 0;
  for (uint32_t c : h) {
    total += c;
    distinct += c != 0;
  }
  if (total == 0) return 0;
  // Every count is a sample of at most 2^32 - 1 bytes in practice; the log
  // table takes 32-bit values.
  if (total > 0xFFFFFFFFu) fatal("split: histogram total beyond 32 bits");
  const uint64_t log_total = fixlog::log2_fast_q16(uint32_t(total));
  uint64_t cost = 0;
  for (uint32_t c : h)
    if (c) cost += uint64_t(c) * (log_total - fixlog::log2_fast_q16(c));
  cost += (distinct - 1) * uint64_t(std::bit_width(total)) * 32768;
  return cost;
}

size_t block_len(const uint8_t* data, size_t end, size_t start, size_t max) {
  if (start > end) fatal("split: block start past the end");
  const size_t len = std::min(max, end - start);
  if (len < MIN_SPLIT_INPUT) return len;
  const size_t n = len / SEGMENT;
  if (n > MAX_SEGMENTS) fatal("split: more than 32 segments");

  // Running sums: cum[k] counts the samples of segments 0 to k, so that the
  // prefix before a cut after m segments is cum[m - 1] and the whole block is
  // cum[n - 1].
  std::array<Histogram, MAX_SEGMENTS> cum;
  histogram::Partial part;
  part.clear();
  const uint8_t* block = data + start;
  for (size_t k = 0; k < n; k++) {
    const size_t seg_end = k + 1 == n ? len : (k + 1) * SEGMENT;
    sample(block, k * SEGMENT, seg_end, part);
    part.sum_into(cum[k].data());
  }
  const Histogram& whole = cum[n - 1];

  const uint64_t whole_cost = histogram_cost(whole);
  uint64_t best = whole_cost > SPLIT_MARGIN ? whole_cost - SPLIT_MARGIN : 0;
  size_t split = 0;
  Histogram suffix;
  for (size_t m = 2; m + 2 <= n; m++) {
    if (len - SEGMENT * m < MIN_SIDE) break;
    const Histogram& prefix = cum[m - 1];
    for (int v = 0; v < 256; v++) suffix[v] = whole[v] - prefix[v];
    const uint64_t c = histogram_cost(prefix) + histogram_cost(suffix);
    if (c < best) {
      best = c;
      split = SEGMENT * m;
    }
  }
  return split ? split : len;
}

size_t Cutter::next(const uint8_t* data, size_t end, size_t pos, size_t max) {
  if (pos > end) fatal("split: block start past the end");
  const size_t full = std::min(max, end - pos);
  if (!asking()) return full;
  const size_t n = block_len(data, end, pos, max);
  unsplit_ = n < full ? 0 : unsplit_ + 1;
  return n;
}

}  // namespace vorl::split
