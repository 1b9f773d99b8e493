// The older deflate envelopes' recipes made from real producers' streams:
// the deflate engine's record and text of a raw deflate stream, a
// "VORLGZIP" recipe of a file of gzip members and a "VORLDEFL" recipe of one
// raw deflate stream, for the tests that restore them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "record/varint.h"
#include "trevane/stream_processor.h"
#include "util/testutil.h"

namespace vorl::test {

inline void append_to(Bytes& to, std::span<const uint8_t> more) { to.insert(to.end(), more.begin(), more.end()); }

// The engine's record and plain text of a raw deflate stream that it takes
// whole; bytes after the final block are allowed and not counted.
struct Engine {
  Bytes record, text;
  size_t consumed = 0;
};
inline std::optional<Engine> engine(std::span<const uint8_t> stream) {
  auto r = trevane::trevane_whole_deflate_stream(stream, trevane::TrevaneConfig::for_stream(stream.size()));
  if (!r.ok()) return std::nullopt;
  auto text = r->second.text();
  return Engine{r->first.record, Bytes(text.begin(), text.end()), size_t(r->first.compressed_size)};
}

// Length of the gzip member header at `at` (fixed part, extra field, name,
// comment, header CRC); nothing when it is not one.
inline std::optional<size_t> gzip_header(std::span<const uint8_t> d, size_t at) {
  if (d.size() - at < 18 || d[at] != 0x1f || d[at + 1] != 0x8b || d[at + 2] != 8) return std::nullopt;
  const uint8_t flags = d[at + 3];
  size_t p = at + 10;
  if (flags & 4) {
    if (d.size() - p < 2) return std::nullopt;
    p += 2 + (d[p] | size_t(d[p + 1]) << 8);
  }
  for (uint8_t bit : {8, 16}) {
    if (!(flags & bit)) continue;
    while (p < d.size() && d[p] != 0) ++p;
    ++p;
  }
  if (flags & 2) p += 2;
  if (p > d.size()) return std::nullopt;
  return p - at;
}

// A "VORLGZIP" recipe and plain data for a file of gzip members followed by
// any tail.
struct GzipRecipe {
  Bytes recipe, plain;
  size_t members = 0;
};
inline GzipRecipe gzip_recipe(const Bytes& file) {
  std::span<const uint8_t> d(file);
  Bytes body;
  GzipRecipe g;
  size_t at = 0;
  while (auto h = gzip_header(d, at)) {
    auto e = engine(d.subspan(at + *h));
    if (!e || e->consumed + 8 > d.size() - at - *h) break;
    record::put_varint(body, *h);
    append_to(body, d.subspan(at, *h));
    record::put_varint(body, e->record.size());
    append_to(body, e->record);
    record::put_varint(body, e->text.size());
    append_to(body, d.subspan(at + *h + e->consumed, 8));
    append_to(g.plain, e->text);
    at += *h + e->consumed + 8;
    ++g.members;
  }
  record::put_varint(g.recipe, g.members);
  append_to(g.recipe, body);
  record::put_varint(g.recipe, d.size() - at);
  append_to(g.recipe, d.subspan(at));
  return g;
}

// A "VORLDEFL" recipe of one op 1 that rebuilds the raw deflate stream the
// engine took: its record and, unless given another, its text's length.
inline Bytes defl_recipe_of(const Engine& e, std::optional<uint64_t> plain = std::nullopt) {
  Bytes r;
  record::put_varint(r, 1);
  r.push_back(1);
  record::put_varint(r, e.record.size());
  r.insert(r.end(), e.record.begin(), e.record.end());
  record::put_varint(r, plain.value_or(e.text.size()));
  return r;
}

}  // namespace vorl::test
