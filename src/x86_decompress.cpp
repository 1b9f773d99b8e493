// Byte-token decoder. Two paths over the same state:
//  - token by token, every bound checked, exact copies (the definition);
//  - groups of 32 tokens: the token bytes are split into literal counts and
//    match codes with vector operations, the group's extension and offset
//    needs are checked once, and each sequence is copied with wide moves that
//    may write up to 63 bytes past its end (into bytes that the following
//    sequences overwrite). A token whose wide copies would not fit the block,
//    whose literals overrun their section or whose offset is out of bounds
//    goes through the token-by-token path instead, so errors are always
//    reported by that path.
#include "x86_decompress.h"

#include <immintrin.h>

#include <cstring>

#include "bits.h"
#include "le.h"

namespace vorl::x86_decompress {

namespace {


inline void copy16(uint8_t* dst, const uint8_t* src) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm_loadu_si128(reinterpret_cast<const __m128i*>(src)));
}
inline void copy32(uint8_t* dst, const uint8_t* src) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src)));
}

// Literal copy that may read and write up to 32 bytes past n.
inline void copy_chunk(uint8_t* dst, const uint8_t* src, size_t n) {
  copy32(dst, src);
  if (n > 32) [[unlikely]]
    for (size_t k = 32; k < n; k += 32) copy32(dst + k, src + k);
}

// Shuffle masks that lay the `off` bytes before a match (off 1 to 16) out as
// the match's first 32 bytes: byte i of the match is byte i % off of the
// pattern.
struct NearMasks {
  alignas(16) uint8_t first[17][16];
  alignas(16) uint8_t second[17][16];
  // After the first 32 bytes the output repeats with this period, the
  // largest multiple of off that is at most 32 (always 16 or more).
  uint8_t period[32];
};
constexpr NearMasks make_near_masks() {
  NearMasks m{};
  for (unsigned off = 1; off <= 16; ++off)
    for (unsigned i = 0; i < 16; ++i) {
      m.first[off][i] = static_cast<uint8_t>(i % off);
      m.second[off][i] = static_cast<uint8_t>((16 + i) % off);
    }
  for (unsigned off = 1; off < 32; ++off) m.period[off] = static_cast<uint8_t>(off * (32 / off));
  return m;
}
constexpr NearMasks NEAR = make_near_masks();

// Match copy for offsets 1 to 31, equivalent to a forward byte copy of len
// bytes from dst - off; writes max(32, len rounded up to 16) bytes. The
// first 32 bytes come from one 16-byte load of the pattern (offsets up to
// 16) or from two 16-byte steps of at most `off` bytes each; the rest copies
// 16 bytes at a time from one period back, so every step reads bytes that
// are already final.
inline void copy_match_near(uint8_t* dst, size_t off, size_t len) {
  const uint8_t* src = dst - off;
  if (off > 16) {
    copy16(dst, src);
    copy16(dst + 16, src + 16);
  } else {
    const __m128i pattern = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst),
                     _mm_shuffle_epi8(pattern, _mm_load_si128(reinterpret_cast<const __m128i*>(NEAR.first[off]))));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 16),
                     _mm_shuffle_epi8(pattern, _mm_load_si128(reinterpret_cast<const __m128i*>(NEAR.second[off]))));
  }
  if (len > 32) [[unlikely]] {
    const size_t period = NEAR.period[off];
    for (size_t k = 32; k < len; k += 16) copy16(dst + k, dst + k - period);
  }
}


struct Decoder {
  const Sections& s;
  uint8_t* out;
  const uint8_t* earliest;
  size_t before;  // bytes between earliest and out
  uint32_t raw_len;
  const uint32_t* table;
  uint32_t base;
  size_t t = 0, off = 0, ext = 0, lit = 0, pos = 0;

  bool read_ext(uint32_t& value) {
    if (ext >= s.extras.size()) return false;
    uint32_t x = s.extras[ext++];
    if (x == 255) {
      if (s.extras.size() - ext < 2) return false;
      x = 255 + load_le16(s.extras.data() + ext);
      ext += 2;
    }
    value = x;
    return true;
  }

  // Runs one token with every check.
  Status<> step() {
    const uint8_t token = s.tokens[t];
    const uint32_t e = table[token];
    uint32_t nlit = e & 0xFF, nmatch = (e >> 8) & 0xFF, x = 0;
    if (e & 0x10000) {
      if (!read_ext(x)) return CodecError::corrupted("Insufficient extras in bitstream");
      nlit = 7 + x;
    }
    if (e & 0x20000) {
      if (!read_ext(x)) return CodecError::corrupted("Insufficient extras in bitstream");
      nmatch = base + x;
    }
    if (uint64_t(nlit) + nmatch > raw_len - pos)
      return CodecError::corrupted("Token output exceeds declared block length");
    if (s.literals.size() - lit < nlit) return CodecError::corrupted("Literal stream overrun");
    if (nlit) std::memcpy(out + pos, s.literals.data() + lit, nlit);
    lit += nlit;
    pos += nlit;
    if (nmatch) {
      if (s.offsets.size() - off < 2) return CodecError::corrupted("Insufficient match offsets in bitstream");
      size_t offset = size_t(load_le16(s.offsets.data() + off)) | (e & 0x100000 ? 0x10000 : 0);
      off += 2;
      size_t available = before + pos;
      if (offset == 0 || offset > available) return CodecError::offset_out_of_bounds(offset, available);
      uint8_t* dst = out + pos;
      const uint8_t* src = earliest + (available - offset);
      if (offset >= nmatch) {
        std::memcpy(dst, src, nmatch);
      } else {
        for (uint32_t k = 0; k < nmatch; ++k) dst[k] = src[k];
      }
      pos += nmatch;
    }
    ++t;
    return OK;
  }

  Status<> tokens_until(size_t end) {
    while (t < end) VORL_TRY(step());
    return OK;
  }

  // The grouped path: returns when fewer than 32 tokens remain; the caller
  // finishes with step().
  //
  // The positions live in local pointers while groups run, and nothing takes
  // their address: output bytes may alias anything, so state kept in memory
  // (members, or locals that a called function can reach) would be stored
  // and reloaded around every copy. The members keep the starting state of
  // the group in progress.
  //
  // A group is prepared before any byte is written: its literal counts and
  // match lengths are split out of the token bytes with vector operations and
  // its extensions are read in stream order, so the token loop itself has no
  // branch on the token's kind and the group's whole output and literal need
  // is known and tested at once. A group without room for its wide copies,
  // short of extensions, offsets or literals, or with an offset out of bounds
  // is run again from its start through the checked path (which rewrites the
  // same bytes for the tokens already done), so errors are always reported
  // there.
  Status<> grouped() {
    // Room kept after a group's output and literal need: a match copy may
    // write up to 63 bytes past the match's end and a literal copy may read
    // and write up to 31 bytes past the run.
    constexpr size_t SLACK = 64;
    const uint8_t* const tok0 = s.tokens.data();
    const uint8_t* const off0 = s.offsets.data();
    const uint8_t* const off_end = off0 + s.offsets.size();
    const uint8_t* const ext0 = s.extras.data();
    const uint8_t* const ext_end = ext0 + s.extras.size();
    const uint8_t* const lit0 = s.literals.data();
    const uint8_t* const lit_end = lit0 + s.literals.size();
    uint8_t* const o = out;
    uint8_t* const out_end = o + raw_len;
    const uint8_t* const lowest = earliest;
    const size_t ntok = s.tokens.size();
    const uint32_t ext_base = base;

    size_t t_ = t;
    const uint8_t* op = off0 + off;
    const uint8_t* ep = ext0 + ext;
    const uint8_t* lp = lit0 + lit;
    uint8_t* dp = o + pos;

    const __m256i seven = _mm256_set1_epi8(7), fifteen = _mm256_set1_epi8(15), zero = _mm256_setzero_si256();
    const __m256i match_bias = _mm256_set1_epi8(static_cast<char>(base - 15));  // min - 1
    // pairs[2k] and pairs[2k + 1]: token k's literal count and match length.
    alignas(32) uint32_t pairs[64];
    while (ntok - t_ >= 32) {
      __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(tok0 + t_));
      __m256i l = _mm256_and_si256(v, seven);
      __m256i c = _mm256_and_si256(_mm256_srli_epi16(v, 3), fifteen);
      __m256i l_ext = _mm256_cmpeq_epi8(l, seven), c_ext = _mm256_cmpeq_epi8(c, fifteen);
      const uint32_t lit_ext = static_cast<uint32_t>(_mm256_movemask_epi8(l_ext));
      const uint32_t match_ext = static_cast<uint32_t>(_mm256_movemask_epi8(c_ext));
      uint32_t far = static_cast<uint32_t>(_mm256_movemask_epi8(v));
      __m256i no_match = _mm256_cmpeq_epi8(c, zero);
      const uint32_t matches = ~static_cast<uint32_t>(_mm256_movemask_epi8(no_match));
      const size_t need_ext = 3 * size_t(__builtin_popcount(lit_ext) + __builtin_popcount(match_ext));
      const size_t need_off = 2 * size_t(__builtin_popcount(matches));
      bool run_checked = (size_t(ext_end - ep) < need_ext) | (size_t(off_end - op) < need_off);
      const uint8_t* e = ep;
      if (!run_checked) {
        l = _mm256_andnot_si256(l_ext, l);
        __m256i ml = _mm256_andnot_si256(_mm256_or_si256(no_match, c_ext), _mm256_add_epi8(c, match_bias));
        {
          // Interleave counts and lengths (unpack works within 128-bit
          // halves: lo holds tokens 0-7 and 16-23, hi tokens 8-15 and 24-31),
          // then widen to 32 bits. Extended values are 0 here and filled in
          // below.
          const __m256i lo = _mm256_unpacklo_epi8(l, ml), hi = _mm256_unpackhi_epi8(l, ml);
          const __m128i quarters[4] = {_mm256_castsi256_si128(lo), _mm256_castsi256_si128(hi),
                                       _mm256_extracti128_si256(lo, 1), _mm256_extracti128_si256(hi, 1)};
          for (int q = 0; q < 4; ++q) {
            _mm256_store_si256(reinterpret_cast<__m256i*>(pairs + 16 * q), _mm256_cvtepu8_epi32(quarters[q]));
            _mm256_store_si256(reinterpret_cast<__m256i*>(pairs + 16 * q + 8),
                               _mm256_cvtepu8_epi32(_mm_srli_si128(quarters[q], 8)));
          }
        }
        __m256i sums = _mm256_add_epi64(_mm256_sad_epu8(l, zero), _mm256_slli_epi64(_mm256_sad_epu8(ml, zero), 32));
        alignas(32) uint64_t four[4];
        _mm256_store_si256(reinterpret_cast<__m256i*>(four), sums);
        const uint64_t both = four[0] + four[1] + four[2] + four[3];
        size_t lit_need = size_t(both & 0xFFFFFFFF), out_need = lit_need + size_t(both >> 32);
        // Extensions in stream order: bit 2k stands for token k's literal
        // count, bit 2k + 1 for its match length.
        const uint64_t ext_slots =
            _pdep_u64(lit_ext, 0x5555555555555555ull) | _pdep_u64(match_ext, 0xAAAAAAAAAAAAAAAAull);
        const unsigned n_ext = static_cast<unsigned>(__builtin_popcountll(ext_slots));
        uint64_t m = ext_slots;
        // A group with many extensions, none of them 255 (the mark of a
        // 16-bit one): its next n_ext extension bytes are then its values in
        // slot order, spread to their slots 8 slots at a time and added in
        // vectors, without a loop whose length changes from group to group.
        // Groups with few extensions take the loop below, which is cheaper
        // for them. The 72 bytes of the section read here are a bound on the
        // loads (64 compared, 8 at the last spread), not on what is used.
        if (size_t(ext_end - e) >= 72 && n_ext >= 12) {
          const __m256i all_ones = _mm256_set1_epi8(-1);
          const uint64_t wide =
              uint64_t(uint32_t(_mm256_movemask_epi8(
                  _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(e)), all_ones)))) |
              uint64_t(uint32_t(_mm256_movemask_epi8(
                  _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(e + 32)), all_ones))))
                  << 32;
          if (!_bzhi_u64(wide, n_ext)) {
            alignas(32) uint8_t spread[64];
            const uint8_t* q = e;
            for (int j = 0; j < 8; ++j) {
              const uint64_t mj = (ext_slots >> (8 * j)) & 0xFF;
              const uint64_t v = _pdep_u64(load_le64(q), _pdep_u64(mj, 0x0101010101010101ull) * 0xFF);
              std::memcpy(spread + 8 * j, &v, 8);
              q += __builtin_popcountll(mj);
            }
            e += n_ext;
            const __m256i lane_bit = _mm256_setr_epi32(1, 2, 4, 8, 16, 32, 64, 128);
            const __m256i kind_base = _mm256_setr_epi32(7, int(ext_base), 7, int(ext_base), 7, int(ext_base), 7,
                                                        int(ext_base));
            for (int j = 0; j < 8; ++j) {
              const __m256i present = _mm256_cmpeq_epi32(
                  _mm256_and_si256(_mm256_set1_epi32(int((ext_slots >> (8 * j)) & 0xFF)), lane_bit), lane_bit);
              const __m256i value = _mm256_add_epi32(
                  _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(spread + 8 * j))),
                  _mm256_and_si256(present, kind_base));
              __m256i* slot = reinterpret_cast<__m256i*>(pairs + 8 * j);
              _mm256_store_si256(slot, _mm256_add_epi32(_mm256_load_si256(slot), value));
            }
            const __m256i s0 = _mm256_load_si256(reinterpret_cast<const __m256i*>(spread));
            const __m256i s1 = _mm256_load_si256(reinterpret_cast<const __m256i*>(spread + 32));
            const __m256i even = _mm256_set1_epi16(0x00FF);
            const __m256i all = _mm256_add_epi64(_mm256_sad_epu8(s0, zero), _mm256_sad_epu8(s1, zero));
            const __m256i lits_only = _mm256_add_epi64(_mm256_sad_epu8(_mm256_and_si256(s0, even), zero),
                                                       _mm256_sad_epu8(_mm256_and_si256(s1, even), zero));
            alignas(32) uint64_t a4[4], l4[4];
            _mm256_store_si256(reinterpret_cast<__m256i*>(a4), all);
            _mm256_store_si256(reinterpret_cast<__m256i*>(l4), lits_only);
            const size_t n_lit_ext = size_t(__builtin_popcount(lit_ext));
            const size_t lit_sum = size_t(l4[0] + l4[1] + l4[2] + l4[3]) + 7 * n_lit_ext;
            lit_need += lit_sum;
            out_need += size_t(a4[0] + a4[1] + a4[2] + a4[3]) + 7 * n_lit_ext +
                        size_t(ext_base) * size_t(__builtin_popcount(match_ext));
            m = 0;
          }
        }
        const uint32_t base_gap = ext_base - 7;
        for (; m; m &= m - 1) {
          const uint32_t b = static_cast<uint32_t>(__builtin_ctzll(m));
          uint32_t x = *e++;
          if (x == 255) [[unlikely]] {
            x = 255 + load_le16(e);
            e += 2;
          }
          const uint32_t is_match = 0u - (b & 1);
          const uint32_t value = 7 + x + (base_gap & is_match);
          pairs[b] = value;
          out_need += value;
          lit_need += value & ~is_match;
        }
        // The literal section's last bytes and the block's last bytes are
        // left to the checked path, which copies exactly.
        run_checked = (size_t(out_end - dp) < out_need + SLACK) | (size_t(lit_end - lp) < lit_need + SLACK);
      }
      if (!run_checked) {
        const uint8_t *op_g = op, *lp_g = lp;
        uint8_t* dp_g = dp;
        uint32_t k = 0;
        for (; k < 32; ++k) {
          const uint32_t nlit = pairs[2 * k], nmatch = pairs[2 * k + 1];
          copy_chunk(dp_g, lp_g, nlit);
          lp_g += nlit;
          dp_g += nlit;
          if (nmatch) [[likely]] {
            // An offset within 1 ..= the bytes before the match.
            const size_t offset = size_t(load_le16(op_g)) | size_t(far & 1) << 16;
            if (offset - 1 >= size_t(dp_g - lowest)) [[unlikely]]
              break;
            if (offset >= 32) [[likely]] {
              // Two 32-byte steps cover most matches without a branch on the
              // length; each step reads bytes that are already final.
              const uint8_t* src = dp_g - offset;
              copy32(dp_g, src);
              copy32(dp_g + 32, src + 32);
              if (nmatch > 64) [[unlikely]]
                for (size_t j = 64; j < nmatch; j += 32) copy32(dp_g + j, src + j);
            } else {
              copy_match_near(dp_g, offset, nmatch);
            }
            op_g += 2;
            dp_g += nmatch;
          }
          far >>= 1;
        }
        if (k == 32) [[likely]] {
          t_ += 32;
          op = op_g;
          ep = e;
          lp = lp_g;
          dp = dp_g;
          continue;
        }
      }
      // The checked path runs the group from its start.
      t = t_, off = size_t(op - off0), ext = size_t(ep - ext0), lit = size_t(lp - lit0), pos = size_t(dp - o);
      VORL_TRY(tokens_until(t_ + 32));
      t_ = t, op = off0 + off, ep = ext0 + ext, lp = lit0 + lit, dp = o + pos;
    }
    t = t_, off = size_t(op - off0), ext = size_t(ep - ext0), lit = size_t(lp - lit0), pos = size_t(dp - o);
    return OK;
  }
};

Result<size_t> run(const Sections& s, uint8_t* out, size_t capacity, const uint8_t* earliest, uint32_t raw_len,
                   const uint32_t* table, uint32_t base, bool grouped) {
  if (capacity < raw_len) return CodecError::output_too_small(raw_len, capacity);
  Decoder d{s, out, earliest, size_t(out - earliest), raw_len, table, base};
  if (grouped) VORL_TRY(d.grouped());
  VORL_TRY(d.tokens_until(s.tokens.size()));
  if (d.pos < raw_len) return CodecError::corrupted("Decompressed length mismatch");
  return size_t(raw_len);
}

}  // namespace

Result<size_t> decompress_avx2(const Sections& s, uint8_t* out, size_t capacity, const uint8_t* earliest,
                               uint32_t raw_len, const uint32_t* table, uint32_t base) {
  return run(s, out, capacity, earliest, raw_len, table, base, true);
}

Result<size_t> decompress_tokenwise(const Sections& s, uint8_t* out, size_t capacity, const uint8_t* earliest,
                                    uint32_t raw_len, const uint32_t* table, uint32_t base) {
  return run(s, out, capacity, earliest, raw_len, table, base, false);
}

}  // namespace vorl::x86_decompress
