/*
 * Turns symbol counts into a distribution over 2^table_log states, then into the description
 * written to the frame and the table that drives State. normalize_count comes first and hands over
 * to normalize_flat when the rounding error is too big for one symbol to absorb. Its norm then
 * goes to write_ncount and CTable::build with the same table_log, since both rely on the absolute
 * values summing to 2^table_log.
 */
#include "rezstd/fse.h"

#include <bit>
#include <cstdlib>

namespace vorl::rezstd::fse {
namespace {

uint32_t bit_length(uint64_t v) { return 64 - std::countl_zero(v); }
uint32_t floor_log2(uint64_t v) { return 63 - std::countl_zero(v); }

constexpr int16_t UNASSIGNED = -2;

// The secondary method: small counts get one state each first, the rest is
// shared out in proportion with a running fixed-point sum.
bool normalize_flat(std::span<int16_t> norm, uint32_t table_log, std::span<const uint32_t> counts, uint64_t total,
                    uint32_t max_symbol, int16_t low_value) {
  const uint64_t low_threshold = total >> table_log;
  // One and a half times the count worth one state: for a total of 1000 and table_log 6, counts up
  // to 15 get low_value and counts up to 23 get one state.
  uint64_t low_one = (total * 3) >> (table_log + 1);
  uint32_t distributed = 0;
  for (uint32_t s = 0; s <= max_symbol; ++s) {
    const uint32_t c = counts[s];
    if (c == 0) {
      norm[s] = 0;
    } else if (c <= low_threshold) {
      norm[s] = low_value;
      ++distributed;
      total -= c;
    } else if (c <= low_one) {
      norm[s] = 1;
      ++distributed;
      total -= c;
    } else {
      norm[s] = UNASSIGNED;
    }
  }
  uint64_t to_distribute = (uint64_t{1} << table_log) - distributed;
  if (to_distribute == 0) return true;
  if (total / to_distribute > low_one) {
    low_one = (total * 3) / (to_distribute * 2);
    for (uint32_t s = 0; s <= max_symbol; ++s) {
      if (norm[s] == UNASSIGNED && counts[s] <= low_one) {
        norm[s] = 1;
        ++distributed;
        total -= counts[s];
      }
    }
    to_distribute = (uint64_t{1} << table_log) - distributed;
  }
  if (distributed == max_symbol + 1) {
    uint32_t best = 0, best_count = 0;
    for (uint32_t s = 0; s <= max_symbol; ++s) {
      if (counts[s] > best_count) {
        best = s;
        best_count = counts[s];
      }
    }
    norm[best] = static_cast<int16_t>(norm[best] + to_distribute);
    return true;
  }
  if (total == 0) {
    for (uint32_t s = 0; to_distribute > 0; s = (s + 1) % (max_symbol + 1)) {
      if (norm[s] > 0) {
        --to_distribute;
        ++norm[s];
      }
    }
    return true;
  }
  const uint32_t vlog = 62 - table_log;
  const uint64_t mid = (uint64_t{1} << (vlog - 1)) - 1;
  const uint64_t r_step = ((to_distribute << vlog) + mid) / total;
  uint64_t running = mid;
  for (uint32_t s = 0; s <= max_symbol; ++s) {
    if (norm[s] != UNASSIGNED) continue;
    // A symbol gets as many states as whole numbers its step crosses, so rounding carries over and
    // the sum comes out right. For 10 states and counts 7 and 13 the sum runs 0.5, 4.175, just
    // under 11, giving 4 and 6.
    const uint64_t end = running + counts[s] * r_step;
    const uint64_t weight = (end >> vlog) - (running >> vlog);
    if (weight == 0) return false;
    norm[s] = static_cast<int16_t>(weight);
    running = end;
  }
  return true;
}

}  // namespace

std::optional<std::vector<uint8_t>> BitWriter::close() && {
  add(1, 1);
  flush();
  // Tested before the partial byte is added: with capacity 20, 12 whole bytes fail and 11 pass. A
  // capacity below 8 would wrap here, so callers must rule it out.
  if (out.size() >= capacity - 8) return std::nullopt;
  if (bit_count > 0) out.push_back(static_cast<uint8_t>(container));
  return std::move(out);
}

bool normalize_count(std::span<int16_t> norm, uint32_t table_log, std::span<const uint32_t> counts, uint64_t total,
                     uint32_t max_symbol, bool low_prob) {
  if (table_log > 12) return false;
  if (table_log < std::min(bit_length(total), bit_length(max_symbol) + 1)) return false;
  static constexpr uint32_t RTB[8] = {0, 473195, 504333, 520860, 550000, 700000, 750000, 830000};
  const uint32_t scale = 62 - table_log;
  const uint64_t step = (uint64_t{1} << 62) / total;
  const uint64_t v_step = uint64_t{1} << (scale - 20);
  const uint64_t low_threshold = total >> table_log;
  const int16_t low_value = low_prob ? -1 : 1;
  int64_t still = int64_t{1} << table_log;
  uint32_t largest = 0;
  int16_t largest_p = 0;
  for (uint32_t s = 0; s <= max_symbol; ++s) {
    const uint64_t c = counts[s];
    // One symbol holds the whole total; its norm entry is left unwritten, so the caller must treat
    // this case apart.
    if (c == total) return true;
    if (c == 0) {
      norm[s] = 0;
      continue;
    }
    if (c <= low_threshold) {
      norm[s] = low_value;
      --still;
      continue;
    }
    uint64_t p = (c * step) >> scale;
    // Below 8 the share rounds up only when its fraction exceeds RTB[p] / 2^20, which grows from
    // about 0.45 to 0.79. With total 1000 and table_log 6, count 23 is worth 1.472 states and gets
    // 2.
    if (p < 8) p += (c * step) - (p << scale) > v_step * RTB[p];
    if (static_cast<int16_t>(p) > largest_p) {
      largest_p = static_cast<int16_t>(p);
      largest = s;
    }
    norm[s] = static_cast<int16_t>(p);
    still -= static_cast<int64_t>(p);
  }
  // The largest symbol absorbs the difference unless that costs it half its states: at norm 10, an
  // excess of 4 leaves 6, an excess of 5 goes to normalize_flat.
  if (-still >= (norm[largest] >> 1)) {
    return normalize_flat(norm, table_log, counts, total, max_symbol, low_value);
  }
  norm[largest] = static_cast<int16_t>(norm[largest] + still);
  return true;
}

std::optional<std::vector<uint8_t>> write_ncount(uint64_t capacity, std::span<const int16_t> norm,
                                                 uint32_t max_symbol, uint32_t table_log) {
  if (table_log > 12) return std::nullopt;
  std::vector<uint8_t> out;
  uint64_t bits = table_log - 5;
  uint32_t bit_count = 4;
  int32_t remaining = (1 << table_log) + 1;
  int32_t threshold = 1 << table_log;
  uint32_t width = table_log + 1;
  const uint32_t alphabet = max_symbol + 1;
  uint32_t symbol = 0;
  bool previous_zero = false;
  auto put16 = [&]() {
    if (out.size() + 2 > capacity) return false;
    out.push_back(static_cast<uint8_t>(bits));
    out.push_back(static_cast<uint8_t>(bits >> 8));
    bits >>= 16;
    return true;
  };
  while (symbol < alphabet && remaining > 1) {
    if (previous_zero) {
      uint32_t start = symbol;
      while (symbol < alphabet && norm[symbol] == 0) ++symbol;
      if (symbol == alphabet) break;
      // Further zeros after a first one are coded in runs: 28 of them become sixteen 1 bits (24),
      // one 3, then a final 1.
      while (symbol >= start + 24) {
        start += 24;
        bits += uint64_t{0xFFFF} << bit_count;
        if (!put16()) return std::nullopt;
      }
      while (symbol >= start + 3) {
        start += 3;
        bits += uint64_t{3} << bit_count;
        bit_count += 2;
      }
      bits += uint64_t{symbol - start} << bit_count;
      bit_count += 2;
      if (bit_count > 16) {
        if (!put16()) return std::nullopt;
        bit_count -= 16;
      }
    }
    int32_t count = norm[symbol++];
    // Values below max take one bit less, and those from threshold up are shifted by max to stay
    // distinct. At the start with table_log 5, max is 30: 0 to 29 take 5 bits, 30 and 31 take 6,
    // and 32 and 33 are written as 62 and 63.
    const int32_t max = 2 * threshold - 1 - remaining;
    remaining -= std::abs(count);
    ++count;
    if (count >= threshold) count += max;
    bits += uint64_t(uint32_t(count)) << bit_count;
    bit_count += width;
    bit_count -= count < max;
    previous_zero = count == 1;
    if (remaining < 1) return std::nullopt;
    while (remaining < threshold) {
      --width;
      threshold >>= 1;
    }
    if (bit_count > 16) {
      if (!put16()) return std::nullopt;
      bit_count -= 16;
    }
  }
  if (remaining != 1) return std::nullopt;
  if (out.size() + 2 > capacity) return std::nullopt;
  if (bit_count > 0) out.push_back(static_cast<uint8_t>(bits));
  if (bit_count > 8) out.push_back(static_cast<uint8_t>(bits >> 8));
  return out;
}

CTable CTable::build(std::span<const int16_t> norm, uint32_t max_symbol, uint32_t table_log) {
  CTable t;
  t.table_log = table_log;
  t.max_symbol = max_symbol;
  const uint32_t size = 1u << table_log;
  const uint32_t mask = size - 1;
  uint32_t high = size - 1;
  std::array<uint32_t, MAX_CTABLE_SYMBOL + 2> cumul{};
  std::array<uint8_t, 512> symbol_at{};
  for (uint32_t s = 0; s <= max_symbol; ++s) {
    if (norm[s] == -1) {
      cumul[s + 1] = cumul[s] + 1;
      symbol_at[high--] = static_cast<uint8_t>(s);
    } else {
      cumul[s + 1] = cumul[s] + static_cast<uint32_t>(norm[s]);
    }
  }
  cumul[max_symbol + 1] = size + 1;
  // The step is odd from 16 states up, so the walk meets each cell once (0, 23, 14, 5 for size
  // 32). Cells above high already belong to the -1 symbols and are skipped.
  const uint32_t step = (size >> 1) + (size >> 3) + 3;
  uint32_t pos = 0;
  for (uint32_t s = 0; s <= max_symbol; ++s) {
    for (int i = 0; i < norm[s]; ++i) {
      symbol_at[pos] = static_cast<uint8_t>(s);
      do {
        pos = (pos + step) & mask;
      } while (pos > high);
    }
  }
  for (uint32_t u = 0; u < size; ++u) {
    const uint32_t s = symbol_at[u];
    t.state_table[cumul[s]++] = static_cast<uint16_t>(size + u);
  }
  int32_t total = 0;
  for (uint32_t s = 0; s <= max_symbol; ++s) {
    const int v = norm[s];
    if (v == 0) {
      t.delta_nb_bits[s] = ((table_log + 1) << 16) - size;
    } else if (v == 1 || v == -1) {
      t.delta_nb_bits[s] = (table_log << 16) - size;
      t.delta_find_state[s] = total - 1;
      total += 1;
    } else {
      // State::encode adds this delta to its value and reads the bit count from the top half. For
      // size 32 and v = 3, states 32 to 47 emit 3 bits and 48 to 63 emit 4, leaving 3 to 5, which
      // delta_find_state maps to the symbol's three slots.
      const uint32_t max_out = table_log - floor_log2(static_cast<uint32_t>(v - 1));
      t.delta_nb_bits[s] = (max_out << 16) - (static_cast<uint32_t>(v) << max_out);
      t.delta_find_state[s] = total - v;
      total += v;
    }
  }
  return t;
}

CTable CTable::rle(uint32_t symbol) {
  // Deltas, states and table_log stay 0, so State stays at 0 and neither encode nor flush adds a
  // bit.
  CTable t;
  t.max_symbol = symbol;
  return t;
}

}  // namespace vorl::rezstd::fse
