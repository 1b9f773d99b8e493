/*
 * Turns the cells of one column into byte streams, trying the encodings in a fixed order and
 * keeping the first that fits: integer, time, dictionary or recency, decimal, and raw when none
 * does. The try functions append to the caller's streams only once they have succeeded, so a
 * refused attempt leaves nothing behind. Cells are ranges of the text and distinct values are
 * views into it, so the text must stay in place throughout the call. An encoding takes a cell only
 * if the decoder would print exactly the same bytes; time and decimal columns store the few other
 * cells verbatim as escapes.
 */
#include "record/columns.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <unordered_map>

#include "record/time.h"
#include "record/varint.h"

namespace vorl::record {

namespace {

using Bytes = std::vector<uint8_t>;

std::span<const uint8_t> cell_bytes(std::span<const uint8_t> text, Cell c) {
  return text.subspan(c.start, c.end - c.start);
}

std::string_view cell_view(std::span<const uint8_t> text, Cell c) {
  return {reinterpret_cast<const char*>(text.data()) + c.start, size_t(c.end - c.start)};
}

// A byte below '0' wraps round to a large value, so one comparison tests both ends: '/' gives 255
// and is refused.
bool is_digit(uint8_t b) { return uint8_t(b - '0') <= 9; }

// An optional "-" and 1 to 18 digits without a leading zero ("0" itself
// qualifies, "-0" does not).
bool integer_of(std::span<const uint8_t> s, int64_t& v) {
  size_t i = 0;
  bool neg = false;
  if (!s.empty() && s[0] == '-') {
    neg = true;
    i = 1;
  }
  const size_t digits = s.size() - i;
  // Eighteen digits stay below 10^18, which fits an int64_t, so the accumulation below cannot
  // overflow.
  if (digits == 0 || digits > 18) return false;
  // The decoder prints a number in its shortest form, so "007" would come back as "7" and "-0" as
  // "0".
  if (s[i] == '0' && (digits > 1 || neg)) return false;
  int64_t x = 0;
  for (; i < s.size(); ++i) {
    if (!is_digit(s[i])) return false;
    x = x * 10 + (s[i] - '0');
  }
  v = neg ? -x : x;
  return true;
}

// Integer columns have no escapes: one cell that does not parse refuses the whole column, and
// nothing is written to `out` until every cell has passed.
bool try_integer(std::span<const uint8_t> text, std::span<const Cell> cells, Bytes& out) {
  if (cells.empty()) return false;
  std::vector<int64_t> values(cells.size());
  for (size_t i = 0; i < cells.size(); ++i) {
    if (!integer_of(cell_bytes(text, cells[i]), values[i])) return false;
  }
  out.reserve(cells.size() * 2);
  int64_t prev = 0;
  for (int64_t v : values) {
    // Cells 100, 103, 101 have differences 100, 3, -2 and are stored as 200, 6, 3.
    put_varint(out, zigzag(int64_t(uint64_t(v) - uint64_t(prev))));
    prev = v;
  }
  return true;
}

bool try_time(std::span<const uint8_t> text, std::span<const Cell> cells, std::vector<Bytes>& streams) {
  int pattern = -1;
  // The first pattern, in table order, that parses one of the first eight cells is used for the
  // whole column; cells that do not fit it become escapes.
  for (size_t i = 0; i < std::min<size_t>(8, cells.size()) && pattern < 0; ++i) {
    for (int p = 0; p < 8; ++p) {
      if (parse_time(TIME_PATTERNS[p], cell_bytes(text, cells[i]))) {
        pattern = p;
        break;
      }
    }
  }
  if (pattern < 0) return false;
  const TimePattern& pat = TIME_PATTERNS[pattern];
  Bytes first{uint8_t(pattern)}, fractions, escapes, formatted;
  first.reserve(cells.size() * 2 + 1);
  DayCache cache;
  size_t escaped = 0;
  int64_t prev = 0;
  std::span<const uint8_t> last_kept;
  for (const Cell& c : cells) {
    std::span<const uint8_t> s = cell_bytes(text, c);
    std::optional<int64_t> v = parse_time(pat, s);
    bool keep = false;
    if (v) {
      // Formatting is skipped when the length and the bytes before the hour equal those of the
      // last kept cell, whose date part is already known to restore. A seconds field starting with
      // '6', such as 60, still takes the full comparison.
      if (!last_kept.empty() && last_kept.size() == s.size() &&
          std::memcmp(last_kept.data(), s.data(), pat.hour_at) == 0 && s[pat.second_at] != '6') {
        keep = true;
      } else {
        // Parsing alone does not prove that the text can be restored, so the value is formatted
        // again and compared byte for byte.
        formatted.clear();
        format_time_cached(pat, *v, formatted, cache);
        keep = formatted.size() == s.size() && std::memcmp(formatted.data(), s.data(), s.size()) == 0;
      }
    }
    if (!keep) {
      // At most a tenth of the cells may escape: 20 cells allow two, and a column of fewer than
      // ten allows none.
      if (10 * ++escaped > cells.size()) return false;
      first.push_back(0);
      escapes.insert(escapes.end(), s.begin(), s.end());
      escapes.push_back('\n');
      continue;
    }
    const int64_t m = int64_t(pat.scale);
    int64_t secs = *v / m;
    // Division truncates toward zero, so negative values are moved down to keep the fraction
    // non-negative: with scale 1000, -1 becomes second -1 and fraction 999.
    if (*v % m < 0) --secs;
    // The added 1 keeps 0 free as the escape mark. Escapes leave `prev` alone, so each difference
    // is taken from the last kept cell.
    put_varint(first, zigzag(secs - prev) + 1);
    prev = secs;
    if (pat.fraction) put_varint(fractions, uint64_t(*v - secs * m));
    last_kept = s;
  }
  // All three streams are appended even if empty, because the decoder takes a fixed number for
  // each type.
  streams.push_back(std::move(first));
  streams.push_back(std::move(fractions));
  streams.push_back(std::move(escapes));
  return true;
}

// The distinct values in order of first appearance and each cell's number;
// false once they pass floor(cells / 3) + 1.
bool dictionary_scan(std::span<const uint8_t> text, std::span<const Cell> cells, std::vector<std::string_view>& values,
                     std::vector<uint32_t>& ids) {
  const size_t limit = cells.size() / 3 + 1;
  std::unordered_map<std::string_view, uint32_t> seen;
  // The reservation is capped so that a long column with few distinct values does not pay for a
  // huge table.
  seen.reserve(std::min<size_t>(limit, 4096) * 2);
  ids.reserve(cells.size());
  for (const Cell& c : cells) {
    std::string_view v = cell_view(text, c);
    // The number is the count of values before this one, so ids are dense and rise in order of
    // first appearance; write_recency depends on that.
    auto [it, fresh] = seen.try_emplace(v, uint32_t(values.size()));
    if (fresh) {
      values.push_back(v);
      if (values.size() > limit) return false;
    }
    ids.push_back(it->second);
  }
  return true;
}

// The decoder cuts this stream at every newline, so a value must not contain one.
void entries_stream(const std::vector<std::string_view>& values, Bytes& out) {
  size_t n = 0;
  for (std::string_view v : values) n += v.size() + 1;
  out.reserve(n);
  for (std::string_view v : values) {
    out.insert(out.end(), v.begin(), v.end());
    out.push_back('\n');
  }
}

// Keeps the last 64 distinct ids in a move-to-front list and writes each cell as its place there.
// Ids 0, 1, 0 give ranks 0, 0, 2: the first two are new, and the third finds 0 behind 1.
void write_recency(const std::vector<std::string_view>& values, const std::vector<uint32_t>& ids,
                   std::vector<Bytes>& streams) {
  Bytes entries, ranks, id_stream;
  ranks.reserve(ids.size());
  uint32_t list[64];
  unsigned fill = 0;
  uint32_t next_new = 0;
  for (uint32_t id : ids) {
    unsigned p = 0;
    while (p < fill && list[p] != id) ++p;
    if (p < fill) {
      std::memmove(list + 1, list, p * sizeof(uint32_t));
      list[0] = id;
      ranks.push_back(uint8_t(p + 1));
      continue;
    }
    ranks.push_back(0);
    // The list grows before the shift, so a full one moves 63 ids and drops the oldest.
    if (fill < 64) ++fill;
    std::memmove(list + 1, list, (fill - 1) * sizeof(uint32_t));
    list[0] = id;
    // As ids are numbered by first appearance, an unlisted id is either the next new one or one
    // that fell off the list. The latter is written plus one, so id 5 returns as 6 and 0 keeps
    // meaning new.
    if (id == next_new) {
      put_varint(id_stream, 0);
      const std::string_view v = values[id];
      entries.insert(entries.end(), v.begin(), v.end());
      entries.push_back('\n');
      ++next_new;
    } else {
      put_varint(id_stream, uint64_t(id) + 1);
    }
  }
  streams.push_back(std::move(entries));
  streams.push_back(std::move(ranks));
  streams.push_back(std::move(id_stream));
}

struct DecimalCell {
  int64_t value = 0;
  uint8_t places = 0;
  uint8_t width = 0;  // sign and integer digits
  // Starts true so that every early return of decimal_of marks the cell as an escape.
  bool escape = true;
};

DecimalCell decimal_of(std::span<const uint8_t> s) {
  DecimalCell d;
  size_t i = 0;
  const bool neg = !s.empty() && s[0] == '-';
  if (neg) i = 1;
  size_t int_digits = 0, frac_digits = 0;
  bool dot = false;
  int64_t v = 0;
  for (size_t k = i; k < s.size(); ++k) {
    if (s[k] == '.') {
      if (dot) return d;
      dot = true;
      continue;
    }
    if (!is_digit(s[k])) return d;
    (dot ? frac_digits : int_digits)++;
    if (int_digits + frac_digits > 18) return d;
    v = v * 10 + (s[k] - '0');
  }
  if (int_digits == 0) return d;  // empty, only "-", or "." first
  if (dot && frac_digits == 0) return d;
  // Nine places is the most that the POW10 tables here and in the decoder cover.
  if (frac_digits >= 10) return d;
  if (int_digits >= 2 && s[i] == '0') return d;
  // The decoder takes the sign from the value, so "-0.00" would lose its minus.
  if (neg && v == 0) return d;
  d.value = neg ? -v : v;
  d.places = uint8_t(frac_digits);
  d.width = uint8_t(int_digits + (neg ? 1 : 0));
  d.escape = false;
  return d;
}

bool try_decimal(std::span<const uint8_t> text, std::span<const Cell> cells, std::vector<Bytes>& streams) {
  std::vector<DecimalCell> parsed(cells.size());
  size_t escaped = 0;
  unsigned scale = 0, width = 0;
  for (size_t i = 0; i < cells.size(); ++i) {
    parsed[i] = decimal_of(cell_bytes(text, cells[i]));
    if (parsed[i].escape) {
      ++escaped;
      continue;
    }
    scale = std::max<unsigned>(scale, parsed[i].places);
    width = std::max<unsigned>(width, parsed[i].width);
  }
  // The widest integer part and the longest fraction may come from different cells, and their sum
  // bounds every scaled value to 18 digits. Twelve integer digits in one cell and seven places in
  // another make 19, so the column is refused.
  if (10 * escaped > cells.size() || width + scale > 18) return false;
  static constexpr int64_t POW10[10] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000, 1000000000};
  Bytes first{uint8_t(scale)}, places, escapes;
  first.reserve(cells.size() * 2 + 1);
  places.reserve(cells.size() - escaped);
  int64_t prev = 0;
  for (size_t i = 0; i < cells.size(); ++i) {
    const DecimalCell& d = parsed[i];
    if (d.escape) {
      first.push_back(0);
      std::span<const uint8_t> s = cell_bytes(text, cells[i]);
      escapes.insert(escapes.end(), s.begin(), s.end());
      escapes.push_back('\n');
      continue;
    }
    // Values are brought to the column's largest number of places: at scale 2, "1.5" becomes 150
    // and "1.25" becomes 125, a difference of -25 stored as 50.
    const int64_t scaled = d.value * POW10[scale - d.places];
    put_varint(first, zigzag(scaled - prev) + 1);
    prev = scaled;
    // Without the cell's own count of places, "1.5" and "1.50" would restore alike. Escaped cells
    // have no entry here.
    places.push_back(d.places);
  }
  streams.push_back(std::move(first));
  streams.push_back(std::move(places));
  streams.push_back(std::move(escapes));
  return true;
}

void write_raw(std::span<const uint8_t> text, std::span<const Cell> cells, Bytes& out) {
  size_t n = 0;
  for (const Cell& c : cells) n += c.end - c.start + 1;
  out.reserve(n);
  for (size_t i = 0; i < cells.size(); ++i) {
    // Newlines stand between cells, not after the last, so the decoder takes the unterminated rest
    // as the final cell.
    if (i) out.push_back('\n');
    std::span<const uint8_t> s = cell_bytes(text, cells[i]);
    out.insert(out.end(), s.begin(), s.end());
  }
}

}  // namespace

void encode_column(std::span<const uint8_t> text, std::span<const Cell> cells, uint8_t& type_out,
                   std::vector<std::vector<uint8_t>>& streams) {
  {
    Bytes deltas;
    if (try_integer(text, cells, deltas)) {
      type_out = COL_INTEGER;
      streams.push_back(std::move(deltas));
      return;
    }
  }
  if (try_time(text, cells, streams)) {
    type_out = COL_TIME;
    return;
  }
  std::vector<std::string_view> values;
  std::vector<uint32_t> ids;
  if (dictionary_scan(text, cells, values, ids)) {
    // An empty column passes the scan with no values and is stored as raw with one empty stream.
    if (cells.empty()) {
      type_out = COL_RAW;
      streams.emplace_back();
    } else if (values.size() <= 256) {
      type_out = COL_DICT;
      Bytes entries;
      entries_stream(values, entries);
      streams.push_back(std::move(entries));
      streams.emplace_back(ids.begin(), ids.end());
    } else {
      type_out = COL_RECENCY;
      write_recency(values, ids, streams);
    }
    return;
  }
  // Reached only when the column has too many distinct values for a dictionary, so repetitive
  // decimals never get here.
  if (try_decimal(text, cells, streams)) {
    type_out = COL_DECIMAL;
    return;
  }
  type_out = COL_RAW;
  Bytes raw;
  write_raw(text, cells, raw);
  streams.push_back(std::move(raw));
}

}  // namespace vorl::record
