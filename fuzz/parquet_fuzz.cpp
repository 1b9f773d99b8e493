// Parquet footers, page headers and the page model. An input beginning
// "PAR1" is a file: its chunks and pages are read, and every uncompressed
// page the model takes is rebuilt from its model exactly. Any other input is
// a model header length byte, the header, then the body, for the rebuild.
#include <cstring>

#include "fuzz_common.h"
#include "lib/inner.h"
#include "parquet/model.h"
#include "parquet/reader.h"

using vorl::fuzz::check;
namespace pq = vorl::parquet;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  if (size >= 4 && std::memcmp(data, "PAR1", 4) == 0) {
    auto chunks = pq::chunks(in);
    if (!chunks) return 0;
    for (const pq::Chunk& c : *chunks) {
      auto pages = pq::pages(in, c);
      if (!pages) continue;
      for (const pq::Page& p : *pages) {
        check(p.data_offset <= size && p.compressed_size >= 0 && uint64_t(p.compressed_size) <= size - p.data_offset,
              "parquet: a page reaches past the file");
        const bool plain = c.codec == pq::Codec::Uncompressed || (p.type == pq::DATA_PAGE_V2 && !p.compressed);
        if (!plain) continue;
        const uint64_t skip = p.type == pq::DATA_PAGE_V2 ? uint64_t(p.level_bytes) : 0;
        if (skip > uint64_t(p.compressed_size)) continue;
        std::span<const uint8_t> page = in.subspan(p.data_offset + skip, size_t(p.compressed_size - skip));
        auto m = pq::model(page, c, p, vorl::inner_codec());
        if (!m) continue;
        auto back = pq::unmodel(m->header, m->body);
        check(back.has_value() && back->size() == page.size() && std::equal(back->begin(), back->end(), page.begin()),
              "parquet: a modelled page does not rebuild");
      }
    }
    return 0;
  }
  if (size == 0) return 0;
  const size_t h = std::min<size_t>(data[0], size - 1);
  (void)pq::unmodel(in.subspan(1, h), in.subspan(1 + h));
  return 0;
}
