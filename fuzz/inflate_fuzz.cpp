// The re-encoder's deflate reader on arbitrary raw deflate streams: its
// table decoding must give exactly what the canonical decoder alone gives
// (blocks, plain data, consumed bytes, refusals). Byte 0 picks a plain-size
// limit (none for 0, else 64 x that many bytes); the rest is the stream.
#include <algorithm>

#include "fuzz_common.h"
#include "reflate/stream.h"

namespace rf = vorl::reflate;
using vorl::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::optional<uint64_t> limit = data[0] == 0 ? std::nullopt : std::optional<uint64_t>(64 * uint64_t{data[0]});
  const std::span<const uint8_t> stream(data + 1, size - 1);
  const auto fast = rf::parse(stream, limit);
  const auto slow = rf::parse_canonical(stream, limit);
  check(fast.has_value() == slow.has_value(), "table and canonical decoding disagree on refusing a stream");
  if (!fast) return 0;
  check(fast->blocks == slow->blocks, "table and canonical decoding give other blocks");
  check(fast->plain == slow->plain, "table and canonical decoding give other plain data");
  check(fast->consumed == slow->consumed, "table and canonical decoding consume other lengths");
  check(!limit || fast->plain.size() <= *limit, "plain data past the limit");
  return 0;
}
