/*
 * Finds repeats of at least 32 bytes within one buffer, and separately lists hashed anchor
 * positions of a buffer. Both begin with a test on the four bytes at each position, so equal
 * content is picked at the same places wherever it lies, and only picked positions are hashed,
 * over 32 bytes. The finder looks each hash up in a table of earlier positions, then checks and
 * extends the candidate on the bytes themselves. The selection has an AVX2 and a scalar form with
 * the same result, chosen by a template flag.
 */
#include "ldm.h"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "bits.h"
#include "le.h"

namespace vorl::ldm {

namespace {


// The rotation test refuses four equal bytes, the only words a turn by one byte leaves unchanged;
// otherwise a long run of one byte could select every position in it.
inline bool passes(uint32_t u, uint32_t threshold) {
  const uint32_t x = u * detail::POSITION_MUL;
  return x <= threshold && u != std::rotl(u, 8);
}

// Bytes equal at a[i] and b[i] counted from i = 0, at most `limit`.
inline uint64_t count_forward(const uint8_t* a, const uint8_t* b, uint64_t limit) {
  uint64_t i = 0;
  while (i + 8 <= limit) {
    const uint64_t d = load_le64(a + i) ^ load_le64(b + i);
    // Loads are little-endian, so the lowest set bit lies in the first differing byte: d =
    // 0x120000 has 17 trailing zeros, hence 2 equal bytes.
    if (d) return i + (std::countr_zero(d) >> 3);
    i += 8;
  }
  while (i < limit && a[i] == b[i]) i++;
  return i;
}

constexpr uint64_t LDM_MIN_LEN = 32;
constexpr uint64_t POS_MASK = (uint64_t(1) << 27) - 1;
constexpr uint64_t NEVER = ~uint64_t(0);
constexpr uint64_t CHUNK = 1024;

template <bool Vector>
size_t select(const uint8_t* data, uint64_t from, uint64_t to, uint32_t threshold, uint64_t* out) {
  if constexpr (Vector) return detail::select_avx2(data, from, to, threshold, out);
  else return detail::select_scalar(data, from, to, threshold, out);
}

template <bool Vector>
Matches find_impl(const uint8_t* data, size_t len, bool probe) {
  Matches result;
  if (len <= 95) return result;
  // From 2^22 to 2^24 slots of 4 bytes: 64 MiB of input gives bit_width(2^22) = 23, a table of 32
  // MiB.
  const unsigned s = std::clamp<unsigned>(unsigned(std::bit_width(uint64_t(len) >> 4)), 22, 24);
  // Entry: position mod 2^27 in the low 27 bits, a 5-bit tag (low bits of the
  // key) above them.
  std::vector<uint32_t> table(size_t(1) << s, 0xFFFFFFFFu);

  const uint64_t n = len;
  // With probe set, the search stops at a checkpoint that finds too little, keeping the matches so
  // far. For 64 MiB of input, matches must total 64 KiB by 4 MiB, and those with offsets of 1 MiB
  // or more 512 KiB by 16 MiB. Each checkpoint is tested once, then set to NEVER.
  uint64_t give_up_near = probe ? std::min<uint64_t>(n / 2, uint64_t(4) << 20) : NEVER;
  uint64_t give_up_far = probe ? std::min<uint64_t>(n / 2, uint64_t(16) << 20) : NEVER;
  uint64_t total = 0, far_total = 0;
  uint64_t h = 0;  // end of the last recorded match
  const uint64_t last = n - 32;

  uint64_t pos[CHUNK];
  uint32_t keys[CHUNK];
  for (uint64_t o = 0;; o += CHUNK) {
    const uint64_t e = std::min(o + CHUNK, last);
    if (o >= give_up_near) {
      if (total < (give_up_near >> 6)) break;
      give_up_near = NEVER;
    }
    if (o >= give_up_far) {
      if (far_total < (give_up_far >> 5)) break;
      give_up_far = NEVER;
    }
    const uint64_t from = std::max(o, h);
    // A match may reach past this chunk, leaving nothing to select; the test also keeps to - p in
    // select_avx2 from wrapping.
    const size_t count = from < e ? select<Vector>(data, from, e, detail::FIND_THRESHOLD, pos) : 0;
    for (size_t i = 0; i < count; i++) {
      keys[i] = uint32_t(detail::mix32(data + pos[i]) >> 35);
      // The table is far larger than the caches: fetch the chunk's slots
      // before they are read.
      _mm_prefetch(reinterpret_cast<const char*>(&table[keys[i] >> (29 - s)]), _MM_HINT_T0);
    }

    for (size_t i = 0; i < count; i++) {
      const uint64_t p = pos[i];
      const uint32_t k = keys[i];
      // The slot is the top s of the key's 29 bits. As s is at most 24, the 5 tag bits are never
      // part of it and tell apart keys that share a slot.
      const size_t slot = k >> (29 - s);
      const uint32_t old = table[slot];
      // Stored before the checks below, so positions inside a match found in this same chunk still
      // become sources for later ones.
      table[slot] = uint32_t((p & POS_MASK) | (uint64_t(k) << 27));
      if (p < h || (old >> 27) != (k & 31)) continue;
      // Taken modulo 2^27, so an entry from before a wrap still gives its distance: at p = 2^27 +
      // 100, a stored 2^27 - 50 gives 150.
      const uint32_t offset = uint32_t((p - (old & POS_MASK)) & POS_MASK);
      // This also drops unused slots, which read as position 2^27 - 1 with tag 31: at p = 1000 the
      // offset would be 1001, before the buffer's start.
      if (offset < LDM_MIN_LEN || offset > p) continue;
      // Slot and tag agree on part of a hash only, and the stored position lacks its high bits, so
      // the bytes decide.
      uint64_t length = count_forward(data + p, data + p - offset, n - p);
      if (length < LDM_MIN_LEN) continue;

      // Extend backwards, never into the previous match nor before the
      // buffer's start on the source side.
      const uint64_t floor = std::max<uint64_t>(h, offset);
      uint64_t start = p;
      bool differs = false;
      while (!differs && start - floor >= 8) {
        const uint64_t d = load_le64(data + start - 8) ^ load_le64(data + start - 8 - offset);
        if (d) {
          start -= std::countl_zero(d) >> 3;  // equal bytes at the top of the word
          differs = true;
        } else {
          start -= 8;
        }
      }
      if (!differs)
        while (start > floor && data[start - 1] == data[start - 1 - offset]) start--;
      length += p - start;
      result.items.push_back(Far{start, length, offset});
      h = start + length;
      total += length;
      if (offset >= (uint32_t(1) << 20)) far_total += length;
    }
    if (o + CHUNK >= last) break;
  }
  return result;
}

// Appends to out without clearing it. Positions stop 32 short of the end so that mix32 can read
// its 32 bytes; a buffer of 33 bytes offers position 0 alone.
template <bool Vector>
void anchors_impl(const uint8_t* data, size_t len, uint64_t base, std::vector<Anchor>& out) {
  if (len <= 32) return;
  const uint64_t end = uint64_t(len) - 32;
  constexpr uint64_t STEP = 4096;
  uint64_t pos[STEP];
  for (uint64_t from = 0; from < end; from += STEP) {
    const uint64_t to = std::min(from + STEP, end);
    const size_t count = select<Vector>(data, from, to, detail::ANCHOR_THRESHOLD, pos);
    for (size_t i = 0; i < count; i++) out.emplace_back(detail::mix32(data + pos[i]), base + pos[i]);
  }
}

}  // namespace

namespace detail {

// For each byte value, the indexes of its set bits in ascending order, zeros after them: 22
// (binary 10110) gives 1, 2, 4. The reader takes only popcount entries.
const std::array<std::array<uint8_t, 8>, 256> BIT_INDEXES = [] {
  std::array<std::array<uint8_t, 8>, 256> t{};
  for (unsigned v = 0; v < 256; v++) {
    unsigned k = 0;
    for (unsigned b = 0; b < 8; b++)
      if (v >> b & 1) t[v][k++] = uint8_t(b);
  }
  return t;
}();

uint64_t mix32(const uint8_t* p) {
  const uint64_t w0 = load_le64(p), w1 = load_le64(p + 8), w2 = load_le64(p + 16), w3 = load_le64(p + 24);
  const uint64_t i = ((w0 * 0x9E3779B97F4A7C15ull) ^ (w1 * 0xC2B2AE3D27D4EB4Full)) +
                     ((w2 * 0x165667B19E3779F9ull) ^ (w3 * 0x27D4EB2F165667C5ull));
  return (i ^ (i >> 29)) * 0x9E3779B97F4A7C15ull;
}

size_t select_scalar(const uint8_t* data, uint64_t from, uint64_t to, uint32_t threshold,
                     uint64_t* out) {
  size_t n = 0;
  for (uint64_t p = from; p < to; p++)
    if (passes(load_le32(data + p), threshold)) out[n++] = p;
  return n;
}

// Needs from <= to, 3 readable bytes past to, and room in out for each position that passes. Bit i
// of the round's mask stands for p + i and is read from low to high, so positions come out
// ascending as in select_scalar.
size_t select_avx2(const uint8_t* data, uint64_t from, uint64_t to, uint32_t threshold,
                   uint64_t* out) {
  size_t n = 0;
  uint64_t p = from;
  const __m256i mul = _mm256_set1_epi32(int(POSITION_MUL));
  const __m256i thr = _mm256_set1_epi32(int(threshold));
  // 32 positions per round: the load at p + r holds the u32 of positions
  // p + r + 4j in lane j, so four loads cover p .. p + 31 and read bytes up to
  // p + 34 (below to + 3).
  while (to - p >= 32) {
    uint32_t mask = 0;
    for (int r = 0; r < 4; r++) {
      const __m256i u = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + p + r));
      const __m256i x = _mm256_mullo_epi32(u, mul);
      // AVX2 has no unsigned compare: x <= thr holds exactly where min(x, thr) equals x.
      const __m256i low = _mm256_cmpeq_epi32(_mm256_min_epu32(x, thr), x);
      const __m256i rot = _mm256_or_si256(_mm256_slli_epi32(u, 8), _mm256_srli_epi32(u, 24));
      const __m256i run = _mm256_cmpeq_epi32(u, rot);
      const __m256i ok = _mm256_andnot_si256(run, low);
      const uint32_t lanes = uint32_t(_mm256_movemask_ps(_mm256_castsi256_ps(ok)));
      mask |= _pdep_u32(lanes, 0x11111111u << r);  // lane j -> bit 4j + r
    }
    for (unsigned b = 0; mask; b++, mask >>= 8) {
      const unsigned byte = mask & 255;
      const auto& idx = BIT_INDEXES[byte];
      const int cnt = std::popcount(byte);
      for (int k = 0; k < cnt; k++) out[n++] = p + 8 * b + idx[k];
    }
    p += 32;
  }
  return n + select_scalar(data, p, to, threshold, out + n);
}

Matches find_scalar(const uint8_t* data, size_t len, bool probe) {
  return find_impl<false>(data, len, probe);
}

void sparse_anchors_scalar(const uint8_t* data, size_t len, uint64_t base,
                           std::vector<Anchor>& out) {
  anchors_impl<false>(data, len, base, out);
}

}  // namespace detail

Matches Matches::find(const uint8_t* data, size_t len, bool probe) {
  return find_impl<true>(data, len, probe);
}

// Matches are recorded in order and never overlap, so their ends ascend and a binary search works.
// With ends 150 and 260, pos 150 gives 1 and pos 260 gives 2, the item count.
size_t Matches::first_ending_after(uint64_t pos) const {
  return size_t(std::partition_point(items.begin(), items.end(),
                                     [pos](const Far& f) { return f.end() <= pos; }) -
                items.begin());
}

void sparse_anchors(const uint8_t* data, size_t len, uint64_t base, std::vector<Anchor>& out) {
  anchors_impl<true>(data, len, base, out);
}

// The first call to complete fixes the value: concurrent callers wait for it, and later ones get
// it whatever piece they pass. A piece of 8 MiB or less is not searched.
const Matches& MatchCell::get(const uint8_t* piece, size_t len) {
  std::call_once(once_, [&] {
    if (len > 8388608) value_ = Matches::find(piece, len, true);
  });
  return value_;
}

}  // namespace vorl::ldm
