// The cold envelope reader and the context-mixing decoder behind it.
#include <vector>

#include "fuzz_common.h"
#include "lib/cold.h"

using vorl::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  auto units = vorl::cold_envelope(in);
  if (!units) return 0;
  const uint64_t total = vorl::cold_len(*units);
  // The context-mixing decoder restores about 1 MB/s in an optimised build
  // and some fifty times slower instrumented: a forged table naming a few
  // hundred KiB costs seconds a run and stalls the search.
  if (total > (uint64_t(1) << 17)) return 0;
  auto restored = vorl::decompress_cold(*units);
  if (restored.ok()) check(restored->size() == total, "cold: restored length differs from the table's");
  if (total <= (uint64_t(1) << 20)) {
    std::vector<uint8_t> dst(total);
    auto r = vorl::cold_into(*units, dst);
    check(r.ok() == restored.ok(), "cold: buffer and vector forms disagree");
    if (r.ok()) check(dst == *restored, "cold: buffer and vector forms restore different bytes");
  }
  return 0;
}
