// 8-bit Huffman coder of the literal section: codes of at most 11 bits over
// the 256 byte values, written least significant bit first.
//
// A stream holds the codes of its bytes in increasing index (byte i in stream
// i mod 8, or every byte in one stream), each code's first bit first, the last
// byte completed with zero bits. There is no start value: a stream without
// symbols is empty. Incomplete codes are allowed; an 11-bit pattern that no
// code covers decodes as byte 0 and consumes nothing. A stream needs no bit
// past its coded size: one whose codes run past it is overrun, and so is one
// whose bytes depend on the bits past it (a pattern that no code covers only
// because of the bytes after the stream, where zeros there would begin a
// code), so that the bytes that follow a stream never change what it decodes
// to.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "bits.h"
#include "huffman.h"

namespace vorl::huff8 {

inline constexpr unsigned TABLE_BITS = 11;
inline constexpr size_t TABLE_SIZE = size_t(1) << TABLE_BITS;
using bits::STREAMS;

// Decoding table indexed by the next 11 stream bits; entry = length << 8 |
// symbol, 0 where no code covers the index.
struct Table {
  std::array<uint16_t, TABLE_SIZE> entries{};

  // Nothing when a length is above 11 or the Kraft sum (2^(11-l) over the
  // symbols with l > 0) is above 2048.
  static std::optional<Table> build(const huffman::Lengths& lengths);
  // The same in place; false (entries unusable) when `build` gives nothing.
  bool rebuild(const huffman::Lengths& lengths);
};

// Encoder codes: the canonical code of each symbol with its bits reversed (so
// that writing its low `lengths[s]` bits LSB first puts the first code bit
// first), and the lengths; 0 and 0 for absent symbols.
struct Codes {
  std::array<uint32_t, 256> codes{};
  std::array<uint32_t, 256> lengths{};

  // Lengths 0 to 11 (from huffman::build_lengths).
  static Codes from_lengths(const huffman::Lengths& lengths);
};

// Decodes n bytes from eight streams (byte i from stream i mod 8) or, with
// `single`, from streams[0] alone, into out[0..n). Returns true when any
// stream was overrun (above). out shorter than n stops the process.
bool decode_with(const Table& table, const std::array<bits::Stream, STREAMS>& streams, size_t n, bool single,
                 std::span<uint8_t> out);

// The exact one-byte-at-a-time decoder with clamped loads; the reference the
// fast path is tested against.
bool decode_reference(const Table& table, const std::array<bits::Stream, STREAMS>& streams, size_t n,
                      bool single, std::span<uint8_t> out);

// Appends one sub-stream area holding `input` in layout `mode` (bits::MODE_V8,
// MODE_V9 or MODE_SINGLE). Every input byte must have a code.
void encode_with(std::span<const uint8_t> input, const Codes& codes, uint32_t mode, std::vector<uint8_t>& out);
// The same for input whose every byte the caller has found to have a code;
// total_bits, when not 0, is the sum of the input's code lengths (the size
// table of eight streams then goes in front of them without moving them).
void encode_covered_with(std::span<const uint8_t> input, const Codes& codes, uint32_t mode, std::vector<uint8_t>& out,
                         uint64_t total_bits);

}  // namespace vorl::huff8
