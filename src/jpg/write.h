// The JPEG writer: the raw parts copied as they stand and every scan
// Huffman-coded anew from the coefficient stores, with the tables the scan
// had, restart markers D0 to D7 in turn, byte stuffing and the file's own pad
// bits put back from the scan's pad records. Scans are coded in bands of MCUs
// on several threads into unstuffed 32-bit words; one pass joins them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "jpg/parse.h"
#include "jpg/scan_decode.h"

namespace vorl::jpg {

// Completes a byte of which `partial` bits (0 to 7) are put: with the low bits
// of `bits` when `use` is set, else with ones.
template <typename S>
void pad_byte(S& out, uint32_t partial, bool use, uint8_t bits) {
  if (partial == 0) return;
  const uint32_t q = 8 - partial, mask = (1u << q) - 1;
  out.put(use ? (bits & mask) : mask, q);
}

// The file's output: bits enter at the low end of a 64-bit accumulator and
// leave as bytes, an FF byte followed by a stuffed 00.
struct BitOut {
  std::vector<uint8_t> bytes;
  uint64_t acc = 0;
  uint32_t pending = 0;

  void put(uint32_t value, uint32_t n) {
    acc = (acc << n) | value;
    pending += n;
    while (pending >= 8) {
      pending -= 8;
      const uint8_t b = uint8_t(acc >> pending);
      bytes.push_back(b);
      if (b == 0xFF) bytes.push_back(0);
    }
  }
  // Moves out the whole pending bytes; fills a partly used last byte with the
  // low bits of `bits` when `use` is set, else with ones, and moves it out.
  void pad(bool use, uint8_t bits) { pad_byte(*this, pending, use, bits); }
  void marker(uint8_t code) {
    bytes.push_back(0xFF);
    bytes.push_back(code);
  }
};

// A stretch of one band's output: whole 32-bit words and a tail of fewer
// than 32 bits, or a marker.
struct Run {
  std::vector<uint32_t> words;
  uint64_t tail = 0;
  uint32_t tail_bits = 0;
};
struct Marker {
  uint8_t code = 0;
};
using Piece = std::variant<Run, Marker>;

// One band's output before stuffing.
struct RawBits {
  std::vector<uint32_t> words;
  std::vector<Piece> pieces;
  uint64_t acc = 0;
  uint32_t pending = 0;
  uint64_t produced = 0;  // bits put so far

  void put(uint32_t value, uint32_t n) {
    acc = (acc << n) | value;
    pending += n;
    produced += n;
    if (pending > 31) {
      pending -= 32;
      words.push_back(uint32_t(acc >> pending));
    }
  }
  void pad(bool use, uint8_t bits) { pad_byte(*this, uint32_t(produced % 8), use, bits); }
  void marker(uint8_t code) {
    close();
    pieces.emplace_back(Marker{code});
  }
  // Ends the current run as a piece.
  void close() {
    pieces.emplace_back(Run{std::move(words), acc & ((uint64_t(1) << pending) - 1), pending});
    words = {};
    pending = 0;
  }
};

// Re-encodes MCUs [band.start, band.end) of the n-th scan into pieces.
std::optional<std::vector<Piece>> encode_scan(const Jpeg& jpeg, size_t n, const Scan& scan, const Layout& layout,
                                              Band band);

// The file again, or nothing when a scan needs a code its tables lack.
// `limit`, when given, bounds the output: past it there is no result.
std::optional<std::vector<uint8_t>> write(const Jpeg& jpeg, std::optional<size_t> limit = std::nullopt);

}  // namespace vorl::jpg
