// The coded-block encoder: sequences become codes and extras words, and a
// block's literals, codes and extras become a version-9 coded payload.
//
// Sequence coding. A sequence (literal length LL, match length ML, offset) is
// sent as three small codes plus one word of extra bits:
//  - LL: codes 0-35 of the RFC 8878 literal-length table, then 36 (base
//    131072, 17 bits) and 37 (base 262144, 18 bits).
//  - ML: max(ML, 3) through the RFC 8878 match-length table, then code 53
//    (base 131075, 17 bits); the literal-only last sequence (ML 0) is code 0.
//  - Offset: three repeat offsets (1, 4, 8 at every block start) are checked
//    in the order rep1, rep2, rep3. A repeat is coded by its index, or, when
//    LL is 0, by (index + 2) mod 3 (the blocks carry the rotation flag). A
//    new offset o is code h + 3 with h = floor(log2 o) and o - 2^h in h extra
//    bits. rep2 swaps with rep1, rep3 moves to the front, a new offset pushes
//    the list down.
//  - Extras word: LL extra | ML extra << LLbits | offset extra << (LLbits +
//    MLbits), and the total bit count in bits 57-63. A word never holds more
//    than 57 bits: the producers limit their matches so that it cannot.
//
// Entropy stage. Each section is priced from integer estimates and written
// raw or entropy-coded: literals raw or 8-bit Huffman with a fresh or the kept
// length table; the three code streams raw or tANS with fresh or kept counts
// (all three kept or none); extras always as bit streams. Tables chosen for a
// block are kept for the next block of the unit; the decoder keeps them by
// the same rules.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "huff8.h"
#include "huffman.h"
#include "tans.h"

namespace vorl::v7_encode {

// Alphabets of the three code streams of version 9.
inline constexpr uint32_t LL_ALPHABET = 38;
inline constexpr uint32_t ML_ALPHABET = 54;
inline constexpr uint32_t OF_ALPHABET = 30;
// The widest extras word a block may hold.
inline constexpr uint32_t MAX_EXTRA_BITS = 57;

struct Sequence {
  uint32_t lit_len;
  uint32_t match_len;  // 0 only for the literal-only last sequence
  uint32_t offset;     // ignored when match_len is 0
  bool operator==(const Sequence&) const = default;
};

// The block's code streams, one entry per sequence, and the tANS coder's
// work buffer. One per thread, reused from block to block.
struct EncScratch {
  std::vector<uint8_t> ll_codes, ml_codes, of_codes;
  std::vector<uint64_t> extras;
  std::vector<uint32_t> work;

  void clear() {
    ll_codes.clear();
    ml_codes.clear();
    of_codes.clear();
    extras.clear();
  }
  // Room for n / 4 + 2 further sequences in each stream.
  void reserve_for(size_t n);
  size_t size() const { return ll_codes.size(); }
};

// Repeat offsets rep1, rep2, rep3.
using Repeats = std::array<uint32_t, 3>;
inline constexpr Repeats FIRST_REPEATS = {1, 4, 8};

// Codes one sequence into the scratch streams and updates the repeat offsets;
// returns the total number of extra bits (the caller checks the bound).
// Capacity for one more entry must exist in each stream.
uint32_t code_sequence(uint32_t lit_len, uint32_t match_len, uint32_t offset, Repeats& reps, EncScratch& s);

// The encoder's entropy tables kept from one coded block to the next. Table
// contents are shared immutable values: a copy of Tables taken before a block
// stays valid whatever the block does to the original.
struct Tables {
  std::shared_ptr<const huff8::Codes> lit_codes;
  bool lit_kept = false;
  huffman::Lengths lit_lens{};
  std::shared_ptr<const std::vector<uint16_t>> ll_counts, ml_counts, of_counts;
  std::shared_ptr<const std::array<tans::EncodeTable, 3>> enc;

  void clear() { *this = Tables{}; }
  bool has_counts() const { return ll_counts && ml_counts && of_counts; }
  // The three encode tables of the kept counts, built on first use.
  const std::array<tans::EncodeTable, 3>& seq_enc();
};

// 64 counts of a stream of values below 64 (a larger value stops the process).
std::array<uint32_t, 64> hist8(std::span<const uint8_t> symbols);

// Bytes charged to a coded section for its sub-stream table, by mode
// (0: version-8 table, 1: eight streams with LEB128 sizes, 2: one stream).
inline constexpr std::array<uint32_t, 3> SUBSTREAM_OVERHEAD = {29, 7, 0};
// Sub-stream mode of a section of n symbols.
inline uint32_t mode_of(size_t n) { return n < 1025 ? 2 : 1; }

// Nibbles of the code-length table of `lengths`: 1 per non-zero length, 2 per
// piece of at most 16 zero lengths.
size_t length_table_nibbles(const huffman::Lengths& lengths);

// Appends the coded payload of one block whose codes and extras are in the
// scratch (one entry per sequence) and whose literals are `literals`; updates
// the kept tables. `compact` must be true (every block is at most 262144 bytes).
void encode_block_coded(std::span<const uint8_t> literals, uint32_t dict_id, Tables& tables, EncScratch& scratch,
                        bool compact, std::vector<uint8_t>& out);

// Codes the sequences (repeat offsets from 1, 4, 8) into the scratch and then
// appends the block's payload with encode_block_coded.
void encode_block_with(std::span<const Sequence> sequences, std::span<const uint8_t> literals, uint32_t dict_id,
                       Tables& tables, EncScratch& scratch, bool compact, std::vector<uint8_t>& out);

}  // namespace vorl::v7_encode
