#include "jpg/model.h"

#include <algorithm>
#include <bit>
#include <type_traits>

namespace vorl::jpg::model {

const std::array<uint8_t, 49> ORDER_7X7 = {4,  7,  8,  11, 12, 13, 16, 17, 18, 19, 22, 23, 24, 25, 26, 29, 30,
                                           31, 32, 33, 34, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47, 48,
                                           49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62, 63};

uint32_t bucket_remaining(uint32_t n) {
  static constexpr uint8_t UPPER[] = {0, 1, 2, 3, 5, 8, 12, 17, 24, 34, 48};
  for (uint32_t b = 0; b < 11; ++b) {
    if (n <= UPPER[b]) return b;
  }
  return 11;
}

uint32_t bucket_count(uint32_t c) {
  static constexpr uint8_t UPPER[] = {0, 2, 5, 9, 15, 24, 38};
  for (uint32_t b = 0; b < 7; ++b) {
    if (c <= UPPER[b]) return b;
  }
  return 7;
}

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

std::pair<int64_t, int64_t> dc_side(const Deq& deq, const Deq& g, uint32_t q0, int dir) {
  std::array<uint64_t, 8> f;
  for (int v = 0; v < 8; ++v) f[v] = border(deq, g, dir, v);
  const int64_t estimate = int64_t(f[0]) / int64_t(q0 ? 5793 * uint64_t(q0) : 1);
  uint64_t spread = 0;
  for (int y = 0; y < 8; ++y) {
    uint64_t d = 0;
    for (int w = 1; w < 8; ++w) d += f[w] * u(IDCT[w][y]);
    spread += uabs(int64_t(d) / 8192);
  }
  return {estimate, int64_t(spread)};
}

std::pair<int64_t, uint32_t> dc_prediction(const Deq& deq, const Deq* left, const Deq* above, uint32_t q0) {
  const uint64_t b = 8192 * uint64_t(q0);
  if (left && above) {
    const auto [da, sa] = dc_side(deq, *above, q0, 1);
    const auto [dl, sl] = dc_side(deq, *left, q0, 0);
    const uint64_t num = u(da) * (b + u(sl)) + u(dl) * (b + u(sa));
    const uint64_t den = 2 * b + u(sl) + u(sa);
    const int64_t pred = int64_t(num) / int64_t(den);
    return {pred, std::min<uint32_t>(11, bitlen(uabs(int64_t(u(dl) - u(da)))))};
  }
  if (left || above) {
    const auto [d, s] = dc_side(deq, left ? *left : *above, q0, left ? 0 : 1);
    return {d, 12 + std::min<uint32_t>(11, bitlen(u(s) / b))};
  }
  return {0, 24};
}

namespace {

using coder::Cell;

// Blocks a decoded component's store reserves before any is decoded (8 MiB).
constexpr size_t RESERVE_BLOCKS = size_t(1) << 16;

struct Record {
  uint8_t c = 0, e0 = 0, e1 = 0;
};

const jpg::Block ZERO{};
const Deq ZERO_DEQ{};

// The context of one block: its neighbours and the classes they give each
// zigzag position.
struct Block {
  const jpg::Block* left = &ZERO;
  const jpg::Block* above = &ZERO;
  const jpg::Block* above_left = &ZERO;
  const Deq* left_deq = nullptr;   // nullptr: missing
  const Deq* above_deq = nullptr;
  Record left_rec, above_rec;
  bool has_left = false, has_above = false;
  std::array<uint8_t, 64> m{}, r{}, s{};
  Deq deq{};

  static Block start(const Store& blocks, const std::vector<Record>& records, const std::vector<Deq>& ring, size_t w,
                     size_t i) {
    Block b;
    b.has_left = i % w != 0;
    b.has_above = i >= w;
    if (b.has_left) {
      b.left = &blocks[i - 1];
      b.left_deq = &ring[(i - 1) % (2 * w)];
      b.left_rec = records[i - 1];
    }
    if (b.has_above) {
      b.above = &blocks[i - w];
      b.above_deq = &ring[(i - w) % (2 * w)];
      b.above_rec = records[i - w];
    }
    const bool both = b.has_left && b.has_above;
    if (both) b.above_left = &blocks[i - w - 1];
    for (int z = 0; z < 64; ++z) {
      const int32_t lv = (*b.left)[z], av = (*b.above)[z];
      const uint32_t l = uint32_t(std::abs(lv)), a = uint32_t(std::abs(av));
      uint32_t sum = l + a;
      if (both) sum = (13 * sum + 6 * uint32_t(std::abs(int32_t((*b.above_left)[z]))) + 16) >> 5;
      b.m[z] = uint8_t(std::min<uint32_t>(11, bitlen(sum)));
      b.r[z] = uint8_t(12 * b.m[z] + std::min<uint32_t>(11, bitlen(uint32_t(std::abs(int32_t(l) - int32_t(a))))));
      const int v = (lv > 0) + (av > 0) - (lv < 0) - (av < 0);
      b.s[z] = v == 0 ? 0 : (v > 0 ? 1 : 2);
    }
    return b;
  }
};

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
uint32_t code_magnitude(C& co, Cell* exponent, Cell* mantissa, uint64_t v) {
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
int32_t code_value(C& co, Cell* exponent, Cell* mantissa, Cell& sign, int64_t v) {
  const uint32_t mag = code_magnitude(co, exponent, mantissa, uabs(v));
  return co.bit(sign, int(v < 0)) ? -int32_t(mag) : int32_t(mag);
}

// Codes block i of a component's chunk: the encoder reads blk (and keeps in it
// what it coded), the decoder fills the zeroed blk. False when the bytes do
// not decode or a DC does not fit in 16 bits.
template <typename C>
bool code_block(C& co, coder::Contexts& cx, const Block& nb, jpg::Block& blk, Deq& deq, Record& rec,
                const Quant& quant) {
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
    if (!co.bit(cx.t[1][(144 * bucket_remaining(left) + nb.r[z]) * 64 + z], int(blk[z] != 0))) continue;
    --left;
    blk[z] = int16_t(code_value(co, &cx.t[2][12 * ((12 * z + nb.m[z]) * 12 + bucket_remaining(left))],
                                &cx.t[3][240 * z], cx.t[4][3 * z + nb.s[z]], blk[z]));
  }
  if (left > 0) return false;
  for (uint8_t z : ORDER_7X7) deq[ZIGZAG[z]] = int32_t(blk[z]) * int32_t(q[z]);
  // The edges: row 0 (edge 0) against the block above, column 0 (edge 1)
  // against the block to the left.
  const uint32_t kc = bucket_count(c);
  for (int edge = 0; edge < 2; ++edge) {
    const Deq* g = edge == 0 ? nb.above_deq : nb.left_deq;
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
        const int64_t xx = int64_t(border(deq, *g, edge == 0 ? 1 : 0, p));
        const int64_t pred = xx / int64_t(q[z] ? 5793 * int64_t(q[z]) : 1);
        cls = pred >= 0 ? std::min<uint32_t>(11, bitlen(u(pred))) : 12 + std::min<uint32_t>(11, bitlen(uabs(pred)));
      }
      const uint32_t ctx = (24 * e + cls) * 32 + 4 * w + std::min<uint32_t>(3, nb.m[z]);
      if (co.bit(cx.t[6][ctx], int(blk[z] != 0))) {
        --w;
        blk[z] = int16_t(code_value(co, &cx.t[7][12 * ctx], &cx.t[8][240 * e], cx.t[9][24 * e + cls], blk[z]));
      }
      deq[k] = int32_t(blk[z]) * int32_t(q[z]);
    }
    if (w > 0) return false;
  }
  // DC.
  const auto [pred, ctx] = dc_prediction(deq, nb.left_deq, nb.above_deq, q[0]);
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

// Codes `count` blocks of one component's chunk, W to a row. The encoder
// passes the chunk's blocks; the decoder an empty store, grown as blocks
// decode.
template <typename C>
bool code_component(C& co, coder::Contexts& cx, Store& blocks, size_t w, size_t count, const Quant& quant) {
  constexpr bool DEC = std::is_same_v<C, coder::Decoder>;
  if (count == 0) return true;
  if (w == 0 || !quant.defined) return false;
  std::vector<Record> records;
  std::vector<Deq> ring;
  if constexpr (DEC) {
    // The count comes from the header blob, which may be damaged: reserve a
    // bounded start and let the store grow as blocks really decode, so memory
    // follows what the chunk codes (a block of zeros can cost well under a
    // bit, so the chunk's length bounds nothing useful).
    blocks.reserve(std::min<size_t>(count, RESERVE_BLOCKS));
  }
  for (size_t i = 0; i < count; ++i) {
    if constexpr (DEC) blocks.push_back(jpg::Block{});
    Block nb = Block::start(blocks, records, ring, w, i);
    Record rec;
    if (!code_block(co, cx, nb, blocks[i], nb.deq, rec, quant)) return false;
    if constexpr (DEC) {
      if (co.overran()) return false;
    }
    records.push_back(rec);
    if (i < 2 * w) ring.push_back(nb.deq);
    else ring[i % (2 * w)] = nb.deq;
  }
  return true;
}

}  // namespace

std::optional<std::vector<uint8_t>> encode_band(Pair& pair, const Jpeg& image, size_t k, size_t n) {
  coder::Encoder enc;
  for (size_t c = 0; c < image.components.size(); ++c) {
    const Component& comp = image.components[c];
    const size_t w = comp.blocks_per_line;
    if (c >= image.blocks.size() || image.blocks[c].size() != w * comp.block_rows) return std::nullopt;
    const auto [r0, r1] = chunk_rows(comp.block_rows, k, n);
    Store blocks(image.blocks[c].begin() + ptrdiff_t(r0 * w), image.blocks[c].begin() + ptrdiff_t(r1 * w));
    if (!code_component(enc, pair[c == 0 ? 0 : 1], blocks, w, blocks.size(), image.quant[comp.tq])) {
      return std::nullopt;
    }
  }
  return enc.finish();
}

std::optional<std::vector<Store>> decode_band(std::span<const uint8_t> bytes, std::span<const Component> components,
                                              const std::array<Quant, 4>& quant, size_t k, size_t n, Pair& pair) {
  coder::Decoder dec(bytes);
  std::vector<Store> out(components.size());
  for (size_t c = 0; c < components.size(); ++c) {
    const Component& comp = components[c];
    const auto [r0, r1] = chunk_rows(comp.block_rows, k, n);
    if (!code_component(dec, pair[c == 0 ? 0 : 1], out[c], comp.blocks_per_line, comp.blocks_per_line * (r1 - r0),
                        quant[comp.tq])) {
      return std::nullopt;
    }
  }
  // Damaged bytes can decode to other blocks without any rule above failing;
  // a chunk whose bytes are not exactly the coding of its blocks is refused.
  if (CHECK_CLOSED.load(std::memory_order_relaxed) && !dec.closed()) return std::nullopt;
  return out;
}

}  // namespace vorl::jpg::model
