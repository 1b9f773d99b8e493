// The deflate engine's record decoder and re-creation from a damaged or forged
// record: input = 2-byte record length L (little-endian), L record bytes, then
// the plain text.
#include "fuzz_common.h"
#include "trevane/reconstruction_data.h"
#include "trevane/stream_processor.h"

namespace tv = vorl::trevane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t len = std::min<size_t>(size - 2, size_t(data[0]) | size_t(data[1]) << 8);
  std::span<const uint8_t> record(data + 2, len);
  std::span<const uint8_t> plain(data + 2 + len, size - 2 - len);
  (void)tv::ReconstructionData::read(record);
  (void)tv::recreate_whole_deflate_stream(plain, record, plain.size() + plain.size() / 2 + 1024);
  return 0;
}
