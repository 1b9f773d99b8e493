// The record model's time layouts and column encodings: exact values, the
// stream bytes of each column type, and decoding them back.
#include <gtest/gtest.h>

#include <string>

#include "record/columns.h"
#include "record/decode.h"
#include "record/time.h"
#include "record/varint.h"

namespace vorl::record::record_columns_test {
namespace {

using Bytes = std::vector<uint8_t>;

// A text of the given cells joined by newlines, and their ranges.
struct TextColumn {
  Bytes text;
  Column cells;
  explicit TextColumn(const std::vector<std::string>& values) {
    for (const std::string& v : values) {
      uint32_t start = uint32_t(text.size());
      text.insert(text.end(), v.begin(), v.end());
      // Ranges are half open and leave out the newline pushed next: "x", "yy" gives {0, 1} and {2,
      // 4}. An empty cell has start equal to end.
      cells.push_back({start, uint32_t(text.size())});
      text.push_back('\n');
    }
  }
};

struct Encoded {
  uint8_t type = 0xFF;
  std::vector<Bytes> streams;
};

// Runs the encoder's own choice of column type, so tests can check both which type won and the
// exact streams it wrote.
Encoded encode_values(const std::vector<std::string>& values) {
  TextColumn col(values);
  Encoded e;
  encode_column(col.text, col.cells, e.type, e.streams);
  return e;
}

// Decodes one encoded column and returns its cells.
Result<std::vector<std::string>> decode_cells(const Encoded& e, size_t count) {
  std::vector<Stream> streams(e.streams.begin(), e.streams.end());
  size_t next = 0;
  std::vector<Decoded> dec;
  // Errors leave decode_cells from two places: here when the streams do not fit the type, and from
  // decode_columns when their contents are wrong. Tests on malformed columns see both as the same
  // kind of Result.
  dec.push_back(VORL_TRY(Decoded::make(e.type, streams, next)));
  std::vector<uint64_t> counts{count};
  Budget budget{UINT64_MAX, 0};
  std::vector<ColTable> tables = VORL_TRY(decode_columns(dec, counts, budget));
  std::vector<std::string> cells;
  // The cells lie back to back with no separator, so each one starts where the one before ended.
  // "a", "b", "", "" has the ends 1, 2, 2, 2.
  uint32_t start = 0;
  for (uint32_t end : tables[0].ends) {
    cells.emplace_back(tables[0].cells.begin() + start, tables[0].cells.begin() + end);
    start = end;
  }
  // The strings above are copies, so the tables can be handed back before the cells are returned.
  return_tables(std::move(tables));
  return cells;
}

Bytes str_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Uses a new DayCache for each call, so the result cannot depend on a day formatted earlier.
// TimeDecoderMatchesTheFormatter shares one cache between values instead.
std::string format_time(unsigned pattern, int64_t value) {
  Bytes out;
  DayCache cache;
  format_time_cached(TIME_PATTERNS[pattern], value, out, cache);
  return std::string(out.begin(), out.end());
}

// An ASSERT here leaves only this helper, not the test that called it, so a caller goes on after a
// failed decode.
void expect_round_trip(const std::vector<std::string>& values, uint8_t type) {
  Encoded e = encode_values(values);
  EXPECT_EQ(e.type, type);
  auto back = decode_cells(e, values.size());
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(*back, values);
}

TEST(RecordTime, PatternsParseAndFormatBack) {
  struct Case {
    unsigned pattern;
    const char* cell;
    // Counted from 1970 in the pattern's own unit: seconds, milliseconds or microseconds. Before
    // 1970 the fraction still counts forward, so 23:59:59.250 on the last day of 1969 is -1 * 1000
    // + 250 = -750.
    int64_t value;
  } cases[] = {
      {0, "[15/Jan/2024:10:30:45", 1705314645},
      {1, "2024-01-15T10:30:45Z", 1705314645},
      {2, "2024-01-15 10:30:45", 1705314645},
      {3, "15/Jan/2024:10:30:45", 1705314645},
      {4, "2024-01-15 10:30:45.000123", 1705314645000123},
      {5, "2024-01-15T10:30:45.120Z", 1705314645120},
      {6, "2024-01-15T10:30:45.999999Z", 1705314645999999},
      {7, "2024-01-15 10:30:45.007", 1705314645007},
      {2, "1969-12-31 23:59:59", -1},
      {2, "1950-06-01 12:00:30", -618062370},
      {7, "1969-12-31 23:59:59.250", -750},
      {2, "0000-01-01 00:00:00", -719528LL * 86400},
      {2, "9999-12-31 23:59:59", 253402300799},
      {0, "[01/Dec/1999:00:00:00", 944006400},
  };
  for (const Case& c : cases) {
    auto v = parse_time(TIME_PATTERNS[c.pattern], str_bytes(c.cell));
    ASSERT_TRUE(v) << c.cell;
    EXPECT_EQ(*v, c.value) << c.cell;
    // Formats the expected value rather than the parsed one, so a parsing error and a formatting
    // error show up separately.
    EXPECT_EQ(format_time(c.pattern, c.value), c.cell);
  }
}

// Fields are checked against fixed limits: day 1 to 31 whatever the month, hour up to 23, second
// up to 60. Separators, digit counts and the case of month names must match exactly. Since the day
// is not checked against its month, a cell can parse and still print back as different text, which
// is what the time escapes are for.
TEST(RecordTime, CellsThatDoNotParse) {
  struct Case {
    unsigned pattern;
    const char* cell;
  } cases[] = {
      {2, "2024-13-01 00:00:00"}, {2, "2024-00-01 00:00:00"}, {2, "2024-01-32 00:00:00"},
      {2, "2024-01-00 00:00:00"}, {2, "2024-01-01 24:00:00"}, {2, "2024-01-01 00:60:00"},
      {2, "2024-01-01 00:00:61"}, {2, "2024-01-01T00:00:00"}, {2, "2024-01-01 00:00:0"},
      {2, "2024-01-01 00:00:0a"}, {0, "[01/jan/2024:00:00:00"}, {0, "[01/Foo/2024:00:00:00"},
      {1, ""},
  };
  for (const Case& c : cases) EXPECT_FALSE(parse_time(TIME_PATTERNS[c.pattern], str_bytes(c.cell))) << c.cell;
  // 30 February runs into March; second 60 is read as the next minute.
  auto feb30 = parse_time(TIME_PATTERNS[2], str_bytes("2024-02-30 00:00:00"));
  ASSERT_TRUE(feb30);
  // 2024 is a leap year, so its February has 29 days and day 30 is 1 March.
  EXPECT_EQ(format_time(2, *feb30), "2024-03-01 00:00:00");
  auto leap = parse_time(TIME_PATTERNS[2], str_bytes("2024-01-01 23:59:60"));
  ASSERT_TRUE(leap);
  EXPECT_EQ(format_time(2, *leap), "2024-01-02 00:00:00");
}

TEST(RecordTime, MonthAndMinuteRule) {
  // "mm" is the month unless at the start or next to a ":".
  const TimePattern p = compile_time_pattern("mm-DD hh:mm");
  EXPECT_EQ(p.elems[0].field, TimeField::Minute);
  const TimePattern q = compile_time_pattern("YYYY/mm DD:mm:ss");
  // Separators take up elements too: YYYY is 0, "/" is 1, the first mm is 2, DD is 4 and the
  // second mm, between two colons, is 6.
  EXPECT_EQ(q.elems[2].field, TimeField::Month);
  EXPECT_EQ(q.elems[6].field, TimeField::Minute);
  const TimePattern r = compile_time_pattern("DD.mm");
  EXPECT_EQ(r.elems[2].field, TimeField::Month);
  // A wrongly classified "mm" would give a built-in pattern two months or two minutes and lose the
  // other. MonthName counts as a month, for the patterns that spell it out.
  for (const TimePattern& t : TIME_PATTERNS) {
    unsigned months = 0, minutes = 0;
    for (unsigned i = 0; i < t.count; ++i) {
      months += t.elems[i].field == TimeField::Month || t.elems[i].field == TimeField::MonthName;
      minutes += t.elems[i].field == TimeField::Minute;
    }
    EXPECT_EQ(months, 1u) << t.text;
    EXPECT_EQ(minutes, 1u) << t.text;
  }
}

TEST(RecordTime, YearsFarFromNowFormatModuloTenThousand) {
  // A damaged image can reach about 2^40 seconds either way.
  const int64_t far = int64_t(1) << 40;
  // The year is reduced to a value from 0 to 9999 even when negative: -32873 + 40000 = 7127.
  EXPECT_EQ(format_time(2, -far), "7127-11-12 23:23:44");  // year -32873
  EXPECT_EQ(format_time(2, far), "6812-02-20 00:36:16");   // year 36812
}

// A column is an integer column only if its cells would print back unchanged, so a leading zero,
// "-0", "+1", an empty cell or a decimal point rules it out. The limit is 18 digits: the 19-digit
// value here would fit in 64 bits and is refused all the same.
TEST(RecordColumns, IntegerCells) {
  const std::string d18 = "123456789012345678", d19 = "1234567890123456789";
  struct Case {
    std::vector<std::string> cells;
    bool integer;
  } cases[] = {
      {{"0", "-5", "17"}, true},  {{d18, "-" + d18}, true}, {{"007", "1"}, false}, {{"-0", "1"}, false},
      {{d19, "1"}, false},        {{"", "1"}, false},       {{"+1", "2"}, false},  {{"1.0", "2"}, false},
  };
  for (const Case& c : cases) {
    Encoded e = encode_values(c.cells);
    EXPECT_EQ(e.type == COL_INTEGER, c.integer) << c.cells[0];
  }
  // zigzag deltas 5, -2, -5: 10, 3, 9.
  Encoded e = encode_values({"5", "3", "-2"});
  ASSERT_EQ(e.type, COL_INTEGER);
  // The first delta is taken from 0. There is just one stream, so an integer column has no place
  // for cells that are exceptions.
  EXPECT_EQ(e.streams, std::vector<Bytes>{Bytes({10, 3, 9})});
  expect_round_trip({"0", "-5", d18, "-" + d18, "42"}, COL_INTEGER);
}

TEST(RecordColumns, IntegerDecodeWrapsAndPrintsTheSmallestValue) {
  // Deltas that take the value to -2^63 and past it wrap modulo 2^64.
  Bytes deltas;
  // Built by hand, because the encoder's 18-digit limit keeps it from producing this value. -2^63
  // has no positive counterpart in int64_t, so printing it cannot rely on plain negation.
  put_varint(deltas, zigzag(INT64_MIN));
  put_varint(deltas, zigzag(-1));
  Encoded e{COL_INTEGER, {deltas}};
  auto back = decode_cells(e, 2);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, (std::vector<std::string>{"-9223372036854775808", "9223372036854775807"}));
}

TEST(RecordColumns, TimeColumn) {
  Encoded e = encode_values({"2024-01-15 10:30:45", "2024-01-15 10:30:47", "2024-01-15 10:30:44"});
  ASSERT_EQ(e.type, COL_TIME);
  // The first stream opens with the pattern's index, then holds one varint per cell: the zigzag
  // delta in seconds plus one. The plus one keeps 0 free to mark an escaped cell.
  Bytes first{2};
  put_varint(first, zigzag(1705314645) + 1);
  first.insert(first.end(), {5, 6});  // +2 and -3, zigzag plus one
  EXPECT_EQ(e.streams, (std::vector<Bytes>{first, {}, {}}));
  // Fractions; pre-1970 values.
  Encoded f = encode_values({"1969-12-31 23:59:59.250", "1969-12-31 23:59:58.001"});
  ASSERT_EQ(f.type, COL_TIME);
  EXPECT_EQ(f.streams[0], Bytes({7, 1 + 1, 1 + 1}));  // seconds -1, then -2
  // The second stream holds fractions counted forward from the second before the cell, not deltas:
  // 250 is the varint FA 01, and .001 is 1.
  EXPECT_EQ(f.streams[1], Bytes({0xFA, 0x01, 0x01}));
  expect_round_trip({"1969-12-31 23:59:59.250", "1969-12-31 23:59:58.001", "1900-01-01 00:00:00.000"}, COL_TIME);
}

TEST(RecordColumns, TimeEscapes) {
  // One 30 February (and one leap second sharing the kept cell's date) in
  // ten cells stay time escapes; two in ten leave the time type.
  std::vector<std::string> cells;
  for (int i = 0; i < 8; ++i) cells.push_back("2024-02-28 10:00:0" + std::to_string(i));
  // This cell parses but would print back as 2024-03-01 10:00:00, so its text has to be stored.
  // The leap second after it would print back as 10:01:00.
  cells.push_back("2024-02-30 10:00:00");
  cells.push_back("2024-02-28 10:00:60");
  cells.push_back("2024-02-28 10:00:09");
  cells.push_back("2024-02-28 10:00:11");
  cells.push_back("2024-02-28 10:00:12");
  cells.push_back("2024-02-28 10:00:13");
  cells.push_back("2024-02-28 10:00:14");
  cells.push_back("2024-02-28 10:00:15");
  cells.push_back("2024-02-28 10:00:16");
  cells.push_back("2024-02-28 10:00:17");
  cells.push_back("2024-02-28 10:00:18");
  cells.push_back("2024-02-28 10:00:19");
  Encoded e = encode_values(cells);
  ASSERT_EQ(e.type, COL_TIME);
  // Escapes are kept in cell order, each ended by a newline. Two in twenty cells is exactly one in
  // ten, which is still accepted.
  EXPECT_EQ(std::string(e.streams[2].begin(), e.streams[2].end()), "2024-02-30 10:00:00\n2024-02-28 10:00:60\n");
  expect_round_trip(cells, COL_TIME);
  // The first ten cells still contain both escapes, so the share rises to two in ten.
  cells.resize(10);
  EXPECT_NE(encode_values(cells).type, COL_TIME);
}

// Both nine-cell columns differ only in having four or five distinct values, which puts them on
// either side of the limit.
TEST(RecordColumns, DictionaryLimit) {
  expect_round_trip({"a", "b", "c", "d", "a", "b", "c", "d", "a"}, COL_DICT);
  Encoded e = encode_values({"a", "b", "c", "d", "e", "a", "b", "c", "d"});
  EXPECT_EQ(e.type, COL_RAW);
  // Raw text has no newline after its last cell, whereas each dictionary entry below ends with
  // one. Ids number the values by first appearance.
  EXPECT_EQ(e.streams, std::vector<Bytes>{str_bytes("a\nb\nc\nd\ne\na\nb\nc\nd")});
  Encoded d = encode_values({"x", "yy", "x"});
  ASSERT_EQ(d.type, COL_DICT);
  EXPECT_EQ(d.streams, (std::vector<Bytes>{str_bytes("x\nyy\n"), Bytes({0, 1, 0})}));
  // No cells at all: raw with one empty stream.
  Encoded none = encode_values({});
  EXPECT_EQ(none.type, COL_RAW);
  EXPECT_EQ(none.streams, std::vector<Bytes>{Bytes{}});
}

TEST(RecordColumns, RecencyDictionary) {
  std::vector<std::string> cells;
  uint64_t x = 7;
  for (int i = 0; i < 1000; ++i) {
    // Unsigned arithmetic wraps modulo 2^64, so the sequence is the same on each run. The top two
    // bits are zero about a quarter of the time, and those cells draw from 20 values instead of
    // 300, which makes recent values come back often.
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    unsigned v = i < 300 ? i : unsigned((x >> 33) % (x >> 62 ? 300 : 20));
    cells.push_back("v" + std::to_string(v));
  }
  Encoded e = encode_values(cells);
  ASSERT_EQ(e.type, COL_RECENCY);
  ASSERT_EQ(e.streams[1].size(), 1000u);
  // The first 300 cells are new values: rank 0, id 0.
  for (int i = 0; i < 300; ++i) EXPECT_EQ(e.streams[1][i], 0);
  size_t listed = 0;
  // A nonzero rank means the cell was found in the list of recent values. Rank 0 sends the decoder
  // to the id stream, where 0 is a new value and k + 1 is the known value k.
  for (uint8_t r : e.streams[1]) listed += r != 0;
  EXPECT_GT(listed, 100u);
  expect_round_trip(cells, COL_RECENCY);
  // Ranks and ids by hand: a b a c b.
  std::vector<std::string> small;
  // With 257 new values and a list of 64, only n193 to n256 are still listed when the repeats
  // begin. n0 and n1 must therefore be named by id, while n256 has rank 1.
  for (int i = 0; i < 257; ++i) small.push_back("n" + std::to_string(i));
  for (int i = 0; i < 600; ++i) small.push_back(i % 2 ? "n0" : "n256");
  small.push_back("n1");
  Encoded r = encode_values(small);
  ASSERT_EQ(r.type, COL_RECENCY);
  EXPECT_EQ(r.streams[1][257], 1);  // n256 was used last
  EXPECT_EQ(r.streams[1][258], 0);  // n0 fell out of the 64-entry list
  EXPECT_EQ(r.streams[1].back(), 0);
  Bytes ids = r.streams[2];
  EXPECT_EQ(ids.back(), 2);  // n1 is distinct value 1: id 2
  expect_round_trip(small, COL_RECENCY);
}

TEST(RecordColumns, Decimals) {
  Encoded e = encode_values({"1.5", "-0.25", "3"});
  ASSERT_EQ(e.type, COL_DECIMAL);
  // The first stream opens with the column's scale, here 2 for "-0.25". The cells become 150, -25
  // and 300, so the deltas are 150, -175 and 325. The second stream keeps each cell's own number
  // of decimals, which lets "3" and "10.10" print back as written.
  Bytes first{2};
  put_varint(first, zigzag(150) + 1);
  put_varint(first, zigzag(-175) + 1);
  put_varint(first, zigzag(325) + 1);
  EXPECT_EQ(e.streams, (std::vector<Bytes>{first, Bytes({1, 2, 0}), {}}));
  expect_round_trip({"1.5", "-0.25", "3", "0.0", "-7.125", "10.10"}, COL_DECIMAL);
  // The four escapes among 36 plain cells (4 in 40 stay under one in ten).
  std::vector<std::string> cells = {".5", "5.", "00.1", "1e5"};
  for (int i = 0; i < 36; ++i) cells.push_back(std::to_string(i) + ".5");
  Encoded esc = encode_values(cells);
  ASSERT_EQ(esc.type, COL_DECIMAL);
  EXPECT_EQ(std::string(esc.streams[2].begin(), esc.streams[2].end()), ".5\n5.\n00.1\n1e5\n");
  expect_round_trip(cells, COL_DECIMAL);
  // Scaled to an integer this is 0 and its sign would be lost, so it is one more escape: five in
  // 41 cells is over one in ten.
  cells.push_back("-0.00");
  EXPECT_EQ(encode_values(cells).type, COL_RAW);
  // Too wide: 17 integer digits and 2 decimals.
  EXPECT_EQ(encode_values({"12345678901234567.5", "1.25", "2.5", "3.5", "4.5"}).type, COL_RAW);
}

// Each column breaks one rule: a stream shorter than the cell count needs, an id or rank with
// nothing behind it yet, an escape without its text or closing newline, or a number out of range.
// For example, pattern 4 counts microseconds, so its fraction must stay below 1000000, and a
// cell's decimal places may not exceed the scale.
TEST(RecordColumns, MalformedStreams) {
  auto varints = [](std::initializer_list<uint64_t> vs) {
    Bytes b;
    for (uint64_t v : vs) put_varint(b, v);
    return b;
  };
  struct Case {
    Encoded column;
    size_t count;
    const char* message;
  } cases[] = {
      {{COL_DICT, {str_bytes("a\n"), Bytes{0}}}, 2, "record image: ids overrun"},
      {{COL_DICT, {str_bytes("a\nb"), Bytes{1}}}, 1, "record image: dictionary id"},
      {{COL_RECENCY, {str_bytes("a\n"), Bytes{1}, {}}}, 1, "record image: recency rank"},
      {{COL_RECENCY, {str_bytes("a\n"), Bytes{0}, varints({0})}}, 2, "record image: ranks overrun"},
      {{COL_RECENCY, {str_bytes("a\n"), Bytes{0, 0}, varints({0, 0})}}, 2, "record image: dictionary id"},
      {{COL_RECENCY, {str_bytes("a\n"), Bytes{0}, varints({2})}}, 1, "record image: dictionary id"},
      {{COL_TIME, {Bytes{2, 0}, {}, str_bytes("x")}}, 1, "record image: time escape"},
      {{COL_TIME, {Bytes{2, 0x80}, {}, {}}}, 1, "record image: truncated varint"},
      {{COL_TIME, {varints({2, zigzag((int64_t(1) << 40) + 1) + 1}), {}, {}}}, 1, "record image: time out of range"},
      {{COL_TIME, {varints({4, 1}), varints({1000000}), {}}}, 1, "record image: time fraction"},
      {{COL_DECIMAL, {Bytes{2, 0}, {}, {}}}, 1, "record image: decimal escape"},
      {{COL_DECIMAL, {Bytes{2, 3}, {}, {}}}, 1, "record image: places overrun"},
      {{COL_DECIMAL, {Bytes{2, 3}, Bytes{3}, {}}}, 1, "record image: decimal places"},
      {{COL_INTEGER, {Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x80}}}, 1,
       "record image: varint too long"},
  };
  for (const Case& c : cases) {
    auto r = decode_cells(c.column, c.count);
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_STREQ(r.error().message, c.message);
    EXPECT_EQ(pooled_tables(), 0u) << c.message;
  }
  // Just inside the time range.
  auto edge = decode_cells({COL_TIME, {varints({2, zigzag(int64_t(1) << 40) + 1}), {}, {}}}, 1);
  ASSERT_TRUE(edge.ok());
  // A raw stream with fewer cells than asked gives empty ones.
  auto raw = decode_cells({COL_RAW, {str_bytes("a\nb")}}, 4);
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(*raw, (std::vector<std::string>{"a", "b", "", ""}));
  // The decimal decoder's example: S = 2, scaled 150 and -25, places 1 and 2.
  Bytes first{2};
  put_varint(first, zigzag(150) + 1);
  put_varint(first, zigzag(-175) + 1);
  // The third stream holds the escapes and must be present even when empty, since a decimal column
  // with two streams is refused.
  auto dec = decode_cells({COL_DECIMAL, {first, Bytes{1, 2}, {}}}, 2);
  ASSERT_TRUE(dec.ok());
  EXPECT_EQ(*dec, (std::vector<std::string>{"1.5", "-0.25"}));
}

// The expected messages also fix the order of the checks. A time column reads its pattern byte
// before asking for its other streams, so two empty streams report the pattern. A decimal column
// asks for all three streams before it reads the scale.
TEST(RecordColumns, StreamsTakenByType) {
  std::vector<Stream> two(2);
  Bytes pattern{9};
  std::vector<Stream> bad_pattern{Stream(pattern)};
  Bytes scale{10};
  std::vector<Stream> bad_scale{Stream(scale), {}, {}};
  struct Case {
    uint8_t type;
    const std::vector<Stream>* streams;
    const char* message;
  } cases[] = {
      {6, &two, "record image: column type"},
      {COL_RECENCY, &two, "record image: missing stream"},
      {COL_TIME, &two, "record image: time pattern"},
      {COL_TIME, &bad_pattern, "record image: time pattern"},
      {COL_DECIMAL, &bad_scale, "record image: decimal scale"},
      {COL_DECIMAL, &two, "record image: missing stream"},
  };
  for (const Case& c : cases) {
    // Set back for each case, so that every column takes its streams from the first one.
    size_t next = 0;
    auto d = Decoded::make(c.type, *c.streams, next);
    ASSERT_FALSE(d.ok()) << c.message;
    EXPECT_STREQ(d.error().message, c.message);
  }
  EXPECT_EQ(dict_entries(Stream{}).size(), 0u);
  Bytes s = str_bytes("a\n\nbc\ntail");
  std::vector<Stream> e = dict_entries(s);
  // The blank line counts as an entry, but "tail" does not because no newline ends it.
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[1].size(), 0u);
  EXPECT_EQ(e[2].size(), 2u);
}

TEST(RecordColumns, TimeDecoderMatchesTheFormatter) {
  // The decoder renders each minute's prefix once; every value it writes
  // must equal the formatter's, around midnight and before 1970 included.
  for (unsigned p = 0; p < 8; ++p) {
    const TimePattern& pat = TIME_PATTERNS[p];
    Bytes first{uint8_t(p)}, fractions;
    std::vector<std::string> want;
    int64_t prev = 0;
    // Shared by all the values of a pattern, so the formatter's cache is also tested across
    // changes of day.
    DayCache cache;
    for (int64_t s : {int64_t(-86401), int64_t(-86400), int64_t(-61), int64_t(-60), int64_t(-1), int64_t(0),
                      int64_t(59), int64_t(86399), int64_t(951782400), int64_t(253402300799)}) {
      put_varint(first, zigzag(s - prev) + 1);
      prev = s;
      // The largest fraction the pattern can hold: 999 for milliseconds, 999999 for microseconds
      // and 0 for whole seconds. Patterns without a fraction write nothing to the second stream.
      const uint64_t f = pat.scale - 1;
      if (pat.fraction) put_varint(fractions, f);
      Bytes text;
      format_time_cached(pat, s * int64_t(pat.scale) + int64_t(f), text, cache);
      want.emplace_back(text.begin(), text.end());
    }
    auto got = decode_cells({COL_TIME, {first, fractions, {}}}, want.size());
    ASSERT_TRUE(got.ok()) << p;
    EXPECT_EQ(*got, want) << p;
  }
}

}  // namespace
}  // namespace vorl::record::record_columns_test
