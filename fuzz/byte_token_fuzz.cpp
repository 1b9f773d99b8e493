// The byte-token decoder on the version-6 blocks of a stream, checksums
// aside: the grouped vector path and the token-by-token path must agree on
// the result and on every restored byte.
#include <cstring>
#include <vector>

#include "block.h"
#include "format.h"
#include "fuzz_common.h"
#include "x86_decompress.h"

using vorl::fuzz::check;
namespace xd = vorl::x86_decompress;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> stream(data, size);
  std::vector<uint8_t> grouped, tokenwise;
  for (vorl::BlockWalk walk(stream); !walk.at_end();) {
    auto walked = walk.next();
    if (!walked.ok()) break;
    const vorl::format::BlockHeader* h = &walked->header;
    const size_t payload_at = walked->at + h->header_len;
    const size_t written = grouped.size();
    grouped.resize(written + h->raw_len);
    tokenwise.resize(written + h->raw_len);
    if ((h->flags & vorl::BLOCK_RAW) || h->version != 6 || h->seq_count != h->payload_len) continue;
    // Each section in a buffer of its own, so that a read past one is caught;
    // an empty one points into the input, as in a real stream.
    size_t p = payload_at;
    std::vector<uint8_t> own[4];
    std::span<const uint8_t> spans[4];
    const uint32_t lens[4] = {h->payload_len, h->offsets_len, h->extras_len, h->lit_count};
    for (int k = 0; k < 4; ++k) {
      own[k].assign(data + p, data + p + lens[k]);
      spans[k] = lens[k] ? std::span<const uint8_t>(own[k]) : std::span<const uint8_t>(data + p, 0);
      p += lens[k];
    }
    xd::Sections s{spans[0], spans[1], spans[2], spans[3]};
    const uint32_t* table = vorl::format::TOKEN_TABLE.data();
    uint32_t min = vorl::format::MIN_NORMAL;
    if (h->flags & vorl::BLOCK_DENSE) {
      table = vorl::format::TOKEN_TABLE_DENSE.data();
      min = vorl::format::MIN_DENSE;
    } else if (h->flags & vorl::BLOCK_TURBO) {
      table = vorl::format::TOKEN_TABLE_TURBO.data();
      min = vorl::format::MIN_TURBO;
    }
    const uint32_t base = vorl::format::base_of(min);
    auto a = xd::decompress_avx2(s, grouped.data() + written, h->raw_len, grouped.data(), h->raw_len, table, base);
    auto b = xd::decompress_tokenwise(s, tokenwise.data() + written, h->raw_len, tokenwise.data(), h->raw_len, table,
                                      base);
    check(a.ok() == b.ok(), "byte tokens: grouped and tokenwise paths disagree on success");
    if (!a.ok()) {
      check(a.error() == b.error(), "byte tokens: grouped and tokenwise paths report different errors");
      break;
    }
    check(h->raw_len == 0 || std::memcmp(grouped.data() + written, tokenwise.data() + written, h->raw_len) == 0,
          "byte tokens: grouped and tokenwise paths restore different bytes");
  }
  return 0;
}
