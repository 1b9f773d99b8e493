// Binary arithmetic coder of the cold level.
//
// The range [x1, x2] is split for every bit at xmid = x1 + (range >> 12) * p,
// p being the predictor's probability of a 1 in 1/4096: a 1 keeps [x1, xmid],
// a 0 keeps [xmid + 1, x2]. Whenever the top bytes of x1 and x2 agree, that
// byte is final: it is written and both bounds shift left by 8. The stream
// ends with the four bytes of x1, so an empty input codes to 00 00 00 00.
// The coded stream has no header or length; the caller keeps the raw length.
#include <memory>

#include "cm.h"

namespace vorl::cm {

void encode(std::span<const uint8_t> input, std::vector<uint8_t>& out) {
  auto pr = std::make_unique<Predictor>(input.size());
  uint32_t x1 = 0, x2 = 0xFFFFFFFFu;
  for (uint8_t c : input) {
    for (int i = 7; i >= 0; --i) {
      uint32_t y = (c >> i) & 1;
      uint32_t xmid = x1 + ((x2 - x1) >> 12) * pr->p();
      if (y) x2 = xmid; else x1 = xmid + 1;
      while ((x1 ^ x2) < (1u << 24)) {
        out.push_back(uint8_t(x2 >> 24));
        x1 <<= 8;
        x2 = (x2 << 8) | 255;
      }
      pr->update(y);
    }
  }
  out.push_back(uint8_t(x1 >> 24));
  out.push_back(uint8_t(x1 >> 16));
  out.push_back(uint8_t(x1 >> 8));
  out.push_back(uint8_t(x1));
}

namespace {

// The encoder writes one byte per range shift plus the four final bytes, and
// the decoder reads four bytes up front plus one per shift, so decoding a
// complete stream never reads past its end. With kStop the decoder gives up
// at the first byte it would need past the end (the stream is damaged or cut,
// and the rest would be wrong anyway); otherwise it reads zeros there.
template <bool kStop>
bool decode_impl(std::span<const uint8_t> coded, std::span<uint8_t> out) {
  const size_t len = coded.size();
  size_t rp = 0;
  uint32_t x = 0;
  for (int i = 0; i < 4; ++i) x = (x << 8) | (rp < len ? coded[rp] : 0u), ++rp;
  if (out.empty()) return true;
  if (kStop && rp > len) return false;
  auto pr = std::make_unique<Predictor>(out.size(), /*sparse_start=*/true);
  uint32_t x1 = 0, x2 = 0xFFFFFFFFu;
  for (uint8_t& dst : out) {
    uint32_t c = 0;
    for (int i = 0; i < 8; ++i) {
      uint32_t xmid = x1 + ((x2 - x1) >> 12) * pr->p();
      uint32_t y = x <= xmid ? 1u : 0u;
      if (y) x2 = xmid; else x1 = xmid + 1;
      while ((x1 ^ x2) < (1u << 24)) {
        if (kStop && rp >= len) return false;
        x1 <<= 8;
        x2 = (x2 << 8) | 255;
        x = (x << 8) | (rp < len ? coded[rp] : 0u);
        ++rp;
      }
      pr->update(y);
      c = (c << 1) | y;
    }
    dst = uint8_t(c);
  }
  return true;
}

}  // namespace

void decode(std::span<const uint8_t> coded, std::span<uint8_t> out) { decode_impl<false>(coded, out); }

bool decode_complete(std::span<const uint8_t> coded, std::span<uint8_t> out) { return decode_impl<true>(coded, out); }

}  // namespace vorl::cm
