#include "tans.h"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "le.h"
#include "record/varint.h"

namespace vorl::tans {

namespace {

bool counts_valid(std::span<const uint16_t> counts) {
  if (counts.empty() || counts.size() > MAX_SYMBOLS) return false;
  uint32_t sum = 0;
  for (uint16_t c : counts) sum += c;
  return sum == L;
}

inline uint32_t floor_log2(uint32_t v) { return 31u - static_cast<uint32_t>(std::countl_zero(v)); }

}  // namespace

std::vector<uint16_t> normalize(std::span<const uint32_t> hist, size_t n) {
  if (n == 0 || n > MAX_SYMBOLS || hist.size() < n)
    fatal("assertion failed: n_symbols <= MAX_SYMBOLS && hist.len() >= n_symbols");
  std::vector<uint16_t> counts(n, 0);
  uint64_t total = 0;
  for (size_t s = 0; s < n; ++s) total += hist[s];
  if (total == 0) {
    counts[0] = L;
    return counts;
  }
  size_t most = 0;
  uint32_t sum = 0;
  for (size_t s = 0; s < n; ++s) {
    if (hist[s] > hist[most]) most = s;
    if (hist[s] == 0) continue;
    uint64_t scaled = uint64_t(hist[s]) * L;
    counts[s] = scaled < total ? 1 : static_cast<uint16_t>(scaled / total);
    sum += counts[s];
  }
  int64_t fixed = int64_t(counts[most]) + L - sum;
  if (fixed < 1) fatal("normalization underflow");
  counts[most] = static_cast<uint16_t>(fixed);
  return counts;
}

namespace {

// The symbols in occurrence order: runs of count[s] copies of s, cut at 1024
// occurrences; returns how many were written.
uint32_t by_occurrence(std::span<const uint16_t> counts, std::array<uint8_t, L>& out) {
  uint32_t at = 0;
  for (size_t s = 0; s < counts.size() && at < L; ++s) {
    const uint32_t c = std::min<uint32_t>(counts[s], L - at);
    std::memset(out.data() + at, static_cast<int>(s), c);
    at += c;
  }
  return at;
}

// The inverse of SPREAD_STEP modulo 1024: position p holds occurrence
// p * 43 mod 1024.
constexpr uint32_t SPREAD_INVERSE = 43;
static_assert((SPREAD_STEP * SPREAD_INVERSE) % L == 1);

// Walks the 1024 positions of the spread of counts summing to 1024 (every
// occurrence written in `occ`, so position p holds occurrence p * 43 mod
// 1024) in increasing order, calling f(p, s, g) with p's symbol s and g =
// next[s] + the number of earlier positions of s; next[s] ends advanced by
// s's count. Four positions at a time: each takes its symbol's running value
// plus the number of earlier ones of the four with the same symbol, and the
// values go back in order (a symbol's last store is its highest). One
// position at a time waited on the value it had just stored whenever a
// symbol came back at once, as the common ones do.
template <class F>
inline void number_positions(const std::array<uint8_t, L>& occ, uint32_t* next, F&& f) {
  for (uint32_t p = 0; p < L; p += 4) {
    const uint32_t s0 = occ[(p * SPREAD_INVERSE) & (L - 1)];
    const uint32_t s1 = occ[((p + 1) * SPREAD_INVERSE) & (L - 1)];
    const uint32_t s2 = occ[((p + 2) * SPREAD_INVERSE) & (L - 1)];
    const uint32_t s3 = occ[((p + 3) * SPREAD_INVERSE) & (L - 1)];
    const uint32_t g0 = next[s0];
    const uint32_t g1 = next[s1] + (s1 == s0);
    const uint32_t g2 = next[s2] + (s2 == s0) + (s2 == s1);
    const uint32_t g3 = next[s3] + (s3 == s0) + (s3 == s1) + (s3 == s2);
    next[s0] = g0 + 1;
    next[s1] = g1 + 1;
    next[s2] = g2 + 1;
    next[s3] = g3 + 1;
    f(p, s0, g0);
    f(p + 1, s1, g1);
    f(p + 2, s2, g2);
    f(p + 3, s3, g3);
  }
}

}  // namespace

void spread(std::span<const uint16_t> counts, std::array<uint8_t, L>& out) {
  // Occurrence m to position m * 643 mod 1024, from the symbols in
  // occurrence order: no chain from one position to the next and no branch
  // per occurrence. Counts summing to more than 1024 are cut at 1024
  // occurrences.
  std::array<uint8_t, L> occ;
  const uint32_t n = by_occurrence(counts, occ);
  for (uint32_t m = 0; m < n; ++m) out[(m * SPREAD_STEP) & (L - 1)] = occ[m];
}

std::optional<EncodeTable> EncodeTable::build(std::span<const uint16_t> counts) {
  std::optional<EncodeTable> t(std::in_place);
  if (!t->fill(counts)) return std::nullopt;
  return t;
}

bool EncodeTable::fill(std::span<const uint16_t> counts) {
  if (!counts_valid(counts)) return false;
  EncodeTable& t = *this;
  t.bits_delta.fill(0);
  t.state_delta.fill(0);
  // Each symbol's positions go to its run of the state table in increasing
  // order (the spread read in place: the counts sum to 1024).
  std::array<uint8_t, L> occ;
  by_occurrence(counts, occ);
  uint32_t next[MAX_SYMBOLS];
  uint32_t cumul = 0;
  for (size_t s = 0; s < counts.size(); ++s) {
    next[s] = cumul;
    cumul += counts[s];
  }
  number_positions(occ, next,
                   [&](uint32_t p, uint32_t, uint32_t i) { t.state_table[i] = static_cast<uint16_t>(L + p); });
  std::fill(t.state_table.begin() + L, t.state_table.end(), static_cast<uint16_t>(L));
  cumul = 0;
  for (size_t s = 0; s < counts.size(); ++s) {
    const uint32_t c = counts[s];
    if (c != 0) {
      const uint32_t b = LOG_L - floor_log2(c);
      t.bits_delta[s] = (b << 16) - (c << b);  // wraps below zero for large counts
      t.state_delta[s] = static_cast<int32_t>(cumul) - static_cast<int32_t>(c);
    }
    cumul += c;
  }
  return true;
}

namespace {

// The parts of a decode entry that depend only on g (1 to 2047): nb, the mask
// and the base. An entry is this with the symbol in bits 8-15.
struct ByG {
  std::array<uint64_t, 2 * L> parts{};
  constexpr ByG() {
    for (uint32_t g = 1; g < 2 * L; ++g) {
      const uint32_t nb = LOG_L - (31u - static_cast<uint32_t>(std::countl_zero(g)));
      const uint64_t base = (uint64_t(g) << nb) - L;
      parts[g] = uint64_t(nb) | uint64_t((1u << nb) - 1) << 16 | base << 32;
    }
  }
};
constexpr ByG BY_G;

}  // namespace

bool DecodeTable::rebuild(std::span<const uint16_t> counts) {
  if (!counts_valid(counts)) return false;
  // The counts sum to 1024: every occurrence is written, and position k's
  // symbol is that of occurrence k * 43 mod 1024 (the spread, read in place).
  std::array<uint8_t, L> occ;
  by_occurrence(counts, occ);
  uint32_t next[MAX_SYMBOLS];
  for (size_t s = 0; s < counts.size(); ++s) next[s] = counts[s];
  // Each position's g numbers its symbol's occurrences from the count up.
  number_positions(occ, next,
                   [&](uint32_t p, uint32_t sym, uint32_t g) { entries[p] = BY_G.parts[g] | uint64_t(sym) << 8; });
  return true;
}

// ---------------------------------------------------------------------------
// Encoder

namespace {

// Encodes symbol s from state x (1024 to 2047); returns the new state and
// stores the bit group of the symbol: x + bits_delta[s], whose bits 16 and up are the
// symbol's bit count nb and whose low nb bits are those of x (bits_delta's
// low 16 bits are -(count << b), a multiple of 2^b with b >= nb, so the sum
// keeps x's low nb bits; the bits between nb and 16 are not used). The
// state index needs no mask: it is below 1024 for a symbol with a count, and
// for one without (both deltas 0) it is x itself, which the table's upper
// half maps back to 1024, so no state ever leaves 1024 to 2047.
inline uint32_t encode_step(const EncodeTable& t, uint32_t x, uint8_t s, uint32_t& group) {
  const uint32_t v = x + t.bits_delta[s];
  group = v;
  return t.state_table[(x >> (v >> 16)) + static_cast<uint32_t>(t.state_delta[s])];
}

inline uint32_t group_bits(uint32_t g) { return _bzhi_u32(g, g >> 16); }

// Puts the bits of groups g[0], g[stride], ... (count of them) in order.
void put_groups(bits::Sink& w, const uint32_t* g, size_t stride, size_t count) {
  size_t k = 0;
  // Four groups take at most 40 bits: one store.
  for (; k + 4 <= count; k += 4, g += 4 * stride) {
    const uint32_t g0 = g[0], g1 = g[stride], g2 = g[2 * stride], g3 = g[3 * stride];
    const unsigned n0 = g0 >> 16, n1 = g1 >> 16, n2 = g2 >> 16;
    uint64_t word = uint64_t(group_bits(g3)) << (n0 + n1 + n2);
    word |= uint64_t(group_bits(g2)) << (n0 + n1);
    word |= uint64_t(group_bits(g1)) << n0;
    word |= group_bits(g0);
    w.put(word, n0 + n1 + n2 + (g3 >> 16));
  }
  for (; k < count; ++k, g += stride) w.put(group_bits(*g), *g >> 16);
}

// A word of four groups of one stream: their bits in order in bits 0-39,
// their bit count in bits 58-63.
constexpr unsigned QUAD_COUNT_SHIFT = 58;

// Eight-stream layout, rows r of eight groups (lane j of a row belongs to
// stream j): each four rows 4k..4k+3 become eight quad words, stream j's at
// byte 64k + 8j of the groups' memory (rows are read before their bytes are
// written over: quad k ends at byte 64k + 64 <= 128k for k >= 1). Adds each
// stream's bits of the quads to nbits. Returns the number of quad rows.
size_t make_quads(uint32_t* g, size_t rows, uint64_t* nbits) {
  const size_t quads = rows / 4;
  const __m256i one = _mm256_set1_epi32(1);
  uint8_t* bytes = reinterpret_cast<uint8_t*>(g);
  // A lane gains at most 40 per quad row: 2^24 of them cannot wrap it.
  for (size_t from = 0; from < quads; from += size_t(1) << 24) {
    const size_t to = std::min(quads, from + (size_t(1) << 24));
    __m256i sum = _mm256_setzero_si256();
    for (size_t k = from; k < to; ++k) {
      const uint8_t* r = bytes + 128 * k;
      const __m256i r0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r));
      const __m256i r1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r + 32));
      const __m256i r2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r + 64));
      const __m256i r3 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r + 96));
      const __m256i n0 = _mm256_srli_epi32(r0, 16), n1 = _mm256_srli_epi32(r1, 16);
      const __m256i n2 = _mm256_srli_epi32(r2, 16), n3 = _mm256_srli_epi32(r3, 16);
      auto low = [&](__m256i v, __m256i n) {
        return _mm256_and_si256(v, _mm256_sub_epi32(_mm256_sllv_epi32(one, n), one));
      };
      // Pairs in 32-bit lanes (at most 20 bits each).
      const __m256i p01 = _mm256_or_si256(low(r0, n0), _mm256_sllv_epi32(low(r1, n1), n0));
      const __m256i p23 = _mm256_or_si256(low(r2, n2), _mm256_sllv_epi32(low(r3, n3), n2));
      const __m256i n01 = _mm256_add_epi32(n0, n1);
      const __m256i n0123 = _mm256_add_epi32(n01, _mm256_add_epi32(n2, n3));
      sum = _mm256_add_epi32(sum, n0123);
      // Quads in 64-bit lanes: streams 0-3, then 4-7.
      auto quad = [&](int half) {
        const __m128i a = half ? _mm256_extracti128_si256(p01, 1) : _mm256_castsi256_si128(p01);
        const __m128i b = half ? _mm256_extracti128_si256(p23, 1) : _mm256_castsi256_si128(p23);
        const __m128i s = half ? _mm256_extracti128_si256(n01, 1) : _mm256_castsi256_si128(n01);
        const __m128i t = half ? _mm256_extracti128_si256(n0123, 1) : _mm256_castsi256_si128(n0123);
        __m256i q = _mm256_or_si256(_mm256_cvtepu32_epi64(a),
                                    _mm256_sllv_epi64(_mm256_cvtepu32_epi64(b), _mm256_cvtepu32_epi64(s)));
        return _mm256_or_si256(q, _mm256_slli_epi64(_mm256_cvtepu32_epi64(t), QUAD_COUNT_SHIFT));
      };
      const __m256i q0 = quad(0), q1 = quad(1);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(bytes + 64 * k), q0);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(bytes + 64 * k + 32), q1);
    }
    alignas(32) uint32_t lanes[STREAMS];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), sum);
    for (size_t j = 0; j < STREAMS; ++j) nbits[j] += lanes[j];
  }
  return quads;
}

// Eight-lane bit counts of the groups from row `from` on, by stream.
void count_rows(const uint32_t* g, size_t from_row, size_t rows, uint64_t* nbits) {
  // A lane gains at most 16 a row: 2^24 rows cannot wrap it.
  for (size_t from = from_row; from < rows; from += size_t(1) << 24) {
    const size_t to = std::min(rows, from + (size_t(1) << 24));
    __m256i sum = _mm256_setzero_si256();
    for (size_t r = from; r < to; ++r)
      sum = _mm256_add_epi32(
          sum, _mm256_srli_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(g + STREAMS * r)), 16));
    alignas(32) uint32_t lanes[STREAMS];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), sum);
    for (size_t j = 0; j < STREAMS; ++j) nbits[j] += lanes[j];
  }
}

void encode8_impl(std::span<const uint8_t> input, const EncodeTable& table, std::vector<uint32_t>& groups,
                  uint32_t mode, std::vector<uint8_t>& out, bool quads) {
  if (mode != bits::MODE_SINGLE && mode != bits::MODE_V8 && mode != bits::MODE_V9)
    fatal("tans: unknown stream mode");
  const size_t n = input.size();
  const uint8_t* in = input.data();
  const size_t count = mode == bits::MODE_SINGLE ? 1 : STREAMS;
  // Every group below n is written before it is read: grow only, without
  // clearing what earlier calls left.
  if (groups.size() < n) groups.resize(n);
  uint32_t* g = groups.data();

  uint32_t x[STREAMS];
  uint64_t nbits[STREAMS];
  for (size_t j = 0; j < STREAMS; ++j) {
    x[j] = L;
    nbits[j] = LOG_L;
  }
  const size_t rows = n / STREAMS;
  size_t quad_rows = 0;
  if (count == 1) {
    uint32_t s = L;
    uint64_t b = LOG_L;
    for (size_t i = n; i-- > 0;) {
      s = encode_step(table, s, in[i], g[i]);
      b += g[i] >> 16;
    }
    x[0] = s;
    nbits[0] = b;
  } else {
    // The streams run from their last symbol to their first. Symbol i
    // belongs to stream i mod 8; the eight states stay in registers, and the
    // streams' bit counts are summed from the groups afterwards, eight lanes
    // (one per stream) at a time.
    const size_t full = rows * STREAMS;
    for (size_t i = n; i-- > full;) {
      const size_t j = i & (STREAMS - 1);
      x[j] = encode_step(table, x[j], in[i], g[i]);
    }
    uint32_t x0 = x[0], x1 = x[1], x2 = x[2], x3 = x[3], x4 = x[4], x5 = x[5], x6 = x[6], x7 = x[7];
    for (size_t i = full; i > 0;) {
      i -= STREAMS;
      x0 = encode_step(table, x0, in[i], g[i]);
      x1 = encode_step(table, x1, in[i + 1], g[i + 1]);
      x2 = encode_step(table, x2, in[i + 2], g[i + 2]);
      x3 = encode_step(table, x3, in[i + 3], g[i + 3]);
      x4 = encode_step(table, x4, in[i + 4], g[i + 4]);
      x5 = encode_step(table, x5, in[i + 5], g[i + 5]);
      x6 = encode_step(table, x6, in[i + 6], g[i + 6]);
      x7 = encode_step(table, x7, in[i + 7], g[i + 7]);
    }
    x[0] = x0, x[1] = x1, x[2] = x2, x[3] = x3, x[4] = x4, x[5] = x5, x[6] = x6, x[7] = x7;
    if (quads) quad_rows = make_quads(g, rows, nbits);
    count_rows(g, 4 * quad_rows, rows, nbits);
    for (size_t i = full; i < n; ++i) nbits[i & (STREAMS - 1)] += g[i] >> 16;
  }

  size_t sizes[STREAMS];
  size_t total = 0;
  for (size_t j = 0; j < count; ++j) {
    sizes[j] = (nbits[j] + 7) / 8;
    total += sizes[j];
  }
  if (mode == bits::MODE_V8) {
    const size_t table_at = out.size();
    out.resize(table_at + 21, 0);
    for (size_t j = 0; j + 1 < STREAMS; ++j) {
      if (sizes[j] >= (size_t(1) << 24)) fatal("sub-stream over 16 MB");
      out[table_at + 3 * j] = static_cast<uint8_t>(sizes[j]);
      out[table_at + 3 * j + 1] = static_cast<uint8_t>(sizes[j] >> 8);
      out[table_at + 3 * j + 2] = static_cast<uint8_t>(sizes[j] >> 16);
    }
  } else if (mode == bits::MODE_V9) {
    // The sizes are known before the streams are written, so the table goes
    // straight in front of stream 0.
    for (size_t j = 0; j + 1 < STREAMS; ++j) record::put_varint(out, sizes[j]);
  }
  const size_t at = out.size();
  out.resize(at + total + 8);
  uint8_t* base = out.data();
  size_t pos = at;
  const uint8_t* quad_bytes = reinterpret_cast<const uint8_t*>(g);
  constexpr uint64_t QUAD_BITS = (uint64_t(1) << QUAD_COUNT_SHIFT) - 1;
  for (size_t j = 0; j < count; ++j) {
    bits::Sink w{base, pos, x[j] - L, LOG_L};
    size_t first = j;  // the stream's first group not in a quad
    if (count != 1) {
      for (size_t k = 0; k < quad_rows; ++k) {
        const uint64_t q = load_le64(quad_bytes + 64 * k + 8 * j);
        w.put(q & QUAD_BITS, unsigned(q >> QUAD_COUNT_SHIFT));
      }
      first += STREAMS * 4 * quad_rows;
    }
    const size_t c = count == 1 ? n : (first < n ? (n - first + STREAMS - 1) / STREAMS : 0);
    put_groups(w, g + first, count, c);
    const size_t end = w.finish();
    if (end - pos != sizes[j]) fatal("tans: stream size");
    pos = end;
  }
  out.resize(pos);
  if (mode == bits::MODE_V8) out.resize(out.size() + 8, 0);
}

// Stops the process when a symbol of the input has no count in the table.
void require_covered(std::span<const uint8_t> input, const EncodeTable& table) {
  for (uint8_t s : input)
    if (table.bits_delta[s] == 0) fatal("tans: symbol without a count");
}

}  // namespace

void encode8_into(std::span<const uint8_t> input, const EncodeTable& table, std::vector<uint32_t>& groups,
                  uint32_t mode, std::vector<uint8_t>& out) {
  require_covered(input, table);
  encode8_impl(input, table, groups, mode, out, true);
}

void encode8_covered_into(std::span<const uint8_t> input, const EncodeTable& table, std::vector<uint32_t>& groups,
                          uint32_t mode, std::vector<uint8_t>& out) {
  encode8_impl(input, table, groups, mode, out, true);
}

void encode8_plain_into(std::span<const uint8_t> input, const EncodeTable& table, std::vector<uint32_t>& groups,
                        uint32_t mode, std::vector<uint8_t>& out) {
  require_covered(input, table);
  encode8_impl(input, table, groups, mode, out, false);
}

// ---------------------------------------------------------------------------
// Decoder

namespace {

struct Reader {
  const uint8_t* p;
  size_t last;  // readable - 8: the highest load position
  uint64_t pos;
  uint32_t x;   // state index 0..1023

  explicit Reader(const bits::Stream& s) : p(s.start), last(s.readable - 8), pos(LOG_L) {
    x = static_cast<uint32_t>(load_le64(p)) & (L - 1);
  }
  bool fast_ok() const { return (pos >> 3) <= last; }
  uint64_t peek_fast() const { return load_le64(p + (pos >> 3)) >> (pos & 7); }
  // Loads clamped to the last 8 readable bytes; bits past them read as zero.
  uint64_t peek_clamped() const {
    uint64_t byte = pos >> 3;
    if (byte <= last) return load_le64(p + byte) >> (pos & 7);
    uint64_t shift = pos - uint64_t(last) * 8;
    return shift >= 64 ? 0 : load_le64(p + last) >> shift;
  }
};

inline uint8_t step(const uint64_t* t, uint32_t& x, uint64_t& w, uint64_t& pos) {
  uint64_t e = t[x];
  uint32_t nb = static_cast<uint32_t>(e) & 0xFF;
  x = (static_cast<uint32_t>(e >> 32) + (static_cast<uint32_t>(w) & static_cast<uint16_t>(e >> 16))) & (L - 1);
  w >>= nb;
  pos += nb;
  return static_cast<uint8_t>(e >> 8);
}

void check_layout(size_t n, size_t row, size_t extra_columns, std::span<uint8_t> out) {
  if (n == 0) return;
  size_t need = row * ((n - 1) / STREAMS) + (n - 1) % STREAMS + 1 + extra_columns;
  if (out.size() < need) fatal("assertion failed: out.len() >= row layout");
}

inline size_t row_index(size_t i, size_t row) { return row * (i / STREAMS) + (i & (STREAMS - 1)); }

bool overrun(const Reader& r, const bits::Stream& s) { return r.pos > uint64_t(s.size) * 8; }

// Whole passes of 40 symbols from the eight streams while every stream has
// room for them; returns the number of symbols decoded.
size_t passes8(const uint64_t* t, const uint8_t* const* sp, uint64_t* pos, uint32_t* x, const size_t* room, size_t n,
               size_t row, uint8_t* o) {
  size_t i = 0;
  while (i + 40 <= n) {
    // A pass moves each stream by at most 7 bytes: run as many passes as
    // every stream has room for without looking again.
    size_t passes = bits::passes_with_room(pos, room, (n - i) / 40, 7);
    if (passes == 0) break;
    for (; passes > 0; --passes, i += 40) {
      uint8_t* d = o + row * (i / STREAMS);
      // The eight streams' steps interleaved: step m of all eight chains of
      // table loads sits side by side in the instruction stream, so that
      // they overlap however small the scheduler. The entry's low byte is
      // nb, which bzhi and the shift read straight from the entry. Bit 63 of
      // each load is replaced by a marker bit (the five steps read at most
      // 50 bits from bit 7 or lower, never bit 63): the marker's leading
      // zeros after the pass are the bits consumed from the load's byte, so
      // no running count is kept per step.
      uint64_t w[STREAMS];
      uint32_t s[STREAMS];
#pragma GCC unroll 8
      for (size_t j = 0; j < STREAMS; ++j) {
        const uint64_t p = pos[j];
        w[j] = (load_le64(sp[j] + (p >> 3)) | (uint64_t(1) << 63)) >> (p & 7);
        s[j] = x[j];
      }
      // The five steps as a loop (not unrolled): the stores then address
      // from one moving row pointer instead of forty offsets kept on the
      // stack.
#pragma GCC unroll 1
      for (size_t m = 0; m < 5; ++m, d += row) {
#pragma GCC unroll 8
        for (size_t j = 0; j < STREAMS; ++j) {
          const uint64_t e = t[s[j]];
          d[j] = static_cast<uint8_t>(e >> 8);
          // No mask on the new state: DecodeTable::rebuild fills all 1024
          // entries from checked counts only, and base + any nb bits is
          // below 1024 in every entry it writes (a table never built is all
          // zeros and stays at state 0). The marker sits at bit 16 or
          // higher before the fifth step, above the at most 10 bits taken.
          s[j] = static_cast<uint32_t>(e >> 32) + static_cast<uint32_t>(_bzhi_u64(w[j], static_cast<uint32_t>(e)));
          w[j] >>= (e & 63);
        }
      }
#pragma GCC unroll 8
      for (size_t j = 0; j < STREAMS; ++j) {
        x[j] = s[j];
        pos[j] = (pos[j] & ~uint64_t(7)) + static_cast<uint64_t>(_lzcnt_u64(w[j]));
      }
    }
  }
  return i;
}

}  // namespace

bool decode8_rows_reference(const DecodeTable& table, const std::array<bits::Stream, STREAMS>& streams, size_t n,
                            size_t row, bool single, std::span<uint8_t> out) {
  if (row < STREAMS) fatal("assertion failed: row >= STREAMS");
  check_layout(n, row, 0, out);
  const size_t count = single ? 1 : STREAMS;
  bool any = false;
  for (size_t j = 0; j < count; ++j) {
    bits::check_padding(streams[j]);
    Reader r(streams[j]);
    for (size_t i = j; i < n; i += count) {
      uint64_t w = r.peek_clamped();
      out[row_index(i, row)] = step(table.entries.data(), r.x, w, r.pos);
    }
    any |= overrun(r, streams[j]);
  }
  return any;
}

bool decode8_rows_with(const DecodeTable& table, const std::array<bits::Stream, STREAMS>& streams, size_t n,
                       size_t row, bool single, std::span<uint8_t> out) {
  if (row < STREAMS) fatal("assertion failed: row >= STREAMS");
  check_layout(n, row, 0, out);
  const uint64_t* t = table.entries.data();
  uint8_t* o = out.data();

  if (single) {
    bits::check_padding(streams[0]);
    Reader r(streams[0]);
    size_t i = 0;
    // Four steps take at most 40 bits: one load covers them.
    for (; i + 4 <= n && r.fast_ok(); i += 4) {
      uint64_t w = r.peek_fast();
      uint8_t* d = o + row_index(i, row);  // i is a multiple of 4: one row
      d[0] = step(t, r.x, w, r.pos);
      d[1] = step(t, r.x, w, r.pos);
      d[2] = step(t, r.x, w, r.pos);
      d[3] = step(t, r.x, w, r.pos);
    }
    for (; i < n; ++i) {
      uint64_t w = r.peek_clamped();
      o[row_index(i, row)] = step(t, r.x, w, r.pos);
    }
    return overrun(r, streams[0]);
  }

  for (size_t j = 0; j < STREAMS; ++j) bits::check_padding(streams[j]);
  // The eight states and bit positions live in plain arrays; each pass
  // decodes five symbols of one stream from one load (at most 50 of the 57
  // bits a load at a byte position holds) before moving to the next stream,
  // so the eight dependency chains overlap.
  const uint8_t* sp[STREAMS];
  uint64_t pos[STREAMS];
  uint32_t x[STREAMS];
  size_t room[STREAMS];  // each stream's last load position
  for (size_t j = 0; j < STREAMS; ++j) {
    Reader r(streams[j]);
    sp[j] = r.p;
    pos[j] = r.pos;
    x[j] = r.x;
    room[j] = r.last;
  }
  size_t i = passes8(t, sp, pos, x, room, n, row, o);
  for (; i < n; ++i) {
    size_t j = i & (STREAMS - 1);
    Reader rj(streams[j]);
    rj.pos = pos[j];
    rj.x = x[j];
    uint64_t w = rj.peek_clamped();
    o[row_index(i, row)] = step(t, rj.x, w, rj.pos);
    pos[j] = rj.pos;
    x[j] = rj.x;
  }
  bool any = false;
  for (size_t j = 0; j < STREAMS; ++j) any |= pos[j] > uint64_t(streams[j].size) * 8;
  return any;
}

bool decode_single3(const std::array<const DecodeTable*, 3>& tables, const std::array<bits::Stream, 3>& streams,
                    size_t n, size_t row, std::span<uint8_t> out) {
  if (row < 3 * STREAMS) fatal("assertion failed: row >= 3 * STREAMS");
  check_layout(n, row, 2 * STREAMS, out);
  for (const auto& s : streams) bits::check_padding(s);
  const uint64_t* t0 = tables[0]->entries.data();
  const uint64_t* t1 = tables[1]->entries.data();
  const uint64_t* t2 = tables[2]->entries.data();
  Reader a(streams[0]), b(streams[1]), c(streams[2]);
  uint8_t* o = out.data();
  size_t i = 0;
  for (; i + 4 <= n && a.fast_ok() && b.fast_ok() && c.fast_ok(); i += 4) {
    uint64_t wa = a.peek_fast(), wb = b.peek_fast(), wc = c.peek_fast();
    uint8_t* d = o + row_index(i, row);
    for (size_t m = 0; m < 4; ++m) {
      d[m] = step(t0, a.x, wa, a.pos);
      d[m + STREAMS] = step(t1, b.x, wb, b.pos);
      d[m + 2 * STREAMS] = step(t2, c.x, wc, c.pos);
    }
  }
  for (; i < n; ++i) {
    uint8_t* d = o + row_index(i, row);
    uint64_t wa = a.peek_clamped(), wb = b.peek_clamped(), wc = c.peek_clamped();
    d[0] = step(t0, a.x, wa, a.pos);
    d[STREAMS] = step(t1, b.x, wb, b.pos);
    d[2 * STREAMS] = step(t2, c.x, wc, c.pos);
  }
  return overrun(a, streams[0]) | overrun(b, streams[1]) | overrun(c, streams[2]);
}

}  // namespace vorl::tans
