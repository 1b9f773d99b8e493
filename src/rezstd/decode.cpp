/*
 * Decodes one zstd frame, returning nothing when a check fails, and can hand the parsed parts of
 * each compressed block to an observer. The entry point walks the block headers, expands raw and
 * repeated blocks itself and passes compressed ones to a decoder that lives for the whole frame.
 * That decoder unpacks the literals first, then runs the sequences, which interleave them with
 * copies from earlier output. Its entropy tables and three recent offsets persist between blocks
 * because a later block may refer to them. Entropy-coded streams are read from their last byte
 * backwards, table descriptions forwards.
 */
#include "rezstd/decode.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "le.h"
#include "rezstd/block.h"
#include "rezstd/xxh64.h"

namespace vorl::rezstd::decode {
namespace {

constexpr uint32_t MAX_BLOCK = 131072;

// v must be nonzero, since countl_zero(0) is 64 and the unsigned result would wrap. bit_length
// accepts zero and gives 0.
uint32_t floor_log2(uint64_t v) { return 63 - std::countl_zero(v); }
uint32_t bit_length(uint64_t v) { return 64 - std::countl_zero(v); }

// Each code starts where the previous code's 2^bits values end. Literal codes 16 and 17 have one
// extra bit each, so they start at 16 and 18. Match lengths start from 3, the shortest match.
template <size_t N>
constexpr std::array<uint32_t, N> baselines(const std::array<uint8_t, N>& bits, uint32_t first) {
  std::array<uint32_t, N> b{};
  uint32_t v = first;
  for (size_t i = 0; i < N; ++i) {
    b[i] = v;
    v += 1u << bits[i];
  }
  return b;
}
constexpr auto LL_BASE = baselines(block::LL_BITS, 0);
constexpr auto ML_BASE = baselines(block::ML_BITS, 3);

// One decoder state: it yields `symbol`, and the next state is `base` plus the next `bits` bits of
// the stream.
struct FseEntry {
  uint16_t base;
  uint8_t symbol;
  uint8_t bits;
};

struct FseDTable {
  std::vector<FseEntry> entries;
  uint32_t table_log = 0;
  bool present = false;
};

// Looked up by the next max_bits bits of the stream; `bits` says how many of them the symbol's
// code really uses.
struct HufEntry {
  uint8_t symbol;
  uint8_t bits;
};

struct HufDTable {
  std::vector<HufEntry> entries;
  uint32_t max_bits = 0;
  bool present = false;
};

// What survives from one compressed block to the next. The `present` flags tell a block that asks
// for the previous table whether there is one, and `rep` begins with the format's initial offsets.
struct Tables {
  HufDTable huf;
  FseDTable ll, of, ml;
  uint32_t rep[3] = {1, 4, 8};
};

// Spreads the symbols over the states, then gives each state its transition. The counts, with -1
// taking one cell, have to fill the table exactly.
bool build_fse(FseDTable& t, std::span<const int16_t> norm, uint32_t max_symbol, uint32_t log) {
  const uint32_t size = 1u << log;
  const uint32_t mask = size - 1;
  t.entries.assign(size, FseEntry{0, 0, 0});
  t.table_log = log;
  uint32_t high = size - 1;
  std::array<uint32_t, 256> next{};
  for (uint32_t s = 0; s <= max_symbol; ++s) {
    // A count of -1 marks a symbol rarer than one cell. It gets a single state at the top of the
    // table, and next = 1 makes that state read a full `log` bits to find its successor.
    if (norm[s] == -1) {
      if (high == 0) return false;
      t.entries[high--].symbol = static_cast<uint8_t>(s);
      next[s] = 1;
    } else {
      next[s] = static_cast<uint32_t>(std::max<int16_t>(norm[s], 0));
    }
  }
  // The step is odd for the table sizes used here (32 states give 23), so stepping modulo the size
  // visits every cell once. Cells above `high` are already taken and are skipped. A complete fill
  // brings pos back to 0, which is checked after the loop.
  const uint32_t step = (size >> 1) + (size >> 3) + 3;
  uint32_t pos = 0;
  for (uint32_t s = 0; s <= max_symbol; ++s) {
    for (int i = 0; i < norm[s]; ++i) {
      t.entries[pos].symbol = static_cast<uint8_t>(s);
      do {
        pos = (pos + step) & mask;
      } while (pos > high);
    }
  }
  if (pos != 0) return false;
  for (uint32_t u = 0; u < size; ++u) {
    FseEntry& e = t.entries[u];
    // A symbol with count c numbers its states c to 2c - 1, and their target ranges together cover
    // the table once. With log 5 and count 3, x = 3 reads 4 bits from base 16, x = 4 reads 3 bits
    // from base 0, and x = 5 reads 3 bits from base 8.
    const uint32_t x = next[e.symbol]++;
    e.bits = static_cast<uint8_t>(log - floor_log2(x));
    e.base = static_cast<uint16_t>((x << e.bits) - size);
  }
  t.present = true;
  return true;
}

// Decodes exactly `count` symbols into `out`, which must have room for them. A stream with bits
// left over or too few is refused by the final check.
bool huf_decode(std::span<const uint8_t> stream, size_t count, const HufDTable& t, uint8_t* out) {
  auto r = BitReader::make(stream);
  if (!r) return false;
  const uint32_t mb = t.max_bits;
  for (size_t i = 0; i < count; ++i) {
    const HufEntry e = t.entries[r->peek(mb)];
    out[i] = e.symbol;
    r->skip(e.bits);
  }
  return r->finished();
}

// The tree description at the start of `bytes` (the literals' compressed
// area); the bytes it used, or nothing.
std::optional<size_t> read_huf_table(std::span<const uint8_t> bytes, HufDTable& t) {
  if (bytes.empty()) return std::nullopt;
  const uint32_t h = bytes[0];
  uint8_t weights[256];
  uint32_t n = 0;
  size_t used;
  if (h < 128) {
    if (h >= bytes.size()) return std::nullopt;
    const auto desc = bytes.subspan(1, h);
    auto nc = read_ncount(desc, 255);
    if (!nc || nc->table_log > 6) return std::nullopt;
    FseDTable ft;
    if (!build_fse(ft, nc->norm, nc->last_symbol, nc->table_log)) return std::nullopt;
    auto r = BitReader::make(desc.subspan(nc->used));
    if (!r) return std::nullopt;
    uint32_t s1 = static_cast<uint32_t>(r->read(ft.table_log));
    uint32_t s2 = static_cast<uint32_t>(r->read(ft.table_log));
    auto step = [&](uint32_t& s) {
      const FseEntry e = ft.entries[s];
      weights[n++] = e.symbol;
      s = e.base + static_cast<uint32_t>(r->read(e.bits));
    };
    for (;;) {
      // The bound leaves room in `weights` for this symbol, the other state's closing symbol and
      // the implied last weight: 253 + 3 = 256.
      if (n >= 254) return std::nullopt;
      step(s1);
      // Two states take turns on one stream. Once a state's update runs past the start of the
      // stream, its new value is meaningless, but the other state still holds one valid symbol,
      // which ends the list.
      if (r->overflowed()) {
        weights[n++] = ft.entries[s2].symbol;
        break;
      }
      if (n >= 254) return std::nullopt;
      step(s2);
      if (r->overflowed()) {
        weights[n++] = ft.entries[s1].symbol;
        break;
      }
    }
    used = 1 + h;
  } else {
    // Direct form: the header byte minus 127 is the number of weights, two to a byte with the high
    // half first. A header of 130 means three weights in two bytes.
    n = h - 127;
    const size_t len = (n + 1) / 2;
    if (len >= bytes.size()) return std::nullopt;
    for (uint32_t i = 0; i < n; ++i) {
      const uint8_t b = bytes[1 + i / 2];
      weights[i] = (i & 1) ? (b & 15) : (b >> 4);
    }
    used = 1 + len;
  }
  uint32_t total = 0;
  for (uint32_t i = 0; i < n; ++i) {
    if (weights[i] > 12) return std::nullopt;
    // A weight w stands for 2^(w - 1) shares of the code space, and weight 0 means the symbol is
    // absent.
    if (weights[i]) total += 1u << (weights[i] - 1);
  }
  if (total == 0 || total > 4095) return std::nullopt;
  const uint32_t max_bits = bit_length(total);
  // The last weight is not stored; it must fill the space up to the next power of two. Weights 2
  // and 1 total 3, so max_bits is 2, the rest is 1 and the implied weight is 1. The code lengths
  // become 1, 2 and 2.
  const uint32_t rest = (1u << max_bits) - total;
  if (!std::has_single_bit(rest)) return std::nullopt;
  if (n > 255) return std::nullopt;
  weights[n++] = static_cast<uint8_t>(floor_log2(rest) + 1);

  // Canonical codes: the longest codes start at 0.
  uint32_t per_len[13] = {};
  for (uint32_t i = 0; i < n; ++i) {
    if (weights[i]) ++per_len[max_bits + 1 - weights[i]];
  }
  uint32_t start[14] = {};
  {
    uint32_t v = 0;
    for (uint32_t len = max_bits; len >= 1; --len) {
      start[len] = v;
      // Halving moves the next free code to the shorter length. With one code of length 1 and two
      // of length 2, the long ones are 00 and 01, and start[1] becomes 1.
      v = (v + per_len[len]) >> 1;
    }
  }
  t.entries.assign(size_t{1} << max_bits, HufEntry{0, 0});
  t.max_bits = max_bits;
  for (uint32_t s = 0; s < n; ++s) {
    if (!weights[s]) continue;
    const uint32_t bits = max_bits + 1 - weights[s];
    const uint32_t code = start[bits]++;
    const uint32_t shift = max_bits - bits;
    const size_t from = size_t{code} << shift;
    if (from + (size_t{1} << shift) > t.entries.size()) return std::nullopt;
    // A code shorter than max_bits fills every slot that begins with it, so one lookup resolves
    // any code.
    std::fill_n(t.entries.begin() + from, size_t{1} << shift,
                HufEntry{static_cast<uint8_t>(s), static_cast<uint8_t>(bits)});
  }
  t.present = true;
  return used;
}

// One sequence table by its mode; the bytes used, or nothing.
std::optional<size_t> seq_table(std::span<const uint8_t> bytes, uint32_t mode, uint32_t max_symbol,
                                uint32_t max_log, const block::Predefined& predefined, FseDTable& slot) {
  switch (mode) {
    case 0:
      if (!build_fse(slot, predefined.norm, predefined.max_symbol, predefined.log)) return std::nullopt;
      return 0;
    case 1: {
      if (bytes.empty() || bytes[0] > max_symbol) return std::nullopt;
      // A single state that reads no bits: with table_log 0 the state stays 0 and repeats the same
      // symbol for every sequence.
      slot.entries.assign(1, FseEntry{0, bytes[0], 0});
      slot.table_log = 0;
      slot.present = true;
      return 1;
    }
    case 2: {
      auto nc = read_ncount(bytes, max_symbol);
      if (!nc || nc->table_log > max_log) return std::nullopt;
      if (!build_fse(slot, nc->norm, max_symbol, nc->table_log)) return std::nullopt;
      return nc->used;
    }
    default:
      // Repeat mode leaves the slot as the last compressed block with sequences set it. Predefined
      // and single-code tables also go into the slot, so they can be repeated too.
      if (!slot.present) return std::nullopt;
      return 0;
  }
}

bool dump_wanted() {
  const char* v = std::getenv("REZSTD_DUMP");
  return v != nullptr && valid_utf8(v);
}

class FrameDecoder {
 public:
  FrameDecoder(std::vector<uint8_t>& plain, uint64_t max_plain, const Observer* observer, bool* over_limit)
      : plain_(plain), max_plain_(max_plain), observer_(observer), over_limit_(over_limit) {}

  bool compressed_block(std::span<const uint8_t> body, size_t index);

 private:
  bool literals_section(std::span<const uint8_t> body, size_t& used, BlockSections* sec);
  bool sequences_section(std::span<const uint8_t> body, BlockSections* sec);
  // Room for n more bytes in the block and in the plain output.
  bool room(uint64_t n) const {
    // Reaching the plain limit raises the caller's flag, while a block that outgrows MAX_BLOCK is
    // simply malformed. Callers test this before they append, so the output never passes either
    // bound.
    if (plain_.size() + n > max_plain_) {
      if (over_limit_) *over_limit_ = true;
      return false;
    }
    return block_out_ + n <= MAX_BLOCK;
  }

  std::vector<uint8_t>& plain_;
  uint64_t max_plain_;
  const Observer* observer_;
  bool* over_limit_;
  Tables tables_;
  std::vector<uint8_t> lits_;
  size_t block_out_ = 0;
};

bool FrameDecoder::literals_section(std::span<const uint8_t> body, size_t& used, BlockSections* sec) {
  const uint8_t b0 = body[0];
  const uint32_t type = b0 & 3, format = (b0 >> 2) & 3;
  if (sec) sec->literals_type = static_cast<uint8_t>(type);
  if (type <= 1) {
    uint32_t size;
    size_t hdr;
    // Bit 2 clear means the size starts at bit 3, leaving five bits in a one-byte header. The
    // longer forms start at bit 4 and hold 12 or 20 bits.
    if (format == 0 || format == 2) {
      hdr = 1;
      size = b0 >> 3;
    } else if (format == 1) {
      if (body.size() < 2) return false;
      hdr = 2;
      size = (b0 >> 4) + (uint32_t{body[1]} << 4);
    } else {
      if (body.size() < 3) return false;
      hdr = 3;
      size = (b0 >> 4) + (uint32_t{body[1]} << 4) + (uint32_t{body[2]} << 12);
      if (size > MAX_BLOCK) return false;
    }
    if (type == 0) {
      if (hdr + size > body.size()) return false;
      lits_.assign(body.begin() + hdr, body.begin() + hdr + size);
      used = hdr + size;
    } else {
      if (hdr + 1 > body.size()) return false;
      // One stored byte stands for the whole run, so the section takes hdr + 1 bytes whatever its
      // size.
      lits_.assign(size, body[hdr]);
      used = hdr + 1;
    }
    if (sec) sec->literals_section = body.first(used);
    return true;
  }
  // Both sizes have 10, 10, 14 or 18 bits depending on the format, after four bits of type and
  // format.
  static constexpr size_t HDR[4] = {3, 3, 4, 5};
  const size_t hdr = HDR[format];
  if (body.size() < hdr) return false;
  uint32_t regen, comp;
  if (format <= 1) {
    const uint32_t v = uint32_t(load_le(body.data(), 3));
    regen = (v >> 4) & 0x3FF;
    comp = (v >> 14) & 0x3FF;
  } else if (format == 2) {
    const uint32_t v = load_le32(body.data());
    regen = (v >> 4) & 0x3FFF;
    comp = v >> 18;
  } else {
    const uint32_t v = load_le32(body.data());
    regen = (v >> 4) & 0x3FFFF;
    // The 18-bit compressed size straddles the 32-bit load: ten bits come from its top, eight from
    // the fifth byte.
    comp = (v >> 22) | (uint32_t{body[4]} << 10);
  }
  // Every literal is appended to the block, so more than a block's worth
  // can never decode.
  if (regen > MAX_BLOCK) return false;
  if (hdr + comp > body.size()) return false;
  std::span<const uint8_t> area = body.subspan(hdr, comp);
  size_t desc = 0;
  if (type == 2) {
    if (comp == 0) return false;
    auto d = read_huf_table(area, tables_.huf);
    if (!d) return false;
    // Type 2 brings its own tree, and its streams begin after the description. Type 3 has none:
    // desc stays 0 and the tree of an earlier block is used.
    desc = *d;
  } else if (!tables_.huf.present) {
    return false;
  }
  const std::span<const uint8_t> streams = area.subspan(desc);
  lits_.resize(regen);
  if (format == 0) {
    if (!huf_decode(streams, regen, tables_.huf, lits_.data())) return false;
  } else {
    if (streams.size() < 6) return false;
    // Six bytes give the lengths of the first three streams; the fourth takes what remains, so the
    // subtraction below must come after the sum is checked.
    const size_t s1 = load_le16(streams.data()), s2 = load_le16(streams.data() + 2), s3 = load_le16(streams.data() + 4);
    if (6 + s1 + s2 + s3 > streams.size()) return false;
    const size_t s4 = streams.size() - 6 - s1 - s2 - s3;
    const size_t segment = (regen + 3) / 4;
    // Rounding up can give three segments more than the total: 5 literals make segments of 2, and
    // 6 > 5. Without this refusal the fourth count would wrap. Ten literals split into 3, 3, 3 and
    // 1.
    if (3 * segment > regen) return false;
    const size_t sizes[4] = {s1, s2, s3, s4};
    size_t at = 6;
    for (int k = 0; k < 4; ++k) {
      const size_t count = k < 3 ? segment : regen - 3 * segment;
      if (!huf_decode(streams.subspan(at, sizes[k]), count, tables_.huf, lits_.data() + k * segment)) return false;
      at += sizes[k];
    }
  }
  used = hdr + comp;
  if (sec) {
    sec->four_streams = format != 0;
    sec->literals_section = body.first(used);
    sec->huf_description = area.first(desc);
    sec->huf_streams = streams;
  }
  return true;
}

bool FrameDecoder::sequences_section(std::span<const uint8_t> body, BlockSections* sec) {
  if (body.empty()) return false;
  size_t at;
  uint32_t count;
  const uint8_t b0 = body[0];
  if (b0 < 128) {
    count = b0;
    at = 1;
  } else if (b0 < 255) {
    if (body.size() < 2) return false;
    // Bytes 0x81 0x10 give (1 << 8) + 16 = 272 sequences. This form ends at 0x7EFF, which is why
    // the three-byte form adds 0x7F00.
    count = ((b0 - 128u) << 8) + body[1];
    at = 2;
  } else {
    if (body.size() < 3) return false;
    count = body[1] + (uint32_t{body[2]} << 8) + 0x7F00;
    at = 3;
  }
  if (count == 0) {
    // Without sequences nothing may follow the count, and the block is just its literals.
    if (at != body.size()) return false;
    if (!room(lits_.size())) return false;
    plain_.insert(plain_.end(), lits_.begin(), lits_.end());
    block_out_ += lits_.size();
    return true;
  }
  if (at >= body.size()) return false;
  const uint8_t modes = body[at++];
  struct Spec {
    uint32_t mode, max_symbol, max_log;
    const block::Predefined* predefined;
    FseDTable* slot;
  };
  const Spec specs[3] = {
      {uint32_t(modes >> 6) & 3, block::MAX_LL, 9, &block::LL_PREDEFINED, &tables_.ll},
      {uint32_t(modes >> 4) & 3, block::MAX_OFF, 8, &block::OF_PREDEFINED, &tables_.of},
      {uint32_t(modes >> 2) & 3, block::MAX_ML, 9, &block::ML_PREDEFINED, &tables_.ml},
  };
  // The descriptions lie back to back in the order literal length, offset, match length, and each
  // one's start is known only after the one before it is parsed.
  for (int k = 0; k < 3; ++k) {
    const Spec& s = specs[k];
    auto used = seq_table(body.subspan(at), s.mode, s.max_symbol, s.max_log, *s.predefined, *s.slot);
    if (!used) return false;
    if (sec) {
      sec->modes[k] = static_cast<uint8_t>(s.mode);
      sec->descriptions[k] = body.subspan(at, *used);
    }
    at += *used;
  }
  const std::span<const uint8_t> stream = body.subspan(at);
  if (sec) sec->bitstream = stream;
  auto reader = BitReader::make(stream);
  if (!reader) return false;
  BitReader& r = *reader;
  const FseDTable &ll = tables_.ll, &of = tables_.of, &ml = tables_.ml;
  // The starting states are read in the same order as the tables: literal length, offset, match
  // length.
  uint32_t ll_state = static_cast<uint32_t>(r.read(ll.table_log));
  uint32_t of_state = static_cast<uint32_t>(r.read(of.table_log));
  uint32_t ml_state = static_cast<uint32_t>(r.read(ml.table_log));
  uint32_t* rep = tables_.rep;
  size_t lit_at = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const FseEntry le_ = ll.entries[ll_state], oe = of.entries[of_state], me = ml.entries[ml_state];
    const uint32_t of_code = oe.symbol;
    // The extra bits are read offset first, then match length, then literal length. Any other
    // order would desynchronise the stream.
    const uint32_t of_value = (1u << of_code) + static_cast<uint32_t>(r.read(of_code));
    const uint32_t match_len = ML_BASE[me.symbol] + static_cast<uint32_t>(r.read(block::ML_BITS[me.symbol]));
    const uint32_t lit_len = LL_BASE[le_.symbol] + static_cast<uint32_t>(r.read(block::LL_BITS[le_.symbol]));
    uint32_t offset;
    if (of_value > 3) {
      offset = of_value - 3;
      rep[2] = rep[1];
      rep[1] = rep[0];
      rep[0] = offset;
    } else {
      // Values 1 to 3 pick a recent offset. With no literals the choice shifts by one, so value 1
      // means rep[1] and value 3 means rep[0] - 1. The chosen offset moves to the front, and
      // rep[0] itself changes nothing.
      const uint32_t idx = of_value - 1 + (lit_len == 0);
      if (idx == 0) {
        offset = rep[0];
      } else if (idx == 1) {
        offset = rep[1];
        rep[1] = rep[0];
        rep[0] = offset;
      } else if (idx == 2) {
        offset = rep[2];
        rep[2] = rep[1];
        rep[1] = rep[0];
        rep[0] = offset;
      } else {
        offset = rep[0] - 1;
        rep[2] = rep[1];
        rep[1] = rep[0];
        rep[0] = offset;
      }
    }
    if (sec) sec->sequences.push_back({of_value, lit_len, match_len});
    if (dump_wanted()) {
      std::fprintf(stderr, "seq %u ll %u off %u ml %u at %llu\n", i, lit_len, offset, match_len,
                   static_cast<unsigned long long>(plain_.size() + lit_len));
    }
    if (lit_len > lits_.size() - lit_at || !room(lit_len)) return false;
    plain_.insert(plain_.end(), lits_.begin() + lit_at, lits_.begin() + lit_at + lit_len);
    lit_at += lit_len;
    block_out_ += lit_len;
    // Checked after the literals are appended, since a match may reach back into them. Zero can
    // arise from rep[0] - 1 and is refused here.
    if (offset == 0 || offset > plain_.size() || !room(match_len)) return false;
    const size_t pos = plain_.size();
    plain_.resize(pos + match_len);
    // The pointers are taken after the resize, which may have moved the buffer.
    uint8_t* d = plain_.data() + pos;
    const uint8_t* src = d - offset;
    if (offset >= match_len) {
      std::memcpy(d, src, match_len);
    } else {
      // Source and destination overlap, so the bytes go forward one at a time: offset 1 repeats
      // the last byte match_len times.
      for (uint32_t k = 0; k < match_len; ++k) d[k] = src[k];
    }
    block_out_ += match_len;
    // The last sequence has no successor, so no state bits are stored for it. The updates run
    // literal length, match length, offset, unlike the order of the starting states.
    if (i + 1 < count) {
      ll_state = le_.base + static_cast<uint32_t>(r.read(le_.bits));
      ml_state = me.base + static_cast<uint32_t>(r.read(me.bits));
      of_state = oe.base + static_cast<uint32_t>(r.read(oe.bits));
    }
  }
  if (!r.finished()) return false;
  // Literals that no sequence used form the end of the block.
  const size_t rest = lits_.size() - lit_at;
  if (!room(rest)) return false;
  plain_.insert(plain_.end(), lits_.begin() + lit_at, lits_.end());
  block_out_ += rest;
  return true;
}

bool FrameDecoder::compressed_block(std::span<const uint8_t> body, size_t index) {
  block_out_ = 0;
  BlockSections sections;
  BlockSections* sec = observer_ ? &sections : nullptr;
  if (sec) {
    sec->block_index = index;
    sec->body = body;
  }
  size_t used = 0;
  // The emptiness test must come first because literals_section reads body[0] unchecked.
  if (body.empty() || !literals_section(body, used, sec)) return false;
  if (sec) sec->literals = lits_;
  if (!sequences_section(body.subspan(used), sec)) return false;
  // The observer is called after both sections have decoded, so it never sees a block that was
  // refused.
  if (sec) (*observer_)(sections);
  return true;
}

}  // namespace

// Prepares reading from the end of `bytes`, which must outlive the reader. The highest set bit of
// the last byte marks the end of the data, so a zero last byte is refused.
std::optional<BitReader> BitReader::make(std::span<const uint8_t> bytes) {
  if (bytes.empty() || bytes.back() == 0) return std::nullopt;
  BitReader r;
  r.data = bytes.data();
  r.length = bytes.size();
  // Skips the padding zeros and the marker itself: a last byte of 0x01 uses up all 8 bits, 0x80
  // just one.
  r.consumed = 8 - floor_log2(bytes.back());
  if (bytes.size() >= 8) {
    std::memcpy(&r.container, bytes.data() + bytes.size() - 8, 8);
    r.position = bytes.size() - 8;
  } else {
    for (size_t i = bytes.size(); i-- > 0;) r.container = r.container << 8 | bytes[i];
    r.position = 0;
    // A short stream sits in the low bytes of the container, so its empty high bytes count as
    // consumed. The single byte 0x05 gives 6 + 56 = 62, leaving the two bits below the marker.
    r.consumed += static_cast<uint32_t>(8 * (8 - bytes.size()));
  }
  return r;
}

std::optional<NCount> read_ncount(std::span<const uint8_t> bytes, uint32_t max_symbol) {
  if (bytes.empty()) return std::nullopt;
  uint64_t bitpos = 0;
  auto get = [&](uint32_t n) -> uint32_t {
    uint32_t v = 0;
    for (uint32_t k = 0; k < n; ++k) {
      const uint64_t p = bitpos + k;
      // Bits past the end read as zero; the comparison of `used` with the size at the end refuses
      // a description that needed them.
      const uint32_t byte = p / 8 < bytes.size() ? bytes[p / 8] : 0;
      v |= ((byte >> (p % 8)) & 1u) << k;
    }
    return v;
  };
  const uint32_t low = bytes[0] & 15;
  if (low > 10) return std::nullopt;
  NCount nc;
  nc.table_log = low + 5;
  nc.norm.assign(max_symbol + 1, 0);
  bitpos = 4;
  // `remaining` is one more than the cells still to be assigned, so a finished table leaves
  // exactly 1.
  int32_t remaining = (1 << nc.table_log) + 1;
  int32_t threshold = 1 << nc.table_log;
  uint32_t width = nc.table_log + 1;
  uint32_t symbol = 0;
  bool previous_zero = false;
  while (remaining > 1 && symbol <= max_symbol) {
    if (previous_zero) {
      for (;;) {
        // After a zero count, two-bit flags tell how many further symbols are also zero; 3 means
        // three more and another flag. The counts were zeroed beforehand, so moving `symbol` on is
        // enough.
        const uint32_t flag = get(2);
        bitpos += 2;
        symbol += flag;
        if (symbol > max_symbol + 1) return std::nullopt;
        if (flag != 3) break;
      }
      if (symbol > max_symbol) break;
    }
    // Small values are stored one bit shorter. With table_log 5, `remaining` is 33 and max is 30:
    // values 0..29 take 5 bits, values 30..33 take 6.
    const int32_t max = 2 * threshold - 1 - remaining;
    const uint32_t v = get(width);
    int32_t value;
    if (static_cast<int32_t>(v & (threshold - 1)) < max) {
      value = static_cast<int32_t>(v & (threshold - 1));
      bitpos += width - 1;
    } else {
      value = static_cast<int32_t>(v & (2 * threshold - 1));
      if (value >= threshold) value -= max;
      bitpos += width;
    }
    // The stored value is the count plus one, so 0 means -1, which still uses up a cell.
    const int32_t count = value - 1;
    remaining -= std::abs(count);
    nc.norm[symbol] = static_cast<int16_t>(count);
    nc.last_symbol = symbol;
    ++symbol;
    previous_zero = count == 0;
    if (remaining < threshold) {
      if (remaining <= 1) break;
      // Keeps threshold <= remaining < 2 * threshold, so the field narrows as cells run out. With
      // 10 remaining, width is 4 and threshold 8.
      width = bit_length(static_cast<uint32_t>(remaining));
      threshold = 1 << (width - 1);
    }
  }
  if (remaining != 1 || symbol > max_symbol + 1) return std::nullopt;
  nc.used = (bitpos + 7) / 8;
  if (nc.used > bytes.size()) return std::nullopt;
  return nc;
}

// Checks a NUL-terminated string, which must not be null.
bool valid_utf8(const char* s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s);
  while (*p) {
    const unsigned c = *p;
    int n;
    uint32_t cp;
    if (c < 0x80) {
      ++p;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    for (int k = 1; k <= n; ++k) {
      // The terminating NUL is no continuation byte, so a sequence cut short stops here before
      // anything past the end is read.
      if ((p[k] & 0xC0) != 0x80) return false;
      cp = cp << 6 | (p[k] & 0x3F);
    }
    static constexpr uint32_t MIN[4] = {0, 0x80, 0x800, 0x10000};
    // Refuses values that a shorter form could hold, surrogates and values above the Unicode
    // range. For instance, 0xC0 0x80 decodes to 0, below the two-byte minimum of 0x80.
    if (cp < MIN[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    p += n + 1;
  }
  return true;
}

std::optional<Decoded> decompress_blocks(std::span<const uint8_t> frame, uint64_t max_plain,
                                         const Observer* observer, bool* over_limit) {
  // Running past max_plain is reported apart from every other refusal.
  auto over = [&] {
    if (over_limit) *over_limit = true;
    return std::nullopt;
  };
  if (frame.size() < 5 || load_le32(frame.data()) != 0xFD2FB528u) return std::nullopt;
  const uint8_t desc = frame[4];
  // Frames that name a dictionary or set the reserved bit are refused.
  if ((desc & 3) != 0 || (desc & 8) != 0) return std::nullopt;
  const bool checksum = desc & 4;
  const bool single = desc & 32;
  const uint32_t size_flag = desc >> 6;
  // Without the single-segment flag a window byte sits at index 5; it is skipped, not checked.
  size_t at = single ? 5 : 6;
  static constexpr int SIZE_BYTES[4] = {0, 2, 4, 8};
  int size_bytes = SIZE_BYTES[size_flag];
  if (single && size_flag == 0) size_bytes = 1;
  if (at + size_bytes > frame.size()) return std::nullopt;
  std::optional<uint64_t> content;
  if (size_bytes > 0) {
    uint64_t v = 0;
    for (int i = size_bytes; i-- > 0;) v = v << 8 | frame[at + i];
    // The two-byte field is stored less 256, as that range is left to the one-byte form.
    if (size_bytes == 2) v += 256;
    content = v;
  }
  at += size_bytes;

  Decoded out;
  if (content) {
    // The frame's own length bounds what it can justify reserving.
    const uint64_t cap = std::min({*content, uint64_t{1} << 30, 8 * uint64_t{frame.size()} + 131072, max_plain});
    out.plain.reserve(cap);
  }
  // Created once, outside the loop, so that tables and recent offsets carry over between blocks.
  FrameDecoder decoder(out.plain, max_plain, observer, over_limit);
  for (size_t index = 0;; ++index) {
    if (at + 3 > frame.size()) return std::nullopt;
    const uint32_t h = uint32_t(load_le(frame.data() + at, 3));
    at += 3;
    const bool last = h & 1;
    const uint32_t type = (h >> 1) & 3;
    const uint32_t size = h >> 3;
    const size_t before = out.plain.size();
    switch (type) {
      case 0:
        if (size > frame.size() - at) return std::nullopt;
        if (out.plain.size() + size > max_plain) return over();
        out.plain.insert(out.plain.end(), frame.begin() + at, frame.begin() + at + size);
        at += size;
        break;
      case 1:
        // For a repeated block `size` is the run length, and a single byte follows the header.
        if (size > MAX_BLOCK || at + 1 > frame.size()) return std::nullopt;
        if (out.plain.size() + size > max_plain) return over();
        out.plain.insert(out.plain.end(), size, frame[at]);
        at += 1;
        break;
      case 2:
        if (size > MAX_BLOCK || size == 0 || size > frame.size() - at) return std::nullopt;
        if (!decoder.compressed_block(frame.subspan(at, size), index)) return std::nullopt;
        at += size;
        break;
      default:
        return std::nullopt;
    }
    // Records the plain size of each block, not its stored size.
    out.block_sizes.push_back(out.plain.size() - before);
    if (last) break;
  }
  if (checksum) {
    if (at + 4 > frame.size()) return std::nullopt;
    const uint32_t stored = load_le32(frame.data() + at);
    if (stored != static_cast<uint32_t>(xxh64::xxh64(out.plain))) return std::nullopt;
    at += 4;
  }
  // The frame must end here, so trailing bytes or a second frame are refused.
  if (at != frame.size()) return std::nullopt;
  if (content && *content != out.plain.size()) return std::nullopt;
  return out;
}

}  // namespace vorl::rezstd::decode
