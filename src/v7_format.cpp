/*
 * Splits lengths and offsets into codes with extra bits, and writes and reads the layout parts of
 * a coded payload: sub-headers, count tables and the extra-bits section. The writers append to a
 * vector the caller owns and leave its earlier bytes alone, while the parsers return nothing when
 * a size does not fit the payload. Input that breaks a writer's own precondition ends in fatal
 * instead. The one shared state is a constant lookup table built at compile time, so calls do not
 * depend on each other.
 */
#include "v7_format.h"

#include <bit>
#include <cstring>

#include "error.h"
#include "format.h"
#include "le.h"
#include "record/varint.h"

namespace vorl::v7_format {

namespace {

// Little-endian bit writer over a growable vector: whole bytes are appended as
// they fill; flush() completes the last byte with zero bits.
struct BitWriter {
  std::vector<uint8_t>& out;
  // Holds at most 7 pending bits between calls, which is why one put can take 57 more without
  // overflowing 64.
  uint64_t acc = 0;
  unsigned n = 0;
  void put(uint64_t v, unsigned bits) {  // bits <= 57
    if (bits == 0) return;
    // Callers rely on this mask: it drops the implied top bit of a count and the width field in
    // bits 57 to 63 of an extras word.
    acc |= (v & ((uint64_t(1) << bits) - 1)) << n;
    n += bits;
    while (n >= 8) {
      out.push_back(static_cast<uint8_t>(acc));
      acc >>= 8;
      n -= 8;
    }
  }
  void flush() {
    // With nothing pending no byte is added, so a stream without bits takes zero bytes.
    if (n) out.push_back(static_cast<uint8_t>(acc));
    acc = 0;
    n = 0;
  }
};

// Small-value code lookups of versions 8 and 9, built from the code table.
struct SmallCodes {
  std::array<Coded, 64> lit{};
  std::array<Coded, 131> match{};
};
constexpr SmallCodes make_small_codes() {
  SmallCodes s{};
  for (uint32_t code = 0; code < 38; ++code) {
    CodeEntry e = WALK_SPLIT[LIT_LEN][code];
    // The bound of 64 falls on a code boundary: code 24 covers 48 to 63, and later codes add
    // nothing.
    for (uint64_t v = e.base; v < e.base + (uint64_t(1) << e.bits) && v < 64; ++v)
      s.lit[v] = Coded{static_cast<uint8_t>(code), static_cast<uint8_t>(e.bits), static_cast<uint32_t>(v - e.base)};
  }
  for (uint32_t code = 0; code < 54; ++code) {
    CodeEntry e = WALK_SPLIT[MATCH_LEN][code];
    // Entries 0 to 2 stay zero because the smallest base is 3; code 42 covers 99 to 130 and ends
    // the table.
    for (uint64_t v = e.base; v < e.base + (uint64_t(1) << e.bits) && v < 131; ++v)
      s.match[v] = Coded{static_cast<uint8_t>(code), static_cast<uint8_t>(e.bits), static_cast<uint32_t>(v - e.base)};
  }
  return s;
}
constexpr SmallCodes SMALL = make_small_codes();

}  // namespace

Coded code_lit_len(uint32_t lit_len) {
  if (lit_len < 64) return SMALL.lit[lit_len];
  // From 64 on, each code spans one power of two: 300 gives h = 8, code 27 and extra 44.
  uint32_t h = 31 - std::countl_zero(lit_len);
  return Coded{static_cast<uint8_t>(h + 19), static_cast<uint8_t>(h), lit_len - (1u << h)};
}

Coded code_match_len(uint32_t match_len) {
  uint32_t m = match_len < 3 ? 3 : match_len;
  if (m <= 130) return SMALL.match[m];
  // The bases here are 2^h + 3, so 3 comes off first: 300 gives h = 8, code 44 and extra 41.
  uint32_t h = 31 - std::countl_zero(m - 3);
  return Coded{static_cast<uint8_t>(h + 36), static_cast<uint8_t>(h), m - ((1u << h) + 3)};
}

Coded code_offset(uint32_t offset) {
  if (offset == 0) fatal("code_offset: offset 0");
  uint32_t h = 31 - std::countl_zero(offset);
  return Coded{static_cast<uint8_t>(h + 3), static_cast<uint8_t>(h), offset - (1u << h)};
}

void SubHeader::write(std::vector<uint8_t>& out) const {
  out.push_back(modes & 0x0F);
  out.push_back(reuse & 0x03);
  append_le(out, dict_id, 4);
  for (uint32_t s : section_sizes) append_le(out, s, 4);
}

// The size of section 4 is not stored, so the payload must end where that section ends. Modes 15,
// reuse 2 and a dictionary give the flags byte 0xAF.
void SubHeader::write_compact(std::vector<uint8_t>& out) const {
  uint8_t flags = static_cast<uint8_t>((reuse & 0x03) << 4 | (modes & 0x0F));
  if (dict_id != 0) flags |= 0x80;
  out.push_back(flags);
  if (dict_id != 0) append_le(out, dict_id, 4);
  for (int i = 0; i < 4; ++i) record::put_varint(out, section_sizes[i]);
}

std::optional<SubHeader::Parsed> SubHeader::parse_compact(std::span<const uint8_t> range, size_t slack) {
  // Keeps the subtraction below from wrapping.
  if (range.size() < slack) return std::nullopt;
  std::span<const uint8_t> payload = range.first(range.size() - slack);
  if (payload.empty()) return std::nullopt;
  SubHeader h;
  uint8_t flags = payload[0];
  h.modes = flags & 0x0F;
  h.reuse = (flags >> 4) & 0x03;
  size_t pos = 1;
  if (flags & 0x80) {
    if (payload.size() < 5) return std::nullopt;
    h.dict_id = load_le32(payload.data() + 1);
    pos = 5;
  }
  // Four 32-bit sizes can add up to more than 32 bits, hence the wider sum.
  uint64_t sum = 0;
  for (int i = 0; i < 4; ++i) {
    auto v = get_varint32(payload, pos);  // never reads past the payload
    if (!v) return std::nullopt;
    h.section_sizes[i] = *v;
    sum += *v;
  }
  // Must come before the subtraction that yields section 4, which would otherwise wrap.
  if (pos + sum > payload.size()) return std::nullopt;
  h.section_sizes[4] = static_cast<uint32_t>(payload.size() - pos - sum);
  return Parsed{h, pos};
}

std::optional<SubHeader> SubHeader::parse_full(std::span<const uint8_t> payload) {
  if (payload.size() < FULL_SUBHEADER_LEN) return std::nullopt;
  SubHeader h;
  const uint8_t* p = payload.data();
  h.modes = p[0] & 0x0F;
  h.reuse = p[1] & 0x03;
  h.dict_id = load_le32(p + 2);
  uint64_t sum = FULL_SUBHEADER_LEN;
  for (int i = 0; i < 5; ++i) {
    h.section_sizes[i] = load_le32(p + 6 + 4 * i);
    sum += h.section_sizes[i];
  }
  if (sum != payload.size()) return std::nullopt;
  return h;
}

// Has to follow the same width rule as write_tans_table. A count of 5 has width 3 and costs 4 + 2
// bits; counts 0 and 1 cost 4.
size_t tans_table_size(std::span<const uint16_t> counts) {
  uint64_t bits = 0;
  for (uint16_t c : counts) {
    unsigned w = std::bit_width(c);
    bits += 4 + (w >= 2 ? w - 1 : 0);
  }
  return 1 + static_cast<size_t>((bits + 7) / 8);
}

size_t write_tans_table(std::span<const uint16_t> counts, std::vector<uint8_t>& out) {
  if (counts.empty() || counts.size() > 255) fatal("write_tans_table: symbol count");
  size_t start = out.size();
  out.push_back(static_cast<uint8_t>(counts.size()));
  BitWriter w{out};
  for (uint16_t c : counts) {
    unsigned width = std::bit_width(c);
    if (width > 11) fatal("write_tans_table: count above 1024");
    w.put(width, 4);
    if (width >= 2) w.put(c, width - 1);  // the top bit is implied
  }
  w.flush();
  return out.size() - start;
}

void write_extras(std::span<const uint64_t> words, int mode, std::vector<uint8_t>& out) {
  // Writes every step-th word from first on as one stream, padded to a byte of its own so that the
  // next stream starts on a byte boundary.
  auto write_stream = [&](size_t first, size_t step) {
    BitWriter w{out};
    for (size_t i = first; i < words.size(); i += step) {
      uint64_t word = words[i];
      unsigned bits = static_cast<unsigned>(word >> 57);
      if (bits > MAX_EXTRA_BITS) fatal("sequence length beyond the block bound");
      w.put(word, bits);
    }
    w.flush();
  };
  if (mode == 2) {
    write_stream(0, 1);
    return;
  }
  if (mode != 0 && mode != 1) fatal("write_extras: mode");
  size_t table_at = out.size();
  // This table has a fixed size, so its room is set aside now and filled once the stream sizes are
  // known.
  if (mode == 0) out.resize(out.size() + 21, 0);
  size_t streams_at = out.size();
  std::array<size_t, STREAMS> sizes{};
  for (size_t j = 0; j < STREAMS; ++j) {
    size_t before = out.size();
    write_stream(j, STREAMS);
    sizes[j] = out.size() - before;
  }
  if (mode == 0) {
    for (size_t j = 0; j < 7; ++j) {
      if (sizes[j] >= (size_t(1) << 24)) fatal("sub-stream over 16 MB");
      // Low byte first: 70000 is stored as 0x70, 0x11, 0x01.
      for (int b = 0; b < 3; ++b) out[table_at + 3 * j + b] = static_cast<uint8_t>(sizes[j] >> (8 * b));
    }
    out.resize(out.size() + 8, 0);
  } else {
    std::vector<uint8_t> table;
    for (size_t j = 0; j < 7; ++j) record::put_varint(table, static_cast<uint32_t>(sizes[j]));
    // The table's length depends on the sizes, so it is built last and inserted in front, shifting
    // the streams already written.
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(streams_at), table.begin(), table.end());
  }
}

}  // namespace vorl::v7_format
