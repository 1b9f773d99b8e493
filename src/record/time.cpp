/*
 * Turns time cells of a fixed layout into single integers and back. Both directions walk the same
 * compiled pattern, whose elements have fixed widths, so one length check covers a whole cell.
 * parse_time gathers the fields and counts days with days_from_civil; format_time_cached splits
 * the value again, gets the date from civil_cached and hands the parts to write_time_elems. The
 * only state is the caller's DayCache. Parsing does not promise the same text back: 31 February
 * 2023 is accepted and is written as 3 March.
 */
#include "record/time.h"

#include <cstring>

namespace vorl::record {

// The pair for v starts at 2 * v, so 42 is at offset 84; the 201st byte is the terminating zero.
const char DIGITS2[201] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

namespace {

constexpr char MONTHS[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Division in C++ rounds toward zero, which would put times before 1970 in the wrong day: -1 /
// 86400 is 0, while the floor is -1.
int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

bool read_digits(const uint8_t* p, unsigned n, uint64_t& v) {
  v = 0;
  for (unsigned i = 0; i < n; ++i) {
    // A byte below '0' wraps to a huge unsigned number, so one comparison rejects both sides.
    unsigned d = p[i] - '0';
    if (d > 9) return false;
    v = v * 10 + d;
  }
  return true;
}

}  // namespace

int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last. For 1970-01-01, y becomes 1969,
  // era 4, yoe 369 and doy 306; doe is then 135080, and 584388 + 135080 - 719468 = 0.
  y -= m <= 2;
  const int64_t era = floor_div(y, 400);
  const int64_t yoe = y - era * 400;
  const int64_t mp = (m + 9) % 12;
  const int64_t doy = (153 * mp + 2) / 5 + int64_t(d) - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void civil_cached(int64_t day, DayCache& c) {
  // The set flag is needed because day 0 is a real date and also the cache's initial value.
  if (c.set && c.day == day) return;
  const int64_t z = day + 719468;
  const int64_t era = floor_div(z, 146097);
  const int64_t doe = z - era * 146097;
  // Leap days are taken out before dividing by 365. On the last day of an era, 146096 - 100 + 4 -
  // 1 = 145999 gives year 399; without the last term it would be 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const unsigned d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const unsigned m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  c.year = yoe + era * 400 + (m <= 2);
  c.month = m;
  c.mday = d;
  c.day = day;
  c.set = true;
}

std::optional<int64_t> parse_time(const TimePattern& pat, std::span<const uint8_t> cell) {
  if (cell.empty() || cell.size() != pat.text.size()) return std::nullopt;
  uint64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, fraction = 0;
  const uint8_t* p = cell.data();
  for (unsigned i = 0; i < pat.count; ++i) {
    const TimeElem& e = pat.elems[i];
    uint64_t v = 0;
    switch (e.field) {
      case TimeField::Literal:
        if (*p != e.byte) return std::nullopt;
        break;
      case TimeField::MonthName: {
        unsigned k = 0;
        while (k < 12 && std::memcmp(p, MONTHS[k], 3) != 0) ++k;
        if (k == 12) return std::nullopt;
        month = k + 1;
        break;
      }
      default:
        if (!read_digits(p, e.len, v)) return std::nullopt;
        switch (e.field) {
          case TimeField::Year: year = v; break;
          case TimeField::Month: month = v; break;
          case TimeField::Day: day = v; break;
          case TimeField::Hour: hour = v; break;
          case TimeField::Minute: minute = v; break;
          case TimeField::Second: second = v; break;
          default: fraction = v; break;
        }
    }
    p += e.len;
  }
  // A layout without a month or day would fail here, as both start at 0. Second 60 passes and
  // equals the next minute's second 0.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  const int64_t days = days_from_civil(int64_t(year), unsigned(month), unsigned(day));
  const int64_t secs = days * 86400 + int64_t(hour * 3600 + minute * 60 + second);
  // With three fraction digits, "1970-01-02 00:00:01.500" gives 86401 * 1000 + 500 = 86401500.
  return secs * int64_t(pat.scale) + int64_t(fraction);
}

uint8_t* write_time_elems(const TimePattern& pat, unsigned from, unsigned to, const TimeParts& t, uint8_t* dst) {
  for (unsigned i = from; i < to; ++i) {
    const TimeElem& e = pat.elems[i];
    switch (e.field) {
      case TimeField::Literal: *dst++ = e.byte; break;
      case TimeField::Year: {
        // Only four digits fit, so years wrap modulo 10000 and -1 is written as 9999.
        int64_t y = t.year % 10000;
        if (y < 0) y += 10000;
        std::memcpy(dst, DIGITS2 + 2 * (y / 100), 2);
        std::memcpy(dst + 2, DIGITS2 + 2 * (y % 100), 2);
        dst += 4;
        break;
      }
      case TimeField::Month: std::memcpy(dst, DIGITS2 + 2 * t.month, 2); dst += 2; break;
      case TimeField::MonthName: std::memcpy(dst, MONTHS[t.month - 1], 3); dst += 3; break;
      case TimeField::Day: std::memcpy(dst, DIGITS2 + 2 * t.mday, 2); dst += 2; break;
      case TimeField::Hour: std::memcpy(dst, DIGITS2 + 2 * t.hour, 2); dst += 2; break;
      case TimeField::Minute: std::memcpy(dst, DIGITS2 + 2 * t.minute, 2); dst += 2; break;
      case TimeField::Second: std::memcpy(dst, DIGITS2 + 2 * t.second, 2); dst += 2; break;
      case TimeField::Fraction: {
        uint64_t f = t.fraction;
        // Filled from the right so that leading zeros appear: 7 in three digits is "007".
        for (unsigned k = e.len; k-- > 0;) {
          dst[k] = static_cast<uint8_t>('0' + f % 10);
          f /= 10;
        }
        dst += e.len;
        break;
      }
    }
  }
  return dst;
}

void format_time_cached(const TimePattern& pat, int64_t value, std::vector<uint8_t>& out, DayCache& cache) {
  const int64_t m = int64_t(pat.scale);
  // Floored division keeps the fraction and the second of day non-negative: -1 at scale 1000 is
  // second -1 with fraction 999, written as 1969-12-31 23:59:59.999.
  const int64_t seconds = floor_div(value, m);
  TimeParts t;
  t.fraction = uint64_t(value - seconds * m);
  const int64_t day = floor_div(seconds, 86400);
  const int64_t sod = seconds - day * 86400;
  civil_cached(day, cache);
  t.year = cache.year;
  t.month = cache.month;
  t.mday = cache.mday;
  t.hour = unsigned(sod / 3600);
  t.minute = unsigned(sod / 60 % 60);
  t.second = unsigned(sod % 60);
  const size_t at = out.size();
  out.resize(at + pat.text.size());
  write_time_elems(pat, 0, pat.count, t, out.data() + at);
}

}  // namespace vorl::record
