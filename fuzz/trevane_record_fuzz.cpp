// The deflate engine's record decoder and re-creation from a damaged or forged
// record: input = 2-byte record length L (little-endian), L record bytes, then
// the plain text.
#include "fuzz_common.h"
#include "trevane/reconstruction_data.h"
#include "trevane/stream_processor.h"

namespace tv = vorl::trevane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto in = vorl::fuzz::record_input(data, size);
  if (!in) return 0;
  const auto [record, plain] = *in;
  (void)tv::ReconstructionData::read(record);
  (void)tv::recreate_whole_deflate_stream(plain, record, plain.size() + plain.size() / 2 + 1024);
  return 0;
}
