/*
 * Codes numbers as adaptive yes/no decisions in a byte stream and reads them back. The encoder
 * buffers corrections as actions; finish() turns them into kind bits and numbers, which the writer
 * narrows into its range. The decoder repeats the same decisions through get(), updating its
 * contexts in step, so it must be asked for the same types in the same order as the encoder was. A
 * shadow coder measures the size while corrections are still being gathered.
 */
#include "trevane/cabac_codec.h"

#include <algorithm>

#include "error.h"

namespace vorl::trevane {

namespace {

struct ProbabilityTable {
  std::array<uint8_t, 65536> p;
  ProbabilityTable() {
    for (uint32_t s = 0; s < 65536; ++s) {
      const uint32_t h = s >> 8, l = s & 0xFF;
      if (l == 0) {
        p[s] = 1;  // never used: a reachable state has both counts above 0
        continue;
      }
      // With l at least 1 the quotient stays at or below 255 and fits the byte: counts (1, 1) give
      // 128, (3, 1) give 192 and (255, 1) give 255.
      p[s] = static_cast<uint8_t>(std::clamp<uint32_t>(256 * h / (h + l), 1, 255));
    }
  }
};

const ProbabilityTable& probabilities() {
  static const ProbabilityTable table;
  return table;
}

// Leading zero bits of a range 1..255 taken as an 8-bit number.
inline uint32_t norm_shift(uint32_t range) { return static_cast<uint32_t>(__builtin_clz(range)) - 24; }

}  // namespace

uint8_t context_probability(uint16_t state) { return probabilities().p[state]; }

// ---- writer

BoolWriter::BoolWriter(std::vector<uint8_t>& out) : out_(out) {
  put(false, 128);  // the start bit
}

// Takes the next finished byte out of low_. normalise() has already added shift to count_, so
// offset is the part of the shift that completes the byte: an old count_ of -3 and a shift of 5
// give count_ 2 and offset 3. The caller then applies the 2 left over.
void BoolWriter::emit(uint32_t shift) {
  const int32_t offset = static_cast<int32_t>(shift) - count_;
  const uint32_t v = low_ >> (24 - offset);
  const bool carry = (v >> 8) & 1;
  const uint8_t c = static_cast<uint8_t>(v);
  // A carry ripples through the whole held run: 0x12 0xFF 0xFF goes out as 0x13 0x00 0x00.
  if (carry && held_count_ != 0) {
    out_.push_back(static_cast<uint8_t>(held_byte_ + 1));
    out_.insert(out_.end(), held_count_ - 1, uint8_t{0x00});
    held_count_ = 0;
  }
  // A 0xFF would pass a later carry on, so it only lengthens the run. Another byte value would
  // absorb the carry, so the older run can go out unchanged.
  if (c == 0xFF) {
    held_count_ += 1;
  } else {
    if (held_count_ != 0) {
      out_.push_back(held_byte_);
      out_.insert(out_.end(), held_count_ - 1, uint8_t{0xFF});
    }
    held_byte_ = c;
    held_count_ = 1;
  }
  // The mask drops the byte and the carry just taken, so neither is counted again at the next
  // emit.
  low_ = (low_ << offset) & 0xFFFFFF;
}

void BoolWriter::normalise(uint32_t shift) {
  count_ += static_cast<int32_t>(shift);
  uint32_t s = shift;
  if (count_ >= 0) {
    emit(shift);
    s = static_cast<uint32_t>(count_);
    count_ -= 8;
  }
  low_ <<= s;
  range_ <<= shift;
}

void BoolWriter::put(bool bit, uint8_t probability) {
  // For a range_ of 128..255 split lies in 1..range_ - 1, so neither bit value is left with an
  // empty share. BoolReader::get must compute the same split, or the two sides drift apart.
  const uint32_t split = 1 + (((range_ - 1) * probability) >> 8);
  if (bit) {
    low_ += split;
    range_ -= split;
  } else {
    range_ = split;
  }
  normalise(norm_shift(range_));
}

void BoolWriter::flush() {
  // No decisions are coded here; halving range_ only forces shifts until low_ has drained. A pass
  // may shift by 0: a range_ of 255 becomes 128, and the next pass makes it 65, which shifts by 1.
  while (low_ != 0) {
    range_ = (range_ >> 1) + 1;
    normalise(norm_shift(range_));
  }
  if (held_count_ != 0) {
    out_.push_back(held_byte_);
    out_.insert(out_.end(), held_count_ - 1, uint8_t{0xFF});
    held_count_ = 0;
  }
}

// ---- reader

BoolReader::BoolReader(std::span<const uint8_t> input) : input_(input) { start(); }

// input_ views owned_, which works because owned_ is declared, and so built, first.
BoolReader::BoolReader(std::vector<uint8_t>&& input) : owned_(std::move(input)), owning_(true), input_(owned_) {
  start();
}

// An owning reader has to view its own vector after the move. A borrowing one keeps the caller's
// span, whose bytes must outlive it.
BoolReader::BoolReader(BoolReader&& o) noexcept
    : owned_(std::move(o.owned_)),
      owning_(o.owning_),
      input_(o.owning_ ? std::span<const uint8_t>(owned_) : o.input_),
      pos_(o.pos_),
      value_(o.value_),
      range_(o.range_),
      count_(o.count_),
      foreign_(o.foreign_),
      overran_(o.overran_) {}

void BoolReader::start() {
  const size_t n = std::min<size_t>(8, input_.size());
  value_ = 0;
  for (size_t i = 0; i < n; ++i) value_ |= uint64_t{input_[i]} << (56 - 8 * i);
  pos_ = n;
  // count_ is the number of loaded bits beyond the 8 that a decision compares: 56 after eight
  // bytes, -8 for empty input.
  count_ = static_cast<int32_t>(8 * n) - 8;
  range_ = 255;
  if (get(128)) {  // the start bit, always a zero from the writer
    foreign_ = true;
    pos_ = input_.size();
    value_ = 0;
  }
}

bool BoolReader::get(uint8_t probability) {
  if (count_ < 0) {
    if (pos_ < input_.size()) {
      // value_ holds count_ + 8 unread bits at its top, so the next byte belongs at shift 64 -
      // (count_ + 8) - 8. With count_ at -1 that is 49, and the loop can load seven bytes, down to
      // shift 1.
      int32_t s = 48 - count_;
      while (pos_ < input_.size()) {
        value_ |= uint64_t{input_[pos_++]} << s;
        count_ += 8;
        if (s < 8) break;
        s -= 8;
      }
    } else if (count_ < -LOOK_AHEAD_BITS) {
      // The bit needs -count_ bits past the end of the input.
      overran_ = true;
    }
  }
  const uint32_t split = 1 + (((range_ - 1) * probability) >> 8);
  const uint64_t big = uint64_t{split} << 56;
  bool bit;
  if (value_ >= big) {
    bit = true;
    value_ -= big;
    range_ -= split;
  } else {
    bit = false;
    range_ = split;
  }
  const uint32_t shift = norm_shift(range_);
  value_ <<= shift;
  range_ <<= shift;
  count_ -= static_cast<int32_t>(shift);
  return bit;
}

// ---- values

void PredictionCabacContext::write_exp_encoded(uint32_t value, BoolWriter& writer) {
  // Zero is split off because __builtin_clz(0) is undefined; it sends just the closing 0 bit. A
  // value of 5 has n = 3 and sends 1 1 1 0, then 0 and 1.
  const uint32_t n = value == 0 ? 0 : 32 - static_cast<uint32_t>(__builtin_clz(value));
  for (uint32_t i = 0; i < n; ++i) writer.put_with(true, length[std::min<uint32_t>(i, 31)]);
  writer.put_with(false, length[std::min<uint32_t>(n, 31)]);
  for (int32_t k = static_cast<int32_t>(n) - 2; k >= 0; --k)
    writer.put_with((value >> k) & 1, mantissa[std::min<int32_t>(k, 31)]);
}

uint32_t PredictionCabacContext::read_exp_value(BoolReader& reader) {
  uint64_t n = 0;
  while (reader.get_with(length[std::min<uint64_t>(n, 31)])) ++n;
  if (n == 0) return 0;
  // A writer never sends more than 32 length bits; from corrupt data the
  // result keeps its low 32 bits, with the leading one at (n - 1) mod 32.
  uint32_t value = uint32_t{1} << ((n - 1) & 31);
  // Bits at k of 32 and above are dropped but still read, so the reader and its contexts move past
  // them.
  for (uint64_t k = n - 1; k-- > 0;) {
    const bool bit = reader.get_with(mantissa[std::min<uint64_t>(k, 31)]);
    if (bit && k < 32) value |= uint32_t{1} << k;
  }
  return value;
}

// ---- corrections

struct PredictionEncoderCabac::Shadow {
  // Must stay declared before writer, which keeps a reference to it.
  std::vector<uint8_t> out;
  BoolWriter writer{out};
  std::array<uint16_t, CORRECTION_TYPES> kind;
  std::array<PredictionCabacContext, CORRECTION_TYPES> values;
  size_t next = 0;     // the first action not looked at
  uint64_t bytes = 0;  // written and let go
  Shadow() { kind.fill(FRESH_CONTEXT); }
};

// Defined here because unique_ptr needs the complete Shadow to destroy it.
PredictionEncoderCabac::~PredictionEncoderCabac() = default;

uint64_t PredictionEncoderCabac::coded_at_least() {
  if (!shadow_) shadow_ = std::make_unique<Shadow>();
  Shadow& s = *shadow_;
  // A value's action does not change once pushed, so one look is enough. A run may still grow
  // after next has passed it, but runs are not counted.
  for (; s.next < actions_.size(); ++s.next) {
    const Action& a = actions_[s.next];
    if (a.kind != 1) continue;
    s.writer.put_with(false, s.kind[a.type]);
    s.values[a.type].write_exp_encoded(a.number - 1, s.writer);
  }
  // The writer only appends: what it wrote is counted and let go.
  s.bytes += s.out.size();
  s.out.clear();
  return s.bytes;
}

PredictionEncoderCabac::PredictionEncoderCabac(std::vector<uint8_t>& out) : writer_(out) {
  open_slot_.fill(NO_SLOT);
  kind_.fill(FRESH_CONTEXT);
}

void PredictionEncoderCabac::encode_correction(uint8_t type, uint32_t value) {
  if (type >= CORRECTION_TYPES) fatal("correction coder: correction type above 16");
  if (value != 0) {
    open_slot_[type] = static_cast<uint32_t>(actions_.size());
    actions_.push_back({1, type, value});
    nonzero_[type] = 1;
    return;
  }
  // The slot is the type's latest action, so a zero joins its run even when other types came
  // between. Two zeros of type 2, a 5 of type 3 and another zero of type 2 leave a run of 3, then
  // the 5.
  const uint32_t slot = open_slot_[type];
  if (slot != NO_SLOT && actions_[slot].kind == 0) {
    actions_[slot].number++;
  } else {
    open_slot_[type] = static_cast<uint32_t>(actions_.size());
    actions_.push_back({0, type, 1});
  }
}

void PredictionEncoderCabac::finish() {
  uint16_t header = FRESH_CONTEXT;
  // The flags share one context and come first, since the decoder needs them to know which types
  // have anything to read.
  for (uint32_t t = 0; t < CORRECTION_TYPES; ++t) writer_.put_with(nonzero_[t] != 0, header);
  for (const Action& a : actions_) {
    if (a.kind == 1) {
      writer_.put_with(false, kind_[a.type]);
      values_[a.type].write_exp_encoded(a.number - 1, writer_);
    } else if (nonzero_[a.type]) {
      writer_.put_with(true, kind_[a.type]);
      runs_[a.type].write_exp_encoded(a.number - 1, writer_);
    }
  }
  writer_.flush();
}

PredictionDecoderCabac::PredictionDecoderCabac(BoolReader reader) : reader_(std::move(reader)) {
  kind_.fill(FRESH_CONTEXT);
  uint16_t header = FRESH_CONTEXT;
  for (uint32_t t = 0; t < CORRECTION_TYPES; ++t) nonzero_[t] = reader_.get_with(header) ? 1 : 0;
}

void PredictionDecoderCabac::type_out_of_range() { fatal("correction coder: correction type above 16"); }

uint32_t PredictionDecoderCabac::decode_correction_slow(uint8_t type) {
  if (reader_.get_with(kind_[type])) {
    // The run was coded as its length less one, and this call returns its first zero: a run of 3
    // leaves 2 in pending_.
    pending_[type] = runs_[type].read_exp_value(reader_);
    return 0;
  }
  return values_[type].read_exp_value(reader_) + 1;
}

}  // namespace vorl::trevane
