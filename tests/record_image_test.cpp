// The record image reader: every header and mode check, each from an image
// made for it, the assembly of each mode, the REC_TIMING line, and images
// that ask for far more text than their limit allows.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "lib/dispatch.h"
#include "record/columns.h"
#include "record/decode.h"
#include "record/image.h"
#include "record/model.h"
#include "record/parse.h"
#include "record/varint.h"
#include "util/testutil.h"

namespace vorl::record::record_image_test {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes str_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// An image through write_image.
struct ImageSpec {
  uint8_t mode = 1;
  uint8_t sep = ' ';
  uint64_t columns = 0, records = 0;
  uint8_t trailing = 0;
  Bytes types;
  std::vector<Bytes> streams;
};

Bytes make_image(const ImageSpec& s) {
  Bytes out = write_image(s.mode, s.sep, s.columns, s.records, s.trailing != 0, s.types, s.streams);
  // write_image stores the flag as 0 or 1; keep the byte asked for.
  size_t pos = 10;
  (void)get_varint(out, pos);
  (void)get_varint(out, pos);
  out[pos] = s.trailing;
  return out;
}

Bytes varint_bytes(std::initializer_list<uint64_t> vs) {
  Bytes b;
  for (uint64_t v : vs) put_varint(b, v);
  return b;
}

std::string decode_error(const Bytes& image, uint64_t limit = TEXT_LIMIT) {
  Bytes out{'x'};
  auto r = inverse_into(image, out, limit);
  if (r.ok()) return "ok";
  EXPECT_TRUE(out.empty());
  return r.error().message;
}

std::string restored_text(const Bytes& image) {
  Bytes out;
  auto r = inverse_into(image, out);
  EXPECT_TRUE(r.ok()) << r.error().to_string();
  return std::string(out.begin(), out.end());
}

// The two records "a 1" and "b 2": a dictionary column and an integer column.
ImageSpec two_records(uint8_t trailing) {
  return {1, ' ', 2, 2, trailing, {COL_DICT, COL_INTEGER},
          {Bytes{0, 0}, {}, str_bytes("a\nb\n"), Bytes{0, 1}, varint_bytes({2, 2})}};
}

TEST(RecordImage, HeaderChecks) {
  Bytes twelve = str_bytes("VOVURAR1");
  twelve.insert(twelve.end(), {1, ' ', 0, 0});
  Bytes no_magic = make_image(two_records(0));
  no_magic[7] = '2';
  Bytes long_varint = str_bytes("VOVURAR1");
  long_varint.insert(long_varint.end(), {1, ' ', 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0});
  Bytes cut_varint = str_bytes("VOVURAR1");
  cut_varint.insert(cut_varint.end(), {1, ' ', 0x80, 0x80});
  Bytes few_types = str_bytes("VOVURAR1");
  few_types.insert(few_types.end(), {1, ' ', 3, 0, 0, 1, 1});
  Bytes many_streams = str_bytes("VOVURAR1");
  many_streams.insert(many_streams.end(), {1, ' ', 1, 0, 0, 0, 8});
  Bytes overflow = str_bytes("VOVURAR1");
  overflow.insert(overflow.end(), {1, ' ', 0, 0, 0, 2, 1});
  for (int i = 0; i < 9; ++i) overflow.push_back(0xFF);
  overflow.push_back(0x01);
  overflow.push_back('x');
  Bytes past = str_bytes("VOVURAR1");
  past.insert(past.end(), {1, ' ', 0, 0, 0, 1, 5, 'a'});
  Bytes trailing = make_image(two_records(0));
  trailing.push_back('!');
  ImageSpec past_last = two_records(0);
  past_last.streams.push_back(Bytes(1000, 0));
  ImageSpec mode9 = two_records(0);
  mode9.mode = 9;
  ImageSpec wide = {1, ' ', 65, 0, 0, Bytes(65, COL_RAW), std::vector<Bytes>(67)};
  ImageSpec wide_json = {3, 0, 65, 0, 0, Bytes(65, COL_RAW), std::vector<Bytes>(68)};
  ImageSpec too_many = two_records(0);
  too_many.records = 64 * (make_image(too_many).size() + 16);

  struct Case {
    Bytes image;
    const char* message;
  } cases[] = {
      {str_bytes("VOVURAR"), "record image: magic"},
      {str_bytes("VOVURAR1\x01 "), "record image: magic"},
      {no_magic, "record image: magic"},
      {twelve, "record image: truncated"},
      {long_varint, "record image: varint too long"},
      {cut_varint, "record image: truncated varint"},
      {make_image(wide), "record image: header sizes"},
      {make_image(too_many), "record image: header sizes"},
      {few_types, "record image: truncated types"},
      {many_streams, "record image: stream count"},
      {overflow, "record image: stream length"},
      {past, "record image: truncated stream"},
      {trailing, "record image: trailing bytes"},
      {make_image(past_last), "record image: streams past the last"},
      {make_image(mode9), "record image: mode"},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_error(c.image), c.message) << c.message;
  // Column limits by mode: 65 columns pass the header in mode 3.
  EXPECT_NE(decode_error(make_image(wide_json)), "record image: header sizes");
}

TEST(RecordImage, ModeChecks) {
  const Bytes k0{0};
  ImageSpec cases_spec[] = {
      {1, ' ', 0, 0, 0, {}, {}},
      {1, ' ', 0, 0, 0, {}, {Bytes{}}},
      {1, ' ', 0, 2, 0, {}, {Bytes{0}, {}}},
      {1, ' ', 0, 1, 0, {}, {Bytes{2}, {}}},
      {2, ',', 0, 0, 0, {}, {}},
      {2, ',', 1, 1, 0, {COL_INTEGER}, {Bytes{0, 0}, varint_bytes({2})}},
      {3, 0, 0, 0, 0, {}, {}},
      {3, 0, 0, 0, 0, {}, {Bytes{}}},
      {3, 0, 0, 0, 0, {}, {Bytes{}, Bytes{}}},
      {3, 0, 2, 1, 0, {COL_INTEGER, COL_INTEGER}, {{}, Bytes{0}, varint_bytes({2}), varint_bytes({2}), {}}},
      {3, 0, 1, 2, 0, {COL_INTEGER}, {{}, Bytes{0}, varint_bytes({0}), varint_bytes({2})}},
      {3, 0, 1, 1, 0, {COL_INTEGER}, {{}, Bytes{0, 0}, varint_bytes({0}), varint_bytes({2})}},
      {4, 0, 0, 0, 0, {}, {}},
      {4, 0, 0, 0, 0, {}, {Bytes{}}},
      {4, 0, 0, 0, 0, {}, {Bytes{}, {}}},
      {4, 0, 0, 0, 0, {}, {Bytes{}, {}, {}}},
      {4, 0, 0, 2, 0, {}, {Bytes{0}, {}, str_bytes("t\n"), Bytes{0}}},
      {4, 0, 0, 1, 0, {}, {Bytes{3}, {}, str_bytes("t\n"), Bytes{0}}},
      {4, 0, 2, 1, 0, {COL_RAW, COL_RAW}, {Bytes{0}, {}, Bytes{'t', 0, '\n'}, Bytes{0}, {}, {}}},
      {4, 0, 1, 1, 0, {COL_RAW}, {Bytes{0}, {}, Bytes{'t', 0, '\n'}, Bytes{1}, {}}},
      {4, 0, 1, 1, 0, {COL_RAW}, {Bytes{0}, {}, Bytes{'t', 0, '\n'}, Bytes{}, {}}},
      {1, ' ', 1, 1, 0, {7}, {Bytes{0}, {}, {}}},
      {1, ' ', 1, 1, 0, {COL_DICT}, {Bytes{0}, {}, {}}},
  };
  const char* messages[] = {
      "record image: missing kind",
      "record image: missing raw",
      "record image: kind length",
      "record image: line kind",
      "record image: missing frame",
      "record image: more tuples than records",
      "record image: missing paths",
      "record image: missing frame",
      "record image: missing order",
      "record image: column id",
      "record image: hole count",
      "record image: more holes than values",
      "record image: missing kind",
      "record image: missing raw",
      "record image: missing templates",
      "record image: missing template ids",
      "record image: line kinds",
      "record image: line kinds",
      "record image: template columns",
      "record image: template id",
      "record image: truncated varint",
      "record image: column type",
      "record image: missing stream",
  };
  static_assert(std::size(cases_spec) == std::size(messages));
  for (size_t i = 0; i < std::size(messages); ++i) {
    EXPECT_EQ(decode_error(make_image(cases_spec[i])), messages[i]) << i;
  }
  // Column errors pass through from the image and leave the pool empty.
  Bytes ok_image = make_image(two_records(0));
  EXPECT_EQ(restored_text(ok_image), "a 1\nb 2");
  EXPECT_GT(pooled_tables(), 0u);
  ImageSpec bad_dict = two_records(0);
  bad_dict.streams[3] = Bytes{0, 2};
  EXPECT_EQ(decode_error(make_image(bad_dict)), "record image: dictionary id");
  EXPECT_EQ(pooled_tables(), 0u);
  EXPECT_EQ(restored_text(ok_image), "a 1\nb 2");
}

TEST(RecordImage, AssemblyByMode) {
  ImageSpec with_newline = two_records(7);
  EXPECT_EQ(restored_text(make_image(with_newline)), "a 1\nb 2\n");
  // Kinds all 1: the raw lines alone, the columns without cells; a raw
  // stream used up gives empty lines.
  ImageSpec raw_only = {1, ',', 2, 4, 1, {COL_RAW, COL_INTEGER}, {Bytes{1, 1, 1, 1}, str_bytes("x\ny,z"), {}, {}}};
  EXPECT_EQ(restored_text(make_image(raw_only)), "x\ny,z\n\n\n");
  // Mode 2: a frame without zero bytes restores unchanged, whatever the
  // records count says; otherwise each zero byte is a tuple.
  ImageSpec plain_frame = {2, ',', 1, 5, 0, {COL_INTEGER}, {str_bytes("no tuples here;"), varint_bytes({2, 2, 2, 2, 2})}};
  EXPECT_EQ(restored_text(make_image(plain_frame)), "no tuples here;");
  Bytes frame = str_bytes("INSERT INTO t VALUES ");
  frame.push_back(0);
  frame.push_back(',');
  frame.push_back(0);
  frame.push_back(';');
  ImageSpec tuples = {2, ',', 2, 2, 0, {COL_INTEGER, COL_DICT}, {frame, varint_bytes({2, 2}), str_bytes("'a'\n"), Bytes{0, 0}}};
  EXPECT_EQ(restored_text(make_image(tuples)), "INSERT INTO t VALUES (1,'a'),(2,'a');");
  // Mode 3: holes filled from the columns named by the order stream.
  Bytes jframe = str_bytes("{\"a\":");
  jframe.push_back(0);
  jframe.insert(jframe.end(), {',', '"', 'b', '"', ':', '"', 0, '"', '}'});
  ImageSpec json = {3, 0, 2, 2, 0, {COL_INTEGER, COL_DICT}, {str_bytes("a\nb"), jframe, Bytes{0, 1}, varint_bytes({14}), str_bytes("x\n"), Bytes{0}}};
  EXPECT_EQ(restored_text(make_image(json)), "{\"a\":7,\"b\":\"x\"}");
  // Mode 4: two templates, a raw line between template lines.
  ImageSpec tpl = {4, 0, 3, 3, 1, {COL_INTEGER, COL_INTEGER, COL_DICT},
                 {Bytes{0, 1, 0}, str_bytes("raw line"), Bytes{'G', ' ', 0, ' ', 0, '\n', 'P', 0, '\n'},
                  varint_bytes({0, 1}), varint_bytes({2}), varint_bytes({4}), str_bytes("ab\n"), Bytes{0}}};
  EXPECT_EQ(restored_text(make_image(tpl)), "G 1 2\nraw line\nPab\n");
}

// "1.25ms", "3µs", "12ns", "2s": digits, decimals without trailing zeros, a unit.
bool is_duration(const std::string& t) {
  size_t i = 0;
  while (i < t.size() && isdigit(uint8_t(t[i]))) ++i;
  if (i == 0) return false;
  if (i < t.size() && t[i] == '.') {
    const size_t from = ++i;
    while (i < t.size() && isdigit(uint8_t(t[i]))) ++i;
    if (i == from || t[i - 1] == '0') return false;
  }
  const std::string unit = t.substr(i);
  return unit == "s" || unit == "ms" || unit == "\xC2\xB5s" || unit == "ns";
}

bool is_timing_line(const std::string& line) {
  if (line.rfind("decode ", 0) != 0 || line.empty() || line.back() != '\n') return false;
  const size_t mid = line.find(" assemble ");
  if (mid == std::string::npos) return false;
  return is_duration(line.substr(7, mid - 7)) &&
         is_duration(line.substr(mid + 10, line.size() - mid - 11));
}

TEST(RecordImage, TimingLineInDelimitedImagesOnly) {
  EXPECT_TRUE(is_timing_line("decode 1.25ms assemble 3\xC2\xB5s\n"));
  EXPECT_FALSE(is_timing_line("decode 1.50ms assemble 3ns\n"));
  EXPECT_FALSE(is_timing_line("decode 1ms assemble 3us\n"));
  const Bytes delimited = make_image(two_records(0));
  Bytes frame = str_bytes("x");
  const Bytes tuples = make_image({2, ',', 1, 0, 0, {COL_INTEGER}, {frame, {}}});
  for (const char* value : {"", "1"}) {
    setenv("REC_TIMING", value, 1);
    testing::internal::CaptureStderr();
    (void)restored_text(delimited);
    std::string line = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(is_timing_line(line)) << line;
    testing::internal::CaptureStderr();
    (void)restored_text(tuples);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  }
  unsetenv("REC_TIMING");
  testing::internal::CaptureStderr();
  (void)restored_text(delimited);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// Images of a few MiB that ask for terabytes of text.
std::vector<Bytes> bomb_images() {
  std::vector<Bytes> bombs;
  // A 1 MiB dictionary entry named by a million id bytes.
  {
    Bytes entry(1 << 20, 'e');
    entry.push_back('\n');
    bombs.push_back(make_image({1, ' ', 1, 1 << 20, 0, {COL_DICT}, {Bytes(1 << 20, 0), {}, entry, Bytes(1 << 20, 0)}}));
  }
  // A 1 MiB template used by every one of a million lines.
  {
    Bytes tpl(1 << 20, 't');
    tpl.push_back('\n');
    bombs.push_back(make_image({4, 0, 0, 1 << 20, 0, {}, {Bytes(1 << 20, 0), {}, tpl, Bytes(1 << 20, 0)}}));
  }
  // 4096 empty raw cells on each of a million lines (2^32 + 2^16 cells).
  {
    Bytes tpl(4096, 0);
    tpl.push_back('\n');
    const size_t lines = (1 << 20) + 16;
    ImageSpec s{4, 0, 4096, lines, 0, Bytes(4096, COL_RAW), {Bytes(lines, 0), {}, tpl, Bytes(lines, 0)}};
    s.streams.resize(4 + 4096);
    bombs.push_back(make_image(s));
  }
  // Mode 2: 64 empty raw columns and the most records the header allows.
  {
    ImageSpec s{2, ',', 64, 0, 0, Bytes(64, COL_RAW), {Bytes(1 << 20, 0)}};
    s.streams.resize(65);
    s.records = 64 * (make_image(s).size() + 3);  // the records varint grows by 3 bytes
    bombs.push_back(make_image(s));
  }
  return bombs;
}

TEST(RecordImage, BombsFailAtOnce) {
  const double start = test::cpu_seconds();
  const std::vector<Bytes> bombs = bomb_images();
  for (const Bytes& bomb : bombs) {
    // The first bomb's cells fit 4 GiB one by one; the others are refused
    // by their counts whatever the limit.
    if (&bomb != &bombs[0]) {
      EXPECT_EQ(decode_error(bomb), "record envelope: unit length");
    }
    EXPECT_EQ(decode_error(bomb, 1 << 20), "record envelope: unit length");
    // Through the records envelope, which names the unit's length: a unit
    // whose raw length admits an image this large fails on the text it asks
    // for; one of 4096 bytes admits no image past 2 MiB + 64 KiB.
    const Bytes payload = test::compress(bomb);
    for (const uint64_t raw : {uint64_t(bomb.size() / IMAGE_PER_BYTE), uint64_t(4096)}) {
      Bytes env = test::bytes_of("VORLRECS");
      put_varint(env, 1);
      put_varint(env, raw);
      put_varint(env, payload.size());
      env.push_back(1);
      env.insert(env.end(), payload.begin(), payload.end());
      auto r = decompress(env);
      ASSERT_FALSE(r.ok());
      EXPECT_STREQ(r.error().message,
                   image_bound(raw) >= bomb.size() ? "record envelope: unit length" : "record envelope: image size");
    }
  }
  // Processor time: a loaded machine stretches wall time, not this.
  EXPECT_LT(test::cpu_seconds() - start, 20.0);
}

TEST(RecordImage, LimitIsExact) {
  // "a 1\nb 2" is 7 bytes: a limit of 7 passes, 6 fails.
  const Bytes image = make_image(two_records(0));
  EXPECT_EQ(decode_error(image, 7), "ok");
  EXPECT_EQ(decode_error(image, 6), "record envelope: unit length");
  const Bytes with_newline = make_image(two_records(1));
  EXPECT_EQ(decode_error(with_newline, 8), "ok");
  EXPECT_EQ(decode_error(with_newline, 7), "record envelope: unit length");
}

// Texts made to give the writer's largest images per byte, each in the mode
// that suffers most: the image must stay within image_bound of the text,
// which the records envelope's reader holds every unit to.
TEST(RecordImage, WritersLargestImagesStayWithinTheBound) {
  struct Case {
    const char* name;
    std::string text;
    Detection mode;
  };
  std::vector<Case> cases;
  // Mode 4: 20,000 distinct lines without digits give the later empty lines
  // a 3-byte template id and a kind byte each, for one byte of text.
  {
    std::string t;
    for (int i = 0; i < 20000; ++i) {
      t += char('a' + i % 26);
      t += char('a' + i / 26 % 26);
      t += char('a' + i / 676 % 26);
      t += "\n";
    }
    t += std::string(400000, '\n');
    cases.push_back({"template ids of empty lines", t, {MODE_TEMPLATES, 0, 0}});
  }
  // Mode 1, a recency column: 2,000 long distinct values, then 100 short
  // values in turn, each out of the 64 most recent and named by its id.
  {
    std::string t;
    for (int i = 0; i < 2000; ++i) t += "x," + std::to_string(1000000 + i) + "\n";
    for (int i = 0; i < 200000; ++i) t += "x," + std::string(1, char(33 + i % 100)) + "\n";
    cases.push_back({"recency ids of short cells", t, {MODE_DELIMITED, ',', 2}});
  }
  // Mode 1, a decimal column of scale 9: "0" beside distinct 8-digit values,
  // 9-byte deltas for two bytes of text.
  {
    std::string t = "0.000000001,0\n";
    for (int i = 0; i < 100000; ++i) t += std::to_string(10000000 + i * 7) + ",0\n0,0\n";
    cases.push_back({"decimal deltas of one digit", t, {MODE_DELIMITED, ',', 2}});
  }
  // Mode 3: nested arrays whose key paths grow with their depth.
  {
    std::string t;
    for (int line = 0; line < 200; ++line) {
      t += "{\"k\":";
      for (int d = 0; d < 300; ++d) t += "[";
      for (int v = 0; v < 20; ++v) t += "{\"v" + std::to_string(v) + "\":" + std::to_string(line) + "},";
      t += "0";
      for (int d = 0; d < 300; ++d) t += "]";
      t += "}\n";
    }
    cases.push_back({"deep key paths", t, {MODE_JSON, 0, 0}});
  }
  for (const Case& c : cases) {
    const Bytes text = str_bytes(c.text);
    const std::optional<Bytes> image = transform_as(text, c.mode);
    ASSERT_TRUE(image) << c.name;
    EXPECT_LE(image->size(), image_bound(text.size())) << c.name;
    // With a few columns and short key paths, within the streams' own
    // 13 bytes a byte of text and a small header.
    EXPECT_LE(image->size(), 13 * (text.size() + 1) + 1064) << c.name;
    // Past the text's own length, so that the case tests something.
    EXPECT_GT(image->size(), text.size()) << c.name;
    Bytes back;
    ASSERT_TRUE(inverse_into(*image, back).ok()) << c.name;
    EXPECT_EQ(back, text) << c.name;
    std::printf("  %-32s text %8zu  image %8zu  (%.2f a byte)\n", c.name, text.size(), image->size(),
                double(image->size()) / double(text.size()));
  }
}

}  // namespace
}  // namespace vorl::record::record_image_test
