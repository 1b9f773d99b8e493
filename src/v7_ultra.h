// The ultra level's optimal parser, its prices and the window's split points.
//
// Prices. Every symbol the coded-block encoder sends is priced at -log2 of
// its smoothed order-0 probability, in 1/256 bit, at least one bit; extra-bit
// fields cost their bits. Statistics are 378 counts: 256 literal bytes, 38
// literal-length codes, 54 match-length codes and 30 offset codes. The code
// alphabets get fixed prior pseudo-counts (the shape of typical data), the
// literals none; an all-zero literal table falls back to a caller's hint (the
// window's own byte counts). Literals pay half a bit more. All arithmetic is
// integer (fixlog::log2_q16), so a parse is the same on every machine.
//
// Parser. A window of up to 256 KiB is parsed as a shortest path over byte
// positions: each node holds the cheapest cost found to reach it, the step
// that did (literal or match length + offset), the literal run ending there
// and the repeat offsets in force after it. At each position candidates come
// from the three repeat offsets, a 3-byte hash, the binary tree (UltraState)
// and the long-distance matches; a candidate of 256 bytes or more is priced
// at its full length only and suppresses searching inside it. The first
// window of a call is parsed twice: once with prices from the window's byte
// counts (tree insertions journaled and undone afterwards), and again with
// the prices learned from that trial. Later windows are parsed once with
// statistics kept from window to window (old / 2 + new).
//
// Split points. A parsed window is cut into blocks where coding the two parts
// with their own order-0 statistics saves more than 12256 bits: recursive
// bisection, candidate cuts every 256 sequences, at least 256 sequences and
// 48 KiB on each side, and only ranges of 512 sequences and 96 KiB or more.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "bt_finder.h"
#include "ldm.h"
#include "v7_encode.h"

namespace vorl::v7_ultra {

using v7_encode::Repeats;
using v7_encode::Sequence;

// Layout of the 378 statistics and prices.
inline constexpr size_t LIT = 0;
inline constexpr size_t LL = 256;
inline constexpr size_t ML = LL + 38;
inline constexpr size_t OF = ML + 54;
inline constexpr size_t STATS_LEN = OF + 30;
static_assert(STATS_LEN == UltraState::STATS_LEN);

// Prior pseudo-counts of the three code alphabets.
extern const std::array<uint32_t, 38> LL_PRIOR;
extern const std::array<uint32_t, 54> ML_PRIOR;
extern const std::array<uint32_t, 30> OF_PRIOR;

using Counts = std::array<uint32_t, STATS_LEN>;

struct Stats {
  Counts counts{};

  // The statistics of one parse; `reps` are the repeat offsets at the start
  // of the parsed window. Offsets are classified against the running repeats
  // (rep1, rep2, rep3, else a new offset under code 3 + highest bit).
  static Stats of(std::span<const Sequence> sequences, std::span<const uint8_t> literals, const Repeats& reps);
};

struct Prices {
  std::array<uint32_t, STATS_LEN> price{};

  // Prices in 1/256 bit; the literal counts are the hint's when the stats
  // hold none.
  static Prices of(const Stats& stats, const std::array<uint32_t, 256>& hint);

  uint32_t literal(uint8_t b) const { return price[LIT + b]; }
  // Literal length and match length with their extra bits.
  uint32_t lit_len_cost(uint32_t x) const;
  uint32_t match_len_cost(uint32_t x) const;
  // A new offset d: its extra bits and its code.
  uint32_t new_offset_cost(uint32_t d) const;
};

// Parses data[start, start + n) (bytes before start are history; the tree
// state enters them up to start lazily) into sequences and literals; the
// last sequence is always literal-only, possibly with no literals. `reps` are
// read, never changed. n <= 262144 and start + n <= length.
void find_sequences_ultra_far(const uint8_t* data, size_t length, size_t start, size_t n, UltraState& state,
                              const Repeats& reps, const ldm::Matches& far, std::vector<Sequence>& sequences,
                              std::vector<uint8_t>& literals);

// One parse pass with the given prices; with `journal`, every tree insertion
// is journaled so that the trial pass can be undone.
void parse(const uint8_t* data, size_t length, size_t start, size_t n, UltraState& state, const Repeats& reps,
           const Prices& prices, bool journal, const ldm::Matches& far, std::vector<Sequence>& sequences,
           std::vector<uint8_t>& literals);

// Adds the sequences and literals to `stats`, every offset counted as new
// (no repeat tracking). Needs at least one sequence.
void add_stats(Stats& stats, std::span<const Sequence> sequences, std::span<const uint8_t> literals);

// Order-0 cost of everything counted, in 1/65536 bit, each alphabet on its
// own; no priors, no table costs.
uint64_t stats_cost(const Stats& stats);

// The sequence indices (strictly between 0 and the count, ascending) at which
// the parsed window is cut into blocks.
std::vector<size_t> split_points(std::span<const Sequence> sequences, std::span<const uint8_t> literals);

// Appends a block's sequences to `out`, coded against repeat offsets that
// start at 1, 4, 8: a sequence whose extra bits would exceed the 57 a block
// can carry (a far new offset with long literal and match lengths, which
// happens when a cut separates a match from the one that set its repeat
// offset) is sent as two, a 130-byte match and a match of the rest that
// repeats its offset. Returns the number of sequences added by splitting.
size_t append_block_sequences(std::span<const Sequence> segment, std::vector<Sequence>& out);

}  // namespace vorl::v7_ultra
