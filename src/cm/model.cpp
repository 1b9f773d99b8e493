// The context-mixing predictor of the cold level.
//
// Per bit: each of the eleven contexts points at one state byte of its current
// bucket (a 16-byte bit-history tree for one nibble, selected by hashing the
// context with the nibble's high bits); the state goes through the context's
// state map to a probability, which is stretched into the logistic domain.
// Those eleven inputs, the match model's input and a constant feed two
// mixers: mixer 1 picks its weight set from the match class and the bits of
// the current byte, mixer 2 from the last byte. The two dot products are
// averaged in the stretched domain, and two interpolating adaptive
// probability maps (contexts: the partial byte; the partial byte hashed with
// the last three bytes) refine the average. After the bit is known, every
// stage learns from it.
//
// The order of steps is the format: encoder and decoder must stay in lock
// step, so nothing here may be reordered or "simplified".
#include <immintrin.h>
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>

#include "cm.h"
#include "error.h"

namespace vorl::cm {

namespace {

constexpr int32_t squash_c(int32_t d) {
  if (d > 2047) return 4095;
  if (d < -2047) return 0;
  int32_t i = (d >> 7) + 16;  // arithmetic shift: rounds toward minus infinity
  int32_t w = d & 127;
  return (SQUASH_T[i] * (128 - w) + SQUASH_T[i + 1] * w + 64) >> 7;
}

constexpr std::array<int16_t, 4096> make_stretch() {
  std::array<int16_t, 4096> t{};
  int32_t k = 0;
  for (int32_t x = -2047; x <= 2047; ++x) {
    int32_t v = squash_c(x);
    for (int32_t j = k; j <= v; ++j) t[j] = int16_t(x);
    k = v + 1;
  }
  for (int32_t j = k; j < 4096; ++j) t[j] = 2047;
  return t;
}

// Reciprocals of 2c + 3 in units of 1/16384: the state maps' learning rate
// falls with the entry's use count c.
constexpr std::array<uint32_t, 1024> make_recip() {
  std::array<uint32_t, 1024> t{};
  for (uint32_t i = 0; i < 1024; ++i) t[i] = 16384 / (2 * i + 3);
  return t;
}

constexpr std::array<uint32_t, 256> make_sm_init() {
  std::array<uint32_t, 256> t{};
  for (uint32_t s = 0; s < 256; ++s) {
    uint32_t zeros = NEX[s][2], ones = NEX[s][3];
    t[s] = (((ones << 23) | 0x400000u) / (2 * (zeros + ones) + 2)) << 10;
  }
  return t;
}

constexpr std::array<uint16_t, 33> make_apm_row() {
  std::array<uint16_t, 33> t{};
  for (int32_t j = 0; j < 33; ++j) t[j] = uint16_t(squash_c((j - 16) * 128) * 16);
  return t;
}

constexpr std::array<int16_t, 4096> STRETCH = make_stretch();
constexpr std::array<uint32_t, 1024> RECIP = make_recip();
constexpr std::array<uint32_t, 256> SM_INIT = make_sm_init();
constexpr std::array<uint16_t, 33> APM_ROW = make_apm_row();

inline uint32_t learn(uint32_t e, uint32_t y) {
  uint32_t c = e & 1023;
  uint32_t d = (y << 22) - (e >> 10);
  uint32_t step = uint32_t(int32_t(d) >> 3) * RECIP[c];
  return e + (c < 1023 ? 1u : 0u) + (step & 0xFFFFFC00u);
}

}  // namespace

// Mixer arithmetic. Weight sets are padded from 13 to 16 entries with the
// padding inputs always 0, so the padding contributes nothing to a dot
// product and its weights stay 0.
//
// Dot product in 64 bits, scaled by 2^-16; the low 32 bits of the result,
// read as signed.
static inline int32_t dot_scalar_i(const uint32_t* w, const int32_t* x) {
  int64_t sum = 0;
  for (int j = 0; j < MIXER_STRIDE; ++j) sum += int64_t(int32_t(w[j])) * x[j];
  return int32_t(uint32_t(uint64_t(sum >> 16)));
}

// Training: w += (x * e + 0x8000) >> 16 with a wrapping 32-bit product and
// sum and an arithmetic shift.
static inline void train_scalar_i(uint32_t* w, const int32_t* x, uint32_t e) {
  for (int j = 0; j < MIXER_STRIDE; ++j) w[j] += uint32_t(int32_t(uint32_t(x[j]) * e + 0x8000u) >> 16);
}

static inline int32_t dot_avx2_i(const uint32_t* w, const int32_t* x) {
  __m256i acc = _mm256_setzero_si256();
  for (int j = 0; j < MIXER_STRIDE; j += 8) {
    __m256i wv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + j));
    __m256i xv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + j));
    // Signed 32 x 32 -> 64 products of the even lanes, then of the odd ones.
    acc = _mm256_add_epi64(acc, _mm256_mul_epi32(wv, xv));
    acc = _mm256_add_epi64(acc, _mm256_mul_epi32(_mm256_srli_epi64(wv, 32), _mm256_srli_epi64(xv, 32)));
  }
  __m128i s = _mm_add_epi64(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
  s = _mm_add_epi64(s, _mm_unpackhi_epi64(s, s));
  int64_t sum = _mm_cvtsi128_si64(s);
  return int32_t(uint32_t(uint64_t(sum >> 16)));
}

static inline void train_avx2_i(uint32_t* w, const int32_t* x, uint32_t e) {
  const __m256i ev = _mm256_set1_epi32(int32_t(e));
  const __m256i round = _mm256_set1_epi32(0x8000);
  for (int j = 0; j < MIXER_STRIDE; j += 8) {
    __m256i* wp = reinterpret_cast<__m256i*>(w + j);
    __m256i xv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + j));
    __m256i d = _mm256_srai_epi32(_mm256_add_epi32(_mm256_mullo_epi32(xv, ev), round), 16);
    _mm256_storeu_si256(wp, _mm256_add_epi32(_mm256_loadu_si256(wp), d));
  }
}

int32_t dot_scalar(const uint32_t* w, const int32_t* x) { return dot_scalar_i(w, x); }
int32_t dot_avx2(const uint32_t* w, const int32_t* x) { return dot_avx2_i(w, x); }
void train_scalar(uint32_t* w, const int32_t* x, uint32_t e) { train_scalar_i(w, x, e); }
void train_avx2(uint32_t* w, const int32_t* x, uint32_t e) { train_avx2_i(w, x, e); }

namespace {

inline void apm_learn(uint16_t* t, uint32_t g) {
  uint32_t v = t[0];
  t[0] = uint16_t(v + uint32_t(int32_t(g - v) >> 7));
  v = t[1];
  t[1] = uint16_t(v + uint32_t(int32_t(g - v) >> 7));
}

inline bool is_word_byte(uint32_t c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

void* alloc_or_die(size_t n, bool zero) {
  void* p = zero ? std::calloc(n, 1) : std::malloc(n);
  if (!p) fatal("out of memory");
  return p;
}

}  // namespace

uint32_t size_exponent(uint64_t n) {
  uint32_t l = uint32_t(std::bit_width(std::max<uint64_t>(n, 1)));
  return std::min<uint32_t>(std::max<uint32_t>(l, 16), 21);
}

int32_t squash(int32_t d) { return squash_c(d); }
int32_t stretch(uint32_t p) { return STRETCH[p & 4095]; }
uint32_t state_map_init(uint32_t state) { return SM_INIT[state & 255]; }
uint16_t apm_init(uint32_t j) { return APM_ROW[j]; }
uint32_t state_map_learn(uint32_t e, uint32_t y) { return learn(e, y); }

namespace {

// Groups per pool block (64 KiB), and the share of a table's groups in use at
// which a sparse start becomes the flat table.
constexpr uint32_t POOL_GROUPS = 1024;
constexpr uint32_t FLAT_SHARE = 16;

}  // namespace

Predictor::Predictor(uint64_t n, bool sparse_start) {
  // Positions are 32-bit; chunks are at most 32 MiB.
  if (n > 0xFFFFFF00u) fatal("cm: chunk too long");
  n_ = n;
  bits_ = size_exponent(n);
  mask_ = (1u << bits_) - 1;
  table_bytes_ = size_t(16) << bits_;
  hist_len_ = table_bytes_ * CONTEXTS;
  if (sparse_start && bits_ > 16) {
    sparse_ = true;
    sparse_keys_.assign(4096, 0);
    sparse_slots_.assign(4096, 0);
  } else {
    map_tables(n);
  }

  match_table_ = static_cast<uint32_t*>(alloc_or_die(size_t(4) << bits_, true));
  history_cap_ = n + 8;
  history_ = static_cast<uint8_t*>(alloc_or_die(history_cap_, false));
  // Map 2 holds each entry as its difference from the initial value of its
  // column (mod 2^16), so that it starts as all zeros: fresh zero pages, no
  // 4 MiB of set-up writes for every chunk.
  apm2_ = static_cast<uint16_t*>(alloc_or_die(size_t(65536) * 33 * 2, true));
  for (uint32_t k = 0; k < 256; ++k) std::memcpy(apm1_ + k * 33, APM_ROW.data(), 33 * 2);
  for (auto& sm : sm_) std::memcpy(sm, SM_INIT.data(), sizeof sm);
  for (auto& e : match_sm_) e = 0x80000000u;
  std::memset(w1_, 0, sizeof w1_);
  std::memset(w2_, 0, sizeof w2_);

  apm2_hash_ = mix(0, 0x51);
  select(0);
  predict();
}

void Predictor::map_tables(uint64_t n) {
  // The bit-history tables dominate the memory (352 MiB at S = 21). Fresh
  // anonymous pages are zero. Bucket accesses are random, so with 4 KiB pages
  // nearly every access is a TLB miss and the first one to each page a page
  // fault. Any chunk of more than a few hundred bytes touches most pages of
  // its tables, so those get huge pages (the mapping is aligned to 2 MiB for
  // that), one fault per 2 MiB. A tiny chunk keeps lazy
  // 4 KiB pages and pays only for the few buckets it touches.
  hist_len_ = table_bytes_ * CONTEXTS;
  const bool eager = n >= (uint64_t(1) << (bits_ - 9));
  const size_t huge = size_t(2) << 20;
  map_len_ = hist_len_ + (eager ? huge : 0);
  void* h = mmap(nullptr, map_len_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (h == MAP_FAILED) fatal("out of memory");
  map_ = h;
  hist_ = static_cast<uint8_t*>(h);
  if (eager) {
    hist_ = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(h) + huge - 1) & ~uintptr_t(huge - 1));
    madvise(hist_, hist_len_, MADV_HUGEPAGE);
    // Below 1 MiB the tables are at most 176 MiB: fault them in now. Larger
    // chunks fault their 2 MiB pages as they reach them, so a stream that
    // turns out to be cut short costs little.
    if (n < (uint64_t(1) << 20))
      for (size_t at = 0; at < hist_len_; at += 4096) hist_[at] = 0;
  }
}

uint8_t* Predictor::sparse_group(uint32_t key) {
  const uint32_t cap = uint32_t(sparse_keys_.size());
  uint32_t at = (key * 0x9E3779B1u) >> (32 - std::countr_zero(cap));
  while (sparse_keys_[at] != 0) {
    if (sparse_keys_[at] == key + 1) {
      const uint32_t slot = sparse_slots_[at];
      return sparse_pool_[slot / POOL_GROUPS].get() + size_t(slot % POOL_GROUPS) * 64;
    }
    at = (at + 1) & (cap - 1);
  }
  // A new group: zeros, as the flat table's fresh pages would be.
  const uint32_t slot = sparse_used_++;
  if (slot % POOL_GROUPS == 0) sparse_pool_.push_back(std::make_unique<uint8_t[]>(size_t(POOL_GROUPS) * 64));
  sparse_keys_[at] = key + 1;
  sparse_slots_[at] = slot;
  if (2 * sparse_used_ > cap) {
    // Grow to keep probes short; pointers into the pool stay valid.
    std::vector<uint32_t> keys(size_t(cap) * 2, 0), slots(size_t(cap) * 2, 0);
    const int shift = 32 - std::countr_zero(cap * 2);
    for (uint32_t e = 0; e < cap; ++e) {
      if (sparse_keys_[e] == 0) continue;
      uint32_t a = ((sparse_keys_[e] - 1) * 0x9E3779B1u) >> shift;
      while (keys[a] != 0) a = (a + 1) & (cap * 2 - 1);
      keys[a] = sparse_keys_[e];
      slots[a] = sparse_slots_[e];
    }
    sparse_keys_.swap(keys);
    sparse_slots_.swap(slots);
  }
  return sparse_pool_[slot / POOL_GROUPS].get() + size_t(slot % POOL_GROUPS) * 64;
}

void Predictor::make_flat() {
  map_tables(n_);
  const uint32_t group_bits = bits_ - 2;
  for (size_t e = 0; e < sparse_keys_.size(); ++e) {
    if (sparse_keys_[e] == 0) continue;
    const uint32_t key = sparse_keys_[e] - 1;
    const uint32_t slot = sparse_slots_[e];
    const size_t ctx = key >> group_bits, group = key & ((1u << group_bits) - 1);
    std::memcpy(hist_ + ctx * table_bytes_ + group * 64,
                sparse_pool_[slot / POOL_GROUPS].get() + size_t(slot % POOL_GROUPS) * 64, 64);
  }
  sparse_ = false;
  std::vector<uint32_t>().swap(sparse_keys_);
  std::vector<uint32_t>().swap(sparse_slots_);
  std::vector<std::unique_ptr<uint8_t[]>>().swap(sparse_pool_);
}

Predictor::~Predictor() {
  if (map_) munmap(map_, map_len_);
  std::free(match_table_);
  std::free(history_);
  std::free(apm2_);
}

// Points every context at the bucket of its hash and nibble value m (0 at a
// byte start, the byte's first four bits behind a leading 1 at mid-byte).
// Each hash may use one of three neighbouring buckets of a 64-byte group,
// found by its check byte; when none matches, the one with the lowest
// priority (the state of its first node, the first bucket on a tie) is
// cleared and taken.
void Predictor::select(uint32_t m) {
  // Two passes: the addresses first, with prefetches, so that the eleven
  // cache misses overlap; then the probes.
  uint32_t hs[CONTEXTS];
  if (sparse_ && uint64_t(sparse_used_) * FLAT_SHARE >= uint64_t(CONTEXTS) << (bits_ - 2)) make_flat();
  for (int i = 0; i < CONTEXTS; ++i) {
    uint32_t h = mix(ctx_[i], uint32_t(i) * 4096 + m);
    hs[i] = h;
    if (!sparse_)
      _mm_prefetch(reinterpret_cast<const char*>(hist_ + size_t(i) * table_bytes_ + size_t(h & mask_) * 16),
                   _MM_HINT_T0);
  }
  for (int i = 0; i < CONTEXTS; ++i) {
    uint32_t h = hs[i];
    uint8_t check = uint8_t(h >> 24);
    // The three candidate buckets lie in one aligned 64-byte group.
    uint8_t* t;
    size_t b0;
    if (sparse_) {
      t = sparse_group((uint32_t(i) << (bits_ - 2)) | ((h & mask_) >> 2));
      b0 = size_t(h & 3) * 16;
    } else {
      t = hist_ + size_t(i) * table_bytes_;
      b0 = size_t(h & mask_) * 16;
    }
    uint8_t* p0 = t + b0;
    uint8_t* p1 = t + (b0 ^ 16);
    uint8_t* p2 = t + (b0 ^ 32);
    uint8_t* b;
    if (p0[0] == check) {
      b = p0;
    } else if (p1[0] == check) {
      b = p1;
    } else if (p2[0] == check) {
      b = p2;
    } else {
      b = p0;
      if (p1[1] < b[1]) b = p1;
      if (p2[1] < b[1]) b = p2;
      std::memset(b + 1, 0, 15);
      b[0] = check;
    }
    bucket_[i] = b;
  }
}

void Predictor::predict() {
  uint32_t k = bc_ & 3;
  uint32_t node = (c0_ & ((1u << k) - 1)) | (1u << k);
  for (int i = 0; i < CONTEXTS; ++i) {
    uint8_t* s = bucket_[i] + node;
    slot_[i] = s;
    state_[i] = *s;
    x_[i] = STRETCH[sm_[i][*s] >> 20];
  }

  // The match model votes only while the expected byte agrees with the bits
  // of this byte so far; one wrong bit drops the match for the rest of the
  // byte (the next byte step searches again).
  uint32_t cls = 0;
  if (match_len_ != 0 && ((expected_ + 256) >> (8 - bc_)) == c0_) {
    uint32_t bit = (expected_ >> (7 - bc_)) & 1;
    uint32_t idx = std::min<uint32_t>(match_len_, 31) * 2 + bit;
    match_idx_ = int32_t(idx);
    x_[11] = STRETCH[match_sm_[idx] >> 20];
    cls = match_len_ <= 15 ? 256 : match_len_ <= 31 ? 512 : 768;
  } else {
    match_len_ = 0;
    match_idx_ = -1;
    x_[11] = 0;
  }
  x_[12] = 256;

  set1_ = cls + c0_;
  set2_ = c4_ & 0xFF;
  int32_t dot1 = dot_avx2_i(w1_ + set1_ * MIXER_STRIDE, x_);
  int32_t dot2 = dot_avx2_i(w2_ + set2_ * MIXER_STRIDE, x_);
  pr1_ = uint32_t(squash_c(dot1));
  pr2_ = uint32_t(squash_c(dot2));
  pm_ = uint32_t(squash_c(int32_t(uint32_t(dot1) + uint32_t(dot2)) >> 1));

  uint32_t u = uint32_t(int32_t(STRETCH[pm_]) + 2048);
  uint32_t j = u >> 7, w = u & 127;
  apm_idx1_ = c0_ * 33 + j;
  uint32_t a1 = (apm1_[apm_idx1_] * (128 - w) + apm1_[apm_idx1_ + 1] * w) >> 11;
  uint32_t ctx2 = (c0_ ^ apm2_hash_) & 0xFFFF;
  apm_idx2_ = ctx2 * 33 + j;
  apm_j_ = j;
  uint32_t e0 = uint16_t(apm2_[apm_idx2_] + APM_ROW[j]), e1 = uint16_t(apm2_[apm_idx2_ + 1] + APM_ROW[j + 1]);
  uint32_t a2 = (e0 * (128 - w) + e1 * w) >> 11;
  p_ = (a1 + 3 * a2 + 2) >> 2;

  // The second map's row of the next bit is a likely cache miss: fetch both
  // candidates (next bit 0 or 1) while the coder and the update run.
  if (bc_ < 7) {
    const uint32_t hb = apm2_hash_;
    const uint16_t* r0 = apm2_ + size_t(((2 * c0_) ^ hb) & 0xFFFF) * 33;
    const uint16_t* r1 = apm2_ + size_t(((2 * c0_ + 1) ^ hb) & 0xFFFF) * 33;
    _mm_prefetch(reinterpret_cast<const char*>(r0), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(r0 + 32), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(r1), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(r1 + 32), _MM_HINT_T0);
  }
}

void Predictor::update(uint32_t y) {
  for (int i = 0; i < CONTEXTS; ++i) {
    uint32_t s = state_[i];
    sm_[i][s] = learn(sm_[i][s], y);
    *slot_[i] = NEX[s][y];
  }
  if (match_idx_ >= 0) match_sm_[match_idx_] = learn(match_sm_[match_idx_], y);

  train_avx2_i(w1_ + set1_ * MIXER_STRIDE, x_, 7u * ((y << 12) - pr1_));
  train_avx2_i(w2_ + set2_ * MIXER_STRIDE, x_, 7u * ((y << 12) - pr2_));

  uint32_t g = y ? 65662u : 0u;
  apm_learn(apm1_ + apm_idx1_, g);
  for (uint32_t k = 0; k < 2; ++k) {
    uint32_t init = APM_ROW[apm_j_ + k];
    uint32_t t = uint16_t(apm2_[apm_idx2_ + k] + init);
    t = uint16_t(t + uint32_t(int32_t(g - t) >> 7));
    apm2_[apm_idx2_ + k] = uint16_t(t - init);
  }

  c0_ = 2 * c0_ + y;
  ++bc_;
  if (bc_ == 8) {
    end_byte(c0_ - 256);
    c0_ = 1;
    bc_ = 0;
    select(0);
  } else if (bc_ == 4) {
    select(c0_);
  }
  predict();
}

void Predictor::end_byte(uint32_t c) {
  if (pos_ >= history_cap_) fatal("cm: more bytes than the chunk holds");
  history_[pos_++] = uint8_t(c);
  const uint32_t pos = uint32_t(pos_);

  c8_ = (c8_ << 8) | (c4_ >> 24);
  c4_ = (c4_ << 8) | c;
  apm2_hash_ = mix(c4_ & 0xFFFFFF, 0x51);
  {
    const uint16_t* r = apm2_ + size_t((1 ^ apm2_hash_) & 0xFFFF) * 33;
    _mm_prefetch(reinterpret_cast<const char*>(r), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(r + 32), _MM_HINT_T0);
  }

  if (is_word_byte(c)) {
    uint32_t lc = (c >= 'A' && c <= 'Z') ? c + 32 : c;
    word_ = mix(word_, lc + 1);
  } else if (word_ != 0) {
    prevword_ = word_;
    word_ = 0;
  }

  if (c == 0x22) {
    if (in_quote_) {
      in_quote_ = false;
    } else {
      in_quote_ = true;
      quote_ = 0;
    }
  } else if (in_quote_) {
    quote_ = mix(quote_, c + 1);
  } else if (c == 0x3A) {
    key_ = quote_;
  }

  ctx_[0] = c;
  ctx_[1] = c4_ & 0xFFFF;
  ctx_[2] = c4_ & 0xFFFFFF;
  ctx_[3] = mix(c4_, 4);
  ctx_[4] = mix(c4_, c8_ & 0xFFFF);
  ctx_[5] = mix(word_, c);
  ctx_[6] = mix(mix(c4_, c8_), 8);

  // Column context: the position in the line and the byte at the same column
  // of the previous line (256 when that line is shorter or absent).
  if (c == 0x0A) {
    pls_ = ls_;
    ls_ = pos;
  }
  uint32_t col = pos - ls_;
  uint32_t above = pls_ + col;
  uint32_t above_byte = above < ls_ ? history_[above] : 256;
  ctx_[7] = mix(mix(std::min<uint32_t>(col, 255), above_byte), c);

  ctx_[8] = mix(mix(word_, prevword_), 0x88);
  ctx_[9] = mix(mix(key_, c4_ & 0xFFFF), 0x99);

  // Long-match model: follow the current match, or look the last seven bytes
  // up in the match table and verify the candidate backwards.
  if (match_len_ != 0 && match_ptr_ < pos && history_[match_ptr_] == c) {
    match_len_ = std::min<uint32_t>(match_len_ + 1, 65535);
    ++match_ptr_;
  } else {
    match_len_ = 0;
  }
  if (pos >= 7) {
    uint32_t h = 0;
    for (uint32_t k = 7; k >= 1; --k) h = h * K2 + history_[pos - k] + 1;
    uint32_t slot = (h ^ (h >> 16)) & mask_;
    if (match_len_ == 0) {
      uint32_t e = match_table_[slot];
      if (e > 0 && e < pos) {
        uint32_t lim = std::min<uint32_t>(e, 65535);
        uint32_t k = 0;
        while (k < lim && history_[e - 1 - k] == history_[pos - 1 - k]) ++k;
        if (k >= 7) {
          match_len_ = k;
          match_ptr_ = e;
        }
      }
    }
    match_table_[slot] = pos;
  }
  expected_ = match_len_ != 0 ? history_[match_ptr_] : 0;
  ctx_[10] = mix(mix(expected_, std::min<uint32_t>(match_len_, 15)), 0xAA00 + c);
}

}  // namespace vorl::cm
