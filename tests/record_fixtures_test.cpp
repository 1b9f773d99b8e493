// Real record texts (tests/data/records, written by
// scripts/make-record-fixtures.sh from sqlite3, nginx, curl, util-linux logger
// and dpkg): each comes back byte for byte through the record model alone and
// through the records-aware exports.
#include <gtest/gtest.h>

#include <string>

#include "record/model.h"
#include "util/testutil.h"
#include "vorl.h"

namespace vorl::record::record_fixtures_test {
namespace {

using Bytes = std::vector<uint8_t>;

std::string fixtures_dir() {
  std::string f = __FILE__;
  return f.substr(0, f.rfind('/')) + "/data/records/";
}

struct FixtureCase {
  const char* file;
  int mode;  // the image's mode, 0 when any (or none) will do, -1 for no image
};

const FixtureCase FIXTURE_CASES[] = {
    {"sqlite.sql", 0},   {"sqlite.csv", 1},      {"sqlite.tsv", 0},      {"pg_copy.sql", 0},
    {"mysqldump.sql", 2}, {"nginx.jsonl", 3},    {"nginx.log", -1},      {"syslog3164.log", -1},
    {"syslog5424.log", -1}, {"dpkg.log", 0},      {"combined.log", 4},
};

TEST(RecordFixtures, RoundTripThroughTheModel) {
  int images = 0;
  for (const FixtureCase& c : FIXTURE_CASES) {
    const Bytes text = test::read_file(fixtures_dir() + c.file);
    if (text.empty() && std::string(c.file) == "dpkg.log") continue;  // a machine without it
    ASSERT_FALSE(text.empty()) << c.file;
    EXPECT_LE(text.size(), 65536u) << c.file;
    std::optional<Bytes> image = transform(text);
    if (c.mode < 0) {
      EXPECT_FALSE(image) << c.file;
    }
    if (c.mode > 0) {
      ASSERT_TRUE(image) << c.file;
      EXPECT_EQ((*image)[8], c.mode) << c.file;
    }
    if (!image) continue;
    ++images;
    Bytes back;
    auto r = inverse_into(*image, back, text.size());
    ASSERT_TRUE(r.ok()) << c.file << ": " << r.error().to_string();
    EXPECT_TRUE(back == text) << c.file;
  }
  // The syslog lines begin "<" (their priority) and nginx.log, whose paths,
  // agents and referers are mixed freely, has 177 templates in 474 lines:
  // those stay plain, the other eight take the records form.
  EXPECT_GE(images, 8);
}

TEST(RecordFixtures, RoundTripThroughTheExports) {
#ifdef VORL_SANITIZE
  const uint32_t levels[] = {3};
#else
  const uint32_t levels[] = {0, 3, 6};
#endif
  for (const FixtureCase& c : FIXTURE_CASES) {
    const Bytes text = test::read_file(fixtures_dir() + c.file);
    if (text.empty()) continue;
    for (uint32_t level : levels) {
      uint8_t* packed = nullptr;
      size_t packed_len = 0;
      ASSERT_EQ(vorl_compress2(text.data(), text.size(), level, 1, 1, &packed, &packed_len), 0);
      uint8_t* out = nullptr;
      size_t out_len = 0;
      ASSERT_EQ(vorl_decompress2(packed, packed_len, &out, &out_len), 0) << c.file << " level " << level;
      EXPECT_TRUE(Bytes(out, out + out_len) == text) << c.file << " level " << level;
      vorl_free(out, out_len);
      Bytes dst(text.size() + 1);
      EXPECT_EQ(vorl_decompress_parallel(packed, packed_len, dst.data(), dst.size()), int64_t(text.size()));
      dst.resize(text.size());
      EXPECT_TRUE(dst == text) << c.file << " level " << level;
      vorl_free(packed, packed_len);
    }
  }
}

}  // namespace
}  // namespace vorl::record::record_fixtures_test
