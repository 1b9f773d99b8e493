#include "jpg/model.h"

#include <algorithm>
#include <bit>
#include <type_traits>

#include <immintrin.h>

#include "jpg/follow.h"

namespace vorl::jpg::model {

const std::array<uint8_t, 49> ORDER_7X7 = {4,  7,  8,  11, 12, 13, 16, 17, 18, 19, 22, 23, 24, 25, 26, 29, 30,
                                           31, 32, 33, 34, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47, 48,
                                           49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62, 63};

namespace {

constexpr std::array<uint8_t, 64> REMAINING = [] {
  constexpr uint8_t UPPER[] = {0, 1, 2, 3, 5, 8, 12, 17, 24, 34, 48};
  std::array<uint8_t, 64> t{};
  for (uint32_t n = 0; n < 64; ++n) {
    uint8_t b = 0;
    while (b < 11 && n > UPPER[b]) ++b;
    t[n] = b;
  }
  return t;
}();

constexpr std::array<uint8_t, 64> COUNT = [] {
  constexpr uint8_t UPPER[] = {0, 2, 5, 9, 15, 24, 38};
  std::array<uint8_t, 64> t{};
  for (uint32_t c = 0; c < 64; ++c) {
    uint8_t b = 0;
    while (b < 7 && c > UPPER[b]) ++b;
    t[c] = b;
  }
  return t;
}();

}  // namespace

uint32_t bucket_remaining(uint32_t n) { return n < 64 ? REMAINING[n] : 11; }

uint32_t bucket_count(uint32_t c) { return c < 64 ? COUNT[c] : 7; }

std::pair<size_t, size_t> chunk_rows(size_t rows, size_t k, size_t n) {
  const size_t h = n == 1 ? 0 : rows >> 4;
  if (k == 0) return {0, h};
  const size_t rest = rows - h;
  return {h + rest * (k - 1) / n, h + rest * k / n};
}

namespace {

constexpr std::array<uint8_t, 64> NATURAL_TO_ZIGZAG = [] {
  std::array<uint8_t, 64> inv{};
  for (uint8_t z = 0; z < 64; ++z) inv[ZIGZAG[z]] = z;
  return inv;
}();

inline uint32_t bitlen(uint64_t x) { return uint32_t(std::bit_width(x)); }
inline uint64_t uabs(int64_t x) { return x < 0 ? 0 - uint64_t(x) : uint64_t(x); }
inline uint64_t u(int64_t x) { return uint64_t(x); }

// 8192 cos((2y + 1) w pi / 16), rounded.
constexpr std::array<std::array<int64_t, 8>, 8> IDCT = [] {
  constexpr int64_t C[9] = {8192, 8035, 7568, 6811, 5793, 4551, 3135, 1598, 0};
  std::array<std::array<int64_t, 8>, 8> t{};
  for (int w = 0; w < 8; ++w) {
    for (int y = 0; y < 8; ++y) {
      int m = ((2 * y + 1) * w) % 32;
      if (m > 16) m = 32 - m;
      t[w][y] = m <= 8 ? C[m] : -C[16 - m];
    }
  }
  return t;
}();

// The border term across the edge shared with neighbour g, for line v of
// the block (left neighbour, dir 0: row v; above, dir 1: column v), in
// wrapping 64-bit arithmetic.
uint64_t border(const Deq& deq, const Deq& g, int dir, int v) {
  auto at = [&](int i) { return dir == 0 ? 8 * v + i : 8 * i + v; };
  const uint64_t alt = u(g[at(2)]) + u(g[at(4)]) + u(g[at(6)]) - u(g[at(1)]) - u(g[at(3)]) - u(g[at(5)]) -
                       u(g[at(7)]);
  uint64_t cur = 0;
  for (int i = 1; i < 8; ++i) cur += u(deq[at(i)]);
  return 5793 * (u(g[at(0)]) - u(deq[at(0)])) + 8192 * alt - 8192 * cur;
}

}  // namespace

namespace {

// The estimate (the first term over its divisor, given) and the spread of
// one side from its eight border terms.
std::pair<int64_t, int64_t> side_of(const std::array<uint64_t, 8>& f, int64_t estimate) {
  // Position 7 - y mirrors y: the even frequencies keep their sign there and
  // the odd ones flip it, so each half of the sum serves both.
  uint64_t spread = 0;
  for (int y = 0; y < 4; ++y) {
    const uint64_t even = f[2] * u(IDCT[2][y]) + f[4] * u(IDCT[4][y]) + f[6] * u(IDCT[6][y]);
    const uint64_t odd = f[1] * u(IDCT[1][y]) + f[3] * u(IDCT[3][y]) + f[5] * u(IDCT[5][y]) + f[7] * u(IDCT[7][y]);
    spread += uabs(int64_t(even + odd) / 8192) + uabs(int64_t(even - odd) / 8192);
  }
  return {estimate, int64_t(spread)};
}

static_assert([] {
  for (int w = 0; w < 8; ++w) {
    for (int y = 0; y < 8; ++y) {
      if (IDCT[w][7 - y] != (w % 2 ? -IDCT[w][y] : IDCT[w][y])) return false;
    }
  }
  return true;
}());

// The prediction and context from the sides present.
std::pair<int64_t, uint32_t> combine(const std::pair<int64_t, int64_t>* left, const std::pair<int64_t, int64_t>* above,
                                     uint32_t q0) {
  const uint64_t b = 8192 * uint64_t(q0);
  if (left && above) {
    const auto [da, sa] = *above;
    const auto [dl, sl] = *left;
    const uint64_t num = u(da) * (b + u(sl)) + u(dl) * (b + u(sa));
    const uint64_t den = 2 * b + u(sl) + u(sa);
    const int64_t pred = int64_t(num) / int64_t(den);
    return {pred, std::min<uint32_t>(11, bitlen(uabs(int64_t(u(dl) - u(da)))))};
  }
  if (left || above) {
    const auto [d, s] = left ? *left : *above;
    return {d, 12 + std::min<uint32_t>(11, bitlen(u(s) / b))};
  }
  return {0, 24};
}

}  // namespace

std::pair<int64_t, int64_t> dc_side(const Deq& deq, const Deq& g, uint32_t q0, int dir) {
  std::array<uint64_t, 8> f;
  for (int v = 0; v < 8; ++v) f[v] = border(deq, g, dir, v);
  return side_of(f, int64_t(f[0]) / border_divisor(q0));
}

std::pair<int64_t, uint32_t> dc_prediction(const Deq& deq, const Deq* left, const Deq* above, uint32_t q0) {
  std::pair<int64_t, int64_t> l, a;
  if (left) l = dc_side(deq, *left, q0, 0);
  if (above) a = dc_side(deq, *above, q0, 1);
  return combine(left ? &l : nullptr, above ? &a : nullptr, q0);
}

namespace {

using coder::Cell;

const jpg::Block ZERO{};

// The rings of the chunk pieces coded on this thread (code_component).
thread_local Rings RINGS;

// The context of one block: its neighbours and the classes they give each
// zigzag position.
struct Block {
  const jpg::Block* left = &ZERO;
  const jpg::Block* above = &ZERO;
  const Done* left_done = nullptr;  // nullptr: missing
  const Done* above_done = nullptr;
  Record left_rec, above_rec;
  bool has_left = false, has_above = false;
  Classes cls;

  // Block `col` of a row at `cur`, below the row at `above` (nullptr: the
  // chunk's first row), the block's ring entries at `at`.
  static void start(Block& b, const jpg::Block* cur, const jpg::Block* above, const Rings& rings, size_t w,
                    size_t col, size_t at);
};

// The classes of every position, eight at a time: with l = |left|,
// a = |above|, M = min(11, bitlen(s)) for s = l + a (blended with the
// above-left neighbour when both are present), R = 12 M + min(11,
// bitlen(|l - a|)), and S from the signs. Every sum stays below 2^21, so
// its float conversion is exact and the exponent gives the bit length.
template <bool BOTH>
void classes_of(const jpg::Block& left, const jpg::Block& above, const jpg::Block& above_left, Classes& out) {
  const __m256i eleven = _mm256_set1_epi32(11), bias = _mm256_set1_epi32(126), zero = _mm256_setzero_si256();
  const __m256i one = _mm256_set1_epi32(1), two = _mm256_set1_epi32(2);
  auto bitlen11 = [&](__m256i x) {
    const __m256i e = _mm256_srli_epi32(_mm256_castps_si256(_mm256_cvtepi32_ps(x)), 23);
    return _mm256_min_epi32(_mm256_max_epi32(_mm256_sub_epi32(e, bias), zero), eleven);
  };
  auto load = [](const jpg::Block& blk, int z) {
    return _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(blk.data() + z)));
  };
  for (int z = 0; z < 64; z += 8) {
    const __m256i lv = load(left, z), av = load(above, z);
    const __m256i l = _mm256_abs_epi32(lv), a = _mm256_abs_epi32(av);
    __m256i sum = _mm256_add_epi32(l, a);
    if constexpr (BOTH) {
      const __m256i al = _mm256_abs_epi32(load(above_left, z));
      sum = _mm256_add_epi32(_mm256_mullo_epi32(sum, _mm256_set1_epi32(13)), _mm256_mullo_epi32(al, _mm256_set1_epi32(6)));
      sum = _mm256_srli_epi32(_mm256_add_epi32(sum, _mm256_set1_epi32(16)), 5);
    }
    const __m256i m = bitlen11(sum);
    const __m256i d = bitlen11(_mm256_abs_epi32(_mm256_sub_epi32(l, a)));
    const __m256i r = _mm256_add_epi32(_mm256_mullo_epi32(m, _mm256_set1_epi32(12)), d);
    const __m256i v = _mm256_add_epi32(_mm256_sign_epi32(one, lv), _mm256_sign_epi32(one, av));
    const __m256i s = _mm256_or_si256(_mm256_and_si256(_mm256_cmpgt_epi32(v, zero), one),
                                      _mm256_and_si256(_mm256_cmpgt_epi32(zero, v), two));
    _mm256_store_si256(reinterpret_cast<__m256i*>(out.m.data() + z), m);
    _mm256_store_si256(reinterpret_cast<__m256i*>(out.r.data() + z), r);
    _mm256_store_si256(reinterpret_cast<__m256i*>(out.s.data() + z), s);
  }
}

void Block::start(Block& b, const jpg::Block* cur, const jpg::Block* above, const Rings& rings, size_t w,
                  size_t col, size_t at) {
  b.has_left = col != 0;
  b.has_above = above != nullptr;
  b.left = &ZERO;
  b.above = &ZERO;
  b.left_done = b.above_done = nullptr;
  b.left_rec = b.above_rec = Record{};
  const size_t span = 2 * w;
  if (b.has_left) {
    const size_t j = at == 0 ? span - 1 : at - 1;
    b.left = &cur[col - 1];
    b.left_done = &rings.done[j];
    b.left_rec = rings.records[j];
  }
  if (b.has_above) {
    const size_t j = at >= w ? at - w : at + w;
    b.above = &above[col];
    b.above_done = &rings.done[j];
    b.above_rec = rings.records[j];
  }
  classes(*b.left, *b.above, b.has_left && b.has_above ? &above[col - 1] : nullptr, b.cls);
}

}  // namespace

void classes(const jpg::Block& left, const jpg::Block& above, const jpg::Block* above_left, Classes& out) {
  if (above_left) {
    classes_of<true>(left, above, *above_left, out);
  } else {
    classes_of<false>(left, above, ZERO, out);
  }
}

void classes_scalar(const jpg::Block& left, const jpg::Block& above, const jpg::Block* above_left, Classes& out) {
  for (int z = 0; z < 64; ++z) {
    const int32_t lv = left[z], av = above[z];
    const uint32_t l = uint32_t(std::abs(lv)), a = uint32_t(std::abs(av));
    uint32_t sum = l + a;
    if (above_left) sum = (13 * sum + 6 * uint32_t(std::abs(int32_t((*above_left)[z]))) + 16) >> 5;
    out.m[z] = int32_t(std::min<uint32_t>(11, bitlen(sum)));
    out.r[z] = int32_t(12 * uint32_t(out.m[z]) + std::min<uint32_t>(11, bitlen(uint32_t(std::abs(int32_t(l) - int32_t(a))))));
    const int v = (lv > 0) + (av > 0) - (lv < 0) - (av < 0);
    out.s[z] = v == 0 ? 0 : (v > 0 ? 1 : 2);
  }
}

namespace {

// Codes `bits` bits of value, most significant first, as a binary tree under
// cells base[1 ...]; gives the value coded.
template <typename C>
uint32_t code_tree(C& co, Cell* base, int bits, uint32_t value) {
  uint32_t t = 1;
  for (int i = bits - 1; i >= 0; --i) t = 2 * t + uint32_t(co.bit(base[t], int((value >> i) & 1)));
  return t - (1u << bits);
}

// A magnitude 1 to 4095 (a larger one is coded as its low 11 bits under 12
// exponent steps); gives the value coded.
template <typename C>
[[gnu::always_inline]] inline uint32_t code_magnitude(C& co, Cell* exponent, Cell* mantissa, uint64_t v) {
  if (v >= 4096) v = (v & 0x7FF) | 0x800;
  const uint32_t want = bitlen(v);
  uint32_t n = 1;
  for (uint32_t i = 1; i <= 11; ++i) {
    if (!co.bit(exponent[i], int(i < want))) break;
    n = i + 1;
  }
  uint32_t value = 1, t = 1;
  for (int j = int(n) - 2, k = 0; j >= 0; --j, ++k) {
    const int want_bit = int((v >> j) & 1);
    int b;
    if (k < 3) {
      b = co.bit(mantissa[20 * (n % 12) + t], want_bit);
      t = 2 * t + uint32_t(b);
    } else {
      b = co.direct(want_bit);
    }
    value = 2 * value + uint32_t(b);
  }
  return value;
}

// Codes a signed non-zero value's magnitude and sign; gives the value coded.
template <typename C>
[[gnu::always_inline]] inline int32_t code_value(C& co, Cell* exponent, Cell* mantissa, Cell& sign, int64_t v) {
  const uint32_t mag = code_magnitude(co, exponent, mantissa, uabs(v));
  return co.bit(sign, int(v < 0)) ? -int32_t(mag) : int32_t(mag);
}

// The sums of each of eight rows of eight 32-bit values.
inline __m256i row_sums(const __m256i* r) {
  const __m256i h1 = _mm256_hadd_epi32(r[0], r[1]), h2 = _mm256_hadd_epi32(r[2], r[3]);
  const __m256i h3 = _mm256_hadd_epi32(r[4], r[5]), h4 = _mm256_hadd_epi32(r[6], r[7]);
  // Halves of rows 0 to 3, then of rows 4 to 7.
  const __m256i h5 = _mm256_hadd_epi32(h1, h2), h6 = _mm256_hadd_epi32(h3, h4);
  const __m128i lo = _mm_add_epi32(_mm256_castsi256_si128(h5), _mm256_extracti128_si256(h5, 1));
  const __m128i hi = _mm_add_epi32(_mm256_castsi256_si128(h6), _mm256_extracti128_si256(h6, 1));
  return _mm256_set_m128i(hi, lo);
}

inline void load_rows(const Deq& deq, __m256i* r) {
  for (int v = 0; v < 8; ++v) r[v] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(deq.data() + 8 * v));
}

// Per line, the sum of a block's values off its first row and column: rows
// (columns 1 to 7 of each row) and columns (rows 1 to 7 of each column), for
// a block whose first row and column are still 0.
void line_sums(const Deq& deq, std::array<int32_t, 8>& rows, std::array<int32_t, 8>& cols) {
  __m256i r[8];
  load_rows(deq, r);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(rows.data()), row_sums(r));
  const __m256i c = _mm256_add_epi32(_mm256_add_epi32(_mm256_add_epi32(r[1], r[2]), _mm256_add_epi32(r[3], r[4])),
                                     _mm256_add_epi32(_mm256_add_epi32(r[5], r[6]), r[7]));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(cols.data()), c);
}

// The alternating border sums of a finished block.
void finish(Done& d) {
  __m256i r[8];
  load_rows(d.deq, r);
  const __m256i sign = _mm256_setr_epi32(0, -1, 1, -1, 1, -1, 1, -1);
  __m256i a[8];
  for (int v = 0; v < 8; ++v) a[v] = _mm256_sign_epi32(r[v], sign);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(d.alt_row.data()), row_sums(a));
  const __m256i even = _mm256_add_epi32(_mm256_add_epi32(r[2], r[4]), r[6]);
  const __m256i odd = _mm256_add_epi32(_mm256_add_epi32(r[1], r[3]), _mm256_add_epi32(r[5], r[7]));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(d.alt_col.data()), _mm256_sub_epi32(even, odd));
}

// One border term: 5793 (g0 - d0) + 8192 (alt - cur), exact in 64 bits (the
// terms stay below 2^46), so equal to the wrapping sum.
inline int64_t term(int32_t g0, int32_t d0, int32_t alt, int64_t cur) {
  return 5793 * (int64_t(g0) - int64_t(d0)) + 8192 * (int64_t(alt) - cur);
}

// Codes block i of a component's chunk: the encoder reads blk (and keeps in it
// what it coded), the decoder fills the zeroed blk; deq starts zeroed and
// ends as the block's dequantised values. False when the bytes do not decode
// or a DC does not fit in 16 bits.
template <typename C>
bool code_block(C& co, coder::Contexts& cx, const Block& nb, jpg::Block& blk, Deq& deq, Record& rec,
                const Quant& quant, const std::array<BorderDivisor, 64>& div) {
  constexpr bool DEC = std::is_same_v<C, coder::Decoder>;
  const auto& q = quant.values;
  // 7x7 count.
  uint32_t c = 0;
  if constexpr (!DEC) {
    for (uint8_t z : ORDER_7X7) c += blk[z] != 0;
  }
  uint32_t x;
  if (nb.has_left && nb.has_above) {
    const uint32_t lc = nb.left_rec.c, ac = nb.above_rec.c;
    x = 4 * ((lc + ac + 1) / 2) + std::min<uint32_t>(3, bitlen(uint32_t(std::abs(int(lc) - int(ac))) / 3));
  } else if (nb.has_left) {
    x = 200 + nb.left_rec.c;
  } else if (nb.has_above) {
    x = 200 + nb.above_rec.c;
  } else {
    x = 250;
  }
  c = code_tree(co, &cx.t[0][64 * x], 6, c);
  if (c > 49) return false;
  rec.c = uint8_t(c);
  // 7x7 coefficients, up to the last non-zero one.
  uint32_t left = c;
  for (size_t i = 0; i < 49 && left > 0; ++i) {
    const uint8_t z = ORDER_7X7[i];
    if (!co.bit(cx.t[1][(144 * REMAINING[left] + nb.cls.r[z]) * 64 + z], int(blk[z] != 0))) continue;
    --left;
    blk[z] = int16_t(code_value(co, &cx.t[2][12 * ((12 * z + nb.cls.m[z]) * 12 + REMAINING[left])],
                                &cx.t[3][240 * z], cx.t[4][3 * z + nb.cls.s[z]], blk[z]));
    // deq starts zeroed: only the values coded as not zero change it.
    deq[ZIGZAG[z]] = int32_t(blk[z]) * int32_t(q[z]);
  }
  if (left > 0) return false;
  // Sums of the 7x7 part per row and per column, which the border terms of
  // the edges and of the DC compare with the neighbours'.
  std::array<int32_t, 8> rows{}, cols{};
  if (c != 0) line_sums(deq, rows, cols);
  // The edges: row 0 (edge 0) against the block above, column 0 (edge 1)
  // against the block to the left.
  const uint32_t kc = COUNT[c];
  int64_t edge_sum[2] = {0, 0};
  for (int edge = 0; edge < 2; ++edge) {
    const Done* g = edge == 0 ? nb.above_done : nb.left_done;
    const uint32_t e_prev = edge == 0 ? (nb.has_above ? nb.above_rec.e0 : 0) : (nb.has_left ? nb.left_rec.e1 : 0);
    uint32_t w = 0;
    if constexpr (!DEC) {
      for (int p = 1; p < 8; ++p) w += blk[NATURAL_TO_ZIGZAG[edge == 0 ? p : 8 * p]] != 0;
    }
    w = code_tree(co, &cx.t[5][512 * edge + 64 * kc + 8 * e_prev], 3, w);
    (edge == 0 ? rec.e0 : rec.e1) = uint8_t(w);
    for (int p = 1; p < 8 && w > 0; ++p) {
      const int k = edge == 0 ? p : 8 * p;
      const uint8_t z = NATURAL_TO_ZIGZAG[k];
      const uint32_t e = uint32_t(7 * edge + p - 1);
      uint32_t cls = 0;
      if (g) {
        const int64_t xx = edge == 0 ? term(g->deq[p], 0, g->alt_col[p], cols[p])
                                     : term(g->deq[8 * p], 0, g->alt_row[p], rows[p]);
        const int64_t pred = div[z].divide(xx);
        cls = pred >= 0 ? std::min<uint32_t>(11, bitlen(u(pred))) : 12 + std::min<uint32_t>(11, bitlen(uabs(pred)));
      }
      const uint32_t ctx = (24 * e + cls) * 32 + 4 * w + std::min<uint32_t>(3, nb.cls.m[z]);
      if (co.bit(cx.t[6][ctx], int(blk[z] != 0))) {
        --w;
        blk[z] = int16_t(code_value(co, &cx.t[7][12 * ctx], &cx.t[8][240 * e], cx.t[9][24 * e + cls], blk[z]));
      }
      deq[k] = int32_t(blk[z]) * int32_t(q[z]);
      edge_sum[edge] += deq[k];
    }
    if (w > 0) return false;
  }
  // DC, from the border terms of each neighbour present (the DC itself
  // still 0 in deq).
  const uint32_t q0 = q[0];
  std::pair<int64_t, int64_t> from_left, from_above;
  if (const Done* g = nb.left_done) {
    std::array<uint64_t, 8> f;
    f[0] = u(term(g->deq[0], 0, g->alt_row[0], edge_sum[0]));
    for (int v = 1; v < 8; ++v) f[v] = u(term(g->deq[8 * v], deq[8 * v], g->alt_row[v], rows[v]));
    from_left = side_of(f, div[0].divide(int64_t(f[0])));
  }
  if (const Done* g = nb.above_done) {
    std::array<uint64_t, 8> f;
    f[0] = u(term(g->deq[0], 0, g->alt_col[0], edge_sum[1]));
    for (int v = 1; v < 8; ++v) f[v] = u(term(g->deq[v], deq[v], g->alt_col[v], cols[v]));
    from_above = side_of(f, div[0].divide(int64_t(f[0])));
  }
  const auto [pred, ctx] =
      combine(nb.left_done ? &from_left : nullptr, nb.above_done ? &from_above : nullptr, q0);
  const int64_t residual = int64_t(blk[0]) - pred;
  int64_t coded = 0;
  if (co.bit(cx.t[10][13 * ctx], int(residual != 0))) {
    coded = code_value(co, &cx.t[10][13 * ctx + 1], &cx.t[11][260 * ctx], cx.t[12][3 * ctx], residual);
  }
  const int64_t dc = int64_t(u(pred) + u(coded));
  if (dc < -32768 || dc > 32767) return false;
  blk[0] = int16_t(dc);
  deq[0] = int32_t(dc) * int32_t(q[0]);
  return true;
}

// Zeroes a block's values with whole vector stores (a fill of this size
// otherwise becomes a string instruction, slow to start, once per block).
template <typename T, size_t N>
[[gnu::always_inline]] inline void zero(std::array<T, N>& a) {
  static_assert(sizeof(a) % 32 == 0);
#pragma GCC unroll 8
  for (size_t i = 0; i < sizeof(a); i += 32) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(reinterpret_cast<char*>(a.data()) + i), _mm256_setzero_si256());
  }
}

// How the coding of a component's chunk ended.
enum class Coded { OK, FAILED, MISCODED };

// Codes blocks [from, count) of one component's chunk, W to a row, its row
// r (counted from the chunk's first) at rows.row(r): coding a chunk in
// consecutive pieces is coding it whole, given the same rings. The decoder
// fills the blocks. The encoder reads them; a block whose values it cannot
// code as they stand (a magnitude of 4096 or more) is kept as coded in `keep`
// when that is given (then the same store as the rows, held whole), and
// otherwise ends the coding as MISCODED, so that the caller codes the chunk
// again from a copy that keeps what was coded. An encoder publishes its
// bytes to `stream`, when given, every 16 blocks.
template <typename C>
using BlockPtr = std::conditional_t<std::is_same_v<C, coder::Decoder>, jpg::Block*, const jpg::Block*>;

template <typename C>
[[gnu::always_inline]] inline Coded code_blocks(C& co, coder::Contexts& cx, Rings& rings, RowsAt<BlockPtr<C>> rows,
                                                jpg::Block* keep, size_t w, size_t from, size_t count,
                                                const Quant& quant, ByteFeed* stream) {
  constexpr bool DEC = std::is_same_v<C, coder::Decoder>;
  if (from >= count) return Coded::OK;
  if (w == 0 || !quant.defined) return Coded::FAILED;
  rings.fit(w);
  std::array<BorderDivisor, 64> div;
  for (size_t z = 0; z < 64; ++z) div[z] = BorderDivisor(quant.values[z]);
  Block nb;
  const size_t span = 2 * w;
  for (size_t i = from, at = from % span; i < count;) {
    const size_t r = i / w, row_end = std::min(count, (r + 1) * w);
    const BlockPtr<C> cur = rows.row(r);
    const jpg::Block* above = r == 0 ? nullptr : rows.row(r - 1);
    for (size_t col = i - r * w; i < row_end; ++i, ++col, at = at + 1 == span ? 0 : at + 1) {
      Block::start(nb, cur, above, rings, w, col, at);
      Done& done = rings.done[at];
      Deq& deq = done.deq;
      zero(deq);
      if constexpr (DEC) {
        // Decoded on the stack and stored whole: the store's fresh memory is
        // only written, never read back while coding.
        jpg::Block blk;
        zero(blk);
        if (!code_block(co, cx, nb, blk, deq, rings.records[at], quant, div)) return Coded::FAILED;
        if (co.overran()) return Coded::FAILED;
        cur[col] = blk;
      } else {
        jpg::Block blk = cur[col];
        if (!code_block(co, cx, nb, blk, deq, rings.records[at], quant, div)) return Coded::FAILED;
        if (blk != cur[col]) {
          if (!keep) return Coded::MISCODED;
          keep[i] = blk;
        }
      }
      finish(done);
      if constexpr (!DEC) {
        if (stream && i % 16 == 15) stream->publish(co.out);
      }
    }
  }
  return Coded::OK;
}

// The same, with the coder's state held in a copy of its own while the
// blocks are coded. The cells are written through byte-wide stores, which
// the compiler must assume may change any object reached by reference; a
// coder whose address never leaves this function stays in registers instead
// of being stored and loaded again around every bit.
template <typename C>
Coded code_component(C& co, coder::Contexts& cx, Rings& rings, RowsAt<BlockPtr<C>> rows, jpg::Block* keep,
                     size_t w, size_t from, size_t count, const Quant& quant, ByteFeed* stream = nullptr) {
  C local = std::move(co);
  const Coded r = code_blocks(local, cx, rings, rows, keep, w, from, count, quant, stream);
  co = std::move(local);
  return r;
}

// The encoder's copy of a chunk's blocks, for the rare chunk that codes a
// value other than it holds; kept per thread.
thread_local Store COPY;

// Block row `row` of component c once it is final, and how far the final
// rows go from there, up to `end`: to `end` when the stores are whole; `row`
// itself when their decoding stopped.
size_t final_rows(const Source& src, size_t c, size_t row, size_t end) {
  if (!src.rows) return end;
  const size_t unit = src.unit[c];
  const uint32_t got = src.rows->wait(row / unit + 1);
  return std::min(end, size_t(got) * unit);
}

}  // namespace

std::optional<std::vector<uint8_t>> encode_band(Pair& pair, const Source& src, size_t k, size_t n, bool copying,
                                                bool* miscoded, ByteFeed* stream) {
  coder::Encoder enc;
  for (size_t c = 0; c < src.components.size(); ++c) {
    const Component& comp = src.components[c];
    const size_t w = comp.blocks_per_line;
    if (c >= src.blocks.size() || src.blocks[c].size() != w * comp.block_rows) return std::nullopt;
    const auto [r0, r1] = chunk_rows(comp.block_rows, k, n);
    const jpg::Block* first = src.blocks[c].data() + r0 * w;
    const size_t count = (r1 - r0) * w;
    jpg::Block* keep = nullptr;
    if (copying) {
      if (r1 > r0 && final_rows(src, c, r1 - 1, r1) < r1) return std::nullopt;
      COPY.assign(first, first + count);
      first = keep = COPY.data();
    }
    // The rows are coded as they become final, in pieces of those final at
    // the time.
    for (size_t r = r0; r < r1;) {
      const size_t upto = keep ? r1 : final_rows(src, c, r, r1);
      if (upto <= r) return std::nullopt;
      const Coded coded = code_component(enc, pair[c == 0 ? 0 : 1], RINGS, RowsAt<const jpg::Block*>{first, w},
                                         keep, w, (r - r0) * w, (upto - r0) * w,
                                         src.quant[comp.tq], stream);
      if (coded == Coded::MISCODED && miscoded) *miscoded = true;
      if (coded != Coded::OK) return std::nullopt;
      r = upto;
    }
  }
  std::vector<uint8_t> bytes = enc.finish();
  if (stream) stream->finish(bytes);
  return bytes;
}

bool decode_band(std::span<const uint8_t> bytes, std::span<const Component> components,
                 const std::array<Quant, 4>& quant, size_t k, size_t n, Pair& pair, std::span<Store> out) {
  coder::Decoder dec(bytes);
  return decode_band(dec, components, quant, k, n, pair, out);
}

bool decode_band(coder::Decoder& dec, std::span<const Component> components, const std::array<Quant, 4>& quant,
                 size_t k, size_t n, Pair& pair, std::span<Store> out) {
  for (size_t c = 0; c < components.size(); ++c) {
    const Component& comp = components[c];
    const auto [r0, r1] = chunk_rows(comp.block_rows, k, n);
    const size_t w = comp.blocks_per_line;
    if (out[c].size() < r1 * w) return false;
    if (code_component(dec, pair[c == 0 ? 0 : 1], RINGS, RowsAt<jpg::Block*>{out[c].data() + r0 * w, w}, nullptr,
                       w, 0, w * (r1 - r0), quant[comp.tq]) != Coded::OK) {
      return false;
    }
  }
  // Damaged bytes can decode to other blocks without any rule above failing;
  // a chunk whose bytes are not exactly the coding of its blocks is refused.
  if (!dec.settle()) return false;
  if (CHECK_CLOSED.load(std::memory_order_relaxed) && !dec.closed()) return false;
  return true;
}

}  // namespace vorl::jpg::model

namespace vorl::jpg::model {

bool decode_rows(coder::Decoder& dec, coder::Contexts& cx, Rings& rings, size_t w, const Quant& quant,
                 RowsAt<jpg::Block*> rows, size_t from, size_t to) {
  return code_component(dec, cx, rings, rows, nullptr, w, from * w, to * w, quant) == Coded::OK;
}

}  // namespace vorl::jpg::model
