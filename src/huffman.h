// Length-limited Huffman codes over the 256 byte values (lengths 1 to 11),
// canonical code values, and the nibble table that carries the 256 lengths in
// version-8 and version-9 payloads.
//
// Lengths come from an ordinary two-queue Huffman build with fixed tie rules;
// when that tree is deeper than 11, package-merge with limit 11 decides.
// Canonical codes follow the deflate rule (codes of each length consecutive in
// symbol order, shorter lengths first), most significant code bit first.
//
// Nibble table: nibble k is the low half of byte k/2 for even k, the high half
// for odd k. A nibble 1 to 15 is the next symbol's length; a nibble 0 followed
// by a nibble r stands for r + 1 zero lengths. The table takes
// (nibbles + 1) / 2 bytes; an unused final high half is 0.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vorl::huffman {

inline constexpr unsigned MAX_CODE_LEN = 11;

using Frequencies = std::array<uint64_t, 256>;
using Lengths = std::array<uint8_t, 256>;
using CanonicalCodes = std::array<uint16_t, 256>;

// Code lengths for the frequencies: 0 for absent symbols, 1 to 11 otherwise.
// One present symbol gets length 1.
Lengths build_lengths(const Frequencies& freq);

// Canonical codes for lengths 0 to 11 (a longer length stops the process).
// Symbols of length 0 get code 0.
CanonicalCodes build_codes(const Lengths& lengths);

// Appends the nibble table of lengths 0 to 15; returns the bytes appended.
size_t pack_lengths_v8(const Lengths& lengths, std::vector<uint8_t>& out);

struct Unpacked {
  Lengths lengths{};
  size_t size = 0;  // bytes the table occupied
};
// Reads a nibble table from the start of `bytes`; nothing when the bytes end
// before all 256 lengths are known or a zero run passes symbol 255.
std::optional<Unpacked> unpack_lengths_v8(std::span<const uint8_t> bytes);

namespace package_merge {
struct Item {
  uint64_t weight;
  uint16_t symbol;  // leaf: its symbol; package: 0xFFFF
  uint16_t left;    // package: positions of its two parts in the previous list
  uint16_t right;
};
inline constexpr uint16_t PACKAGE = 0xFFFF;
// Lengths limited to `limit` bits for the present symbols of `freq`
// (at least two of them).
Lengths lengths(const Frequencies& freq, unsigned limit);
}  // namespace package_merge

}  // namespace vorl::huffman
