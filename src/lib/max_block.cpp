#include "lib/max_block.h"

#include <algorithm>
#include <bit>

#include "lib/block.h"

namespace vorl {

namespace {
size_t leb_len(uint64_t v) { return v < 0x80 ? 1 : size_t(std::bit_width(v) + 6) / 7; }
}  // namespace

size_t compact_header_len(uint64_t raw_len, uint64_t payload_len, uint64_t seq_count, uint64_t lit_count) {
  return 6 + leb_len(raw_len) + leb_len(payload_len) + leb_len(seq_count) + leb_len(lit_count);
}

void write_max_block(std::span<const uint8_t> raw, std::span<const uint8_t> payload, size_t seq_count,
                     size_t lit_count, uint16_t unit_flag, v7_encode::Tables& tables, std::vector<uint8_t>& out) {
  const size_t n = raw.size();
  // The block writers reserve exactly what they append; grow geometrically
  // so that a long run of blocks does not copy the output again and again.
  const size_t need = out.size() + 36 + std::max(n, payload.size());
  if (need > out.capacity()) out.reserve(std::max(need, 2 * out.capacity()));
  if (compact_header_len(n, payload.size(), seq_count, lit_count) + payload.size() < n) {
    write_coded_block(raw, uint32_t(seq_count), uint32_t(lit_count), unit_flag, payload, out);
  } else {
    write_raw_block(raw, unit_flag, out);
    tables.clear();
  }
}

}  // namespace vorl
