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

#include "byte_feed.h"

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
  // so far and waits for the rest, but only for a bit that needs them.
  //
  // The decoder compares its code, a window on the next four bytes, with a
  // split point, and every later byte enters the window at its low end. So
  // with the last k bytes of the window not published yet, the code lies
  // between the window with those bytes 0 and with them 255, and wherever
  // both ends fall on the same side of the split, so does the code: the bit
  // is the one the bytes will give. The decoder goes on with such bits and
  // waits only when the two ends disagree (or nothing of the window is
  // known). A well-predicted residual spends a thousandth of a bit on a
  // token, so the four bytes the window reads ahead are tens of thousands of
  // tokens that the decoder would otherwise wait for.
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
  //
  // A followed decoder says so only where the bytes read past the end are
  // known: while the stream goes on, its unknown bytes may yet lie within
  // it. overran_when_checked() gives, after the last check, what the plain
  // decoder's checks would have said: true when any check here found an
  // overrun, or would have with the bytes since published (the position
  // only grows, so the last check decides).
  bool overran() {
    checked_ = pos_;
    return pos_ - unknown_ > in_.size() + LOOK_AHEAD;
  }
  bool overran_when_checked();

 private:
  // Shifts the next byte into the code.
  void shift() {
    code_ <<= 8;
    if (unknown_ == 0 && pos_ < in_.size()) {
      code_ |= in_[pos_++];
      return;
    }
    beyond();
  }
  void beyond();
  // Followed decoder: fills in the unknown bytes published by now (or past
  // the end, zeros), waiting for the oldest when `wait`.
  void fill(bool wait);
  // The bit under split point s while bytes are unknown.
  unsigned bit_unknown(uint32_t s);

  std::span<const uint8_t> in_;
  const ByteFeed* feed_ = nullptr;
  size_t pos_ = 0;
  uint32_t low_ = 0;
  uint32_t high_ = 0xFFFFFFFF;
  uint32_t code_ = 0;
  // Followed decoder: the last `unknown_` bytes of the window (stream bytes
  // pos_ - unknown_ to pos_ - 1) are not published yet, and 0 in code_. It
  // starts without waiting for its first bytes, and waits when it decodes a
  // bit with none of them known.
  unsigned unknown_ = 0;
  size_t checked_ = 0;  // pos_ at the last overran()
};

}  // namespace vorl::reflate::coder
