// The residual coder (see coder.h).
#include "reflate/coder.h"

#include <algorithm>
#include <bit>

#include "error.h"

namespace vorl::reflate::coder {

namespace {

// The split point of [low, high] for a model: the probability is clamped to
// 32 .. 65504 for the split only, so that both halves stay non-empty.
inline uint32_t split(uint32_t low, uint32_t high, uint16_t probability) {
  const uint32_t p = std::clamp<uint32_t>(probability, 32, 65504);
  return low + ((high - low) >> 16) * p;
}

// The adaptation: the shift grows with the updates seen, from 1 to 7.
inline void update(Bit& m, unsigned bit) {
  const unsigned r = std::min<unsigned>(m.count, 6) + 1;
  if (bit) m.probability = static_cast<uint16_t>(m.probability + ((65535u - m.probability) >> r));
  else m.probability = static_cast<uint16_t>(m.probability - (m.probability >> r));
  m.count = static_cast<uint8_t>(std::min<unsigned>(m.count + 1, 7));
}

inline Bit& node_at(std::span<Bit> models, uint32_t node) {
  if (node >= models.size()) fatal("reflate: tree node outside its model");
  return models[node];
}

}  // namespace

void Encoder::bit(Bit& model, unsigned bit) {
  const uint32_t s = split(low_, high_, model.probability);
  if (bit) high_ = s;
  else low_ = s + 1;
  update(model, bit);
  while ((low_ ^ high_) < (1u << 24)) {
    out_.push_back(static_cast<uint8_t>(high_ >> 24));
    low_ <<= 8;
    high_ = (high_ << 8) | 255;
  }
}

void Encoder::tree(std::span<Bit> models, unsigned n, uint32_t value) {
  uint32_t node = 1;
  for (unsigned i = n; i-- > 0;) {
    const unsigned b = (value >> i) & 1;
    bit(node_at(models, node), b);
    node = 2 * node + b;
  }
}

void Encoder::count(CountModel& models, uint32_t value) {
  if (value >= (1u << 31)) fatal("reflate: count of 2^31 or more");
  const unsigned len = static_cast<unsigned>(std::bit_width(value));
  for (unsigned i = 0; i < len; ++i) bit(models[i], 1);
  bit(models[len], 0);
  for (unsigned i = len >= 2 ? len - 1 : 0; i-- > 0;) bit(models[32 + i], (value >> i) & 1);
}

std::vector<uint8_t> Encoder::finish() && {
  for (unsigned k = 1; k <= 3; ++k) {
    const uint32_t v = high_ & ~((uint32_t{1} << (32 - 8 * k)) - 1);
    if (v >= low_) {
      for (unsigned i = 0; i < k; ++i) out_.push_back(static_cast<uint8_t>(v >> (24 - 8 * i)));
      return std::move(out_);
    }
  }
  for (unsigned i = 0; i < 4; ++i) out_.push_back(static_cast<uint8_t>(high_ >> (24 - 8 * i)));
  return std::move(out_);
}

Decoder::Decoder(std::span<const uint8_t> residual) : in_(residual) {
  for (int i = 0; i < 4; ++i) shift();
}

Decoder::Decoder(const ByteFeed& feed) : feed_(&feed) {
  for (int i = 0; i < 4; ++i) shift();
}

// Past the bytes at hand (code_ already shifted): for a followed feed, an
// unknown byte, filled in when published; past the end, a zero. A byte still
// unknown as it leaves the window decided no bit (with no byte of the window
// known, bit_unknown waits before deciding), so it is no longer needed.
void Decoder::beyond() {
  ++pos_;
  if (!feed_) return;
  if (unknown_ < 4) ++unknown_;
  fill(false);
}

void Decoder::fill(bool wait) {
  while (unknown_ > 0) {
    const size_t i = pos_ - unknown_;
    bool ended = false;
    in_ = wait ? feed_->wait_for(i) : feed_->published(ended);
    if (i < in_.size()) {
      code_ |= uint32_t{in_[i]} << (8 * (unknown_ - 1));
    } else if (!wait && !ended) {
      return;
    }
    // Known now: published, or past the end of an ended feed (a zero, as
    // the plain decoder reads it).
    --unknown_;
    if (wait) return;
  }
}

bool Decoder::overran_when_checked() {
  if (feed_ && checked_ > in_.size() + LOOK_AHEAD) {
    // Only bytes still to come can tell: the stream's end decides.
    std::span<const uint8_t> whole;
    feed_->wait_end(whole);
    in_ = whole;
  }
  return checked_ > in_.size() + LOOK_AHEAD;
}

unsigned Decoder::bit_unknown(uint32_t s) {
  fill(false);
  if (unknown_ == 4) fill(true);
  while (unknown_ > 0) {
    const uint32_t lowest = code_, highest = code_ | ((uint32_t{1} << (8 * unknown_)) - 1);
    if (highest <= s) return 1;
    if (lowest > s) return 0;
    fill(true);
  }
  return code_ <= s;
}

unsigned Decoder::bit(Bit& model) {
  const uint32_t s = split(low_, high_, model.probability);
  const unsigned b = unknown_ == 0 ? code_ <= s : bit_unknown(s);
  if (b) high_ = s;
  else low_ = s + 1;
  update(model, b);
  while ((low_ ^ high_) < (1u << 24)) {
    low_ <<= 8;
    high_ = (high_ << 8) | 255;
    shift();
  }
  return b;
}

uint32_t Decoder::tree(std::span<Bit> models, unsigned n) {
  uint32_t node = 1;
  for (unsigned i = 0; i < n; ++i) node = 2 * node + bit(node_at(models, node));
  return node - (uint32_t{1} << n);
}

uint32_t Decoder::count(CountModel& models) {
  unsigned len = 0;
  while (len < 32 && bit(models[len])) ++len;
  if (len <= 1) return len;
  uint32_t v = uint32_t{1} << (len - 1);
  for (unsigned i = len - 1; i-- > 0;) v |= uint32_t{bit(models[32 + i])} << i;
  return v;
}

}  // namespace vorl::reflate::coder
