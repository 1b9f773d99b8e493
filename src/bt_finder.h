// Binary-tree match finder of the ultra path.
//
// A head table indexed by a hash of the 4 bytes at a position holds the most
// recent position with that hash; it is the root of a binary tree of earlier
// positions of the same bucket, ordered by the bytes that follow them. Every
// insertion (`walk`) makes the new position the root and splits the old tree
// into its two subtrees on the way down, so a search and an insertion are one
// pass; the candidates met on that pass include the positions whose suffixes
// sort next to the new one, and with them its longest match.
//
// Tree nodes live at 2 * (position mod W): slot 0 is the subtree of smaller
// suffixes, slot 1 the larger. W is at least the input length below 8 MiB and
// 8 MiB above it, so every position inside the window (0x7FFFFF bytes back)
// has its own node. A walk only ever makes a node point to positions that were
// its descendants, so children are always older than their parent.
//
// Positions are held in 32 bits, 0xFFFFFFFF meaning empty. Beyond 4 GiB the
// stored values no longer name live positions, fail the window test and are
// never followed: matches are lost there, never invented.
//
// Journal and undo serve the optimal parser's trial pass over a call's first
// window: each journaled walk records the head and 3-byte table entries it
// overwrote; undo restores them from last to first, empties the tree nodes of
// the last positions below the cursor and lowers the cursor by the number of
// walks. Links that the undone walks rewrote inside older nodes stay as they
// are: they remain a valid (if thinner) tree, because older nodes never point
// to newer positions.
//
// The state also carries the optimal parser's reusable node array and match
// list and its kept statistics, which the parser borrows from here.
#pragma once

#include <immintrin.h>

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "le.h"

namespace vorl {

// The index of the first byte from `from` on where a and b differ, or
// `limit` when they agree up to there. Both pointers must be readable up to
// `limit`. The match finders' compares: long repeats make them run for
// thousands of bytes, so the vector path takes 32 bytes per step and finds the
// first difference with a count of trailing zeros of the mismatch mask.
inline uint64_t common_prefix_scalar(const uint8_t* a, const uint8_t* b, uint64_t from, uint64_t limit) {
  uint64_t i = from;
  while (i + 8 <= limit) {
    const uint64_t x = load_le64(a + i), y = load_le64(b + i);
    if (x != y) return i + uint64_t(std::countr_zero(x ^ y) >> 3);
    i += 8;
  }
  while (i < limit && a[i] == b[i]) i++;
  return i;
}

inline uint64_t common_prefix(const uint8_t* a, const uint8_t* b, uint64_t from, uint64_t limit) {
#if defined(__AVX2__)
  uint64_t i = from;
  while (i + 32 <= limit) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i));
    const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i));
    const uint32_t differ = ~uint32_t(_mm256_movemask_epi8(_mm256_cmpeq_epi8(x, y)));
    if (differ) return i + uint64_t(std::countr_zero(differ));
    i += 32;
  }
  return common_prefix_scalar(a, b, i, limit);
#else
  return common_prefix_scalar(a, b, from, limit);
#endif
}

struct UltraState {
  static constexpr uint32_t EMPTY = 0xFFFFFFFFu;
  static constexpr uint64_t WINDOW = 0x7FFFFF;  // furthest distance back
  static constexpr unsigned MAX_STEPS = 64;     // candidates compared per walk
  static constexpr uint32_t HASH_MUL = 0x9E3779B1u;
  static constexpr size_t STATS_LEN = 378;      // literals + LL + ML + offset codes

  struct JournalEntry {
    uint32_t head_index, old_head, index3, old3;
  };
  // One match candidate of the current position.
  struct Candidate {
    uint32_t len, offset;
    bool operator==(const Candidate&) const = default;
  };
  // One node of the optimal parse.
  struct Node {
    uint32_t cost, len, offset, run, rep1, rep2, rep3;
  };
  struct WalkResult {
    uint32_t best;  // longest collected length (0 without collection)
    uint64_t end;   // largest candidate + common length; p when none compared
  };

  // Long compares of one walk, kept for a walk of the next position. An entry
  // says that the bytes at p and at `cand` agree on [from, len) and differ at
  // len (or len = length - p); one position later the bytes at p + 1 and
  // cand + 1 then agree on [from - 1, len - 1) and differ at len - 1, which
  // settles that compare without reading the bytes again. Inside a long
  // repeat every position is entered and each compare runs to the repeat's
  // end; this turns that quadratic cost into a constant per walk. Two sets,
  // so that walking a position twice keeps the set of the one before it.
  struct LongCompare {
    uint64_t cand, from, len;
  };
  struct LongCompares {
    const uint8_t* data = nullptr;
    uint64_t length = 0, p = ~uint64_t(0);
    unsigned count = 0;
    std::array<LongCompare, MAX_STEPS> entries;
  };
  static constexpr uint64_t LONG_COMPARE = 64;  // compares this long are kept
  std::array<LongCompares, 2> long_compares;

  std::vector<uint32_t> head;  // 2^hlog entries
  unsigned hlog = 20;
  unsigned shift = 20;  // 32 - hlog
  std::vector<uint32_t> tree;  // 2 * W entries
  uint64_t mask = 0;           // W - 1
  std::vector<uint32_t> table3;  // 65536 entries
  uint64_t cursor = 0;           // next position not yet offered to the tree
  std::vector<JournalEntry> journal;
  std::vector<Candidate> matches;
  std::vector<Node> nodes;
  std::array<uint32_t, STATS_LEN> kept_stats{};
  bool kept_present = false;

  // A fresh state: the 3-byte table empty, everything else unsized.
  static std::unique_ptr<UltraState> create();

  // Sizes and empties the tables for an input of `size` bytes (history
  // included), rewinds the cursor and forgets the kept statistics.
  void clear(uint64_t size);

  // Inserts position p (p + 4 <= length) and, with `collect`, appends to
  // `matches` each candidate longer than the list's last entry (2 when empty),
  // lengths capped at limit - p. With `journal`, records the table entries it
  // overwrites.
  WalkResult walk(const uint8_t* data, uint64_t length, uint64_t p, uint64_t limit, bool journal,
                  bool collect);

  // Takes back the journaled walks (see the top of this file).
  void undo();

  uint32_t hash4(uint32_t x) const { return (x * HASH_MUL) >> shift; }
  static uint32_t hash3(uint32_t x) { return ((x & 0xFFFFFFu) * HASH_MUL) >> 16; }
  // The most recent position entered with the 3-byte prefix of p (p + 4 <=
  // data length), EMPTY when none.
  uint32_t lookup3(const uint8_t* data, uint64_t p) const;
  uint64_t tree_positions() const { return mask + 1; }
};

}  // namespace vorl
