#include "deflate/recipe.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "deflate/each.h"
#include "deflate/recipe_walk.h"
#include "jpeg.h"
#include "parquet/model.h"
#include "record/varint.h"
#include "reflate/reflate.h"
#include "resnappy.h"
#include "rezstd/mod.h"
#include "safetensors.h"
#include "trevane/stream_processor.h"

namespace vorl::deflate {

using namespace grammar;

namespace {

constexpr size_t MAX_RESERVED_SEGMENTS = 1048576;
constexpr size_t MAX_RESERVED_ENTRIES = 65536;
// The fewest segment-stream bytes a segment, a chunk-table entry and an IDAT
// entry can take: a count can reserve no more entries than the rest of the
// segment stream can hold.
constexpr size_t MIN_SEGMENT_BYTES = 2;
constexpr size_t MIN_CHUNK_ENTRY_BYTES = 3;
constexpr size_t MIN_IDAT_ENTRY_BYTES = 5;

size_t reservation(uint64_t count, size_t cap, size_t bytes_left, size_t entry_bytes) {
  return size_t(std::min<uint64_t>({count, cap, bytes_left / entry_bytes}));
}

// Re-creation by the zlib-model re-encoder from its record, no longer than
// the restored length allows.
std::optional<std::vector<uint8_t>> reflate_close(std::span<const uint8_t> plain, std::span<const uint8_t> record,
                                                  uint64_t cap) {
  return reflate::close(plain, record, cap);
}

std::optional<std::vector<uint8_t>> snappy_block(std::span<const uint8_t> plain, uint8_t v) {
  if (v >= resnappy::SNAPPY_SETTINGS.size()) return std::nullopt;
  const resnappy::Setting& s = resnappy::SNAPPY_SETTINGS[v];
  return resnappy::compress(plain, s.bits, s.variant);
}

std::optional<std::vector<uint8_t>> zstd_frame(std::span<const uint8_t> plain, uint8_t z) {
  std::optional<rezstd::Build> b = rezstd::build_from_byte(z);
  if (!b) return std::nullopt;
  return rezstd::compress(plain, *b);
}

std::optional<std::vector<uint8_t>> close_nested(const Seg& s) { return close_inner_with(s.nested, false, {}); }

// Set while a thread produces one of several segments given to workers.
constinit thread_local bool IN_PARALLEL_SEGMENT = false;

class ParallelSegmentScope {
 public:
  ParallelSegmentScope() : saved_(IN_PARALLEL_SEGMENT) { IN_PARALLEL_SEGMENT = true; }
  ~ParallelSegmentScope() { IN_PARALLEL_SEGMENT = saved_; }
  ParallelSegmentScope(const ParallelSegmentScope&) = delete;
  ParallelSegmentScope& operator=(const ParallelSegmentScope&) = delete;

 private:
  bool saved_;
};

// Whether a level's segments go to workers: two or more of them re-create
// something (verbatim copies cost nothing), and the level is the top one or
// the thread is not already producing one of several segments on a worker.
// So the tar inside a lone gzip member is rebuilt member by member side by
// side, while levels nested in one of several parallel segments work in
// order and the threads do not multiply level by level. The segments'
// bytes are joined in segment order either way.
bool segments_in_parallel(const std::vector<Seg>& segs, bool top) {
  if (!top && IN_PARALLEL_SEGMENT) return false;
  size_t working = 0;
  for (const Seg& s : segs)
    if (s.op != OP_VERBATIM && ++working >= 2) return true;
  return false;
}


}  // namespace

uint64_t inflated_cap(uint64_t cap) {
  constexpr uint64_t LEAST = uint64_t(256) << 20, MOST = uint64_t(8) << 30;
  const uint64_t scaled = cap > MOST / 200 ? MOST : cap * 200;
  return std::clamp(scaled, LEAST, MOST);
}

std::optional<std::vector<uint8_t>> engine_deflate(std::span<const uint8_t> plain, std::span<const uint8_t> record,
                                                   uint64_t cap) {
  auto r = trevane::recreate_whole_deflate_stream(plain, record, cap);
  if (!r.ok() || r->size() > cap) return std::nullopt;
  return std::move(*r);
}

std::optional<std::vector<uint8_t>> restore_jpeg(std::span<const uint8_t> payload, uint64_t cap) {
  return jpeg::restore(payload, size_t(std::min<uint64_t>(cap, SIZE_MAX)));
}

uint64_t Seg::plain_weight() const {
  // No op has both plain bytes and a nested level; those with neither weigh
  // nothing.
  return plain.size() + nested.plain.size();
}

std::optional<uint64_t> Reader::varint() { return segs_.varint(); }
std::optional<uint8_t> Reader::byte() { return segs_.byte(); }

namespace {
std::optional<std::span<const uint8_t>> take_slice(std::span<const uint8_t> stream, size_t& pos, uint64_t n) {
  if (n > stream.size() - pos) return std::nullopt;
  std::span<const uint8_t> s = stream.subspan(pos, size_t(n));
  pos += size_t(n);
  return s;
}
}  // namespace

std::optional<std::span<const uint8_t>> Reader::seg_bytes(uint64_t n) { return segs_.take(n); }
std::optional<std::span<const uint8_t>> Reader::plain(uint64_t n) { return take_slice(view_.plain, plain_pos_, n); }
std::optional<std::span<const uint8_t>> Reader::raw(uint64_t n) { return take_slice(view_.raw, raw_pos_, n); }

std::optional<std::span<const uint8_t>> Reader::base(uint64_t off, uint64_t n) {
  if (off > base_.size() || n > base_.size() - off) return std::nullopt;
  return base_.subspan(size_t(off), size_t(n));
}

namespace {
// A nested level rebuilds decoded content (a tar inside a gzip member, say),
// which may be far longer than the container itself. Its segments are made
// from its own plain and raw streams by re-creators that compress or copy,
// so no honest level makes more than a small multiple of those streams (a
// deflate stream flushed after every byte is about seven times its plain
// text); the bound stops a damaged record from running on.
uint64_t nested_cap(uint64_t outer, uint64_t plain, uint64_t raw) {
  constexpr uint64_t FACTOR = 16, SLACK = 65536;
  const uint64_t streams = plain + raw;
  const uint64_t own = streams > (UINT64_MAX - SLACK) / FACTOR ? UINT64_MAX : streams * FACTOR + SLACK;
  return std::max(outer, own);
}
}  // namespace

namespace {

// The parse: each field's slice taken from the level's streams into the
// segment.
class SegParse {
 public:
  SegParse(Reader& r, const RecipeView& view, Seg& seg) : r_(r), view_(view), seg_(seg) {}

  bool field(uint8_t f) {
    seg_.field = f;
    return true;
  }
  bool raw_slice(uint64_t n, Slot slot) { return into(r_.raw(n), slot); }
  bool plain_slice(uint64_t n, Slot slot) { return into(r_.plain(n), slot); }
  bool fixed(std::span<const uint8_t> b, Fixed which) {
    (which == Fixed::ZLIB_HEAD ? seg_.zlib_head : seg_.adler) = b;
    return true;
  }
  bool base(uint64_t off, uint64_t n) {
    auto b = r_.base(off, n);
    if (!b) return false;
    seg_.base = *b;
    return true;
  }
  bool chunks_begin(uint64_t count, uint64_t left) {
    seg_.chunks.reserve(reservation(count, MAX_RESERVED_ENTRIES, size_t(left), MIN_CHUNK_ENTRY_BYTES));
    return true;
  }
  bool chunk(uint64_t plain_len, uint64_t record_len, uint8_t bit) {
    auto rec = r_.raw(record_len);
    if (!rec) return false;
    seg_.chunks.push_back(ChunkEntry{*rec, plain_len, bit});
    return true;
  }
  bool idat_begin(uint64_t count, uint64_t left) {
    seg_.idat.reserve(reservation(count, MAX_RESERVED_ENTRIES, size_t(left), MIN_IDAT_ENTRY_BYTES));
    return true;
  }
  bool idat(uint64_t len, std::span<const uint8_t> crc) {
    seg_.idat.push_back(IdatEntry{len, crc});
    return true;
  }
  bool nested_segments(RecipeCursor segs, uint64_t count, uint32_t depth) {
    seg_.nested.count = count;
    seg_.nested.segs = view_.segs.subspan(size_t(segs.pos()), size_t(segs.left()));
    seg_.nested.depth = depth;
    return true;
  }
  bool nested_streams(uint64_t plain_len, uint64_t raw_len) {
    auto p = r_.plain(plain_len);
    if (!p) return false;
    auto r = r_.raw(raw_len);
    if (!r) return false;
    seg_.nested.plain = *p;
    seg_.nested.raw = *r;
    seg_.nested.cap = nested_cap(view_.cap, p->size(), r->size());
    return true;
  }

 private:
  bool into(std::optional<std::span<const uint8_t>> slice, Slot slot) {
    if (!slice) return false;
    switch (slot) {
      case Slot::RAW: seg_.raw = *slice; break;
      case Slot::RECORD: seg_.record = *slice; break;
      case Slot::JPEG: seg_.jpeg = *slice; break;
      case Slot::PLAIN: seg_.plain = *slice; break;
    }
    return true;
  }
  Reader& r_;
  const RecipeView& view_;
  Seg& seg_;
};

// The IDAT list alone, for the older recipes' reader.
struct IdatCollect {
  std::vector<IdatEntry> out;
  bool idat_begin(uint64_t count, uint64_t left) {
    out.reserve(reservation(count, MAX_RESERVED_ENTRIES, size_t(left), MIN_IDAT_ENTRY_BYTES));
    return true;
  }
  bool idat(uint64_t len, std::span<const uint8_t> crc) {
    out.push_back(IdatEntry{len, crc});
    return true;
  }
};

}  // namespace

std::optional<std::vector<IdatEntry>> Reader::idat_list() {
  IdatCollect c;
  if (!walk_idat_list(segs_, c)) return std::nullopt;
  return std::move(c.out);
}

std::optional<std::vector<Seg>> segments_with(const RecipeView& view, std::span<const uint8_t> base) {
  if (view.depth > MAX_RECIPE_NESTING) return std::nullopt;
  Reader r(view, base);
  std::vector<Seg> out;
  out.reserve(reservation(view.count, MAX_RESERVED_SEGMENTS, view.segs.size(), MIN_SEGMENT_BYTES));
  for (uint64_t i = 0; i < view.count; ++i) {
    auto op = r.byte();
    if (!op || *op > OP_LAST) return std::nullopt;
    Seg s;
    s.op = Op(*op);
    s.cap = view.cap;
    SegParse sink(r, view, s);
    if (!walk_segment(r.segs(), s.op, view.depth, sink)) return std::nullopt;
    out.push_back(std::move(s));
  }
  if (!r.all_used()) return std::nullopt;
  return out;
}

std::optional<Produced> produce(const Seg& s) {
  const Shape shape = SHAPES[s.op];
  if (s.op == OP_VERBATIM) {
    Produced p;
    p.borrowed = s.raw;
    p.is_borrowed = true;
    return p;
  }
  // A zstd build the recipe cannot name fails before its content is made.
  if (shape.coder == Coder::ZSTD && !rezstd::build_from_byte(s.field)) return std::nullopt;
  // The content the coder works on: bytes of the streams, or bytes made first.
  std::optional<std::vector<uint8_t>> made_first;
  std::span<const uint8_t> content = s.plain;
  switch (shape.layout) {
    case Layout::RAW:
      content = s.raw;
      break;
    case Layout::RECORD_JPEG:
      made_first = restore_jpeg(s.jpeg, inflated_cap(s.cap));
      if (!made_first) return std::nullopt;
      break;
    case Layout::RECORD_NESTED:
    case Layout::NESTED:
    case Layout::CHUNKS_NESTED:
      made_first = close_nested(s);
      if (!made_first) return std::nullopt;
      break;
    case Layout::PAGE_MODEL:
      made_first = parquet::unmodel(s.raw, s.plain);
      if (!made_first) return std::nullopt;
      break;
    default:
      break;
  }
  if (made_first) content = *made_first;
  std::optional<std::vector<uint8_t>> made;
  switch (shape.coder) {
    case Coder::NONE:
      made = std::move(made_first);
      break;
    case Coder::RESTORE_JPEG:
      made = restore_jpeg(content, s.cap);
      break;
    case Coder::ENGINE:
      made = engine_deflate(content, s.record, s.cap);
      break;
    case Coder::REFLATE:
      made = reflate_close(content, s.record, s.cap);
      break;
    case Coder::CHUNKED:
      made = recreate_chunked(s.chunks, content, s.cap);
      break;
    case Coder::SNAPPY:
      made = snappy_block(content, s.field);
      break;
    case Coder::ZSTD:
      made = zstd_frame(content, s.field);
      break;
    case Coder::PLANES:
      made = safetensors::join(content, s.field);
      break;
    case Coder::PLANES_XOR_BASE:
      made = safetensors::join(content, s.field);
      if (made && made->size() != s.base.size()) made.reset();
      if (made) {
        for (size_t i = 0; i < made->size(); ++i) (*made)[i] ^= s.base[i];
      }
      break;
  }
  if (made && shape.layout == Layout::PNG) made = png_chunks(s.zlib_head, *made, s.adler, s.idat);
  if (!made || made->size() > s.cap) return std::nullopt;
  Produced p;
  p.owned = std::move(*made);
  return p;
}

std::optional<std::vector<uint8_t>> close_inner_with(const RecipeView& view, bool top, std::span<const uint8_t> base) {
  std::optional<std::vector<Seg>> segs = segments_with(view, base);
  if (!segs) return std::nullopt;
  const size_t n = segs->size();
  std::vector<std::optional<Produced>> made;
  if (segments_in_parallel(*segs, top)) {
    made = each_sized(
        n, RESTORE_PER_WORKER, [&](size_t i) { return (*segs)[i].plain_weight(); },
        [&](size_t i) {
          const ParallelSegmentScope scope;
          return produce((*segs)[i]);
        });
  } else {
    made.reserve(n);
    for (const Seg& s : *segs) made.push_back(produce(s));
  }
  uint64_t total = 0;
  for (const auto& m : made) {
    if (!m) return std::nullopt;
    total += m->bytes().size();
    if (total > view.cap) return std::nullopt;
  }
  std::vector<uint8_t> out;
  out.reserve(size_t(total));
  for (const auto& m : made) {
    std::span<const uint8_t> b = m->bytes();
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}

std::optional<std::vector<uint8_t>> png_chunks(std::span<const uint8_t> zlib_head, std::span<const uint8_t> deflate,
                                               std::span<const uint8_t> adler, std::span<const IdatEntry> chunks) {
  // The zlib data is the three pieces end to end; each chunk takes the next
  // stretch of it, copied straight from the pieces.
  const std::span<const uint8_t> pieces[3] = {zlib_head, deflate, adler};
  const size_t zlib_len = zlib_head.size() + deflate.size() + adler.size();
  std::vector<uint8_t> out;
  // Each chunk has 12 bytes of framing; the count was bounded when it was read.
  out.reserve(zlib_len + 12 * chunks.size());
  size_t at = 0, piece = 0, in_piece = 0;
  for (const IdatEntry& c : chunks) {
    if (c.len > zlib_len - at || c.len > UINT32_MAX) return std::nullopt;
    const uint32_t len = uint32_t(c.len);
    const uint8_t head[8] = {uint8_t(len >> 24), uint8_t(len >> 16), uint8_t(len >> 8), uint8_t(len), 'I', 'D', 'A', 'T'};
    out.insert(out.end(), head, head + 8);
    for (size_t left = len; left > 0;) {
      while (in_piece == pieces[piece].size()) ++piece, in_piece = 0;
      const size_t take = std::min(left, pieces[piece].size() - in_piece);
      out.insert(out.end(), pieces[piece].begin() + in_piece, pieces[piece].begin() + in_piece + take);
      in_piece += take;
      left -= take;
    }
    out.insert(out.end(), c.crc.begin(), c.crc.end());
    at += len;
  }
  if (at != zlib_len) return std::nullopt;
  return out;
}

std::optional<RecipeView> top_view(std::span<const uint8_t> recipe, std::span<const uint8_t> plain, uint64_t cap) {
  size_t pos = 0;
  auto count = record::get_varint(recipe, pos);
  if (!count.ok()) return std::nullopt;
  auto p = record::get_varint(recipe, pos);
  if (!p.ok() || *p > plain.size()) return std::nullopt;
  RecipeView v;
  v.count = *count;
  v.segs = recipe.subspan(pos);
  v.plain = plain.first(size_t(*p));
  v.raw = plain.subspan(size_t(*p));
  v.cap = cap;
  return v;
}

}  // namespace vorl::deflate
