// The residual coder: a carry-less binary arithmetic coder with 32-bit
// bounds and adaptive bit models, plus two codes built on it (a binary tree
// for fixed-width values and a length-prefixed code for unbounded counts).
//
// Residuals already stored fix every constant, rounding rule and order here.
// The interval [low, high] (both ends inclusive) is split in proportion to the
// model's probability of a 1; bytes leave the encoder as soon as the top bytes
// of low and high agree, and never change afterwards (no carry). The decoder
// reads bytes past the end of a residual as zeros, which the encoder's final
// bytes rely on.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "lib/byte_feed.h"

namespace vorl::reflate::coder {

// One adaptive binary model: the probability that the next bit is 1 (in
// 1/65536) and the number of updates seen (saturating at 7), which sets the
// adaptation rate.
struct Bit {
  uint16_t probability = 32768;
  uint8_t count = 0;
  bool operator==(const Bit&) const = default;
};

// Entries 0 to 31 code a value's bit length in unary; 32 + i codes bit i below
// the leading one.
using CountModel = std::array<Bit, 64>;

class Encoder {
 public:
  void bit(Bit& model, unsigned bit);
  // value's low n bits, most significant first, through nodes 1 .. 2^n - 1.
  void tree(std::span<Bit> models, unsigned n, uint32_t value);
  // value below 2^31.
  void count(CountModel& models, uint32_t value);
  // The final bytes (1 to 4) appended; the residual handed over.
  std::vector<uint8_t> finish() &&;
  // The bytes written so far: final, so a ByteFeed may publish them.
  const std::vector<uint8_t>& written() const { return out_; }

 private:
  std::vector<uint8_t> out_;
  uint32_t low_ = 0;
  uint32_t high_ = 0xFFFFFFFF;
};

class Decoder {
 public:
  explicit Decoder(std::span<const uint8_t> residual);
  // A decoder that follows an encoder's feed: it reads the bytes published
  // so far and waits for the rest.
  explicit Decoder(const ByteFeed& feed);
  unsigned bit(Bit& model);
  uint32_t tree(std::span<Bit> models, unsigned n);
  // Up to 2^32 - 1 after 32 ones (only a damaged residual holds them); the
  // caller bounds what it accepts.
  uint32_t count(CountModel& models);

  // The decoder reads four bytes at its start and one a shift; the encoder
  // writes one a shift and one to four final bytes. So decoding what the
  // encoder wrote reads at most LOOK_AHEAD zero bytes past its end. True once
  // the decoder has read more: the residual is cut or damaged, the bits it
  // gives from then on are made up, and the caller stops.
  static constexpr size_t LOOK_AHEAD = 3;
  bool overran() const { return pos_ > in_.size() + LOOK_AHEAD; }

 private:
  uint8_t next_byte() { return pos_ < in_.size() ? in_[pos_++] : beyond(); }
  uint8_t beyond();

  std::span<const uint8_t> in_;
  const ByteFeed* feed_ = nullptr;
  size_t pos_ = 0;
  uint32_t low_ = 0;
  uint32_t high_ = 0xFFFFFFFF;
  uint32_t code_ = 0;
};

}  // namespace vorl::reflate::coder
