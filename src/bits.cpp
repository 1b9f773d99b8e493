/*
 * Cuts a sub-stream area into views that point into the caller's bytes, and sizes and trims the
 * vector behind the bit writer. Sizes that do not fit come back as nullopt, while missing padding
 * in split_compact or check_padding is fatal. Nothing else may resize the writer's vector between
 * construction and finish().
 */
#include "bits.h"

#include "format.h"
#include "le.h"
#include "record/varint.h"

namespace vorl::bits {

void check_padding(const Stream& s) {
  if (s.readable < 8) fatal("stream shorter than its padding");
  if (s.readable - s.size < 8 || s.readable < s.size) fatal("stream without its padding");
}

std::optional<std::array<Stream, STREAMS>> Stream::split(const uint8_t* area, size_t area_len) {
  constexpr size_t TABLE = 21;
  if (area_len < TABLE + 8) return std::nullopt;
  const size_t data_end = area_len - 8;  // the last 8 bytes are shared padding
  std::array<Stream, STREAMS> out{};
  size_t pos = TABLE;
  for (size_t j = 0; j + 1 < STREAMS; ++j) {
    const uint8_t* t = area + 3 * j;
    const size_t size = load_le(t, 3);
    // pos never passes data_end, so the subtraction cannot wrap; at the minimum area of 29 bytes
    // both are 21 and only zero sizes pass.
    if (size > data_end - pos) return std::nullopt;
    out[j] = Stream{area + pos, area_len - pos, size};
    pos += size;
  }
  out[STREAMS - 1] = Stream{area + pos, area_len - pos, data_end - pos};
  return out;
}

std::optional<std::array<Stream, STREAMS>> Stream::split_compact(const uint8_t* area, size_t area_len,
                                                                 size_t readable, bool single) {
  if (readable < area_len || readable - area_len < 8) fatal("stream without its padding");
  std::array<Stream, STREAMS> out{};
  if (single) {
    out[0] = Stream{area, readable, area_len};
    return out;
  }
  std::span<const uint8_t> table(area, area_len);
  size_t pos = 0;
  uint32_t sizes[STREAMS - 1];
  for (size_t j = 0; j + 1 < STREAMS; ++j) {
    auto v = get_varint32(table, pos);
    if (!v) return std::nullopt;
    sizes[j] = *v;
  }
  // Stream 0 starts where the table ends, so every size is parsed before the first view is made.
  for (size_t j = 0; j + 1 < STREAMS; ++j) {
    if (sizes[j] > area_len - pos) return std::nullopt;
    out[j] = Stream{area + pos, readable - pos, sizes[j]};
    pos += sizes[j];
  }
  out[STREAMS - 1] = Stream{area + pos, readable - pos, area_len - pos};
  return out;
}

Writer::Writer(std::vector<uint8_t>& out, size_t capacity_bits) : out_(out), begin_(out.size()), pos_(out.size()) {
  out_.resize(begin_ + capacity_bits / 8 + 16);
}

// The added 16 makes one call enough for an 8-byte store, even from an empty vector.
void Writer::grow() { out_.resize(out_.size() * 2 + 16); }

size_t Writer::finish() {
  if (pos_ + 8 > out_.size()) grow();
  store_le64(out_.data() + pos_, acc_);
  // Eight bytes were stored but only the used ones count: 13 pending bits advance pos_ by 2.
  pos_ += (fill_ + 7) / 8;
  acc_ = 0;
  fill_ = 0;
  out_.resize(pos_);
  return pos_ - begin_;
}

}  // namespace vorl::bits
