// The zstd frame decoder and re-creation: a frame either decodes and, when a
// build re-creates it, that build writes the same frame again from the same
// plain bytes, or it gives nothing.
#include "fuzz_common.h"
#include "rezstd/decode.h"
#include "rezstd/mod.h"

using vorl::fuzz::check;
namespace rz = vorl::rezstd;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> frame(data, size);
  auto decoded = rz::decode::decompress_blocks(frame, uint64_t(1) << 22);
  if (decoded) {
    uint64_t sum = 0;
    for (size_t b : decoded->block_sizes) sum += b;
    check(sum == decoded->plain.size(), "rezstd: block sizes do not add up to the plain length");
  }
  auto r = rz::reproduce(frame);
  if (!r) return 0;
  check(decoded.has_value() && decoded->plain == r->plain, "rezstd: re-created plain differs from the decoded");
  const auto again = rz::compress(r->plain, r->build);
  check(again.size() == size && std::equal(again.begin(), again.end(), data),
        "rezstd: the build named does not write the frame again");
  return 0;
}
