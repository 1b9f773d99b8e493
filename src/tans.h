// tANS coder of the literal-length, match-length and offset code sections.
//
// Table size L = 1024 states, at most MAX_SYMBOLS = 64 symbols. A histogram is
// normalised to counts summing to 1024; the counts are spread over the 1024
// table positions by laying out count[0] copies of symbol 0, then count[1] of
// symbol 1, ..., occurrence m going to position (m * 643) mod 1024.
//
// Stream layout (LSB first): the final encoder state minus 1024 in 10 bits,
// then for each symbol of the stream in increasing order the nb low bits of the
// encoder state before that symbol, completed to a byte with zero bits. The
// encoder runs each state from the last symbol to the first, starting at 1024.
// A stream without symbols is two zero bytes. A stream needs exactly 10 + sum
// of nb bits; one that consumes more than 8 x its coded size is overrun.
//
// Decode table entry (u64): bits 0-7 nb, 8-15 symbol, 16-31 mask 2^nb - 1,
// 32-63 base = (g << nb) - 1024, g being the symbol's running occurrence
// number (from count[s] upward) at that position.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "bits.h"

namespace vorl::tans {

inline constexpr uint32_t LOG_L = 10;
inline constexpr uint32_t L = 1u << LOG_L;
inline constexpr size_t MAX_SYMBOLS = 64;
using bits::STREAMS;
// Advance of the symbol spread (odd, so every position is visited once).
inline constexpr uint32_t SPREAD_STEP = 643;

// Normalises hist[0..n) to n counts summing to 1024. n is 1 to 64 and hist
// holds at least n entries (otherwise the process stops). An all-zero
// histogram gives 1024 to symbol 0.
std::vector<uint16_t> normalize(std::span<const uint32_t> hist, size_t n);

// The spread of a set of counts (which must sum to 1024): the symbol at each
// of the 1024 table positions.
void spread(std::span<const uint16_t> counts, std::array<uint8_t, L>& out);

struct EncodeTable {
  // Next states by index; the upper half (all 1024) is reached only by a
  // symbol without a count, whose coding is meaningless but stays in bounds.
  std::array<uint16_t, 2 * L> state_table{};
  std::array<uint32_t, 256> bits_delta{};
  std::array<int32_t, 256> state_delta{};

  // Nothing when there are no counts, more than 64, or they do not sum to 1024.
  static std::optional<EncodeTable> build(std::span<const uint16_t> counts);
  // The same in place: every entry is written (those of absent symbols with
  // 0), so the table equals build's whatever it held; false (the table then
  // unchanged) where build gives nothing.
  bool fill(std::span<const uint16_t> counts);
};

struct DecodeTable {
  uint64_t present = 0;  // set and cleared by the owner of the table
  std::array<uint64_t, L> entries{};

  // Fills the entries from the counts; false (entries unusable) under the
  // conditions that make EncodeTable::build fail.
  bool rebuild(std::span<const uint16_t> counts);

  static uint32_t nb(uint64_t e) { return static_cast<uint32_t>(e & 0xFF); }
  static uint8_t symbol(uint64_t e) { return static_cast<uint8_t>(e >> 8); }
  static uint32_t mask(uint64_t e) { return static_cast<uint32_t>((e >> 16) & 0xFFFF); }
  static uint32_t base(uint64_t e) { return static_cast<uint32_t>(e >> 32); }
};

// Appends one sub-stream area holding `input` (codes with non-zero counts in
// `table`) in layout `mode` (bits::MODE_V8, MODE_V9 or MODE_SINGLE).
// `groups` is reusable scratch (one u32 bit group per symbol).
void encode8_into(std::span<const uint8_t> input, const EncodeTable& table, std::vector<uint32_t>& groups,
                  uint32_t mode, std::vector<uint8_t>& out);
// The same for input whose every symbol the caller has found to have a
// non-zero count (an entropy stage that priced the stream with the table).
void encode8_covered_into(std::span<const uint8_t> input, const EncodeTable& table, std::vector<uint32_t>& groups,
                          uint32_t mode, std::vector<uint8_t>& out);
// encode8_into with the eight streams' bits gathered one group at a time
// (no vector combining): the same bytes, the reference for the fast form.
void encode8_plain_into(std::span<const uint8_t> input, const EncodeTable& table, std::vector<uint32_t>& groups,
                        uint32_t mode, std::vector<uint8_t>& out);

// Decodes n symbols from eight streams (symbol i from stream i mod 8) or, with
// `single`, from streams[0] alone, writing symbol i to
// out[row * (i / 8) + i % 8]. row is at least 8 and out must hold the layout
// (otherwise the process stops). Returns true when any stream was overrun.
bool decode8_rows_with(const DecodeTable& table, const std::array<bits::Stream, STREAMS>& streams, size_t n,
                       size_t row, bool single, std::span<uint8_t> out);

// Decodes three single streams of n symbols each together; symbol i of stream
// t goes to out[row * (i / 8) + i % 8 + 8 * t]; row is at least 24. Same
// result as three single-stream decode8_rows_with calls.
bool decode_single3(const std::array<const DecodeTable*, 3>& tables, const std::array<bits::Stream, 3>& streams,
                    size_t n, size_t row, std::span<uint8_t> out);

// The exact one-symbol-at-a-time decoder with clamped loads; the reference the
// fast paths are tested against.
bool decode8_rows_reference(const DecodeTable& table, const std::array<bits::Stream, STREAMS>& streams, size_t n,
                            size_t row, bool single, std::span<uint8_t> out);

}  // namespace vorl::tans
