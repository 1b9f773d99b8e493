// The deflate engine on arbitrary raw deflate streams: its inflater, and the
// whole forward path (estimation, prediction, record). A stream it accepts
// must come back bit for bit from its plain text and record.
#include <cstring>

#include "fuzz_common.h"
#include "trevane/deflate/deflate_reader.h"
#include "trevane/stream_processor.h"

using vorl::fuzz::check;
namespace tv = vorl::trevane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  tv::DeflateParser parser(uint64_t(size) * 64 + 4096);
  auto contents = parser.parse(in);
  if (contents.ok()) check(contents->compressed_size <= size, "deflate reader: used more bytes than it was given");

  tv::TrevaneConfig config = tv::TrevaneConfig::for_stream(size);
  config.plain_text_limit = uint64_t(size) * 64 + 4096;
  auto whole = tv::trevane_whole_deflate_stream(in, config);
  if (!whole.ok()) return 0;
  const tv::TrevaneStreamChunkResult& r = whole->first;
  check(r.compressed_size <= size, "deflate engine: record covers more bytes than the stream has");
  auto again = tv::recreate_whole_deflate_stream(whole->second.text(), r.record, r.compressed_size);
  check(again.ok(), "deflate engine: its own record does not re-create the stream");
  // The last byte may be shared with bytes after the final block; the rest
  // must be identical.
  check(again->size() + 1 >= r.compressed_size && again->size() <= r.compressed_size,
        "deflate engine: re-created length");
  const size_t whole_bytes = std::min<size_t>(again->size(), r.compressed_size) - (r.compressed_size > 0 ? 1 : 0);
  check(std::memcmp(again->data(), data, whole_bytes) == 0, "deflate engine: re-created bytes differ");
  return 0;
}
