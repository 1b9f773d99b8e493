// The record model end to end: detection rules, the four parsers' cells and
// frames, seeded texts of every kind round-tripping, transform on many
// threads, and damaged images failing cleanly.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "lib/dispatch.h"
#include "record/columns.h"
#include "record/detect.h"
#include "record/image.h"
#include "record/model.h"
#include "record/parse.h"
#include "record/varint.h"
#include "util/capped_child.h"
#include "util/record_texts.h"
#include "util/testutil.h"

namespace vorl::record::record_model_test {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes str_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

std::string repeated_lines(const std::string& line, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += line + "\n";
  return s;
}

// The header fields and streams of a well-formed image.
struct ParsedImage {
  uint8_t mode = 0, sep = 0, trailing = 0;
  uint64_t columns = 0, records = 0;
  Bytes types;
  std::vector<std::string> streams;
};

ParsedImage parse_image(const Bytes& image) {
  ParsedImage m;
  m.mode = image[8];
  m.sep = image[9];
  size_t pos = 10;
  m.columns = *get_varint(image, pos);
  m.records = *get_varint(image, pos);
  m.trailing = image[pos++];
  m.types.assign(image.begin() + pos, image.begin() + pos + m.columns);
  pos += m.columns;
  uint64_t n = *get_varint(image, pos);
  std::vector<uint64_t> lens(n);
  for (auto& l : lens) l = *get_varint(image, pos);
  for (uint64_t l : lens) {
    m.streams.emplace_back(image.begin() + pos, image.begin() + pos + l);
    pos += l;
  }
  return m;
}

// transform, then inverse_into; the text must come back exactly.
std::optional<Bytes> round_trip(const Bytes& text) {
  std::optional<Bytes> image = transform(text);
  if (!image) return std::nullopt;
  Bytes back;
  auto r = inverse_into(*image, back, text.size());
  EXPECT_TRUE(r.ok()) << r.error().to_string() << " mode " << int((*image)[8]);
  EXPECT_TRUE(back == text) << "text of " << text.size() << " bytes does not come back";
  return image;
}

TEST(RecordDetect, TemplateOf) {
  Bytes out;
  EXPECT_EQ(template_of(str_bytes("GET /img/a.png 200 12ms"), out), 2u);
  Bytes want = str_bytes("GET /img/a.png ");
  want.insert(want.end(), {0, ' ', 0});
  EXPECT_EQ(out, want);
  EXPECT_EQ(template_of(str_bytes("a=b1, [x_2] -:./_"), out), 2u);
  want = str_bytes("a=");
  want.insert(want.end(), {0, ',', ' ', '[', 0, ']', ' '});
  want.insert(want.end(), {'-', ':', '.', '/', '_'});
  EXPECT_EQ(out, want);
  for (int b = 0; b < 256; ++b) {
    bool word = (b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || b == '-' || b == '.' ||
                b == '/' || b == ':' || b == '_';
    EXPECT_EQ(is_word_byte(uint8_t(b)), word) << b;
  }
}

TEST(RecordDetect, Rules) {
  std::string tabs;
  for (int i = 0; i < 100; ++i) tabs += i < 98 ? "a b\tc\td\te\n" : "a b\tc\n";
  std::string alternating;
  for (int i = 0; i < 40; ++i) alternating += i % 2 ? "a,b\n" : "a,b,c\n";
  std::string statement_at_4095(4095, 'x');
  statement_at_4095 += "INSERT INTO `t` VALUES (1);";
  std::string statement_at_4096 = "x" + statement_at_4095;
  std::string json = repeated_lines("{\"a\":1}", 9) + "plain\n";
  std::string json_few = repeated_lines("{\"a\":1}", 7);
  std::string json_diluted = repeated_lines("{\"a\":1}", 8) + "x\ny\n";
  std::string markup = repeated_lines("<p>1,2</p>", 70);
  std::string tuples = "(1,'a'),\n(2,'b');\n";
  std::string logs;
  for (int i = 0; i < 40; ++i) logs += "job " + std::to_string(i) + std::string(i % 4, ' ') + "done\n";
  std::string words = repeated_lines("nodigits-here", 40);
  std::string wide;
  for (int i = 0; i < 10; ++i) wide.append(64, ',').push_back('\n');
  std::string zero = repeated_lines("a,b", 10);
  zero[3] = 0;

  struct Case {
    std::string text;
    Mode mode;
    uint8_t sep;
    unsigned fields;
  } cases[] = {
      {"", MODE_NONE, 0, 0},
      {"\n\n\n\n\n\n\n\n\n\n", MODE_NONE, 0, 0},
      {markup, MODE_NONE, 0, 0},
      {repeated_lines("a,b", 7), MODE_DELIMITED, ',', 2},
      {repeated_lines("a,b", 6), MODE_NONE, 0, 0},
      {tabs, MODE_DELIMITED, '\t', 4},
      {alternating, MODE_NONE, 0, 0},
      {"-- MySQL dump 10.13\n", MODE_TUPLES, 0, 0},
      {"-- MySQL dump", MODE_TUPLES, 0, 0},
      {"-- MySQL dum", MODE_NONE, 0, 0},
      {statement_at_4095, MODE_TUPLES, 0, 0},
      {statement_at_4096, MODE_NONE, 0, 0},
      {json, MODE_JSON, 0, 0},
      {json_few, MODE_NONE, 0, 0},
      {json_diluted, MODE_NONE, 0, 0},
      {tuples, MODE_TUPLES, 0, 0},
      {"(1)", MODE_NONE, 0, 0},
      {logs, MODE_TEMPLATES, 0, 0},
      {words, MODE_NONE, 0, 0},
      {wide, MODE_NONE, 0, 0},
      {zero, MODE_NONE, 0, 0},
  };
  for (const Case& c : cases) {
    Detection d = detect(str_bytes(c.text));
    EXPECT_EQ(d.mode, c.mode) << c.text.substr(0, 40);
    if (c.mode == MODE_DELIMITED) {
      EXPECT_EQ(d.separator, c.sep);
      EXPECT_EQ(d.fields, c.fields);
    }
  }
  // The sample is the first MiB: a zero byte after it does not count, and a
  // JSON text is judged by its complete lines.
  std::string big = repeated_lines("k=1 v=2 w=3", 100000);
  big.push_back('\0');
  EXPECT_EQ(detect(str_bytes(big)).mode, MODE_DELIMITED);
  std::string cut_json = repeated_lines("{\"a\":1}", 8) + "{\"a\"";
  EXPECT_EQ(detect(str_bytes(cut_json)).mode, MODE_JSON);
}

TEST(RecordDetect, TemplateRuleCounts) {
  auto lines_of = [](std::initializer_list<const char*> firsts, int rounds) {
    std::string s;
    for (int i = 0; i < rounds; ++i)
      for (const char* f : firsts) s += std::string(f) + "=" + std::to_string(i) + "\n";
    return s;
  };
  // Four templates over sixteen lines (16 >= 4 x 4), a hole a line.
  EXPECT_EQ(detect(str_bytes(lines_of({"a", "b", "c", "d"}, 4))).mode, MODE_TEMPLATES);
  // Five templates over seventeen lines: too many.
  EXPECT_EQ(detect(str_bytes(lines_of({"a", "b", "c", "d"}, 4) + "e=1\n")).mode, MODE_NONE);
  // Twelve holes over sixteen lines: too few.
  EXPECT_EQ(detect(str_bytes(lines_of({"a", "b", "c"}, 4) + repeated_lines("d=x", 4))).mode, MODE_NONE);
  // Holes counted over the lines, not the templates: eight lines of two
  // holes and eight of none make sixteen.
  EXPECT_EQ(detect(str_bytes(repeated_lines("a=1;2", 8) + repeated_lines("d=x", 8))).mode, MODE_TEMPLATES);
}

TEST(RecordModel, DelimitedLines) {
  const Bytes text = str_bytes("x,1\n\ny,2\n");
  std::optional<Bytes> image = transform_as(text, {MODE_DELIMITED, ',', 2});
  ASSERT_TRUE(image);
  ParsedImage m = parse_image(*image);
  EXPECT_EQ(m.mode, 1);
  EXPECT_EQ(m.sep, ',');
  EXPECT_EQ(m.trailing, 1);
  EXPECT_EQ(m.records, 3u);
  EXPECT_EQ(m.streams[0], std::string("\0\1\0", 3));
  EXPECT_EQ(m.streams[1], "");
  Bytes back;
  ASSERT_TRUE(inverse_into(*image, back).ok());
  EXPECT_EQ(back, text);
  // Quotes have no meaning: a quoted separator splits.
  const Bytes quoted = str_bytes("\"a,b\",c\nd,e\n");
  image = transform_as(quoted, {MODE_DELIMITED, ',', 2});
  ASSERT_TRUE(image);
  EXPECT_EQ(parse_image(*image).streams[0], std::string("\1\0", 2));
  // An empty text is one empty line, a raw line of a two-field mode.
  image = transform_as({}, {MODE_DELIMITED, ',', 2});
  ASSERT_TRUE(image);
  ASSERT_TRUE(inverse_into(*image, back).ok());
  EXPECT_TRUE(back.empty());
}

TEST(RecordModel, SqlTuples) {
  const std::string text = "INSERT INTO `t` VALUES (1,'a,b'),(2,'it\\'s');\n";
  std::optional<Bytes> image = transform(str_bytes(text));
  ASSERT_TRUE(image);
  ParsedImage m = parse_image(*image);
  EXPECT_EQ(m.mode, 2);
  EXPECT_EQ(m.sep, ',');
  EXPECT_EQ(m.columns, 2u);
  EXPECT_EQ(m.records, 2u);
  EXPECT_EQ(m.streams[0], std::string("INSERT INTO `t` VALUES \0,\0;\n", 28));
  // The string column keeps its quotes and backslash.
  EXPECT_NE(m.streams.back().find("'it\\'s'"), std::string::npos);
  EXPECT_NE(m.streams.back().find("'a,b'"), std::string::npos);
  Bytes back;
  ASSERT_TRUE(inverse_into(*image, back).ok());
  EXPECT_EQ(back, str_bytes(text));
  // A function call's ")" ends the tuple and its list.
  const std::string call = "INSERT INTO `t` VALUES (1,NOW()),(2,'x');\n";
  image = round_trip(str_bytes(call));
  ASSERT_TRUE(image);
  m = parse_image(*image);
  EXPECT_EQ(m.records, 1u);
  EXPECT_EQ(m.streams[0], std::string("INSERT INTO `t` VALUES \0),(2,'x');\n", 35));
  // Refusals: no tuple; a field holding a newline; more than 64 fields; a
  // text that ends inside a string.
  for (const std::string& refused :
       {std::string("INSERT INTO `t` nothing\n"), std::string("INSERT INTO `t` VALUES (1,'a\nb');\n"),
        "INSERT INTO `t` VALUES (" + std::string(64, ',') + ");\n", std::string("INSERT INTO `t` VALUES (1,'a")}) {
    EXPECT_FALSE(transform(str_bytes(refused))) << refused;
  }
  // Tuples of other field counts stay in the frame; the most frequent count,
  // ties to the smaller, makes the records.
  const std::string mixed = "INSERT INTO `a` VALUES (1,2),(3,4);\nINSERT INTO `b` VALUES (1),(2,3,4);\n";
  image = round_trip(str_bytes(mixed));
  ASSERT_TRUE(image);
  EXPECT_EQ(parse_image(*image).columns, 2u);
  const std::string tie = "INSERT INTO `a` VALUES (1,2),(3);\n";
  image = round_trip(str_bytes(tie));
  ASSERT_TRUE(image);
  EXPECT_EQ(parse_image(*image).columns, 1u);
}

TEST(RecordModel, JsonLines) {
  const std::string line = "{\"a\":1,\"b\":{\"c\":\"x\"},\"d\":[1,2]}";
  const Bytes text = str_bytes(line);
  std::optional<Bytes> image = transform_as(text, {MODE_JSON, 0, 0});
  ASSERT_TRUE(image);
  ParsedImage m = parse_image(*image);
  EXPECT_EQ(m.streams[0], "a\nb.c\nd.[]");
  EXPECT_EQ(m.streams[1], std::string("{\"a\":\0,\"b\":{\"c\":\"\0\"},\"d\":[\0,\0]}", 31));
  EXPECT_EQ(m.streams[2], std::string("\0\1\2\2", 4));
  EXPECT_EQ(m.records, 4u);
  EXPECT_EQ(m.types, Bytes({COL_INTEGER, COL_DICT, COL_INTEGER}));
  Bytes back;
  ASSERT_TRUE(inverse_into(*image, back).ok());
  EXPECT_EQ(back, text);

  struct Case {
    std::string line;
    std::string paths;
  } cases[] = {
      // An unclosed string runs to the line end; a backslash there skips nothing.
      {"{\"k\":\"abc\\}", "k"},
      // Only spaces are passed over before ":"; a tab makes the string a value.
      {"{\"k\" :1,\"j\"\t:2}", "k\n"},
      // A bare value runs to a space, quote, comma, "]" or "}".
      {"{\"k\":tr\tue, \"n\":[[1],[]]}", "k\nn.[].[]"},
      {"{\"\":{\"\":[{\"x\":\"\"}]}}", "[].x"},
  };
  for (const Case& c : cases) {
    image = transform_as(str_bytes(c.line), {MODE_JSON, 0, 0});
    ASSERT_TRUE(image) << c.line;
    EXPECT_EQ(parse_image(*image).streams[0], c.paths) << c.line;
    ASSERT_TRUE(inverse_into(*image, back).ok());
    EXPECT_EQ(back, str_bytes(c.line));
  }
  // Raw columns stay in the frame: 300 distinct words over 300 lines.
  std::string words;
  for (int i = 0; i < 300; ++i) words += "{\"w\":\"w" + std::to_string(i * 7919 % 1000) + "x\",\"n\":5}\n";
  image = round_trip(str_bytes(words));
  ASSERT_TRUE(image);
  m = parse_image(*image);
  EXPECT_EQ(m.types, Bytes({COL_RAW, COL_INTEGER}));
  EXPECT_EQ(m.streams[3], "");
  EXPECT_EQ(m.records, 300u);
  // No hole at all: nothing.
  EXPECT_FALSE(transform_as(str_bytes("{\"w\":\"free text\"}\n{\"w\":\"other\"}\n"), {MODE_JSON, 0, 0}));
  EXPECT_FALSE(transform_as(str_bytes("no json here\n"), {MODE_JSON, 0, 0}));
}

TEST(RecordModel, JsonPathLimits) {
  // Paths beyond the 4096th stay in the frame.
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "{\"k" + std::to_string(i) + "\":1}\n";
  std::optional<Bytes> image = round_trip(str_bytes(text));
  ASSERT_TRUE(image);
  EXPECT_EQ(parse_image(*image).columns, 4096u);
  // Paths that outgrow the text by more than 1 MiB: nothing.
  std::string key(1 << 15, 'k');
  std::string nested = "{";
  for (int i = 0; i < 16; ++i) nested += "\"" + key + "\":{";
  nested += "\"v\":1" + std::string(16, '}') + "}";
  std::string deep;
  for (int i = 0; i < 8; ++i) deep += "{\"" + std::to_string(i) + "\":" + nested + "}\n";
  // 8 lines of 512 KiB key paths each: 4 MiB of paths from 4 MiB of text
  // stays allowed; a value on every level makes them grow with the square.
  std::optional<Bytes> deep_image = transform_as(str_bytes(deep), {MODE_JSON, 0, 0});
  ASSERT_TRUE(deep_image);
  Bytes back;
  ASSERT_TRUE(inverse_into(*deep_image, back).ok());
  EXPECT_TRUE(back == str_bytes(deep));
  std::string square;
  for (int i = 0; i < 12; ++i) square += "\"" + key + "\":{\"v\":1,";
  square += "\"v\":1" + std::string(12, '}') + "}\n";
  std::string many;
  for (int i = 0; i < 8; ++i) many += "{\"" + std::to_string(i) + "\":{" + square;
  EXPECT_FALSE(transform_as(str_bytes(many), {MODE_JSON, 0, 0}));
  // One path over many short array values: every value looks the whole path
  // up. Short paths pass; a 16 KiB path over 800,000 values would cost 13 GB
  // of lookups, and the text is refused once they pass 64 bytes per byte.
  for (const size_t key_len : {size_t(1), size_t(16384)}) {
    std::string line = "{\"" + std::string(key_len, 'k') + "\":[";
    for (int i = 0; i < 100000; ++i) line += "1,";
    line += "1]}\n";
    std::string lines;
    for (int i = 0; i < 8; ++i) lines += line;
    const double t0 = test::cpu_seconds();
    std::optional<Bytes> img = transform_as(str_bytes(lines), {MODE_JSON, 0, 0});
    EXPECT_LT(test::cpu_seconds() - t0, 10.0) << key_len;
    if (key_len == 1) {
      ASSERT_TRUE(img);
      Bytes back;
      ASSERT_TRUE(inverse_into(*img, back).ok());
      EXPECT_TRUE(back == str_bytes(lines));
    } else {
      EXPECT_FALSE(img);
    }
  }
}

TEST(RecordModel, LineTemplates) {
  // 5000 distinct templates of one hole each: beyond 4096 columns the lines
  // are raw.
  std::string text;
  for (int i = 0; i < 5000; ++i) {
    std::string word = "w";
    for (int k = i; k; k /= 26) word.push_back(char('a' + k % 26));
    text += word + " " + std::to_string(i) + "\n";
  }
  std::optional<Bytes> image = transform_as(str_bytes(text), {MODE_TEMPLATES, 0, 0});
  ASSERT_TRUE(image);
  ParsedImage m = parse_image(*image);
  EXPECT_EQ(m.columns, 4096u);
  EXPECT_EQ(m.records, 5000u);
  EXPECT_EQ(m.trailing, 1);
  EXPECT_EQ(m.streams[0], std::string(4096, '\0') + std::string(904, '\1'));
  Bytes back;
  ASSERT_TRUE(inverse_into(*image, back).ok());
  EXPECT_EQ(back, str_bytes(text));
  // A zero byte anywhere: nothing.
  std::string zero = "a 1\nb 2\n";
  zero[2] = 0;
  EXPECT_FALSE(transform_as(str_bytes(zero), {MODE_TEMPLATES, 0, 0}));
}

struct TextKind {
  const char* name;
  std::string (*make)(uint64_t seed, size_t n);
  uint8_t mode;
};

std::string csv_text(uint64_t seed, size_t n) { return test::record_csv(seed, n); }
std::string tsv_text(uint64_t seed, size_t n) { return test::record_csv(seed, n, '\t'); }

const TextKind KINDS[] = {
    {"csv", csv_text, 1},          {"tsv", tsv_text, 1},          {"sql", test::record_sql, 2},
    {"json", test::record_json, 3}, {"log", test::record_log, 4},
};

#ifdef VORL_SANITIZE
constexpr int SEEDS = 6;
#else
constexpr int SEEDS = 40;
#endif

TEST(RecordModel, SeededTextsRoundTrip) {
  for (const TextKind& k : KINDS) {
    for (int seed = 1; seed <= SEEDS; ++seed) {
      const Bytes text = str_bytes(k.make(seed, 50 + seed * 37));
      std::optional<Bytes> image = round_trip(text);
      ASSERT_TRUE(image) << k.name << " " << seed;
      SCOPED_TRACE(std::string(k.name) + " " + std::to_string(seed));
      EXPECT_EQ((*image)[8], k.mode) << k.name << " " << seed;
      // A zero byte inside the text: refused or still exact.
      Bytes zero = text;
      zero[seed * 31 % zero.size()] = 0;
      if (std::optional<Bytes> z = transform(zero)) {
        Bytes back;
        ASSERT_TRUE(inverse_into(*z, back).ok());
        EXPECT_TRUE(back == zero) << k.name << " " << seed;
      }
    }
  }
}

TEST(RecordModel, SameImageOnEightThreads) {
  std::vector<Bytes> texts, images;
  for (const TextKind& k : KINDS) {
    texts.push_back(str_bytes(k.make(99, 800)));
    images.push_back(*transform(texts.back()));
  }
  std::vector<std::thread> threads;
  std::vector<int> good(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round) {
        for (size_t i = 0; i < texts.size(); ++i) {
          std::optional<Bytes> img = transform(texts[i]);
          Bytes back;
          good[t] += img && *img == images[i] && inverse_into(*img, back).ok() && back == texts[i];
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(good[t], int(3 * texts.size())) << t;
}

// Damaged images of every mode: each decode ends in success or a record
// image or envelope error, and never writes past its limit.
int fuzz_images(bool expect) {
  int bad = 0;
#ifdef VORL_SANITIZE
  const int rounds = 300;
#else
  const int rounds = 1200;
#endif
  for (const TextKind& k : KINDS) {
    const Bytes text = str_bytes(k.make(7, 300));
    const Bytes image = *transform(text);
    uint64_t x = 1234 + k.mode;
    for (int round = 0; round < rounds; ++round) {
      Bytes m = test::mutate(image, round, x);
      if (round % 7 == 3 && m.size() > 30) {
        // A varint of 2^63 written over the image somewhere.
        Bytes big;
        put_varint(big, uint64_t(1) << 63);
        size_t at = 10 + (x >> 40) % (m.size() - 20);
        std::copy(big.begin(), big.end(), m.begin() + at);
      }
      if (round % 11 == 5) {
        // The most records the header allows: 64 x image length + 1.
        ParsedImage h = parse_image(image);
        std::vector<Bytes> streams;
        for (const auto& st : h.streams) streams.emplace_back(st.begin(), st.end());
        uint64_t records = 0;
        for (int i = 0; i < 4; ++i) {
          m = write_image(h.mode, h.sep, h.columns, records, h.trailing, h.types, streams);
          records = 64 * m.size() + 1;
        }
        m = write_image(h.mode, h.sep, h.columns, records, h.trailing, h.types, streams);
      }
      const uint64_t limit = text.size() + (round % 3) * 1000;
      Bytes out;
      auto r = inverse_into(m, out, limit);
      bool fine = r.ok() ? out.size() <= limit
                         : (std::string(r.error().message).rfind("record image: ", 0) == 0 ||
                            std::string(r.error().message) == "record envelope: unit length");
      if (!fine) ++bad;
      if (expect) {
        EXPECT_TRUE(fine) << k.name << " round " << round << " " << (r.ok() ? "" : r.error().message);
      }
      if (round % 10 == 0) {
        Bytes env = test::bytes_of("VORLRECS");
        Bytes payload = test::compress(m);
        put_varint(env, 1);
        put_varint(env, text.size());
        put_varint(env, payload.size());
        env.push_back(1);
        env.insert(env.end(), payload.begin(), payload.end());
        auto d = decompress(env);
        if (!d.ok()) {
          const std::string msg = d.error().message;
          bool ok_msg = msg.rfind("record image: ", 0) == 0 || msg.rfind("record envelope: ", 0) == 0;
          if (!ok_msg) ++bad;
          if (expect) {
            EXPECT_TRUE(ok_msg) << msg;
          }
        } else if (d->size() != text.size()) {
          ++bad;
        }
      }
    }
  }
  return bad;
}

TEST(RecordModel, DamagedImagesFailCleanly) {
  EXPECT_EQ(fuzz_images(true), 0);
#ifndef VORL_SANITIZE
  // Again in a child whose memory is capped at 4 GiB.
  test::run_capped([] { EXPECT_EQ(fuzz_images(false), 0); });
#endif
}

}  // namespace
}  // namespace vorl::record::record_model_test
