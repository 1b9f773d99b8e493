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
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "error.h"
#include "no_init.h"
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

// Write position in the four code streams (see EncScratch::open): where each
// stream's room starts and the n entries written since. One counter steps for
// all four streams; four stepped pointers would each be reloaded after every
// byte store (a byte store may alias them).
struct CodeCursor {
  uint8_t* ll;
  uint8_t* ml;
  uint8_t* of;
  uint64_t* ex;
  size_t n = 0;
  void put(uint8_t a, uint8_t b, uint8_t c, uint64_t w) {
    const size_t i = n;
    ex[i] = w;
    ll[i] = a;
    ml[i] = b;
    of[i] = c;
    n = i + 1;
  }
};

// The block's code streams, one entry per sequence, and the tANS coder's
// work buffer. One per thread, reused from block to block.
struct EncScratch {
  std::vector<uint8_t, NoInit<uint8_t>> ll_codes, ml_codes, of_codes;
  std::vector<uint64_t, NoInit<uint64_t>> extras;
  std::vector<uint32_t> work;
  // The entropy stage's side buffers: the coded code sections and extras of
  // the block, and its sub-header.
  std::vector<uint8_t> tail, head;
  // The byte counts of the literals of the last block that the entropy stage
  // coded (the driver's literals-only test builds on them).
  std::array<uint32_t, 256> literal_counts{};

  void clear() {
    ll_codes.clear();
    ml_codes.clear();
    of_codes.clear();
    extras.clear();
  }
  // Room for n / 4 + 2 further sequences in each stream.
  void reserve_for(size_t n);
  // Makes room for `room` further entries and returns a cursor to write them;
  // close() then keeps what the cursor wrote.
  CodeCursor open(size_t room);
  void close(const CodeCursor& c);
  void put(uint8_t a, uint8_t b, uint8_t c, uint64_t w) {
    ll_codes.push_back(a);
    ml_codes.push_back(b);
    of_codes.push_back(c);
    extras.push_back(w);
  }
  size_t size() const { return ll_codes.size(); }
};

// Repeat offsets rep1, rep2, rep3.
using Repeats = std::array<uint32_t, 3>;
inline constexpr Repeats FIRST_REPEATS = {1, 4, 8};

// A length or offset split into its code and extra bits. Full-width fields:
// byte-wide ones made the compiler assemble the struct in a register through
// partial-register moves and keep it in memory across the per-match code.
struct Split {
  uint32_t code;
  uint32_t bits;
  uint32_t extra;
};

namespace detail {
struct SmallCode {
  uint8_t code, bits;
  uint16_t base;
};
// Literal lengths below 64 and match lengths up to 130, by the RFC 8878 tables.
struct SmallTables {
  std::array<SmallCode, 64> lit{};
  std::array<SmallCode, 131> match{};
};
constexpr SmallTables make_small_tables() {
  SmallTables t{};
  // (first value, code, extra bits) of the literal-length codes from 16.
  constexpr uint16_t ll[][3] = {{16, 16, 1}, {18, 17, 1}, {20, 18, 1}, {22, 19, 1}, {24, 20, 2},
                                {28, 21, 2}, {32, 22, 3}, {40, 23, 3}, {48, 24, 4}, {64, 0, 0}};
  for (uint16_t v = 0; v < 16; ++v) t.lit[v] = {uint8_t(v), 0, v};
  for (int k = 0; ll[k][0] < 64; ++k)
    for (uint16_t v = ll[k][0]; v < ll[k + 1][0]; ++v) t.lit[v] = {uint8_t(ll[k][1]), uint8_t(ll[k][2]), ll[k][0]};
  constexpr uint16_t ml[][3] = {{35, 32, 1}, {37, 33, 1}, {39, 34, 1}, {41, 35, 1}, {43, 36, 2}, {47, 37, 2},
                                {51, 38, 3}, {59, 39, 3}, {67, 40, 4}, {83, 41, 4}, {99, 42, 5}, {131, 0, 0}};
  for (uint16_t m = 3; m < 35; ++m) t.match[m] = {uint8_t(m - 3), 0, m};
  for (int k = 0; ml[k][0] < 131; ++k)
    for (uint16_t m = ml[k][0]; m < ml[k + 1][0]; ++m) t.match[m] = {uint8_t(ml[k][1]), uint8_t(ml[k][2]), ml[k][0]};
  return t;
}
inline constexpr SmallTables SMALL = make_small_tables();
inline uint32_t top_bit(uint32_t v) { return 31u - uint32_t(std::countl_zero(v)); }
}  // namespace detail

// Literal length: codes 0-35 of RFC 8878, then 36 and 37 (from 2^17, 2^18).
inline Split split_lit_len(uint32_t ll) {
  if (ll < 64) {
    const auto& e = detail::SMALL.lit[ll];
    return {e.code, e.bits, ll - e.base};
  }
  const uint32_t h = detail::top_bit(ll);
  return {h + 19, h, ll - (1u << h)};
}

// Match length (0, the literal-only tail, is coded as 3): RFC 8878 codes,
// then code 53 from 131075.
inline Split split_match_len(uint32_t ml) {
  const uint32_t m = ml < 3 ? 3 : ml;
  if (m <= 130) {
    const auto& e = detail::SMALL.match[m];
    return {e.code, e.bits, m - e.base};
  }
  const uint32_t h = detail::top_bit(m - 3);
  return {h + 36, h, m - (1u << h) - 3};
}

// A new offset (at least 1): code h + 3, h = floor(log2 offset).
inline Split split_offset(uint32_t offset) {
  const uint32_t h = detail::top_bit(offset);
  return {h + 3, h, offset - (1u << h)};
}

// Codes one sequence into the scratch streams and updates the repeat offsets;
// returns the total number of extra bits (the caller checks the bound).
// A zero offset with a non-zero match length is a broken invariant.
// `Sink` is EncScratch or CodeCursor.
template <class Sink>
[[gnu::always_inline]] inline uint32_t code_sequence(uint32_t lit_len, uint32_t match_len, uint32_t offset,
                                                     Repeats& reps, Sink& s);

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

// Appends the extras section of these words (the low word >> 57 bits of
// each, LSB first): one stream below 1025 words, else eight interleaved ones
// (word i in stream i mod 8) behind a LEB128 table of the first seven sizes.
void extras_section(std::span<const uint64_t> words, std::vector<uint8_t>& out);

// Bytes charged to a coded section for its sub-stream table, by mode
// (0: version-8 table, 1: eight streams with LEB128 sizes, 2: one stream).
inline constexpr std::array<uint32_t, 3> SUBSTREAM_OVERHEAD = {29, 7, 0};
// Sub-stream mode of a section of n symbols.
inline uint32_t mode_of(size_t n) { return n < 1025 ? 2 : 1; }

// Nibbles of the code-length table of `lengths`: 1 per non-zero length, 2 per
// piece of at most 16 zero lengths.
size_t length_table_nibbles(const huffman::Lengths& lengths);

// True when literals with these byte counts (n of them) would be stored raw
// under fresh Huffman lengths, decided from an entropy bound without building
// the lengths; false when the bound cannot tell.
bool literals_surely_raw(const std::array<uint32_t, 256>& counts, size_t n);

// Appends the coded payload of one block whose codes and extras are in the
// scratch (one entry per sequence) and whose literals are `literals`; updates
// the kept tables and returns the payload's size. `compact` must be true
// (every block is at most 262144 bytes). A payload with raw literals whose
// size is at least `unwritten_from` is not appended (its size is returned all
// the same; the tables are updated as if it were): a driver passes the size
// from which the block would be stored raw anyway.
size_t encode_block_coded(std::span<const uint8_t> literals, uint32_t dict_id, Tables& tables, EncScratch& scratch,
                          bool compact, std::vector<uint8_t>& out, size_t unwritten_from = SIZE_MAX);

// encode_block_coded for literals whose byte counts the caller already holds
// (`counts` must be exactly those of `literals`).
size_t encode_block_counted(std::span<const uint8_t> literals, const std::array<uint32_t, 256>& counts,
                            uint32_t dict_id, Tables& tables, EncScratch& scratch, bool compact,
                            std::vector<uint8_t>& out, size_t unwritten_from = SIZE_MAX);

// The block coded as one literal-only sequence: encode_block_with of the
// sequence (raw.size(), 0, 0) over `raw`, whose byte counts are `counts`.
size_t encode_literals_only(std::span<const uint8_t> raw, const std::array<uint32_t, 256>& counts, uint32_t dict_id,
                            Tables& tables, EncScratch& scratch, bool compact, std::vector<uint8_t>& out,
                            size_t unwritten_from = SIZE_MAX);

// Codes the sequences (repeat offsets from 1, 4, 8) into the scratch and then
// appends the block's payload with encode_block_coded.
size_t encode_block_with(std::span<const Sequence> sequences, std::span<const uint8_t> literals, uint32_t dict_id,
                         Tables& tables, EncScratch& scratch, bool compact, std::vector<uint8_t>& out,
                         size_t unwritten_from = SIZE_MAX);

template <class Sink>
[[gnu::always_inline]] inline uint32_t code_sequence(uint32_t lit_len, uint32_t match_len, uint32_t offset,
                                                     Repeats& reps, Sink& s) {
  const Split ll = split_lit_len(lit_len);
  const Split ml = split_match_len(match_len);
  // The extras word is built as it goes, so that only it and its width stay
  // live across the offset's cases (not the two splits).
  uint64_t word = uint64_t(ll.extra) | uint64_t(ml.extra) << ll.bits;
  uint32_t total = ll.bits + ml.bits;
  uint32_t of_code = 0;
  if (match_len != 0) {
    // A repeat's code is its index, rotated by one ((index + 2) mod 3) after
    // an empty literal run.
    const bool lits = lit_len > 0;
    if (offset == reps[0]) {
      of_code = lits ? 0 : 2;
    } else if (offset == reps[1]) {
      of_code = lits ? 1 : 0;
      reps[1] = reps[0];
      reps[0] = offset;
    } else if (offset == reps[2]) {
      of_code = lits ? 2 : 1;
      reps[2] = reps[1];
      reps[1] = reps[0];
      reps[0] = offset;
    } else {
      if (offset == 0) fatal("match without an offset");
      const Split of = split_offset(offset);
      of_code = of.code;
      word |= uint64_t(of.extra) << total;
      total += of.bits;
      reps[2] = reps[1];
      reps[1] = reps[0];
      reps[0] = offset;
    }
  }
  s.put(uint8_t(ll.code), uint8_t(ml.code), uint8_t(of_code), word | uint64_t(total) << 57);
  return total;
}

}  // namespace vorl::v7_encode
