#include "lib/max.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <utility>

#include "deflate.h"
#include "dfast.h"
#include "error.h"
#include "format.h"
#include "histogram.h"
#include "ldm.h"
#include "lib/block.h"
#include "lib/max_block.h"
#include "lib/parallel.h"
#include "lib/ultra.h"
#include "split.h"
#include "v7_format.h"

namespace vorl {

using v7_encode::DfastTables;
using v7_encode::EncScratch;
using v7_encode::Sequence;
using v7_encode::Tables;

namespace {

// The driver's reusable buffers, one record per thread; a call moves it out
// and back so that capacities survive from call to call.
thread_local DfastWork WORK;
thread_local std::unique_ptr<DfastTables> DFAST;

}  // namespace

namespace {

// floor(order-0 entropy in bytes) + 64 from the counts of n bytes.
uint64_t estimate_from_counts(const std::array<uint32_t, 256>& counts, size_t size) {
  const double n = double(size);
  double bits = 0;
  for (int v = 0; v < 256; ++v) {
    if (counts[v] == 0) continue;
    const double c = double(counts[v]);
    bits += c * std::log2(n / c);
  }
  const double bytes = std::floor(bits / 8);
  // Saturated conversion (the value is never near the bound in practice).
  uint64_t est = bytes >= 18446744073709551616.0 ? UINT64_MAX : uint64_t(bytes);
  return est > UINT64_MAX - 64 ? UINT64_MAX : est + 64;
}

// literals_only_if_smaller with the block-order estimate supplied lazily.
template <class Estimate>
bool literals_only_with(std::span<const uint8_t> raw, uint32_t dict_id, const Tables& before, Tables& tables,
                        EncScratch& scratch, bool compact, std::vector<uint8_t>& payload, size_t seq_count,
                        Estimate&& estimate) {
  if (seq_count < 2 || 4 * payload.size() <= raw.size()) return false;
  if (estimate() >= payload.size()) return false;
  thread_local std::vector<uint8_t> candidate;
  candidate.clear();
  Tables trial = before;
  const Sequence only{uint32_t(raw.size()), 0, 0};
  v7_encode::encode_block_with(std::span<const Sequence>(&only, 1), raw, dict_id, trial, scratch, compact, candidate);
  if (candidate.size() >= payload.size()) return false;
  payload.swap(candidate);
  tables = std::move(trial);
  return true;
}

}  // namespace

// The blocks that reach the literals-only test are the poorly compressible
// ones, whose matches cover few bytes: their counts are the literal counts
// plus those of the matched bytes. When matches cover more than half of the
// block, it is counted directly.
std::array<uint32_t, 256> parsed_block_counts(std::span<const uint8_t> raw, const EncScratch& scratch,
                                              size_t lit_count) {
  const size_t n = raw.size();
  if (2 * (n - lit_count) > n) return histogram::byte_counts(raw.data(), n);
  using v7_format::WALK_SPLIT;
  histogram::Partial part;
  part.clear();
  size_t p = 0, matched = 0;
  const size_t m = scratch.size();
  for (size_t k = 0; k + 1 < m; ++k) {  // the last sequence has literals only
    const v7_format::CodeEntry ll = WALK_SPLIT[v7_format::LIT_LEN][scratch.ll_codes[k]];
    const v7_format::CodeEntry ml = WALK_SPLIT[v7_format::MATCH_LEN][scratch.ml_codes[k]];
    const uint64_t w = scratch.extras[k];
    const uint64_t lit = ll.base + (w & ((uint64_t(1) << ll.bits) - 1));
    const uint64_t len = ml.base + ((w >> ll.bits) & ((uint64_t(1) << ml.bits) - 1));
    p += lit;
    if (p + len > n) fatal("parsed block: sequences past the block");
    part.add(raw.data() + p, size_t(len));
    p += len;
    matched += len;
  }
  if (matched != n - lit_count) fatal("parsed block: matches and literals disagree");
  std::array<uint32_t, 256> counts;
  part.sum_into(counts.data());
  for (int v = 0; v < 256; ++v) counts[v] += scratch.literal_counts[v];
  return counts;
}

uint64_t literal_estimate(std::span<const uint8_t> raw) {
  return estimate_from_counts(histogram::byte_counts(raw.data(), raw.size()), raw.size());
}

bool literals_only_if_smaller(std::span<const uint8_t> raw, uint32_t dict_id, const Tables& before, Tables& tables,
                              EncScratch& scratch, bool compact, std::vector<uint8_t>& payload, size_t seq_count) {
  return literals_only_with(raw, dict_id, before, tables, scratch, compact, payload, seq_count,
                            [&] { return literal_estimate(raw); });
}

void dfast_blocks(std::span<const uint8_t> src, size_t from, size_t end, uint32_t dict_id, DfastTables& dfast,
                  const ldm::Matches& far, DfastWork& work, uint16_t first_flag, std::vector<uint8_t>& out) {
  const size_t len = src.size();
  if (from > end || end > len) fatal("dfast_blocks: range outside the input");
  Tables tables;
  split::Cutter cutter;
  uint16_t unit_flag = first_flag;
  for (size_t pos = from; pos < end;) {
    const size_t n = cutter.next(src.data(), end, pos, MAX_BLOCK_SIZE);
    v7_encode::Repeats reps = v7_encode::FIRST_REPEATS;
    work.sequences.clear();
    work.literals.clear();
    v7_encode::find_sequences_dfast_far(src.data(), len, pos, n, dfast, far, reps, work.sequences, work.literals,
                                        work.scratch);
    work.payload.clear();
    const Tables before = tables;
    const bool compact = n <= MAX_BLOCK_SIZE;
    v7_encode::encode_block_coded(work.literals, dict_id, tables, work.scratch, compact, work.payload);
    const std::span<const uint8_t> raw = src.subspan(pos, n);
    size_t seq_count = work.scratch.size();
    size_t lit_count = work.literals.size();
    auto estimate = [&] { return estimate_from_counts(parsed_block_counts(raw, work.scratch, lit_count), n); };
    if (literals_only_with(raw, dict_id, before, tables, work.scratch, compact, work.payload, seq_count, estimate)) {
      seq_count = 1;
      lit_count = n;
    }
    write_max_block(raw, work.payload, seq_count, lit_count, unit_flag, tables, out);
    unit_flag = 0;
    pos += n;
  }
}

void compress_max_from(std::span<const uint8_t> src, size_t from, uint32_t dict_id, bool ultra, bool long_matches,
                       std::vector<uint8_t>& out) {
  const size_t len = src.size();
  if (from > len) fatal("compress_max_from: start past the input");
  if (ultra) {
    compress_ultra_from(src, from, dict_id, long_matches, out);
    return;
  }
  if (from == len) return;

  DfastWork work = std::move(WORK);

  // Hash tables sized for this call, seeded with up to 8 MiB of history.
  if (!DFAST) DFAST = DfastTables::create();
  DFAST->prepare(len);
  DFAST->seed_range(src.data(), len, from > MAX_HISTORY ? from - MAX_HISTORY : 0, from);

  ldm::Matches far;
  if (long_matches && len > MAX_HISTORY) far = ldm::Matches::find(src.data(), len, /*probe=*/!ultra && from == 0);

  dfast_blocks(src, from, len, dict_id, *DFAST, far, work, BLOCK_UNIT_START, out);
  WORK = std::move(work);
}

void compress_into_max(std::span<const uint8_t> input, std::vector<uint8_t>& out) {
  if (deflate::wrap(input, out, compress_into_max, compress_into_max)) return;
  compress_max_from(input, 0, 0, false, false, out);
}

void compress_into_max_long(std::span<const uint8_t> input, std::vector<uint8_t>& out) {
  if (deflate::wrap(input, out, compress_into_max_long, compress_into_max_long)) return;
  compress_max_from(input, 0, 0, false, true, out);
}

void compress_parallel_into_max(std::span<const uint8_t> input, std::vector<uint8_t>& out) {
  if (deflate::wrap(input, out, compress_parallel_into_max, compress_parallel_into_max)) return;
  compress_parallel_with(input, out, compress_into_max, MAX_PARALLEL_CHUNK);
}

void compress_parallel_into_max_long(std::span<const uint8_t> input, std::vector<uint8_t>& out) {
  if (deflate::wrap(input, out, compress_parallel_into_max_long, compress_parallel_into_max_long)) return;
  compress_parallel_with(input, out, compress_into_max_long, MAX_PARALLEL_CHUNK);
}

}  // namespace vorl
