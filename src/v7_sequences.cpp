#include "v7_sequences.h"

#include <algorithm>
#include <cstring>

namespace vorl::v7_decode {

namespace {

using v7_format::CodeEntry;
using v7_format::CodeTable;
using v7_format::LIT_LEN;
using v7_format::MATCH_LEN;
using v7_format::MAX_EXTRA_BITS;
using v7_format::OFFSET;

inline uint64_t low_bits(uint64_t v, uint32_t n) { return v & ((uint64_t(1) << n) - 1); }

struct Reps {
  uint32_t r1 = 1, r2 = 4, r3 = 8;
};

// Decodes sequence i. `exact` checks that the 8-byte load stays inside the
// stream's readable bytes (a load past them means the stream is overrun
// already); the unchecked form relies on the caller's room check.
template <bool exact>
inline const char* decode_one(const uint8_t* code_rows, size_t i, bool last, const bits::Stream& st, uint64_t& pos,
                              const CodeTable& table, bool rotate, Reps& reps, uint32_t* seq_rows,
                              SequenceTotals& tot) {
  size_t at = row_index(i);
  uint8_t llc = code_rows[at], mlc = code_rows[at + 8], ofc = code_rows[at + 16];
  CodeEntry ll = table[LIT_LEN][llc];
  bool literal_only = last && mlc == 0;
  CodeEntry ml = literal_only ? CodeEntry{0, 0} : table[MATCH_LEN][mlc];
  CodeEntry of = literal_only ? CodeEntry{0, 0} : table[OFFSET][ofc];
  uint32_t total = ll.bits + ml.bits + of.bits;
  if (total > MAX_EXTRA_BITS) return "v7: extra bits group too wide";
  uint64_t word = 0;
  if (total) {
    size_t byte = static_cast<size_t>(pos >> 3);
    if constexpr (exact) {
      if (byte > st.readable || st.readable - byte < 8) return "v7: extra bits overrun";
    }
    word = bits::load64(st.start + byte) >> (pos & 7);
    pos += total;
  }
  uint32_t lit_len = ll.base + static_cast<uint32_t>(low_bits(word, ll.bits));
  uint32_t match_len = 0, offset = 0;
  if (!literal_only) {
    word >>= ll.bits;
    match_len = ml.base + static_cast<uint32_t>(low_bits(word, ml.bits));
    word >>= ml.bits;
    if (ofc >= 3) {
      offset = of.base + static_cast<uint32_t>(low_bits(word, of.bits));
      reps.r3 = reps.r2;
      reps.r2 = reps.r1;
      reps.r1 = offset;
    } else {
      uint32_t idx = ofc;
      if (rotate && lit_len == 0) idx = (idx + 1) % 3;
      if (idx == 0) {
        offset = reps.r1;
      } else if (idx == 1) {
        offset = reps.r2;
        reps.r2 = reps.r1;
        reps.r1 = offset;
      } else {
        offset = reps.r3;
        reps.r3 = reps.r2;
        reps.r2 = reps.r1;
        reps.r1 = offset;
      }
    }
  }
  seq_rows[at] = lit_len;
  seq_rows[at + 8] = match_len;
  seq_rows[at + 16] = offset;
  tot.lit_sum += lit_len;
  tot.match_sum += match_len;
  return nullptr;
}

}  // namespace

Result<SequenceTotals> sequences(const uint8_t* code_rows, uint32_t seq_count,
                                 const std::array<bits::Stream, bits::STREAMS>& streams, bool single,
                                 const CodeTable& table, bool rotate, uint32_t* seq_rows, bool exact_only) {
  SequenceTotals tot;
  Reps reps;
  std::array<uint64_t, bits::STREAMS> pos{};
  size_t n = seq_count;
  size_t i = 0;
  if (!exact_only && n > 0) {
    // Whole groups of 8, never the last sequence. Each sequence takes at
    // most 57 bits, so a stream serving k sequences of the group needs
    // 8 * k readable bytes from its current byte.
    const size_t per_stream = single ? 8 : 1;
    while (i + 8 <= n - 1) {
      bool room = true;
      for (size_t j = 0; j < (single ? 1 : bits::STREAMS); ++j) {
        size_t byte = static_cast<size_t>(pos[j] >> 3);
        if (byte > streams[j].readable || streams[j].readable - byte < 8 * per_stream) room = false;
      }
      if (!room) break;
      for (size_t k = 0; k < 8; ++k, ++i) {
        size_t j = single ? 0 : i % bits::STREAMS;
        if (const char* err = decode_one<false>(code_rows, i, false, streams[j], pos[j], table, rotate, reps,
                                                seq_rows, tot))
          return CodecError::corrupted(err);
      }
    }
  }
  for (; i < n; ++i) {
    size_t j = single ? 0 : i % bits::STREAMS;
    if (const char* err =
            decode_one<true>(code_rows, i, i + 1 == n, streams[j], pos[j], table, rotate, reps, seq_rows, tot))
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

// Wide copies: may write up to 31 bytes past the end and read up to 31 bytes
// past the source run; the caller guarantees the room.
inline void wide_literals(uint8_t* out, const uint8_t* lit, uint32_t len) {
  for (uint32_t k = 0; k < len; k += 32) std::memcpy(out + k, lit + k, 32);
}

inline void wide_match(uint8_t* out, uint32_t len, uint32_t offset) {
  const uint8_t* src = out - offset;
  if (offset >= 32) {
    for (uint32_t k = 0; k < len; k += 32) std::memcpy(out + k, src + k, 32);
  } else if (offset >= 16) {
    for (uint32_t k = 0; k < len; k += 16) std::memcpy(out + k, src + k, 16);
  } else {
    // Replicate the offset-byte pattern, then store 16 bytes at a time from
    // the pattern's phase at each chunk start.
    // The pattern is built by doubling its offset-byte period.
    uint8_t pat[64];
    std::memcpy(pat, src, offset);
    for (uint32_t n = offset; n < 32; n *= 2) std::memcpy(pat + n, pat, n);
    const uint32_t step = 16 % offset;
    uint32_t phase = 0;
    for (uint32_t k = 0; k < len; k += 16) {
      std::memcpy(out + k, pat + phase, 16);
      phase += step;
      if (phase >= offset) phase -= offset;
    }
  }
}

// Room the wide path leaves before the end of the destination.
constexpr size_t WIDE_SLACK = 96;

}  // namespace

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

Result<size_t> execute_sequences(const uint32_t* seq_rows, uint32_t seq_count, const uint8_t* literals,
                                 uint32_t lit_count, uint8_t* dst, size_t dst_capacity, uint32_t raw_len,
                                 const uint8_t* window_start, std::optional<std::span<const uint8_t>> ext_history,
                                 bool exact_only) {
  (void)lit_count;
  size_t p = 0, q = 0;
  size_t i = 0;
  const size_t base_dist = static_cast<size_t>(dst - window_start);
  if (!exact_only && dst_capacity >= WIDE_SLACK && seq_count >= 9) {
    for (; i + 1 < seq_count; ++i) {
      size_t at = row_index(i);
      uint32_t ll = seq_rows[at], ml = seq_rows[at + 8], off = seq_rows[at + 16];
      size_t end = p + ll + ml;
      if (end + WIDE_SLACK > dst_capacity) break;
      if (ml != 0) {
        size_t s = base_dist + p + ll;
        if (off == 0 || off > s) break;  // errors and history copies take the exact path
        wide_literals(dst + p, literals + q, ll);
        wide_match(dst + p + ll, ml, off);
      } else {
        wide_literals(dst + p, literals + q, ll);
      }
      p = end;
      q += ll;
    }
  }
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
