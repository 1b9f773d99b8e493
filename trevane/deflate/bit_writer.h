// Least-significant-bit-first bit packing, as deflate sends its bits: the
// first bit written is bit 0 of the first byte. Bits gather in a 64-bit
// register and leave it four bytes at a time.
#pragma once

#include <cstdint>
#include <vector>

namespace vorl::trevane {

class BitWriter {
 public:
  BitWriter() = default;
  explicit BitWriter(uint32_t start_bits) : bit_count_(start_bits) {}

  // Appends the low `count` (0..32) bits of `value`.
  void write_bits(uint32_t value, uint32_t count, std::vector<uint8_t>& out) {
    reg_ |= (uint64_t{value} & ((uint64_t{1} << count) - 1)) << bit_count_;
    bit_count_ += count;
    if (bit_count_ > 32) {
      const uint32_t w = static_cast<uint32_t>(reg_);
      const uint8_t b[4] = {static_cast<uint8_t>(w), static_cast<uint8_t>(w >> 8), static_cast<uint8_t>(w >> 16),
                            static_cast<uint8_t>(w >> 24)};
      out.insert(out.end(), b, b + 4);
      reg_ >>= 32;
      bit_count_ -= 32;
    }
  }

  // Moves every complete byte to the output.
  void flush_whole_bytes(std::vector<uint8_t>& out) {
    while (bit_count_ >= 8) {
      out.push_back(static_cast<uint8_t>(reg_));
      reg_ >>= 8;
      bit_count_ -= 8;
    }
  }

  // Fills the rest of the current byte with the low bits of `value` (bit 0
  // first), then flushes whole bytes.
  void pad(uint8_t value, std::vector<uint8_t>& out) {
    const uint32_t fill = (8 - (bit_count_ & 7)) & 7;
    write_bits(value & ((1u << fill) - 1), fill, out);
    flush_whole_bytes(out);
  }

  uint32_t bit_count() const { return bit_count_; }

 private:
  uint64_t reg_ = 0;  // pending bits; those at and above bit_count_ are zero
  uint32_t bit_count_ = 0;
};

}  // namespace vorl::trevane
