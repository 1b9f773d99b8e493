#include "resnappy.h"

#include <memory>

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bits.h"
#include "error.h"
#include "le.h"
#include "record/varint.h"

namespace vorl::resnappy {

namespace {

constexpr uint32_t MULTIPLIER = 0x1E35A7BD;
constexpr size_t FRAGMENT = 65536;
constexpr size_t MAX_TABLE = size_t{1} << 15;

// No element yields more than 22 plain bytes per block byte (a 3-byte copy
// gives 64), so a block of n bytes never restores more than 22n.
constexpr uint64_t MAX_EXPANSION = 22;


// Multiplicative hash: bits of the product picked by `shift`, masked to the
// table. Variant 0 shifts by the setting's bits, variant 2 by the table's.
struct MulHash {
  uint32_t shift;
  uint32_t mask;
  uint32_t operator()(uint32_t x) const { return (((x * MULTIPLIER) >> shift) & mask) >> 1; }
};

// CRC-32C hash: the four bytes fed into a register that starts at the mask,
// without inversion; the crc32 instruction performs exactly these table steps.
struct CrcHash {
  uint32_t mask;
  uint32_t operator()(uint32_t x) const { return (_mm_crc32_u32(mask, x) & mask) >> 1; }
};

uint8_t* put_literal(uint8_t* op, const uint8_t* src, size_t len) {
  const uint32_t n = uint32_t(len - 1);
  if (n <= 59) {
    *op++ = uint8_t(n << 2);
  } else {
    const int k = n < 0x100 ? 1 : n < 0x10000 ? 2 : n < 0x1000000 ? 3 : 4;
    *op++ = uint8_t((59 + k) << 2);
    for (int i = 0; i < k; ++i) *op++ = uint8_t(n >> (8 * i));
  }
  std::memcpy(op, src, len);
  return op + len;
}

inline uint8_t* put_copy2(uint8_t* op, uint32_t offset, uint32_t len) {
  op[0] = uint8_t(((len - 1) << 2) | 2);
  op[1] = uint8_t(offset);
  op[2] = uint8_t(offset >> 8);
  return op + 3;
}

// A match of m >= 4 bytes at distance `offset` (1..65535): 64-byte copies
// while at least 68 remain, so that the rest is never below 4, then 60 when
// 65..67 remain, then the rest in the shortest form that holds it.
uint8_t* put_copy(uint8_t* op, uint32_t offset, uint32_t m) {
  while (m >= 68) {
    op = put_copy2(op, offset, 64);
    m -= 64;
  }
  if (m > 64) {
    op = put_copy2(op, offset, 60);
    m -= 60;
  }
  if (offset <= 2047 && m < 12) {
    op[0] = uint8_t(((m - 4) << 2) | 1 | ((offset >> 8) << 5));
    op[1] = uint8_t(offset);
    return op + 2;
  }
  return put_copy2(op, offset, m);
}

// Bytes equal at a and b, from there up to `end` (a > b).
inline size_t extend(const uint8_t* in, size_t a, size_t b, size_t end) {
  const size_t start = a;
  while (a + 8 <= end) {
    const uint64_t diff = load_le64(in + a) ^ load_le64(in + b);
    if (diff != 0) return a - start + (size_t(_tzcnt_u64(diff)) >> 3);
    a += 8;
    b += 8;
  }
  while (a < end && in[a] == in[b]) {
    ++a;
    ++b;
  }
  return a - start;
}

// One fragment (at most 64 KiB) with its own table of positions relative to
// the fragment start. Every store into the table and every match taken is part
// of the output, so the order of steps below is fixed.
template <class Hash>
uint8_t* compress_fragment(const uint8_t* in, size_t size, uint16_t* table, Hash hash, uint8_t* op) {
  if (size < 15) return put_literal(op, in, size);
  // The last 15 bytes are never the start of a match search; comparisons are
  // signed, so a fragment of exactly 15 bytes (limit 0) goes straight to the
  // scan, which stops at once.
  const int64_t limit = int64_t(size) - 15;
  int64_t e = 0;  // start of the pending literal
  for (;;) {
    int64_t p = e + 1;
    uint32_t skip = 32;
    int64_t c = -1;
    // Sixteen positions one apart, the same as sixteen scan steps of 1.
    if (limit - p >= 16) {
      for (int i = 0; i < 16; ++i) {
        const int64_t q = p + i;
        const uint32_t x = load_le32(in + q);
        const uint32_t h = hash(x);
        const int64_t candidate = table[h];
        table[h] = uint16_t(q);
        if (load_le32(in + candidate) == x) {
          c = candidate;
          p = q;
          break;
        }
      }
      if (c < 0) {
        p += 16;
        skip = 48;
      }
    }
    if (c < 0) {
      // Scan with a step that grows by one every 32 misses.
      for (;;) {
        const uint32_t x = load_le32(in + p);
        const uint32_t h = hash(x);
        const uint32_t step = skip >> 5;
        skip += step;
        if (p + int64_t(step) > limit) return put_literal(op, in + e, size - size_t(e));
        const int64_t candidate = table[h];
        table[h] = uint16_t(p);
        if (load_le32(in + candidate) == x) {
          c = candidate;
          break;
        }
        p += step;
      }
    }
    op = put_literal(op, in + e, size_t(p - e));
    // Matches that follow each other directly: no literal between them.
    for (;;) {
      const size_t m = 4 + extend(in, size_t(p) + 4, size_t(c) + 4, size);
      op = put_copy(op, uint32_t(p - c), uint32_t(m));
      p += int64_t(m);
      if (p >= limit) {
        if (size_t(p) < size) op = put_literal(op, in + p, size - size_t(p));
        return op;
      }
      table[hash(load_le32(in + p - 1))] = uint16_t(p - 1);
      const uint32_t x = load_le32(in + p);
      const uint32_t h = hash(x);
      c = table[h];
      table[h] = uint16_t(p);
      if (load_le32(in + c) != x) break;
    }
    e = p;
  }
}

// Entries of a fragment's table: the setting's limit for large fragments,
// else the fragment's size rounded up to a power of two, but 256 whenever the
// whole input is shorter than 256 bytes.
size_t table_size(size_t fragment, size_t whole, uint32_t bits) {
  const size_t cap = size_t{1} << bits;
  if (fragment > cap) return cap;
  if (whole < 256) return 256;
  return std::bit_ceil(fragment);
}

}  // namespace

std::optional<Setting> setting_of(uint8_t index) {
  if (index >= SNAPPY_SETTINGS.size()) return std::nullopt;
  return SNAPPY_SETTINGS[index];
}

std::optional<std::vector<uint8_t>> decompress(std::span<const uint8_t> block) {
  const size_t n = block.size();
  const uint8_t* in = block.data();
  if (n == 0) return std::nullopt;
  // Preamble: at most five bytes, so the claim has at most 35 bits.
  uint64_t claim;
  size_t i = 0;
  if (read_varint(block, i, claim, 5) != VarintEnd::ok) return std::nullopt;
  // The claim is only a claim: room for more than the block can produce is
  // never needed. With the claim above 22n the block cannot reach it, and is
  // refused at the end; otherwise the room is the claim and nothing is
  // written past it.
  const size_t room = size_t(std::min<uint64_t>(claim, MAX_EXPANSION * n));
  std::vector<uint8_t> out(room);
  uint8_t* op = out.data();
  size_t w = 0;
  while (i < n) {
    const uint8_t tag = in[i++];
    uint64_t len;
    uint64_t offset;
    switch (tag & 3) {
      case 0: {
        len = tag >> 2;
        if (len >= 60) {
          const size_t k = size_t(len) - 59;
          if (n - i < k) return std::nullopt;
          len = load_le(in + i, k);
          i += k;
        }
        len += 1;  // up to 2^32, exact in 64 bits
        if (n - i < len || room - w < len) return std::nullopt;
        std::memcpy(op + w, in + i, size_t(len));
        i += size_t(len);
        w += size_t(len);
        continue;
      }
      case 1:
        if (n - i < 1) return std::nullopt;
        len = ((tag >> 2) & 7) + 4;
        offset = uint64_t(tag >> 5) << 8 | in[i];
        i += 1;
        break;
      case 2:
        if (n - i < 2) return std::nullopt;
        len = (tag >> 2) + 1;
        offset = load_le16(in + i);
        i += 2;
        break;
      default:
        if (n - i < 4) return std::nullopt;
        len = (tag >> 2) + 1;
        offset = load_le32(in + i);
        i += 4;
        break;
    }
    if (offset == 0 || offset > w || room - w < len) return std::nullopt;
    uint8_t* dst = op + w;
    const uint8_t* src = dst - offset;
    if (offset >= len) {
      std::memcpy(dst, src, size_t(len));
    } else {
      for (size_t j = 0; j < len; ++j) dst[j] = src[j];  // overlap repeats
    }
    w += size_t(len);
  }
  if (w != claim) return std::nullopt;
  return out;
}

void emit_literal(std::vector<uint8_t>& out, std::span<const uint8_t> literal) {
  const size_t at = out.size();
  out.resize(at + 5 + literal.size());
  uint8_t* end = put_literal(out.data() + at, literal.data(), literal.size());
  out.resize(size_t(end - out.data()));
}

std::vector<uint8_t> compress(std::span<const uint8_t> plain, uint32_t bits, uint32_t variant) {
  if ((bits != 14 && bits != 15) || variant > 2) fatal("resnappy: no such setting");
  const size_t n = plain.size();
  // A copy element is shorter than the 4 or more bytes it stands for by at
  // least the one header byte of a short literal before it; longer literals
  // (over 60 bytes) and the last literal of a fragment add at most 3 bytes
  // each, so n / 6 + 32 covers the overhead with room to spare. The room is
  // left unfilled, so that only the bytes written are ever touched: a block
  // is mostly far shorter than its plain data.
  const std::unique_ptr<uint8_t[]> room = std::make_unique_for_overwrite<uint8_t[]>(32 + n + n / 6);
  uint8_t* const first = room.get();
  uint8_t* op = put_varint(first, uint32_t(n));
  std::vector<uint16_t> table(MAX_TABLE);
  for (size_t at = 0; at < n; at += FRAGMENT) {
    const size_t size = std::min(FRAGMENT, n - at);
    const size_t entries = table_size(size, n, bits);
    const uint32_t mask = uint32_t(2 * (entries - 1));
    std::fill_n(table.data(), entries, uint16_t{0});
    const uint8_t* in = plain.data() + at;
    if (variant == 1) {
      op = compress_fragment(in, size, table.data(), CrcHash{mask}, op);
    } else {
      const uint32_t log2 = uint32_t(std::countr_zero(entries));
      const uint32_t shift = 31 - (variant == 0 ? bits : log2);
      op = compress_fragment(in, size, table.data(), MulHash{shift, mask}, op);
    }
  }
  return std::vector<uint8_t>(first, op);
}

std::optional<Reproduced> reproduce(std::span<const uint8_t> block) {
  auto plain = decompress(block);
  // The encoder's preamble holds a 32-bit length; a larger claim is not its.
  if (!plain || plain->size() > UINT32_MAX) return std::nullopt;
  for (size_t k = 0; k < SNAPPY_SETTINGS.size(); ++k) {
    const Setting s = SNAPPY_SETTINGS[k];
    const std::vector<uint8_t> again = compress(*plain, s.bits, s.variant);
    if (std::equal(again.begin(), again.end(), block.begin(), block.end())) {
      return Reproduced{std::move(*plain), s.bits, uint8_t(s.variant), uint8_t(k)};
    }
  }
  return std::nullopt;
}

}  // namespace vorl::resnappy
