// The worked examples of FORMAT.md still hold: each input compresses, at its
// level on one thread, to exactly the hex the document shows; the bytes of
// the annotation table beneath it, read in order, are that hex; and the
// stream restores to the input. An example is marked in FORMAT.md by
//   <!-- format-example level=N input=PATH -->
// followed by a fenced block of hex and then by its table, whose first
// column holds the bytes of each row. The record image's column type table
// is checked against the record model.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "record/columns.h"
#include "record/decode.h"
#include "util/testutil.h"
#include "vorl.h"

namespace vorl::format_doc_test {
namespace {

using test::Bytes;

struct DocExample {
  uint32_t level = 0;
  std::string input;  // path below the checkout
  Bytes hex;          // the fenced block
  Bytes table;        // the first column of the table, rows in order
  size_t line = 0;    // of the marker, for messages
};

// Hex pairs separated by blanks; anything else fails the calling test.
Bytes parse_hex(const std::string& text, size_t line) {
  Bytes out;
  std::istringstream in(text);
  std::string pair;
  while (in >> pair) {
    EXPECT_TRUE(pair.size() == 2 && std::isxdigit(uint8_t(pair[0])) && std::isxdigit(uint8_t(pair[1])))
        << "FORMAT.md line " << line << ": \"" << pair << "\" is not a hex byte";
    out.push_back(static_cast<uint8_t>(std::stoul(pair, nullptr, 16)));
  }
  return out;
}

std::vector<DocExample> doc_examples() {
  const std::string path = std::string(VORL_SOURCE_DIR) + "/FORMAT.md";
  std::ifstream f(path);
  EXPECT_TRUE(f) << path;
  std::vector<std::string> lines;
  for (std::string l; std::getline(f, l);) lines.push_back(l);
  const std::regex marker(R"(^<!-- format-example level=(\d+) input=(\S+) -->$)");
  std::vector<DocExample> out;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::smatch m;
    if (!std::regex_match(lines[i], m, marker)) continue;
    DocExample e;
    e.level = static_cast<uint32_t>(std::stoul(m[1]));
    e.input = m[2];
    e.line = i + 1;
    size_t k = i + 1;
    EXPECT_TRUE(k < lines.size() && lines[k] == "```") << "FORMAT.md line " << e.line << ": no hex block";
    for (++k; k < lines.size() && lines[k] != "```"; ++k) {
      Bytes b = parse_hex(lines[k], k + 1);
      e.hex.insert(e.hex.end(), b.begin(), b.end());
    }
    // The table: its first line, the separator, then one row per field.
    while (k < lines.size() && lines[k].rfind("|", 0) != 0) ++k;
    for (k += 2; k < lines.size() && lines[k].rfind("|", 0) == 0; ++k) {
      const size_t end = lines[k].find('|', 1);
      Bytes b = parse_hex(lines[k].substr(1, end - 1), k + 1);
      e.table.insert(e.table.end(), b.begin(), b.end());
    }
    out.push_back(std::move(e));
    i = k;
  }
  return out;
}

TEST(FormatDocExamples, HexIsWhatTheLibraryWritesAndRestores) {
  const std::vector<DocExample> examples = doc_examples();
  // The document promises a byte-token example (level 0) and a coded one
  // (level 3).
  ASSERT_EQ(examples.size(), 2u);
  EXPECT_EQ(examples[0].level, 0u);
  EXPECT_EQ(examples[1].level, 3u);
  for (const DocExample& e : examples) {
    SCOPED_TRACE("FORMAT.md line " + std::to_string(e.line) + ", level " + std::to_string(e.level));
    const Bytes input = test::read_file(std::string(VORL_SOURCE_DIR) + "/" + e.input);
    ASSERT_FALSE(input.empty()) << e.input;
    uint8_t* out = nullptr;
    size_t len = 0;
    ASSERT_EQ(vorl_compress2(input.data(), input.size(), e.level, 0, 1, &out, &len), 0);
    const Bytes written(out, out + len);
    vorl_free(out, len);
    EXPECT_EQ(written, e.hex) << "the library no longer writes the example's hex";
    EXPECT_EQ(e.table, e.hex) << "the annotation's bytes differ from the example's hex";
    Bytes back(input.size() + 1);
    ASSERT_EQ(vorl_decompress(e.hex.data(), e.hex.size(), back.data(), back.size()), int64_t(input.size()));
    back.resize(input.size());
    EXPECT_EQ(back, input);
  }
}

// The record image's column types as FORMAT.md tables them (type byte,
// name, streams taken) are the record model's: every byte it accepts, with
// the streams it takes, and nothing past them.
TEST(FormatDocExamples, ColumnTypeTableIsTheRecordModels) {
  std::ifstream f(std::string(VORL_SOURCE_DIR) + "/FORMAT.md");
  ASSERT_TRUE(f);
  std::vector<std::string> lines;
  for (std::string l; std::getline(f, l);) lines.push_back(l);
  const auto head = std::find(lines.begin(), lines.end(), "| type byte | column type | streams |");
  ASSERT_NE(head, lines.end()) << "FORMAT.md has no column type table";
  const std::regex row(R"(^\| (\d+) \| ([a-z]+) \| (\d+) \|$)");
  const std::pair<const char*, record::ColumnType> names[] = {
      {"raw", record::COL_RAW},      {"integer", record::COL_INTEGER}, {"recency", record::COL_RECENCY},
      {"time", record::COL_TIME},    {"dictionary", record::COL_DICT}, {"decimal", record::COL_DECIMAL}};
  unsigned rows = 0;
  for (auto it = head + 2; it != lines.end() && it->rfind("|", 0) == 0; ++it, ++rows) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(*it, m, row)) << *it;
    const unsigned byte = unsigned(std::stoul(m[1]));
    EXPECT_EQ(byte, rows) << "the rows run in type byte order from 0";
    const auto named = std::find_if(std::begin(names), std::end(names), [&](const auto& n) { return m[2] == n.first; });
    ASSERT_NE(named, std::end(names)) << *it;
    EXPECT_EQ(unsigned(named->second), byte) << *it;
    EXPECT_EQ(record::column_streams(uint8_t(byte)), unsigned(std::stoul(m[3]))) << *it;
  }
  EXPECT_EQ(rows, 6u);
  // The byte after the last row is no type: refused with the message the
  // document gives.
  EXPECT_EQ(record::column_streams(uint8_t(rows)), 0u);
  const std::vector<record::Stream> streams(3);
  size_t next = 0;
  const auto refused = record::Decoded::make(uint8_t(rows), streams, next);
  ASSERT_FALSE(refused.ok());
  EXPECT_STREQ(refused.error().message, "record image: column type");
}

}  // namespace
}  // namespace vorl::format_doc_test
