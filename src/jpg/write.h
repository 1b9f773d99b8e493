// The JPEG writer: the raw parts copied as they stand and every scan
// Huffman-coded anew from the coefficient stores, with the tables the scan
// had, restart markers D0 to D7 in turn, byte stuffing and the file's own pad
// bits put back from the scan's pad records. Scans are coded in bands of MCUs
// on several threads into unstuffed 32-bit words; one pass joins them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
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
// leave 32 at a time, each byte FF followed by a stuffed 00. The bytes are
// written through a cursor into room made ahead (a word with no FF byte is
// stored whole), and bytes() gives them at the end.
class BitOut {
 public:
  // Room for `bytes` of output before the buffer first grows, in `storage`
  // when it has that much.
  explicit BitOut(size_t bytes = 0, std::vector<uint8_t> storage = {}) : out_(std::move(storage)) {
    out_.resize(std::max<size_t>(bytes, 64));
  }

  // n (0 to 32) bits of value, which holds no bits above them.
  [[gnu::always_inline]] void put(uint32_t value, uint32_t n) {
    acc_ = (acc_ << n) | value;
    pending_ += n;
    if (pending_ >= 32) {
      pending_ -= 32;
      word(uint32_t(acc_ >> pending_));
    }
  }
  // Fills a partly used last byte with the low bits of `bits` when `use` is
  // set, else with ones, and moves out every pending byte.
  void pad(bool use, uint8_t bits) {
    pad_byte(*this, pending_ % 8, use, bits);
    flush();
  }
  // A marker after the bytes put (whole bytes: after pad).
  void marker(uint8_t code) {
    flush();
    room(2);
    out_[at_++] = 0xFF;
    out_[at_++] = code;
  }
  // Bytes copied as they stand (after whole bytes).
  void raw(std::span<const uint8_t> b) {
    flush();
    room(b.size());
    if (!b.empty()) std::memcpy(out_.data() + at_, b.data(), b.size());
    at_ += b.size();
  }
  // The bytes moved out so far.
  size_t size() const { return at_; }
  std::vector<uint8_t> bytes() && {
    flush();
    out_.resize(at_);
    return std::move(out_);
  }

 private:
  void room(size_t n) {
    if (out_.size() - at_ < n) out_.resize(std::max(2 * out_.size(), at_ + n));
  }
  // 32 bits, most significant byte first.
  void word(uint32_t w) {
    room(8);
    uint8_t* p = out_.data() + at_;
    const uint32_t inv = ~w;
    if (((inv - 0x01010101u) & ~inv & 0x80808080u) == 0) {
      const uint32_t be = __builtin_bswap32(w);
      std::memcpy(p, &be, 4);
      at_ += 4;
      return;
    }
    for (int k = 24; k >= 0; k -= 8) {
      const uint8_t b = uint8_t(w >> k);
      *p++ = b;
      if (b == 0xFF) *p++ = 0;
    }
    at_ = size_t(p - out_.data());
  }
  // Moves out the whole bytes pending.
  void flush() {
    room(2 * 4);
    while (pending_ >= 8) {
      pending_ -= 8;
      const uint8_t b = uint8_t(acc_ >> pending_);
      out_[at_++] = b;
      if (b == 0xFF) out_[at_++] = 0;
    }
  }

  std::vector<uint8_t> out_;
  size_t at_ = 0;
  uint64_t acc_ = 0;
  uint32_t pending_ = 0;  // below 32 between calls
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

  [[gnu::always_inline]] void put(uint32_t value, uint32_t n) {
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

// Re-encodes MCUs [band.start, band.end) of the n-th scan into pieces; the
// first run's words go into `words`' storage.
std::optional<std::vector<Piece>> encode_scan(const Jpeg& jpeg, size_t n, const Scan& scan, const Layout& layout,
                                              Band band, std::vector<uint32_t> words = {});

// The file again, or nothing when a scan needs a code its tables lack.
// `limit`, when given, bounds the output: past it there is no result.
std::optional<std::vector<uint8_t>> write(const Jpeg& jpeg, std::optional<size_t> limit = std::nullopt);

class RowWindow;
// The same from the stored chunks decoded into a row window (the image's own
// stores unused) as the scans reach their rows, one scan after another; also
// nothing when the window's chunks do not all decode and close.
std::optional<std::vector<uint8_t>> write(const Jpeg& jpeg, RowWindow& window,
                                          std::optional<size_t> limit = std::nullopt);

}  // namespace vorl::jpg
