// The reflate record, and opening and closing a stream through it (see
// reflate.h). Groups are coded and rebuilt in parallel, each with its own
// model and coder; the record is written and the groups joined on the
// calling thread.
#include "reflate/reflate.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>

#include "byte_feed.h"
#include "no_init.h"
#include "parallel.h"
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

// A group's rebuilt blocks written, starting `bit_offset` bits into its
// first byte. The stream's one final block must be its last: only the last
// group may hold it, as its last block. The blocks' token storage then serves
// this thread's next stream.
Piece write_group(std::optional<std::vector<Block>>&& blocks, uint8_t bit_offset, bool last_group) {
  Piece piece;
  if (!blocks) return piece;
  const TokensBack back(*blocks);
  for (size_t i = 0; i < blocks->size(); ++i)
    if ((*blocks)[i].is_final != (last_group && i + 1 == blocks->size())) return piece;
  // Room for the most the blocks can take, so that the output never moves:
  // a stored block's bytes and 5 more, 48 bits a token at most and a
  // dynamic header of at most 289 bytes. Room never written is never
  // touched.
  uint64_t most = 8;
  for (const Block& b : *blocks) {
    if (auto* st = std::get_if<Stored>(&b.content)) most += st->bytes.size() + 6;
    else most += 6 * tokens_of(b).size() + 300;
  }
  BitOutput out(bit_offset);
  out.reserve(static_cast<size_t>(std::min<uint64_t>(most, uint64_t{1} << 32)));
  for (const Block& b : *blocks) write_block(out, b);
  piece.pending = out.pending();
  piece.bytes = std::move(out).finish();
  piece.ok = true;
  return piece;
}

Piece close_group(std::span<const uint8_t> padded, const zlib::ZlibParams& params, const CloseGroup& g,
                  bool last_group, bool shifted) {
  return write_group(zlib::recreate(padded, params, g.residual, g.blocks, g.start, g.end, shifted), g.bit_offset,
                     last_group);
}

// A record's settings and groups.
struct RecordRead {
  zlib::ZlibParams params;
  std::vector<CloseGroup> groups;
};

// The record read against plain data of `plain_size` bytes; nothing when it
// does not fit them.
std::optional<RecordRead> read_record(std::span<const uint8_t> record, size_t plain_size);

// The groups' pieces joined into the stream; nothing when a piece failed or
// does not continue the one before, or the stream passes `cap` bytes.
// The pieces' bytes are taken.
std::optional<std::vector<uint8_t>> join(std::span<const CloseGroup> groups, std::span<Piece> pieces,
                                         uint64_t cap);

// close() over plain data that already carries its zero padding.
std::optional<std::vector<uint8_t>> close_padded(std::span<const uint8_t> padded, std::span<const uint8_t> record,
                                                 uint64_t cap);

// What each group's model reads when close() rebuilds a stream. A model
// reads nothing past its end plus PADDING, and the bytes past its end matter
// only to positions within a longest match (258 bytes) of it. So a group that
// ends PADDING + SLACK bytes or more before the plain end reads the plain data
// where it lies: its model takes the end to be PADDING bytes short of the
// true one, which none of the group's positions comes near, and predicts and
// checks every token as it would over a padded copy. Only the last groups
// read a padded copy, of the plain data from the window before the first of
// them on; the first of them to run makes it while the others run, and any
// other waits for it. On a large stream copying everything would cost a
// tenth of the restore.
class PlainReads {
 public:
  PlainReads(std::span<const uint8_t> plain, std::span<const CloseGroup> groups, uint32_t window, uint8_t* padded)
      : plain_(plain), padded_(padded) {
    const auto tail = std::find_if(groups.begin(), groups.end(), [&](const CloseGroup& g) { return !in_place(g); });
    if (tail != groups.end()) tail_from_ = tail->start > window + SLACK ? tail->start - window - SLACK : 0;
  }

  // The bytes the group's model reads, with PADDING bytes behind its end.
  std::span<const uint8_t> need(const CloseGroup& g) {
    if (in_place(g)) return plain_;
    std::call_once(copied_, [&] {
      std::copy(plain_.begin() + tail_from_, plain_.end(), padded_ + tail_from_);
      std::fill(padded_ + plain_.size(), padded_ + plain_.size() + zlib::PADDING, uint8_t{0});
    });
    return {padded_, plain_.size() + zlib::PADDING};
  }

 private:
  // Reads a little past what the models are known to read, at both ends.
  static constexpr uint32_t SLACK = 512;

  bool in_place(const CloseGroup& g) const { return uint64_t{g.end} + zlib::PADDING + SLACK <= plain_.size(); }

  std::span<const uint8_t> plain_;
  uint8_t* padded_;
  uint64_t tail_from_ = 0;
  std::once_flag copied_;
};

// The padded copies are kept per thread, their room left unfilled: every
// byte a model reads there is copied or zeroed before it is read.
using PaddedSpare = Spare<uint8_t, 8, SIZE_MAX, NoInit<uint8_t>>;

// The record's groups rebuilt from the padded plain data and joined; with
// `reads`, each group reads what that gives it instead. A proof passes
// `shifted` (see zlib::recreate).
std::optional<std::vector<uint8_t>> close_read(std::span<const uint8_t> padded, const RecordRead& read, uint64_t cap,
                                               PlainReads* reads, bool shifted = false);

// Streams whose plain data is shorter are closed after they are coded: a
// follower's thread costs more than it saves there, and a container's small
// streams are already opened side by side. A stream opened alone (a gzip
// file's first member, a PNG image's stream) is followed from a smaller size:
// from 128 KiB on, its model's pass and the proof's side by side take about
// a quarter off its opening; below, the two threads it then takes beside the
// plain data's coding cost more than they save.
constexpr size_t FOLLOW_MIN = size_t{1} << 18;
constexpr size_t FOLLOW_ALONE_MIN = size_t{1} << 17;

// What open_in's followers rebuilt, closed as close() would close the
// record: the record must hold the settings, groups and residuals they
// followed. Nothing when it does not, or a follower could not go to its end.
std::optional<std::vector<uint8_t>> close_followed(std::span<const uint8_t> record, size_t plain_size,
                                                   const zlib::ZlibParams& params,
                                                   std::span<const CloseGroup> followed,
                                                   std::span<const std::unique_ptr<ByteFeed>> feeds,
                                                   std::span<Piece> pieces) {
  const auto read = read_record(record, plain_size);
  if (!read || read->params != params || read->groups.size() != followed.size()) return std::nullopt;
  for (size_t g = 0; g < followed.size(); ++g) {
    const CloseGroup& r = read->groups[g];
    const CloseGroup& f = followed[g];
    std::span<const uint8_t> fed;
    if (r.blocks != f.blocks || r.start != f.start || r.end != f.end || r.bit_offset != f.bit_offset ||
        !feeds[g]->wait_end(fed) || !std::equal(fed.begin(), fed.end(), r.residual.begin(), r.residual.end()))
      return std::nullopt;
    if (r.blocks != 0 && !zlib::block_count_fits(r.blocks, r.start, r.end, r.residual.size())) return std::nullopt;
  }
  return join(read->groups, pieces, UINT64_MAX);
}

}  // namespace

std::optional<Opened> open_in(std::span<const uint8_t> data, uint64_t group_limit, uint64_t plain_limit,
                              const OpenHooks& hooks, ParseWeights weights) {
  auto parsed = parse(data, plain_limit, weights);
  if (!parsed) return std::nullopt;
  // The blocks' token storage serves this thread's next stream.
  const TokensBack back(parsed->blocks);
  if (parsed->plain.size() >= PLAIN_LIMIT) return std::nullopt;
  if (hooks.decoded) hooks.decoded(parsed->plain);
  const std::atomic<bool>* const stop = hooks.stop;
  const auto stopped = [stop] { return stop && stop->load(std::memory_order_relaxed); };
  for (const Block& b : parsed->blocks)
    if (tokens_of(b).size() >= (uint64_t{1} << 31)) return std::nullopt;  // beyond what a count codes
  const std::vector<Block>& blocks = parsed->blocks;
  // The models read the plain data with its zero padding: the padding goes on
  // the plain data itself for the time of the call.
  std::vector<uint8_t>& plain = parsed->plain;
  const size_t plain_length = plain.size();
  plain.resize(plain_length + zlib::PADDING, 0);
  const std::span<const uint8_t> padded = plain;
  // The proof below closes the record again. On a large stream each group is
  // rebuilt while it is coded instead: a follower decodes the residual as
  // its coder writes it, and the record is checked against what they did.
  const bool follow =
      (plain_length >= FOLLOW_MIN || (hooks.alone && plain_length >= FOLLOW_ALONE_MIN)) && threads() > 1;
  // A stream shorter than a group is coded as one group. Unless a follower
  // would run beside that group's pass of the model, detection may take the
  // pass over (see code_group).
  bool every_token = plain_length < group_limit && !follow;
  if (stopped()) return std::nullopt;
  const zlib::ZlibParams params = zlib::detect(padded, blocks, &every_token);
  if (stopped()) return std::nullopt;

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
  // What the record may take to be kept: a group whose residual alone
  // passes it gives up.
  const uint64_t record_limit = hooks.record_ratio ? parsed->consumed / hooks.record_ratio : UINT64_MAX;
  // When detection showed the settings predicting every token, a stream of
  // one group needs no second run of the model to code its residual.
  auto code_group = [&](size_t g, ByteFeed* feed) {
    const OpenGroup& og = groups[g];
    return zlib::predict(padded, params, std::span(blocks).subspan(og.first, og.count), og.start, feed,
                         every_token && groups.size() == 1, stop, record_limit);
  };
  std::vector<std::vector<uint8_t>> residuals(groups.size());
  std::vector<CloseGroup> followed;
  std::vector<std::unique_ptr<ByteFeed>> feeds;
  std::vector<Piece> pieces;
  if (follow) {
    for (size_t g = 0; g < groups.size(); ++g) {
      const OpenGroup& og = groups[g];
      followed.push_back({og.count, og.start, og.end, static_cast<uint8_t>(blocks[og.first].bit_position & 7), {}});
      feeds.push_back(std::make_unique<ByteFeed>(og.end - og.start + 65536));
    }
    pieces.resize(groups.size());
    // Unit 2g codes group g and unit 2g + 1 follows it: a follower waits
    // only for a unit that started before it, whatever the number of threads.
    auto unit = [&](size_t, size_t u) -> bool {
      const size_t g = u / 2;
      if (u % 2 == 0) {
        const FeedEnding ending(feeds[g].get());
        residuals[g] = code_group(g, feeds[g].get());
      } else {
        const CloseGroup& f = followed[g];
        pieces[g] = write_group(zlib::recreate(padded, params, *feeds[g], f.blocks, f.start, f.end, stop, true),
                                f.bit_offset, g + 1 == groups.size());
      }
      return true;
    };
    detail::run_units(2 * groups.size(), std::min(2 * groups.size(), threads()), detail::unit_ref(unit));
  } else if (groups.size() == 1) {
    residuals[0] = code_group(0, nullptr);
  } else {
    residuals = each(groups.size(), [&](size_t g) { return code_group(g, nullptr); });
  }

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

  // A stopped model wrote a residual cut short: nothing is proved of it.
  if (stopped()) return std::nullopt;
  if (rec.size() > record_limit) {
    // Not kept whatever its proof: the plain data and weight stand for the
    // stream, the record is left unproved.
    plain.resize(plain_length);
    r.plain = std::move(plain);
    r.consumed = parsed->consumed;
    r.weight = parsed->weight;
    r.gave_up = true;
    return r;
  }
  std::optional<std::vector<uint8_t>> closed;
  if (follow) closed = close_followed(rec, plain_length, params, followed, feeds, pieces);
  // Where the followers did not close the record (a coder gave its feed up,
  // its residual outgrowing the room, or a group did not rebuild), it is
  // closed again from its residuals, as a restore closes it.
  if (!closed) closed = close_padded(padded, rec, UINT64_MAX);
  if (!closed || closed->size() != parsed->consumed || !std::equal(closed->begin(), closed->end(), data.begin()))
    return std::nullopt;
  plain.resize(plain_length);
  r.plain = std::move(plain);
  r.consumed = parsed->consumed;
  r.weight = parsed->weight;
  return r;
}

std::optional<std::vector<uint8_t>> close(std::span<const uint8_t> plain, std::span<const uint8_t> record,
                                          uint64_t cap) {
  if (record.size() < 2 || plain.size() >= PLAIN_LIMIT) return std::nullopt;
  const auto read = read_record(record, plain.size());
  if (!read) return std::nullopt;
  PaddedSpare::Vector padded = PaddedSpare::take();
  padded.resize(plain.size() + zlib::PADDING);
  PlainReads reads(plain, read->groups, uint32_t{1} << read->params.window_bits, padded.data());
  auto out = close_read(padded, *read, cap, &reads);
  PaddedSpare::give(std::move(padded));
  return out;
}

namespace {

std::optional<RecordRead> read_record(std::span<const uint8_t> record, size_t plain_size) {
  if (record.size() < 2 || plain_size >= PLAIN_LIMIT) return std::nullopt;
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
    if (end > plain_size) return std::nullopt;
    groups.push_back({blocks.value(), start, static_cast<uint32_t>(end), bit_offset,
                      record.subspan(pos, static_cast<size_t>(length.value()))});
    pos += static_cast<size_t>(length.value());
    start = static_cast<uint32_t>(end);
  }
  if (start != plain_size) return std::nullopt;
  return RecordRead{params, std::move(groups)};
}

std::optional<std::vector<uint8_t>> close_padded(std::span<const uint8_t> padded, std::span<const uint8_t> record,
                                                 uint64_t cap) {
  const auto read = read_record(record, padded.size() - zlib::PADDING);
  if (!read) return std::nullopt;
  return close_read(padded, *read, cap, nullptr, true);
}

std::optional<std::vector<uint8_t>> close_read(std::span<const uint8_t> padded, const RecordRead& read, uint64_t cap,
                                               PlainReads* reads, bool shifted) {
  const std::vector<CloseGroup>& groups = read.groups;
  auto rebuild = [&](size_t g) {
    return close_group(reads ? reads->need(groups[g]) : padded, read.params, groups[g], g + 1 == groups.size(),
                       shifted);
  };
  std::vector<Piece> pieces;
  if (groups.size() == 1) pieces.push_back(rebuild(0));
  else pieces = each(groups.size(), rebuild);
  return join(groups, pieces, cap);
}

std::optional<std::vector<uint8_t>> join(std::span<const CloseGroup> groups, std::span<Piece> pieces,
                                         uint64_t cap) {
  if (pieces.size() != groups.size()) return std::nullopt;
  std::vector<uint8_t> out;
  unsigned pending = 0;
  for (size_t g = 0; g < pieces.size(); ++g) {
    Piece& p = pieces[g];
    // A group continues the byte the group before left partly used, at the
    // bit where that one stopped.
    if (!p.ok || groups[g].bit_offset != pending) return std::nullopt;
    // The first byte of a group that starts inside a shared byte adds none.
    const bool empty = p.bytes.empty();
    const size_t adds = pending != 0 && !empty ? p.bytes.size() - 1 : p.bytes.size();
    if (adds > cap - out.size()) return std::nullopt;
    if (g == 0) {
      // The first piece becomes the stream, with room for the others.
      uint64_t total = 0;
      for (const Piece& q : pieces) total += q.bytes.size();
      out = std::move(p.bytes);
      out.reserve(static_cast<size_t>(std::min(total, cap)));
    } else if (pending != 0 && !p.bytes.empty()) {
      out.back() |= p.bytes[0];
      out.insert(out.end(), p.bytes.begin() + 1, p.bytes.end());
    } else {
      out.insert(out.end(), p.bytes.begin(), p.bytes.end());
    }
    if (!empty) pending = p.pending;
  }
  return out;
}

}  // namespace

}  // namespace vorl::reflate
