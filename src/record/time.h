// The eight time layouts of the record model's time columns: reading a cell
// into a time value and writing a value back as text.
//
// A layout is read left to right: "YYYY" four year digits, "mm" two digits
// (the month unless at the start or next to a ":", else the minutes), "DD"
// the day, "hh" hours, "ss" seconds, "MMM" an English month abbreviation, a
// run of n "f" n fraction digits; every other byte is a literal. A time value
// is (seconds since 1970-01-01 00:00:00, proleptic Gregorian, no zone) x 10^F
// + fraction, F being the number of "f".
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace vorl::record {

enum class TimeField : uint8_t { Literal, Year, Month, MonthName, Day, Hour, Minute, Second, Fraction };

struct TimeElem {
  TimeField field = TimeField::Literal;
  uint8_t len = 1;   // text bytes the element covers
  uint8_t byte = 0;  // the literal byte
};

// One layout, compiled into its elements.
struct TimePattern {
  std::string_view text;
  TimeElem elems[32] = {};
  uint8_t count = 0;        // elements
  uint8_t fraction = 0;     // F, the fraction digits
  uint8_t hour_at = 0;      // text position of the first "h"
  uint8_t second_at = 0;    // text position of the first "s"
  uint8_t prefix = 0;       // elements before the seconds
  uint8_t prefix_len = 0;   // text bytes of those elements
  uint64_t scale = 1;       // 10^F
};

constexpr TimePattern compile_time_pattern(std::string_view p) {
  TimePattern t;
  t.text = p;
  bool seen_h = false, seen_s = false;
  size_t i = 0;
  while (i < p.size()) {
    TimeElem e;
    auto starts = [&](std::string_view s) { return p.substr(i, s.size()) == s; };
    if (starts("YYYY")) {
      e = {TimeField::Year, 4, 0};
    } else if (starts("MMM")) {
      e = {TimeField::MonthName, 3, 0};
    } else if (starts("mm")) {
      bool month = i != 0 && p[i - 1] != ':' && (i + 2 == p.size() || p[i + 2] != ':');
      e = {month ? TimeField::Month : TimeField::Minute, 2, 0};
    } else if (starts("DD")) {
      e = {TimeField::Day, 2, 0};
    } else if (starts("hh")) {
      e = {TimeField::Hour, 2, 0};
    } else if (starts("ss")) {
      e = {TimeField::Second, 2, 0};
    } else if (p[i] == 'f') {
      uint8_t n = 0;
      while (i + n < p.size() && p[i + n] == 'f') ++n;
      e = {TimeField::Fraction, n, 0};
      t.fraction = static_cast<uint8_t>(t.fraction + n);
    } else {
      e = {TimeField::Literal, 1, static_cast<uint8_t>(p[i])};
    }
    if (e.field == TimeField::Hour && !seen_h) {
      seen_h = true;
      t.hour_at = static_cast<uint8_t>(i);
    }
    if (e.field == TimeField::Second && !seen_s) {
      seen_s = true;
      t.second_at = static_cast<uint8_t>(i);
      t.prefix = t.count;
      t.prefix_len = static_cast<uint8_t>(i);
    }
    t.elems[t.count++] = e;
    i += e.len;
  }
  if (!seen_s) {
    t.prefix = t.count;
    t.prefix_len = static_cast<uint8_t>(p.size());
  }
  for (int k = 0; k < t.fraction; ++k) t.scale *= 10;
  return t;
}

// Indexed by the pattern byte stored in a time column.
inline constexpr std::array<TimePattern, 8> TIME_PATTERNS = {
    compile_time_pattern("[DD/MMM/YYYY:hh:mm:ss"),       compile_time_pattern("YYYY-mm-DDThh:mm:ssZ"),
    compile_time_pattern("YYYY-mm-DD hh:mm:ss"),         compile_time_pattern("DD/MMM/YYYY:hh:mm:ss"),
    compile_time_pattern("YYYY-mm-DD hh:mm:ss.ffffff"),  compile_time_pattern("YYYY-mm-DDThh:mm:ss.fffZ"),
    compile_time_pattern("YYYY-mm-DDThh:mm:ss.ffffffZ"), compile_time_pattern("YYYY-mm-DD hh:mm:ss.fff"),
};

// "00" to "99", two bytes each.
extern const char DIGITS2[201];

// The last day number turned into a date; lives for one column.
struct DayCache {
  int64_t day = 0;
  int64_t year = 0;
  unsigned month = 0, mday = 0;
  bool set = false;
};

// Days from 1970-01-01 to the civil date; a day beyond the month's end runs
// into the next month.
int64_t days_from_civil(int64_t year, unsigned month, unsigned day);

// The date of a day number, through the cache.
void civil_cached(int64_t day, DayCache& cache);

// The time value of a cell under a pattern, or nothing when the cell does not
// have the pattern's shape or a field is out of range.
std::optional<int64_t> parse_time(const TimePattern& pattern, std::span<const uint8_t> cell);

// Appends the text of a time value under a pattern.
void format_time_cached(const TimePattern& pattern, int64_t value, std::vector<uint8_t>& out, DayCache& cache);

// The broken-down fields that the pattern elements are written from.
struct TimeParts {
  int64_t year = 0;
  unsigned month = 1, mday = 1, hour = 0, minute = 0, second = 0;
  uint64_t fraction = 0;
};

// Writes elements [from, to) of the pattern at dst; returns the end. Needs
// room for the elements' text bytes.
uint8_t* write_time_elems(const TimePattern& pattern, unsigned from, unsigned to, const TimeParts& t, uint8_t* dst);

}  // namespace vorl::record
