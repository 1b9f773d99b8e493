// Stored forms put together by hand from their parts, as they stand: for
// tests of what the readers make of headers, recipes and lengths no writer
// would write, and the blocks and checksums such forms are made of.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "format.h"
#include "lib/max.h"
#include "record/varint.h"
#include "util/testutil.h"

namespace vorl::test {

// `count` copies of the max level's block of 256 KiB zeros, each a unit of
// its own: a valid block stream of count x 256 KiB in about 30 bytes a block
// (4,096 make 1 GiB from about 120 KB).
inline Bytes zero_blocks(size_t count) {
  static const Bytes one = [] {
    Bytes c;
    compress_into_max(Bytes(MAX_BLOCK_SIZE, 0), c);
    return c;
  }();
  Bytes out;
  out.reserve(one.size() * count);
  for (size_t i = 0; i < count; ++i) out.insert(out.end(), one.begin(), one.end());
  return out;
}

// A deflate envelope: the magic, the recorded length, the stored recipe's
// length and bytes, then the payload.
inline Bytes envelope_from(const char* magic, uint64_t recorded, std::span<const uint8_t> stored,
                           std::span<const uint8_t> payload) {
  Bytes out = bytes_of(magic);
  record::put_varint(out, recorded);
  record::put_varint(out, stored.size());
  out.insert(out.end(), stored.begin(), stored.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// A pack: "VORLPACK", the count, the stored length stream's length and
// bytes, then the payload.
inline Bytes pack_from(uint64_t count, std::span<const uint8_t> stored_lengths, std::span<const uint8_t> payload) {
  Bytes out = bytes_of("VORLPACK");
  record::put_varint(out, count);
  record::put_varint(out, stored_lengths.size());
  out.insert(out.end(), stored_lengths.begin(), stored_lengths.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// A compact raw block of these bytes (CRC-32C), with the given flags: the
// shortest block a reader takes, which no writer makes.
inline Bytes compact_raw_block(std::span<const uint8_t> raw, uint8_t flags = BLOCK_RAW | BLOCK_CRC32C) {
  Bytes out = {format::COMPACT_MARKER, flags};
  record::put_varint(out, raw.size());
  record::put_varint(out, raw.size());
  const uint32_t crc = format::crc32c(raw);
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(crc >> (8 * i)));
  out.insert(out.end(), raw.begin(), raw.end());
  return out;
}

// Fills the last `free` bytes of `bytes` so that the sum16 of all of them is
// `want`; false when no choice of them reaches it. A raw block's checksum
// stands in its header, so a header made of other bytes (an envelope's magic
// read as a compact raw header) holds only for a payload made to fit it.
inline bool fit_sum16(std::span<uint8_t> bytes, size_t free, uint32_t want) {
  const size_t n = bytes.size(), first = n - free;
  // With a = 1 + the bytes' sum and b = n + the sum of (n - j) x byte j (mod
  // 65536), the free bytes set a by their sum and b by their weighted sum.
  uint64_t fixed_s = 0, fixed_w = 0;
  for (size_t j = 0; j < first; ++j) fixed_s += bytes[j], fixed_w += uint64_t(n - j) * bytes[j];
  const uint64_t want_a = want & 0xFFFF, want_b = want >> 16;
  if ((want_a + 65536 - 1) % 65536 < fixed_s % 65536) return false;
  const uint64_t s = (want_a + 65536 - 1) % 65536 - fixed_s % 65536;
  if (s > 255 * free) return false;
  // Least weighted sum first: the units in the last bytes (weights 1, 2,
  // ...), then units moved one place forward at a time, each adding 1.
  std::vector<uint32_t> v(free, 0);  // v[k]: the byte of weight k + 1
  uint64_t left = s;
  for (size_t k = 0; k < free && left > 0; ++k) {
    v[k] = uint32_t(std::min<uint64_t>(255, left));
    left -= v[k];
  }
  uint64_t w = fixed_w;
  for (size_t k = 0; k < free; ++k) w += uint64_t(k + 1) * v[k];
  const uint64_t target_w = (want_b + 65536 * 64 - n % 65536) % 65536;
  uint64_t need = (target_w + 65536 * 64 - w % 65536) % 65536;
  while (need > 0) {
    // Move one unit from the highest-weight byte that can pass one on.
    bool moved = false;
    for (size_t k = free - 1; k-- > 0;) {
      if (v[k] > 0 && v[k + 1] < 255) {
        --v[k];
        ++v[k + 1];
        --need;
        moved = true;
        break;
      }
    }
    if (!moved) return false;
  }
  for (size_t k = 0; k < free; ++k) bytes[n - 1 - k] = uint8_t(v[k]);
  return format::sum16(bytes) == want;
}

}  // namespace vorl::test
