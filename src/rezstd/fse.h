// FSE (tANS) encoding for zstd frames: the forward bit writer, the
// normalisation of symbol counts into a distribution, the table description
// writer, the encoding table and its state machine.
//
// Every rounding and tie-break here decides the bytes of a re-created frame,
// so each step follows the reference encoder's arithmetic exactly: the
// normalisation with its correction table and its secondary method for flat
// distributions, the description's zero-run flags, the spread with step
// (size >> 1) + (size >> 3) + 3 and the per-symbol state deltas.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vorl::rezstd::fse {

// Forward bit writer: bits enter low first; whole bytes leave the low end of
// the container as soon as they are complete.
struct BitWriter {
  std::vector<uint8_t> out;
  uint64_t container = 0;
  uint32_t bit_count = 0;
  uint64_t capacity = 0;

  explicit BitWriter(uint64_t cap) : capacity(cap) {}
  // Adds the low n bits of value (n at most 32). Whole bytes are moved out
  // four at a time; `flush` moves out the rest of them.
  void add(uint64_t value, uint32_t n) {
    container |= (value & ((uint64_t{1} << n) - 1)) << bit_count;
    bit_count += n;
    if (bit_count >= 32) {
      const uint8_t four[4] = {uint8_t(container), uint8_t(container >> 8), uint8_t(container >> 16),
                               uint8_t(container >> 24)};
      out.insert(out.end(), four, four + 4);
      container >>= 32;
      bit_count -= 32;
    }
  }
  void flush() {
    while (bit_count >= 8) {
      out.push_back(static_cast<uint8_t>(container));
      container >>= 8;
      bit_count -= 8;
    }
  }
  // Adds the end mark and returns the bytes, or nothing when they reach
  // within 8 bytes of the capacity.
  std::optional<std::vector<uint8_t>> close() &&;
};

// Counts to a distribution summing to 2^table_log; -1 marks a symbol below
// one state when low_prob is set. False when the table log is out of range
// or the secondary method cannot spread the counts.
bool normalize_count(std::span<int16_t> norm, uint32_t table_log, std::span<const uint32_t> counts, uint64_t total,
                     uint32_t max_symbol, bool low_prob);

// The table description of a distribution, or nothing when it does not fit
// the capacity or the distribution is not a valid one.
std::optional<std::vector<uint8_t>> write_ncount(uint64_t capacity, std::span<const int16_t> norm,
                                                 uint32_t max_symbol, uint32_t table_log);

constexpr uint32_t MAX_CTABLE_SYMBOL = 52;

struct CTable {
  std::array<uint16_t, 512> state_table{};
  uint32_t table_log = 0;
  uint32_t max_symbol = 0;
  std::array<int32_t, MAX_CTABLE_SYMBOL + 1> delta_find_state{};
  std::array<uint32_t, MAX_CTABLE_SYMBOL + 1> delta_nb_bits{};

  // Table log at most 9, symbols at most 52.
  static CTable build(std::span<const int16_t> norm, uint32_t max_symbol, uint32_t table_log);
  // A table that codes every symbol with 0 bits.
  static CTable rle(uint32_t symbol);
};

struct State {
  uint32_t value = 0;
  const CTable* table = nullptr;

  State(const CTable& t, uint32_t symbol) : table(&t) {
    const uint32_t out_bits = (t.delta_nb_bits[symbol] + (1u << 15)) >> 16;
    const uint32_t v = (out_bits << 16) - t.delta_nb_bits[symbol];
    value = t.state_table[(v >> out_bits) + t.delta_find_state[symbol]];
  }
  void encode(BitWriter& w, uint32_t symbol) {
    const uint32_t out_bits = (value + table->delta_nb_bits[symbol]) >> 16;
    w.add(value, out_bits);
    value = table->state_table[(value >> out_bits) + table->delta_find_state[symbol]];
  }
  void flush(BitWriter& w) const { w.add(value, table->table_log); }
};

}  // namespace vorl::rezstd::fse
