// The zlib-model re-encoder's record against plain data, from a damaged or
// forged record: input = 2-byte record length L (little-endian), L record
// bytes, then the plain data. A record that closes must give a deflate stream
// of exactly that plain data, or no bytes at all for a record of no blocks
// (zero groups, or groups of zero blocks), which only empty plain data fits.
#include "fuzz_common.h"
#include "reflate/reflate.h"
#include "reflate/stream.h"

namespace rf = vorl::reflate;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto in = vorl::fuzz::record_input(data, size);
  if (!in) return 0;
  const auto [record, plain] = *in;
  const auto stream = rf::close(plain, record, 2 * plain.size() + 1024);
  if (!stream) return 0;
  if (stream->empty()) {
    vorl::fuzz::check(plain.empty(), "a record gives no bytes for plain data");
    return 0;
  }
  const auto back = rf::parse(*stream);
  vorl::fuzz::check(back.has_value(), "a closed record gives a stream that does not parse");
  vorl::fuzz::check(back->plain.size() == plain.size() && std::equal(plain.begin(), plain.end(), back->plain.begin()),
                    "a closed record gives a stream of other data");
  return 0;
}
