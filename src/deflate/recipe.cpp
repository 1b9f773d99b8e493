#include "deflate/recipe.h"

#include "reflate/reflate.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "deflate/builder.h"
#include "deflate/each.h"
#include "jpeg.h"
#include "parquet/model.h"
#include "record/varint.h"
#include "reflate/reflate.h"
#include "resnappy.h"
#include "rezstd/mod.h"
#include "safetensors.h"
#include "trevane/stream_processor.h"

namespace vorl::deflate {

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

// Every op is one layout of fields and payloads and one way of making its
// bytes from the content those give; the reader, the producer and the
// least-output walk all go by this one table.
enum class Layout : uint8_t {
  RAW,            // n | raw n
  RECORD_PLAIN,   // r, p | raw record | plain p
  PNG,            // zlib header, r, p, Adler-32, IDAT list | raw record | plain p
  RECORD_JPEG,    // r, j | raw record, then compact JPEG
  RECORD_NESTED,  // r, nested | raw record
  NESTED,         // nested
  CHUNKS_PLAIN,   // chunk table, p | raw chunk records | plain p
  CHUNKS_NESTED,  // chunk table, nested | raw chunk records
  PLAIN,          // p | plain p
  PAGE_MODEL,     // s, m | raw model header | plain model body
  PLAIN_BASE,     // n, off | plain n | base n from off
};
enum class Coder : uint8_t { NONE, RESTORE_JPEG, ENGINE, REFLATE, CHUNKED, SNAPPY, ZSTD, PLANES, PLANES_XOR_BASE };
struct Shape {
  Layout layout = Layout::RAW;
  Coder coder = Coder::NONE;
};
constexpr std::array<Shape, OP_LAST + 1> make_shapes() {
  std::array<Shape, OP_LAST + 1> t{};
  t[OP_VERBATIM] = {Layout::RAW, Coder::NONE};
  t[OP_DEFLATE] = {Layout::RECORD_PLAIN, Coder::ENGINE};
  t[OP_PNG_DEFLATE] = {Layout::PNG, Coder::ENGINE};
  t[OP_JPEG] = {Layout::RAW, Coder::RESTORE_JPEG};
  t[OP_JPEG_DEFLATE] = {Layout::RECORD_JPEG, Coder::ENGINE};
  t[OP_NESTED_DEFLATE] = {Layout::RECORD_NESTED, Coder::ENGINE};
  t[OP_NESTED] = {Layout::NESTED, Coder::NONE};
  t[OP_CHUNKED] = {Layout::CHUNKS_PLAIN, Coder::CHUNKED};
  t[OP_NESTED_CHUNKED] = {Layout::CHUNKS_NESTED, Coder::CHUNKED};
  t[OP_REFLATE] = {Layout::RECORD_PLAIN, Coder::REFLATE};
  t[OP_NESTED_REFLATE] = {Layout::RECORD_NESTED, Coder::REFLATE};
  t[OP_PNG_REFLATE] = {Layout::PNG, Coder::REFLATE};
  t[OP_JPEG_REFLATE] = {Layout::RECORD_JPEG, Coder::REFLATE};
  t[OP_SNAPPY] = {Layout::PLAIN, Coder::SNAPPY};
  t[OP_PAGE_SNAPPY] = {Layout::PAGE_MODEL, Coder::SNAPPY};
  t[OP_ZSTD] = {Layout::PLAIN, Coder::ZSTD};
  t[OP_PAGE_ZSTD] = {Layout::PAGE_MODEL, Coder::ZSTD};
  t[OP_NESTED_ZSTD] = {Layout::NESTED, Coder::ZSTD};
  t[OP_PLANES] = {Layout::PLAIN, Coder::PLANES};
  t[OP_PLANES_XOR_BASE] = {Layout::PLAIN_BASE, Coder::PLANES_XOR_BASE};
  return t;
}
constexpr std::array<Shape, OP_LAST + 1> SHAPES = make_shapes();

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

std::optional<uint64_t> RecipeCursor::varint() {
  // A LEB128 value takes at most 10 bytes.
  bytes_.reach(pos_ + std::min<uint64_t>(10, left()));
  const std::span<const uint8_t> have = bytes_.have();
  size_t at = size_t(pos_);
  auto v = record::get_varint(have.first(size_t(std::min<uint64_t>(have.size(), end_))), at);
  if (!v.ok()) return std::nullopt;
  pos_ = at;
  return *v;
}

std::optional<uint8_t> RecipeCursor::byte() {
  if (pos_ >= end_ || !bytes_.reach(pos_ + 1)) return std::nullopt;
  return bytes_.have()[size_t(pos_++)];
}

bool RecipeCursor::skip(uint64_t n) {
  if (n > left() || !bytes_.reach(pos_ + n)) return false;
  pos_ += n;
  return true;
}

std::optional<std::span<const uint8_t>> RecipeCursor::take(uint64_t n) {
  const uint64_t at = pos_;
  if (!skip(n)) return std::nullopt;
  return bytes_.have().subspan(size_t(at), size_t(n));
}

uint64_t Seg::plain_weight() const {
  // No op has both plain bytes and a nested level; those with neither weigh
  // nothing.
  return plain.size() + nested.plain.size();
}

std::optional<uint64_t> Reader::varint() {
  auto v = record::get_varint(view_.segs, seg_pos_);
  if (!v.ok()) return std::nullopt;
  return *v;
}

std::optional<uint8_t> Reader::byte() {
  if (seg_pos_ >= view_.segs.size()) return std::nullopt;
  return view_.segs[seg_pos_++];
}

namespace {
std::optional<std::span<const uint8_t>> take(std::span<const uint8_t> stream, size_t& pos, uint64_t n) {
  if (n > stream.size() - pos) return std::nullopt;
  std::span<const uint8_t> s = stream.subspan(pos, size_t(n));
  pos += size_t(n);
  return s;
}
}  // namespace

std::optional<std::span<const uint8_t>> Reader::seg_bytes(uint64_t n) { return take(view_.segs, seg_pos_, n); }
std::optional<std::span<const uint8_t>> Reader::plain(uint64_t n) { return take(view_.plain, plain_pos_, n); }
std::optional<std::span<const uint8_t>> Reader::raw(uint64_t n) { return take(view_.raw, raw_pos_, n); }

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

std::optional<RecipeView> Reader::inner() {
  if (view_.depth >= MAX_RECIPE_NESTING) return std::nullopt;
  RecipeView v;
  v.depth = view_.depth + 1;
  v.cap = view_.cap;
  auto count = varint();
  if (!count) return std::nullopt;
  v.count = *count;
  auto len = varint();
  if (!len) return std::nullopt;
  auto segs = seg_bytes(*len);
  if (!segs) return std::nullopt;
  v.segs = *segs;
  auto plain_len = varint();
  if (!plain_len) return std::nullopt;
  auto raw_len = varint();
  if (!raw_len) return std::nullopt;
  auto p = plain(*plain_len);
  if (!p) return std::nullopt;
  auto r = raw(*raw_len);
  if (!r) return std::nullopt;
  v.plain = *p;
  v.raw = *r;
  v.cap = nested_cap(view_.cap, v.plain.size(), v.raw.size());
  return v;
}

std::optional<std::vector<ChunkEntry>> Reader::chunks() {
  auto count = varint();
  if (!count) return std::nullopt;
  std::vector<ChunkEntry> out;
  out.reserve(reservation(*count, MAX_RESERVED_ENTRIES, seg_remaining(), MIN_CHUNK_ENTRY_BYTES));
  for (uint64_t i = 0; i < *count; ++i) {
    ChunkEntry e;
    auto plain_len = varint();
    if (!plain_len) return std::nullopt;
    auto record_len = varint();
    if (!record_len) return std::nullopt;
    auto bit = byte();
    if (!bit) return std::nullopt;
    auto rec = raw(*record_len);
    if (!rec) return std::nullopt;
    e.plain_len = *plain_len;
    e.start_bit = *bit;
    e.record = *rec;
    out.push_back(e);
  }
  return out;
}

std::optional<std::vector<IdatEntry>> Reader::idat() {
  auto count = varint();
  if (!count) return std::nullopt;
  std::vector<IdatEntry> out;
  out.reserve(reservation(*count, MAX_RESERVED_ENTRIES, seg_remaining(), MIN_IDAT_ENTRY_BYTES));
  for (uint64_t i = 0; i < *count; ++i) {
    auto len = varint();
    if (!len) return std::nullopt;
    auto crc = seg_bytes(4);
    if (!crc) return std::nullopt;
    out.push_back(IdatEntry{*len, *crc});
  }
  return out;
}

namespace {

// Reads the fields and payloads of one segment after its op byte.
bool read_segment(Reader& r, Seg& s) {
  const Op op = s.op;
  if (op >= OP_FIRST_WITH_FIELD) {
    auto f = r.byte();
    if (!f) return false;
    s.field = *f;
  }
  auto plain_n = [&](std::span<const uint8_t>& into) {
    auto n = r.varint();
    if (!n) return false;
    auto p = r.plain(*n);
    if (!p) return false;
    into = *p;
    return true;
  };
  auto raw_n = [&](std::span<const uint8_t>& into) {
    auto n = r.varint();
    if (!n) return false;
    auto p = r.raw(*n);
    if (!p) return false;
    into = *p;
    return true;
  };
  // Both lengths come first; the first slice precedes the second in the raw
  // stream, or the second comes from the plain stream.
  auto raw_then = [&](std::span<const uint8_t>& first, std::span<const uint8_t>& second, bool second_plain) {
    auto n1 = r.varint();
    if (!n1) return false;
    auto n2 = r.varint();
    if (!n2) return false;
    auto a = r.raw(*n1);
    if (!a) return false;
    auto b = second_plain ? r.plain(*n2) : r.raw(*n2);
    if (!b) return false;
    first = *a;
    second = *b;
    return true;
  };
  auto nested = [&] {
    auto v = r.inner();
    if (!v) return false;
    s.nested = *v;
    return true;
  };
  switch (SHAPES[op].layout) {
    case Layout::RAW:
      return raw_n(s.raw);
    case Layout::RECORD_PLAIN:
      return raw_n(s.record) && plain_n(s.plain);
    case Layout::PNG: {
      auto head = r.seg_bytes(2);
      if (!head) return false;
      s.zlib_head = *head;
      if (!raw_n(s.record) || !plain_n(s.plain)) return false;
      auto adler = r.seg_bytes(4);
      if (!adler) return false;
      s.adler = *adler;
      auto list = r.idat();
      if (!list) return false;
      s.idat = std::move(*list);
      return true;
    }
    case Layout::RECORD_JPEG:
      return raw_then(s.record, s.jpeg, false);
    case Layout::RECORD_NESTED:
      return raw_n(s.record) && nested();
    case Layout::NESTED:
      return nested();
    case Layout::CHUNKS_PLAIN:
    case Layout::CHUNKS_NESTED: {
      auto t = r.chunks();
      if (!t) return false;
      s.chunks = std::move(*t);
      return SHAPES[op].layout == Layout::CHUNKS_PLAIN ? plain_n(s.plain) : nested();
    }
    case Layout::PLAIN:
      return plain_n(s.plain);
    case Layout::PAGE_MODEL:
      return raw_then(s.raw, s.plain, true);
    case Layout::PLAIN_BASE: {
      auto n = r.varint();
      if (!n) return false;
      auto off = r.varint();
      if (!off) return false;
      auto p = r.plain(*n);
      if (!p) return false;
      auto b = r.base(*off, *n);
      if (!b) return false;
      s.plain = *p;
      s.base = *b;
      return true;
    }
  }
  return false;
}

}  // namespace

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
    if (!read_segment(r, s)) return std::nullopt;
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

namespace vorl::deflate {

namespace {

// The most content one byte of a foreign stream can stand for: a deflate
// length-258 match coded in two bits, a 4-byte zstd RLE block restoring a
// whole 128 KiB block, a 3-byte snappy copy of 64 bytes (rounded up).
constexpr uint64_t DEFLATE_RATIO = 1032;
constexpr uint64_t ZSTD_RATIO = 32768;
constexpr uint64_t SNAPPY_RATIO = 32;

uint64_t add_sat(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
uint64_t least_of(uint64_t content, uint64_t ratio) { return content / ratio + (content % ratio != 0); }
// The least a stream that keeps a record of this length can be.
uint64_t recorded_stream(uint64_t record) { return record > UINT64_MAX / RECORD_RATIO ? UINT64_MAX : record * RECORD_RATIO; }

// Walks one recipe level's segment stream with the field layout of
// read_segment, counting what it takes from the plain and raw streams instead
// of taking it. It reads in order and never past its level's end, so a
// recipe decoded as it is reached is decoded no further than the walk gets.
// Nested levels are walked in full where they stand and count for their
// least output; their streams are counted from their headers, as the real
// parse takes them.
class NeedWalk {
 public:
  explicit NeedWalk(RecipeCursor cur) : cur_(cur) {}

  bool level(uint64_t count, uint32_t depth) {
    for (uint64_t i = 0; i < count; ++i) {
      auto op = cur_.byte();
      if (!op || *op > OP_LAST || !segment(Op(*op), depth)) return false;
    }
    return cur_.at_end();
  }

  uint64_t plain = 0, raw = 0, least = 0;

 private:
  std::optional<uint64_t> varint() { return cur_.varint(); }
  std::optional<uint8_t> byte() { return cur_.byte(); }
  bool skip(uint64_t n) { return cur_.skip(n); }
  bool take_plain(std::optional<uint64_t> n) {
    if (!n) return false;
    plain = add_sat(plain, *n);
    return true;
  }
  bool take_raw(std::optional<uint64_t> n) {
    if (!n) return false;
    raw = add_sat(raw, *n);
    return true;
  }
  void make(uint64_t n) { least = add_sat(least, n); }

  // A nested level; `inner_least` is what its own segments make at least.
  bool nested(uint32_t depth, uint64_t& inner_least) {
    if (depth >= MAX_RECIPE_NESTING) return false;
    auto count = varint();
    if (!count) return false;
    auto len = varint();
    if (!len || *len > cur_.left()) return false;
    NeedWalk inner(RecipeCursor(cur_.bytes(), cur_.pos(), cur_.pos() + *len));
    if (!inner.level(*count, depth + 1)) return false;
    inner_least = inner.least;
    return skip(*len) && take_plain(varint()) && take_raw(varint());
  }

  // A chunked stream's table; `records` is what its chunks' records take.
  bool chunk_table(uint64_t& records) {
    auto count = varint();
    if (!count) return false;
    records = 0;
    for (uint64_t i = 0; i < *count; ++i) {
      if (!varint()) return false;
      auto r = varint();
      if (!take_raw(r) || !byte()) return false;
      records = add_sat(records, *r);
    }
    return true;
  }

  // The least a coder makes of content of at least `content` bytes, with
  // records of `records` bytes.
  static uint64_t least_made(Coder coder, uint64_t content, uint64_t records) {
    switch (coder) {
      case Coder::RESTORE_JPEG:
        return add_sat(content, JPEG_SAVING + 1);
      case Coder::ENGINE:
      case Coder::REFLATE:
      case Coder::CHUNKED:
        return std::max(least_of(content, DEFLATE_RATIO), recorded_stream(records));
      case Coder::SNAPPY:
        return least_of(content, SNAPPY_RATIO);
      case Coder::ZSTD:
        return least_of(content, ZSTD_RATIO);
      case Coder::NONE:
      case Coder::PLANES:
      case Coder::PLANES_XOR_BASE:
        break;
    }
    return content;
  }

  bool segment(Op op, uint32_t depth) {
    if (op >= OP_FIRST_WITH_FIELD && !byte()) return false;
    const Shape shape = SHAPES[op];
    // What the content comes to at the least, and the records' length.
    uint64_t content = 0, records = 0;
    switch (shape.layout) {
      case Layout::RAW:
      case Layout::PLAIN: {
        auto n = varint();
        if (!(shape.layout == Layout::RAW ? take_raw(n) : take_plain(n))) return false;
        content = *n;
        break;
      }
      case Layout::RECORD_PLAIN: {
        auto r = varint();
        if (!take_raw(r)) return false;
        auto p = varint();
        if (!take_plain(p)) return false;
        content = *p;
        records = *r;
        break;
      }
      case Layout::PNG: {
        if (!skip(2) || !take_raw(varint())) return false;
        auto p = varint();
        if (!take_plain(p) || !skip(4)) return false;
        auto k = varint();
        if (!k) return false;
        for (uint64_t i = 0; i < *k; ++i) {
          if (!varint() || !skip(4)) return false;
        }
        // The zlib header and Adler-32 around the stream; every IDAT chunk
        // adds 12 bytes of framing.
        make(add_sat(least_of(*p, DEFLATE_RATIO), 6));
        make(*k > UINT64_MAX / 12 ? UINT64_MAX : *k * 12);
        return true;
      }
      case Layout::RECORD_JPEG: {
        auto r = varint();
        auto j = r ? varint() : std::nullopt;
        if (!take_raw(r) || !take_raw(j)) return false;
        content = add_sat(*j, JPEG_SAVING + 1);
        records = *r;
        break;
      }
      case Layout::RECORD_NESTED: {
        auto r = varint();
        if (!take_raw(r) || !nested(depth, content)) return false;
        records = *r;
        break;
      }
      case Layout::NESTED:
        if (!nested(depth, content)) return false;
        break;
      case Layout::CHUNKS_PLAIN: {
        if (!chunk_table(records)) return false;
        auto p = varint();
        if (!take_plain(p)) return false;
        content = *p;
        break;
      }
      case Layout::CHUNKS_NESTED:
        if (!chunk_table(records) || !nested(depth, content)) return false;
        break;
      case Layout::PAGE_MODEL:
        // A page model tells nothing of the page's length.
        return take_raw(varint()) && take_plain(varint());
      case Layout::PLAIN_BASE: {
        auto n = varint();
        if (!n || !varint()) return false;
        take_plain(n);
        content = *n;
        break;
      }
    }
    make(least_made(shape.coder, content, records));
    return true;
  }

  RecipeCursor cur_;
};

}  // namespace

std::optional<PlainNeed> plain_need(RecipeBytes& recipe) {
  RecipeCursor cur(recipe, 0, recipe.total());
  auto count = cur.varint();
  if (!count) return std::nullopt;
  auto p = cur.varint();
  if (!p) return std::nullopt;
  NeedWalk walk(cur);
  if (!walk.level(*count, 0) || walk.plain != *p) return std::nullopt;
  PlainNeed need;
  need.plain_data = add_sat(*p, walk.raw);
  need.least_out = walk.least;
  return need;
}

std::optional<PlainNeed> plain_need(std::span<const uint8_t> recipe) {
  RecipeBytes whole(recipe);
  return plain_need(whole);
}

}  // namespace vorl::deflate
