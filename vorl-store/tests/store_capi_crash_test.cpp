// Crash test of the whole store through its C interface: a child process
// runs a seeded workload of small and large puts (versions of one object, so
// that chains form), flushes, deletes, rebases and compacts, logging each
// object's id, length and checksum once a flush has returned 0, and each
// delete before it starts. The parent kills it with SIGKILL at every durable
// step and at random moments. After each kill the store opens, every logged
// object not being deleted reads back, verify finds nothing, and new puts
// work.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "util/capped_child.h"
#include "util/testutil.h"
#include "vorl-store/src/fs.h"
#include "vorl.h"
#include "test_hooks.h"

namespace store_capi_crash_test {
namespace {

using vorl::test::Bytes;

std::atomic<int> STEPS{0};
int KILL_AT = 0;

void kill_at_step(vorl_store::Step) {
  if (STEPS.fetch_add(1) + 1 == KILL_AT) raise(SIGKILL);
}

std::string length_and_crc(const uint8_t* p, size_t n) {
  return std::to_string(n) + " " + std::to_string(crc32(0, p, uInt(n)));
}

// What the log says: the confirmed objects (id -> "length crc") and the ids
// whose delete has begun.
struct Log {
  std::map<uint32_t, std::string> objects;
  std::set<uint32_t> deleting;
};

Log read_log(const std::string& dir) {
  Log log;
  std::ifstream f(dir + "/log");
  for (std::string l; std::getline(f, l);) {
    std::istringstream in(l);
    std::string kind;
    uint32_t id = 0;
    if (!(in >> kind >> id)) continue;
    if (kind == "D") {
      log.deleting.insert(id);
    } else if (kind == "P") {
      std::string len, crc;
      if (in >> len >> crc) log.objects[id] = len + " " + crc;
    }
  }
  return log;
}

pid_t spawn_child(const std::string& dir, int kill_at, int seed) {
  const std::string at = std::to_string(kill_at), s = std::to_string(seed);
  return vorl::test::spawn_test(
      "StoreCapiCrashChild.DISABLED_Workload",
      {{"VORL_STORE_TEST_DIR", dir.c_str()}, {"VORL_STORE_KILL_AT", at.c_str()}, {"VORL_STORE_SEED", s.c_str()}});
}

// Opens the store a killed child left and checks it.
void check_store(const std::string& dir) {
  vorl_store_t* s = vorl_store_open(dir.c_str(), nullptr);
  ASSERT_NE(s, nullptr) << "the store does not open after the kill";
  const Log log = read_log(dir);
  for (const auto& [id, sum] : log.objects) {
    if (log.deleting.count(id)) continue;
    uint8_t* out = nullptr;
    size_t len = 0;
    ASSERT_EQ(vorl_store_get(s, id, &out, &len), 0) << "object " << id;
    EXPECT_EQ(length_and_crc(out, len), sum) << "object " << id;
    vorl_free(out, len);
  }
  EXPECT_EQ(vorl_store_verify(s), 0);
  const Bytes fresh = vorl::test::text_bytes(5000, 99);
  const int64_t id = vorl_store_put(s, "after the kill", fresh.data(), fresh.size());
  ASSERT_GE(id, 0);
  ASSERT_EQ(vorl_store_flush(s), 0);
  uint8_t* out = nullptr;
  size_t len = 0;
  ASSERT_EQ(vorl_store_get(s, uint32_t(id), &out, &len), 0);
  EXPECT_TRUE(Bytes(out, out + len) == fresh);
  vorl_free(out, len);
  // The checking put stays out of the child's log; the child may delete or
  // rebase only what it logged.
  vorl_store_close(s);
}

// A store directory for one kill sequence, removed afterwards. A kill loses
// nothing that the page cache holds, so the directory lives in memory when
// the machine has /dev/shm: the store's many syncs then cost nothing.
class CrashDir {
 public:
  CrashDir() {
    char shm[] = "/dev/shm/vorl-crash-XXXXXX";
    path = ::mkdtemp(shm) ? std::string(shm) : vorl::test::temp_dir();
  }
  ~CrashDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  CrashDir(const CrashDir&) = delete;
  CrashDir& operator=(const CrashDir&) = delete;
  std::string path;
};

#ifdef VORL_SANITIZE
constexpr int STRIDE = 9, RANDOM_ROUNDS = 3;
#else
constexpr int STRIDE = 1, RANDOM_ROUNDS = 8;
#endif

TEST(StoreCapiCrash, KilledAtEveryDurableStep) {
  int completed = 0;
  // One workload, cut at its first, second, ... durable step until it runs
  // to its end.
  for (int n = 1; n < 1000 && completed == 0; n += STRIDE) {
    CrashDir scope;
    const std::string& dir = scope.path;
    int status = 0;
    waitpid(spawn_child(dir, n, 7), &status, 0);
    if (WIFEXITED(status)) {
      // The workload ended before its n-th durable step: every step was cut.
      ASSERT_EQ(WEXITSTATUS(status), 0) << "step " << n;
      completed = n;
    } else {
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "step " << n;
    }
    check_store(dir);
    if (::testing::Test::HasFatalFailure()) return;
  }
  EXPECT_GT(completed, 20) << "the workload makes too few durable steps";
}

TEST(StoreCapiCrash, KilledAtRandomMoments) {
  CrashDir scope;
  const std::string& dir = scope.path;
  // A whole run first: it leaves objects behind, and its length spreads the
  // kills over the runs that follow.
  const auto start = std::chrono::steady_clock::now();
  int status = 0;
  waitpid(spawn_child(dir, 0, 999), &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const auto run_us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  const uint64_t span = uint64_t(run_us.count()) + 1;
  ASSERT_FALSE(read_log(dir).objects.empty());
  std::mt19937_64 rng(20261215);
  for (int round = 0; round < RANDOM_ROUNDS; ++round) {
    const pid_t pid = spawn_child(dir, 0, 1000 + round);
    usleep(useconds_t(rng() % span));
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    check_store(dir);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// Appends one line to the log with one write, so a kill never tears it.
void append_log(int fd, const std::string& line) {
  ASSERT_EQ(::write(fd, line.data(), line.size()), ssize_t(line.size()));
}

TEST(StoreCapiCrashChild, DISABLED_Workload) {
  const char* dir = std::getenv("VORL_STORE_TEST_DIR");
  const char* kill_at = std::getenv("VORL_STORE_KILL_AT");
  const char* seed = std::getenv("VORL_STORE_SEED");
  ASSERT_TRUE(dir && kill_at && seed);
  KILL_AT = std::atoi(kill_at);
  vorl_store::set_step_hook(kill_at_step);
  std::mt19937 rng(uint32_t(std::atoi(seed)));
  const Log earlier = read_log(dir);
  std::vector<uint32_t> live;
  for (const auto& [id, sum] : earlier.objects)
    if (!earlier.deleting.count(id)) live.push_back(id);

  vorl_store_t* s = vorl_store_open(dir, nullptr);
  ASSERT_NE(s, nullptr);
  const int log = ::open((std::string(dir) + "/log").c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
  ASSERT_GE(log, 0);
  // Versions of one large object, each a few edits away from the last.
  Bytes version = vorl::test::text_bytes(320000, 5);
  std::vector<std::pair<uint32_t, std::string>> unconfirmed;
  // Every kind of step in a fixed order, sizes and targets drawn from the
  // seed: S small put, L large put, F flush, D delete, R rebase, C compact.
  const std::string ops = "SLSFLLDSRLFCLSLFDRC";
  for (size_t op = 0; op < ops.size(); ++op) {
    const char r = ops[op];
    if (r == 'S') {
      const Bytes small = vorl::test::random_bytes(rng() % 40000, rng());
      const int64_t id = vorl_store_put(s, ("small " + std::to_string(op)).c_str(), small.data(), small.size());
      ASSERT_GE(id, 0);
      unconfirmed.emplace_back(uint32_t(id), length_and_crc(small.data(), small.size()));
    } else if (r == 'L') {
      for (int k = 0; k < 20; ++k) version[rng() % version.size()] = uint8_t(rng());
      const size_t len = 262144 + rng() % (version.size() - 262144);
      const int64_t id = vorl_store_put(s, "large", version.data(), len);
      ASSERT_GE(id, 0);
      unconfirmed.emplace_back(uint32_t(id), length_and_crc(version.data(), len));
    } else if (r == 'F') {
      ASSERT_EQ(vorl_store_flush(s), 0);
      std::string lines;
      for (const auto& [id, sum] : unconfirmed) {
        lines += "P " + std::to_string(id) + " " + sum + "\n";
        live.push_back(id);
      }
      append_log(log, lines);
      unconfirmed.clear();
    } else if (r == 'D' && !live.empty()) {
      const size_t k = rng() % live.size();
      const uint32_t id = live[k];
      live.erase(live.begin() + ptrdiff_t(k));
      append_log(log, "D " + std::to_string(id) + "\n");
      ASSERT_EQ(vorl_store_delete(s, id), 0);
    } else if (r == 'R' && !live.empty()) {
      ASSERT_EQ(vorl_store_rebase(s, live[rng() % live.size()]), 0);
    } else if (r == 'C') {
      ASSERT_GE(vorl_store_compact(s), 0);
    }
  }
  ASSERT_EQ(vorl_store_flush(s), 0);
  std::string lines;
  for (const auto& [id, sum] : unconfirmed) lines += "P " + std::to_string(id) + " " + sum + "\n";
  append_log(log, lines);
  ::close(log);
  vorl_store_close(s);
}

}  // namespace
}  // namespace store_capi_crash_test
