// Deflate streams of 16 MiB or more of plain text, cut at block boundaries
// into chunks of about 8 MiB that the engine predicts and re-creates
// independently, in parallel both ways. The first chunk's record carries the
// parameters every chunk uses; the chunk table stores each chunk's plain
// length, record length and starting bit.
#include <algorithm>
#include <optional>

#include "deflate/builder.h"
#include "deflate/each.h"
#include "deflate/recipe.h"
#include "magic.h"
#include "record/varint.h"
#include "trevane/chunked.h"

namespace vorl::deflate {

using trevane::chunked::Part;

Builder::Chunked Builder::deflate_chunked(std::span<const uint8_t> container, const trevane::chunked::Parsed& parsed,
                                          uint64_t consumed, uint64_t start) {
  namespace ch = trevane::chunked;
  const std::vector<ch::Chunk> plan = ch::plan(parsed, CHUNK_TARGET);
  if (plan.empty()) return Chunked::DROPPED;
  // The chunks' corrections count together: once they pass what the stream
  // keeps, with CHUNK_SLACK a chunk besides, every chunk gives up. A
  // whole-stream record codes the same corrections without the chunks'
  // fresh starts, which cost far less than the slack, so it cannot be kept
  // either.
  const uint64_t kept = trevane::corrections_kept(consumed, RECORD_RATIO);
  const uint64_t slack = CHUNK_SLACK * plan.size();
  const uint64_t past = kept > UINT64_MAX - slack ? UINT64_MAX : kept + slack;
  std::atomic<uint64_t> coded{0};
  auto records = each(plan.size(), [&](size_t i) -> std::optional<std::vector<uint8_t>> {
    auto r = ch::predict(parsed, plan[i], past, &coded);
    if (!r.ok()) return std::nullopt;
    return std::move(*r);
  });
  if (coded.load() > past) return Chunked::PAST_KEPT;
  uint64_t record_total = 0;
  for (const auto& r : records) {
    if (!r) return Chunked::DROPPED;
    record_total += r->size();
  }
  if (RECORD_RATIO * record_total > consumed) return Chunked::DROPPED;
  auto parameters = ch::parameters(*records[0]);
  if (!parameters.ok()) return Chunked::DROPPED;
  const std::span<const uint8_t> text = parsed.plain_text.text();
  auto parts = each(plan.size(), [&](size_t i) -> std::optional<Part> {
    auto r = ch::recreate(*parameters, text, plan[i].plain_start, plan[i].plain_end, *records[i], i == 0,
                          plan[i].start_bit, consumed);
    if (!r.ok()) return std::nullopt;
    return std::move(*r);
  });
  std::vector<Part> joined_parts;
  joined_parts.reserve(parts.size());
  for (auto& p : parts) {
    if (!p) return Chunked::DROPPED;
    joined_parts.push_back(std::move(*p));
  }
  const std::vector<uint8_t> joined = ch::join(joined_parts);
  joined_parts.clear();
  if (joined.size() != consumed || start + consumed > container.size() ||
      !std::equal(joined.begin(), joined.end(), container.begin() + start))
    return Chunked::DROPPED;
  if (jpeg_signature(text)) return Chunked::DROPPED;

  std::optional<Parts> inner = nested(text);
  segment(container, inner ? OP_NESTED_CHUNKED : OP_CHUNKED, start);
  record::put_varint(segs, plan.size());
  for (size_t i = 0; i < plan.size(); ++i) {
    record::put_varint(segs, plan[i].plain_end - plan[i].plain_start);
    record::put_varint(segs, records[i]->size());
    segs.push_back(uint8_t(plan[i].start_bit & 7));
    raw.insert(raw.end(), records[i]->begin(), records[i]->end());
  }
  if (inner) {
    nest(std::move(*inner));
  } else {
    record::put_varint(segs, text.size());
    plain.insert(plain.end(), text.begin(), text.end());
  }
  done = pending = start + consumed;
  check_size();
  return Chunked::KEPT;
}

std::optional<std::vector<uint8_t>> recreate_chunked(std::span<const ChunkEntry> chunks,
                                                     std::span<const uint8_t> plain, uint64_t cap) {
  namespace ch = trevane::chunked;
  if (chunks.empty()) return std::nullopt;
  auto parameters = ch::parameters(chunks[0].record);
  if (!parameters.ok()) return std::nullopt;
  std::vector<uint64_t> starts(chunks.size());
  uint64_t at = 0;
  for (size_t i = 0; i < chunks.size(); ++i) {
    starts[i] = at;
    // Only the last chunk may be short (the writer's are 8 MiB or more).
    if (i + 1 < chunks.size() && chunks[i].plain_len < CHUNK_LEAST_PLAIN) return std::nullopt;
    if (chunks[i].plain_len > UINT64_MAX - at) return std::nullopt;
    at += chunks[i].plain_len;
  }
  if (at != plain.size()) return std::nullopt;
  auto parts = each(chunks.size(), [&](size_t i) -> std::optional<Part> {
    auto r = ch::recreate(*parameters, plain, starts[i], starts[i] + chunks[i].plain_len, chunks[i].record, i == 0,
                          chunks[i].start_bit, cap);
    if (!r.ok()) return std::nullopt;
    return std::move(*r);
  });
  std::vector<Part> ready;
  ready.reserve(parts.size());
  for (auto& p : parts) {
    if (!p) return std::nullopt;
    ready.push_back(std::move(*p));
  }
  return ch::join(ready);
}

}  // namespace vorl::deflate
