// The binary range coder of the coefficient model: a carry-propagating
// byte-oriented coder (32-bit range, 33-bit low, a cached byte and a count
// of pending FF bytes), adaptive probability cells with a count-driven rate,
// and the thirteen context tables one model instance adapts. Its output is
// stored, so every rule here is fixed to the bit.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <vector>

#include "byte_feed.h"
#include "jpg/memory.h"

namespace vorl::jpg::coder {

// Probability p (units of 1/65536) that the next bit is 1, and how many bits
// the cell has seen (saturating at 255).
struct Cell {
  uint16_t p = 0x8000;
  uint8_t n = 0;
};

// Rate entry n = floor(131072 / (2n + 3)).
inline constexpr std::array<uint32_t, 256> RATE = [] {
  std::array<uint32_t, 256> r{};
  for (uint32_t n = 0; n < 256; ++n) r[n] = 131072 / (2 * n + 3);
  return r;
}();

inline uint32_t split(uint32_t range, const Cell& c) {
  const uint32_t q = std::min<uint32_t>(std::max<uint32_t>(c.p, 32), 0xFFE0);
  return (range >> 16) * q;
}

inline void update(Cell& c, int bit) {
  const int64_t t = bit ? 0xFFFF : 0;
  const int64_t d = ((t - int64_t(c.p)) * int64_t(RATE[c.n])) >> 16;  // floor
  c.p = uint16_t(int64_t(c.p) + d);
  c.n = uint8_t(c.n + (c.n != 255));
}

// A carry reaches only the cached byte and the pending FF bytes, which are
// not in `out` yet: every byte in `out` is final, so a ByteFeed can publish
// it while coding goes on.
struct Encoder {
  std::vector<uint8_t> out;
  uint64_t low = 0;
  uint64_t pending = 1;
  uint32_t range = 0xFFFFFFFF;
  uint8_t cache = 0;

  void shift_low() {
    if ((low & 0x1FF000000ull) == 0xFF000000ull) {
      ++pending;
    } else {
      const uint8_t c = uint8_t(low >> 32);
      out.push_back(uint8_t(cache + c));
      for (; pending > 1; --pending) out.push_back(uint8_t(0xFF + c));
      cache = uint8_t(low >> 24);
      pending = 1;
    }
    low = (low << 8) & 0xFFFFFFFFull;
  }
  // Codes `bit` under the cell and gives it back.
  int bit(Cell& c, int b) {
    const uint32_t bound = split(range, c);
    if (b) {
      range = bound;
    } else {
      low += bound;
      range -= bound;
    }
    update(c, b);
    while (range < (1u << 24)) {
      range <<= 8;
      shift_low();
    }
    return b;
  }
  int direct(int b) {
    range >>= 1;
    if (!b) low += range;
    if (range < (1u << 24)) {
      range <<= 8;
      shift_low();
    }
    return b;
  }
  std::vector<uint8_t> finish() {
    for (int i = 0; i < 5; ++i) shift_low();
    return std::move(out);
  }
};

// The decoding side: reads past the end as zero bytes. The encoder writes
// one byte for every shift_low, the initial cached byte and the five of its
// finish included, and the decoder reads the same bytes (the first skipped),
// so decoding what the encoder wrote never reads past the end. overran() says
// that the decoder did: the chunk is cut or damaged, and the bits it gives
// from then on are made up.
//
// closed() says whether the bytes are exactly what the encoder writes for the
// bits decoded. While code < range holds, code is the bytes read so far, as
// one number, minus the encoder's low for the same bits, with no bit lost.
// The encoder's finish writes its final low out whole, so after the last bit
// of the encoder's own bytes the decoder has read every byte and code is 0;
// and bytes that end there with code 0 are that low, byte for byte, which is
// the encoder's output for those bits. A stored chunk that decodes and
// closes is therefore the one coding of what it decodes to. Only the start
// and a direct bit under an odd range can break code < range, and only in
// bytes the encoder never writes; lost records that.
//
// A decoder may also follow a ByteFeed: `in` is then the bytes published so
// far, and a read past them waits for more; settle() makes `in` the whole
// output before closed() is asked.
struct Decoder {
  std::span<const uint8_t> in;
  size_t pos = 5;
  uint32_t range = 0xFFFFFFFF;
  uint32_t code = 0;
  bool lost = false;  // code >= range was met: the arithmetic above no longer holds
  const ByteFeed* stream = nullptr;

  explicit Decoder(std::span<const uint8_t> data) : in(data) { start(); }
  explicit Decoder(const ByteFeed& s) : stream(&s) { start(); }
  void start() {
    for (size_t i = 1; i <= 4; ++i) code = (code << 8) | byte(i);
    lost = code >= range;
  }
  uint32_t byte(size_t i) { return i < in.size() ? in[i] : beyond(i); }
  [[gnu::noinline, gnu::cold]] uint32_t beyond(size_t i) {
    if (!stream) return 0;
    in = stream->wait_for(i);
    return i < in.size() ? in[i] : 0;
  }
  // For a decoder that follows a stream: waits for its end; false when it
  // was abandoned.
  bool settle() { return !stream || stream->wait_end(in); }
  bool overran() const { return pos > in.size(); }
  // At the end of a chunk: the bytes are the encoder's output for the bits
  // decoded (its first byte is always 0, its initial cached byte).
  bool closed() const { return !lost && pos == in.size() && code == 0 && in[0] == 0; }
  int bit(Cell& c, int) {
    const uint32_t bound = split(range, c);
    int b;
    if (code < bound) {
      b = 1;
      range = bound;
    } else {
      b = 0;
      code -= bound;
      range -= bound;
    }
    update(c, b);
    while (range < (1u << 24)) {
      range <<= 8;
      code = (code << 8) | byte(pos++);
    }
    return b;
  }
  int direct(int) {
    range >>= 1;
    int b = 1;
    if (code >= range) {
      b = 0;
      code -= range;
      // Only the unused top value of an odd range leaves code == range.
      lost |= code >= range;
    }
    if (range < (1u << 24)) {
      range <<= 8;
      code = (code << 8) | byte(pos++);
    }
    return b;
  }
};

// The cells of each of the thirteen tables.
inline constexpr std::array<size_t, 13> TABLE_CELLS = {32768, 110592, 110592, 15360, 192, 1024, 10752,
                                                       129024, 3360, 336, 416, 8320, 96};

// One model instance's context tables, all fresh at creation. The tables lie
// one after another in one allocation (in huge pages, jpg/memory.h), so that
// a fresh or copied set costs a page fault or two rather than hundreds.
struct Contexts {
  static constexpr size_t CELLS = [] {
    size_t n = 0;
    for (size_t c : TABLE_CELLS) n += c;
    return n;
  }();
  std::array<std::span<Cell>, 13> t;

  Contexts() : cells_(allocate()) {
    std::fill(cells_, cells_ + CELLS, Cell{});
    bind();
  }
  Contexts(const Contexts& o) : cells_(allocate()) {
    std::copy(o.cells_, o.cells_ + CELLS, cells_);
    bind();
  }
  Contexts& operator=(const Contexts& o) {
    if (this != &o) std::copy(o.cells_, o.cells_ + CELLS, cells_);
    return *this;
  }
  ~Contexts() { memory::release(cells_, CELLS * sizeof(Cell)); }

  // Makes every table fresh again.
  void reset() { std::fill(cells_, cells_ + CELLS, Cell{}); }

 private:
  static Cell* allocate() {
    void* p = memory::zeroed(CELLS * sizeof(Cell));
    if (!p) throw std::bad_alloc();
    return static_cast<Cell*>(p);
  }
  void bind() {
    Cell* at = cells_;
    for (size_t i = 0; i < 13; ++i) {
      t[i] = std::span<Cell>(at, TABLE_CELLS[i]);
      at += TABLE_CELLS[i];
    }
  }
  Cell* cells_;
};

}  // namespace vorl::jpg::coder
