// The coded-block decoder (block versions 7, 8 and 9): sub-header and section
// layout, the three code sections (raw or tANS) and the literal section (raw or
// 8-bit Huffman), the entropy tables kept from block to block within a unit,
// and the hand-over to the sequence stage (v7_sequences.h).
//
// Kept tables. Each block stream (and each unit decoded apart) owns one
// DecTables: three tANS decode tables (the literal-length, match-length and
// offset codes) and one literal Huffman table. A block may reuse them instead
// of carrying its own (reuse bits of the sub-header). They start empty with
// the stream and are emptied at every block flagged unit start, so a table is
// only ever reused within the unit that built it, and no other stream decoded
// on the same thread in between sees them. The three tANS tables are kept
// only after a block whose three code sections were all tANS coded; the literal
// table survives blocks with raw literals.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "bits.h"
#include "error.h"
#include "format.h"
#include "huff8.h"
#include "tans.h"
#include "v7_format.h"

namespace vorl::v7_decode {

// The thread's working buffers, sized once for the largest block. The three
// fixed buffers are not cleared (about 1.5 MB a thread): every cell a block
// reads was written by that block first, and the bytes that the wide copies
// read past the literals land past the sequence they copy, where later
// sequences overwrite them or past raw_len.
struct Scratch {
  std::vector<uint8_t> payload_copy;     // a version-9 payload plus 8 zero bytes, when the input has no slack
  std::unique_ptr<uint8_t[]> code_rows;  // codes, 24 bytes per group of 8 sequences
  std::unique_ptr<uint32_t[]> seq_rows;  // sequences, 24 entries per group of 8
  std::unique_ptr<uint8_t[]> literals;   // decoded literals plus 96 bytes of room for wide copies

  static constexpr size_t ROWS_LEN = 262152;
  static constexpr size_t LITERALS_LEN = MAX_BLOCK_SIZE + 96;
  Scratch();
};

struct DecTables {
  tans::DecodeTable ll_table, ml_table, of_table;  // present word marks a held table
  std::optional<huff8::Table> lit_table;
  void clear() {
    ll_table.present = ml_table.present = of_table.present = 0;
    lit_table.reset();
  }
};

// The section layout of one payload: the sub-header and the five sections'
// byte ranges (offsets from the payload start).
struct Section {
  v7_format::SubHeader header;
  std::array<size_t, 5> start{};
  std::array<size_t, 5> end{};
  bool at_least_v8 = false;
  bool compact = false;

  // Section i as a view: its start, its size and its readable bytes (its own
  // bytes in the full form; up to the end of the payload plus its 8 slack
  // bytes in the compact form, `readable` being the payload's readable length).
  bits::Stream of(const uint8_t* payload, size_t readable, int i) const;
};

// The sub-streams of one section area.
struct Substreams {
  std::array<bits::Stream, bits::STREAMS> streams{};
  bool single = false;
};

// Splits a sub-stream area (a view of the section after its table, if any)
// by the version's sub-stream table; version 9 with fewer than 1025 symbols
// gives one stream. Fails with the version's table message.
Result<Substreams> substreams(const bits::Stream& area, bool at_least_v8, bool compact, uint32_t symbols);

// Reads a count table from the start of `section` into counts[0..alphabet)
// (the caller zeroes the 64 slots); returns the table's length in bytes.
Result<size_t> tans_counts(std::span<const uint8_t> section, bool at_least_v8, uint32_t alphabet,
                           std::array<uint16_t, tans::MAX_SYMBOLS>& counts);

// Decodes one coded block with the calling thread's scratch and the stream's
// kept tables.
// `payload` holds `readable` bytes: the payload itself, or for version 9 the
// payload plus the 8 stream bytes that follow it (`readable` ==
// payload_len + 8); their values never change the result. Writes raw_len bytes
// at dst; bytes from raw_len up to dst_capacity may be overwritten. A match may
// copy from window_start (at or before dst) on and, when `ext_history` is
// given, from the history that logically precedes window_start. A header
// flagged unit start empties the kept tables first.
Result<size_t> decode_block(const format::BlockHeader& header, const uint8_t* payload, size_t readable,
                            uint8_t* dst, size_t dst_capacity, const uint8_t* window_start,
                            std::optional<std::span<const uint8_t>> ext_history, DecTables& tables);

// The decoder proper, on explicit tables and scratch. `exact_only` keeps the
// sequence stage and the copies on their exact paths (same result, slower).
Result<size_t> decode_block_avx2(const uint8_t* payload, size_t readable, bool at_least_v8, bool is_v9, bool padded,
                                 uint32_t seq_count, uint32_t lit_count, uint8_t* dst, size_t dst_capacity,
                                 const uint8_t* window_start, uint32_t raw_len, DecTables& tables, Scratch& scratch,
                                 std::optional<std::span<const uint8_t>> ext_history, bool rotate,
                                 bool exact_only = false);

}  // namespace vorl::v7_decode
