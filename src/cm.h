// The cold level's bitwise context-mixing coder.
//
// Every byte is coded bit by bit, most significant bit first, by a carry-less
// binary arithmetic coder on a 32-bit range. The probability of each bit comes
// from `Predictor`: eleven hashed byte contexts (orders 1, 2, 3, 4, 6, 8, the
// current word, the text column, the word pair, the value after a quoted key
// and the long-match state), each mapped through a nibble-wise bit-history
// table and an adaptive state map, plus a direct match input, mixed by two
// gated linear mixers in the logistic domain, averaged, and refined by two
// adaptive probability maps.
//
// Encoder and decoder run identical predictors, so every constant, rounding
// and order of steps in the predictor is part of the stored cold format. All
// arithmetic is 32-bit wrapping, done on unsigned types; "signed" values are
// the same bits read as two's complement and shifted arithmetically.
//
// A predictor serves one chunk (at most 32 MiB) and is sized from that chunk's
// raw length; nothing carries from one chunk to the next.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "cm/tables.h"

namespace vorl::cm {

inline constexpr uint32_t K1 = 0x9E3779B1u;
inline constexpr uint32_t K2 = 0x2F0B3E7Du;

inline constexpr uint32_t fold(uint32_t x) { return x ^ (x >> 15); }
// The hash step behind every context hash, bucket address and map context.
inline constexpr uint32_t mix(uint32_t a, uint32_t b) { return fold((a * K2) ^ (b * K1)); }

// Size exponent S of the per-predictor tables for a chunk of n raw bytes:
// the bit length of max(n, 1), clamped to 16..21.
uint32_t size_exponent(uint64_t n);

// The logistic function on the fixed scale: d in stretched units (1/256 of a
// natural-log-odds step, clamped to +-2047) -> probability 0..4095 of a 1.
int32_t squash(int32_t d);
// Table inverse of squash: the smallest x in -2047..2047 with squash(x) >= p.
int32_t stretch(uint32_t p);

// Initial state-map entry of a bit-history state: probability of a 1 in the
// top 22 bits, use count 0 in the low 10 bits.
uint32_t state_map_init(uint32_t state);
// Initial entry j (0..32) of every adaptive probability map context.
uint16_t apm_init(uint32_t j);

// Mixer weight sets are stored 16 entries apart; entries 13 to 15 of every
// set and inputs 13 to 15 are always 0.
inline constexpr int MIXER_STRIDE = 16;
// Mixer dot product (64-bit sum >> 16, low 32 bits) and training step, in a
// plain and an AVX2 form that give identical results.
int32_t dot_scalar(const uint32_t* w, const int32_t* x);
int32_t dot_avx2(const uint32_t* w, const int32_t* x);
void train_scalar(uint32_t* w, const int32_t* x, uint32_t e);
void train_avx2(uint32_t* w, const int32_t* x, uint32_t e);

// One state-map learning step of entry e towards bit y (shared by the eleven
// context maps and the match map).
uint32_t state_map_learn(uint32_t e, uint32_t y);

class Predictor {
 public:
  static constexpr int CONTEXTS = 11;
  static constexpr int INPUTS = 13;

  // Builds every table for a chunk of n raw bytes and predicts the first bit.
  // With sparse_start, tables above the smallest size begin as a map of the
  // 64-byte bucket groups touched so far and become the flat table once a
  // sixteenth of its groups are in use: the predictions are the same, but a
  // stream that ends early (damaged, or declaring more than it holds) costs
  // memory and time for the groups it reached, not for the declared length.
  explicit Predictor(uint64_t n, bool sparse_start = false);
  ~Predictor();
  Predictor(const Predictor&) = delete;
  Predictor& operator=(const Predictor&) = delete;

  // Probability 0..4095 (units of 1/4096) that the next bit is a 1.
  uint32_t p() const { return p_; }
  // Learns bit y (0 or 1), advances, and predicts the next bit.
  void update(uint32_t y);

  // Introspection for tests.
  uint32_t table_bits() const { return bits_; }
  uint32_t mixer_probability(int which) const { return which == 0 ? pr1_ : pr2_; }
  uint32_t mixed_probability() const { return pm_; }
  uint32_t match_length() const { return match_len_; }
  uint32_t context_hash(int i) const { return ctx_[i]; }

 private:
  void end_byte(uint32_t c);
  void select(uint32_t m);
  void map_tables(uint64_t n);
  uint8_t* sparse_group(uint32_t key);
  void make_flat();
  void predict();

  uint32_t bits_;          // S
  uint32_t mask_;          // 2^S - 1
  size_t table_bytes_;     // 16 << S, one context's bit-history table
  uint8_t* hist_ = nullptr;  // CONTEXTS tables of 2^S buckets of 16 bytes
  size_t hist_len_ = 0;
  void* map_ = nullptr;  // the mapping that holds hist_
  size_t map_len_ = 0;
  uint64_t n_ = 0;       // the chunk's raw length

  // Sparse start: open-addressed keys (context << (S - 2) | group, plus 1;
  // 0 is empty) with the pool index of their 64-byte group; the pool is
  // allocated in blocks so that group addresses stay put.
  bool sparse_ = false;
  std::vector<uint32_t> sparse_keys_, sparse_slots_;
  std::vector<std::unique_ptr<uint8_t[]>> sparse_pool_;
  uint32_t sparse_used_ = 0;
  uint32_t* match_table_ = nullptr;  // 2^S positions
  uint8_t* history_ = nullptr;       // bytes seen so far, capacity n + 8
  uint64_t history_cap_ = 0;
  uint16_t* apm2_ = nullptr;         // 65536 x 33, as differences from the initial values

  uint32_t sm_[CONTEXTS][256];
  uint32_t match_sm_[128];
  uint32_t w1_[1024 * 16];  // weight sets padded to 16 (see MIXER_STRIDE)
  uint32_t w2_[256 * 16];
  uint16_t apm1_[256 * 33];

  uint32_t c0_ = 1, bc_ = 0, c4_ = 0, c8_ = 0;
  uint32_t word_ = 0, prevword_ = 0, quote_ = 0, key_ = 0;
  bool in_quote_ = false;
  uint64_t pos_ = 0;  // history length
  uint32_t ls_ = 0, pls_ = 0;
  uint32_t match_ptr_ = 0, match_len_ = 0, expected_ = 0;
  uint32_t ctx_[CONTEXTS] = {};

  uint8_t* bucket_[CONTEXTS] = {};
  uint8_t* slot_[CONTEXTS] = {};
  uint32_t state_[CONTEXTS] = {};
  int32_t x_[16] = {};  // inputs 13..15 stay 0
  uint32_t apm2_hash_ = 0;  // mix(c4 & 0xFFFFFF, 0x51) of the current byte
  uint32_t set1_ = 0, set2_ = 0;
  int32_t match_idx_ = -1;
  uint32_t apm_idx1_ = 0, apm_idx2_ = 0, apm_j_ = 0;
  uint32_t pr1_ = 0, pr2_ = 0, pm_ = 0, p_ = 2048;
};

// Appends the coded stream of the whole input (no header, no length). An
// empty input codes to 00 00 00 00.
void encode(std::span<const uint8_t> input, std::vector<uint8_t>& out);
// Restores out.size() bytes from a coded stream made for exactly that many
// bytes. Never fails and never reads outside `coded`: bytes past its end read
// as zeros, so damage only shows as wrong output.
void decode(std::span<const uint8_t> coded, std::span<uint8_t> out);
// As decode, but stops with false as soon as it would need a byte past the
// end of `coded`, which a complete stream never does; the rest of `out` is
// then left as it was. True when all of `out` was restored. Bounds the work
// a cut or forged stream can cause to what its bytes pay for.
bool decode_complete(std::span<const uint8_t> coded, std::span<uint8_t> out);

}  // namespace vorl::cm
