#include "huff8.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "le.h"
#include "record/varint.h"

namespace vorl::huff8 {

namespace {


uint32_t reverse_bits(uint32_t code, unsigned len) {
  uint32_t r = 0;
  for (unsigned i = 0; i < len; ++i) r |= ((code >> i) & 1u) << (len - 1 - i);
  return r;
}

// Reads one stream with 8-byte loads; near the end of the readable bytes the
// load position is clamped to the last 8 of them, so nothing outside the view
// is ever read.
struct Reader {
  const uint8_t* p;
  size_t last;  // readable - 8: the highest load position
  uint64_t pos = 0;

  explicit Reader(const bits::Stream& s) : p(s.start), last(s.readable - 8) {}

  // The bits from `pos` on, at least 57 of them valid while unclamped; past
  // the readable bytes the high bits are zero.
  uint64_t peek_clamped() const {
    uint64_t byte = pos >> 3;
    if (byte <= last) return load_le64(p + byte) >> (pos & 7);
    uint64_t shift = pos - uint64_t(last) * 8;
    return shift >= 64 ? 0 : load_le64(p + last) >> shift;
  }
  bool fast_ok() const { return (pos >> 3) <= last; }
};

inline uint8_t step(const uint16_t* t, uint64_t& w, uint64_t& consumed) {
  uint16_t e = t[w & (TABLE_SIZE - 1)];
  unsigned len = e >> 8;
  w >>= len;
  consumed += len;
  return static_cast<uint8_t>(e);
}

// Whether stream `s`, whose `count` symbols (out[first], out[first + stride],
// ...) were decoded up to bit `pos` within its coded size, took a byte from
// bits past its end. Only an incomplete code can: a lookup that finds no code
// uses no bits, so it can only be the stream's last lookup, at `pos`, and it
// depends on the bits past the end when the stream's own bits there, followed
// by zeros, begin a code (which would then need bits past the end). Checked
// once a stream, after its symbols: a lookup at `pos` with the bytes that
// follow finding a code cannot have been made (it would have moved `pos`), and
// the last byte being other than 0 shows a code ended there; else the stream
// is decoded again, one symbol at a time, to see where its lookups were.
bool took_bits_past_end(const uint16_t* t, const bits::Stream& s, uint64_t pos, size_t count, const uint8_t* out,
                        size_t first, size_t stride) {
  const uint64_t end = uint64_t(s.size) * 8;
  if (count == 0 || pos > end || end - pos >= TABLE_BITS) return false;
  Reader r(s);
  r.pos = pos;
  const uint64_t w = r.peek_clamped() & (TABLE_SIZE - 1);
  if (t[w] != 0 || t[w & ((uint64_t(1) << (end - pos)) - 1)] == 0) return false;
  if (out[first + (count - 1) * stride] != 0) return false;
  Reader again(s);
  for (size_t k = 0; k < count; ++k) {
    uint64_t bits = again.peek_clamped();
    if (t[bits & (TABLE_SIZE - 1)] == 0) return true;
    step(t, bits, again.pos);
  }
  return false;
}

// The symbols of stream j of n symbols spread over `streams` streams.
size_t symbols_of(size_t j, size_t n, size_t streams) { return j < n ? (n - j + streams - 1) / streams : 0; }

}  // namespace

bool Table::rebuild(const huffman::Lengths& lengths) {
  uint32_t kraft = 0;
  for (uint8_t l : lengths) {
    if (l > TABLE_BITS) return false;
    if (l) kraft += 1u << (TABLE_BITS - l);
  }
  if (kraft > TABLE_SIZE) return false;
  huffman::CanonicalCodes codes = huffman::build_codes(lengths);
  entries.fill(0);
  for (unsigned s = 0; s < 256; ++s) {
    unsigned l = lengths[s];
    if (!l) continue;
    uint16_t e = static_cast<uint16_t>(l << 8 | s);
    for (uint32_t r = reverse_bits(codes[s], l); r < TABLE_SIZE; r += 1u << l) entries[r] = e;
  }
  return true;
}

std::optional<Table> Table::build(const huffman::Lengths& lengths) {
  Table t;
  if (!t.rebuild(lengths)) return std::nullopt;
  return t;
}

Codes Codes::from_lengths(const huffman::Lengths& lengths) {
  Codes c;
  huffman::CanonicalCodes canon = huffman::build_codes(lengths);
  for (unsigned s = 0; s < 256; ++s) {
    c.lengths[s] = lengths[s];
    c.codes[s] = lengths[s] ? reverse_bits(canon[s], lengths[s]) : 0;
  }
  return c;
}

static void check_views(const std::array<bits::Stream, STREAMS>& streams, size_t n, bool single,
                        std::span<uint8_t> out) {
  if (out.size() < n) fatal("assertion failed: out.len() >= n");
  size_t count = single ? 1 : STREAMS;
  for (size_t j = 0; j < count; ++j) bits::check_padding(streams[j]);
}

bool decode_reference(const Table& table, const std::array<bits::Stream, STREAMS>& streams, size_t n,
                      bool single, std::span<uint8_t> out) {
  check_views(streams, n, single, out);
  size_t count = single ? 1 : STREAMS;
  bool overrun = false;
  for (size_t j = 0; j < count; ++j) {
    Reader r(streams[j]);
    for (size_t i = j; i < n; i += count) {
      uint64_t w = r.peek_clamped();
      out[i] = step(table.entries.data(), w, r.pos);
    }
    if (r.pos > uint64_t(streams[j].size) * 8 ||
        took_bits_past_end(table.entries.data(), streams[j], r.pos, symbols_of(j, n, count), out.data(), j, count))
      overrun = true;
  }
  return overrun;
}

bool decode_with(const Table& table, const std::array<bits::Stream, STREAMS>& streams, size_t n, bool single,
                 std::span<uint8_t> out) {
  check_views(streams, n, single, out);
  const uint16_t* t = table.entries.data();
  uint8_t* o = out.data();
  if (single) {
    Reader r(streams[0]);
    size_t i = 0;
    // Four codes take at most 44 bits, which one load at a byte position covers.
    while (i + 4 <= n && r.fast_ok()) {
      uint64_t w = load_le64(r.p + (r.pos >> 3)) >> (r.pos & 7);
      o[i] = step(t, w, r.pos);
      o[i + 1] = step(t, w, r.pos);
      o[i + 2] = step(t, w, r.pos);
      o[i + 3] = step(t, w, r.pos);
      i += 4;
    }
    while (i < n) {
      uint64_t w = r.peek_clamped();
      o[i++] = step(t, w, r.pos);
      if (i < n) o[i++] = step(t, w, r.pos);
    }
    return r.pos > uint64_t(streams[0].size) * 8 || took_bits_past_end(t, streams[0], r.pos, n, o, 0, 1);
  }

  const uint8_t* p[STREAMS];
  uint64_t pos[STREAMS] = {};
  size_t last[STREAMS];
  for (size_t j = 0; j < STREAMS; ++j) {
    p[j] = streams[j].start;
    last[j] = streams[j].readable - 8;
  }
  // Passes of 40 bytes: five from each stream, taken from one load (five
  // codes use at most 55 of the 57 bits a load at a byte position holds). A
  // pass moves a stream by at most 7 bytes: as many passes run as every
  // stream has room for without looking again.
  size_t i = 0;
  while (i + 40 <= n) {
    size_t passes = bits::passes_with_room(pos, last, (n - i) / 40, 7);
    if (passes == 0) break;
    for (; passes > 0; --passes, i += 40) {
      uint8_t* d = o + i;
      // Bit 63 of each load is set as a marker before the shift by the bit
      // offset b: it sits above every bit the five steps look at (at most 55
      // of the 64 - b), so the leading zeros at the end are b plus the bits
      // taken, and no running count is kept.
      uint64_t w[STREAMS];
#pragma GCC unroll 8
      for (size_t j = 0; j < STREAMS; ++j)
        w[j] = (load_le64(p[j] + (pos[j] >> 3)) | uint64_t(1) << 63) >> (pos[j] & 7);
      // Step k of the eight streams side by side, so that their chains of
      // table loads overlap.
#pragma GCC unroll 5
      for (size_t k = 0; k < 5; ++k) {
#pragma GCC unroll 8
        for (size_t j = 0; j < STREAMS; ++j) {
          const uint16_t e = t[w[j] & (TABLE_SIZE - 1)];
          d[8 * k + j] = static_cast<uint8_t>(e);
          w[j] >>= e >> 8;
        }
      }
#pragma GCC unroll 8
      for (size_t j = 0; j < STREAMS; ++j)
        pos[j] = (pos[j] & ~uint64_t(7)) + static_cast<uint64_t>(std::countl_zero(w[j]));
    }
  }
  for (; i < n; ++i) {
    size_t j = i & (STREAMS - 1);
    Reader r(streams[j]);
    r.pos = pos[j];
    uint64_t w = r.peek_clamped();
    o[i] = step(t, w, pos[j]);
  }
  bool overrun = false;
  for (size_t j = 0; j < STREAMS; ++j) {
    overrun |= pos[j] > uint64_t(streams[j].size) * 8 ||
               took_bits_past_end(t, streams[j], pos[j], symbols_of(j, n, STREAMS), o, j, STREAMS);
  }
  return overrun;
}

namespace {

// Appends one stream: the codes of input[first], input[first + step], ...
// Four codes (at most 44 bits) are gathered into one word per store.
void write_stream(std::span<const uint8_t> input, size_t first, size_t stride, const Codes& c,
                  std::vector<uint8_t>& out) {
  size_t count = first < input.size() ? (input.size() - first + stride - 1) / stride : 0;
  size_t at = out.size();
  out.resize(at + (count * TABLE_BITS + 7) / 8 + 16);
  uint8_t* base = out.data();
  size_t pos = at;
  uint64_t acc = 0;
  unsigned fill = 0;
  const uint8_t* in = input.data();
  size_t i = first, k = 0;
  for (; k + 4 <= count; k += 4) {
    uint8_t a = in[i], b = in[i + stride], d = in[i + 2 * stride], e = in[i + 3 * stride];
    i += 4 * stride;
    uint64_t word = c.codes[a];
    unsigned len = c.lengths[a];
    word |= uint64_t(c.codes[b]) << len;
    len += c.lengths[b];
    word |= uint64_t(c.codes[d]) << len;
    len += c.lengths[d];
    word |= uint64_t(c.codes[e]) << len;
    len += c.lengths[e];
    acc |= word << fill;  // fill < 8, len <= 44: fits
    fill += len;
    store_le64(base + pos, acc);
    pos += fill >> 3;
    acc >>= fill & ~7u;
    fill &= 7;
  }
  for (; k < count; ++k, i += stride) {
    uint8_t a = in[i];
    acc |= uint64_t(c.codes[a]) << fill;
    fill += c.lengths[a];
    store_le64(base + pos, acc);
    pos += fill >> 3;
    acc >>= fill & ~7u;
    fill &= 7;
  }
  if (fill) {
    store_le64(base + pos, acc);
    ++pos;
  }
  out.resize(pos);
}

}  // namespace

void encode_with(std::span<const uint8_t> input, const Codes& codes, uint32_t mode, std::vector<uint8_t>& out) {
  for (uint8_t b : input)
    if (codes.lengths[b] == 0) fatal("huff8: byte without a code");
  encode_covered_with(input, codes, mode, out, 0);
}

void encode_covered_with(std::span<const uint8_t> input, const Codes& codes, uint32_t mode, std::vector<uint8_t>& out,
                         uint64_t total_bits) {
  if (mode == bits::MODE_SINGLE) {
    write_stream(input, 0, 1, codes, out);
    return;
  }
  if (mode == bits::MODE_V9) {
    if (total_bits == 0) {
      bits::write_streams_compact(out, STREAMS, input.size() * TABLE_BITS, [&](size_t j, std::vector<uint8_t>& o) {
        write_stream(input, j, STREAMS, codes, o);
      });
      return;
    }
    // Room for the size table as seven entries of the mean stream size; the
    // streams are written behind it and only move when the guess was wrong.
    const size_t area = out.size();
    const size_t guess = 7 * varint_len(total_bits / (8 * STREAMS));
    out.resize(area + guess);
    size_t sizes[STREAMS];
    for (size_t j = 0; j < STREAMS; ++j) {
      const size_t before = out.size();
      write_stream(input, j, STREAMS, codes, out);
      sizes[j] = out.size() - before;
    }
    uint8_t table[7 * 5];
    size_t t = 0;
    for (size_t j = 0; j + 1 < STREAMS; ++j) t = size_t(put_varint(table + t, static_cast<uint32_t>(sizes[j])) - table);
    if (t != guess) {
      const size_t body = out.size() - (area + guess);
      if (t > guess) out.resize(out.size() + t - guess);
      std::memmove(out.data() + area + t, out.data() + area + guess, body);
      out.resize(area + t + body);
    }
    std::memcpy(out.data() + area, table, t);
    return;
  }
  if (mode != bits::MODE_V8) fatal("huff8: unknown stream mode");
  size_t table_at = out.size();
  out.resize(table_at + 21, 0);
  size_t sizes[STREAMS];
  for (size_t j = 0; j < STREAMS; ++j) {
    size_t before = out.size();
    write_stream(input, j, STREAMS, codes, out);
    sizes[j] = out.size() - before;
  }
  for (size_t j = 0; j + 1 < STREAMS; ++j) {
    if (sizes[j] >= (size_t(1) << 24)) fatal("sub-stream over 16 MB");
    out[table_at + 3 * j] = static_cast<uint8_t>(sizes[j]);
    out[table_at + 3 * j + 1] = static_cast<uint8_t>(sizes[j] >> 8);
    out[table_at + 3 * j + 2] = static_cast<uint8_t>(sizes[j] >> 16);
  }
  out.resize(out.size() + 8, 0);
}

}  // namespace vorl::huff8
