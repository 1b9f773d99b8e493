// Hand-made deflate streams that no encoder's match finder would choose: one
// dynamic block of literals from a two-letter alphabet, then n matches of 3
// bytes at distances drawn from 1..max_distance. Their plain data is ordinary
// two-letter text, but every match is far shorter than the longest one at
// hand, so a re-creator that models an encoder mispredicts nearly every
// token while its hash chains grow as long as the window allows. Used by the
// tests that count what the re-creators search and by bench/crafted_gzip.
// Self-contained (no zlib) so that a benchmark can make large ones.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

namespace vorl::test::crafted {

class BitWriter {
 public:
  void put(uint32_t value, unsigned bits) {
    acc_ |= uint64_t{value} << n_;
    n_ += bits;
    while (n_ >= 8) {
      out.push_back(static_cast<uint8_t>(acc_));
      acc_ >>= 8;
      n_ -= 8;
    }
  }
  // A Huffman code, its first bit the code's most significant.
  void put_code(uint32_t code, unsigned len) {
    uint32_t r = 0;
    for (unsigned i = 0; i < len; ++i) r |= ((code >> i) & 1) << (len - 1 - i);
    put(r, len);
  }
  std::vector<uint8_t> finish() {
    if (n_ > 0) out.push_back(static_cast<uint8_t>(acc_));
    acc_ = 0;
    n_ = 0;
    return std::move(out);
  }
  std::vector<uint8_t> out;

 private:
  uint64_t acc_ = 0;
  unsigned n_ = 0;
};

// Lengths of a complete prefix code over k symbols (every length within one
// of log2 k); one symbol takes length 1.
inline std::vector<uint8_t> complete_lengths(size_t k) {
  if (k <= 1) return std::vector<uint8_t>(k, 1);
  unsigned l = 0;
  while ((size_t{1} << l) < k) ++l;
  const size_t shorter = (size_t{1} << l) - k;
  std::vector<uint8_t> lens(k, static_cast<uint8_t>(l));
  for (size_t i = 0; i < shorter; ++i) lens[i] = static_cast<uint8_t>(l - 1);
  return lens;
}

// Canonical codes for the lengths (0: unused).
inline std::vector<uint32_t> canonical(const std::vector<uint8_t>& lens) {
  std::array<uint32_t, 17> count{}, next{};
  for (uint8_t l : lens) count[l]++;
  count[0] = 0;
  uint32_t code = 0;
  for (unsigned b = 1; b <= 16; ++b) {
    code = (code + count[b - 1]) << 1;
    next[b] = code;
  }
  std::vector<uint32_t> codes(lens.size());
  for (size_t i = 0; i < lens.size(); ++i)
    if (lens[i]) codes[i] = next[lens[i]]++;
  return codes;
}

inline unsigned distance_code(uint32_t d, uint32_t& extra, unsigned& extra_bits) {
  if (d <= 4) {
    extra = 0;
    extra_bits = 0;
    return d - 1;
  }
  unsigned top = 31 - static_cast<unsigned>(__builtin_clz(d - 1));  // highest bit of d - 1
  extra_bits = top - 1;
  const unsigned second = ((d - 1) >> extra_bits) & 1;
  extra = (d - 1) & ((1u << extra_bits) - 1);
  return 2 * top + second;
}

struct Stream {
  std::vector<uint8_t> deflate;  // raw deflate
  std::vector<uint8_t> plain;
};

// One final dynamic block: `prefix` literals 'a'/'b', then `matches` matches
// of length 3, each at a distance drawn from 1..min(max_distance, position)
// (max_distance at most 32768).
inline Stream matches(uint64_t matches, uint32_t max_distance, uint32_t prefix, uint64_t seed = 1) {
  uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  if (prefix == 0) prefix = 1;
  uint32_t dummy_extra;
  unsigned dummy_bits;
  const unsigned dcodes = distance_code(max_distance, dummy_extra, dummy_bits) + 1;
  // Literal/length code: length 3 (symbol 257) in one bit, end of block in
  // two, 'a' and 'b' in three.
  std::vector<uint8_t> ll(258, 0);
  ll[257] = 1;
  ll[256] = 2;
  ll['a'] = ll['b'] = 3;
  std::vector<uint8_t> dl = complete_lengths(std::max(dcodes, 2u));
  const std::vector<uint32_t> llc = canonical(ll), dc = canonical(dl);

  Stream s;
  s.plain.reserve(prefix + 3 * matches);
  BitWriter w;
  w.out.reserve(static_cast<size_t>(prefix / 4 + matches * (2 + dl.back() + dcodes) / 8 + 256));
  w.put(1, 1);  // final
  w.put(2, 2);  // dynamic
  w.put(258 - 257, 5);
  w.put(static_cast<uint32_t>(dl.size() - 1), 5);
  w.put(19 - 4, 4);
  // Code length code: symbols 0..15 at length 4 each; 16, 17, 18 unused.
  static constexpr uint8_t ORDER[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
  for (uint8_t sym : ORDER) w.put(sym <= 15 ? 4 : 0, 3);
  for (uint8_t l : ll) w.put_code(l, 4);  // code of symbol l is l itself
  for (uint8_t l : dl) w.put_code(l, 4);
  for (uint32_t i = 0; i < prefix; ++i) {
    const uint8_t c = (next() & 1) ? 'b' : 'a';
    s.plain.push_back(c);
    w.put_code(llc[c], ll[c]);
  }
  for (uint64_t m = 0; m < matches; ++m) {
    const uint64_t pos = s.plain.size();
    const uint32_t most = static_cast<uint32_t>(std::min<uint64_t>(max_distance, pos));
    const uint32_t d = 1 + static_cast<uint32_t>(next() % most);
    uint32_t extra;
    unsigned bits;
    const unsigned code = distance_code(d, extra, bits);
    w.put_code(llc[257], 1);
    w.put_code(dc[code], dl[code]);
    if (bits) w.put(extra, bits);
    for (int k = 0; k < 3; ++k) s.plain.push_back(s.plain[pos - d + k]);
  }
  w.put_code(llc[256], 2);
  s.deflate = w.finish();
  return s;
}

inline uint32_t crc32(const std::vector<uint8_t>& data) {
  static const auto table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  uint32_t c = 0xFFFFFFFFu;
  for (uint8_t b : data) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

// The stream as a gzip file.
inline std::vector<uint8_t> gzip(const Stream& s) {
  std::vector<uint8_t> out(10 + s.deflate.size());
  static constexpr uint8_t HEADER[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3};
  std::copy(HEADER, HEADER + 10, out.begin());
  std::copy(s.deflate.begin(), s.deflate.end(), out.begin() + 10);
  const uint32_t crc = crc32(s.plain), len = static_cast<uint32_t>(s.plain.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(crc >> (8 * i)));
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(len >> (8 * i)));
  return out;
}

}  // namespace vorl::test::crafted
