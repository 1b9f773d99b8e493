// Long-distance matching and sparse anchors.
//
// Both scans pick content-defined positions with the same test: the u32
// little-endian at p, times 0x9E3779B1 (mod 2^32), must not exceed a
// threshold, and the four bytes at p must not all be equal (runs would flood
// the tables with one value). Each picked position is summarised by a 64-bit
// mix of the 32 bytes there:
//
//   w0..w3 = u64 little-endian at p, p+8, p+16, p+24
//   I = ((w0 * 0x9E3779B97F4A7C15) ^ (w1 * 0xC2B2AE3D27D4EB4F))
//     + ((w2 * 0x165667B19E3779F9) ^ (w3 * 0x27D4EB2F165667C5))
//   H = (I ^ (I >> 29)) * 0x9E3779B97F4A7C15                  (all mod 2^64)
//
//  - Matches::find keeps about one position in 16 (x <= 0x0FFFFFFF) and looks
//    up the top 29 bits of H in a table of earlier anchors to find repeats of
//    32 bytes or more anywhere up to 128 MiB back, before block coding starts.
//  - sparse_anchors keeps about one position in 1024 (x <= 0x3FFFFF) and
//    reports (H, position). These pairs are persistent: base indexes and the
//    object store's fingerprint tables are made of them, so the selection rule
//    and the mix must never change.
//
// The position test runs 32 positions at a time with AVX2; a plain scalar
// path gives the same positions and serves as the reference.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

namespace vorl::ldm {

// One long match: bytes [pos, pos + len) repeat those at [pos - offset, ...).
// Positions and lengths are 64-bit: a buffer may exceed 4 GiB.
struct Far {
  uint64_t pos;
  uint64_t len;
  uint32_t offset;  // at least 32, below 2^27

  uint64_t end() const { return pos + len; }
  bool operator==(const Far&) const = default;
};

// Long matches of a buffer in increasing position order; each starts at or
// after the end of the previous one.
struct Matches {
  std::vector<Far> items;

  // Scans data[0, len) once. Empty when len <= 95. With `probe`, gives up
  // early on inputs whose first 4 MiB (or first half) hold almost no repeats,
  // or whose first 16 MiB (or first half) hold almost no repeats 1 MiB or
  // more back.
  static Matches find(const uint8_t* data, size_t len, bool probe);

  // Index of the first match whose end lies beyond `pos` (size() when none):
  // where a block or window starting at `pos` begins its merge.
  size_t first_ending_after(uint64_t pos) const;

  bool empty() const { return items.empty(); }
  size_t size() const { return items.size(); }
  const Far& operator[](size_t i) const { return items[i]; }
};

// (hash, position) of one sparse anchor.
using Anchor = std::pair<uint64_t, uint64_t>;

// Appends (H, base + p) for every anchor p of data[0, len), p < len - 32, in
// increasing position order. Keeps what `out` already holds and does not sort.
void sparse_anchors(const uint8_t* data, size_t len, uint64_t base, std::vector<Anchor>& out);

// The long matches of one piece of a larger input, computed once by the first
// thread that asks; others asking meanwhile wait for it. Pieces longer than
// 8 MiB get Matches::find with the probe on, shorter ones an empty list.
class MatchCell {
 public:
  const Matches& get(const uint8_t* piece, size_t len);

 private:
  std::once_flag once_;
  Matches value_;
};

// The rules above spelled out, exposed so that tests can hold the vector
// paths against the scalar ones.
namespace detail {

inline constexpr uint32_t POSITION_MUL = 0x9E3779B1u;
inline constexpr uint32_t FIND_THRESHOLD = 0x0FFFFFFFu;
inline constexpr uint32_t ANCHOR_THRESHOLD = 0x3FFFFFu;

// Entry v lists the set bits of v in ascending order, padded with zeros.
extern const std::array<std::array<uint8_t, 8>, 256> BIT_INDEXES;

// The 32-byte mix H at p (32 bytes readable).
uint64_t mix32(const uint8_t* p);

// Writes to `out` the positions p in [from, to) that pass the test with
// `threshold`, ascending, and returns their count. Reads 4 bytes at each
// position, so to + 3 <= buffer length. `out` holds to - from entries.
size_t select_scalar(const uint8_t* data, uint64_t from, uint64_t to, uint32_t threshold,
                     uint64_t* out);
size_t select_avx2(const uint8_t* data, uint64_t from, uint64_t to, uint32_t threshold,
                   uint64_t* out);

Matches find_scalar(const uint8_t* data, size_t len, bool probe);
void sparse_anchors_scalar(const uint8_t* data, size_t len, uint64_t base,
                           std::vector<Anchor>& out);

}  // namespace detail

}  // namespace vorl::ldm
