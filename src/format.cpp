#include "format.h"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cstring>

namespace vorl::format {

namespace {

inline uint32_t load_u32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline uint16_t load_u16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
inline void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  uint8_t b[4];
  std::memcpy(b, &v, 4);
  out.insert(out.end(), b, b + 4);
}
inline void put_u16(std::vector<uint8_t>& out, uint16_t v) {
  uint8_t b[2];
  std::memcpy(b, &v, 2);
  out.insert(out.end(), b, b + 2);
}
inline void put_varint32(std::vector<uint8_t>& out, uint32_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v) | 0x80);
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

}  // namespace

std::optional<uint32_t> get_varint(std::span<const uint8_t> data, size_t& pos) {
  uint32_t v = 0;
  size_t p = pos;
  for (int i = 0; i < 5; ++i) {
    if (p >= data.size()) return std::nullopt;
    uint8_t b = data[p++];
    if (i == 4) {
      if (b & 0x80) return std::nullopt;
      v |= static_cast<uint32_t>(b) << 28;  // bits beyond the 32nd drop out
      pos = p;
      return v;
    }
    v |= static_cast<uint32_t>(b & 0x7F) << (7 * i);
    if (!(b & 0x80)) {
      pos = p;
      return v;
    }
  }
  return std::nullopt;
}

std::optional<BlockHeader> BlockHeader::read_full(std::span<const uint8_t> data) {
  if (data.size() < FULL_HEADER_LEN || load_u32(data.data()) != BLOCK_MAGIC) return std::nullopt;
  const uint8_t* p = data.data();
  BlockHeader h;
  h.magic = BLOCK_MAGIC;
  h.version = load_u16(p + 4);
  h.flags = load_u16(p + 6);
  h.checksum = load_u32(p + 8);
  h.raw_len = load_u32(p + 12);
  h.seq_count = load_u32(p + 16);
  h.payload_len = load_u32(p + 20);
  h.offsets_len = load_u32(p + 24);
  h.extras_len = load_u32(p + 28);
  h.lit_count = load_u32(p + 32);
  h.header_len = FULL_HEADER_LEN;
  return h;
}

std::optional<BlockHeader> BlockHeader::read_compact(std::span<const uint8_t> data) {
  if (data.size() < 8 || data[0] != COMPACT_MARKER) return std::nullopt;
  BlockHeader h;
  h.version = 9;
  h.flags = data[1];
  size_t pos = 2;
  auto raw = get_varint(data, pos);
  if (!raw) return std::nullopt;
  auto payload = get_varint(data, pos);
  if (!payload) return std::nullopt;
  h.raw_len = *raw;
  h.payload_len = *payload;
  if (!(h.flags & BLOCK_RAW)) {
    auto seq = get_varint(data, pos);
    if (!seq) return std::nullopt;
    auto lit = get_varint(data, pos);
    if (!lit) return std::nullopt;
    h.seq_count = *seq;
    h.lit_count = *lit;
  }
  if (data.size() - pos < 4) return std::nullopt;
  h.checksum = load_u32(data.data() + pos);
  h.header_len = pos + 4;
  return h;
}

void BlockHeader::write_full(std::vector<uint8_t>& out) const {
  put_u32(out, BLOCK_MAGIC);
  put_u16(out, version);
  put_u16(out, flags);
  put_u32(out, checksum);
  put_u32(out, raw_len);
  put_u32(out, seq_count);
  put_u32(out, payload_len);
  put_u32(out, offsets_len);
  put_u32(out, extras_len);
  put_u32(out, lit_count);
}

void BlockHeader::write_compact(std::vector<uint8_t>& out) const {
  out.push_back(COMPACT_MARKER);
  out.push_back(static_cast<uint8_t>(flags));
  put_varint32(out, raw_len);
  put_varint32(out, payload_len);
  if (!(flags & BLOCK_RAW)) {
    put_varint32(out, seq_count);
    put_varint32(out, lit_count);
  }
  put_u32(out, checksum);
}

// ---- CRC-32C ---------------------------------------------------------------
// Registers are reflected: bit i holds the coefficient of x^(31-i), and the
// register is the running remainder modulo the Castagnoli polynomial P.

namespace {

constexpr uint32_t CRC_POLY = 0x82F63B78;

// Multiplies a register by x modulo P (one zero bit through the register).
constexpr uint32_t crc_mul_x(uint32_t r) { return (r >> 1) ^ ((r & 1) ? CRC_POLY : 0); }

// a(x) * b(x) mod P, by Horner's rule over a's coefficients from x^31 down.
constexpr uint32_t crc_mul(uint32_t a, uint32_t b) {
  uint32_t r = 0;
  for (int i = 0; i < 32; ++i) {
    r = crc_mul_x(r);
    if ((a >> i) & 1) r ^= b;
  }
  return r;
}

// x^n mod P.
constexpr uint32_t crc_x_pow(uint64_t n) {
  uint32_t r = 0x80000000u, base = 0x40000000u;  // 1 and x
  for (; n; n >>= 1, base = crc_mul(base, base))
    if (n & 1) r = crc_mul(r, base);
  return r;
}

// The bulk runs six independent CRC registers, one per lane of L bytes, so
// that six crc32 instructions are in flight at once (the instruction has a
// latency of three cycles and retires one or two per cycle). A register c
// that covers bytes followed by k more bytes contributes c(x) * x^(8k) mod P
// to the whole. That product comes from one carry-less multiply by
// x^(8k-33) mod P and a crc32 of the 64-bit result from a zero register,
// which multiplies by x^33 and reduces; since the crc32 step is linear, the
// products of all lanes are xored first and reduced once.
constexpr int CRC_LANES = 6;
constexpr int CRC_MIN_LANE_LOG = 4;   // 16-byte lanes: a 96-byte stride
constexpr int CRC_MAX_LANE_LOG = 15;  // 32 KiB lanes: a 192 KiB stride
constexpr int CRC_LANE_SIZES = CRC_MAX_LANE_LOG - CRC_MIN_LANE_LOG + 1;

// FOLD[s][j] = x^(8 * (j + 1) * L - 33) mod P for the lane size L = 2^(s + CRC_MIN_LANE_LOG).
struct CrcFold {
  uint64_t k[CRC_LANE_SIZES][CRC_LANES];
};

constexpr CrcFold make_crc_fold() {
  CrcFold f{};
  for (int s = 0; s < CRC_LANE_SIZES; ++s)
    for (int j = 0; j < CRC_LANES; ++j) f.k[s][j] = crc_x_pow(8 * (uint64_t(j) + 1) * (uint64_t(1) << (s + CRC_MIN_LANE_LOG)) - 33);
  return f;
}

constexpr CrcFold CRC_FOLD = make_crc_fold();

inline uint64_t load_u64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

inline __m128i clmul(uint64_t a, uint64_t b) {
  return _mm_clmulepi64_si128(_mm_cvtsi64_si128(static_cast<long long>(a)), _mm_cvtsi64_si128(static_cast<long long>(b)), 0);
}

inline uint32_t crc_short(uint32_t r, const uint8_t* p, size_t n) {
  uint64_t r64 = r;
  while (n >= 8) {
    r64 = _mm_crc32_u64(r64, load_u64(p));
    p += 8;
    n -= 8;
  }
  uint32_t r32 = static_cast<uint32_t>(r64);
  while (n--) r32 = _mm_crc32_u8(r32, *p++);
  return r32;
}

}  // namespace

// The function starts on a cache line so that the lane loop's place in the
// instruction stream does not move with the code linked before it: on the
// machines we measure, the loop runs about a tenth slower when its closing
// branch sits in the last bytes of a 64-byte line, which one placement in four
// did.
__attribute__((aligned(64))) uint32_t crc32c(std::span<const uint8_t> data) {
  const uint8_t* p = data.data();
  size_t n = data.size();
  uint32_t r = 0xFFFFFFFF;
  // Each stride takes the largest power-of-two lane that fits six times, so the
  // bytes left to the single register are fewer than one smallest stride.
  while (n >= size_t(CRC_LANES) << CRC_MIN_LANE_LOG) {
    const int lane_log = std::min(CRC_MAX_LANE_LOG, int(std::bit_width(n / CRC_LANES)) - 1);
    const size_t L = size_t(1) << lane_log;
    const uint64_t* k = CRC_FOLD.k[lane_log - CRC_MIN_LANE_LOG];
    uint64_t c0 = 0, c1 = 0, c2 = 0, c3 = 0, c4 = 0, c5 = 0;
    for (size_t i = 0; i < L; i += 16) {  // lanes are at least 16 bytes
      c0 = _mm_crc32_u64(c0, load_u64(p + i));
      c1 = _mm_crc32_u64(c1, load_u64(p + L + i));
      c2 = _mm_crc32_u64(c2, load_u64(p + 2 * L + i));
      c3 = _mm_crc32_u64(c3, load_u64(p + 3 * L + i));
      c4 = _mm_crc32_u64(c4, load_u64(p + 4 * L + i));
      c5 = _mm_crc32_u64(c5, load_u64(p + 5 * L + i));
      c0 = _mm_crc32_u64(c0, load_u64(p + i + 8));
      c1 = _mm_crc32_u64(c1, load_u64(p + L + i + 8));
      c2 = _mm_crc32_u64(c2, load_u64(p + 2 * L + i + 8));
      c3 = _mm_crc32_u64(c3, load_u64(p + 3 * L + i + 8));
      c4 = _mm_crc32_u64(c4, load_u64(p + 4 * L + i + 8));
      c5 = _mm_crc32_u64(c5, load_u64(p + 5 * L + i + 8));
    }
    const __m128i folded = _mm_xor_si128(
        _mm_xor_si128(_mm_xor_si128(clmul(r, k[5]), clmul(c0, k[4])), _mm_xor_si128(clmul(c1, k[3]), clmul(c2, k[2]))),
        _mm_xor_si128(clmul(c3, k[1]), clmul(c4, k[0])));
    r = static_cast<uint32_t>(_mm_crc32_u64(0, static_cast<uint64_t>(_mm_cvtsi128_si64(folded)))) ^
        static_cast<uint32_t>(c5);
    p += CRC_LANES * L;
    n -= CRC_LANES * L;
  }
  return ~crc_short(r, p, n);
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
