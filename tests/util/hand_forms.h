// Stored forms put together by hand from their parts, as they stand: for
// tests of what the readers make of headers, recipes and lengths no writer
// would write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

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

}  // namespace vorl::test
