// The correction coder: the boolean entropy coder of RFC 6386 (VP8) driven by
// adaptive contexts, with a start bit and a flush of its own.
//
// The coded bytes are stored inside reconstruction records, so every step of
// the arithmetic below is a stored format.
//
// Contexts. A context is a 16-bit state: the count of 0 bits seen in the high
// byte, the count of 1 bits in the low byte, both starting at 1. The
// probability of a 0, in 256ths, is floor(256 h / (h + l)) clamped to
// 1..255, read from a table built once. When a count reaches 255 and grows
// again, it drops to 129 and the other count is halved (rounding up); the
// states (255, 1) and (1, 255) then stay as they are.
//
// Values. A value is coded as its bit length n in unary (n one bits, then a
// zero, the i-th with length context min(i, 31)) followed by its bits below
// the leading one, bit k with mantissa context min(k, 31).
//
// Corrections. Most corrections are 0, so the encoder buffers the whole
// sequence, merges the zeros of each type into runs (a run takes the place of
// its first zero and counts every zero of its type up to the next non-zero
// value of that type), and first codes 17 header bits saying which types have
// any non-zero value. A type without one codes nothing else. Then every item
// in order: a value x of type t is a 0 kind bit and x - 1, a zero run of c is
// a 1 kind bit and c - 1, each type with its own contexts.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "trevane/statistical_codec.h"

namespace vorl::trevane {

inline constexpr uint16_t FRESH_CONTEXT = 0x0101;

// The probability of a 0 bit in 256ths for a context state.
uint8_t context_probability(uint16_t state);

// The state after coding bit b with it.
inline uint16_t context_update(uint16_t state, bool bit) {
  uint32_t h = state >> 8, l = state & 0xFF;
  if (!bit) {
    if (h < 255) {
      h++;
    } else if (l != 1) {
      h = 129;
      l = (l + 1) >> 1;
    }
  } else {
    if (l < 255) {
      l++;
    } else if (h != 1) {
      l = 129;
      h = (h + 1) >> 1;
    }
  }
  return static_cast<uint16_t>(h << 8 | l);
}

// The boolean writer. Instead of adding a carry into bytes already written,
// it holds back the last byte and the 0xFF bytes after it until it knows
// whether a carry reaches them; the bytes are those of RFC 6386's writer.
class BoolWriter {
 public:
  // Starts the coder, which codes one 0 bit at probability 128.
  explicit BoolWriter(std::vector<uint8_t>& out);

  void put(bool bit, uint8_t probability);
  void put_with(bool bit, uint16_t& context) {
    put(bit, context_probability(context));
    context = context_update(context, bit);
  }
  // Pushes out the bits of low; ends with the last byte that carries a one.
  void flush();

 private:
  void normalise(uint32_t shift);
  void emit(uint32_t shift);

  std::vector<uint8_t>& out_;
  uint32_t low_ = 0;
  uint32_t range_ = 255;
  int32_t count_ = -24;
  uint8_t held_byte_ = 0;
  uint32_t held_count_ = 0;  // the held byte, then held_count_ - 1 bytes 0xFF
};

// The boolean reader. Missing input reads as zeros; it never fails. Input
// whose start bit is a one did not come from BoolWriter (its first byte is
// 0x80 or more): the reader then reads it as all zeros and says so through
// foreign(), since such a value can sit outside the coder's range and turn
// every later bit into a one.
//
// The writer keeps at most 31 bits of its low value unwritten when it codes a
// bit (its count stays in -24..-1, and the bits held are 32 + count), and
// every byte it emits is written in the end. So no bit of BoolWriter's output
// is decided by more than LOOK_AHEAD_BITS bits past the last byte written. A
// reader asked for a bit that needs more than that has run past the end of
// cut or damaged input and says so through overran(): every bit it returns
// from then on is made up, and a caller stops there instead of letting zeros
// drive it for as long as they may.
class BoolReader {
 public:
  static constexpr int32_t LOOK_AHEAD_BITS = 31;

  explicit BoolReader(std::span<const uint8_t> input);    // borrowed bytes
  explicit BoolReader(std::vector<uint8_t>&& input);       // owned bytes
  BoolReader(BoolReader&& o) noexcept;
  BoolReader& operator=(BoolReader&&) = delete;

  bool foreign() const { return foreign_; }
  bool overran() const { return overran_; }

  bool get(uint8_t probability);
  bool get_with(uint16_t& context) {
    const bool bit = get(context_probability(context));
    context = context_update(context, bit);
    return bit;
  }

 private:
  void start();

  std::vector<uint8_t> owned_;
  bool owning_ = false;
  std::span<const uint8_t> input_;
  size_t pos_ = 0;
  uint64_t value_ = 0;
  uint32_t range_ = 255;
  int32_t count_ = 0;
  bool foreign_ = false;
  bool overran_ = false;
};

// The contexts of one value coder: 32 length and 32 mantissa contexts.
struct PredictionCabacContext {
  std::array<uint16_t, 32> length;
  std::array<uint16_t, 32> mantissa;

  PredictionCabacContext() {
    length.fill(FRESH_CONTEXT);
    mantissa.fill(FRESH_CONTEXT);
  }
  void write_exp_encoded(uint32_t value, BoolWriter& writer);
  uint32_t read_exp_value(BoolReader& reader);
};

class PredictionEncoderCabac {
 public:
  // Codes into `out`, which must be empty; nothing reaches it before finish.
  explicit PredictionEncoderCabac(std::vector<uint8_t>& out);
  ~PredictionEncoderCabac();

  // Buffers one correction; type is 0..16.
  void encode_correction(uint8_t type, uint32_t value);
  // Codes the buffered sequence and flushes. Call exactly once.
  void finish();
  // About the fewest bytes finish can write for the corrections so far: their
  // nonzero values coded as finish codes them, without the runs of zeros
  // between them. A value's bits depend on the values of its type before it
  // alone, and the runs only add decisions, so the record grows past this.
  // Each value is coded once over all calls.
  uint64_t coded_at_least();

 private:
  struct Action {
    uint8_t kind;  // 0 a zero run, 1 a value
    uint8_t type;
    uint32_t number;  // run length or value, at least 1
  };
  static constexpr uint32_t NO_SLOT = 0xFFFFFFFF;

  BoolWriter writer_;
  std::vector<Action> actions_;
  std::array<uint32_t, CORRECTION_TYPES> open_slot_;
  std::array<uint8_t, CORRECTION_TYPES> nonzero_{};
  std::array<uint16_t, CORRECTION_TYPES> kind_;
  std::array<PredictionCabacContext, CORRECTION_TYPES> values_;
  std::array<PredictionCabacContext, CORRECTION_TYPES> runs_;

  struct Shadow;
  std::unique_ptr<Shadow> shadow_;  // coded_at_least's own coder, made on its first call
};

class PredictionDecoderCabac {
 public:
  // Reads the 17 header bits at once.
  explicit PredictionDecoderCabac(BoolReader reader);

  // The next value of this type, 0 included. Only a real read leaves the
  // inline part.
  uint32_t decode_correction(uint8_t type) {
    if (type >= CORRECTION_TYPES) type_out_of_range();
    if (!nonzero_[type]) return 0;
    if (pending_[type] != 0) {
      pending_[type]--;
      return 0;
    }
    return decode_correction_slow(type);
  }
  uint32_t decode_correction_slow(uint8_t type);
  // The corrections were not written by PredictionEncoderCabac.
  bool foreign() const { return reader_.foreign(); }
  // The corrections ran out: a value was asked for that their bytes do not
  // decide (see BoolReader).
  bool overran() const { return reader_.overran(); }

 private:
  [[noreturn]] static void type_out_of_range();

  BoolReader reader_;
  std::array<uint32_t, CORRECTION_TYPES> pending_{};
  std::array<uint8_t, CORRECTION_TYPES> nonzero_{};
  std::array<uint16_t, CORRECTION_TYPES> kind_;
  std::array<PredictionCabacContext, CORRECTION_TYPES> values_;
  std::array<PredictionCabacContext, CORRECTION_TYPES> runs_;
};

static_assert(PredictionEncoder<PredictionEncoderCabac>);
static_assert(PredictionDecoder<PredictionDecoderCabac>);

}  // namespace vorl::trevane
