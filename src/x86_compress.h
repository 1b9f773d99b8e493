// The byte-token encoders (default, fast and turbo levels), the default
// level's chained hash finder and the token emission they share. The x86_
// files are the byte-token component, named so in the layout: their format
// and code are the same for any processor the library builds for.
//
// A version-6 block payload is four sections: tokens (one byte per sequence),
// offsets (u16 per match), extensions and literals. A token is
//   bits 0-2  literal count L (7: extended),
//   bits 3-6  match code C (0: no match; 1..14: length C + min - 1; 15: extended),
//   bit 7     bit 16 of the match offset.
// An extension is one byte x < 255, or 255 followed by a u16 y meaning 255 + y.
// An extended literal count is 7 + x, an extended match length base + x with
// base = min + 14. The token kinds: normal (min 7), dense (5), turbo (10).
#pragma once

#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "bits.h"
#include "le.h"
#include "thread_lease.h"

namespace vorl {

// Each appends the input's block stream: one version-6 block per 262144
// input bytes (the last shorter), the first flagged BLOCK_UNIT_START, so the
// call writes one unit. An empty input appends nothing. They cannot fail.
void compress_into(std::span<const uint8_t> input, std::vector<uint8_t>& out);        // default level
void compress_into_fast(std::span<const uint8_t> input, std::vector<uint8_t>& out);   // fast level, dense tokens
void compress_into_turbo(std::span<const uint8_t> input, std::vector<uint8_t>& out);  // turbo level, turbo tokens

}  // namespace vorl

namespace vorl::x86_compress {

// The chained finder's table: 65536 buckets of two slots, each a 4-byte key
// (the input bytes at a position) and that position as a 32-bit index into the
// whole input of the call. Every slot starts as (first four input bytes, 0),
// so an untouched slot is a valid reference to position 0.
struct Slot {
  uint32_t key;
  uint32_t pos;
};

class ChainTable {
 public:
  static constexpr size_t BUCKETS = 65536;
  ChainTable() : slots_(new Slot[2 * BUCKETS]) {}
  explicit ChainTable(std::span<const uint8_t> input) : ChainTable() { reset(input); }
  // Puts every slot back to its starting value for a call on `input`.
  void reset(std::span<const uint8_t> input);
  Slot* bucket(uint32_t index) { return slots_.get() + 2 * size_t(index); }

 private:
  std::unique_ptr<Slot[]> slots_;
};

// The four sections of the block being built. The storage carries slack past
// the largest possible section so that the writers may use wide stores.
class Sections {
 public:
  // Empties the sections and makes room for a block of block_len bytes.
  void prepare(size_t block_len);
  size_t total() const { return n_tokens + n_offsets + n_extras + n_literals; }
  std::span<const uint8_t> tokens() const { return {tokens_.get(), n_tokens}; }
  std::span<const uint8_t> offsets() const { return {offsets_.get(), n_offsets}; }
  std::span<const uint8_t> extras() const { return {extras_.get(), n_extras}; }
  std::span<const uint8_t> literals() const { return {literals_.get(), n_literals}; }

 private:
  friend class Emitter;
  // Left uninitialised: only the bytes the emitter writes are ever read, and
  // a short section then touches only the pages it uses.
  std::unique_ptr<uint8_t[]> tokens_, offsets_, extras_, literals_;
  size_t room_ = 0;  // the block length the storage holds
  size_t n_tokens = 0, n_offsets = 0, n_extras = 0, n_literals = 0;
};

// Writes sequences into Sections through raw cursors; the counts are stored
// back when the emitter goes away. `input_end` bounds the wide literal reads.
class Emitter {
 public:
  Emitter(Sections& s, const uint8_t* input_end)
      : s_(s),
        tok_(s.tokens_.get() + s.n_tokens),
        off_(s.offsets_.get() + s.n_offsets),
        ext_(s.extras_.get() + s.n_extras),
        lit_(s.literals_.get() + s.n_literals),
        input_end_(input_end) {}
  ~Emitter() {
    s_.n_tokens = size_t(tok_ - s_.tokens_.get());
    s_.n_offsets = size_t(off_ - s_.offsets_.get());
    s_.n_extras = size_t(ext_ - s_.extras_.get());
    s_.n_literals = size_t(lit_ - s_.literals_.get());
  }
  Emitter(const Emitter&) = delete;
  Emitter& operator=(const Emitter&) = delete;

  // One sequence: the n literals at `lits`, then a match of `len` bytes at
  // `offset` (len >= MIN), or no match when len is 0 (the block's final run;
  // an empty final run emits nothing).
  template <uint32_t MIN>
  [[gnu::always_inline]] inline void sequence(const uint8_t* lits, size_t n, uint32_t len, uint32_t offset) {
    if (len) {
      match<MIN>(lits, n, len, offset);
    } else if (n) {
      lits = long_run(lits, n);
      *tok_++ = static_cast<uint8_t>(n < 7 ? n : 7);
      if (n >= 7) put_extension(n - 7);
      copy_literals(lits, n);
    }
  }

  // A sequence with a match (len >= MIN). The common cases take no branch on
  // the lengths: the extension byte of a literal count (or match length) is
  // stored in any case and kept only when the count needs one; counts that
  // need three bytes take the rare branch.
  template <uint32_t MIN>
  [[gnu::always_inline]] inline void match(const uint8_t* lits, size_t n, uint32_t len, uint32_t offset) {
    constexpr uint32_t BASE = MIN + 14;
    if (n > PIECE) [[unlikely]] lits = long_run(lits, n);
    const uint32_t code = std::min<uint32_t>(len - MIN + 1, 15);
    *tok_++ = static_cast<uint8_t>(std::min<size_t>(n, 7) | code << 3 | ((offset >> 16) & 1) << 7);
    if (n < 262) [[likely]] {
      *ext_ = static_cast<uint8_t>(n - 7);
      ext_ += n >= 7;
    } else {
      put_extension(n - 7);
    }
    if (len < BASE + 255) [[likely]] {
      *ext_ = static_cast<uint8_t>(len - BASE);
      ext_ += len >= BASE;
    } else {
      put_extension(len - BASE);
    }
    store_le16(off_, static_cast<uint16_t>(offset));
    off_ += 2;
    copy_literals(lits, n);
  }

 private:
  static constexpr size_t PIECE = 65797;  // 262 + 65535: the longest run one token holds

  // Runs longer than one token holds go out first in pieces of PIECE
  // literals (token 0x07, extension 255 0xFF 0xFF); n keeps the rest.
  const uint8_t* long_run(const uint8_t* lits, size_t& n) {
    while (n > PIECE) {
      *tok_++ = 0x07;
      ext_[0] = 255;
      ext_[1] = 0xFF;
      ext_[2] = 0xFF;
      ext_ += 3;
      copy_literals(lits, PIECE);
      lits += PIECE;
      n -= PIECE;
    }
    return lits;
  }
  inline void put_extension(size_t v) {
    if (v < 255) {
      *ext_++ = static_cast<uint8_t>(v);
    } else {
      uint16_t y = static_cast<uint16_t>(v - 255);
      ext_[0] = 255;
      std::memcpy(ext_ + 1, &y, 2);
      ext_ += 3;
    }
  }
  inline void copy_literals(const uint8_t* src, size_t n) {
    if (size_t(input_end_ - src) >= n + 32) [[likely]] {
      // 32-byte moves; the bytes past n are overwritten by later literals
      // (the section has 64 bytes of slack past the block length).
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(lit_), _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src)));
      for (size_t k = 32; k < n; k += 32) {
        __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + k));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(lit_ + k), b);
      }
    } else if (n) {
      std::memcpy(lit_, src, n);
    }
    lit_ += n;
  }

  Sections& s_;
  uint8_t *tok_, *off_, *ext_, *lit_;
  const uint8_t* input_end_;
};

// Number of equal bytes of a and b from `from` on, up to `limit`, 32 bytes at
// a time. Reads no byte at or past a + limit or b + limit.
inline size_t extend_forward(const uint8_t* a, const uint8_t* b, size_t from, size_t limit) {
  size_t j = from;
  while (j + 32 <= limit) {
    __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + j));
    __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + j));
    uint32_t diff = ~static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(x, y)));
    if (diff) return j + size_t(__builtin_ctz(diff));
    j += 32;
  }
  while (j + 8 <= limit) {
    uint64_t diff = load_le64(a + j) ^ load_le64(b + j);
    if (diff) return j + size_t(__builtin_ctzll(diff) >> 3);
    j += 8;
  }
  while (j < limit && a[j] == b[j]) ++j;
  return j;
}

// How many bytes before in + cur equal those before in + src (src < cur),
// counted back from cur - 1, at most `most` (16 or less): byte by byte.
inline size_t extend_backward_scalar(const uint8_t* in, size_t cur, size_t src, size_t most) {
  size_t k = 0;
  while (k < most && in[cur - 1 - k] == in[src - 1 - k]) ++k;
  return k;
}

// The same with one 16-byte compare when 16 bytes precede src: the loop's
// exit is a branch the processor cannot predict, taken once per match.
inline size_t extend_backward(const uint8_t* in, size_t cur, size_t src, size_t most) {
  if (src < 16) [[unlikely]] return extend_backward_scalar(in, cur, src, most);
  const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + cur - 16));
  const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + src - 16));
  const uint32_t differ = ~uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(a, b))) & 0xFFFFu;
  // Bit 15 stands for the byte just before: count the equal bytes from
  // there down (16 when all agree).
  const size_t k = size_t(__builtin_clz(differ << 16 | 0x8000u));
  return std::min(k, most);
}

// Entries of the fast level's single-entry table.
inline constexpr size_t FAST_TABLE = 8192;

// The byte-token encoders' working memory (about 2.4 MiB), kept per thread
// and reused by later calls on that thread: allocating and freeing it on
// every call lets the allocator hand it back to the system in between, and
// faulting it in again costs more than compressing a small input. Every call
// resets what it uses, so nothing but the storage carries over.
struct Scratch {
  ChainTable chain;
  std::unique_ptr<uint32_t[]> fast{new uint32_t[FAST_TABLE]};
  Sections sections;
};

// The calling thread's Scratch for the lifetime of the lease, or a fresh one
// when the thread's is already leased.
using ScratchLease = ThreadLease<Scratch>;

// Runs the chained finder of kind K (finder::Lzav or finder::Dense) over the
// block [start, start + len) of `input` and appends the block's sections in
// normal (Lzav) or dense (Dense) tokens. Matches may reach into earlier
// blocks through the table. Reads no byte outside the input.
template <class K>
void compress_chained_avx2(std::span<const uint8_t> input, size_t start, size_t len, ChainTable& table,
                           Sections& sections);

// The turbo level's variant of the chained finder: Lzav hash, candidates
// verified on 8 bytes, matches under 10 bytes dropped, turbo tokens.
void compress_chained_turbo(std::span<const uint8_t> input, size_t start, size_t len, ChainTable& table,
                            Sections& sections);

// The fast level's greedy finder over its single-entry table of FAST_TABLE
// positions (all 0 at the start of a call, carried from block to block);
// appends the block's sections in dense tokens.
void compress_fast_block(std::span<const uint8_t> input, size_t start, size_t len, uint32_t* table,
                         Sections& sections);

}  // namespace vorl::x86_compress
