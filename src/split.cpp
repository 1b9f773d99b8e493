#include "split.h"

#include <algorithm>
#include <bit>

#include <immintrin.h>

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

namespace detail {

uint64_t cost_terms_scalar(const Histogram& h, uint32_t log_total) {
  uint64_t cost = 0;
  for (uint32_t c : h)
    if (c) cost += uint64_t(c) * (log_total - fixlog::log2_fast_q16(c));
  return cost;
}

// Eight counts at a time. A count below 2^24 converts to float exactly, so
// the float's exponent is the position of its leading one and the top 8 bits
// of its mantissa are the 8 bits after it: the integer part and the FRAC
// index of log2_fast_q16. A zero count gives a meaningless difference, but is
// multiplied by 0. Each product is below 2^56 and the sum is exact.
uint64_t cost_terms_avx2(const Histogram& h, uint32_t log_total) {
  static const std::array<uint32_t, 256> frac32 = [] {
    std::array<uint32_t, 256> t{};
    for (int i = 0; i < 256; ++i) t[i] = fixlog::FRAC[i];
    return t;
  }();
  const __m256i lt = _mm256_set1_epi32(int(log_total));
  const __m256i bias = _mm256_set1_epi32(127);
  const __m256i low8 = _mm256_set1_epi32(255);
  __m256i even = _mm256_setzero_si256(), odd = _mm256_setzero_si256();
  for (size_t v = 0; v < 256; v += 8) {
    const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(h.data() + v));
    const __m256i f = _mm256_castps_si256(_mm256_cvtepi32_ps(c));
    const __m256i whole = _mm256_slli_epi32(_mm256_sub_epi32(_mm256_srli_epi32(f, 23), bias), 16);
    const __m256i index = _mm256_and_si256(_mm256_srli_epi32(f, 15), low8);
    const __m256i frac = _mm256_i32gather_epi32(reinterpret_cast<const int*>(frac32.data()), index, 4);
    const __m256i d = _mm256_sub_epi32(lt, _mm256_add_epi32(whole, frac));
    even = _mm256_add_epi64(even, _mm256_mul_epu32(c, d));
    odd = _mm256_add_epi64(odd, _mm256_mul_epu32(_mm256_srli_epi64(c, 32), _mm256_srli_epi64(d, 32)));
  }
  alignas(32) uint64_t lanes[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), _mm256_add_epi64(even, odd));
  return lanes[0] + lanes[1] + lanes[2] + lanes[3];
}

}  // namespace detail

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
  const uint32_t log_total = fixlog::log2_fast_q16(uint32_t(total));
  uint64_t cost = total < (uint64_t(1) << 24) ? detail::cost_terms_avx2(h, log_total)
                                              : detail::cost_terms_scalar(h, log_total);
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
