// The block stream's shared definitions: block header in its two forms, block
// flags, the two block checksums and the token tables of the byte-token
// payload. The compact header's varints are get_varint32's (record/varint.h).
//
// A block stream is a plain concatenation of blocks, each a header followed by
// its payload; no stream header, count or trailer. Every block restores at most
// MAX_BLOCK_SIZE raw bytes.
//
// Full header (36 bytes, little-endian): "DMIS", version u16, flags u16,
// checksum u32, raw_len u32, seq_count u32, payload_len u32, offsets_len u32,
// extras_len u32, lit_count u32.
//
// Compact header (always version 9): 0x56, flags (low byte), raw_len,
// payload_len, [seq_count, lit_count unless BLOCK_RAW] as LEB128 of at most 5
// bytes each, then the checksum as 4 bytes little-endian.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vorl {

inline constexpr uint32_t MAX_BLOCK_SIZE = 262144;

// The most bytes a block stream of n raw bytes takes: the input, 64 bytes,
// and 1024 bytes of header and coding room for every block it may need.
inline constexpr size_t compressed_bound(size_t n) {
  uint64_t blocks = (uint64_t(n) + MAX_BLOCK_SIZE - 1) / MAX_BLOCK_SIZE;
  if (blocks < 1) blocks = 1;
  return size_t(uint64_t(n) + 64 + 1024 * blocks);
}

inline constexpr uint16_t BLOCK_RAW = 0x01;
inline constexpr uint16_t BLOCK_UNIT_START = 0x02;
inline constexpr uint16_t BLOCK_HUFFMAN_TOKENS = 0x04;
inline constexpr uint16_t BLOCK_DENSE = 0x08;
inline constexpr uint16_t BLOCK_TURBO = 0x10;
inline constexpr uint16_t BLOCK_CRC32C = 0x20;
inline constexpr uint16_t BLOCK_REP_ROTATION = 0x40;

}  // namespace vorl

namespace vorl::format {

inline constexpr uint32_t BLOCK_MAGIC = 0x53494D44;  // "DMIS"
inline constexpr uint8_t COMPACT_MARKER = 0x56;
inline constexpr size_t FULL_HEADER_LEN = 36;

struct BlockHeader {
  uint32_t magic = BLOCK_MAGIC;
  uint16_t version = 6;
  uint16_t flags = 0;
  uint32_t checksum = 0;
  uint32_t raw_len = 0;
  uint32_t seq_count = 0;
  uint32_t payload_len = 0;
  uint32_t offsets_len = 0;
  uint32_t extras_len = 0;
  uint32_t lit_count = 0;
  size_t header_len = 0;  // stream bytes the header occupied; not stored

  // Parses the 36-byte full form; needs at least 36 bytes beginning "DMIS".
  static std::optional<BlockHeader> read_full(std::span<const uint8_t> data);
  // Parses the compact form; needs at least 8 bytes beginning with the marker.
  static std::optional<BlockHeader> read_compact(std::span<const uint8_t> data);
  void write_full(std::vector<uint8_t>& out) const;
  void write_compact(std::vector<uint8_t>& out) const;

  // Payload bytes that follow the header (64-bit: four sections may sum past 4 GiB).
  uint64_t payload_size() const {
    if (flags & BLOCK_RAW) return raw_len;
    if (version == 6) return uint64_t(payload_len) + offsets_len + extras_len + lit_count;
    return payload_len;
  }
};

// CRC-32C (Castagnoli, reflected 0x82F63B78, init and final inversion).
uint32_t crc32c(std::span<const uint8_t> data);
// crc32c(src), copying src to dst (non-overlapping, src.size() bytes) in the
// same pass.
uint32_t crc32c_copy(uint8_t* dst, std::span<const uint8_t> src);
// The plain bytewise definition, kept as the reference for tests.
uint32_t crc32c_bytewise(std::span<const uint8_t> data);
// True once the 3072-byte stride shift tables have been built.
bool crc_shift_built();

// Adler-32 construction with modulus 65536: b * 65536 + a.
uint32_t sum16(std::span<const uint8_t> data);
uint32_t sum16_bytewise(std::span<const uint8_t> data);

// Token tables of the byte-token payload, indexed by the token byte:
// bits 0-7 literal count when < 7; bits 8-15 match length when the match code
// is 1..14; 0x10000 literal extension follows; 0x20000 match extension
// follows; 0x100000 offset bit 16 (only when the token has a match).
constexpr std::array<uint32_t, 256> make_token_table(uint32_t min) {
  std::array<uint32_t, 256> t{};
  for (uint32_t tok = 0; tok < 256; ++tok) {
    uint32_t l = tok & 7, c = (tok >> 3) & 15, e = 0;
    if (l < 7) e |= l; else e |= 0x10000;
    if (c >= 1 && c <= 14) e |= (c + min - 1) << 8;
    if (c == 15) e |= 0x20000;
    if ((tok & 0x80) && c != 0) e |= 0x100000;
    t[tok] = e;
  }
  return t;
}
inline constexpr std::array<uint32_t, 256> TOKEN_TABLE = make_token_table(7);
inline constexpr std::array<uint32_t, 256> TOKEN_TABLE_DENSE = make_token_table(5);
inline constexpr std::array<uint32_t, 256> TOKEN_TABLE_TURBO = make_token_table(10);

// Minimum match and base of extended match lengths of the three token kinds.
inline constexpr uint32_t MIN_NORMAL = 7, MIN_DENSE = 5, MIN_TURBO = 10;
inline constexpr uint32_t base_of(uint32_t min) { return min + 14; }

}  // namespace vorl::format
