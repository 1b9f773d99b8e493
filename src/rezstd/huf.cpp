/*
 * Sorts tree nodes by count and packs literals into Huffman bitstreams. compress_streams calls
 * compress_1x once or four times, passing each call the room still left, and appends to its output
 * only after each stream has fitted.
 */
#include "rezstd/huf.h"

#include <utility>

#include "rezstd/fse.h"

namespace vorl::rezstd::huf {

void quick_sort(std::span<Node> nodes, int low, int high) {
  // Tested only on entry: the side kept in the loop below is partitioned to the end even when
  // small, which affects where equal counts land.
  if (high - low <= 7) {
    for (int i = low + 1; i <= high; ++i) {
      const Node key = nodes[i];
      int j = i - 1;
      while (j >= low && nodes[j].count < key.count) {
        nodes[j + 1] = nodes[j];
        --j;
      }
      nodes[j + 1] = key;
    }
    return;
  }
  while (low < high) {
    const uint32_t pivot = nodes[high].count;
    int i = low - 1;
    for (int j = low; j < high; ++j) {
      if (nodes[j].count > pivot) {
        ++i;
        std::swap(nodes[i], nodes[j]);
      }
    }
    std::swap(nodes[i + 1], nodes[high]);
    const int p = i + 1;
    // Recursing into the smaller side keeps the stack depth logarithmic.
    if (p - low < high - p) {
      quick_sort(nodes, low, p - 1);
      low = p + 1;
    } else {
      quick_sort(nodes, p + 1, high);
      high = p - 1;
    }
  }
}

std::optional<std::vector<uint8_t>> compress_1x(std::span<const uint8_t> literals, const Table& table,
                                                uint64_t capacity) {
  // Keeps the capacity - 8 in BitWriter::close from wrapping.
  if (capacity <= 8) return std::nullopt;
  fse::BitWriter w(capacity);
  w.out.reserve(literals.size());
  for (size_t i = literals.size(); i-- > 0;) {
    const uint8_t b = literals[i];
    w.add(table.code[b], table.bits[b]);
  }
  return std::move(w).close();
}

bool compress_streams(std::vector<uint8_t>& out, uint64_t limit, std::span<const uint8_t> literals, bool four_streams,
                      const Table& table) {
  const size_t start = out.size();
  const uint64_t room = limit > start ? limit - start : 0;
  const size_t n = literals.size();
  if (!four_streams) {
    auto s = compress_1x(literals, table, room);
    if (!s) return false;
    out.insert(out.end(), s->begin(), s->end());
  } else {
    if (room <= 16 || n < 12) return false;
    // Rounded up, so the last stream is the short one: 13 literals split into 4, 4, 4 and 1. The
    // jump table holds only the first three sizes.
    const size_t segment = (n + 3) / 4;
    uint64_t left = room - 6;
    std::vector<uint8_t> streams;
    uint8_t jump[6];
    for (int k = 0; k < 4; ++k) {
      const size_t from = k * segment;
      const size_t len = k < 3 ? segment : n - 3 * segment;
      auto s = compress_1x(literals.subspan(from, len), table, left);
      if (!s || s->empty() || s->size() > 65535) return false;
      if (k < 3) {
        jump[2 * k] = static_cast<uint8_t>(s->size());
        jump[2 * k + 1] = static_cast<uint8_t>(s->size() >> 8);
      }
      left -= s->size();
      streams.insert(streams.end(), s->begin(), s->end());
    }
    out.insert(out.end(), jump, jump + 6);
    out.insert(out.end(), streams.begin(), streams.end());
  }
  // Bytes already in out count too: with 100 literals, 60 earlier bytes plus 39 new ones fail, and
  // the new ones are removed.
  if (out.size() >= n - 1) {
    out.resize(start);
    return false;
  }
  return true;
}

}  // namespace vorl::rezstd::huf
