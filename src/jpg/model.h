// The coefficient model: codes a JPEG's quantised coefficients block by
// block with the range coder, in three groups per block (the 7x7 part, the
// two edges predicted across the borders of the neighbouring blocks, and the
// DC predicted from both neighbours), one chunk of block rows at a time; and
// the chunked coding of a whole image: a small first chunk trains the
// contexts, and the other chunks start from its contexts independently, on
// several threads.
#pragma once

#include <array>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "jpg/coder.h"
#include "jpg/follow.h"
#include "jpg/parse.h"

namespace vorl::jpg::model {

// Context sets: 0 for component 0, 1 for the others.
using Pair = std::array<coder::Contexts, 2>;

using Deq = std::array<int32_t, 64>;  // dequantised values, natural order

// Zigzag index to natural index.
inline constexpr std::array<uint8_t, 64> ZIGZAG = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// The zigzag indices of the 7x7 part (row and column both at least 1).
extern const std::array<uint8_t, 49> ORDER_7X7;

// Remaining-count bucket B(N) and 7x7 count bucket K(c).
uint32_t bucket_remaining(uint32_t n);
uint32_t bucket_count(uint32_t c);

// Rows [first, last) of a component with `rows` block rows in chunk k of n.
std::pair<size_t, size_t> chunk_rows(size_t rows, size_t k, size_t n);

// The DC estimate and spread from one neighbour (left: dir 0, above: dir 1),
// in wrapping 64-bit arithmetic.
std::pair<int64_t, int64_t> dc_side(const Deq& deq, const Deq& g, uint32_t q0, int dir);
// The DC prediction and its context (0 to 24) from the neighbours present.
std::pair<int64_t, uint32_t> dc_prediction(const Deq& deq, const Deq* left, const Deq* above, uint32_t q0);

// The divisor of a border term at a position whose quantiser is q.
inline int64_t border_divisor(uint32_t q) { return q ? 5793 * int64_t(q) : 1; }

// Division of a border term by border_divisor(q), truncated toward zero, as
// one multiply: with l the bit length of d - 1 and m = ceil(2^(47 + l) / d),
// floor(n m / 2^(47 + l)) is floor(n / d) for every n below 2^47 (m d
// exceeds 2^(47 + l) by less than d, so the quotient gains less than n / 2^(47
// + l) < 1 / d). Terms of coded blocks stay below 2^46 in magnitude; a larger
// one takes the plain division.
class BorderDivisor {
 public:
  BorderDivisor() = default;
  explicit BorderDivisor(uint32_t q) : d_(border_divisor(q)) {
    const uint32_t l = uint32_t(std::bit_width(uint64_t(d_ - 1)));
    shift_ = 47 + l;
    const unsigned __int128 one = 1;
    m_ = uint64_t(((one << shift_) + uint64_t(d_) - 1) / uint64_t(d_));
  }
  int64_t divide(int64_t n) const {
    const uint64_t a = n < 0 ? 0 - uint64_t(n) : uint64_t(n);
    if (a >> 47) [[unlikely]] return n / d_;
    const uint64_t q = uint64_t((static_cast<unsigned __int128>(a) * m_) >> shift_);
    return n < 0 ? -int64_t(q) : int64_t(q);
  }

 private:
  int64_t d_ = 1;
  uint64_t m_ = uint64_t(1) << 47;
  uint32_t shift_ = 47;
};

// What the block coder keeps of one block: its 7x7 count and edge counts.
struct Record {
  uint8_t c = 0, e0 = 0, e1 = 0;
};

// A coded block as the blocks to its right and below see it: its dequantised
// values and, per line, the alternating sum across the shared border of its
// values off that border (row v: G[8v+2] + G[8v+4] + G[8v+6] - G[8v+1] -
// G[8v+3] - G[8v+5] - G[8v+7]; column u the same down the column). Every
// such sum holds seven AC terms of at most 4095 x 65535, so it fits 32 bits.
struct Done {
  Deq deq;
  std::array<int32_t, 8> alt_row, alt_col;
};

// What the block coder keeps of the component being coded: the records and
// the finished blocks of the last two block rows, as rings of 2W entries
// (block i of the chunk at i mod 2W). Every entry is written before it is
// read; a chunk coded in pieces keeps the same rings from piece to piece.
struct Rings {
  std::vector<Record> records;
  std::vector<Done> done;
  void fit(size_t w) {
    if (records.size() < 2 * w) records.resize(2 * w);
    if (done.size() < 2 * w) done.resize(2 * w);
  }
};

// Where a chunk's block rows lie, W blocks a row: row r (counted from the
// chunk's first) at base + r W when they are held whole (window 0), else in
// a window of that many rows, at base + ((first + r) mod window) W.
template <typename P>
struct RowsAt {
  P base;
  size_t w = 0;
  size_t window = 0, first = 0;
  P row(size_t r) const { return window == 0 ? base + r * w : base + ((first + r) % window) * w; }
};

// Decodes rows [from, to) of one component's chunk, W blocks a row, into
// `rows`, with the context set, rings and decoder that the chunk's rows
// before `from` left; row from - 1 must still be held. False when the bytes
// do not decode.
bool decode_rows(coder::Decoder& dec, coder::Contexts& cx, Rings& rings, size_t w, const Quant& quant,
                 RowsAt<jpg::Block*> rows, size_t from, size_t to);

// Whether decode_band refuses a chunk whose bytes are not exactly the
// coder's output for the blocks it decodes (coder::Decoder::closed). Always
// on; the JPEG benchmark turns it off to show what the check costs a restore.
inline std::atomic<bool> CHECK_CLOSED{true};

// Per zigzag position, the classes that a block's left, above and above-left
// neighbours (ZERO blocks where missing) give it: magnitude class M (0 to 11),
// zero context R (0 to 143) and sign context S (0 to 2). above_left is given
// only when both the left and the above neighbour are present.
struct Classes {
  alignas(32) std::array<int32_t, 64> m, r, s;
};
// Eight positions at a time.
void classes(const Block& left, const Block& above, const Block* above_left, Classes& out);
// One position at a time: the reference for the above.
void classes_scalar(const Block& left, const Block& above, const Block* above_left, Classes& out);

// Codes chunk k of n of the image with the pair; nothing when a DC cannot
// be rebuilt within 16 bits. A value that cannot be coded as it stands (a
// magnitude of 4096 or more) is coded as the model allows and coding goes
// on from that value when `copying` is set (the chunk is copied for it);
// otherwise there is no result and *miscoded is set, and the caller codes
// the chunk again, from the pair as it was, with `copying` set.
// The bytes are published to `stream`, when given, as they are written, and
// the stream is ended with them (a failed coding leaves it to the caller).
// Rows the source still decodes are waited for, and coded as they become
// final; a decoding that stops gives no result.
std::optional<std::vector<uint8_t>> encode_band(Pair& pair, const Source& src, size_t k, size_t n, bool copying,
                                                bool* miscoded, ByteFeed* stream = nullptr);
// The mirror: decodes the chunk's rows of every component in place into
// `out` (one store per component, full size and zeroed); false when the
// bytes do not decode.
bool decode_band(std::span<const uint8_t> bytes, std::span<const Component> components,
                 const std::array<Quant, 4>& quant, size_t k, size_t n, Pair& pair, std::span<Store> out);
// The same from a decoder, which may follow a stream.
bool decode_band(coder::Decoder& dec, std::span<const Component> components, const std::array<Quant, 4>& quant,
                 size_t k, size_t n, Pair& pair, std::span<Store> out);

// All blocks of the image as n + 1 chunks (n from 1 to 8), chunk 0 first.
std::optional<std::vector<std::vector<uint8_t>>> encode(const Source& src, size_t n);
inline std::optional<std::vector<std::vector<uint8_t>>> encode(const Jpeg& image, size_t n) {
  return encode(Source::of(image), n);
}
// The same, while every chunk is also decoded, as decode does it, into
// `decoded` (one store per component), each decoder following its encoder's
// bytes as they are written. A chunk's bytes get `room` bytes for that; a
// longer chunk is still coded, but not decoded. `decoded` is cleared when a
// chunk was not decoded, or did not decode to the end from its own bytes.
std::optional<std::vector<std::vector<uint8_t>>> encode_following(const Source& src, size_t n,
                                                                  std::span<const Component> components,
                                                                  const std::array<Quant, 4>& quant, size_t room,
                                                                  std::vector<Store>& decoded);
inline std::optional<std::vector<std::vector<uint8_t>>> encode_following(const Jpeg& image, size_t n,
                                                                         std::span<const Component> components,
                                                                         const std::array<Quant, 4>& quant,
                                                                         size_t room, std::vector<Store>& decoded) {
  return encode_following(Source::of(image), n, components, quant, room, decoded);
}
// Per component, all blocks in raster order, from the stored chunks.
std::optional<std::vector<Store>> decode(std::span<const std::span<const uint8_t>> chunks,
                                         std::span<const Component> components, const std::array<Quant, 4>& quant);

}  // namespace vorl::jpg::model
