/*
 * Rewrites a decoded Parquet page into a small header and a body meant to compress better, and
 * rebuilds the page from the two. model() sorts the page by type and encoding, splits off the
 * level sections as a prefix and hands the rest to one builder: dictionary indices, byte arrays or
 * fixed-width values. The index and fixed-width builders weigh their candidates with cost(), which
 * compresses them on trial; byte arrays are rewritten without pricing. unmodel() reads the kind
 * byte and undoes the same steps in reverse, so a change to a transform or to the header layout
 * must be made on both sides.
 */
#include "parquet/model.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "byte_planes.h"
#include "le.h"
#include "parquet/rle.h"
#include "record/varint.h"
#include "thread_lease.h"

namespace vorl::parquet {

namespace {

// Physical types and encodings of the format.
constexpr int32_t INT32 = 1, INT64 = 2, FLOAT = 4, DOUBLE = 5, BYTE_ARRAY = 6;
constexpr int32_t PLAIN = 0, PLAIN_DICTIONARY = 2, RLE_DICTIONARY = 8;

// These numbers are the first byte of a stored header, so they must keep their values. unmodel()
// also relies on INDICES_BY being the largest: it refuses any kind above it.
enum Kind : uint8_t { RAW = 0, POWER = 1, DELTA = 2, DECIMAL = 3, BYTE_ARRAYS = 4, INDICES = 5, INDICES_BY = 6 };

// The bytes an index of bit width b takes in the model's planes.
size_t index_width(uint32_t b) { return b <= 8 ? 1 : b <= 16 ? 2 : 4; }

// Width 8 is a case of its own because shifting a 64-bit value by 64 is undefined. Width 2 gives
// 0xFFFF.
uint64_t width_mask(size_t w) { return w >= 8 ? ~uint64_t(0) : (uint64_t(1) << (8 * w)) - 1; }

// 10^p modulo 2^64.
uint64_t pow10_wrapping(uint32_t p) {
  uint64_t v = 1;
  // 10^64 is a multiple of 2^64, so v reaches 0 at p = 64 and stays there. Stopping then gives the
  // same result, and scaled() must expect a factor of 0.
  for (uint32_t i = 0; i < p && v != 0; i++) v *= 10;
  return v;
}

// The level sections that open a version-1 data page: their total length,
// or nothing when the page is too short for them.
std::optional<size_t> level_prefix(std::span<const uint8_t> page, const Chunk& chunk) {
  size_t pos = 0;
  // Repetition levels come before definition levels, and a section is there only when its maximum
  // level is not 0. Each opens with a 4-byte little-endian length that does not count itself:
  // sections of 6 and 10 bytes give a prefix of 4 + 6 + 4 + 10 = 24.
  for (const bool present : {chunk.max_rep != 0, chunk.max_def != 0}) {
    if (!present) continue;
    if (page.size() - pos < 4) return std::nullopt;
    const uint32_t len = load_le32(page.data() + pos);
    pos += 4;
    if (len > page.size() - pos) return std::nullopt;
    pos += len;
  }
  return pos;
}

// The part of the header that all kinds share. Callers append what their kind needs afterwards, in
// the order in which unmodel() reads it.
void put_header(std::vector<uint8_t>& h, uint8_t kind, size_t prefix, uint64_t n) {
  h.push_back(kind);
  record::put_varint(h, prefix);
  record::put_varint(h, n);
}

Model make_model(std::span<const uint8_t> prefix, std::vector<uint8_t> header, std::span<const uint8_t> data) {
  Model m{std::move(header), {}};
  m.body.reserve(prefix.size() + data.size());
  m.body.insert(m.body.end(), prefix.begin(), prefix.end());
  m.body.insert(m.body.end(), data.begin(), data.end());
  return m;
}

// Decodes the indices into planes, then looks for the encoder variant that turns them back into
// exactly the same section. Without such a variant the page gets no model, since only the
// variant's number is stored and not the run layout.
std::optional<Model> model_indices(std::span<const uint8_t> page, std::span<const uint8_t> prefix,
                                   std::span<const uint8_t> rest, const Chunk& chunk, const Page& info,
                                   const Pricer& price, const Allowance& allow) {
  const auto n = present_values(page, chunk, info);
  if (!n) return std::nullopt;
  // Refused before anything is decoded. Planes of more than 2^17 values a
  // byte of the section could never compress below it: every 256 KiB of
  // planes costs a block header and a checksum at the max level. And one
  // run header can truthfully claim any count: no page holds more than
  // MAX_INDEX_VALUES, the largest row group a writer makes by default.
  if (*n > MAX_INDEX_VALUES || *n > (uint64_t(1) << 17) * (rest.size() + 64)) return std::nullopt;
  // The section opens with the bit width of the indices. model() has already refused an empty
  // rest, so this byte exists.
  const uint32_t b = rest[0];
  if (b > 32) return std::nullopt;
  const size_t w = index_width(b);
  // The body is all the model holds beside the page: the prefix, then the
  // indices decoded into their planes. Its length is known here.
  const uint64_t body_len = prefix.size() + *n * w;
  // Asked before the resize below, so a refused page costs no allocation. With a 20-byte prefix
  // and 1000 indices of 12 bits, w is 2 and the length asked for is 2020.
  if (allow && !allow(body_len)) return std::nullopt;
  const std::span<const uint8_t> section = rest.subspan(1);
  Model m;
  m.body.resize(size_t(body_len));
  std::copy(prefix.begin(), prefix.end(), m.body.begin());
  // pl points into m.body, and values below reads through it, so the body must not be resized from
  // here on.
  const std::span<uint8_t> pl = std::span<uint8_t>(m.body).subspan(prefix.size());
  if (!rle_decode_planes(section, b, *n, pl, w)) return std::nullopt;

  // The writer whose section the indices give back, read in place.
  const PlaneValues values{pl, size_t(*n), w};
  int writer = -1;
  // The first match wins, and variant 0 gets the shorter header. The comparison covers the whole
  // section, so trailing bytes or a different split into runs also rule a variant out.
  for (unsigned i = 0; i < 3 && writer < 0; i++) {
    const std::vector<uint8_t> again = rle_encode_planes(values, b, i);
    if (again.size() == section.size() && std::equal(again.begin(), again.end(), section.begin())) writer = int(i);
  }
  if (writer < 0) return std::nullopt;
  // The prefix is left out on both sides because it is the same in both forms. A tie keeps the
  // page without a model.
  if (cost(pl, price) >= cost(rest, price)) return std::nullopt;

  put_header(m.header, writer == 0 ? INDICES : INDICES_BY, prefix.size(), *n);
  m.header.push_back(uint8_t(w));
  m.header.push_back(uint8_t(b));
  if (writer != 0) m.header.push_back(uint8_t(writer));
  return m;
}

// Moves the lengths away from the bytes they describe. Values of 3 and 5 bytes take 16 bytes in
// the page; the data becomes 8 bytes of length planes followed by the 8 value bytes, so the size
// does not change. A length that runs past the page, or a cut-off length field, gives no model.
std::optional<Model> model_byte_arrays(std::span<const uint8_t> prefix, std::span<const uint8_t> rest) {
  std::vector<uint8_t> lengths;
  size_t pos = 0;
  uint64_t n = 0;
  while (pos < rest.size()) {
    if (rest.size() - pos < 4) return std::nullopt;
    const uint32_t len = load_le32(rest.data() + pos);
    if (len > rest.size() - pos - 4) return std::nullopt;
    lengths.insert(lengths.end(), rest.begin() + pos, rest.begin() + pos + 4);
    pos += 4 + len;
    n++;
  }
  std::vector<uint8_t> data = planes(lengths, 4);
  data.reserve(rest.size());
  // The first loop has checked these lengths, so this pass copies without checking again.
  for (pos = 0; pos < rest.size();) {
    const uint32_t len = load_le32(rest.data() + pos);
    data.insert(data.end(), rest.begin() + pos + 4, rest.begin() + pos + 4 + len);
    pos += 4 + len;
  }
  std::vector<uint8_t> header;
  put_header(header, BYTE_ARRAYS, prefix.size(), n);
  return make_model(prefix, std::move(header), data);
}

// The integers r = round(x * 10^s) (halves away from zero) of doubles x that
// each give back x exactly as r / 10^s; nothing when one does not.
std::optional<std::vector<uint8_t>> decimal_integers(std::span<const uint8_t> rest, uint32_t s) {
  const double scale = std::pow(10.0, double(s));
  std::vector<uint8_t> out(rest.size());
  for (size_t i = 0; i < rest.size(); i += 8) {
    double x;
    std::memcpy(&x, rest.data() + i, 8);
    const double r = std::round(x * scale);
    // Below 9e15, which is under 2^53, a double holds each integer exactly and the cast to int64_t
    // is defined. The test is negated so that NaN, which fails any comparison, is refused here
    // too.
    if (!(std::fabs(r) < 9e15)) return std::nullopt;
    const int64_t ri = int64_t(r);
    const double back = double(ri) / scale;
    // Compares bits rather than values because the page must come back byte for byte. For x =
    // 1.25, s = 1 gives 13 and then 1.3, which is refused; s = 2 gives 125 and then 1.25, which is
    // kept.
    if (std::memcmp(&back, &x, 8) != 0) return std::nullopt;  // also refuses -0.0 and NaN
    store_le(out.data() + i, uint64_t(ri), 8);
  }
  return out;
}

// Starts from the unchanged values and lets each candidate replace the best so far only when it is
// strictly cheaper. When none is, the result is still a model, of kind RAW. The prefix is not
// priced, being common to all candidates.
std::optional<Model> model_fixed(std::span<const uint8_t> prefix, std::span<const uint8_t> rest, int32_t type,
                                 const Pricer& price) {
  const size_t w = type == INT32 || type == FLOAT ? 4 : type == INT64 || type == DOUBLE ? 8 : 0;
  if (w == 0 || rest.size() % w != 0) return std::nullopt;

  uint8_t best_kind = RAW, best_param = 0;
  std::vector<uint8_t> best(rest.begin(), rest.end());
  size_t best_cost = cost(best, price);
  const auto offer = [&](uint8_t kind, uint8_t param, std::vector<uint8_t> data) {
    const size_t c = cost(data, price);
    if (c < best_cost) {
      best_cost = c;
      best_kind = kind;
      best_param = param;
      best = std::move(data);
    }
  };
  offer(POWER, 0, planes(rest, w));
  if (type == INT32 || type == INT64) {
    // Values 1200, 500 and 30000 share 10^2, so p is 2, the base is 12, 5, 300 and the differences
    // are 12, -7, 295 modulo the width. With p = 0 the base is the page's own values, and plain
    // planes have already been offered above.
    const uint32_t p = common_power(rest, w);
    const std::vector<uint8_t> divided = p > 0 ? scaled(rest, w, p, true) : std::vector<uint8_t>();
    const std::span<const uint8_t> base = p > 0 ? std::span<const uint8_t>(divided) : rest;
    if (p > 0) offer(POWER, uint8_t(p), planes(base, w));
    offer(DELTA, uint8_t(p), planes(deltas(base, w), w));
  } else if (type == DOUBLE) {
    // Takes the fewest decimal places that restore every double and stops there, so at most one
    // decimal candidate is priced.
    for (uint32_t s = 0; s <= 4; s++) {
      const auto ints = decimal_integers(rest, s);
      if (!ints) continue;
      offer(DECIMAL, uint8_t(s), planes(deltas(*ints, 8), 8));
      break;
    }
  }
  std::vector<uint8_t> header;
  put_header(header, best_kind, prefix.size(), rest.size() / w);
  header.push_back(uint8_t(w));
  header.push_back(best_param);
  return make_model(prefix, std::move(header), best);
}

}  // namespace

std::vector<uint8_t> planes(std::span<const uint8_t> values, size_t w) {
  std::vector<uint8_t> out;
  out.reserve(values.size() / w * w);
  // The qualified name finds the namespace planes although this function has the same name: lookup
  // before :: ignores functions.
  planes::split(values, w, out);
  return out;
}

// A failed join comes back as an empty vector, which a caller cannot tell from empty data.
// unmodel() makes sure the length is a multiple of w before it calls.
std::vector<uint8_t> unplanes(std::span<const uint8_t> pl, size_t w) {
  auto out = planes::join(pl, w);
  return out ? std::move(*out) : std::vector<uint8_t>();
}

std::vector<uint8_t> deltas(std::span<const uint8_t> values, size_t w) {
  std::vector<uint8_t> out(values.size() / w * w);
  const uint64_t mask = width_mask(w);
  uint64_t prev = 0;
  for (size_t i = 0; i < out.size(); i += w) {
    const uint64_t v = load_le(values.data() + i, w);
    // The mask makes a falling value wrap within its width: the bytes 5, 3 become 5, 254, and
    // undeltas() gets 3 back as (5 + 254) & 255.
    store_le(out.data() + i, (v - prev) & mask, w);
    prev = v;
  }
  return out;
}

std::vector<uint8_t> undeltas(std::span<const uint8_t> values, size_t w) {
  std::vector<uint8_t> out(values.size() / w * w);
  const uint64_t mask = width_mask(w);
  uint64_t sum = 0;
  for (size_t i = 0; i < out.size(); i += w) {
    sum = (sum + load_le(values.data() + i, w)) & mask;
    store_le(out.data() + i, sum, w);
  }
  return out;
}

std::vector<uint8_t> scaled(std::span<const uint8_t> values, size_t w, uint32_t power, bool divide) {
  std::vector<uint8_t> out(values.size() / w * w);
  const uint64_t mask = width_mask(w);
  const uint64_t f = pow10_wrapping(power);
  for (size_t i = 0; i < out.size(); i += w) {
    const uint64_t v = load_le(values.data() + i, w);
    // A power of 64 or more makes f 0, and the test avoids dividing by it. Multiplying modulo the
    // width restores a value that was divided exactly, since the original fits the width.
    store_le(out.data() + i, divide ? (f ? v / f : 0) : (v * f) & mask, w);
  }
  return out;
}

std::vector<uint8_t> undecimal(std::span<const uint8_t> values, uint32_t places) {
  std::vector<uint8_t> out(values.size() / 8 * 8);
  const double scale = std::pow(10.0, double(places));
  uint64_t sum = 0;
  for (size_t i = 0; i < out.size(); i += 8) {
    // Sums wrap as unsigned numbers and are read as signed only afterwards, which undoes the
    // wrapping differences of deltas(). The division is the one decimal_integers() tested, so it
    // gives the same bits.
    sum += load_le(values.data() + i, 8);
    const double d = double(int64_t(sum)) / scale;
    std::memcpy(out.data() + i, &d, 8);
  }
  return out;
}

uint32_t common_power(std::span<const uint8_t> values, size_t w) {
  static constexpr uint64_t POW10[10] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000, 1000000000};
  uint32_t p = 9;
  // p only ever falls, and the loop ends once it reaches 0. Zeros divide by everything, so a page
  // of zeros keeps p = 9. Values count as unsigned.
  for (size_t i = 0; i + w <= values.size() && p > 0; i += w) {
    const uint64_t v = load_le(values.data() + i, w);
    while (p > 0 && v % POW10[p] != 0) p--;
  }
  return p;
}

std::optional<uint64_t> present_values(std::span<const uint8_t> page, const Chunk& chunk, const Page& info) {
  if (info.type == DATA_PAGE_V2) {
    // values - nulls in 128 bits: both are any signed 64-bit number.
    const __int128 d = __int128(info.values) - __int128(info.nulls);
    // More nulls than values counts as no values.
    return d > 0 ? uint64_t(d) : 0;
  }
  const uint64_t values = info.values > 0 ? uint64_t(info.values) : 0;
  if (chunk.max_def == 0) return values;
  size_t pos = 0;
  // Only the definition levels tell which values are present, so the repetition section is stepped
  // over. The lengths are checked here as well as in level_prefix(), because this function can be
  // called on its own.
  if (chunk.max_rep != 0) {
    if (page.size() < 4) return std::nullopt;
    const uint32_t len = load_le32(page.data());
    if (len > page.size() - 4) return std::nullopt;
    pos = 4 + size_t(len);
  }
  if (page.size() - pos < 4) return std::nullopt;
  const uint32_t len = load_le32(page.data() + pos);
  pos += 4;
  if (len > page.size() - pos) return std::nullopt;
  // Levels run from 0 to max_def, so a maximum of 1 takes 1 bit, 3 takes 2 and 4 takes 3.
  const uint32_t bits = uint32_t(std::bit_width(uint32_t(chunk.max_def)));
  return rle_count(page.subspan(pos, len), bits, values, values, chunk.max_def);
}

std::optional<Model> model(std::span<const uint8_t> page, const Chunk& chunk, const Page& info,
                           const Pricer& price, const Allowance& allow) {
  if (chunk.max_def == LEVEL_UNKNOWN) return std::nullopt;
  const int32_t t = info.type, e = info.encoding;
  const bool data_page = t == DATA_PAGE || t == DATA_PAGE_V2;
  const bool indices = data_page && (e == PLAIN_DICTIONARY || e == RLE_DICTIONARY);
  // PLAIN_DICTIONARY means two things: indices in a data page, but plain values in a dictionary
  // page.
  const bool plain = (data_page && e == PLAIN) || (t == DICTIONARY_PAGE && (e == PLAIN || e == PLAIN_DICTIONARY));
  if (!indices && !plain) return std::nullopt;

  size_t prefix_len = 0;
  // Only version-1 data pages have their level sections split off here; for the other types the
  // prefix is empty and the whole page is treated as values.
  if (t == DATA_PAGE) {
    const auto p = level_prefix(page, chunk);
    if (!p) return std::nullopt;
    prefix_len = *p;
  }
  const std::span<const uint8_t> prefix = page.first(prefix_len), rest = page.subspan(prefix_len);
  if (rest.empty()) return std::nullopt;
  if (indices) return model_indices(page, prefix, rest, chunk, info, price, allow);
  if (chunk.physical_type == BYTE_ARRAY) return model_byte_arrays(prefix, rest);
  return model_fixed(prefix, rest, chunk.physical_type, price);
}

std::optional<std::vector<uint8_t>> unmodel(std::span<const uint8_t> header, std::span<const uint8_t> body) {
  size_t pos = 0;
  if (header.empty()) return std::nullopt;
  const uint8_t kind = header[pos++];
  const auto prefix_len = get_varint64(header, pos);
  if (!prefix_len) return std::nullopt;
  const auto count = get_varint64(header, pos);
  if (!count) return std::nullopt;
  const uint64_t n = *count;
  // A prefix length beyond the body is cut to it, which keeps both spans in range. What remains is
  // then empty, so only a count of 0 can pass the checks below.
  const size_t p = size_t(std::min<uint64_t>(*prefix_len, body.size()));
  const std::span<const uint8_t> prefix = body.first(p), r = body.subspan(p);
  std::vector<uint8_t> out(prefix.begin(), prefix.end());

  if (kind == BYTE_ARRAYS) {
    // All 4n plane bytes are needed to give n lengths.
    if (n > r.size() / 4) return std::nullopt;
    const std::vector<uint8_t> lengths = unplanes(r.first(4 * n), 4);
    const std::span<const uint8_t> data = r.subspan(4 * n);
    out.reserve(out.size() + r.size());
    size_t at = 0;
    for (uint64_t i = 0; i < n; i++) {
      const uint32_t len = load_le32(lengths.data() + 4 * i);
      if (len > data.size() - at) return std::nullopt;
      out.insert(out.end(), lengths.begin() + 4 * i, lengths.begin() + 4 * i + 4);
      out.insert(out.end(), data.begin() + at, data.begin() + at + len);
      at += len;
    }
    // Bytes that no length accounts for mean that header and body do not belong together.
    if (at != data.size()) return std::nullopt;
    return out;
  }
  if (kind > INDICES_BY) return std::nullopt;
  if (header.size() - pos < (kind == INDICES_BY ? 3u : 2u)) return std::nullopt;
  const size_t w = header[pos++];
  const uint32_t u = header[pos++];
  const uint8_t writer = kind == INDICES_BY ? header[pos++] : 0;
  if (writer >= 3) return std::nullopt;
  // The count must match the body exactly, so a header cannot claim more values than there are
  // bytes for. The test for w = 0 comes first because the divisions need it.
  if (w == 0 || r.size() % w != 0 || n != r.size() / w) return std::nullopt;
  if (kind == RAW) {
    out.insert(out.end(), r.begin(), r.end());
    return out;
  }
  if (((kind == POWER || kind == DELTA) && w > 8) || (kind == DECIMAL && w != 8) ||
      ((kind == INDICES || kind == INDICES_BY) && (w > 4 || u > 32)))
    return std::nullopt;
  if (kind == INDICES || kind == INDICES_BY) {
    // What the writer models: at most MAX_INDEX_VALUES indices, in planes
    // of the width their bit width takes, and no more than 2^17 of them a
    // byte of the section. The indices are read from their planes in place,
    // so a page costs its section, not 4 bytes an index.
    if (n > MAX_INDEX_VALUES || w != index_width(u)) return std::nullopt;
    const std::vector<uint8_t> section = rle_encode_planes({r, size_t(n), w}, u, writer);
    // The same limit as in model_indices(): the 1 stands for the bit-width byte, which rest.size()
    // includes there.
    if (n > (uint64_t(1) << 17) * (1 + section.size() + 64)) return std::nullopt;
    out.push_back(uint8_t(u));
    out.insert(out.end(), section.begin(), section.end());
    return out;
  }
  std::vector<uint8_t> v = unplanes(r, w);
  std::vector<uint8_t> tail;
  // Steps are undone in the opposite order: DELTA was divided first and differenced second, so it
  // is summed first and multiplied second.
  switch (kind) {
    case POWER: tail = u > 0 ? scaled(v, w, u, false) : std::move(v); break;
    case DELTA: tail = u > 0 ? scaled(undeltas(v, w), w, u, false) : undeltas(v, w); break;
    default: tail = undecimal(v, u); break;
  }
  v = std::vector<uint8_t>();  // not held while the page is put together
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

size_t cost(std::span<const uint8_t> data, const Pricer& price) {
  if (!price.nested) {
    std::vector<uint8_t> out;
    const deflate::Trial trial{price.within};
    // When the container preamble declines the data, pricing falls through to the plain block
    // stream.
    if (price.inner->max_container(data, out, &trial)) return out.size();
  }
  // The trial output is discarded: a buffer the thread keeps for its next
  // trial, unless it grew past 32 MiB.
  ThreadLease<std::vector<uint8_t>> trial;
  // The leased buffer may still hold an earlier trial, and the price is its size. Clearing keeps
  // the capacity for reuse.
  trial->clear();
  price.inner->max_blocks(data, *trial);
  const size_t n = trial->size();
  if (trial->capacity() > (size_t(32) << 20)) *trial = std::vector<uint8_t>();
  return n;
}

}  // namespace vorl::parquet
