// The fast and turbo levels. Both write one version-6 block per 262144 input
// bytes and store a block raw unless its sections save at least 4%.
//
// Fast: a greedy finder over a single-entry hash table of 8192 positions,
// keyed by the next 8 bytes; a candidate needs 5 agreeing bytes, a match may
// overlap its own output, and the probe step grows by one every 64
// consecutive misses so incompressible data is crossed quickly. Dense tokens.
//
// Turbo: the default level's chained finder with 8 verified bytes, matches of
// at least 10 bytes and turbo tokens (the turbo variant lives beside the
// chained finder in x86_compress.cpp).
#include <algorithm>
#include <cstring>

#include "bits.h"
#include "block.h"
#include "finder.h"
#include "format.h"
#include "le.h"
#include "x86_compress.h"

namespace vorl::x86_compress {

namespace {


inline uint32_t fast_hash(uint64_t t) { return static_cast<uint32_t>((t * 0xCF1BBCDCBB000000ull) >> 51); }

}  // namespace

void compress_fast_block(std::span<const uint8_t> input, size_t b, size_t len, uint32_t* table, Sections& sections) {
  const uint8_t* in = input.data();
  const size_t e = b + len;
  const size_t scan_end = std::max(b, e >= 8 ? e - 8 : 0);
  const uint64_t window = finder::window_size();
  Emitter emit(sections, in + input.size());
  size_t anchor = b, i = b;
  size_t misses = 0;
  while (i < scan_end) {
    const uint64_t t = load_le64(in + i);
    const uint32_t index = fast_hash(t);
    const size_t p = table[index];
    table[index] = static_cast<uint32_t>(i);
    const uint64_t d = uint64_t(i) - uint64_t(p);
    size_t agree = 0;
    if (d != 0 && d < window) {
      uint64_t x = load_le64(in + p) ^ t;
      agree = x ? size_t(__builtin_ctzll(x) >> 3) : 8;
    }
    if (agree < 5) {
      ++misses;
      i += 1 + (misses - 1) / 64;
      continue;
    }
    // The match runs as far as the bytes agree, up to the limit (at least 9
    // bytes remain, as i < e - 8); past the first 8 bytes, 32 at a time.
    const size_t limit = std::min<size_t>(530, e - i);
    const size_t j0 = agree < 8 ? agree : extend_forward(in + i, in + p, 8, limit);
    size_t j = std::min(j0, limit);
    // Backward extension is not bounded by the limit: up to 530 + 16 bytes.
    const size_t back = std::min<size_t>({16, i - anchor, p});
    size_t k = 0;
    while (k < back && in[i - 1 - k] == in[p - 1 - k]) ++k;
    i -= k;
    j += k;
    emit.sequence<format::MIN_DENSE>(in + anchor, i - anchor, static_cast<uint32_t>(j), static_cast<uint32_t>(d));
    const size_t q = i + j;
    anchor = q;
    if (q >= 2 && q < scan_end) table[fast_hash(load_le64(in + q - 2))] = static_cast<uint32_t>(q - 2);
    misses = 0;
    i = q;
  }
  emit.sequence<format::MIN_DENSE>(in + anchor, e - anchor, 0, 0);
}

}  // namespace vorl::x86_compress

namespace vorl {

namespace {

using x86_compress::Sections;

// The common block loop of both levels: token kind when the sections save at
// least 4%, raw otherwise.
template <class Finder>
void block_loop(std::span<const uint8_t> input, std::vector<uint8_t>& out, uint16_t kind, Sections& s, Finder finder) {
  for (size_t pos = 0; pos < input.size(); pos += MAX_BLOCK_SIZE) {
    const size_t n = std::min<size_t>(MAX_BLOCK_SIZE, input.size() - pos);
    s.prepare(n);
    finder(pos, n, s);
    const uint16_t k = s.total() < n - n / 25 ? kind : BLOCK_RAW;
    write_block(input.subspan(pos, n), k, pos == 0 ? BLOCK_UNIT_START : 0, s.tokens(), s.offsets(), s.extras(),
                s.literals(), out);
  }
}

}  // namespace

void compress_into_fast(std::span<const uint8_t> input, std::vector<uint8_t>& out) {
  if (input.empty()) return;
  x86_compress::ScratchLease scratch;
  uint32_t* table = scratch->fast.get();
  std::fill(table, table + x86_compress::FAST_TABLE, 0u);
  block_loop(input, out, BLOCK_DENSE, scratch->sections, [&](size_t pos, size_t n, Sections& s) {
    x86_compress::compress_fast_block(input, pos, n, table, s);
  });
}

void compress_into_turbo(std::span<const uint8_t> input, std::vector<uint8_t>& out) {
  if (input.empty()) return;
  x86_compress::ScratchLease scratch;
  x86_compress::ChainTable& table = scratch->chain;
  table.reset(input);
  block_loop(input, out, BLOCK_TURBO, scratch->sections, [&](size_t pos, size_t n, Sections& s) {
    x86_compress::compress_chained_turbo(input, pos, n, table, s);
  });
}

}  // namespace vorl
