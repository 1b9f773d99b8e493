// The body of one compressed block: the literals section (raw, RLE, or
// Huffman-coded with a new table or the previous block's) and the sequences
// section (count, table modes, table descriptions, bitstream).
//
// The choices are the reference encoder's block entropy stage at the fast
// and double-fast strategies: no Huffman coding when the literals look flat
// or barely shrink, the previous table when it is no worse than a new one
// with its description, and per table the predefined distribution for few
// or spread codes, RLE for a single code, and a described table otherwise.
#include "le.h"
#include "rezstd/block.h"
#include "rezstd/mod.h"

namespace vorl::rezstd {
namespace {

struct Histogram {
  std::array<uint32_t, 256> counts{};
  uint32_t max_symbol = 0;
  uint32_t largest = 0;

  explicit Histogram(std::span<const uint8_t> bytes) {
    for (uint8_t b : bytes) ++counts[b];
    for (uint32_t s = 0; s < 256; ++s) {
      if (counts[s]) max_symbol = s;
      largest = std::max(largest, counts[s]);
    }
  }
};

// Literals section into `out`; false when it did not fit.
bool literals_section(std::vector<uint8_t>& out, std::span<const uint8_t> lits, size_t q, uint64_t room,
                      const BlockState& previous, BlockState& next) {
  const uint64_t n = lits.size();
  next.huf = previous.huf;
  next.huf_check = previous.huf_check;
  // Many literals per sequence hint at data that compresses badly. q == 0 is tested first to keep
  // the division defined.
  const bool suspect = q == 0 || n / q >= 20;
  const uint32_t hdr = 3 + (n >= 1024) + (n >= 16384);
  if (n < 64) return block::raw_literals(out, room, lits);
  if (room <= hdr) return false;
  const bool one_stream = n < 256;
  const bool reuse_first = n <= 1024;

  std::vector<uint8_t> coded;  // description (if any) and streams
  uint8_t type = 0;
  uint64_t c_lit = 0;
  const uint64_t limit = room - hdr;
  // Each early return before coding leaves c_lit at 0, which means raw literals; 1 means RLE, and
  // larger values are the size of coded.
  [&] {
    if (suspect && n >= 40960) {
      // A perfectly flat 4096-byte sample has 16 of each byte value, so 32 for both ends together;
      // up to 68 still counts as flat and saves the full histogram.
      const Histogram first(lits.first(4096)), last(lits.last(4096));
      if (first.largest + last.largest <= 68) return;
    }
    const Histogram h(lits);
    if (h.largest == n) {
      c_lit = 1;
      return;
    }
    if (h.largest <= (n >> 7) + 4) return;
    // The previous table can serve only if it has a code for each byte value present; a value with
    // 0 bits could not be written.
    bool usable = previous.huf_check;
    if (usable) {
      for (uint32_t s = 0; s <= h.max_symbol; ++s) {
        if (h.counts[s] && previous.huf.bits[s] == 0) usable = false;
      }
    }
    auto with_previous = [&] {
      type = 3;
      if (huf::compress_streams(coded, limit, lits, !one_stream, previous.huf)) c_lit = coded.size();
    };
    if (reuse_first && usable) return with_previous();
    const huf::Table table = build_huf_table(h.counts, h.max_symbol, n);
    auto desc = write_huf_weights(table, h.max_symbol, limit);
    if (!desc) return;
    const uint64_t desc_size = desc->size();
    if (usable) {
      const uint64_t old_est = estimate_huf_size(previous.huf, h.counts, h.max_symbol);
      const uint64_t new_est = estimate_huf_size(table, h.counts, h.max_symbol);
      // The old table wins ties because it needs no description: with old_est 530, desc_size 40
      // and new_est 500, 530 <= 540 picks it.
      if (old_est <= desc_size + new_est || desc_size + 12 >= n) return with_previous();
    }
    if (desc_size + 12 >= n) return;
    type = 2;
    coded = std::move(*desc);
    if (huf::compress_streams(coded, limit, lits, !one_stream, table)) {
      c_lit = coded.size();
      next.huf = table;
      next.huf_check = true;
    }
  }();

  // The coded form must save more than n / 64 + 2 bytes: 1000 literals go raw from 983 bytes up. A
  // table built but not sent must not stay in next, or a later block would refer to one the
  // decoder lacks.
  if (c_lit == 0 || c_lit >= n - (n >> 6) - 2) {
    next.huf = previous.huf;
    next.huf_check = previous.huf_check;
    return block::raw_literals(out, room, lits);
  }
  if (c_lit == 1) {
    next.huf = previous.huf;
    next.huf_check = previous.huf_check;
    if (n < 32) {
      out.push_back(static_cast<uint8_t>(n << 3 | 1));
    } else if (n < 4096) {
      append_le(out, n << 4 | 5, 2);
    } else {
      append_le(out, n << 4 | 13, 3);
    }
    out.push_back(lits[0]);
    return true;
  }
  // The header packs 2 bits of type, 2 bits of size format, then n and c_lit in 10, 14 or 18 bits
  // each. At 18 the 40 bits overrun four bytes, so the top 8 bits of c_lit follow in a fifth.
  switch (hdr) {
    case 3:
      append_le(out, type + (one_stream ? 0 : 4) + (n << 4) + (c_lit << 14), 3);
      break;
    case 4:
      append_le(out, type + 8 + (n << 4) + (c_lit << 18), 4);
      break;
    default:
      append_le(out, type + 12 + (n << 4) + (c_lit << 22), 4);
      out.push_back(static_cast<uint8_t>(c_lit >> 10));
      break;
  }
  out.insert(out.end(), coded.begin(), coded.end());
  return true;
}

}  // namespace

// Returns the body size, nullopt when room runs out, or 0 when the result must not be used. For
// the last two, run falls back to a raw or RLE block.
std::optional<size_t> write_body(std::vector<uint8_t>& body, const fast::SeqStore& store, uint32_t strategy,
                                 uint64_t room, const BlockState& previous, BlockState& next) {
  body.clear();
  const size_t q = store.seqs.size();
  if (!literals_section(body, store.literals, q, room, previous, next)) return std::nullopt;
  // The count takes up to 3 bytes and the modes byte one more.
  if (room - body.size() < 4) return std::nullopt;
  // 300 sequences become the bytes 1 + 128 = 129 and 44, read back as 1 * 256 + 44.
  if (q < 128) {
    body.push_back(static_cast<uint8_t>(q));
  } else if (q < 0x7F00) {
    body.push_back(static_cast<uint8_t>((q >> 8) + 128));
    body.push_back(static_cast<uint8_t>(q));
  } else {
    body.push_back(255);
    append_le(body, q - 0x7F00, 2);
  }
  if (q == 0) return body.size();

  const SequenceCodes codes = sequence_codes(store);
  const size_t modes_at = body.size();
  // Holds the place of the modes byte, whose value is known only after the three tables are
  // chosen.
  body.push_back(0);
  struct TableSpec {
    const std::vector<uint8_t>* codes;
    uint32_t max_log;
    const block::Predefined* predefined;
    uint32_t default_log;
    uint32_t dynamic_min;
    bool offsets;
  };
  const TableSpec specs[3] = {
      {&codes.ll, 9, &block::LL_PREDEFINED, 6, (10 - strategy) * 8, false},
      {&codes.of, 8, &block::OF_PREDEFINED, 5, (10 - strategy) * 4, true},
      {&codes.ml, 9, &block::ML_PREDEFINED, 6, (10 - strategy) * 8, false},
  };
  fse::CTable tables[3];
  uint8_t modes[3];
  size_t last_desc = 0;
  for (int k = 0; k < 3; ++k) {
    const TableSpec& t = specs[k];
    std::array<uint32_t, 53> counts{};
    uint32_t max = 0, top = 0;
    for (uint8_t c : *t.codes) {
      ++counts[c];
      max = std::max<uint32_t>(max, c);
    }
    for (uint32_t c : counts) top = std::max(top, c);
    const bool default_allowed = !t.offsets || max <= block::DEFAULT_MAX_OFF;
    block::Mode mode;
    // A lone code takes RLE, except that for one or two sequences the predefined table avoids the
    // byte RLE spends on its symbol.
    if (top == q) {
      mode = default_allowed && q <= 2 ? block::MODE_PREDEFINED : block::MODE_RLE;
    } else if (!default_allowed) {
      mode = block::MODE_COMPRESSED;
    } else if (q < t.dynamic_min || top < (q >> (t.default_log - 1))) {
      // With 320 sequences and default_log 6 the bound is 320 >> 5 = 10: if no code occurs 10
      // times, the spread is too even for a description to pay.
      mode = block::MODE_PREDEFINED;
    } else {
      mode = block::MODE_COMPRESSED;
    }
    const size_t before = body.size();
    if (!block::build_ctable(body, room - body.size(), tables[k], t.max_log, mode, counts, max, *t.codes,
                             *t.predefined, tables[k])) {
      return std::nullopt;
    }
    if (mode == block::MODE_COMPRESSED) last_desc = body.size() - before;
    modes[k] = mode;
  }
  body[modes_at] = static_cast<uint8_t>(modes[0] << 6 | modes[1] << 4 | modes[2] << 2);
  auto bits = encode_sequences(store, codes, tables[0], tables[1], tables[2], room - body.size());
  if (!bits) return std::nullopt;
  // Gives the block up when the last described table and the bitstream together take under 4
  // bytes.
  if (last_desc > 0 && last_desc + bits->size() < 4) return 0;
  body.insert(body.end(), bits->begin(), bits->end());
  return body.size();
}

}  // namespace vorl::rezstd
