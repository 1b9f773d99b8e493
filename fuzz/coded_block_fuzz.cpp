// The coded-block decoder on the blocks of a stream, checksums aside: every
// version 7 to 9 block is decoded twice, once on the fast paths and once on
// the exact ones, each with its own kept tables, and the two must agree on
// the result and on every restored byte.
#include <cstring>
#include <memory>
#include <vector>

#include "block.h"
#include "fuzz_common.h"
#include "v7_decode.h"

using vorl::fuzz::check;
namespace v7 = vorl::v7_decode;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto fast_tables = std::make_unique<v7::DecTables>();
  static auto exact_tables = std::make_unique<v7::DecTables>();
  static auto fast_scratch = std::make_unique<v7::Scratch>();
  static auto exact_scratch = std::make_unique<v7::Scratch>();
  fast_tables->clear();
  exact_tables->clear();

  std::span<const uint8_t> stream(data, size);
  std::vector<uint8_t> fast, exact;
  for (vorl::BlockWalk walk(stream); !walk.at_end();) {
    auto walked = walk.next();
    if (!walked.ok()) break;
    const vorl::format::BlockHeader* h = &walked->header;
    const size_t payload_at = walked->at + h->header_len;
    const size_t written = fast.size();
    fast.resize(written + h->raw_len);
    exact.resize(written + h->raw_len);
    if ((h->flags & vorl::BLOCK_UNIT_START)) {
      fast_tables->clear();
      exact_tables->clear();
    }
    if ((h->flags & vorl::BLOCK_RAW) || h->version == 6) continue;  // zeros stand in for its bytes
    // The payload alone in a buffer of its own (plus the 8 stream bytes that
    // follow it when there are 8), so that a read past it is caught.
    const bool slack = h->version == 9 && size - walk.pos() >= 8;
    std::vector<uint8_t> payload(data + payload_at, data + payload_at + h->payload_size() + (slack ? 8 : 0));
    const bool padded = slack;
    const bool rotate = (h->flags & vorl::BLOCK_REP_ROTATION) != 0;
    auto a = v7::decode_block_avx2(payload.data(), payload.size(), h->version >= 8, h->version == 9, padded,
                                   h->seq_count, h->lit_count, fast.data() + written, h->raw_len, fast.data(),
                                   h->raw_len, *fast_tables, *fast_scratch, std::nullopt, rotate, false);
    auto b = v7::decode_block_avx2(payload.data(), payload.size(), h->version >= 8, h->version == 9, padded,
                                   h->seq_count, h->lit_count, exact.data() + written, h->raw_len, exact.data(),
                                   h->raw_len, *exact_tables, *exact_scratch, std::nullopt, rotate, true);
    check(a.ok() == b.ok(), "coded block: fast and exact paths disagree on success");
    if (!a.ok()) {
      check(a.error() == b.error(), "coded block: fast and exact paths report different errors");
      break;
    }
    check(*a == *b, "coded block: fast and exact paths restore different lengths");
    check(h->raw_len == 0 || std::memcmp(fast.data() + written, exact.data() + written, h->raw_len) == 0,
          "coded block: fast and exact paths restore different bytes");
  }
  // The whole stream through the framing, checksums included.
  std::vector<uint8_t> out(std::min<size_t>(fast.size(), size_t(64) << 20));
  (void)vorl::decompress_sequential_impl(stream, out.data(), out.size());
  return 0;
}
