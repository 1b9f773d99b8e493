// Least-significant-bit-first reader over a byte slice, as deflate packs its
// bits.
//
// The register holds input bits not yet consumed, the next one in bit 0; bits
// above bits_left are always zero. To decode fast, whole bytes may be fetched
// ahead ("peeked") without advancing the input position; a give-back returns
// them at block ends, so that the position and bits_left then describe the
// exact bit position. At most 7 register bits ever belong to bytes whose
// position was already taken, so the exact bit offset is always
// (position + peeked) * 8 - bits_left.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>

#include "trevane/trevane_error.h"

namespace vorl::trevane {

class BitReader {
 public:
  struct State {
    uint64_t reg = 0;
    uint32_t bits_left = 0;
    uint32_t peeked = 0;
    size_t position = 0;
  };

  explicit BitReader(std::span<const uint8_t> input) : input_(input) {}

  uint32_t bits_left() const { return s_.bits_left; }
  size_t position() const { return s_.position; }
  uint32_t peeked() const { return s_.peeked; }
  uint64_t reg() const { return s_.reg; }
  std::span<const uint8_t> input() const { return input_; }
  const State& state() const { return s_; }
  void restore(const State& s) { s_ = s; }
  // The exact offset in bits of the next unread bit.
  uint64_t bit_position() const { return (uint64_t{s_.position} + s_.peeked) * 8 - s_.bits_left; }

  // Takes the peeked bytes into the position, then whole bytes from the input
  // until `count` (0..32) bits are at hand, and returns and drops the low
  // `count` bits. Fails with end of input when the input is exhausted.
  vorl::Result<uint32_t, IoError> get_fill_register(uint32_t count);

  // Reads `count` (0..32) bits: straight from the register when it holds
  // more, else through the slow fill. False at end of input.
  bool read(uint32_t count, uint32_t& out) {
    if (s_.bits_left > count) {
      out = static_cast<uint32_t>(s_.reg & ((uint64_t{1} << count) - 1));
      s_.reg >>= count;
      s_.bits_left -= count;
      return true;
    }
    return fill_read(count, out);
  }

  // Drops `count` bits known to be in the register.
  void consume(uint32_t count) {
    s_.reg >>= count;
    s_.bits_left -= count;
  }

  // Tops the register up past 56 bits by peeking whole bytes, but only while
  // more than 8 input bytes remain beyond the peeked ones: near the end every
  // byte is taken one at a time, so the reader never claims input past the
  // last bit it needed.
  void refill() {
    size_t next = s_.position + s_.peeked;
    if (s_.bits_left > 56 || input_.size() - next <= 8) return;
    uint64_t w;
    std::memcpy(&w, input_.data() + next, 8);
    uint32_t bytes = (64 - s_.bits_left) >> 3;  // whole bytes that fit; bits_left ends above 56
    uint32_t new_bits = s_.bits_left + bytes * 8;
    uint64_t add = w << s_.bits_left;
    if (new_bits < 64) add &= (uint64_t{1} << new_bits) - 1;
    s_.reg |= add;
    s_.bits_left = new_bits;
    s_.peeked += bytes;
  }

  // Returns peeked bytes that are still whole in the register, clears the
  // bits above bits_left and takes the rest of the peeked count into the
  // position.
  void give_back() {
    while (s_.bits_left >= 8 && s_.peeked != 0) {
      s_.bits_left -= 8;
      s_.peeked -= 1;
    }
    s_.reg = s_.bits_left == 0 ? 0 : s_.reg & ((uint64_t{1} << s_.bits_left) - 1);
    s_.position += s_.peeked;
    s_.peeked = 0;
  }

  // Reads bytes directly from the input (register must be empty). False when
  // fewer than out.size() remain.
  bool read_bytes(std::span<uint8_t> out) {
    if (input_.size() - s_.position < out.size()) return false;
    if (!out.empty()) std::memcpy(out.data(), input_.data() + s_.position, out.size());
    s_.position += out.size();
    return true;
  }
  std::span<const uint8_t> take_bytes(size_t n, bool& ok) {
    ok = input_.size() - s_.position >= n;
    if (!ok) return {};
    std::span<const uint8_t> r = input_.subspan(s_.position, n);
    s_.position += n;
    return r;
  }

 private:
  bool fill_read(uint32_t count, uint32_t& out);

  std::span<const uint8_t> input_;
  State s_;
};

}  // namespace vorl::trevane
