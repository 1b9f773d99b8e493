// Seeded generators of line-oriented record texts of the four kinds the
// record model knows: delimited columns, SQL dumps, JSON lines and log lines,
// with the awkward parts real files have (quotes, escapes, empty fields,
// CRLF, deep nesting, times before 1970).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace vorl::test {

// Builds pseudo-random sample texts in memory, one string per call. Each of the four text builders
// seeds a generator and starts a clock of its own, then hands them by reference to the helpers
// that draw a word, a time or a value. The helpers advance that shared state, so adding, removing
// or reordering a draw changes what follows it for the same seed. No generator or clock outlives
// its call.
class RecordRng {
 public:
  // The added 1 starts seed 0 at state 1; the shifts and xors of next() would leave a zero state
  // at zero.
  explicit RecordRng(uint64_t seed) : x_(seed * 0x9E3779B97F4A7C15ull + 1) {}
  uint64_t next() {
    x_ ^= x_ >> 12;
    x_ ^= x_ << 25;
    x_ ^= x_ >> 27;
    return x_ * 2685821657736338717ull;
  }
  // n must not be 0; the result is 0 to n - 1.
  uint64_t below(uint64_t n) { return next() % n; }
  bool chance(unsigned percent) { return below(100) < percent; }

 private:
  uint64_t x_;
};

inline std::string record_word(RecordRng& r) {
  static const char* const words[] = {"alpha", "beta", "gamma", "delta", "omega", "kilo", "lima", "sierra",
                                      "tango", "zulu", "echo", "golf"};
  return words[r.below(12)];
}

// "YYYY-mm-DD hh:mm:ss" from 1901 to 2037, some before 1970.
inline std::string record_time(RecordRng& r, int64_t& t) {
  // The caller's clock moves on 0 to 4 seconds a call. After a rare jump it stays there, so later
  // times run on from the new point.
  t += int64_t(r.below(5));
  if (r.chance(2)) t = int64_t(r.below(4300000000ull)) - 2200000000ll;
  // Rounds down for negative times too, so the second of the day stays in 0 to 86399: t = -1 gives
  // day -1 and second 86399, which is 23:59:59.
  int64_t day = t >= 0 ? t / 86400 : -((86399 - t) / 86400);
  int64_t sod = t - day * 86400;
  // Counts days from 1 March of year 0 in eras of 400 years (146097 days), so that a leap day
  // falls at the end of its year.
  int64_t z = day + 719468, era = (z >= 0 ? z : z - 146096) / 146097, doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365, doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153, d = doy - (153 * mp + 2) / 5 + 1, m = mp < 10 ? mp + 3 : mp - 9;
  // January and February close a year begun in March, hence the added 1. Day 0 has era 4, yoe 369
  // and doy 306, which is 1 January of 369 + 1600 + 1 = 1970.
  int64_t y = yoe + era * 400 + (m <= 2);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", int(y), int(m), int(d), int(sod / 3600),
                int(sod / 60 % 60), int(sod % 60));
  return buf;
}

inline std::string record_csv(uint64_t seed, size_t lines, char sep = ',') {
  RecordRng r(seed);
  std::string s;
  int64_t t = 1600000000 - int64_t(r.below(1000000000));
  const bool crlf = r.chance(30);
  for (size_t i = 0; i < lines; ++i) {
    // About 3 lines in 100 break the column pattern: half are empty, half a comment without
    // separators.
    if (r.chance(3)) {
      s += r.chance(50) ? "" : "#comment-" + record_word(r);
    } else {
      s += std::to_string(1000 + i * 3);
      s += sep;
      std::string ts = record_time(r, t);
      // Index 10 is the space between date and time.
      ts[10] = 'T';
      s += ts + "Z";
      s += sep;
      s += r.chance(10) ? "" : record_word(r);
      s += sep;
      s += std::to_string(int(r.below(20000)) - 10000) + "." + std::to_string(r.below(100));
      s += sep;
      s += r.chance(20) ? "\"" + record_word(r) + "\"" : std::to_string(r.below(7));
    }
    s += crlf ? "\r\n" : "\n";
  }
  // Takes off one character only, so a CRLF text then ends in a bare CR.
  if (r.chance(30)) s.pop_back();
  return s;
}

inline std::string record_sql_string(RecordRng& r) {
  std::string v = "'" + record_word(r);
  if (r.chance(20)) v += "\\'s";
  // Puts a comma and parentheses inside the quotes, where a reader must not split the row.
  if (r.chance(10)) v += ", (x)";
  // An escaped backslash may stand right before the closing quote, which still ends the string.
  if (r.chance(5)) v += "\\\\";
  if (r.chance(5)) v += "\\n";
  return v + "'";
}

inline std::string record_sql(uint64_t seed, size_t rows) {
  RecordRng r(seed);
  std::string s = "-- MySQL dump 10.13\n--\n-- Host: localhost    Database: shop\n\n";
  s += "CREATE TABLE `orders` (\n  `id` int NOT NULL,\n  `name` varchar(40),\n  PRIMARY KEY (`id`)\n);\n";
  int64_t t = 1500000000;
  size_t id = 1;
  while (rows > 0) {
    size_t n = 1 + r.below(40);
    s += "INSERT INTO `orders` VALUES ";
    // Both loops count `rows` down, so the last statement is cut short to give exactly the rows
    // asked for.
    for (size_t i = 0; i < n && rows > 0; ++i, --rows) {
      if (i) s += ",";
      s += "(" + std::to_string(id++) + "," + record_sql_string(r) + ",'" + record_time(r, t) + "'," +
           (r.chance(10) ? "NULL" : std::to_string(r.below(1000)) + "." + std::to_string(10 + r.below(90))) + ")";
    }
    s += ";\n";
  }
  s += "UNLOCK TABLES;\n";
  return s;
}

inline std::string record_json_value(RecordRng& r, int depth) {
  // Below depth 6 only the four scalar cases are drawn, which bounds the recursion at seven nested
  // containers. Otherwise 4 is an array, and 5 and 6 are both objects.
  switch (r.below(depth > 6 ? 4 : 7)) {
    case 0: return std::to_string(r.below(100000));
    case 1: return "\"" + record_word(r) + (r.chance(10) ? "\\\"q\\\\" : "") + "\"";
    case 2: return r.chance(50) ? "true" : "null";
    case 3: return "\"\"";
    case 4: {
      std::string a = "[";
      for (uint64_t i = 0, n = r.below(4); i < n; ++i) a += (i ? "," : "") + record_json_value(r, depth + 1);
      return a + "]";
    }
    default: {
      std::string o = "{";
      // Zero to three members, so an object may be empty, and names may repeat.
      for (uint64_t i = 0, n = r.below(4); i < n; ++i) {
        o += (i ? ", " : "") + std::string("\"") + record_word(r) + "\": " + record_json_value(r, depth + 1);
      }
      return o + "}";
    }
  }
}

inline std::string record_json(uint64_t seed, size_t lines) {
  RecordRng r(seed);
  std::string s;
  int64_t t = 1700000000;
  for (size_t i = 0; i < lines; ++i) {
    s += "{\"ts\":\"" + record_time(r, t) + "\",\"level\":\"" + (r.chance(80) ? "info" : "warn") +
         "\",\"n\":" + std::to_string(i) + ",\"msg\":\"" + record_word(r) + " " + record_word(r) +
         "\",\"extra\":" + record_json_value(r, 0) + "}";
    // The extra line is not counted in `lines`, so the text can have more lines than asked for.
    if (r.chance(2)) s += "\n# not json";
    s += "\n";
  }
  return s;
}

inline std::string record_log(uint64_t seed, size_t lines) {
  RecordRng r(seed);
  std::string s;
  int64_t t = 1650000000;
  static const char* const paths[] = {"/", "/index.html", "/img/logo.png", "/api/v1/items", "/login"};
  for (size_t i = 0; i < lines; ++i) {
    std::string ts = record_time(r, t);
    // Four line shapes, equally likely, share one clock; the cron shape ends in a tab.
    switch (r.below(4)) {
      case 0:
        s += ts + " host sshd[" + std::to_string(1000 + r.below(9000)) + "]: Accepted publickey for " +
             record_word(r) + " from 10.0." + std::to_string(r.below(256)) + "." + std::to_string(r.below(256)) +
             " port " + std::to_string(r.below(65536)) + " ssh2";
        break;
      case 1:
        s += ts + " GET " + paths[r.below(5)] + " " + std::to_string(r.chance(90) ? 200 : 404) + " " +
             std::to_string(r.below(900)) + "ms";
        break;
      case 2:
        s += ts + " kernel: [" + std::to_string(r.below(100000)) + "." + std::to_string(r.below(1000000)) +
             "] eth0: link up";
        break;
      default:
        s += ts + " cron[" + std::to_string(r.below(999)) + "]: (root) CMD (run-parts /etc/cron.hourly)\t";
    }
    s += "\n";
  }
  return s;
}

}  // namespace vorl::test
