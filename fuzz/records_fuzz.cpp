// The records envelope reader, the record images and block streams inside it.
#include <vector>

#include "fuzz_common.h"
#include "lib/records.h"

using vorl::fuzz::check;

// Once the table of units parses, it fixes the restored length. The restore into a new vector and
// the one into a caller's buffer then run under one call context and must agree on success and on
// bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  auto units = vorl::records_envelope(in);
  if (!units) return 0;
  const uint64_t total = vorl::records_len(*units);
  const vorl::RestoreCall call(size);
  auto restored = vorl::decompress_records(*units, call.ctx);
  if (restored.ok()) check(restored->size() == total, "records: restored length differs from the table's");
  // The table sets this length, so the cap keeps the buffer at 1 MiB.
  if (total <= (uint64_t(1) << 20)) {
    std::vector<uint8_t> dst(total);
    auto r = vorl::records_into(*units, dst, call.ctx);
    check(r.ok() == restored.ok(), "records: buffer and vector forms disagree");
    if (r.ok()) check(dst == *restored, "records: buffer and vector forms restore different bytes");
  }
  return 0;
}
