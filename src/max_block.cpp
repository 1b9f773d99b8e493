#include "max_block.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "block.h"
#include "error.h"
#include "format.h"
#include "histogram.h"
#include "record/varint.h"
#include "v7_format.h"

namespace vorl {

using v7_encode::EncScratch;
using v7_encode::Tables;

size_t compact_header_len(uint64_t raw_len, uint64_t payload_len, uint64_t seq_count, uint64_t lit_count) {
  return 6 + varint_len(raw_len) + varint_len(payload_len) + varint_len(seq_count) + varint_len(lit_count);
}

size_t raw_from(uint64_t raw_len, uint64_t seq_count, uint64_t lit_count) {
  // header + payload grows strictly with the payload; below the start the
  // sum is short of raw_len (a payload length takes at most 3 LEB128 bytes
  // here, and the search only runs where it must be found quickly).
  const uint64_t fixed = 6 + varint_len(raw_len) + varint_len(seq_count) + varint_len(lit_count);
  uint64_t p = raw_len > fixed + 4 ? raw_len - fixed - 4 : 0;
  while (fixed + varint_len(p) + p < raw_len) ++p;
  return size_t(p);
}

void write_max_block(std::span<const uint8_t> raw, std::span<const uint8_t> payload, size_t seq_count,
                     size_t lit_count, uint16_t unit_flag, v7_encode::Tables& tables, std::vector<uint8_t>& out) {
  const size_t n = raw.size();
  make_room(out, 36 + std::max(n, payload.size()));
  if (compact_header_len(n, payload.size(), seq_count, lit_count) + payload.size() < n) {
    write_coded_block(raw, uint32_t(seq_count), uint32_t(lit_count), unit_flag, payload, out);
  } else {
    write_raw_block(raw, unit_flag, out);
    tables.clear();
  }
}

namespace {

// floor(order-0 entropy in bytes) + 64 from the counts of n bytes.
uint64_t estimate_from_counts(const std::array<uint32_t, 256>& counts, size_t size) {
  const double bits = histogram::order0_bits(counts, size);
  const double bytes = std::floor(bits / 8);
  // Saturated conversion (the value is never near the bound in practice).
  uint64_t est = bytes >= 18446744073709551616.0 ? UINT64_MAX : uint64_t(bytes);
  return est > UINT64_MAX - 64 ? UINT64_MAX : est + 64;
}

// The literals-only coding is tried for a block of n bytes whose coding took
// `size` bytes from `seq_count` sequences when there are several sequences,
// the coding is over a quarter of the raw length and the block-order
// estimate (asked for only then) is below it.
template <class Estimate>
bool literals_only_worth_trying(size_t seq_count, size_t size, size_t n, Estimate&& estimate) {
  return seq_count >= 2 && 4 * size > n && estimate() < size;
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
  // Few matched bytes are counted straight into the literal counts; more go
  // through partial tables (matched bytes are often runs of one value).
  const bool few = n - lit_count < 2048;
  std::array<uint32_t, 256> counts = scratch.literal_counts;
  histogram::Partial part;
  if (!few) part.clear();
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
    if (few) {
      for (size_t i = 0; i < len; ++i) counts[raw[p + i]]++;
    } else {
      part.add(raw.data() + p, size_t(len));
    }
    p += len;
    matched += len;
  }
  if (matched != n - lit_count) fatal("parsed block: matches and literals disagree");
  if (!few) {
    std::array<uint32_t, 256> matched_counts;
    part.sum_into(matched_counts.data());
    for (int v = 0; v < 256; ++v) counts[v] += matched_counts[v];
  }
  return counts;
}

uint64_t literal_estimate(std::span<const uint8_t> raw) {
  return estimate_from_counts(histogram::byte_counts(raw.data(), raw.size()), raw.size());
}

bool literals_only_if_smaller(std::span<const uint8_t> raw, uint32_t dict_id, const Tables& before, Tables& tables,
                              EncScratch& scratch, bool compact, std::vector<uint8_t>& payload, size_t seq_count) {
  std::array<uint32_t, 256> counts;
  if (!literals_only_worth_trying(seq_count, payload.size(), raw.size(), [&] {
        counts = histogram::byte_counts(raw.data(), raw.size());
        return estimate_from_counts(counts, raw.size());
      }))
    return false;
  thread_local std::vector<uint8_t> candidate;
  candidate.clear();
  Tables trial = before;
  if (v7_encode::encode_literals_only(raw, counts, dict_id, trial, scratch, compact, candidate) >= payload.size())
    return false;
  payload.swap(candidate);
  tables = std::move(trial);
  return true;
}

void finish_dfast_block(std::span<const uint8_t> raw, std::span<const uint8_t> literals, uint32_t dict_id,
                        Tables& tables, EncScratch& scratch, std::vector<uint8_t>& payload, uint16_t unit_flag,
                        std::vector<uint8_t>& out) {
  const size_t n = raw.size();
  const bool compact = n <= MAX_BLOCK_SIZE;
  size_t seq_count = scratch.size();
  size_t lit_count = literals.size();
  // The payload is coded straight into the output behind room for the block
  // header, whose payload length field is guessed from the raw length; the
  // payload moves only when the guess was wrong.
  const size_t block_at = out.size();
  const size_t head_guess = compact_header_len(n, n / 4, seq_count, lit_count);
  make_room(out, head_guess + 36 + n);
  out.resize(block_at + head_guess);
  const Tables before = tables;
  size_t size = v7_encode::encode_block_coded(literals, dict_id, tables, scratch, compact, out,
                                              raw_from(n, seq_count, lit_count));
  bool written = out.size() - (block_at + head_guess) == size;

  // The literals-only coding, into `payload`; when it is kept it replaces the
  // coding in the output.
  // The raw block's counts, gathered for the estimate, are those of the
  // literals-only coding's literals.
  std::array<uint32_t, 256> counts;
  if (literals_only_worth_trying(seq_count, size, n, [&] {
        counts = parsed_block_counts(raw, scratch, lit_count);
        return estimate_from_counts(counts, n);
      })) {
    payload.clear();
    Tables trial = before;
    const size_t c =
        v7_encode::encode_literals_only(raw, counts, dict_id, trial, scratch, compact, payload, raw_from(n, 1, n));
    if (c < size) {
      size = c;
      tables = std::move(trial);
      seq_count = 1;
      lit_count = n;
      written = payload.size() == c;
      out.resize(block_at + head_guess);
      if (written) out.insert(out.end(), payload.begin(), payload.end());
    }
  }

  if (written && compact_header_len(n, size, seq_count, lit_count) + size < n) {
    const format::BlockHeader h =
        coded_block_header(raw, uint32_t(seq_count), uint32_t(lit_count), unit_flag, size);
    thread_local std::vector<uint8_t> head;
    head.clear();
    h.write_compact(head);
    if (head.size() != head_guess) {
      if (head.size() > head_guess) out.resize(out.size() + head.size() - head_guess);
      std::memmove(out.data() + block_at + head.size(), out.data() + block_at + head_guess, size);
      out.resize(block_at + head.size() + size);
    }
    std::memcpy(out.data() + block_at, head.data(), head.size());
    return;
  }
  // Stored raw (a payload left unwritten always is).
  if (!written && compact_header_len(n, size, seq_count, lit_count) + size < n)
    fatal("an unwritten payload of a coded block");
  out.resize(block_at);
  write_raw_block(raw, unit_flag, out);
  tables.clear();
}

}  // namespace vorl
