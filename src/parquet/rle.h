// The RLE / bit-packing hybrid of Parquet (dictionary indices and levels) and
// three writers of it.
//
// A section is a sequence of runs, each opening with a LEB128 header h: an
// even h is a run of h >> 1 copies of one value stored little-endian in
// ceil(w / 8) bytes; an odd h is (h >> 1) groups of 8 values of w bits each,
// packed least significant bit first.
//
// The format leaves the run choice to the writer, so the same values have
// many encodings. Each writer here reproduces one known writer's choice byte
// for byte, which lets the page model store plain values and the writer's
// name instead of the section:
//  - rle_encode: the standard rules (repeats of 8 or more become runs,
//    literal runs of at most 63 groups under a one-byte header);
//  - rle_encode_polars: the Polars writer (equal values become a run when 9
//    or more remain after completing the pending literal group; literal runs
//    of up to 8192 values staged 32 at a time);
//  - rle_encode_duckdb: the DuckDB writer (repeats of 4 or more become runs,
//    anything else a whole block of 256 bit-packed slots).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vorl::parquet {

// The values of a section of bit width w (0 to 32) that should hold n; the
// list may hold a few more (the padding of the last group). Nothing on
// truncated or malformed input, on a run far longer than n asks for, or
// when input remains after n values.
std::optional<std::vector<uint32_t>> rle_decode(std::span<const uint8_t> data, uint32_t w, uint64_t n);

// The first n values of a section of bit width w (0 to 32) written as byte
// planes of `width` bytes into `planes` (n * width bytes, laid out as
// PlaneValues reads them), without a list of them. False where rle_decode
// gives nothing or fewer than n values.
bool rle_decode_planes(std::span<const uint8_t> data, uint32_t w, uint64_t n, std::span<uint8_t> planes,
                       size_t width);

// How many of the first `limit` values of a section equal `target`, counted
// run by run without holding the values: the same rules as rle_decode.
std::optional<uint64_t> rle_count(std::span<const uint8_t> data, uint32_t w, uint64_t n, uint64_t limit,
                                  uint32_t target);

// Bit sink of the writers: values of w bits are packed least significant
// bit first; byte-level writes (headers, run values) go straight to the
// output, so they may only follow a byte boundary.
class Bits {
 public:
  explicit Bits(std::vector<uint8_t>& out) : out_(out) {}
  void put(uint32_t value, uint32_t w);
  // Writes the pending bits, padded with zeros to a byte.
  void flush();
  // One run of `count` copies of `value`: header count * 2, then
  // ceil(w / 8) bytes of the value (none for w = 0).
  void repeated(uint64_t count, uint32_t value, uint32_t w);
  std::vector<uint8_t>& out() { return out_; }

 private:
  std::vector<uint8_t>& out_;
  uint64_t acc_ = 0;
  uint32_t pending_ = 0;
};

std::vector<uint8_t> rle_encode(std::span<const uint32_t> values, uint32_t w);
std::vector<uint8_t> rle_encode_polars(std::span<const uint32_t> values, uint32_t w);
std::vector<uint8_t> rle_encode_duckdb(std::span<const uint32_t> values, uint32_t w);

// Values of `width` bytes (1 to 4) held as byte planes, read in place:
// value i is planes[i] + planes[n + i] << 8 + ..., little-endian.
struct PlaneValues {
  std::span<const uint8_t> planes;
  size_t n = 0;
  size_t width = 1;
  size_t size() const { return n; }
  uint32_t operator[](size_t i) const {
    uint32_t v = 0;
    for (size_t k = 0; k < width; ++k) v |= uint32_t(planes[k * n + i]) << (8 * k);
    return v;
  }
};

// The section that writer `writer` makes of such values (0 rle_encode,
// 1 rle_encode_polars, else rle_encode_duckdb), without a list of them.
std::vector<uint8_t> rle_encode_planes(const PlaneValues& values, uint32_t w, unsigned writer);

}  // namespace vorl::parquet
