#include "parquet/rle.h"

#include <algorithm>
#include <array>

#include "le.h"
#include "record/varint.h"

namespace vorl::parquet {

namespace {

constexpr uint32_t mask_of(uint32_t w) { return w >= 32 ? 0xFFFFFFFFu : (1u << w) - 1; }

// Walks a section run by run, handing each run to the sink: sink.run(value,
// count) for a repeated run, sink.packed(data, groups) for g bit-packed
// groups (the g * w bytes at data). False on any rule the section breaks.
template <class Sink>
bool rle_walk(std::span<const uint8_t> data, uint32_t w, uint64_t n, Sink& sink) {
  if (data.empty()) return true;
  if (w > 32) return false;
  const size_t value_bytes = (w + 7) / 8;
  size_t pos = 0;
  uint64_t produced = 0;
  while (produced < n) {
    const auto h = get_varint64(data, pos);
    if (!h) return false;
    const uint64_t rem = n - produced;
    const size_t left = data.size() - pos;
    if (*h & 1) {
      const uint64_t g = *h >> 1;
      // A run may pass n only by the padding of its last group: at most 255
      // values more (8g < rem + 256, with rem + 256 kept from wrapping).
      if (*h >= (uint64_t(1) << 62) || (8 * g >= 256 && 8 * g - 256 >= rem)) return false;
      if (w != 0 && g > left / w) return false;  // g * w bytes, compared without multiplying
      sink.packed(data.data() + pos, g);
      pos += g * w;
      produced += 8 * g;
    } else {
      const uint64_t c = *h >> 1;
      if (value_bytes > left || (c > 8 && c - 8 > rem)) return false;
      const uint32_t value = uint32_t(load_le(data.data() + pos, value_bytes));
      pos += value_bytes;
      sink.run(value, c);
      produced += c;
    }
    if (pos == data.size()) return true;
  }
  return false;  // n values reached with input left over
}

// Calls f(value) for each of the 8g values of g bit-packed groups.
template <class F>
void unpack(const uint8_t* p, uint64_t groups, uint32_t w, F&& f) {
  const uint32_t mask = mask_of(w);
  uint64_t acc = 0;
  uint32_t bits = 0;
  for (uint64_t k = 0; k < groups * 8; k++) {
    while (bits < w) {
      acc |= uint64_t(*p++) << bits;
      bits += 8;
    }
    f(uint32_t(acc) & mask);
    acc >>= w;
    bits -= w;
  }
}

struct ListSink {
  uint32_t w;
  std::vector<uint32_t>& out;
  void run(uint32_t value, uint64_t count) { out.insert(out.end(), count, value); }
  void packed(const uint8_t* p, uint64_t groups) {
    unpack(p, groups, w, [&](uint32_t v) { out.push_back(v); });
  }
};

// Writes the first n values into byte planes and counts every value the
// section holds past them.
struct PlaneSink {
  uint32_t w;
  uint8_t* planes;
  uint64_t n;
  size_t width;
  uint64_t at = 0;  // values the section held so far
  void put(uint32_t v) {
    for (size_t k = 0; k < width; ++k) planes[k * n + at] = uint8_t(v >> (8 * k));
    ++at;
  }
  void run(uint32_t value, uint64_t count) {
    const uint64_t k = at < n ? std::min(count, n - at) : 0;
    for (size_t p = 0; p < width && k != 0; ++p) std::fill_n(planes + p * n + at, k, uint8_t(value >> (8 * p)));
    at += count;
  }
  void packed(const uint8_t* p, uint64_t groups) {
    const uint64_t k = at < n ? std::min(groups, (n - at + 7) / 8) : 0;
    unpack(p, k, w, [&](uint32_t v) {
      if (at < n) {
        put(v);
      } else {
        ++at;
      }
    });
    at += 8 * (groups - k);
  }
};

struct CountSink {
  uint32_t w;
  uint64_t limit;  // values still to look at
  uint32_t target;
  uint64_t equal = 0;
  void run(uint32_t value, uint64_t count) {
    const uint64_t k = std::min(count, limit);
    if (value == target) equal += k;
    limit -= k;
  }
  void packed(const uint8_t* p, uint64_t groups) {
    if (limit == 0) return;
    const uint64_t k = std::min(groups, (limit + 7) / 8);
    unpack(p, k, w, [&](uint32_t v) {
      if (limit == 0) return;
      limit--;
      equal += v == target;
    });
  }
};

}  // namespace

std::optional<std::vector<uint32_t>> rle_decode(std::span<const uint8_t> data, uint32_t w, uint64_t n) {
  std::vector<uint32_t> out;
  ListSink sink{w, out};
  if (!rle_walk(data, w, n, sink)) return std::nullopt;
  return out;
}

bool rle_decode_planes(std::span<const uint8_t> data, uint32_t w, uint64_t n, std::span<uint8_t> planes,
                       size_t width) {
  if (width == 0 || n > planes.size() / width) return false;
  PlaneSink sink{w, planes.data(), n, width};
  return rle_walk(data, w, n, sink) && sink.at >= n;
}

std::optional<uint64_t> rle_count(std::span<const uint8_t> data, uint32_t w, uint64_t n, uint64_t limit,
                                  uint32_t target) {
  CountSink sink{w, limit, target};
  if (!rle_walk(data, w, n, sink)) return std::nullopt;
  return sink.equal;
}

void Bits::put(uint32_t value, uint32_t w) {
  acc_ |= uint64_t(value & mask_of(w)) << pending_;
  pending_ += w;
  while (pending_ >= 8) {
    out_.push_back(uint8_t(acc_));
    acc_ >>= 8;
    pending_ -= 8;
  }
}

void Bits::flush() {
  if (pending_ > 0) out_.push_back(uint8_t(acc_));
  acc_ = 0;
  pending_ = 0;
}

void Bits::repeated(uint64_t count, uint32_t value, uint32_t w) {
  record::put_varint(out_, count * 2);
  append_le(out_, value, (w + 7) / 8);
}

namespace {

std::vector<uint8_t> reserved_output(size_t n, uint32_t w) {
  std::vector<uint8_t> out;
  out.reserve(n * w / 8 + 16);
  return out;
}

// The writers read their values through a source with size() and
// operator[]: a list of values, or byte planes read in place.
template <class V>
std::vector<uint8_t> encode_standard(const V& values, uint32_t w) {
  std::vector<uint8_t> out = reserved_output(values.size(), w);
  Bits bits(out);
  uint32_t v = 0;
  uint64_t r = 0;
  std::array<uint32_t, 8> buf{};
  size_t nb = 0;
  bool open = false;   // a literal run has its header byte reserved
  size_t header = 0;   // where
  uint64_t lit = 0;    // literal values in the open run

  const auto pack_buffer = [&] {
    if (!open) {
      bits.flush();
      header = out.size();
      out.push_back(0);
      open = true;
    }
    for (size_t i = 0; i < nb; i++) bits.put(buf[i], w);
    nb = 0;
  };
  const auto close_literal = [&] {
    out[header] = uint8_t((lit / 8) << 1 | 1);
    open = false;
    lit = 0;
  };

  for (size_t i = 0, n = values.size(); i < n; ++i) {
    const uint32_t x = values[i];
    if (x == v) {
      if (++r > 8) continue;  // inside a repeated run: not buffered
    } else {
      if (r >= 8) bits.repeated(r, v, w);
      r = 1;
      v = x;
    }
    buf[nb++] = x;
    if (nb < 8) continue;
    if (r >= 8) {
      // The 8 are all v: they join the repeated run.
      nb = 0;
      if (lit != 0) close_literal();
    } else {
      pack_buffer();
      lit += 8;
      if (lit >= 504) close_literal();
      r = 0;
    }
  }

  if (lit > 0 || r > 0 || nb > 0) {
    const bool all_repeat = lit == 0 && (r == nb || nb == 0);
    if (r > 0 && all_repeat) {
      bits.repeated(r, v, w);
    } else {
      if (nb != 0)
        while (nb < 8) buf[nb++] = 0;
      lit += nb;
      pack_buffer();
      close_literal();
    }
  }
  bits.flush();
  return out;
}

template <class V>
std::vector<uint8_t> encode_polars(const V& values, uint32_t w) {
  constexpr size_t MAX_LITERAL = 8192;
  std::vector<uint8_t> out = reserved_output(values.size(), w);
  Bits bits(out);
  std::vector<uint32_t> pending;
  pending.reserve(MAX_LITERAL);

  const auto write_literal = [&] {
    const size_t k = pending.size();
    record::put_varint(out, uint64_t((k + 7) / 8) << 1 | 1);
    // Staged 32 at a time: a last group that the values do not fill is
    // completed with what the previous slice left in the staging array.
    std::array<uint32_t, 32> staging{};
    for (size_t off = 0; off < k; off += 32) {
      const size_t len = std::min<size_t>(32, k - off);
      std::copy_n(pending.begin() + off, len, staging.begin());
      const size_t packed = (len + 7) / 8 * 8;
      for (size_t i = 0; i < packed; i++) bits.put(staging[i], w);
    }
    pending.clear();
  };
  const auto add = [&](uint32_t x) {
    if (pending.size() == MAX_LITERAL) write_literal();
    pending.push_back(x);
  };

  for (size_t i = 0; i < values.size();) {
    const uint32_t v = values[i];
    size_t m = 1;
    while (i + m < values.size() && values[i + m] == v) m++;
    i += m;
    const size_t p = (8 - pending.size() % 8) % 8;
    if (m >= p + 9) {
      for (size_t k = 0; k < p; k++) add(v);
      if (!pending.empty()) write_literal();
      bits.repeated(m - p, v, w);
    } else {
      for (size_t k = 0; k < m; k++) add(v);
    }
  }
  if (!pending.empty()) write_literal();
  return out;
}

template <class V>
std::vector<uint8_t> encode_duckdb(const V& values, uint32_t w) {
  std::vector<uint8_t> out = reserved_output(values.size(), w);
  Bits bits(out);
  std::array<uint32_t, 256> slots{};  // kept from block to block
  size_t f = 0;
  uint32_t v = 0;
  uint64_t r = 0;

  const auto write_block = [&] {
    out.push_back(0x41);  // 32 groups, bit-packed
    for (const uint32_t s : slots) bits.put(s, w);
    f = 0;
  };

  for (size_t i = 0, n = values.size(); i < n; ++i) {
    const uint32_t x = values[i];
    if (f != 0) {
      slots[f++] = x;
      if (f == slots.size()) write_block();
    } else if (r == 0) {
      v = x;
      r = 1;
    } else if (x == v) {
      r++;
    } else if (r >= 4) {
      bits.repeated(r, v, w);
      v = x;
      r = 1;
    } else {
      for (uint64_t k = 0; k < r; k++) slots[f++] = v;
      slots[f++] = x;
      r = 0;
    }
  }
  if (r > 0) {
    bits.repeated(r, v, w);
  } else if (f > 0) {
    write_block();
  }
  return out;
}

}  // namespace

std::vector<uint8_t> rle_encode(std::span<const uint32_t> values, uint32_t w) { return encode_standard(values, w); }
std::vector<uint8_t> rle_encode_polars(std::span<const uint32_t> values, uint32_t w) {
  return encode_polars(values, w);
}
std::vector<uint8_t> rle_encode_duckdb(std::span<const uint32_t> values, uint32_t w) {
  return encode_duckdb(values, w);
}

std::vector<uint8_t> rle_encode_planes(const PlaneValues& values, uint32_t w, unsigned writer) {
  switch (writer) {
    case 0: return encode_standard(values, w);
    case 1: return encode_polars(values, w);
    default: return encode_duckdb(values, w);
  }
}

}  // namespace vorl::parquet
