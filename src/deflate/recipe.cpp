#include "deflate/recipe.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "deflate/budget.h"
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

}  // namespace

uint64_t inflated_cap(uint64_t cap) {
  constexpr uint64_t LEAST = uint64_t(256) << 20, MOST = uint64_t(8) << 30;
  const uint64_t scaled = cap > MOST / 200 ? MOST : cap * 200;
  return std::clamp(scaled, LEAST, MOST);
}

uint64_t recreated_plain_cap(uint64_t recorded) {
  const uint64_t opening = acceptance_budget(recorded);
  // Both terms are at most 16 GiB but for the recorded length, which may be
  // anything: the sum saturates.
  const uint64_t sum = recorded > UINT64_MAX / 2 - opening ? UINT64_MAX / 2 : recorded + opening;
  return 2 * sum;
}

bool PlainNeed::plain_fits(uint64_t recorded) const {
  return plain_data <= PLAIN_DATA_LIMIT && widest <= inflated_cap(recorded) &&
         plain_data <= recreated_plain_cap(recorded);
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
// text); the bound stops a damaged record from running on. Nor is it ever
// more than inflated_cap of the level around it: a writer keeps no stream
// that inflates past that, and a stored level makes part of the level
// around it.
uint64_t nested_cap(uint64_t outer, uint64_t plain, uint64_t raw) {
  constexpr uint64_t FACTOR = 16, SLACK = 65536;
  const uint64_t streams = plain + raw;
  const uint64_t own = streams > (UINT64_MAX - SLACK) / FACTOR ? UINT64_MAX : streams * FACTOR + SLACK;
  return std::max(outer, std::min(own, inflated_cap(outer)));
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

namespace {

// The bytes of one segment; a nested level already made (the close's walk
// makes nested levels where it reads them) is taken as it is.
std::optional<Produced> produce_from(const Seg& s, std::optional<std::vector<uint8_t>>* nested_made) {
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
      if (nested_made) {
        made_first = std::move(*nested_made);
      } else {
        made_first = close_nested(s);
      }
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

}  // namespace

std::optional<Produced> produce(const Seg& s) { return produce_from(s, nullptr); }

namespace {

// The close of one level, walked from the recipe as it is decoded and made
// as it is walked: segments are read one at a time, verbatim stretches
// copied, and the segments that re-create something gathered into batches
// that are made (in parallel where batch_in_parallel allows) and joined
// in segment order as each batch fills. A nested level is made where the
// walk reads it, before the walk goes on. So the close holds no more than a
// batch of parsed segments, however many the level has, and no more of the
// recipe than its stream keeps; empty verbatim segments cost their reading.
class LevelMaker {
 public:
  LevelMaker(RecipeCursor cur, std::span<const uint8_t> plain, std::span<const uint8_t> raw,
             std::span<const uint8_t> base, uint32_t depth, uint64_t cap, bool top, std::vector<uint8_t>& out)
      : cur_(cur), plain_(plain), raw_(raw), base_(base), depth_(depth), cap_(cap), top_(top), out_(out) {}

  // Makes the level's `count` segments onto the output; false on any bad
  // op, field, bound or re-creation, or when the segment stream is not used
  // up. The plain and raw bytes used are plain_used() and raw_used().
  bool run(uint64_t count) {
    for (uint64_t i = 0; i < count; ++i) {
      i += cur_.skip_empty_verbatim(count - i);
      if (i == count) break;
      cur_.bytes().release(cur_.pos());
      auto op = cur_.byte();
      if (!op || *op > OP_LAST) return false;
      if (*op == OP_VERBATIM) {
        auto n = cur_.varint();
        auto bytes = n ? take(raw_, raw_pos_, *n) : std::nullopt;
        if (!bytes) return false;
        if (!bytes->empty() && !verbatim(*bytes)) return false;
        continue;
      }
      Work& w = works_.emplace_back();
      w.seg.op = Op(*op);
      w.seg.cap = cap_;
      if (!walk_segment(cur_, w.seg.op, depth_, *this)) return false;
      pieces_.push_back(Piece{{}, works_.size() - 1});
      if (works_.size() >= BATCH_WORKS || held_ >= BATCH_HELD) {
        if (!flush()) return false;
      }
    }
    return flush() && cur_.at_end();
  }
  size_t plain_used() const { return plain_pos_; }
  size_t raw_used() const { return raw_pos_; }

  // The sink of walk_segment: each field into the segment being read.
  bool field(uint8_t f) {
    works_.back().seg.field = f;
    return true;
  }
  bool raw_slice(uint64_t n, Slot slot) { return into(take(raw_, raw_pos_, n), slot); }
  bool plain_slice(uint64_t n, Slot slot) { return into(take(plain_, plain_pos_, n), slot); }
  bool fixed(std::span<const uint8_t> b, Fixed which) {
    // Bytes of the recipe itself are copied: the recipe moves on.
    Work& w = works_.back();
    std::copy(b.begin(), b.end(), w.fixed.begin() + (which == Fixed::ZLIB_HEAD ? 0 : 2));
    return true;
  }
  bool base(uint64_t off, uint64_t n) {
    if (off > base_.size() || n > base_.size() - off) return false;
    works_.back().seg.base = base_.subspan(size_t(off), size_t(n));
    return true;
  }
  bool chunks_begin(uint64_t count, uint64_t left) {
    // Every chunk but the last takes CHUNK_LEAST_PLAIN bytes of what the
    // stream deflates: the plain bytes left here, or a nested level's output,
    // which its cap bounds. A longer table is refused before it is held.
    const uint64_t content = SHAPES[works_.back().seg.op].layout == Layout::CHUNKS_NESTED
                                 ? nested_cap(cap_, plain_.size() - plain_pos_, raw_.size() - raw_pos_)
                                 : plain_.size() - plain_pos_;
    if (count > 1 + content / CHUNK_LEAST_PLAIN) return false;
    works_.back().seg.chunks.reserve(reservation(count, MAX_RESERVED_ENTRIES, size_t(left), MIN_CHUNK_ENTRY_BYTES));
    return true;
  }
  bool chunk(uint64_t plain_len, uint64_t record_len, uint8_t bit) {
    auto rec = take(raw_, raw_pos_, record_len);
    if (!rec) return false;
    std::vector<ChunkEntry>& chunks = works_.back().seg.chunks;
    if (!chunks.empty() && chunks.back().plain_len < CHUNK_LEAST_PLAIN) return false;
    chunks.push_back(ChunkEntry{*rec, plain_len, bit});
    return true;
  }
  bool idat_begin(uint64_t count, uint64_t left) {
    Work& w = works_.back();
    const size_t n = reservation(count, MAX_RESERVED_ENTRIES, size_t(left), MIN_IDAT_ENTRY_BYTES);
    w.seg.idat.reserve(n);
    w.crcs.reserve(4 * n);
    return true;
  }
  bool idat(uint64_t len, std::span<const uint8_t> crc) {
    Work& w = works_.back();
    w.seg.idat.push_back(IdatEntry{len, {}});
    w.crcs.insert(w.crcs.end(), crc.begin(), crc.end());
    return true;
  }
  bool nested_segments(RecipeCursor segs, uint64_t count, uint32_t depth) {
    // The nested level's streams begin where this level's stand; their
    // lengths follow its segments and must be what it used.
    const std::span<const uint8_t> plain = plain_.subspan(plain_pos_), raw = raw_.subspan(raw_pos_);
    std::vector<uint8_t> made;
    LevelMaker inner(segs, plain, raw, {}, depth, nested_cap(cap_, plain.size(), raw.size()), false, made);
    if (!inner.run(count)) return false;
    Work& w = works_.back();
    w.seg.nested.count = count;
    w.seg.nested.depth = depth;
    w.seg.nested.plain = plain.first(inner.plain_used());
    w.seg.nested.raw = raw.first(inner.raw_used());
    held_ += made.size();
    w.nested_made = std::move(made);
    return true;
  }
  bool nested_streams(uint64_t plain_len, uint64_t raw_len) {
    Work& w = works_.back();
    if (plain_len != w.seg.nested.plain.size() || raw_len != w.seg.nested.raw.size()) return false;
    plain_pos_ += size_t(plain_len);
    raw_pos_ += size_t(raw_len);
    // The level was made under the cap of all the streams left; what it made
    // must also fit the cap of the streams it declares.
    w.seg.nested.cap = nested_cap(cap_, plain_len, raw_len);
    return w.nested_made->size() <= w.seg.nested.cap;
  }

 private:
  // Segments to make gathered before a batch is made, and the bytes of made
  // nested levels a batch may hold.
  static constexpr size_t BATCH_WORKS = 4096;
  static constexpr uint64_t BATCH_HELD = uint64_t(64) << 20;

  struct Work {
    Seg seg;
    std::array<uint8_t, 6> fixed{};  // zlib header, then Adler-32
    std::vector<uint8_t> crcs;       // 4 per IDAT entry
    std::optional<std::vector<uint8_t>> nested_made;
  };
  // One stretch of the level in order: verbatim bytes, or works_[work].
  struct Piece {
    std::span<const uint8_t> verbatim;
    size_t work = SIZE_MAX;
  };

  static std::optional<std::span<const uint8_t>> take(std::span<const uint8_t> stream, size_t& pos, uint64_t n) {
    return take_slice(stream, pos, n);
  }
  bool into(std::optional<std::span<const uint8_t>> slice, Slot slot) {
    if (!slice) return false;
    Seg& s = works_.back().seg;
    switch (slot) {
      case Slot::RAW: s.raw = *slice; break;
      case Slot::RECORD: s.record = *slice; break;
      case Slot::JPEG: s.jpeg = *slice; break;
      case Slot::PLAIN: s.plain = *slice; break;
    }
    return true;
  }
  bool append(std::span<const uint8_t> b) {
    if (b.size() > cap_ - std::min<uint64_t>(cap_, out_.size())) return false;
    out_.insert(out_.end(), b.begin(), b.end());
    return true;
  }
  bool verbatim(std::span<const uint8_t> b) {
    if (works_.empty()) return append(b);
    pieces_.push_back(Piece{b, SIZE_MAX});
    return true;
  }

  // Makes the gathered segments and joins the batch onto the output.
  bool flush() {
    if (works_.empty()) return true;
    std::vector<Seg*> segs;
    segs.reserve(works_.size());
    for (Work& w : works_) {
      Seg& s = w.seg;
      if (SHAPES[s.op].layout == Layout::PNG) {
        s.zlib_head = std::span<const uint8_t>(w.fixed.data(), 2);
        s.adler = std::span<const uint8_t>(w.fixed.data() + 2, 4);
        for (size_t i = 0; i < s.idat.size(); ++i) s.idat[i].crc = std::span<const uint8_t>(w.crcs).subspan(4 * i, 4);
      }
      segs.push_back(&s);
    }
    const size_t n = works_.size();
    std::vector<std::optional<Produced>> made;
    if (batch_in_parallel(n)) {
      made = each_sized(
          n, RESTORE_PER_WORKER, [&](size_t i) { return works_[i].seg.plain_weight(); },
          [&](size_t i) {
            const ParallelSegmentScope scope;
            return produce_from(works_[i].seg, works_[i].nested_made ? &works_[i].nested_made : nullptr);
          });
    } else {
      made.reserve(n);
      for (Work& w : works_) {
        made.push_back(produce_from(w.seg, w.nested_made ? &w.nested_made : nullptr));
        if (!made.back()) return false;
      }
    }
    for (const auto& m : made)
      if (!m) return false;
    for (const Piece& p : pieces_) {
      if (!append(p.work == SIZE_MAX ? p.verbatim : made[p.work]->bytes())) return false;
    }
    works_.clear();
    pieces_.clear();
    held_ = 0;
    return true;
  }

  // Whether a batch of n segments to make goes to workers: two or more of
  // them re-create something (verbatim copies cost nothing), and the level
  // is the top one or the thread is not already producing one of several
  // segments on a worker. So the tar inside a lone gzip member is rebuilt
  // member by member side by side, while levels nested in one of several
  // parallel segments work in order and the threads do not multiply level
  // by level. The segments' bytes are joined in segment order either way.
  bool batch_in_parallel(size_t n) const {
    if (!top_ && IN_PARALLEL_SEGMENT) return false;
    return n >= 2;
  }

  RecipeCursor cur_;
  std::span<const uint8_t> plain_, raw_, base_;
  size_t plain_pos_ = 0, raw_pos_ = 0;
  uint32_t depth_;
  uint64_t cap_;
  bool top_;
  std::vector<uint8_t>& out_;
  std::vector<Work> works_;
  std::vector<Piece> pieces_;
  uint64_t held_ = 0;
};

// The output's first room: the container is made from the plain data and
// the raw stream, and is mostly shorter than both together.
size_t first_out_room(uint64_t cap, size_t plain, size_t raw) {
  return size_t(std::min<uint64_t>(cap, uint64_t(raw) + plain / 2 + 65536));
}

}  // namespace

std::optional<std::vector<uint8_t>> close_inner_with(const RecipeView& view, bool top, std::span<const uint8_t> base) {
  if (view.depth > MAX_RECIPE_NESTING) return std::nullopt;
  RecipeBytes whole(view.segs);
  std::vector<uint8_t> out;
  out.reserve(first_out_room(view.cap, view.plain.size(), view.raw.size()));
  LevelMaker level(RecipeCursor(whole, 0, whole.total()), view.plain, view.raw, base, view.depth, view.cap, top, out);
  if (!level.run(view.count) || level.plain_used() != view.plain.size() || level.raw_used() != view.raw.size())
    return std::nullopt;
  return out;
}

std::optional<std::vector<uint8_t>> close_recipe(RecipeBytes& recipe, std::span<const uint8_t> plain_data,
                                                 std::span<const uint8_t> base, uint64_t cap) {
  RecipeCursor cur(recipe, 0, recipe.total());
  auto count = cur.varint();
  auto p = count ? cur.varint() : std::nullopt;
  if (!p || *p > plain_data.size()) return std::nullopt;
  const std::span<const uint8_t> plain = plain_data.first(size_t(*p)), raw = plain_data.subspan(size_t(*p));
  std::vector<uint8_t> out;
  out.reserve(first_out_room(cap, plain.size(), raw.size()));
  LevelMaker level(RecipeCursor(recipe, cur.pos(), recipe.total()), plain, raw, base, 0, cap, true, out);
  if (!level.run(*count) || level.plain_used() != plain.size() || level.raw_used() != raw.size())
    return std::nullopt;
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
