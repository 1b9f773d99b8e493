// The reflate record, and opening and closing a stream through it (see
// reflate.h). Groups are coded and rebuilt in parallel, each with its own
// model and coder; the record is written and the groups joined on the
// calling thread.
#include "reflate/reflate.h"

#include <algorithm>

#include "lib/parallel.h"
#include "record/varint.h"
#include "reflate/scratch.h"
#include "reflate/stream.h"
#include "reflate/zlib.h"

namespace vorl::reflate {

namespace {

// Plain data of 4 GiB or more does not fit the record's 32-bit offsets.
constexpr uint64_t PLAIN_LIMIT = uint64_t{1} << 32;

struct OpenGroup {
  size_t first = 0, count = 0;
  uint32_t start = 0, end = 0;
};

struct CloseGroup {
  uint64_t blocks = 0;
  uint32_t start = 0, end = 0;
  uint8_t bit_offset = 0;
  std::span<const uint8_t> residual;
};

struct Piece {
  std::vector<uint8_t> bytes;
  unsigned pending = 0;  // bits used in the last byte, 0 when it is full
  bool ok = false;
};

// A group's blocks rebuilt and written, starting `bit_offset` bits into its
// first byte. The stream's one final block must be its last: only the last
// group may hold it, as its last block.
Piece close_group(std::span<const uint8_t> padded, const zlib::ZlibParams& params, const CloseGroup& g,
                  bool last_group) {
  Piece piece;
  const auto blocks = zlib::recreate(padded, params, g.residual, g.blocks, g.start, g.end);
  if (!blocks) return piece;
  for (size_t i = 0; i < blocks->size(); ++i)
    if ((*blocks)[i].is_final != (last_group && i + 1 == blocks->size())) return piece;
  BitOutput out(g.bit_offset);
  for (const Block& b : *blocks) write_block(out, b);
  piece.pending = out.pending();
  piece.bytes = std::move(out).finish();
  piece.ok = true;
  return piece;
}

// close() over plain data that already carries its zero padding.
std::optional<std::vector<uint8_t>> close_padded(std::span<const uint8_t> padded, std::span<const uint8_t> record,
                                                 uint64_t cap);

}  // namespace

std::optional<Opened> open_in(std::span<const uint8_t> data, uint64_t group_limit, uint64_t plain_limit) {
  auto parsed = parse(data, std::min(plain_limit, PLAIN_LIMIT));
  if (!parsed || parsed->plain.size() >= PLAIN_LIMIT) return std::nullopt;
  for (const Block& b : parsed->blocks)
    if (tokens_of(b).size() >= (uint64_t{1} << 31)) return std::nullopt;  // beyond what a count codes
  const std::vector<Block>& blocks = parsed->blocks;
  // The models read the plain data with its zero padding: the padding goes on
  // the plain data itself for the time of the call.
  std::vector<uint8_t>& plain = parsed->plain;
  const size_t plain_length = plain.size();
  plain.resize(plain_length + zlib::PADDING, 0);
  const std::span<const uint8_t> padded = plain;
  const zlib::ZlibParams params = zlib::detect(padded, blocks);

  std::vector<OpenGroup> groups;
  uint32_t offset = 0, start = 0;
  size_t first = 0;
  for (size_t i = 0; i < blocks.size(); ++i) {
    offset += static_cast<uint32_t>(plain_size(blocks[i]));
    if (uint32_t(offset - start) >= group_limit || i + 1 == blocks.size()) {
      groups.push_back({first, i + 1 - first, start, offset});
      first = i + 1;
      start = offset;
    }
  }
  auto code_group = [&](size_t g) {
    const OpenGroup& og = groups[g];
    return zlib::predict(padded, params, std::span(blocks).subspan(og.first, og.count), og.start);
  };
  std::vector<std::vector<uint8_t>> residuals;
  if (groups.size() == 1) residuals.push_back(code_group(0));
  else residuals = each(groups.size(), code_group);

  Opened r;
  std::vector<uint8_t>& rec = r.record;
  rec.push_back(static_cast<uint8_t>(params.level | params.filtered << 4 | params.fixed << 5));
  rec.push_back(static_cast<uint8_t>(params.mem_level | params.window_bits << 4));
  record::put_varint(rec, groups.size());
  for (size_t g = 0; g < groups.size(); ++g) {
    record::put_varint(rec, groups[g].end - groups[g].start);
    record::put_varint(rec, groups[g].count);
    rec.push_back(static_cast<uint8_t>(blocks[groups[g].first].bit_position & 7));
    record::put_varint(rec, residuals[g].size());
    rec.insert(rec.end(), residuals[g].begin(), residuals[g].end());
  }

  const auto closed = close_padded(padded, rec, UINT64_MAX);
  if (!closed || closed->size() != parsed->consumed || !std::equal(closed->begin(), closed->end(), data.begin()))
    return std::nullopt;
  plain.resize(plain_length);
  r.plain = std::move(plain);
  r.consumed = parsed->consumed;
  return r;
}

std::optional<std::vector<uint8_t>> close(std::span<const uint8_t> plain, std::span<const uint8_t> record,
                                          uint64_t cap) {
  if (record.size() < 2 || plain.size() >= PLAIN_LIMIT) return std::nullopt;
  std::vector<uint8_t> padded = Spare<uint8_t>::take();
  padded.reserve(plain.size() + zlib::PADDING);
  padded.assign(plain.begin(), plain.end());
  padded.resize(plain.size() + zlib::PADDING, 0);
  auto out = close_padded(padded, record, cap);
  Spare<uint8_t>::give(std::move(padded));
  return out;
}

namespace {

std::optional<std::vector<uint8_t>> close_padded(std::span<const uint8_t> padded, std::span<const uint8_t> record,
                                                 uint64_t cap) {
  const std::span<const uint8_t> plain = padded.first(padded.size() - zlib::PADDING);
  if (record.size() < 2 || plain.size() >= PLAIN_LIMIT) return std::nullopt;
  zlib::ZlibParams params;
  params.level = record[0] & 15;
  params.filtered = (record[0] >> 4) & 1;
  params.fixed = (record[0] >> 5) & 1;
  params.mem_level = record[1] & 15;
  params.window_bits = record[1] >> 4;
  if (record[1] < 0x90 || params.level > 9 || params.mem_level == 0 || params.mem_level > 9) return std::nullopt;

  size_t pos = 2;
  const auto count = record::get_varint(record, pos);
  if (!count.ok()) return std::nullopt;
  // Each group takes at least 4 bytes of the record.
  std::vector<CloseGroup> groups;
  groups.reserve(static_cast<size_t>(std::min<uint64_t>(count.value(), (record.size() - pos) / 4)));
  uint32_t start = 0;
  for (uint64_t g = 0; g < count.value(); ++g) {
    const auto size = record::get_varint(record, pos);
    if (!size.ok()) return std::nullopt;
    const auto blocks = record::get_varint(record, pos);
    if (!blocks.ok() || pos >= record.size()) return std::nullopt;
    const uint8_t bit_offset = record[pos++];
    const auto length = record::get_varint(record, pos);
    if (!length.ok() || length.value() > record.size() - pos) return std::nullopt;
    // A stream starts at a byte; a later group starts at one of the 8 bits of
    // the byte it shares with the group before.
    if (bit_offset > 7 || (g == 0 && bit_offset != 0)) return std::nullopt;
    const uint64_t end = uint64_t{start} + static_cast<uint32_t>(size.value());
    if (end > plain.size()) return std::nullopt;
    groups.push_back({blocks.value(), start, static_cast<uint32_t>(end), bit_offset,
                      record.subspan(pos, static_cast<size_t>(length.value()))});
    pos += static_cast<size_t>(length.value());
    start = static_cast<uint32_t>(end);
  }
  if (start != plain.size()) return std::nullopt;

  auto rebuild = [&](size_t g) { return close_group(padded, params, groups[g], g + 1 == groups.size()); };
  std::vector<Piece> pieces;
  if (groups.size() == 1) pieces.push_back(rebuild(0));
  else pieces = each(groups.size(), rebuild);

  std::vector<uint8_t> out;
  unsigned pending = 0;
  for (size_t g = 0; g < pieces.size(); ++g) {
    const Piece& p = pieces[g];
    // A group continues the byte the group before left partly used, at the
    // bit where that one stopped.
    if (!p.ok || groups[g].bit_offset != pending) return std::nullopt;
    // The first byte of a group that starts inside a shared byte adds none.
    const size_t adds = pending != 0 && !p.bytes.empty() ? p.bytes.size() - 1 : p.bytes.size();
    if (adds > cap - out.size()) return std::nullopt;
    if (pending != 0 && !p.bytes.empty()) {
      out.back() |= p.bytes[0];
      out.insert(out.end(), p.bytes.begin() + 1, p.bytes.end());
    } else {
      out.insert(out.end(), p.bytes.begin(), p.bytes.end());
    }
    if (!p.bytes.empty()) pending = p.pending;
  }
  return out;
}

}  // namespace

}  // namespace vorl::reflate
