// The JPEG parser: a baseline or extended-sequential Huffman JPEG read into
// its verbatim parts, scans, coefficient stores and tables, with the Huffman
// table (decoding and encoding forms) and the bit reader of the scan data.
//
// Two modes: decoding (pad lists absent) decodes every scan's data into the
// coefficient stores; unpacking (pad lists given) reads a header blob, the
// file with each scan's entropy-coded data cut out, takes each scan's pad
// records from the lists and makes no coefficient stores (the caller puts
// decoded ones in place). Anything else than SOF0/SOF1 with 8-bit samples,
// 1 to 4 components and sequential scans is refused: no result, no message.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "jpg/memory.h"

namespace vorl::jpg {

// 64 quantised coefficients in zigzag order (index 0 is DC).
using Block = std::array<int16_t, 64>;

// An allocator that takes zeroed memory (jpg/memory.h: large stores in huge
// pages) and leaves a value-initialised element as it found it, so a store
// sized by the frame header costs nothing until its blocks are written
// (fresh pages are mapped on first touch). A store is therefore only ever
// grown from empty or by appending, never shrunk and grown again.
//
// One made `written_whole` takes memory as it comes instead, kept from
// released stores where it can: for a store whose every block is written
// before any is read (see whole_store).
template <typename T>
struct ZeroedAlloc {
  using value_type = T;
  using propagate_on_container_move_assignment = std::true_type;
  using is_always_equal = std::true_type;
  bool written_whole = false;
  ZeroedAlloc() = default;
  explicit ZeroedAlloc(bool whole) : written_whole(whole) {}
  template <typename U>
  ZeroedAlloc(const ZeroedAlloc<U>& o) : written_whole(o.written_whole) {}
  T* allocate(size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    void* p = written_whole ? memory::reused(n * sizeof(T)) : memory::zeroed(n * sizeof(T));
    if (!p) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t n) { memory::release(p, n * sizeof(T)); }
  template <typename U>
  void construct(U*) noexcept {}
  template <typename U, typename... A>
  void construct(U* p, A&&... a) {
    ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
  }
  template <typename U>
  bool operator==(const ZeroedAlloc<U>&) const { return true; }
};

// One component's coefficient store.
using Store = std::vector<Block, ZeroedAlloc<Block>>;

// A store of `blocks` blocks whose contents are unspecified: only for one
// that is written whole before any block is read, as the chunk decoders
// write theirs. Its memory may be a released store's, with no page to fault
// in or zero.
inline Store whole_store(size_t blocks) {
  Store s{ZeroedAlloc<Block>(true)};
  s.resize(blocks);
  return s;
}

struct Component {
  size_t blocks_per_line = 0;  // H * mcus_x
  size_t block_rows = 0;       // V * mcus_y
  size_t width_blocks = 0;     // blocks per line of the component's own picture
  size_t height_blocks = 0;    // block rows of the component's own picture
  uint8_t id = 0;
  uint8_t h = 1, v = 1;
  uint8_t tq = 0;
  bool operator==(const Component&) const = default;
};

// One DHT table, built once when read and never changed afterwards.
struct Huffman {
  std::array<uint8_t, 16> counts{};
  std::vector<uint8_t> symbols;
  // Indexed by the next 9 bits: symbol + 256 * length for codes of 1 to 9
  // bits, 0 elsewhere.
  std::array<uint16_t, 512> lookup{};
  // Per code length 1 to 16 (index 0 unused).
  std::array<int32_t, 17> mincode{}, maxcode{}, valptr{};
  struct Code {
    uint16_t code = 0;
    uint8_t length = 0;  // 0: the symbol has no code
  };
  std::array<Code, 256> codes{};
  // Indexed by the next FAST_BITS bits: for a code of L bits whose symbol RS
  // (run R, size S) is followed by its S value bits within them,
  // (L + S) | RS << 8 | value << 16, with the value extended to its sign as
  // an AC coefficient or DC difference is; 0 elsewhere. One lookup then
  // reads a symbol and its value together.
  static constexpr uint32_t FAST_BITS = 10;
  std::array<uint32_t, size_t(1) << FAST_BITS> fast{};

  // Builds the table from its counts and symbols; nothing when the codes
  // over-subscribe their lengths.
  static std::optional<Huffman> build(std::span<const uint8_t, 16> counts, std::span<const uint8_t> symbols);
};

// Huffman tables by class (0 = DC, 1 = AC) and slot. Shared: a snapshot per
// scan points at the same built tables.
using Tables = std::array<std::array<std::shared_ptr<const Huffman>, 4>, 2>;

struct ScanComponent {
  size_t index = 0;  // into Jpeg::components
  uint8_t dc = 0, ac = 0;
};

struct Pad {
  uint32_t restart = 0;  // the restart interval whose data ends in these bits
  uint8_t bits = 0;      // the pad bits, in the low-order bits
  bool operator==(const Pad&) const = default;
};

struct Scan {
  std::array<ScanComponent, 4> components{};
  uint8_t count = 0;  // scan components in use
  std::vector<Pad> pads;
  uint16_t restart_interval = 0;
};

struct Raw {
  std::vector<uint8_t> bytes;
};

using Part = std::variant<Raw, Scan>;

struct Quant {
  bool defined = false;
  std::array<uint16_t, 64> values{};  // file (zigzag) order
  bool operator==(const Quant&) const = default;
};

struct Jpeg {
  std::vector<Component> components;
  size_t mcus_x = 0, mcus_y = 0;
  uint16_t width = 0, height = 0;
  uint8_t h_max = 0, v_max = 0;
  std::vector<Part> parts;                  // Raw, Scan, Raw, ..., Raw
  std::vector<Store> blocks;                // one store per component
  std::array<Quant, 4> quant{};
  Tables huffman{};
  std::vector<Tables> scan_huffman;         // one per scan, as at its SOS
};

class ScanRows;

// Parses a whole file (pads == nullptr: decoding mode) or a header blob with
// one pad list per scan (unpacking mode; lists left over are ignored). In
// decoding mode, `follow` (when given) is begun, published and stopped as
// jpg/follow.h describes, for codings that follow the decoding. In decoding
// mode a frame of more than `max_blocks` blocks is refused before its stores
// exist.
std::optional<Jpeg> parse_with(std::span<const uint8_t> data, const std::vector<std::vector<Pad>>* pads,
                               ScanRows* follow = nullptr, uint64_t max_blocks = UINT64_MAX);

// The header blob: the raw parts joined.
std::vector<uint8_t> header_blob(const Jpeg& jpeg);

// The value of S bits V as a coefficient or difference of size S.
inline int32_t extend(uint32_t v, uint32_t s) {
  if (s == 0) return 0;
  return (v >> (s - 1)) & 1 ? int32_t(v) : int32_t(v) - (1 << s) + 1;
}

// Bit reader over entropy-coded data, most significant bit first. Past a
// marker or the end of the data it feeds zero bits; consuming one of those
// fails the read, since data that is stored never needs them.
struct Bits {
  std::span<const uint8_t> data;
  size_t pos = 0;
  uint64_t acc = 0;    // the low `count` bits are valid
  uint32_t count = 0;
  uint32_t fed = 0;    // how many of the low valid bits were fed, not read
  bool at_marker = false;
  bool failed = false;  // a fed bit was consumed

  Bits(std::span<const uint8_t> d, size_t p) : data(d), pos(p) {}

  // Appends bytes until more than 24 bits are valid. Where the next eight
  // bytes hold no FF (no stuffing, no marker), as many whole bytes as fit are
  // taken at once: how many whole bytes wait in the accumulator changes
  // nothing that is read from it, nor where the data is found to end.
  void refill() {
    if (count <= 24 && !at_marker && pos <= data.size() && data.size() - pos >= 8) {
      uint64_t w;
      std::memcpy(&w, data.data() + pos, 8);
      const uint64_t x = ~w;
      if (((x - 0x0101010101010101ull) & ~x & 0x8080808080808080ull) == 0) {
        const uint32_t n = (63 - count) / 8;
        acc = (acc << (8 * n)) | (__builtin_bswap64(w) >> (64 - 8 * n));
        count += 8 * n;
        pos += n;
        return;
      }
    }
    while (count <= 24) {
      uint32_t b = 0;
      if (at_marker || pos >= data.size()) {
        fed += 8;
      } else {
        b = data[pos];
        if (b != 0xFF) {
          pos += 1;
        } else if (pos + 1 < data.size() && data[pos + 1] == 0) {
          pos += 2;
        } else {
          at_marker = true;
          b = 0;
          fed += 8;
        }
      }
      acc = (acc << 8) | b;
      count += 8;
    }
  }

  void consume(uint32_t n) {
    count -= n;
    if (count < fed) failed = true;
  }

  // n (0 to 16) bits as an unsigned value.
  uint32_t get(uint32_t n) {
    if (n == 0) return 0;
    if (count < n) refill();
    uint32_t v = uint32_t(acc >> (count - n)) & ((1u << n) - 1);
    consume(n);
    return v;
  }

  // The next symbol and its value bits read together through h.fast, as
  // that entry; 0 (nothing read) where that table has no entry.
  uint32_t fast(const Huffman& h) {
    if (count < Huffman::FAST_BITS) refill();
    const uint32_t e = h.fast[uint32_t(acc >> (count - Huffman::FAST_BITS)) & ((1u << Huffman::FAST_BITS) - 1)];
    if (e != 0) consume(e & 0xFF);
    return e;
  }

  // One symbol; nothing when no code of 1 to 16 bits matches.
  std::optional<uint8_t> decode(const Huffman& h) {
    if (count <= 8) refill();
    uint32_t peek = uint32_t(acc >> (count - 9)) & 511;
    uint16_t e = h.lookup[peek];
    if (e != 0) {
      consume(e >> 8);
      return uint8_t(e);
    }
    consume(9);
    int32_t code = int32_t(peek);
    for (int len = 10; len <= 16; ++len) {
      if (count == 0) refill();
      code = (code << 1) | int32_t((acc >> (count - 1)) & 1);
      consume(1);
      if (h.maxcode[len] != -1 && h.mincode[len] <= code && code <= h.maxcode[len]) {
        size_t i = size_t(h.valptr[len]) + size_t(code - h.mincode[len]);
        if (i >= h.symbols.size()) return std::nullopt;
        return h.symbols[i];
      }
    }
    return std::nullopt;
  }
};

}  // namespace vorl::jpg
