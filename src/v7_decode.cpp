/*
 * Turns one coded block payload into raw bytes. Control runs from decode_block, which picks the
 * thread's scratch and the payload length to use, into decode_block_avx2, which cuts the payload
 * into five sections: literals, three code streams and extra bits. The codes are gathered in
 * code_rows, joined with the extra bits into seq_rows, and checked against the header's totals
 * before the literals are decoded and the copies write to dst. DecTables carries entropy tables
 * from one block to the next, so the blocks of a stream must be decoded in order with the same
 * DecTables.
 */
#include "v7_decode.h"

#include <cstring>

#include "huffman.h"
#include "le.h"
#include "v7_sequences.h"

namespace vorl::v7_decode {

using v7_format::MODE_ALL_TANS;
using v7_format::MODE_LIT_HUFFMAN;
using v7_format::REUSE_LIT;
using v7_format::REUSE_TANS;
using v7_format::SubHeader;

namespace {

// Null until the thread decodes its first block; later blocks on that thread reuse the same
// buffers.
thread_local std::unique_ptr<Scratch> SCRATCH;

// Blocks of different streams decoded on one thread share this scratch, so its contents, and
// pointers into it, hold only for the block being decoded. State that must outlive a block belongs
// in DecTables.
Scratch& thread_scratch() {
  if (!SCRATCH) SCRATCH = std::make_unique<Scratch>();
  return *SCRATCH;
}

CodecError corrupt(const char* m) { return CodecError::corrupted(m); }

// Version-7 sub-stream table: eight u32 sizes, each stream followed by its own
// 8 padding bytes (counted in its size); the sizes fill the area exactly.
Result<Substreams> split_v7(const bits::Stream& area) {
  // The eight sizes take 32 bytes, so this check keeps the loads in the loop inside the area.
  if (area.size < 32) return corrupt("v7: sub-stream table truncated");
  Substreams out;
  uint64_t at = 32;
  for (size_t j = 0; j < bits::STREAMS; ++j) {
    uint32_t size = load_le32(area.start + 4 * j);
    // `at` never exceeds area.size, so the subtraction cannot wrap, and the lower bound of 8 does
    // the same for `size - 8u` below. A size of exactly 8 is accepted as an empty stream, made of
    // padding alone.
    if (size < 8 || uint64_t(size) > area.size - at) return corrupt("v7: sub-stream out of section");
    // The padding counts as readable but not as stream data: a size of 20 gives 20 readable bytes
    // and 12 data bytes.
    out.streams[j] = bits::Stream{area.start + at, size, size - 8u};
    at += size;
  }
  if (at != area.size) return corrupt("v7: section has trailing bytes");
  return out;
}

// Prepares the literal section (raw, or Huffman with a fresh or kept table)
// and decodes lit_count literals into `literals`; where the literals are, or
// the failure. Raw literals with FAST_SLACK readable bytes behind them (up to
// `readable_end`) stay where they are in the payload: the copies read them
// there as they would read the scratch.
Result<const uint8_t*> decode_literals(bits::Stream lit, uint8_t modes, uint8_t reuse, bool at_least_v8, bool is_v9,
                                       uint32_t lit_count, DecTables& tables, uint8_t* literals,
                                       const uint8_t* readable_end) {
  if (!(modes & MODE_LIT_HUFFMAN)) {
    if (lit.size != lit_count) return corrupt("v7: raw literal length");
    // The literals are the first section, so the sections behind them, and any slack, count as
    // readable bytes here. Only a payload with little after its literals needs the copy into the
    // scratch.
    if (size_t(lit_count) + FAST_SLACK <= size_t(readable_end - lit.start)) return lit.start;
    if (lit_count) std::memcpy(literals, lit.start, lit_count);
    return static_cast<const uint8_t*>(literals);
  }
  if (reuse & REUSE_LIT) {
    if (!tables.lit_table) return corrupt("v7: literal table reuse without a table");
  } else {
    huffman::Lengths lengths{};
    size_t len = 0;
    if (at_least_v8) {
      auto u = huffman::unpack_lengths_v8(std::span<const uint8_t>(lit.start, lit.size));
      if (!u) return corrupt("v8: literal table truncated");
      lengths = u->lengths;
      len = u->size;
    } else {
      if (lit.size < 128) return corrupt("v7: literal table truncated");
      for (size_t b = 0; b < 128; ++b) {
        // Each byte holds two 4-bit code lengths, the even symbol in the low half: 0x53 at b = 2
        // gives symbol 4 length 3 and symbol 5 length 5.
        lengths[2 * b] = lit.start[b] & 0x0F;
        lengths[2 * b + 1] = lit.start[b] >> 4;
      }
      len = 128;
    }
    auto table = huff8::Table::build(lengths);
    if (!table) return corrupt("v7: literal code lengths");
    // Held in the stream's tables rather than locally, because a later block with REUSE_LIT
    // decodes with it.
    tables.lit_table = *table;
    // Steps over the table. Start moves up and both lengths shrink by the same amount, so the end
    // of the section and the readable end stay where they were.
    lit = bits::Stream{lit.start + len, lit.readable - len, lit.size - len};
  }
  auto ls = substreams(lit, at_least_v8, is_v9, lit_count);
  if (!ls.ok()) return ls.error();
  // A true result means failure. The span covers the whole buffer, including the room past the
  // largest literal count, and decode_block_avx2 has already bounded lit_count by MAX_BLOCK_SIZE.
  if (huff8::decode_with(*tables.lit_table, ls->streams, lit_count, ls->single,
                         std::span<uint8_t>(literals, Scratch::LITERALS_LEN)))
    return corrupt("v7: literal stream overrun");
  return static_cast<const uint8_t*>(literals);
}

}  // namespace

Scratch::Scratch()
    : code_rows(std::make_unique_for_overwrite<uint8_t[]>(ROWS_LEN)),
      seq_rows(std::make_unique_for_overwrite<uint32_t[]>(ROWS_LEN)),
      literals(std::make_unique_for_overwrite<uint8_t[]>(LITERALS_LEN)) {
  // With this capacity, copying a payload of up to MAX_BLOCK_SIZE bytes plus its 8 zero bytes
  // never reallocates.
  payload_copy.reserve(MAX_BLOCK_SIZE + 8);
}

bits::Stream Section::of(const uint8_t* payload, size_t readable, int i) const {
  // For a section at 40..60 of a payload with 108 readable bytes, the size is 20; the readable
  // length is 68 in the compact form and 20 in the full form.
  size_t size = end[i] - start[i];
  return bits::Stream{payload + start[i], compact ? readable - start[i] : size, size};
}

Result<Substreams> substreams(const bits::Stream& area, bool at_least_v8, bool compact, uint32_t symbols) {
  if (compact) {
    // The stream count is not stored in the payload: it follows from the symbol count alone, so
    // `symbols` must be the exact number coded in this area.
    bool single = symbols < v7_format::SINGLE_STREAM_BELOW;
    auto s = bits::Stream::split_compact(area.start, area.size, area.readable, single);
    if (!s) return corrupt("v9: sub-stream table");
    return Substreams{*s, single};
  }
  if (at_least_v8) {
    auto s = bits::Stream::split(area.start, area.size);
    if (!s) return corrupt("v8: sub-stream table");
    return Substreams{*s, false};
  }
  return split_v7(area);
}

Result<size_t> tans_counts(std::span<const uint8_t> section, bool at_least_v8, uint32_t alphabet,
                           std::array<uint16_t, tans::MAX_SYMBOLS>& counts) {
  if (section.empty()) return corrupt("v7: table truncated");
  uint32_t n = section[0];
  // Bounds the writes to counts[0..alphabet). Slots from n up are not touched, which is why the
  // caller has to zero them.
  if (n == 0 || n > alphabet) return corrupt("v7: table symbol count");
  if (!at_least_v8) {
    if (section.size() < 2 * size_t(n) + 1) return corrupt("v7: table truncated");
    // Two bytes per count, low byte first, after the symbol count: three symbols make a table of 7
    // bytes.
    for (uint32_t s = 0; s < n; ++s) counts[s] = static_cast<uint16_t>(section[1 + 2 * s] | section[2 + 2 * s] << 8);
    return 2 * size_t(n) + 1;
  }
  // Bit fields, LSB first, from byte 1: a 4-bit width w, then w-1 value bits
  // when w >= 2 (the count's top bit implied).
  const uint64_t avail = uint64_t(section.size() - 1) * 8;
  uint64_t pos = 0;
  // Fields of at most 10 bits, checked to lie inside the table before they
  // are taken: three bytes from the field's first one (those that exist)
  // hold it.
  auto take = [&](unsigned nbits) {
    const size_t at = 1 + static_cast<size_t>(pos >> 3);
    uint32_t word = section[at];
    if (at + 1 < section.size()) word |= uint32_t(section[at + 1]) << 8;
    if (at + 2 < section.size()) word |= uint32_t(section[at + 2]) << 16;
    // The shift is at most 7 and the field at most 10 bits, so 17 bits are enough and the three
    // bytes loaded always cover them.
    const uint32_t v = (word >> (pos & 7)) & ((1u << nbits) - 1);
    pos += nbits;
    return v;
  };
  for (uint32_t s = 0; s < n; ++s) {
    if (pos + 4 > avail) return corrupt("v8: table truncated");
    uint32_t w = take(4);
    // Keeps the value field within the 10 bits that `take` can deliver, and the count at 2047 or
    // less.
    if (w > 11) return corrupt("v8: table count width");
    // Widths 0 and 1 are the counts 0 and 1 themselves, with no value bits behind them.
    uint32_t c = w;
    if (w >= 2) {
      if (pos + (w - 1) > avail) return corrupt("v8: table truncated");
      // With w = 5 and value bits worth 3, the count is 16 + 3 = 19, held in 9 bits in all.
      c = (1u << (w - 1)) + take(w - 1);
    }
    counts[s] = static_cast<uint16_t>(c);
  }
  // A partly used last byte belongs to the table: 13 bits take 2 bytes, so the length is 3 with
  // the symbol count byte.
  return 1 + static_cast<size_t>((pos + 7) / 8);
}

Result<size_t> decode_block(const format::BlockHeader& header, const uint8_t* payload, size_t readable,
                            uint8_t* dst, size_t dst_capacity, const uint8_t* window_start,
                            std::optional<std::span<const uint8_t>> ext_history, DecTables& tables) {
  Scratch& scratch = thread_scratch();
  if (header.flags & BLOCK_UNIT_START) tables.clear();
  bool is_v9 = header.version == 9;
  bool padded = is_v9 && readable >= uint64_t(header.payload_len) + 8;
  // Bytes beyond the payload must not be taken for sections, hence the cap. For a version-9
  // payload of 100 bytes, 150 readable bytes give 108 and padded decoding; 104 give 100, and the
  // payload is then copied to gain its slack.
  size_t use = padded ? size_t(header.payload_len) + 8 : std::min<size_t>(readable, header.payload_len);
  return decode_block_avx2(payload, use, header.version >= 8, is_v9, padded, header.seq_count, header.lit_count, dst,
                           dst_capacity, window_start, header.raw_len, tables, scratch, ext_history,
                           (header.flags & BLOCK_REP_ROTATION) != 0);
}

Result<size_t> decode_block_avx2(const uint8_t* payload, size_t readable, bool at_least_v8, bool is_v9, bool padded,
                                 uint32_t seq_count, uint32_t lit_count, uint8_t* dst, size_t dst_capacity,
                                 const uint8_t* window_start, uint32_t raw_len, DecTables& tables, Scratch& scratch,
                                 std::optional<std::span<const uint8_t>> ext_history, bool rotate, bool exact_only) {
  if (raw_len > dst_capacity) return CodecError::output_too_small(raw_len, dst_capacity);
  // The scratch buffers have fixed sizes, so these limits must hold before anything is written to
  // them.
  if (seq_count > v7_format::MAX_SEQUENCES || lit_count > MAX_BLOCK_SIZE || raw_len > MAX_BLOCK_SIZE)
    return corrupt("v7: block header sizes");

  // Sub-header and sections.
  if (is_v9 && !padded) {
    // No slack behind the payload in the input: decode a copy followed by 8
    // zero bytes. The copy buffer stays in the scratch for later blocks.
    std::vector<uint8_t>& copy = scratch.payload_copy;
    copy.clear();
    copy.insert(copy.end(), payload, payload + readable);
    copy.insert(copy.end(), 8, 0);
    // Passing `padded` as true ends the recursion after one level. Raw literals may be read
    // straight from the copy, so it must stay unchanged until this call returns.
    return decode_block_avx2(copy.data(), copy.size(), at_least_v8, is_v9, true, seq_count, lit_count, dst,
                             dst_capacity, window_start, raw_len, tables, scratch, ext_history, rotate, exact_only);
  }
  Section sec;
  sec.at_least_v8 = at_least_v8;
  sec.compact = is_v9;
  size_t at = 0;
  if (is_v9) {
    if (readable < 8) fatal("decode_block: padded payload without its slack");
    auto parsed = SubHeader::parse_compact(std::span<const uint8_t>(payload, readable), 8);
    if (!parsed) return corrupt("v7: payload layout");
    sec.header = parsed->header;
    at = parsed->header_len;
  } else {
    auto parsed = SubHeader::parse_full(std::span<const uint8_t>(payload, readable));
    if (!parsed) return corrupt("v7: payload layout");
    sec.header = *parsed;
    at = v7_format::FULL_SUBHEADER_LEN;
  }
  for (int i = 0; i < 5; ++i) {
    // Sections lie back to back after the sub-header: with `at` = 10 and sizes 100 and 20, they
    // cover 10..110 and 110..130.
    sec.start[i] = at;
    at += sec.header.section_sizes[i];
    sec.end[i] = at;
  }
  const uint8_t modes = sec.header.modes, reuse = sec.header.reuse;

  // The tANS reuse bit speaks for all three tables at once, so it is accepted only when all three
  // code sections are tANS coded.
  if (((reuse & REUSE_LIT) && !(modes & MODE_LIT_HUFFMAN)) ||
      ((reuse & REUSE_TANS) && (modes & MODE_ALL_TANS) != MODE_ALL_TANS))
    return corrupt("v7: table reuse on a raw stream");

  const unsigned version = is_v9 ? 9 : at_least_v8 ? 8 : 7;
  const v7_format::Alphabets alpha = v7_format::alphabets(version);
  uint8_t* code_rows = scratch.code_rows.get();
  // Indexed by k in the order of the code sections, which are sections 1 to 3, and of their mode
  // bits.
  tans::DecodeTable* slots[3] = {&tables.ll_table, &tables.ml_table, &tables.of_table};
  Substreams code_streams[3];
  bool coded[3];

  // The three code sections, each complete before the next.
  for (unsigned k = 0; k < 3; ++k) {
    bits::Stream view = sec.of(payload, readable, 1 + k);
    const uint32_t a = alpha.of(k);
    // Bit 0 of `modes` belongs to the literals, so stream k uses bit 1 + k: modes 0b1010 marks
    // streams 0 and 2 as coded.
    coded[k] = (modes >> (1 + k)) & 1;
    if (!coded[k]) {
      if (view.size != seq_count) return corrupt("v7: raw code stream length");
      for (size_t i = 0; i < seq_count; ++i) {
        uint8_t c = view.start[i];
        if (c >= a) return corrupt("v7: raw code out of range");
        // Each group of 8 sequences has 24 bytes, 8 per stream, so 8 * k selects the stream's part
        // of the group.
        code_rows[row_index(i) + 8 * k] = c;
      }
      continue;
    }
    if (reuse & REUSE_TANS) {
      if (!slots[k]->present) return corrupt("v7: table reuse without a table");
    } else {
      std::array<uint16_t, tans::MAX_SYMBOLS> counts{};
      size_t len = VORL_TRY(tans_counts(std::span<const uint8_t>(view.start, view.size), at_least_v8, a, counts));
      if (!slots[k]->rebuild(std::span<const uint16_t>(counts.data(), a))) {
        // The slot may have held a table from an earlier block; after a failed rebuild it must not
        // be offered for reuse.
        slots[k]->present = 0;
        return corrupt("v7: tANS counts");
      }
      slots[k]->present = 1;
      view = bits::Stream{view.start + len, view.readable - len, view.size - len};
    }
    code_streams[k] = VORL_TRY(substreams(view, at_least_v8, is_v9, seq_count));
  }

  // Decode the tANS code streams into the code rows.
  std::span<uint8_t> rows(code_rows, Scratch::ROWS_LEN);
  bool all_tans = coded[0] && coded[1] && coded[2];
  // `single` follows from seq_count, which the three streams share, so short version-9 blocks with
  // all streams coded come here and are decoded together.
  if (all_tans && code_streams[0].single && code_streams[1].single && code_streams[2].single) {
    if (tans::decode_single3({slots[0], slots[1], slots[2]},
                             {code_streams[0].streams[0], code_streams[1].streams[0], code_streams[2].streams[0]},
                             seq_count, ROW, rows))
      return corrupt("v7: code stream overrun");
  } else {
    for (unsigned k = 0; k < 3; ++k) {
      if (!coded[k]) continue;
      // Fills only stream k's bytes in every group, leaving the raw codes stored earlier in place.
      if (tans::decode8_rows_with(*slots[k], code_streams[k].streams, seq_count, ROW, code_streams[k].single,
                                  rows.subspan(8 * k)))
        return corrupt("v7: code stream overrun");
    }
  }
  // Only a block whose three code sections were all tANS coded leaves tables
  // behind for the next one.
  if (!all_tans) tables.ll_table.present = tables.ml_table.present = tables.of_table.present = 0;

  // Extra bits, sequences and the totals, then the literals and the copies.
  Substreams extras = VORL_TRY(substreams(sec.of(payload, readable, 4), at_least_v8, is_v9, seq_count));
  SequenceTotals tot = VORL_TRY(sequences(code_rows, seq_count, extras.streams, extras.single,
                                          v7_format::code_table(version), rotate, scratch.seq_rows.get(),
                                          exact_only, !exact_only));
  // A header with 300 literals and raw_len 1000 needs matches totalling 700. Since this runs
  // before the copies, a block that disagrees fails with dst untouched.
  if (tot.lit_sum != lit_count || tot.lit_sum + tot.match_sum != raw_len)
    return corrupt("v7: sequence totals disagree with header");
  const uint8_t* literals = VORL_TRY(decode_literals(sec.of(payload, readable, 0), modes, reuse, at_least_v8, is_v9,
                                                     lit_count, tables, scratch.literals.get(), payload + readable));
  return execute_sequences(scratch.seq_rows.get(), seq_count, literals, lit_count, dst, dst_capacity, raw_len,
                           window_start, ext_history, exact_only, tot.rules);
}

}  // namespace vorl::v7_decode
