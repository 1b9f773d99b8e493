/*
 * Recognises containers by their first bytes and walks each kind, recording the streams found
 * inside as segments of a Builder. open_parts_in picks one walker by signature; the walkers for
 * PDF and tar first collect byte ranges and then open them through open_units, on workers at depth
 * 0. All decoding of one opening is charged to a shared Budget, and a spent budget makes the
 * opening yield nothing. The outer functions supply that budget, and opened() joins the finished
 * Parts into one plain buffer and a recipe.
 */
#include "deflate/walk.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "deflate.h"
#include "deflate/each.h"
#include "deflate/parquet.h"
#include "deflate/tensors.h"
#include "deflate/zip.h"
#include "magic.h"
#include "record/varint.h"
#include "safetensors.h"

namespace vorl::deflate {

namespace {

// The offset is compared with the size first, so the subtraction cannot wrap; a magic that would
// pass the end is simply not found.
bool starts(std::span<const uint8_t> data, uint64_t at, std::string_view magic) {
  return at <= data.size() && data.size() - at >= magic.size() &&
         std::memcmp(data.data() + at, magic.data(), magic.size()) == 0;
}

constexpr std::string_view GZIP_MAGIC{"\x1F\x8B\x08", 3};
constexpr std::string_view ZIP_MAGIC{"PK\x03\x04", 4};
constexpr std::string_view PNG_MAGIC{"\x89PNG\r\n\x1A\n", 8};
constexpr std::string_view ZSTD_MAGIC{"\x28\xB5\x2F\xFD", 4};

// 18 bytes are a 10-byte gzip header and the 8-byte trailer, the least a member can have around
// its stream.
bool is_gzip(std::span<const uint8_t> d) { return d.size() >= 18 && starts(d, 0, GZIP_MAGIC); }
bool is_zip(std::span<const uint8_t> d) { return d.size() >= 30 && starts(d, 0, ZIP_MAGIC); }
bool is_png(std::span<const uint8_t> d) { return d.size() >= 32 && starts(d, 0, PNG_MAGIC); }
bool is_pdf(std::span<const uint8_t> d) { return d.size() >= 64 && starts(d, 0, "%PDF-"); }
bool is_tar(std::span<const uint8_t> d) {
  return d.size() >= 1024 && starts(d, 257, "ustar") && tar_size(d, 0).has_value();
}
bool is_zlib(std::span<const uint8_t> d) { return d.size() >= 10 && zlib_header(d[0], d[1]); }
bool is_parquet(std::span<const uint8_t> d) {
  return parquet_signature(d);
}
bool is_zstd(std::span<const uint8_t> d) { return d.size() >= 16 && starts(d, 0, ZSTD_MAGIC); }

// Whether the units of a container go to workers: at depth 0, two or more.
bool parallel_units(uint32_t depth, size_t n) { return depth == 0 && n >= 2; }

// Room in b for the units' results, so that laying them in copies each byte
// once: their streams, the container's bytes between them and one verbatim
// segment (op and length) before each.
void reserve_for(Builder& b, std::span<const uint8_t> data, const std::vector<std::optional<Parts>>& results) {
  uint64_t plain = 0, raw = 0, segs = 0;
  for (const std::optional<Parts>& p : results) {
    // A unit without a result needs no room of its own, since its bytes are counted in
    // data.size().
    if (!p) continue;
    plain += p->plain.size();
    raw += p->raw.size();
    segs += p->segs.size() + 11;
  }
  b.reserve_more(plain, raw, segs + 11, data.size());
}

// Opens each unit [start, end) with `work` (a fresh Builder per unit) and
// lays the results into b in container order. At depth 0 the units run on
// workers, largest first, and stop early once the sum of their results
// passes the Parts limit, when the result could only be refused.
template <typename Work>
void open_units(Builder& b, std::span<const uint8_t> data, const std::vector<std::pair<uint64_t, uint64_t>>& units,
                Work&& work) {
  // results has the same indexes as units, so the laying loop keeps container order whichever
  // worker finishes first.
  const size_t n = units.size();
  std::vector<std::optional<Parts>> results;
  const auto by_index = [&](size_t i) { return work(units[i]); };
  if (parallel_units(b.depth, n)) {
    const Budget::Parallel side_by_side(*b.budget);
    std::atomic<uint64_t> total{0};
    std::atomic<bool> refused{false};
    results = each_sized(
        n, OPEN_PER_WORKER, [&](size_t i) { return units[i].second - units[i].first; },
        [&](size_t i) -> std::optional<Parts> {
          // Relaxed order is enough here because the flag only saves work; the load after all
          // units have ended decides.
          if (refused.load(std::memory_order_relaxed) || b.budget->spent()) return std::nullopt;
          std::optional<Parts> p = by_index(i);
          if (p) {
            const uint64_t size = p->plain.size() + p->raw.size();
            // fetch_add returns the sum before this unit, so its own size is added again for the
            // comparison: 70 before and 40 now compare as 110.
            if (total.fetch_add(size, std::memory_order_relaxed) + size > PARTS_LIMIT)
              refused.store(true, std::memory_order_relaxed);
          }
          return p;
        });
    if (refused.load()) {
      b.refuse();
      return;
    }
  } else {
    results.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      // Giving up here returns before anything is laid into b.
      if (b.given_up()) return;
      results.push_back(by_index(i));
    }
  }
  reserve_for(b, data, results);
  for (size_t i = 0; i < n; ++i) {
    // An unopened unit is passed over, and its bytes stay verbatim between its neighbours.
    if (!results[i]) continue;
    b.lay(data, std::move(*results[i]), units[i].first, units[i].second);
    if (b.given_up()) return;
  }
}

// Walks gzip members that follow one another: header, optional fields, deflate stream, trailer.
// The first thing that does not read as a member ends the walk, but the streams recorded before it
// are kept and the rest of the data is closed by into_parts.
std::optional<Parts> gzip_members(Builder& b, std::span<const uint8_t> data) {
  const uint64_t n = data.size();
  uint64_t pos = 0;
  b.feeds_first_stream = true;
  for (;;) {
    // pos is below n on every pass, because the loop ends once a member reaches the end, so n -
    // pos cannot wrap.
    if (n - pos < 18 || !starts(data, pos, GZIP_MAGIC)) break;
    const uint8_t flags = data[pos + 3];
    uint64_t p = pos;
    // The extra field has a two-byte little-endian length after the 10 fixed bytes: length bytes
    // 05 01 mean 261, so p moves by 273.
    if (flags & 4) p += 12 + (data[pos + 10] | uint64_t{data[pos + 11]} << 8);
    else p += 10;
    bool ok = true;
    // The file name (8) and the comment (16) come in this order, each closed by a NUL, and p must
    // land just past it. A missing NUL ends the walk.
    for (const uint8_t bit : {uint8_t{8}, uint8_t{16}}) {
      if (!(flags & bit)) continue;
      if (p >= n) {
        ok = false;
        break;
      }
      const uint8_t* z = static_cast<const uint8_t*>(std::memchr(data.data() + p, 0, size_t(n - p)));
      if (!z) {
        ok = false;
        break;
      }
      p = uint64_t(z - data.data()) + 1;
    }
    if (!ok) break;
    if (flags & 2) p += 2;
    // The extra length and the header check are added without a bound, so p is tested before the
    // stream is read from it.
    if (p > n) break;
    const auto [taken, consumed] = b.deflate(data, p, n);
    if (!taken) break;
    // The 8 bytes are the CRC-32 and length trailer; a cut trailer may put pos past n, which the
    // next test catches.
    pos = p + consumed + 8;
    if (pos >= n) break;
  }
  return b.into_parts(data, n);
}

// The caller makes sure that four bytes exist at the offset.
uint32_t be32(std::span<const uint8_t> d, uint64_t at) {
  return uint32_t{d[at]} << 24 | uint32_t{d[at + 1]} << 16 | uint32_t{d[at + 2]} << 8 | d[at + 3];
}

// Joins the payloads of the first unbroken run of IDAT chunks, since one zlib stream may be cut
// across them at any byte, and records the whole run as one segment. The chunk lengths and CRCs go
// into the segment so that the same cuts can be made again.
std::optional<Parts> png_idat(Builder& b, std::span<const uint8_t> data) {
  const uint64_t n = data.size();
  std::vector<uint8_t> joined;
  std::vector<std::pair<uint64_t, uint64_t>> chunks;  // data start, length
  uint64_t first = 0, end = 0;
  // Starts after the 8-byte signature. A chunk is length, type, payload and CRC, so a payload of
  // 100 bytes moves c by 112; the length test keeps c within n.
  for (uint64_t c = 8; n - c >= 8;) {
    const uint64_t len = be32(data, c);
    if (len + 12 > n - c) break;
    if (starts(data, c + 4, "IDAT")) {
      if (chunks.empty()) first = c;
      joined.insert(joined.end(), data.begin() + c + 8, data.begin() + c + 8 + len);
      chunks.emplace_back(c + 8, len);
      end = c + 12 + len;
    } else if (!chunks.empty()) {
      // Only consecutive chunks belong to the run, so another type after the first IDAT ends it.
      break;
    }
    c += len + 12;
  }
  if (chunks.empty() || joined.size() < 10 || !zlib_header(joined[0], joined[1])) return std::nullopt;
  b.feeds_first_stream = true;
  std::optional<PngStream> s = png_stream(joined, b.trevane_only, *b.budget, b.first_stream_feed(), b.opens_alone());
  if (!s) return std::nullopt;
  b.segment(data, s->op, first);
  // Order within the segment: the two zlib header bytes, record size, plain size, the stream's
  // last four bytes (its Adler-32), the chunk count, then length and CRC for each chunk.
  b.segs.push_back(joined[0]);
  b.segs.push_back(joined[1]);
  record::put_varint(b.segs, s->record.size());
  record::put_varint(b.segs, s->plain.size());
  b.segs.insert(b.segs.end(), joined.end() - 4, joined.end());
  record::put_varint(b.segs, chunks.size());
  for (const auto& [at, len] : chunks) {
    record::put_varint(b.segs, len);
    // The CRC is copied from behind the payload and not computed, so a wrong one is kept as it
    // stands.
    b.segs.insert(b.segs.end(), data.begin() + at + len, data.begin() + at + len + 4);
  }
  b.raw.insert(b.raw.end(), s->record.begin(), s->record.end());
  // The plain data is moved away here, so its size has to be written before this step.
  take_plain(b.plain, std::move(s->plain));
  // The segment covers the data from the first IDAT length field through the last CRC.
  b.done = b.pending = end;
  return b.into_parts(data, n);
}

std::optional<uint64_t> find(std::span<const uint8_t> data, uint64_t from, std::string_view what) {
  if (from > data.size()) return std::nullopt;
  const auto it = std::search(data.begin() + from, data.end(), what.begin(), what.end());
  if (it == data.end()) return std::nullopt;
  return uint64_t(it - data.begin());
}

bool pdf_space(uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Finds candidate streams by their keywords alone, without reading PDF objects or the Length
// entry, and then opens them as independent units. A candidate that fails stays verbatim.
std::optional<Parts> pdf_streams(Builder& b, std::span<const uint8_t> data) {
  const uint64_t n = data.size();
  std::vector<std::pair<uint64_t, uint64_t>> units;  // data start, "endstream"
  uint64_t v = 0;
  while (n - v >= 6) {
    const std::optional<uint64_t> m = find(data, v, "stream");
    if (!m) break;
    const uint64_t w = *m + 6;
    v = w;
    // The keyword "endstream" contains "stream", so a match behind "end" closes a stream and opens
    // none.
    if (*m >= 3 && starts(data, *m - 3, "end")) continue;
    if (w >= n) continue;
    uint64_t ds;
    // The data begins after a line feed or after a carriage return and line feed; a lone carriage
    // return is not accepted.
    if (data[w] == '\n') ds = w + 1;
    else if (data[w] == '\r' && w + 1 < n && data[w + 1] == '\n') ds = w + 2;
    else continue;
    if (n - ds < 10 || !zlib_header(data[ds], data[ds + 1])) continue;
    const std::optional<uint64_t> e = find(data, ds, "endstream");
    if (!e) break;
    units.emplace_back(ds, *e);
    // Searching goes on after the 9 letters of "endstream", so units never overlap and stay in
    // ascending order.
    v = *e + 9;
  }
  // Neither byte of an accepted header can be the letter e, so the "endstream" found lies behind
  // both and the start does not pass the end.
  for (auto& u : units) u.first += 2;  // the units begin after the zlib header
  open_units(b, data, units, [&](std::pair<uint64_t, uint64_t> u) -> std::optional<Parts> {
    const auto [start, end] = u;
    Builder one(b.depth, b.trevane_only, *b.budget, b.pricing);
    // The unit's Builder starts at the unit, so the bytes before it are not taken as its verbatim
    // data.
    one.done = one.pending = start;
    const auto [taken, consumed] = one.deflate(data, start, end);
    if (!taken) return std::nullopt;
    // A clean end: the Adler-32 (not checked), then only white space.
    const uint64_t after = start + consumed;
    if (end - after < 4) return std::nullopt;
    for (uint64_t i = after + 4; i < end; ++i)
      if (!pdf_space(data[i])) return std::nullopt;
    return one.into_parts(data, end);
  });
  return b.into_parts(data, n);
}

// Steps through the 512-byte headers and collects the regular files that are containers
// themselves. A block without the magic, such as the zero blocks that close an archive, ends the
// walk, and so does a size that passes the end.
std::optional<Parts> tar_members(Builder& b, std::span<const uint8_t> data) {
  const uint64_t n = data.size();
  std::vector<std::pair<uint64_t, uint64_t>> units;
  for (uint64_t h = 0; n - h >= 512;) {
    if (!starts(data, h + 257, "ustar")) break;
    const std::optional<uint64_t> s = tar_size(data, h);
    if (!s) break;
    const uint64_t ds = h + 512;
    if (*s > n - ds) break;
    const uint8_t type = data[h + 156];
    // Type 0 or '0' is a regular file; links, directories and extended headers are stepped over.
    if ((type == 0 || type == '0') && is_container(data.subspan(size_t(ds), size_t(*s)))) units.emplace_back(ds, ds + *s);
    // Member data is padded to whole blocks: 1000 bytes give (1000 + 511) / 512 = 2 blocks, so the
    // next header is 1024 bytes on.
    const uint64_t next = ds + (*s + 511) / 512 * 512;
    if (next > n) break;
    h = next;
  }
  open_units(b, data, units, [&](std::pair<uint64_t, uint64_t> u) -> std::optional<Parts> {
    Builder one(b.depth, b.trevane_only, *b.budget, b.pricing);
    one.done = one.pending = u.first;
    one.stored(data, u.first, u.second);
    return one.into_parts(data, u.second);
  });
  return b.into_parts(data, n);
}

// Treats the whole data as one zstd frame that must be reproducible from its plain data. Plain
// data that is a container itself is nested as Parts; otherwise it is stored with its length.
std::optional<Parts> zstd_frame(Builder& b, std::span<const uint8_t> data) {
  const uint64_t n = data.size();
  const uint64_t own = plain_limit(n);
  Budget::Lease lease = b.budget->lease(own);
  std::optional<rezstd::Reproduced> r = reproduce_zstd(data, lease);
  if (!r) return std::nullopt;
  // The real size is known only after decoding, so the charge comes here and the budget is tested
  // again behind it.
  lease.charge(r->plain.size());
  if (b.budget->spent()) return std::nullopt;
  // The recipe names the build in one byte, so a build without such a form cannot be recorded.
  const std::optional<uint8_t> byte = zstd_build_byte(r->build);
  if (!byte || r->plain.size() > own) return std::nullopt;
  std::optional<Parts> inner = b.nested(r->plain);
  b.segment(data, inner ? OP_NESTED_ZSTD : OP_ZSTD, 0);
  b.segs.push_back(*byte);
  if (inner) {
    b.nest(std::move(*inner));
  } else {
    record::put_varint(b.segs, r->plain.size());
    take_plain(b.plain, std::move(r->plain));
  }
  b.done = b.pending = n;
  return b.into_parts(data, n);
}

}  // namespace

// The three signatures differ in their first byte, so the order of the tests does not matter.
Feeding feeding(std::span<const uint8_t> data) {
  if (is_zip(data)) return Feeding::members;
  if (is_gzip(data) || is_png(data)) return Feeding::first_stream;
  return Feeding::none;
}

// For 78 9C the low bits of the first byte give method 8 and a clear top bit the window limit, bit
// 0x20 of the second is clear, and 120 * 256 + 156 = 30876 = 31 * 996.
bool zlib_header(uint8_t b0, uint8_t b1) { return (b0 & 0x8F) == 0x08 && !(b1 & 0x20) && (b0 * 256 + b1) % 31 == 0; }

// Looks at signatures only, so a true result does not promise that the opening will succeed.
bool is_container(std::span<const uint8_t> data) {
  if (jpeg_signature(data)) return true;
  if (data.size() >= 10) {
    if (is_gzip(data) || is_zip(data) || is_png(data) || is_pdf(data) || is_tar(data) || is_zlib(data) ||
        is_parquet(data) || is_zstd(data))
      return true;
  }
  return safetensors::is_safetensors(data);
}

// The field is 12 bytes at offset 124, hence the 136 bytes needed. Octal 1750 builds up as 1, 15,
// 125, 1000.
std::optional<uint64_t> tar_size(std::span<const uint8_t> data, uint64_t p) {
  if (p > data.size() || data.size() - p < 136) return std::nullopt;
  uint64_t v = 0;
  size_t k = 0;
  for (; k < 12; ++k) {
    const uint8_t c = data[p + 124 + k];
    if (c == 0 || c == ' ') break;
    if (c < '0' || c > '7') return std::nullopt;
    v = v << 3 | uint64_t(c - '0');  // 12 digits hold at most 36 bits
  }
  if (k == 0) return std::nullopt;
  return v;
}

std::optional<uint8_t> zstd_build_byte(const rezstd::Build& build) { return rezstd::build_byte(build); }

// The first matching signature decides: when its walker fails, no other kind is tried. The length
// test also guards the reads of the first two bytes for zlib.
std::optional<Parts> open_parts_in(std::span<const uint8_t> data, uint32_t depth, bool trevane_only, Budget& budget,
                                   bool pricing, PlainFeed* feed) {
  if (budget.spent() || data.size() < 10) return std::nullopt;  // 8 or 9 bytes: only a safetensors file
  Builder b(depth, trevane_only, budget, pricing);
  b.feed = feed;
  const uint64_t n = data.size();
  if (is_gzip(data)) return gzip_members(b, data);
  if (is_zip(data)) return open_zip_against(data, std::nullopt, b);
  if (is_png(data)) return png_idat(b, data);
  if (is_pdf(data)) return pdf_streams(b, data);
  if (is_tar(data)) return tar_members(b, data);
  if (zlib_header(data[0], data[1])) {
    // The stream starts behind the two header bytes, and what follows it, such as the Adler-32, is
    // left to into_parts.
    if (!b.deflate(data, 2, n).first) return std::nullopt;
    return b.into_parts(data, n);
  }
  if (is_parquet(data)) return open_parquet(data, b);
  if (is_zstd(data)) return zstd_frame(b, data);
  if (safetensors::is_safetensors(data)) return open_safetensors_against(data, std::nullopt, b);
  return std::nullopt;
}

namespace {

std::optional<Parts> open_parts_within(std::span<const uint8_t> data, uint32_t depth, bool trevane_only,
                                       const InnerCodec& inner, uint64_t budget_total, bool& spent,
                                       Weighing weighing, const Trial* trial, PlainFeed* feed) {
  // A pricing's trial opening decodes under the budget of the opening that
  // prices.
  if (trial && trial->budget) {
    // Under a borrowed budget the result is returned even when the budget is spent; the caller
    // learns of it through spent.
    std::optional<Parts> p = open_parts_in(data, depth, trevane_only, *trial->budget, true, feed);
    spent = trial->budget->spent();
    return p;
  }
  Budget budget(budget_total, inner, weighing);
  // Here the budget belongs to this opening alone, so a spent one discards the Parts. A trial
  // without a budget still sets pricing.
  std::optional<Parts> p = open_parts_in(data, depth, trevane_only, budget, trial != nullptr, feed);
  note_opening_decoded(budget);
  spent = budget.spent();
  if (spent) return std::nullopt;
  return p;
}

}  // namespace

std::optional<Parts> open_parts(std::span<const uint8_t> data, uint32_t depth, bool trevane_only,
                                const InnerCodec& inner, uint64_t budget_total, Weighing weighing) {
  bool spent = false;
  return open_parts_within(data, depth, trevane_only, inner, budget_total, spent, weighing, nullptr, nullptr);
}

// With no result, spent tells a caller whether the budget ran out or the data could not be opened.
std::optional<Opened> open_within(std::span<const uint8_t> data, bool trevane_only, const InnerCodec& inner,
                                  uint64_t budget_total, bool& spent, Weighing weighing, const Trial* trial,
                                  PlainFeed* feed) {
  std::optional<Parts> p = open_parts_within(data, 0, trevane_only, inner, budget_total, spent, weighing, trial, feed);
  if (!p) return std::nullopt;
  return opened(std::move(*p));
}

std::optional<Opened> open_with(std::span<const uint8_t> data, bool trevane_only, const InnerCodec& inner,
                                uint64_t budget_total, Weighing weighing, const Trial* trial, PlainFeed* feed) {
  bool spent = false;
  return open_within(data, trevane_only, inner, budget_total, spent, weighing, trial, feed);
}

// Lays the raw bytes behind the plain ones in one buffer. The recipe begins with the segment count
// and the plain length, which marks where raw begins, and the segments follow.
Opened opened(Parts&& parts) {
  Parts* p = &parts;
  Opened o;
  const size_t plain_len = p->plain.size();
  if (p->plain.capacity() >= plain_len + p->raw.size()) {
    // The walk left room for the raw stream behind the plain one.
    o.plain = std::move(p->plain);
  } else {
    o.plain.reserve(plain_len + p->raw.size());
    o.plain.insert(o.plain.end(), p->plain.begin(), p->plain.end());
    p->plain = {};
  }
  o.plain.insert(o.plain.end(), p->raw.begin(), p->raw.end());
  record::put_varint(o.recipe, p->count);
  // p->plain has been emptied by now, so its length is found by subtraction: 1200 bytes joined
  // with 200 raw give 1000.
  record::put_varint(o.recipe, o.plain.size() - p->raw.size());
  o.recipe.insert(o.recipe.end(), p->segs.begin(), p->segs.end());
  return o;
}

std::optional<Opened> open_with(std::span<const uint8_t> data, bool trevane_only, const InnerCodec& inner) {
  return open_with(data, trevane_only, inner, opening_budget(data.size(), OPEN_AT_MAX));
}

std::optional<Parts> open_parts(std::span<const uint8_t> data, uint32_t depth, bool trevane_only,
                                const InnerCodec& inner) {
  return open_parts(data, depth, trevane_only, inner, opening_budget(data.size(), OPEN_AT_MAX));
}

// The default opening: depth 0, the budget of OPEN_AT_MAX for this size, and no trial.
std::optional<Opened> open(std::span<const uint8_t> data, const InnerCodec& inner, PlainFeed* feed) {
  return open_with(data, false, inner, opening_budget(data.size(), OPEN_AT_MAX), Weighing::HELD, nullptr, feed);
}

}  // namespace vorl::deflate
