// The coded payload of block versions 7, 8 and 9: its layout, the constant
// code tables and the small writers that belong to the layout itself. The
// v7_ files are the coded-block component, named after the first of those
// versions.
//
// A coded payload describes at most MAX_BLOCK_SIZE raw bytes as sequences
// (a run of literals, then a copy of earlier output) plus the literal bytes.
// It is a sub-header followed by five sections, back to back:
//
//   0 literals           lit_count bytes, raw or 8-bit Huffman coded
//   1 literal-length     one code per sequence, raw or tANS coded
//   2 match-length       one code per sequence, raw or tANS coded
//   3 offset codes       one code per sequence, raw or tANS coded
//   4 extra bits         one group of extra bits per sequence, always a
//                        sub-stream area of plain bit streams
//
// Sub-header, full form (versions 7 and 8), 26 bytes little-endian:
//   modes u8 (bits 4-7 ignored), reuse u8 (bits 2-7 ignored), dict_id u32,
//   five u32 section sizes. The sections must fill the payload exactly.
// Sub-header, compact form (version 9):
//   flags byte = reuse << 4 | modes, bit 7 set when a u32 dict_id follows
//   (bit 6 ignored), then the sizes of sections 0 to 3 as LEB128 (at most
//   5 bytes each, a fifth byte with its top bit set refused, bits beyond the
//   32nd dropped). Section 4 takes the rest of the payload.
//
// modes: bit 0 literals Huffman coded; bits 1, 2, 3 the literal-length,
// match-length and offset codes tANS coded. reuse: bit 0 the literals use the
// decoder's kept Huffman table (no length table in the section); bit 1 the three
// code sections use the kept tANS tables (no count tables). A reuse bit
// requires its coded stream(s).
//
// Sub-stream area: symbol i of a section belongs to sub-stream i mod 8, each
// sub-stream coded on its own. In front of the sub-streams:
//   version 7: eight u32 sizes (32 bytes); each size counts the stream's
//              coded bytes plus 8 padding bytes behind them; the sizes fill
//              the area exactly.
//   version 8: seven 24-bit sizes (21 bytes) of streams 0 to 6; stream 7
//              takes the rest up to the area's last 8 bytes, padding shared
//              by all eight.
//   version 9: below 1025 symbols the whole area is one stream and has no
//              table; otherwise seven LEB128 sizes of streams 0 to 6, stream 7
//              takes the rest. No padding: readers may load up to 8 bytes past
//              the payload (the stream's following bytes, or zeros).
//
// Count table (in front of a tANS code section unless reused): byte n (1 up to
// the alphabet size), then version 7: n u16 counts; versions 8 and 9: per
// symbol a 4-bit width w (0 to 11) and, for w >= 2, the w-1 low bits of the
// count (its top bit implied), all LSB first, padded to a byte with zeros.
//
// Code-length table (in front of a Huffman literal section unless reused):
// version 7: 128 bytes, two nibbles each (symbol 2k low, 2k+1 high);
// versions 8 and 9: nibbles, 1-15 a length, 0 then r a run of r+1 zero
// lengths (written by huffman::pack_lengths_v8).
//
// Extra bits of sequence i: literal-length, match-length, then offset extra
// bits, each LSB first, packed LSB first into sub-stream i mod 8 of section 4.
// A group never holds more than 57 bits.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vorl::v7_format {

// Interleaved sub-streams per section.
inline constexpr size_t STREAMS = 8;
// Version 9 codes a section of fewer symbols than this as one stream.
inline constexpr uint32_t SINGLE_STREAM_BELOW = 1025;
// Largest sequence count of one block: 87381 matches of length 3 plus one
// literal-only sequence of one literal.
inline constexpr uint32_t MAX_SEQUENCES = 87382;
inline constexpr size_t FULL_SUBHEADER_LEN = 26;
// Widest group of extra bits of one sequence (one 8-byte load at a byte
// position always holds 57 bits past its bit offset).
inline constexpr uint32_t MAX_EXTRA_BITS = 57;

inline constexpr uint8_t MODE_LIT_HUFFMAN = 0x01;
inline constexpr uint8_t MODE_LL_TANS = 0x02;
inline constexpr uint8_t MODE_ML_TANS = 0x04;
inline constexpr uint8_t MODE_OF_TANS = 0x08;
inline constexpr uint8_t MODE_ALL_TANS = MODE_LL_TANS | MODE_ML_TANS | MODE_OF_TANS;
inline constexpr uint8_t REUSE_LIT = 0x01;
inline constexpr uint8_t REUSE_TANS = 0x02;

// Sequence-code kinds, in section order.
enum CodeKind : unsigned { LIT_LEN = 0, MATCH_LEN = 1, OFFSET = 2 };

// Alphabet sizes (number of codes) of the three code sections.
struct Alphabets {
  uint32_t lit_len, match_len, offset;
  uint32_t of(unsigned kind) const { return kind == LIT_LEN ? lit_len : kind == MATCH_LEN ? match_len : offset; }
};
inline constexpr Alphabets alphabets(unsigned version) {
  return version == 7 ? Alphabets{32, 32, 24} : version == 8 ? Alphabets{38, 54, 26} : Alphabets{38, 54, 30};
}

// One code of a code table: its base value and its number of extra bits.
struct CodeEntry {
  uint32_t base;
  uint32_t bits;
};
// Per kind (LIT_LEN, MATCH_LEN, OFFSET), per code 0 to 255; entries past a
// kind's alphabet are 0. Offset codes 0 to 2 (repeats) are 0 as well.
using CodeTable = std::array<std::array<CodeEntry, 256>, 3>;

namespace detail {
constexpr CodeTable make_walk_split(bool v7) {
  CodeTable t{};
  if (v7) {
    for (uint32_t c = 0; c < 32; ++c) {
      t[LIT_LEN][c] = c < 16 ? CodeEntry{c, 0} : CodeEntry{1u << (c - 12), c - 12};
      t[MATCH_LEN][c] = c < 16 ? CodeEntry{c + 3, 0} : CodeEntry{(1u << (c - 12)) + 3, c - 12};
    }
  } else {
    constexpr uint32_t ll_base[38] = {0,    1,    2,    3,    4,     5,     6,     7,     8,     9,
                                      10,   11,   12,   13,   14,    15,    16,    18,    20,    22,
                                      24,   28,   32,   40,   48,    64,    128,   256,   512,   1024,
                                      2048, 4096, 8192, 16384, 32768, 65536, 131072, 262144};
    constexpr uint8_t ll_bits[38] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1,
                                     1, 2, 2, 3, 3, 4, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18};
    for (uint32_t c = 0; c < 38; ++c) t[LIT_LEN][c] = CodeEntry{ll_base[c], ll_bits[c]};
    constexpr uint32_t ml_base_hi[22] = {35,   37,   39,   41,    43,    47,    51,    59,     67,    83,    99,
                                         131,  259,  515,  1027,  2051,  4099,  8195,  16387,  32771, 65539, 131075};
    constexpr uint8_t ml_bits_hi[22] = {1, 1, 1, 1, 2, 2, 3, 3, 4, 4, 5, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17};
    for (uint32_t c = 0; c < 54; ++c)
      t[MATCH_LEN][c] = c < 32 ? CodeEntry{c + 3, 0} : CodeEntry{ml_base_hi[c - 32], ml_bits_hi[c - 32]};
  }
  uint32_t of_end = v7 ? 24 : 30;
  for (uint32_t c = 3; c < of_end; ++c) t[OFFSET][c] = CodeEntry{1u << (c - 3), c - 3};
  return t;
}
}  // namespace detail

// Code tables of versions 8 and 9 (literal-length and match-length codes of
// RFC 8878 plus codes 36, 37 and 53) and of version 7.
inline constexpr CodeTable WALK_SPLIT = detail::make_walk_split(false);
inline constexpr CodeTable WALK_SPLIT_V7 = detail::make_walk_split(true);

inline const CodeTable& code_table(unsigned version) { return version == 7 ? WALK_SPLIT_V7 : WALK_SPLIT; }

// A value split into its version-9 code and extra bits (encoder side).
struct Coded {
  uint8_t code;
  uint8_t bits;
  uint32_t extra;
};
// Literal length (0 to 262144+) to its code of versions 8 and 9.
Coded code_lit_len(uint32_t lit_len);
// Match length (0 for the literal-only last sequence, else at least 3).
Coded code_match_len(uint32_t match_len);
// A new offset (at least 1) to its code (3 and up).
Coded code_offset(uint32_t offset);

struct SubHeader {
  uint32_t dict_id = 0;
  std::array<uint32_t, 5> section_sizes{};
  uint8_t modes = 0;  // 4 bits
  uint8_t reuse = 0;  // 2 bits

  // Appends the 26-byte full form (version 8 writer path).
  void write(std::vector<uint8_t>& out) const;
  // Appends the compact form (version 9): flags, dict_id when non-zero, the
  // LEB128 sizes of sections 0 to 3. 5 to 25 bytes.
  void write_compact(std::vector<uint8_t>& out) const;

  struct Parsed;
  // Reads the compact form from `range`, which holds the payload followed by
  // `slack` further bytes. The header and sizes 0 to 3 must lie within the
  // payload; the size of section 4 is the rest of the payload. Nothing on any
  // failure.
  static std::optional<Parsed> parse_compact(std::span<const uint8_t> range, size_t slack);
  // Reads the full form: at least 26 bytes and sections that fill the payload
  // exactly. Nothing on any failure.
  static std::optional<SubHeader> parse_full(std::span<const uint8_t> payload);
};

struct SubHeader::Parsed {
  SubHeader header;
  size_t header_len;
};

// Appends a count table of versions 8 and 9: byte n = counts.size() (at most
// 255), then per count its 4-bit width and w-1 low bits, LSB first, padded to
// a byte. Returns the bytes appended.
size_t write_tans_table(std::span<const uint16_t> counts, std::vector<uint8_t>& out);
// The size write_tans_table would append for these counts.
size_t tans_table_size(std::span<const uint16_t> counts);

// Appends the extra-bits section of a block: extras words (value bits below
// bit 57, the group's bit count in bits 57 to 63), one per sequence, as a
// sub-stream area of the given mode: 0 eight streams with the version-8 table
// (21 bytes of 24-bit sizes in front, 8 zero bytes behind), 1 eight streams
// with the version-9 table (seven LEB128 sizes in front), 2 one stream.
void write_extras(std::span<const uint64_t> words, int mode, std::vector<uint8_t>& out);

// Sub-stream mode of a version-9 section of n symbols: 2 below 1025, else 1.
inline int compact_mode(size_t n) { return n < SINGLE_STREAM_BELOW ? 2 : 1; }

}  // namespace vorl::v7_format
