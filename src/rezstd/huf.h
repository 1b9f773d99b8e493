// Huffman coding of a zstd block's literals: the node sort, the bitstream of
// one stream and the four-stream layout with its jump table.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vorl::rezstd::huf {

// One node of the tree build: positions 0..255 hold the sorted symbols,
// positions from 256 the inner nodes.
struct Node {
  uint32_t count = 0;
  uint16_t parent = 0;
  uint8_t symbol = 0;
  uint8_t bits = 0;
};

// Encoding table of the byte values: code and bit count (0: absent).
struct Table {
  std::array<uint16_t, 256> code{};
  std::array<uint8_t, 256> bits{};
  uint32_t max_bits = 0;
  uint32_t max_symbol = 0;
};

// Sorts nodes[low..high] by count, largest first, with the reference
// encoder's partition and small-range insertion sort (equal counts do not
// keep their order in general).
void quick_sort(std::span<Node> nodes, int low, int high);

// One Huffman bitstream of the literals, last literal first; nothing when it
// does not fit within capacity - 8 bytes.
std::optional<std::vector<uint8_t>> compress_1x(std::span<const uint8_t> literals, const Table& table,
                                                uint64_t capacity);

// Appends one stream, or a jump table and four streams, to `out`, whose
// length may reach `limit`; false when they do not fit, a stream exceeds
// 65535 bytes, or `out` would reach the literal count - 1.
bool compress_streams(std::vector<uint8_t>& out, uint64_t limit, std::span<const uint8_t> literals, bool four_streams,
                      const Table& table);

}  // namespace vorl::rezstd::huf
