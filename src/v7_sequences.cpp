#include "v7_sequences.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "le.h"

namespace vorl::v7_decode {

namespace {

using v7_format::CodeEntry;
using v7_format::CodeTable;
using v7_format::LIT_LEN;
using v7_format::MATCH_LEN;
using v7_format::MAX_EXTRA_BITS;
using v7_format::OFFSET;

// The three repeat offsets in lanes 0, 1 and 2 of a vector, so that picking
// one and reordering them are two byte shuffles rather than a chain of
// selects (the repeat codes would mispredict branches).
struct Reps {
  __m128i v = _mm_setr_epi32(1, 4, 8, 0);
};

// Per repeat rule t (0 to 2: the repeat index after rotation; 3: a new
// offset): `pick` brings the named repeat to lane 0, `order` arranges the
// repeats that follow the one moved to the front (lane 0 is then replaced by
// the offset itself): index 0 keeps (rep1, rep2, rep3), 1 gives (rep2, rep1,
// rep3), 2 and a new offset give (x, rep1, rep2).
struct RepShuffle {
  alignas(16) uint8_t pick[16];
  alignas(16) uint8_t order[16];
};
constexpr RepShuffle lanes(int pick, int l1, int l2) {
  RepShuffle r{};
  const int order[4] = {0, l1, l2, 3};
  for (int b = 0; b < 16; ++b) {
    r.pick[b] = static_cast<uint8_t>(4 * pick + b % 4);
    r.order[b] = static_cast<uint8_t>(4 * order[b / 4] + b % 4);
  }
  return r;
}
constexpr RepShuffle REP_SHUFFLES[4] = {lanes(0, 1, 2), lanes(1, 0, 2), lanes(2, 0, 1), lanes(0, 0, 1)};

// An offset cell before its repeat is resolved (between the passes, or until
// the execution reaches it): the new offset (below 2^27) or 0 in bits 0 to
// 26, and in bits 27 to 29 the repeat rule r = 2 * t + rot, t being the
// offset code's rule (0 to 2 a repeat index, 3 a new offset) and rot set when
// the block rotates and the literal run is empty. The literal-only last
// sequence has LIT_ONLY alone: offset 0, the repeats unchanged.
constexpr unsigned RULE_SHIFT = 27;
constexpr uint32_t ROT_BIT = 1u << RULE_SHIFT;
constexpr uint32_t LIT_ONLY = 1u << 30;

// Decodes sequence i into seq_rows; the failure's message, or null. The
// 8-byte load must stay inside the stream's readable bytes (a load past them
// means the stream is overrun already). The repeat offsets are updated with
// masks rather than branches, which the repeat codes would mispredict.
// With `defer`, the offset cell gets the rule form instead and the repeats
// are left alone.
[[gnu::always_inline]] inline const char* decode_one(const uint8_t* code_rows, size_t i, bool last,
                                                     const bits::Stream& st, uint64_t& pos, const CodeTable& table,
                                                     uint32_t rotate, Reps& reps, uint32_t* seq_rows,
                                                     SequenceTotals& tot, bool defer) {
  const size_t at = row_index(i);
  const uint32_t llc = code_rows[at], mlc = code_rows[at + 8], ofc = code_rows[at + 16];
  const bool literal_only = last && mlc == 0;
  const CodeEntry ll = table[LIT_LEN][llc];
  CodeEntry ml = table[MATCH_LEN][mlc];
  CodeEntry of = table[OFFSET][ofc];
  if (literal_only) ml = of = CodeEntry{0, 0};
  const uint32_t total = ll.bits + ml.bits + of.bits;
  if (total > MAX_EXTRA_BITS) return "v7: extra bits group too wide";
  uint64_t word = 0;
  const size_t byte = static_cast<size_t>(pos >> 3);
  if (total) {
    if (byte > st.readable || st.readable - byte < 8) return "v7: extra bits overrun";
    word = load_le64(st.start + byte) >> (pos & 7);
  }
  pos += total;
  const uint32_t lit_len = ll.base + static_cast<uint32_t>(_bzhi_u64(word, ll.bits));
  word >>= ll.bits;
  const uint32_t match_len = ml.base + static_cast<uint32_t>(_bzhi_u64(word, ml.bits));
  word >>= ml.bits;
  uint32_t offset = 0;
  if (defer) {
    const uint32_t t = ofc >= 3 ? 3 : ofc;
    const uint32_t rot = rotate & uint32_t(lit_len == 0);
    offset = literal_only ? LIT_ONLY
                          : (ofc >= 3 ? of.base + static_cast<uint32_t>(_bzhi_u64(word, of.bits)) : 0) |
                                (2 * t + rot) << RULE_SHIFT;
  } else if (!literal_only) {
    // t: the repeat named by a code below 3 (rotated for an empty literal
    // run), or 3 for a new offset.
    // Masks, not selects: the compiler may turn a select into a branch.
    const uint32_t is_new = 0u - uint32_t(ofc >= 3);
    uint32_t t = ofc + (rotate & uint32_t(lit_len == 0));
    t = (t & (0u - uint32_t(t != 3)) & ~is_new) | (is_new & 3);
    const RepShuffle& sh = REP_SHUFFLES[t];
    const uint32_t rep = static_cast<uint32_t>(
        _mm_cvtsi128_si32(_mm_shuffle_epi8(reps.v, _mm_load_si128(reinterpret_cast<const __m128i*>(sh.pick)))));
    const uint32_t fresh = of.base + static_cast<uint32_t>(_bzhi_u64(word, of.bits));
    offset = (fresh & is_new) | (rep & ~is_new);
    reps.v = _mm_insert_epi32(_mm_shuffle_epi8(reps.v, _mm_load_si128(reinterpret_cast<const __m128i*>(sh.order))),
                              static_cast<int>(offset), 0);
  }
  seq_rows[at] = lit_len;
  seq_rows[at + 8] = match_len;
  seq_rows[at + 16] = offset;
  tot.lit_sum += lit_len;
  tot.match_sum += match_len;
  return nullptr;
}

// Decode-side form of a code table: per kind and code one 64-bit entry with
// the number of extra bits in its low byte and the base in its high 32 bits,
// so that bzhi, the shift and the sum of the bit counts read the entry as it
// is (bzhi takes the low byte as its index, shrx the low six bits). Offset
// entries carry 2 * t in bits 27 to 29 of the base (a new offset stays below
// 2^27, so base plus extra bits never reaches them), and with rotation the
// literal-length code of an empty run (code 0, the only one with base 0)
// carries ROT_BIT in its low word: the cell is then the offset value plus
// that bit.
// `most_bits` gives, per kind and code c, the most extra bits of any code
// up to c.
struct FastCodes {
  std::array<std::array<uint64_t, 256>, 3> e{};
  std::array<std::array<uint8_t, 256>, 3> most_bits{};
};
constexpr FastCodes fast_codes(const CodeTable& t, bool rotate) {
  FastCodes f;
  for (unsigned k = 0; k < 3; ++k)
    for (unsigned c = 0; c < 256; ++c) {
      uint64_t base = t[k][c].base;
      if (k == OFFSET) base |= uint64_t(2 * (c < 3 ? c : 3)) << RULE_SHIFT;
      uint64_t e = t[k][c].bits | base << 32;
      if (k == LIT_LEN && rotate && t[k][c].base == 0) e |= ROT_BIT;
      f.e[k][c] = e;
      const uint8_t below = c ? f.most_bits[k][c - 1] : 0;
      f.most_bits[k][c] = static_cast<uint8_t>(t[k][c].bits > below ? t[k][c].bits : below);
    }
  return f;
}
constexpr bool fits_fast_codes(const CodeTable& t) {
  for (unsigned c = 0; c < 256; ++c) {
    if (t[LIT_LEN][c].base == 0 && t[LIT_LEN][c].bits != 0) return false;  // an empty run needs base 0
    if (t[OFFSET][c].base + (uint64_t(1) << t[OFFSET][c].bits) > ROT_BIT) return false;
  }
  return true;
}
static_assert(fits_fast_codes(v7_format::WALK_SPLIT) && fits_fast_codes(v7_format::WALK_SPLIT_V7));
// Indexed by rotation.
constexpr FastCodes FAST_WALK_SPLIT[2] = {fast_codes(v7_format::WALK_SPLIT, false),
                                          fast_codes(v7_format::WALK_SPLIT, true)};
constexpr FastCodes FAST_WALK_SPLIT_V7[2] = {fast_codes(v7_format::WALK_SPLIT_V7, false),
                                             fast_codes(v7_format::WALK_SPLIT_V7, true)};

// Byte shuffles that apply rule r to the repeat offsets in lanes 0 to 2, the
// new value coming from lane 0 of a second vector (a new offset clears lane
// 0 for it): the offset used is lane 0 afterwards. Rotation turns repeat
// index k into (k + 1) mod 3.
struct RepPerms {
  alignas(16) uint8_t m[8][16];
  constexpr RepPerms() : m{} {
    const int order[4][4] = {{0, 1, 2, 3}, {1, 0, 2, 3}, {2, 0, 1, 3}, {-1, 0, 1, 3}};
    for (int r = 0; r < 8; ++r) {
      const int t = r / 2 == 3 ? 3 : (r / 2 + r % 2) % 3;
      for (int b = 0; b < 16; ++b)
        m[r][b] = order[t][b / 4] < 0 ? 0x80 : static_cast<uint8_t>(4 * order[t][b / 4] + b % 4);
    }
  }
};
constexpr RepPerms REP_PERMS{};

// First pass of the fast path: lengths, new offsets and repeat rules of one
// sequence at cell `at`, from stream bytes `src` at bit position `pos`; no
// repeat state, so the sequences of a sub-stream form a chain only through
// `pos`. With `check`, bit 6 of `wide` is set when a sequence passed 57
// bits (none passes 61, so total + 6 stays below 128).
template <bool check>
[[gnu::always_inline]] inline void first_pass_one(const uint8_t* code_rows, size_t at, const uint8_t* src,
                                                  uint64_t& pos, const FastCodes& f, uint32_t* seq_rows,
                                                  uint32_t& wide) {
  const uint64_t el = f.e[LIT_LEN][code_rows[at]], em = f.e[MATCH_LEN][code_rows[at + 8]],
                 eo = f.e[OFFSET][code_rows[at + 16]];
  uint64_t w = load_le64(src + (pos >> 3)) >> (pos & 7);
  const uint32_t total = static_cast<uint8_t>(el + em + eo);
  pos += total;
  if constexpr (check) wide |= total + (63 - MAX_EXTRA_BITS);
  const uint32_t lit_len = static_cast<uint32_t>(el >> 32) + static_cast<uint32_t>(_bzhi_u64(w, static_cast<uint32_t>(el)));
  w >>= (el & 63);
  const uint32_t match_len =
      static_cast<uint32_t>(em >> 32) + static_cast<uint32_t>(_bzhi_u64(w, static_cast<uint32_t>(em)));
  w >>= (em & 63);
  const uint32_t cell = static_cast<uint32_t>(eo >> 32) + static_cast<uint32_t>(_bzhi_u64(w, static_cast<uint32_t>(eo)));
  seq_rows[at] = lit_len;
  seq_rows[at + 8] = match_len;
  seq_rows[at + 16] = cell | (static_cast<uint32_t>(el) & ROT_BIT);
}

// Resolves one rule-form offset cell (not the literal-only last sequence),
// one byte shuffle and one or, and the eight of one group in sequence order
// (returning the repeats after them).
[[gnu::always_inline]] inline uint32_t resolve_one(uint32_t cell, __m128i& r) {
  const __m128i fresh = _mm_and_si128(_mm_cvtsi32_si128(static_cast<int>(cell)), _mm_setr_epi32(ROT_BIT - 1, 0, 0, 0));
  r = _mm_or_si128(
      _mm_shuffle_epi8(r, _mm_load_si128(reinterpret_cast<const __m128i*>(REP_PERMS.m[cell >> RULE_SHIFT]))), fresh);
  return static_cast<uint32_t>(_mm_cvtsi128_si32(r));
}
[[gnu::always_inline]] inline __m128i resolve_group(uint32_t* cells, __m128i r) {
#pragma GCC unroll 8
  for (size_t j = 0; j < 8; ++j) cells[j] = resolve_one(cells[j], r);
  return r;
}

// Groups g0 to g1 - 1 in two passes: the first, sub-stream by sub-stream,
// without repeat offsets; the second, in sequence order, resolves them
// unless `defer`.
template <bool single, bool check>
void groups_two_pass(const uint8_t* code_rows, size_t g0, size_t g1,
                     const std::array<bits::Stream, bits::STREAMS>& streams, const FastCodes& f, Reps& reps,
                     std::array<uint64_t, bits::STREAMS>& pos, uint32_t* seq_rows, SequenceTotals& tot,
                     uint32_t& wide, bool defer) {
  if constexpr (single) {
    const uint8_t* src = streams[0].start;
    uint64_t p = pos[0];
    for (size_t g = g0; g < g1; ++g) {
#pragma GCC unroll 8
      for (size_t j = 0; j < 8; ++j)
        first_pass_one<check>(code_rows, ROW * g + j, src, p, f, seq_rows, wide);
    }
    pos[0] = p;
  } else {
    for (size_t j = 0; j < bits::STREAMS; ++j) {
      const uint8_t* src = streams[j].start;
      uint64_t p = pos[j];
      // Unrolled by four: one loop compare and branch per four sequences
      // (about 2% off whole decoding on text; eight gained nothing more).
#pragma GCC unroll 4
      for (size_t g = g0; g < g1; ++g)
        first_pass_one<check>(code_rows, ROW * g + j, src, p, f, seq_rows, wide);
      pos[j] = p;
    }
  }
  // The second pass also adds up the lengths, eight lanes at a time (a run
  // of RUN groups stays far below 2^32 in every lane). Deferred, it leaves
  // the offsets to the execution.
  __m256i lit_sums = _mm256_setzero_si256(), match_sums = _mm256_setzero_si256();
  __m128i r = reps.v;
  for (size_t g = g0; g < g1; ++g) {
    const uint32_t* cells = seq_rows + ROW * g;
    lit_sums = _mm256_add_epi32(lit_sums, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cells)));
    match_sums = _mm256_add_epi32(match_sums, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cells + 8)));
    if (!defer) r = resolve_group(seq_rows + ROW * g + 16, r);
  }
  reps.v = r;
  alignas(32) uint32_t sums[2][8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(sums[0]), lit_sums);
  _mm256_store_si256(reinterpret_cast<__m256i*>(sums[1]), match_sums);
  for (size_t j = 0; j < 8; ++j) {
    tot.lit_sum += sums[0][j];
    tot.match_sum += sums[1][j];
  }
}

// The most extra bits a sequence of groups 0 to groups - 1 can take, from
// the largest code of each kind among them.
uint32_t widest(const uint8_t* code_rows, size_t groups, const FastCodes& f) {
  __m128i lengths = _mm_setzero_si128(), offsets = _mm_setzero_si128();
  for (size_t g = 0; g < groups; ++g) {
    const uint8_t* codes = code_rows + ROW * g;
    lengths = _mm_max_epu8(lengths, _mm_loadu_si128(reinterpret_cast<const __m128i*>(codes)));
    offsets = _mm_max_epu8(offsets, _mm_loadl_epi64(reinterpret_cast<const __m128i*>(codes + 16)));
  }
  alignas(16) uint8_t top[2][16];
  _mm_store_si128(reinterpret_cast<__m128i*>(top[0]), lengths);
  _mm_store_si128(reinterpret_cast<__m128i*>(top[1]), offsets);
  uint8_t most[3] = {0, 0, 0};
  for (size_t j = 0; j < 8; ++j) {
    most[LIT_LEN] = std::max(most[LIT_LEN], top[0][j]);
    most[MATCH_LEN] = std::max(most[MATCH_LEN], top[0][8 + j]);
    most[OFFSET] = std::max(most[OFFSET], top[1][j]);
  }
  return uint32_t(f.most_bits[LIT_LEN][most[LIT_LEN]]) + f.most_bits[MATCH_LEN][most[MATCH_LEN]] +
         f.most_bits[OFFSET][most[OFFSET]];
}

// Whole groups of 8 sequences from the start, never the last sequence, in
// runs of at most RUN groups while every stream has room for them: a sequence
// takes at most 61 bits of table-given extra bits, so a stream serving k
// sequences needs 8 * k readable bytes past its current byte. Returns where it
// stopped, or nothing when a group passed 57 bits (the caller then runs the
// exact path from the start, which reports it).
template <bool single>
std::optional<size_t> sequences_groups(const uint8_t* code_rows, size_t n,
                                       const std::array<bits::Stream, bits::STREAMS>& streams, const FastCodes& f,
                                       Reps& reps, std::array<uint64_t, bits::STREAMS>& pos,
                                       uint32_t* seq_rows, SequenceTotals& tot, bool defer) {
  constexpr size_t RUN = 64;
  constexpr size_t count = single ? 1 : bits::STREAMS;
  constexpr size_t per_group = single ? 8 : 1;  // sequences a stream serves per group
  const size_t groups = (n - 1) / 8;
  size_t g = 0;
  uint32_t wide = 0;
  // Blocks whose codes cannot make a sequence pass 57 bits (text's never
  // do) skip the per-sequence test: 3 of the first pass's 38 instructions.
  const bool check = widest(code_rows, groups, f) > MAX_EXTRA_BITS;
  while (g < groups) {
    size_t run = std::min(RUN, groups - g);
    for (size_t j = 0; j < count; ++j) {
      const size_t byte = static_cast<size_t>(pos[j] >> 3);
      const size_t readable = streams[j].readable;
      const size_t room = byte + 8 <= readable ? ((readable - 8 - byte) / 8 + 1) / per_group : 0;
      run = std::min(run, room);
    }
    if (run == 0) break;
    if (check)
      groups_two_pass<single, true>(code_rows, g, g + run, streams, f, reps, pos, seq_rows, tot, wide, defer);
    else
      groups_two_pass<single, false>(code_rows, g, g + run, streams, f, reps, pos, seq_rows, tot, wide, defer);
    g += run;
  }
  if (wide & 64) return std::nullopt;
  return 8 * g;
}

}  // namespace

Result<SequenceTotals> sequences(const uint8_t* code_rows, uint32_t seq_count,
                                 const std::array<bits::Stream, bits::STREAMS>& streams, bool single,
                                 const CodeTable& table, bool rotate, uint32_t* seq_rows, bool exact_only,
                                 bool defer_repeats) {
  SequenceTotals tot;
  Reps reps;
  std::array<uint64_t, bits::STREAMS> pos{};
  const size_t n = seq_count;
  const uint32_t rot = rotate ? 1 : 0;
  const FastCodes* fast = &table == &v7_format::WALK_SPLIT      ? &FAST_WALK_SPLIT[rot]
                          : &table == &v7_format::WALK_SPLIT_V7 ? &FAST_WALK_SPLIT_V7[rot]
                                                                : nullptr;
  // Rule-form cells need the offsets the fast codes allow.
  const bool defer = defer_repeats && fast;
  tot.rules = defer;
  size_t i = 0;
  if (!exact_only && fast && n > 0) {
    std::optional<size_t> done =
        single ? sequences_groups<true>(code_rows, n, streams, *fast, reps, pos, seq_rows, tot, defer)
               : sequences_groups<false>(code_rows, n, streams, *fast, reps, pos, seq_rows, tot, defer);
    if (done) {
      i = *done;
    } else {
      tot = SequenceTotals{};
      tot.rules = defer;
      reps = Reps{};
      pos = {};
    }
  }
  for (; i < n; ++i) {
    const size_t j = single ? 0 : i % bits::STREAMS;
    if (const char* err =
            decode_one(code_rows, i, i + 1 == n, streams[j], pos[j], table, rot, reps, seq_rows, tot, defer))
      return CodecError::corrupted(err);
  }
  for (size_t j = 0; j < (single ? 1 : bits::STREAMS); ++j)
    if (pos[j] > uint64_t(streams[j].size) * 8) return CodecError::corrupted("v7: extra bits overrun");
  return tot;
}

namespace {

// Byte-exact copy of len bytes from `offset` bytes back (offset >= 1).
inline void copy_match_exact(uint8_t* out, uint32_t len, uint32_t offset) {
  const uint8_t* src = out - offset;
  if (offset >= len) {
    std::memcpy(out, src, len);
    return;
  }
  uint32_t k = 0;
  if (offset >= 128) {
    for (; len - k >= 128; k += 128) std::memcpy(out + k, src + k, 128);
  }
  if (offset >= 8) {
    for (; len - k >= 8; k += 8) std::memcpy(out + k, src + k, 8);
  }
  for (; k < len; ++k) out[k] = src[k];
}

// Shuffle masks that repeat the first `off` bytes of a 16-byte load over 32
// bytes: row off, bytes i % off (first half) and (16 + i) % off (second).
struct PatternMasks {
  alignas(16) uint8_t m[16][32];
  constexpr PatternMasks() : m{} {
    for (int off = 1; off < 16; ++off)
      for (int i = 0; i < 32; ++i) m[off][i] = static_cast<uint8_t>(i % off);
  }
};
constexpr PatternMasks PATTERN_MASKS{};

inline void copy16(uint8_t* d, const uint8_t* s) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm_loadu_si128(reinterpret_cast<const __m128i*>(s)));
}
inline void copy32(uint8_t* d, const uint8_t* s) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(d), _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s)));
}

// Literals then match, each rounded up to whole 16- or 32-byte moves: writes
// at most 31 bytes past the sequence's end and reads at most 31 past the
// literal run. The match source lies in dst, at least one byte back.
[[gnu::always_inline]] inline void fast_copy(uint8_t* out, const uint8_t* lit, uint32_t ll, uint32_t ml, uint32_t off) {
  copy32(out, lit);
  if (ll > 32) [[unlikely]] {
    for (uint32_t k = 32; k < ll; k += 32) copy32(out + k, lit + k);
  }
  uint8_t* m = out + ll;
  const uint8_t* src = m - off;
  if (off >= 16) [[likely]] {
    // 16-byte moves never read a byte the same move writes; 32-byte ones
    // need an offset of 32.
    copy16(m, src);
    copy16(m + 16, src + 16);
    if (ml > 32) [[unlikely]] {
      if (off >= 32) {
        for (uint32_t k = 32; k < ml; k += 32) copy32(m + k, src + k);
      } else {
        for (uint32_t k = 32; k < ml; k += 16) copy16(m + k, src + k);
      }
    }
    return;
  }
  // A period below 16: the 16 bytes from src hold the period at their start
  // (the rest may be bytes not yet written); spread it over 32 bytes and
  // store 16 at a time from the phase at which each chunk starts.
  __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
  alignas(16) uint8_t pat[32];
  _mm_store_si128(reinterpret_cast<__m128i*>(pat),
                  _mm_shuffle_epi8(v, _mm_load_si128(reinterpret_cast<const __m128i*>(PATTERN_MASKS.m[off]))));
  _mm_store_si128(reinterpret_cast<__m128i*>(pat + 16),
                  _mm_shuffle_epi8(v, _mm_load_si128(reinterpret_cast<const __m128i*>(PATTERN_MASKS.m[off] + 16))));
  copy16(m, pat);
  if (ml > 16) {
    const uint32_t step = 16 % off;
    uint32_t phase = step;
    for (uint32_t k = 16; k < ml; k += 16) {
      copy16(m + k, pat + phase);
      phase += step;
      if (phase >= off) phase -= off;
    }
  }
}

// Inclusive prefix sums of 8 lanes (wrapping, as the addresses below).
[[gnu::always_inline]] inline __m256i prefix_sums(__m256i x) {
  x = _mm256_add_epi32(x, _mm256_slli_si256(x, 4));
  x = _mm256_add_epi32(x, _mm256_slli_si256(x, 8));
  const __m256i low_total = _mm256_permutevar8x32_epi32(x, _mm256_set1_epi32(3));
  return _mm256_add_epi32(x, _mm256_blend_epi32(_mm256_setzero_si256(), low_total, 0xF0));
}
[[gnu::always_inline]] inline __m256i load8(const uint32_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
// The rule-form offset cells of a block, resolved in sequence order as far
// as the execution needs them.
struct PendingRepeats {
  uint32_t* rows;
  size_t n;
  size_t done = 0;
  __m128i r = Reps{}.v;

  // Resolves the cells of sequences done to k - 1.
  void upto(size_t k) {
    // Whole groups that hold no literal-only last sequence first.
    for (; done + 8 <= k && done + 8 < n; done += 8) r = resolve_group(rows + row_index(done) + 16, r);
    for (; done < k; ++done) {
      uint32_t& cell = rows[row_index(done) + 16];
      cell = cell & LIT_ONLY ? 0 : resolve_one(cell, r);
    }
  }
};

}  // namespace

void resolve_repeats(uint32_t* seq_rows, uint32_t seq_count) {
  PendingRepeats{seq_rows, seq_count}.upto(seq_count);
}

void copy_seq_exact(const uint8_t* literals, uint8_t* out, uint32_t lit_len, uint32_t match_len, uint32_t offset) {
  if (lit_len) std::memcpy(out, literals, lit_len);
  if (match_len) copy_match_exact(out + lit_len, match_len, offset);
}

void copy_seq_from_ext(const uint8_t* literals, uint8_t* out, uint32_t lit_len, uint32_t match_len, size_t before,
                       const uint8_t* ext, size_t ext_len, uint32_t offset) {
  if (lit_len) std::memcpy(out, literals, lit_len);
  uint8_t* m = out + lit_len;
  uint32_t from_ext = static_cast<uint32_t>(std::min<size_t>(before, match_len));
  if (from_ext) std::memcpy(m, ext + (ext_len - before), from_ext);
  if (match_len > from_ext) copy_match_exact(m + from_ext, match_len - from_ext, offset);
}

Result<size_t> execute_sequences(uint32_t* seq_rows, uint32_t seq_count, const uint8_t* literals,
                                 uint32_t lit_count, uint8_t* dst, size_t dst_capacity, uint32_t raw_len,
                                 const uint8_t* window_start, std::optional<std::span<const uint8_t>> ext_history,
                                 bool exact_only, bool rules) {
  (void)lit_count;
  size_t p = 0, q = 0;
  size_t i = 0;
  // Rule-form offsets are resolved here rather than in a pass of their own:
  // the shuffle chain then runs beside the copies (5% faster on text).
  PendingRepeats pending{seq_rows, seq_count};
  if (!rules) pending.done = seq_count;
  const size_t base_dist = static_cast<size_t>(dst - window_start);
  const uint8_t* ext = ext_history ? ext_history->data() : nullptr;
  const size_t ext_len = ext_history ? ext_history->size() : 0;
  if (!exact_only) {
    // Wide copies while FAST_SLACK bytes of the destination remain past the
    // sequence; a match outside the window and the history stops the fast
    // loop, and the exact loop reports it.
    auto fast_one = [&](const uint32_t* cells) __attribute__((always_inline)) {
      const uint32_t ll = cells[0], ml = cells[8], off = cells[16];
      const size_t end = p + ll + ml;
      if (end + FAST_SLACK > dst_capacity) return false;
      uint8_t* out = dst + p;
      const uint8_t* lit = literals + q;
      const size_t s = base_dist + p + ll;  // reach from the match start back to the window start
      if (ml == 0) {
        for (uint32_t k = 0; k < ll; k += 32) copy32(out + k, lit + k);
      } else if (size_t(off) - 1 < s) [[likely]] {  // 1 <= off <= s
        fast_copy(out, lit, ll, ml, off);
      } else {
        if (off == 0 || off - s > ext_len) return false;
        copy_seq_from_ext(lit, out, ll, ml, off - s, ext, ext_len, off);
      }
      p = end;
      q += ll;
      return true;
    };
    // Whole groups first, where a sequence's cells sit at fixed places.
    // No software prefetch of the match sources: with no per-sequence tests
    // in a group's copies, the core runs far enough ahead to overlap their
    // loads by itself. Asking for them two groups ahead measured 1-4% slower
    // on the benchmark's files, and also on a 12 MB file with a quarter of
    // its offsets beyond 1 MiB.
    bool stopped = false;
    for (; i + 8 <= seq_count && !stopped; i += 8) {
      const uint32_t* group = seq_rows + row_index(i);
      // Repeats resolved one group ahead of the copies, so that the group's
      // cells are stored well before the check below loads them whole.
      if (pending.done == i + 8 && i + 16 < seq_count) {
        // The common case: the next group, a whole one without the last
        // sequence, straight.
        pending.r = resolve_group(seq_rows + row_index(i + 8) + 16, pending.r);
        pending.done = i + 16;
      } else {
        pending.upto(std::min<size_t>(seq_count, i + 16));
      }
      // The whole group checked at once, off the copies' path: its output
      // fits with the slack, and every match has a length and an offset
      // that reaches no further back than the window start. Its copies then
      // test nothing but their lengths and offset.
      const __m256i ll = load8(group), ml = load8(group + 8);
      const __m256i len = _mm256_add_epi32(ll, ml);
      const __m256i ends = prefix_sums(len);
      // The checked totals keep every lane sum below 2^32.
      const uint32_t total = static_cast<uint32_t>(_mm256_extract_epi32(ends, 7));
      // Each match's reach back to the window start, with the distance to
      // the group's start capped at 2^30: a smaller reach is only stricter,
      // and below 2^31 + 2^30 the lanes cannot wrap.
      const __m256i reach =
          _mm256_add_epi32(_mm256_sub_epi32(ends, ml),
                           _mm256_set1_epi32(static_cast<int>(std::min<size_t>(base_dist + p, size_t(1) << 30))));
      // offset - 1 >= reach fails, offset 0 included (it wraps to 2^32 - 1).
      const __m256i off_less = _mm256_sub_epi32(load8(group + 16), _mm256_set1_epi32(1));
      const __m256i bad = _mm256_or_si256(_mm256_cmpeq_epi32(_mm256_max_epu32(off_less, reach), off_less),
                                          _mm256_cmpeq_epi32(ml, _mm256_setzero_si256()));
      if (total < (1u << 31) && p + total + FAST_SLACK <= dst_capacity && _mm256_testz_si256(bad, bad)) {
        uint8_t* out = dst + p;
        const uint8_t* lit = literals + q;
#pragma GCC unroll 8
        for (size_t k = 0; k < 8; ++k) {
          const uint32_t a = group[k], b = group[k + 8];
          fast_copy(out, lit, a, b, group[k + 16]);
          out += a + b;
          lit += a;
        }
        p += total;
        q = static_cast<size_t>(lit - literals);
        continue;
      }
      size_t j = 0;
#pragma GCC unroll 8
      for (; j < 8; ++j)
        if (!fast_one(group + j)) break;
      if (j < 8) {
        i += j;
        stopped = true;
        break;
      }
    }
    pending.upto(seq_count);
    for (; i < seq_count && !stopped; ++i)
      if (!fast_one(seq_rows + row_index(i))) break;
  }
  pending.upto(seq_count);
  for (; i < seq_count; ++i) {
    size_t at = row_index(i);
    uint32_t ll = seq_rows[at], ml = seq_rows[at + 8], off = seq_rows[at + 16];
    if (ml == 0) {
      if (ll) std::memcpy(dst + p, literals + q, ll);
    } else {
      size_t s = base_dist + p + ll;
      if (off >= 1 && off <= s) {
        copy_seq_exact(literals + q, dst + p, ll, ml, off);
      } else if (off == 0 || !ext_history || off - s > ext_history->size()) {
        return CodecError::offset_out_of_bounds(off, s);
      } else {
        copy_seq_from_ext(literals + q, dst + p, ll, ml, off - s, ext_history->data(), ext_history->size(), off);
      }
    }
    p += uint64_t(ll) + ml;
    q += ll;
  }
  return size_t{raw_len};
}

}  // namespace vorl::v7_decode
