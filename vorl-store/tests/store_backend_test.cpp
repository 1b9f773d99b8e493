// The local backend: values, replacement, removal and the listing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>

#include "vorl-store/tests/store_fixtures.h"
#include "vorl-store/src/local_backend.h"

namespace store_backend_test {
namespace {

TEST(StoreLocalBackend, Values) {
  const std::string root = vorl::test::temp_dir();
  vorl_store::LocalBackend b(root);
  ASSERT_TRUE(b.write("0", {}).ok());
  auto empty = b.read("0");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(b.len("0"), 0u);
  EXPECT_TRUE(b.exists("0"));

  const vorl::test::Bytes first = vorl::test::bytes_of("first value"), second = vorl::test::bytes_of("2nd");
  ASSERT_TRUE(b.write("7", first).ok());
  ASSERT_TRUE(b.write("7", second).ok());
  EXPECT_EQ(*b.read("7"), second);
  EXPECT_EQ(b.len("7"), 3u);
  // The replacement leaves no temporary file behind.
  EXPECT_EQ(vorl::test::store_file_size(root + "/.7.tmp"), ~uint64_t(0));

  ASSERT_TRUE(b.remove("7").ok());
  EXPECT_FALSE(b.exists("7"));
  EXPECT_FALSE(b.len("7"));
  auto gone = b.read("7");
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().kind, vorl::IoError::Kind::NotFound);
  EXPECT_EQ(b.remove("7").error().kind, vorl::IoError::Kind::NotFound);
  // Keys never leave the root.
  EXPECT_EQ(b.write("../x", first).error().kind, vorl::IoError::Kind::InvalidInput);
  EXPECT_FALSE(b.exists("../" + root.substr(root.rfind('/') + 1) + "/0"));
}

TEST(StoreLocalBackend, ListsRegularFilesByName) {
  const std::string root = vorl::test::temp_dir();
  vorl_store::LocalBackend b(root);
  for (const char* k : {"10", "2", "2.index", "1"}) ASSERT_TRUE(b.write(k, vorl::test::bytes_of(k)).ok());
  mkdir((root + "/sub").c_str(), 0777);
  vorl::test::store_write_text(root + "/bad\xff", "x");
  vorl::test::store_write_text(root + "/.3.tmp", "torn");
  ASSERT_EQ(symlink((root + "/1").c_str(), (root + "/link").c_str()), 0);
  auto l = b.list();
  ASSERT_TRUE(l.ok());
  EXPECT_EQ(*l, (std::vector<std::pair<std::string, uint64_t>>{{"1", 1}, {"10", 2}, {"2", 1}, {"2.index", 7}}));
  vorl_store::LocalBackend missing(root + "/none");
  EXPECT_EQ(missing.list().error().kind, vorl::IoError::Kind::NotFound);
}

// A write killed before its rename leaves ".{key}.tmp"; only such names go,
// and the bytes they held are counted.
TEST(StoreLocalBackend, RemovesTheLeftoversOfItsWrites) {
  const std::string root = vorl::test::temp_dir();
  vorl_store::LocalBackend b(root);
  ASSERT_TRUE(b.write("5", vorl::test::bytes_of("five")).ok());
  struct Case {
    const char* name;
    const char* text;
    bool removed;
  };
  const Case cases[] = {
      {".5.tmp", "object bytes", true},      // an object's write
      {".5.index.tmp", "5\t-\t0", true},   // a sidecar's write
      {".12.tmp", "", true},                // empty: cut before its first byte
      {"5.tmp", "a key of its own", false},  // not hidden: a value under the key "5.tmp"
      {".tmp", "no key", false},
      {"..5.tmp", "a hidden key", false},
      {".5.tmp.x", "other", false},
      {".5.index", "other", false},
  };
  uint64_t leftover_bytes = 0;
  for (const Case& c : cases) {
    vorl::test::store_write_text(root + "/" + c.name, c.text);
    if (c.removed) leftover_bytes += std::strlen(c.text);
  }
  mkdir((root + "/.6.tmp").c_str(), 0777);  // a directory is no file of a write
  EXPECT_EQ(vorl_store::remove_write_leftovers(root), leftover_bytes);
  for (const Case& c : cases) EXPECT_EQ(vorl::test::store_file_size(root + "/" + c.name) == ~uint64_t(0), c.removed) << c.name;
  struct stat st;
  EXPECT_EQ(stat((root + "/.6.tmp").c_str(), &st), 0);
  EXPECT_EQ(*b.read("5"), vorl::test::bytes_of("five"));
  EXPECT_EQ(vorl_store::remove_write_leftovers(root), 0u);
  EXPECT_EQ(vorl_store::remove_write_leftovers(root + "/none"), 0u);
}

}  // namespace
}  // namespace store_backend_test
