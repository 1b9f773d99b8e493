// Bit-level plumbing of coded payloads: views of interleaved sub-streams, the
// splitters of the version-8 and version-9 sub-stream tables, and an LSB-first
// bit writer.
//
// A section of a coded payload holds its symbols in STREAMS = 8 interleaved
// sub-streams (symbol i in sub-stream i mod 8), or, in version 9 below 1025
// symbols, in one. Every reader loads 8 bytes at a time at any byte position
// inside a sub-stream without a bounds check, so each view carries, beside its
// coded size, the number of bytes that may be loaded from its start; the
// layouts guarantee at least 8 readable bytes past every sub-stream's coded
// bytes (version 7: each sub-stream's own padding; version 8: the area's shared
// 8 padding bytes; version 9: the 8 slack bytes after the payload).
//
// Version-8 table (mode 0 of the encoders): seven 24-bit little-endian sizes of
// sub-streams 0 to 6, the sub-streams back to back, sub-stream 7 up to the
// area's last 8 bytes, then 8 padding bytes (zeros when written).
// Version-9 table (mode 1): seven LEB128 u32 sizes of sub-streams 0 to 6, the
// sub-streams back to back, sub-stream 7 up to the end of the area.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

#include <immintrin.h>
#include <span>
#include <vector>

#include "error.h"
#include "le.h"
#include "record/varint.h"

namespace vorl::bits {

// Interleaved sub-streams per section.
inline constexpr size_t STREAMS = 8;

// Sub-stream area layouts written by the tANS and Huffman encoders.
inline constexpr uint32_t MODE_V8 = 0;      // eight streams, 24-bit size table, 8 zero bytes behind
inline constexpr uint32_t MODE_V9 = 1;      // eight streams, LEB128 size table
inline constexpr uint32_t MODE_SINGLE = 2;  // one stream, no table

// A view of one sub-stream: `start`, the bytes that may be read from there
// (`readable`, at least `size` + 8 for a view the decoders accept) and the
// coded size in bytes. An empty view (all zero) stands for an unused stream.
struct Stream {
  const uint8_t* start = nullptr;
  size_t readable = 0;
  size_t size = 0;

  // Reads the version-8 table of an area of `area_len` bytes (all readable).
  // Nothing when the area is under 29 bytes or a sub-stream of 0 to 6 ends
  // inside the 8 padding bytes. Each view is readable to the area's end.
  static std::optional<std::array<Stream, STREAMS>> split(const uint8_t* area, size_t area_len);

  // Reads the version-9 table of an area of `area_len` bytes, `readable` bytes
  // being loadable from `area` (at least area_len + 8; fewer stops the
  // process). With `single` the whole area is stream 0 and the other views are
  // empty. Nothing when the table does not parse or the sizes pass the area.
  // Each view is readable to the end of the readable range.
  static std::optional<std::array<Stream, STREAMS>> split_compact(const uint8_t* area, size_t area_len,
                                                                  size_t readable, bool single);
};

// Checks that a view can be read with 8-byte loads up to its coded end plus
// 8 bytes; stops the process otherwise (a splitter bug, never input).
void check_padding(const Stream& s);

// Interleaved readers that decode whole passes (a fixed number of symbols
// from each of STREAMS streams, one 8-byte load per stream and pass, moving a
// stream by at most `max_advance` bytes): how many passes, up to `wanted`,
// every stream can run with its load position at or below its `last` one
// (pos[j] in bits, last[j] in bytes). 0 when a stream has no room left.
inline size_t passes_with_room(const uint64_t* pos, const size_t* last, size_t wanted, size_t max_advance) {
  size_t passes = wanted;
  for (size_t j = 0; j < STREAMS; ++j) {
    const size_t byte = static_cast<size_t>(pos[j] >> 3);
    if (byte > last[j]) return 0;
    const size_t fit = (last[j] - byte) / max_advance + 1;
    passes = fit < passes ? fit : passes;
  }
  return passes;
}

// An LSB-first bit writer appending to a byte vector. put() takes at most 57
// bits at a time (values must have no bits above `nbits`). The writer keeps 8
// bytes of room past its position in the vector and trims it on finish().
class Writer {
 public:
  // Reserves room for about `capacity_bits` bits beyond the vector's end.
  Writer(std::vector<uint8_t>& out, size_t capacity_bits);
  void put(uint64_t value, unsigned nbits) {
    if (fill_ + nbits > 63) flush_bytes();
    acc_ |= value << fill_;
    fill_ += nbits;
  }
  // Completes the last byte with zero bits and trims the vector; returns the
  // number of bytes written since construction.
  size_t finish();

 private:
  void flush_bytes() {
    if (pos_ + 8 > out_.size()) grow();
    store_le64(out_.data() + pos_, acc_);
    unsigned whole = fill_ & ~7u;
    pos_ += whole >> 3;
    acc_ = whole == 64 ? 0 : acc_ >> whole;
    fill_ -= whole;
  }
  void grow();

  std::vector<uint8_t>& out_;
  size_t begin_;
  size_t pos_;
  uint64_t acc_ = 0;
  unsigned fill_ = 0;
};

// An LSB-first writer into memory sized beforehand, with 8 bytes of room
// past the end: every put() stores one 8-byte word, so fewer than 8 bits are
// pending between puts and one put takes up to 57 bits (values with no bits
// above `nbits`).
struct Sink {
  uint8_t* base;
  size_t pos;
  uint64_t acc = 0;
  unsigned fill = 0;

  void put(uint64_t value, unsigned nbits) {
    acc |= value << fill;
    fill += nbits;
    store_le64(base + pos, acc);
    pos += fill >> 3;
    // The whole bytes stored go; the pending bits are masked to their count,
    // which also empties the accumulator when 57 bits met 7 pending ones (64
    // whole bits: no shift by 64 is needed).
    acc = _bzhi_u64(acc >> (fill & 56), fill & 7);
    fill &= 7;
  }
  // Stores the pending bits; returns the position after the last byte.
  size_t finish() {
    store_le64(base + pos, acc);
    return pos + (fill + 7) / 8;
  }
};

// Writes `count` (1 or 8) streams one after the other into `out`, each by
// `write_stream(j, out)`, which appends stream j; `capacity_bits` is a hint of
// the total size. For 8 streams the LEB128 sizes of streams 0 to 6 are
// inserted in front of stream 0 (the version-9 table).
template <class WriteStream>
void write_streams_compact(std::vector<uint8_t>& out, size_t count, size_t capacity_bits,
                           WriteStream&& write_stream) {
  if (count != 1 && count != STREAMS) fatal("write_streams_compact: stream count");
  out.reserve(out.size() + capacity_bits / 8 + 64);
  size_t area = out.size();
  size_t sizes[STREAMS] = {};
  for (size_t j = 0; j < count; ++j) {
    size_t before = out.size();
    write_stream(j, out);
    sizes[j] = out.size() - before;
  }
  if (count == 1) return;
  std::vector<uint8_t> table;
  for (size_t j = 0; j + 1 < STREAMS; ++j) {
    if (sizes[j] > 0xFFFFFFFFu) fatal("sub-stream over 4 GB");
    record::put_varint(table, sizes[j]);
  }
  out.insert(out.begin() + static_cast<std::ptrdiff_t>(area), table.begin(), table.end());
}

}  // namespace vorl::bits
