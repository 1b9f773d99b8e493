// The store on a full file system: a 4 MiB tmpfs mounted for the test in a
// mount namespace of a child process (the test is skipped when the mount is
// refused). A store through a shared mapping into blocks the disk cannot
// give would end the process with SIGBUS, so each case runs in a child and
// the parent reads its exit. Covered: a new store's table, the table's
// growth, failed object and pack writes (no temporary file left behind, the
// fingerprints of the failed put not used after the reopen), and every
// object flushed before the failure reading back once space is freed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>

#include "mmap.h"
#include "vorl-store/tests/store_fixtures.h"
#include "util/capped_child.h"
#include "vorl-store/src/table.h"
#include "vorl.h"

namespace store_full_disk_test {
namespace {

using vorl::test::Bytes;

// The exit code of a child that could not mount its file system.
constexpr int NO_MOUNT = 77;

// Runs the disabled child test `name` in a new process with its tmpfs at
// `dir`; returns the wait status. The mount is taken away afterwards in
// case the child could not make it private.
int run_child(const char* name, const std::string& dir) {
  const int status =
      vorl::test::run_test(std::string("StoreFullDiskChild.DISABLED_") + name, {{"VORL_FULL_DISK_DIR", dir.c_str()}});
  ::umount2(dir.c_str(), MNT_DETACH);
  return status;
}

void expect_child_passes(const char* name) {
  const std::string dir = vorl::test::temp_dir();
  const int status = run_child(name, dir);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (WIFEXITED(status) && WEXITSTATUS(status) == NO_MOUNT)
    GTEST_SKIP() << "a 4 MiB tmpfs could not be mounted (root is needed)";
  ASSERT_FALSE(WIFSIGNALED(status)) << "the child died of signal " << WTERMSIG(status)
                                    << (WTERMSIG(status) == SIGBUS ? " (a store into blocks the full disk lacks)" : "");
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "see the child's failures above";
}

// In the child: a private mount namespace and a 4 MiB tmpfs on the
// directory; the process ends with NO_MOUNT when either is refused.
std::string mount_small_tmpfs() {
  const char* dir = std::getenv("VORL_FULL_DISK_DIR");
  if (!dir) _exit(NO_MOUNT);
  // Without a namespace of its own the mount is still made; the parent
  // takes it away.
  if (::unshare(CLONE_NEWNS) == 0) ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
  if (::mount("tmpfs", dir, "tmpfs", 0, "size=4m") != 0) {
    std::printf("tmpfs mount refused: %s\n", std::strerror(errno));
    _exit(NO_MOUNT);
  }
  return dir;
}

// Fills the file system of `dir` with "{dir}/filler" until `keep` bytes are
// left free.
void fill_until(const std::string& dir, uint64_t keep) {
  struct statvfs sv {};
  ASSERT_EQ(::statvfs(dir.c_str(), &sv), 0);
  const uint64_t avail = uint64_t(sv.f_bavail) * sv.f_frsize;
  ASSERT_GT(avail, keep);
  const int fd = ::open((dir + "/filler").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  ASSERT_GE(fd, 0);
  struct stat st {};
  ::fstat(fd, &st);
  EXPECT_EQ(::fallocate(fd, 0, st.st_size, off_t(avail - keep)), 0) << std::strerror(errno);
  ::close(fd);
}

void remove_filler(const std::string& dir) { ::unlink((dir + "/filler").c_str()); }

// The names in a directory that begin with a dot (the temporary files).
std::vector<std::string> hidden_files(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec))
    if (e.path().filename().string()[0] == '.') out.push_back(e.path().filename().string());
  return out;
}

TEST(StoreFullDisk, NewStoreAndTableGrowth) { expect_child_passes("NewStoreAndTableGrowth"); }

TEST(StoreFullDisk, FailedWritesAndTheReopen) { expect_child_passes("FailedWritesAndTheReopen"); }

TEST(StoreFullDiskChild, DISABLED_NewStoreAndTableGrowth) {
  const std::string disk = mount_small_tmpfs();
  // A new store needs its 786448-byte table: with less free, the open fails
  // (and leaves no temporary table), with fallocate and without it.
  for (const bool fallocate_off : {false, true}) {
    SCOPED_TRACE(fallocate_off ? "zeros written into the holes" : "fallocate");
    vorl::mmap::set_fallocate_off(fallocate_off);
    const std::string dir = disk + "/store";
    fill_until(disk, 400000);
    EXPECT_EQ(vorl_store_open(dir.c_str(), nullptr), nullptr);
    EXPECT_EQ(vorl::test::store_file_size(dir + "/table.tmp"), ~uint64_t(0));
    EXPECT_EQ(vorl::test::store_file_size(dir + "/table"), ~uint64_t(0));
    remove_filler(disk);
    vorl_store_t* s = vorl_store_open(dir.c_str(), nullptr);
    ASSERT_NE(s, nullptr);
    vorl_store_close(s);
    // An existing table opens on a full disk: its blocks are all there.
    fill_until(disk, 0);
    s = vorl_store_open(dir.c_str(), nullptr);
    EXPECT_NE(s, nullptr);
    vorl_store_close(s);
    remove_filler(disk);
    std::filesystem::remove_all(dir);
  }

  // The reservation keeps what the file holds: data, a 64 KiB hole, data.
  // It fails while the disk cannot fill the hole and gives it its blocks
  // once it can, with fallocate and by writing zeros.
  for (const bool fallocate_off : {false, true}) {
    SCOPED_TRACE(fallocate_off ? "zeros written into the holes" : "fallocate");
    vorl::mmap::set_fallocate_off(fallocate_off);
    const std::string path = disk + "/holes";
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    const std::string a(8192, 'a'), b(8192, 'b');
    ASSERT_EQ(::pwrite(fd, a.data(), a.size(), 0), ssize_t(a.size()));
    ASSERT_EQ(::pwrite(fd, b.data(), b.size(), 8192 + 65536), ssize_t(b.size()));
    const uint64_t len = 8192 + 65536 + 8192;
    std::string want = a + std::string(65536, '\0') + b;
    fill_until(disk, 16384);
    auto full = vorl::mmap::reserve_blocks(fd, len);
    ASSERT_FALSE(full.ok());
    EXPECT_EQ(full.error().message, "No space left on device (os error 28)");
    remove_filler(disk);
    ASSERT_TRUE(vorl::mmap::reserve_blocks(fd, len).ok());
    struct stat st {};
    ::fstat(fd, &st);
    EXPECT_GE(uint64_t(st.st_blocks) * 512, len);
    ::close(fd);
    EXPECT_EQ(vorl::test::store_read_text(path), want);
    ::unlink(path.c_str());
  }
  vorl::mmap::set_fallocate_off(false);

  // Growth to 131072 slots needs 1572880 bytes for "table.tmp": without
  // them the insertion fails, the old table stays in use and whole, and no
  // temporary file is left; once space is freed, it grows.
  const std::string path = disk + "/table";
  auto t = vorl_store::Table::open(path);
  ASSERT_TRUE(t.ok()) << t.error().message;
  auto key_of = [](uint64_t i) { return i * 0x9E3779B97F4A7C15ull; };
  for (uint64_t i = 0; i < 32768; ++i) ASSERT_TRUE(t->insert(key_of(i), uint32_t(i)).ok());
  fill_until(disk, 1000000);
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto r = t->insert(key_of(32768), 32768);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "No space left on device (os error 28)");
    EXPECT_EQ(t->capacity(), 65536u);
    EXPECT_EQ(vorl::test::store_file_size(disk + "/table.tmp"), ~uint64_t(0));
  }
  for (uint64_t i = 0; i < 32768; i += 331) EXPECT_EQ(t->lookup(key_of(i)), (std::vector<uint32_t>{uint32_t(i)}));
  remove_filler(disk);
  ASSERT_TRUE(t->insert(key_of(32768), 32768).ok());
  EXPECT_EQ(t->capacity(), 131072u);
  for (uint64_t i = 0; i <= 32768; i += 331) EXPECT_EQ(t->lookup(key_of(i)), (std::vector<uint32_t>{uint32_t(i)}));
}

TEST(StoreFullDiskChild, DISABLED_FailedWritesAndTheReopen) {
  const std::string disk = mount_small_tmpfs();
  const std::string dir = disk + "/store";
  vorl_store_t* s = vorl_store_open(dir.c_str(), nullptr);
  ASSERT_NE(s, nullptr);
  std::map<int64_t, Bytes> flushed;
  std::map<int64_t, Bytes> waiting;
  auto put = [&](const std::string& name, const Bytes& b) {
    const int64_t id = vorl_store_put(s, name.c_str(), b.data(), b.size());
    if (id >= 0) waiting[id] = b;
    return id;
  };
  auto flush = [&] {
    const int32_t r = vorl_store_flush(s);
    if (r == 0) flushed.merge(waiting);
    return r;
  };
  for (int i = 0; i < 6; ++i) ASSERT_GE(put("text " + std::to_string(i), vorl::test::text_bytes(20000, uint64_t(i) + 1)), 0);
  ASSERT_GE(put("large", vorl::test::random_bytes(300000, 1)), 0);
  ASSERT_EQ(flush(), 0);

  // A pack that does not fit: the flush fails, keeps its objects waiting
  // and leaves no temporary file; with space again the same flush works.
  fill_until(disk, 20000);
  ASSERT_GE(put("text 6", vorl::test::random_bytes(60000, 6)), 0);
  EXPECT_EQ(flush(), -2);
  EXPECT_EQ(hidden_files(dir + "/objects"), std::vector<std::string>{});
  remove_filler(disk);
  EXPECT_EQ(flush(), 0);

  // A large object that does not fit: its write fails behind the put, and
  // the store reports it from then on. Its 300 KB, written part way, are
  // not left behind.
  fill_until(disk, 100000);
  const Bytes lost = vorl::test::random_bytes(300000, 2);
  const int64_t lost_id = put("lost", lost);
  ASSERT_GE(lost_id, 0);
  EXPECT_EQ(flush(), -2);
  EXPECT_EQ(hidden_files(dir + "/objects"), std::vector<std::string>{});
  EXPECT_EQ(vorl::test::store_file_size(dir + "/objects/" + std::to_string(lost_id)), ~uint64_t(0));
  vorl_store_close(s);
  remove_filler(disk);

  // The reopened store has everything flushed and hands the lost id out
  // again. The lost put's fingerprints must not make that id, now a packed
  // object, the base of a put of the same bytes.
  s = vorl_store_open(dir.c_str(), nullptr);
  ASSERT_NE(s, nullptr);
  for (const auto& [id, b] : flushed) EXPECT_EQ(vorl::test::store_get(s, id), b) << id;
  EXPECT_EQ(vorl_store_verify(s), 0);
  EXPECT_EQ(vorl_store_count(s), lost_id);
  waiting.clear();
  ASSERT_EQ(put("small in the lost id", vorl::test::bytes_of("small")), lost_id);
  ASSERT_EQ(flush(), 0);
  const int64_t again = put("lost again", lost);
  ASSERT_GE(again, 0);
  ASSERT_EQ(flush(), 0);
  for (const auto& [id, b] : flushed) EXPECT_EQ(vorl::test::store_get(s, id), b) << id;
  EXPECT_EQ(vorl_store_verify(s), 0);
  vorl_store_close(s);
}

}  // namespace
}  // namespace store_full_disk_test
