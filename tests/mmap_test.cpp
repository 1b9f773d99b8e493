// The shared file mapping and the huge page hint.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "mmap.h"
#include "util/testutil.h"

namespace vorl::mmap_test {
namespace {

// Shared by all the cases, so the loop empties it before each call; ranges left from an earlier
// case would fail the comparison.
std::vector<std::pair<void*, size_t>> ADVISED;
void record_advice(void* start, size_t len) { ADVISED.emplace_back(start, len); }

TEST(HugeHintTest, AdvisesWholeHugePagesOnly) {
  constexpr size_t PAGE = 2097152;
  // Aligned to PAGE so that each case's offset is also its distance from a huge page boundary. The
  // case reaching furthest ends at 3 * PAGE + 1, inside the four pages.
  auto* region = static_cast<uint8_t*>(std::aligned_alloc(PAGE, 4 * PAGE));
  ASSERT_NE(region, nullptr);
  mmap::set_advise_hook(record_advice);
  struct Case {
    size_t offset, len;
    std::vector<std::pair<size_t, size_t>> advised;  // (offset from region, length)
  } cases[] = {
      {0, 4194303, {}},                   // under 4 MiB: nothing
      {1, 4194303, {}},
      {1, 4194304, {{PAGE, PAGE}}},       // 1 past a boundary: only the one whole page
      {0, 4194304, {{0, 2 * PAGE}}},
      {PAGE - 1, 4194304 + 2, {{PAGE, 2 * PAGE}}},
      {1, 3 * PAGE, {{PAGE, 2 * PAGE}}},
  };
  for (const auto& c : cases) {
    ADVISED.clear();
    // For offset PAGE - 1 and length 4194306 the range ends at 3 * PAGE + 1; both ends round
    // inward, leaving PAGE to 3 * PAGE.
    mmap::huge_hint(region + c.offset, c.len);
    std::vector<std::pair<void*, size_t>> want;
    for (auto [o, l] : c.advised) want.emplace_back(region + o, l);
    EXPECT_EQ(ADVISED, want) << c.offset << " " << c.len;
  }
  mmap::set_advise_hook(nullptr);
  std::free(region);
}

class MappingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test::temp_dir();
    path_ = dir_ + "/table";
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd_, 0);
    std::vector<uint8_t> init(4096);
    for (size_t i = 0; i < init.size(); ++i) init[i] = uint8_t(i * 7);
    // The file must have all 4096 bytes before a test maps it, as touching a mapped page wholly
    // past the end of a file raises SIGBUS.
    ASSERT_EQ(::write(fd_, init.data(), init.size()), 4096);
  }
  void TearDown() override {
    if (fd_ >= 0) ::close(fd_);
    ::unlink(path_.c_str());
    ::rmdir(dir_.c_str());
  }
  std::string dir_, path_;
  int fd_ = -1;
};

TEST_F(MappingTest, WritesReachTheFile) {
  auto m = Mapping::read_write(fd_, 4096);
  ASSERT_TRUE(m.ok()) << m.error().message;
  ::close(fd_);  // the mapping outlives the descriptor
  // Keeps TearDown from closing the same number twice.
  fd_ = -1;
  EXPECT_EQ(m->len(), 4096u);
  // SetUp stored 100 * 7 = 700, which wraps to 188 in a byte, so this shows the mapping starts
  // with the file's contents.
  EXPECT_EQ(m->data()[100], uint8_t(700));
  m->data()[4095] = 0x5A;
  m->data()[16] = 0xC3;
  EXPECT_EQ(m->sync(), 0);
  test::Bytes file = test::read_file(path_);
  ASSERT_EQ(file.size(), 4096u);
  EXPECT_EQ(file[4095], 0x5A);
  EXPECT_EQ(file[16], 0xC3);

  // Ownership moves; the moved-from value releases nothing.
  Mapping moved = std::move(*m);
  EXPECT_EQ(m->len(), 0u);
  EXPECT_EQ(moved.data()[16], 0xC3);
}

TEST_F(MappingTest, FailuresAreMmapFailed) {
  // Each pair has one bad argument: a zero length on an open file, then a usable length on
  // descriptor -1.
  for (auto [fd, len] : {std::pair<int, size_t>{fd_, 0}, {-1, 4096}}) {
    auto m = Mapping::read_write(fd, len);
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().kind, IoError::Kind::Other);
    EXPECT_EQ(m.error().message, "mmap failed");
  }
}

}  // namespace
}  // namespace vorl::mmap_test
