/*
 * Turns lengths into sequence codes, builds the FSE table for one kind of code and writes
 * uncompressed literals sections. Small lengths are looked up in arrays derived from the extra-bit
 * tables, larger ones go through a logarithm. The table builder appends to the caller's output and
 * leaves the table in a slot, which a later call can receive back as its previous table. Both
 * writers report a lack of room by returning false.
 */
#include "rezstd/block.h"

#include <bit>
#include <cstdio>
#include <cstdlib>

namespace vorl::rezstd::block {
namespace {

uint32_t floor_log2(uint64_t v) { return 63 - std::countl_zero(v); }
uint32_t bit_length(uint64_t v) { return 64 - std::countl_zero(v); }

// The code of a value below the table's end is the last code whose baseline
// is at most the value; baselines run over the extra-bit counts.
template <size_t N, size_t M>
constexpr std::array<uint8_t, N> code_table(const std::array<uint8_t, M>& bits) {
  std::array<uint8_t, N> t{};
  uint32_t base = 0;
  for (size_t code = 0; code < M; ++code) {
    const uint32_t next = base + (1u << bits[code]);
    // The v < N test cuts off ranges past the table's end: literal code 24 covers 48..63, and code
    // 25 would start at 64, so it gets no entry.
    for (uint32_t v = base; v < next && v < N; ++v) t[v] = static_cast<uint8_t>(code);
    base = next;
  }
  return t;
}

}  // namespace

const std::array<uint8_t, 64> LL_CODE = code_table<64>(LL_BITS);
const std::array<uint8_t, 128> ML_CODE = code_table<128>(ML_BITS);

// At 64 the logarithm gives 6 + 19 = 25, the code right after the table's last one, 24.
uint32_t ll_code(uint32_t lit_len) { return lit_len < 64 ? LL_CODE[lit_len] : floor_log2(lit_len) + 19; }
uint32_t ml_code(uint32_t ml_base) { return ml_base < 128 ? ML_CODE[ml_base] : floor_log2(ml_base) + 36; }

bool build_ctable(std::vector<uint8_t>& out, uint64_t capacity, fse::CTable& slot, uint32_t max_log, Mode mode,
                  std::span<uint32_t> counts, uint32_t max_symbol, std::span<const uint8_t> codes,
                  const Predefined& predefined, const fse::CTable& previous) {
  switch (mode) {
    case MODE_RLE:
      // The table comes from max_symbol but the byte written is codes[0], so both must name the
      // same code.
      slot = fse::CTable::rle(max_symbol);
      if (capacity == 0) return false;
      out.push_back(codes[0]);
      return true;
    case MODE_COMPRESSED: {
      uint64_t n = codes.size();
      uint32_t log = max_log;
      const uint32_t src_bits = n > 1 ? floor_log2(n - 1) : 0;
      if (src_bits >= 2 && src_bits - 2 < log) log = src_bits - 2;
      // With 100 codes and max_symbol 35, floor_log2(99) - 2 lowers the log to 4, then min(7, 6 +
      // 1) raises it to 7.
      const uint32_t min_bits = std::min(bit_length(n), bit_length(max_symbol) + 1);
      if (log < min_bits) log = min_bits;
      if (log < 5) log = 5;
      // The last code is carried by the encoder's starting state, so it is left out of the
      // statistics unless its count would fall to zero. codes must not be empty.
      if (counts[codes[n - 1]] > 1) {
        --counts[codes[n - 1]];
        --n;
      }
      std::array<int16_t, fse::MAX_CTABLE_SYMBOL + 1> norm{};
      if (!fse::normalize_count(norm, log, counts, n, max_symbol, n >= 2048)) {
        std::fputs("a table log above the minimum\n", stderr);
        std::abort();
      }
      auto desc = fse::write_ncount(capacity, std::span<const int16_t>(norm.data(), max_symbol + 1), max_symbol, log);
      if (!desc) return false;
      out.insert(out.end(), desc->begin(), desc->end());
      slot = fse::CTable::build(norm, max_symbol, log);
      return true;
    }
    case MODE_PREDEFINED:
      slot = fse::CTable::build(predefined.norm, predefined.max_symbol, predefined.log);
      return true;
    case MODE_REPEAT:
      slot = previous;
      return true;
  }
  return false;
}

bool raw_literals(std::vector<uint8_t>& out, uint64_t capacity, std::span<const uint8_t> literals) {
  const uint32_t n = static_cast<uint32_t>(literals.size());
  const uint32_t header = n <= 31 ? 1 : n <= 4095 ? 2 : 3;
  if (header + uint64_t{n} > capacity) return false;
  switch (header) {
    case 1:
      out.push_back(static_cast<uint8_t>(n << 3));
      break;
    case 2: {
      // For n = 100, h is 0x644, stored as 0x44 0x06.
      const uint32_t h = (n << 4) | 4;
      out.push_back(static_cast<uint8_t>(h));
      out.push_back(static_cast<uint8_t>(h >> 8));
      break;
    }
    default: {
      const uint32_t h = (n << 4) | 12;
      out.push_back(static_cast<uint8_t>(h));
      out.push_back(static_cast<uint8_t>(h >> 8));
      out.push_back(static_cast<uint8_t>(h >> 16));
      break;
    }
  }
  out.insert(out.end(), literals.begin(), literals.end());
  return true;
}

}  // namespace vorl::rezstd::block
