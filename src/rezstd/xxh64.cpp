/*
 * Hashes the buffer in one pass: full 32-byte stripes feed four independent lanes that are then
 * folded into one word, the remaining 0 to 31 bytes go in by 8, 4 and 1, and a last mix spreads
 * the bits. Loads are little-endian, so the result does not depend on the host.
 */
#include "rezstd/xxh64.h"

#include <bit>
#include <cstring>

#include "le.h"

namespace vorl::rezstd::xxh64 {
namespace {

constexpr uint64_t P1 = 0x9E3779B185EBCA87ull;
constexpr uint64_t P2 = 0xC2B2AE3D27D4EB4Full;
constexpr uint64_t P3 = 0x165667B19E3779F9ull;
constexpr uint64_t P4 = 0x85EBCA77C2B2AE63ull;
constexpr uint64_t P5 = 0x27D4EB2F165667C5ull;

uint64_t round(uint64_t acc, uint64_t input) {
  acc += input * P2;
  acc = std::rotl(acc, 31);
  return acc * P1;
}

uint64_t merge(uint64_t h, uint64_t v) {
  h ^= round(0, v);
  return h * P1 + P4;
}

}  // namespace

uint64_t xxh64(std::span<const uint8_t> data) {
  const uint8_t* p = data.data();
  const size_t len = data.size();
  const uint8_t* const end = p + len;
  uint64_t h;
  if (len >= 32) {
    uint64_t v1 = P1 + P2, v2 = P2, v3 = 0, v4 = 0 - P1;
    // Formed only when len >= 32, so it stays inside the buffer. For 70 bytes the loop runs at
    // offsets 0 and 32, leaving 6 bytes: one 4-byte step and two single ones.
    const uint8_t* const limit = end - 32;
    do {
      v1 = round(v1, load_le64(p));
      v2 = round(v2, load_le64(p + 8));
      v3 = round(v3, load_le64(p + 16));
      v4 = round(v4, load_le64(p + 24));
      p += 32;
    } while (p <= limit);
    h = std::rotl(v1, 1) + std::rotl(v2, 7) + std::rotl(v3, 12) + std::rotl(v4, 18);
    h = merge(h, v1);
    h = merge(h, v2);
    h = merge(h, v3);
    h = merge(h, v4);
  } else {
    h = P5;
  }
  h += len;
  for (; end - p >= 8; p += 8) {
    h ^= round(0, load_le64(p));
    h = std::rotl(h, 27) * P1 + P4;
  }
  if (end - p >= 4) {
    h ^= uint64_t{load_le32(p)} * P1;
    h = std::rotl(h, 23) * P2 + P3;
    p += 4;
  }
  for (; p < end; ++p) {
    h ^= *p * P5;
    h = std::rotl(h, 11) * P1;
  }
  h ^= h >> 33;
  h *= P2;
  h ^= h >> 29;
  h *= P3;
  h ^= h >> 32;
  return h;
}

}  // namespace vorl::rezstd::xxh64
