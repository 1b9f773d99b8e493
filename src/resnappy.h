// Raw Snappy blocks (the block format with its length preamble, no framing),
// decoded and re-created byte for byte.
//
// A block is the plain length as a little-endian base-128 varint, then a
// sequence of elements, each starting with a tag byte whose low two bits give
// its kind:
//   00 literal   length - 1 in the upper six bits; 60..63 mean that 1..4
//                little-endian bytes follow holding length - 1; then the bytes
//   01 copy      length 4..11 in bits 2..4, offset bits 8..10 in bits 5..7,
//                then one byte with the low 8 offset bits
//   10 copy      length 1..64 in the upper six bits, 16-bit offset
//   11 copy      length 1..64 in the upper six bits, 32-bit offset
// A copy repeats the bytes `offset` back in the output, one byte at a time, so
// an offset shorter than the length repeats a pattern.
//
// The encoder here follows one fixed algorithm whose choices depend on a
// setting: the hash-table size limit (14 or 15 bits) and one of three hash
// functions. `reproduce` finds the setting under which a block comes back
// exactly; the containers store that setting's index in SNAPPY_SETTINGS (one
// byte) and call `compress` to rebuild the block. Every decision of the
// encoder is therefore part of a stored format and must never change.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vorl::resnappy {

struct Setting {
  uint32_t bits;     // hash-table size limit, log2 of the entry count
  uint32_t variant;  // 0 multiplicative, 1 CRC-32C, 2 multiplicative, top bits
};

// The settings in the order `reproduce` tries them; a stored byte is an index
// into this table, and a byte of 5 or more names no setting.
inline constexpr std::array<Setting, 5> SNAPPY_SETTINGS{{{14, 0}, {15, 0}, {14, 1}, {15, 1}, {14, 2}}};

// The setting a stored byte names, or nothing for a byte of 5 or more.
std::optional<Setting> setting_of(uint8_t index);

// The reflected CRC-32C table (polynomial 0x82F63B78) of the variant-1 hash.
inline constexpr std::array<uint32_t, 256> CRC = [] {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t r = i;
    for (int k = 0; k < 8; ++k) r = (r >> 1) ^ ((r & 1) ? 0x82F63B78u : 0u);
    t[i] = r;
  }
  return t;
}();

// The plain bytes of a block, or nothing when the block is malformed: a bad
// preamble, an element cut short, a copy reaching before the output, output
// beyond the declared length, or output that falls short of it.
std::optional<std::vector<uint8_t>> decompress(std::span<const uint8_t> block);

// Appends one literal element holding `literal` (at least one byte).
void emit_literal(std::vector<uint8_t>& out, std::span<const uint8_t> literal);

// The block of `plain` under hash-table bits `bits` (14 or 15) and hash
// variant `variant` (0, 1 or 2). Inputs of 4 GiB or more are outside the
// format (the preamble holds the length as a 32-bit value).
std::vector<uint8_t> compress(std::span<const uint8_t> plain, uint32_t bits, uint32_t variant);

struct Reproduced {
  std::vector<uint8_t> plain;
  uint32_t bits;
  uint8_t variant;
  uint8_t index;  // the setting's place in SNAPPY_SETTINGS, the byte to store
};

// Decodes the block and re-encodes it under each setting in table order; the
// first whose output equals the block gives the result. Nothing when the block
// does not decode or no setting re-creates it.
std::optional<Reproduced> reproduce(std::span<const uint8_t> block);

}  // namespace vorl::resnappy
