#include "format.h"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <mutex>

#include "le.h"
#include "record/varint.h"

namespace vorl::format {

std::optional<BlockHeader> BlockHeader::read_full(std::span<const uint8_t> data) {
  if (data.size() < FULL_HEADER_LEN || load_le32(data.data()) != BLOCK_MAGIC) return std::nullopt;
  const uint8_t* p = data.data();
  BlockHeader h;
  h.magic = BLOCK_MAGIC;
  h.version = load_le16(p + 4);
  h.flags = load_le16(p + 6);
  h.checksum = load_le32(p + 8);
  h.raw_len = load_le32(p + 12);
  h.seq_count = load_le32(p + 16);
  h.payload_len = load_le32(p + 20);
  h.offsets_len = load_le32(p + 24);
  h.extras_len = load_le32(p + 28);
  h.lit_count = load_le32(p + 32);
  h.header_len = FULL_HEADER_LEN;
  return h;
}

std::optional<BlockHeader> BlockHeader::read_compact(std::span<const uint8_t> data) {
  if (data.size() < 8 || data[0] != COMPACT_MARKER) return std::nullopt;
  BlockHeader h;
  h.version = 9;
  h.flags = data[1];
  size_t pos = 2;
  auto raw = get_varint32(data, pos);
  if (!raw) return std::nullopt;
  auto payload = get_varint32(data, pos);
  if (!payload) return std::nullopt;
  h.raw_len = *raw;
  h.payload_len = *payload;
  if (!(h.flags & BLOCK_RAW)) {
    auto seq = get_varint32(data, pos);
    if (!seq) return std::nullopt;
    auto lit = get_varint32(data, pos);
    if (!lit) return std::nullopt;
    h.seq_count = *seq;
    h.lit_count = *lit;
  }
  if (data.size() - pos < 4) return std::nullopt;
  h.checksum = load_le32(data.data() + pos);
  h.header_len = pos + 4;
  return h;
}

void BlockHeader::write_full(std::vector<uint8_t>& out) const {
  append_le(out, BLOCK_MAGIC, 4);
  append_le(out, version, 2);
  append_le(out, flags, 2);
  append_le(out, checksum, 4);
  append_le(out, raw_len, 4);
  append_le(out, seq_count, 4);
  append_le(out, payload_len, 4);
  append_le(out, offsets_len, 4);
  append_le(out, extras_len, 4);
  append_le(out, lit_count, 4);
}

void BlockHeader::write_compact(std::vector<uint8_t>& out) const {
  out.push_back(COMPACT_MARKER);
  out.push_back(static_cast<uint8_t>(flags));
  record::put_varint(out, raw_len);
  record::put_varint(out, payload_len);
  if (!(flags & BLOCK_RAW)) {
    record::put_varint(out, seq_count);
    record::put_varint(out, lit_count);
  }
  append_le(out, checksum, 4);
}

// ---- CRC-32C ---------------------------------------------------------------

namespace {

constexpr uint32_t CRC_POLY = 0x82F63B78;

// A linear operator on CRC registers, as the images of the 32 basis vectors.
struct Matrix {
  uint32_t row[32];
  uint32_t apply(uint32_t v) const {
    uint32_t r = 0;
    for (int i = 0; v; ++i, v >>= 1)
      if (v & 1) r ^= row[i];
    return r;
  }
  Matrix then(const Matrix& next) const {  // next(this(v))
    Matrix m;
    for (int i = 0; i < 32; ++i) m.row[i] = next.apply(row[i]);
    return m;
  }
};

// The operator advancing a register over k zero bytes, as four byte tables.
struct ShiftTables {
  uint32_t t[4][256];
  void fill(const Matrix& m) {
    for (int k = 0; k < 4; ++k)
      for (uint32_t x = 0; x < 256; ++x) t[k][x] = m.apply(x << (8 * k));
  }
  uint32_t apply(uint32_t v) const {
    return t[0][v & 255] ^ t[1][(v >> 8) & 255] ^ t[2][(v >> 16) & 255] ^ t[3][v >> 24];
  }
};

struct CrcShift {
  ShiftTables s1024, s2048, s3072;
};

std::once_flag SHIFT_ONCE;
CrcShift* SHIFT = nullptr;

const CrcShift& crc_shift() {
  std::call_once(SHIFT_ONCE, [] {
    Matrix m;
    m.row[0] = CRC_POLY;
    for (int n = 1; n < 32; ++n) m.row[n] = 1u << (n - 1);
    for (int i = 0; i < 13; ++i) m = m.then(m);  // one zero bit -> 1024 zero bytes
    Matrix m2048 = m.then(m);
    Matrix m3072 = m2048.then(m);
    auto* s = new CrcShift;
    s->s1024.fill(m);
    s->s2048.fill(m2048);
    s->s3072.fill(m3072);
    SHIFT = s;
  });
  return *SHIFT;
}

// Where a copy stores the byte read at p: d bytes further on (the distance
// from the source to the destination, wrapping).
inline uint8_t* copy_at(const uint8_t* p, uintptr_t d) { return reinterpret_cast<uint8_t*>(uintptr_t(p) + d); }

// Takes the 8 bytes at p for the register and, when copying, stores them at
// copy_at(p, d), so that a copy and its checksum are one pass over the data.
template <bool kCopy>
[[gnu::always_inline]] inline uint64_t take(const uint8_t* p, uintptr_t d) {
  const uint64_t v = load_le64(p);
  if constexpr (kCopy) std::memcpy(copy_at(p, d), &v, 8);
  return v;
}

template <bool kCopy>
[[gnu::always_inline]] inline uint32_t crc_short(uint32_t r, const uint8_t* p, size_t n, uintptr_t d) {
  uint64_t r64 = r;
  while (n >= 8) {
    r64 = _mm_crc32_u64(r64, take<kCopy>(p, d));
    p += 8;
    n -= 8;
  }
  uint32_t r32 = static_cast<uint32_t>(r64);
  for (; n; --n, ++p) {
    if constexpr (kCopy) *copy_at(p, d) = *p;
    r32 = _mm_crc32_u8(r32, *p);
  }
  return r32;
}

// Folds one 3072-byte stride's three lane registers into the running one.
inline uint32_t crc_stride(const CrcShift& sh, uint32_t r, uint64_t a, uint64_t b, uint64_t c) {
  return sh.s3072.apply(r) ^ sh.s2048.apply(static_cast<uint32_t>(a)) ^ sh.s1024.apply(static_cast<uint32_t>(b)) ^
         static_cast<uint32_t>(c);
}

// Inputs of 3072 bytes or more go in strides of three 1024-byte lanes, each
// lane through its own register from 0, folded into the running register by
// the shift tables. The crc32 instruction has a latency of three cycles and
// some processors retire two a cycle, so two strides run side by side (six
// registers in flight) and are folded in order; the result is the same.
// With kCopy, every word read is also stored d bytes further on.
template <bool kCopy>
[[gnu::always_inline]] inline uint32_t crc_run(const uint8_t* p, size_t n, uintptr_t d) {
  uint32_t r = 0xFFFFFFFF;
  if (n >= 3072) {
    const CrcShift& sh = crc_shift();
    while (n >= 6144) {
      uint64_t a0 = 0, b0 = 0, c0 = 0, a1 = 0, b1 = 0, c1 = 0;
      for (size_t i = 0; i < 1024; i += 16) {
        a0 = _mm_crc32_u64(a0, take<kCopy>(p + i, d));
        b0 = _mm_crc32_u64(b0, take<kCopy>(p + 1024 + i, d));
        c0 = _mm_crc32_u64(c0, take<kCopy>(p + 2048 + i, d));
        a1 = _mm_crc32_u64(a1, take<kCopy>(p + 3072 + i, d));
        b1 = _mm_crc32_u64(b1, take<kCopy>(p + 4096 + i, d));
        c1 = _mm_crc32_u64(c1, take<kCopy>(p + 5120 + i, d));
        a0 = _mm_crc32_u64(a0, take<kCopy>(p + i + 8, d));
        b0 = _mm_crc32_u64(b0, take<kCopy>(p + 1024 + i + 8, d));
        c0 = _mm_crc32_u64(c0, take<kCopy>(p + 2048 + i + 8, d));
        a1 = _mm_crc32_u64(a1, take<kCopy>(p + 3072 + i + 8, d));
        b1 = _mm_crc32_u64(b1, take<kCopy>(p + 4096 + i + 8, d));
        c1 = _mm_crc32_u64(c1, take<kCopy>(p + 5120 + i + 8, d));
      }
      r = crc_stride(sh, r, a0, b0, c0);
      r = crc_stride(sh, r, a1, b1, c1);
      p += 6144;
      n -= 6144;
    }
    if (n >= 3072) {
      uint64_t a = 0, b = 0, c = 0;
      for (size_t i = 0; i < 1024; i += 8) {
        a = _mm_crc32_u64(a, take<kCopy>(p + i, d));
        b = _mm_crc32_u64(b, take<kCopy>(p + 1024 + i, d));
        c = _mm_crc32_u64(c, take<kCopy>(p + 2048 + i, d));
      }
      r = crc_stride(sh, r, a, b, c);
      p += 3072;
      n -= 3072;
    }
  }
  return ~crc_short<kCopy>(r, p, n, d);
}

}  // namespace

bool crc_shift_built() { return SHIFT != nullptr; }

// Both functions start on a cache line so that the lane loop's place in the
// instruction stream does not move with the code linked before them: on the
// machines we measure, the loop runs about a tenth slower when its closing
// branch sits in the last bytes of a 64-byte line, which one placement in four
// did.
__attribute__((aligned(64))) uint32_t crc32c(std::span<const uint8_t> data) {
  return crc_run<false>(data.data(), data.size(), 0);
}

__attribute__((aligned(64))) uint32_t crc32c_copy(uint8_t* dst, std::span<const uint8_t> src) {
  return crc_run<true>(src.data(), src.size(), uintptr_t(dst) - uintptr_t(src.data()));
}

uint32_t crc32c_bytewise(std::span<const uint8_t> data) {
  uint32_t r = 0xFFFFFFFF;
  for (uint8_t x : data) {
    r ^= x;
    for (int k = 0; k < 8; ++k) r = (r >> 1) ^ ((r & 1) ? CRC_POLY : 0);
  }
  return ~r;
}

// ---- sum16 -----------------------------------------------------------------
// Both sums are taken modulo 65536, so 32-bit wrapping accumulators masked at
// the end give the exact value.

uint32_t sum16(std::span<const uint8_t> data) {
  const uint8_t* p = data.data();
  size_t n = data.size();
  uint32_t a = 1, b = 0;
  if (n >= 32) {
    const __m256i weights = _mm256_setr_epi8(32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16,
                                             15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1);
    const __m256i ones16 = _mm256_set1_epi16(1);
    const __m256i zero = _mm256_setzero_si256();
    while (n >= 32) {
      __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
      __m256i s = _mm256_sad_epu8(v, zero);  // four u64 partial byte sums
      __m256i w = _mm256_madd_epi16(_mm256_maddubs_epi16(v, weights), ones16);  // eight u32 weighted sums
      uint64_t sums[4];
      uint32_t ws[8];
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(sums), s);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(ws), w);
      uint32_t byte_sum = static_cast<uint32_t>(sums[0] + sums[1] + sums[2] + sums[3]);
      uint32_t weighted = 0;
      for (uint32_t x : ws) weighted += x;
      b += 32 * a + weighted;
      a += byte_sum;
      p += 32;
      n -= 32;
    }
  }
  while (n--) {
    a += *p++;
    b += a;
  }
  return ((b & 0xFFFF) << 16) | (a & 0xFFFF);
}

uint32_t sum16_bytewise(std::span<const uint8_t> data) {
  uint32_t a = 1, b = 0;
  for (uint8_t x : data) {
    a = (a + x) % 65536;
    b = (b + a) % 65536;
  }
  return b * 65536 + a;
}

}  // namespace vorl::format
