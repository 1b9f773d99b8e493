// Kill tests of the whole store: a child process runs a seeded workload of
// small and large puts, flushes, deletes, rebases, chains deep enough for
// head recompression, and compacts. It logs each object's id and checksum
// once a flush has returned, and each delete before it starts. It is killed
// at random moments and at each durable step; after every kill the store
// opens, every logged object not being deleted reads back, verify finds no
// fault, and new puts work.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "vorl-store/tests/store_fixtures.h"
#include "util/capped_child.h"
#include "test_hooks.h"

namespace store_put_crash_test {
namespace {

using vorl::test::Bytes;

uint64_t checksum(const Bytes& b) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (uint8_t c : b) h = (h ^ c) * 0x100000001b3ull;
  return h ^ b.size();
}

// Version v of family f: 300 KB of text with 5 percent of it rewritten per
// version, so each version starts a family of its own and chains deepen.
Bytes family_version(uint64_t f, int v) {
  Bytes b = vorl::test::text_bytes(300000, 1000 + f);
  for (int k = 1; k <= v; ++k) {
    const Bytes fresh = vorl::test::text_bytes(16384, f * 100 + uint64_t(k));
    std::memcpy(b.data() + (size_t(k) * 65537) % (b.size() - fresh.size()), fresh.data(), fresh.size());
  }
  return b;
}

std::atomic<int> STEPS{0};
int KILL_AT = 0;

void kill_at_step(vorl_store::Step) {
  if (STEPS.fetch_add(1) + 1 == KILL_AT) raise(SIGKILL);
}

pid_t spawn_child(const std::string& dir, int kill_at, int seed,
                     const char* child = "StorePutCrashChild.DISABLED_Workload") {
  const std::string at = std::to_string(kill_at), s = std::to_string(seed);
  return vorl::test::spawn_test(
      child, {{"VORL_STORE_TEST_DIR", dir.c_str()}, {"VORL_STORE_KILL_AT", at.c_str()}, {"VORL_STORE_SEED", s.c_str()}});
}

void check_store(const std::string& dir) {
  std::map<uint32_t, uint64_t> logged;
  std::set<uint32_t> deleting;
  std::istringstream log(vorl::test::store_read_text(dir + "/log"));
  for (std::string kind; log >> kind;) {
    uint32_t id;
    log >> id;
    if (kind == "D") {
      deleting.insert(id);
    } else {
      uint64_t sum;
      log >> sum;
      logged[id] = sum;
    }
  }
  auto s = vorl::test::store_open_counted(dir, nullptr);
  ASSERT_TRUE(s);
  for (const auto& [id, sum] : logged) {
    if (deleting.count(id)) continue;
    auto got = s->get(id);
    ASSERT_TRUE(got.ok()) << id << ": " << got.error().message;
    EXPECT_EQ(checksum(*got), sum) << id;
  }
  const auto verified = s->verify();
  for (const auto& [id, message] : verified.second) ADD_FAILURE() << id << ": " << message;
  auto id = s->put_bytes("after", family_version(99, 1));
  ASSERT_TRUE(id.ok()) << id.error().message;
  ASSERT_TRUE(s->flush().ok());
  EXPECT_EQ(checksum(s->get(*id).value()), checksum(family_version(99, 1)));
}

#ifdef VORL_SANITIZE
constexpr int KILL_STRIDE = 23, LAST_STEP = 70, RANDOM_ROUNDS = 2;
#else
constexpr int KILL_STRIDE = 11, LAST_STEP = 120, RANDOM_ROUNDS = 3;
#endif

TEST(StorePutCrash, KilledAtDurableSteps) {
  for (int n = 1; n <= LAST_STEP; n += KILL_STRIDE) {
    const std::string dir = vorl::test::temp_dir();
    int status = 0;
    waitpid(spawn_child(dir, n, 1), &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << "step " << n;
    check_store(dir);
    if (HasFailure()) return;
  }
}

TEST(StorePutCrash, KilledAtRandomMoments) {
  const std::string dir = vorl::test::temp_dir();
  std::mt19937 rng(777);
  for (int round = 0; round < RANDOM_ROUNDS; ++round) {
    const pid_t pid = spawn_child(dir, 0, round + 2);
    usleep(useconds_t(rng() % 1500000));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    check_store(dir);
    if (HasFailure()) return;
  }
}

// A put killed in the middle of an atomic replace: the large object's bytes
// are renamed into place, its sidecar text is written to ".4.index.tmp" and
// synced, and the process dies before the rename. The reopened store has
// removed the leftover, reads back every flushed object, has lost only the
// unfinished put's id, and takes new puts.
std::atomic<bool> SIDECAR_ARMED{false};
std::atomic<int> RENAMES{0};

void kill_at_sidecar_rename(vorl_store::Step step) {
  if (SIDECAR_ARMED.load() && step == vorl_store::Step::Rename && RENAMES.fetch_add(1) + 1 == 2)
    raise(SIGKILL);
}

TEST(StorePutCrash, KilledBeforeASidecarRename) {
  const std::string dir = vorl::test::temp_dir();
  int status = 0;
  waitpid(spawn_child(dir, 0, 5, "StorePutCrashChild.DISABLED_SidecarCut"), &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  const std::string leftover = dir + "/objects/.4.index.tmp";
  const std::string sidecar = vorl::test::store_read_text(leftover);
  EXPECT_EQ(sidecar.substr(0, 4), "4\t-\t");
  EXPECT_NE(vorl::test::store_file_size(dir + "/objects/4"), ~uint64_t(0));  // the object's own rename was done

  {
    auto s = vorl::test::store_open_counted(dir, nullptr);
    ASSERT_TRUE(s);
    EXPECT_EQ(vorl::test::store_file_size(leftover), ~uint64_t(0));
    // No line names the cut put's id: it is handed out again.
    EXPECT_EQ(s->entries.size(), 4u);
  }
  check_store(dir);  // every flushed object reads back, verify is clean, a new put works
}

TEST(StorePutCrashChild, DISABLED_SidecarCut) {
  const char* dir = std::getenv("VORL_STORE_TEST_DIR");
  ASSERT_TRUE(dir);
  vorl_store::set_step_hook(kill_at_sidecar_rename);
  auto s = vorl::test::store_open_counted(dir, nullptr);
  ASSERT_TRUE(s);
  std::ofstream log(std::string(dir) + "/log", std::ios::app);
  std::vector<std::pair<uint32_t, uint64_t>> put;
  for (uint64_t k = 0; k < 3; ++k) {
    const Bytes b = vorl::test::text_bytes(2000 + 1000 * k, 40 + k);
    auto id = s->put_bytes("small " + std::to_string(k), b);
    ASSERT_TRUE(id.ok()) << id.error().message;
    put.emplace_back(*id, checksum(b));
  }
  ASSERT_TRUE(s->flush().ok());  // the pack is id 3
  for (const auto& [id, sum] : put) log << "P " << id << ' ' << sum << '\n';
  log << std::flush;
  SIDECAR_ARMED.store(true);
  const Bytes large = family_version(7, 0);
  auto id = s->put_bytes("large", large);
  ASSERT_TRUE(id.ok()) << id.error().message;
  ASSERT_EQ(*id, 4u);
  (void)s->flush();
  ADD_FAILURE() << "not killed";
}

TEST(StorePutCrashChild, DISABLED_Workload) {
  const char* dir = std::getenv("VORL_STORE_TEST_DIR");
  const char* kill_at = std::getenv("VORL_STORE_KILL_AT");
  const char* seed = std::getenv("VORL_STORE_SEED");
  ASSERT_TRUE(dir && kill_at && seed);
  KILL_AT = std::atoi(kill_at);
  vorl_store::set_step_hook(kill_at_step);
  auto s = vorl::test::store_open_counted(dir, nullptr);
  ASSERT_TRUE(s);
  std::ofstream log(std::string(dir) + "/log", std::ios::app);
  std::mt19937 rng(uint32_t(std::atoi(seed)));
  std::vector<std::pair<uint32_t, uint64_t>> unlogged;
  std::vector<uint32_t> durable;
  const uint64_t family = rng() % 1000;
  int version = 0;
  for (int k = 0; k < 30; ++k) {
    const uint32_t op = rng() % 10;
    if (op < 4) {
      // The next version of this run's family: deltas, deepening chains.
      const Bytes b = family_version(family, version++);
      auto id = s->put_bytes("large", b);
      ASSERT_TRUE(id.ok()) << id.error().message;
      unlogged.emplace_back(*id, checksum(b));
    } else if (op < 6) {
      const Bytes b = vorl::test::text_bytes(1000 + rng() % 60000, rng());
      auto id = s->put_bytes("small", b);
      ASSERT_TRUE(id.ok()) << id.error().message;
      unlogged.emplace_back(*id, checksum(b));
    } else if (op < 8) {
      ASSERT_TRUE(s->flush().ok());
      for (const auto& [id, sum] : unlogged) {
        log << "P " << id << ' ' << sum << '\n';
        durable.push_back(id);
      }
      log << std::flush;
      unlogged.clear();
    } else if (op == 8 && !durable.empty()) {
      const uint32_t id = durable[rng() % durable.size()];
      log << "D " << id << '\n' << std::flush;
      ASSERT_TRUE(s->del(id).ok());
    } else if (!durable.empty()) {
      if (rng() % 2)
        ASSERT_TRUE(s->rebase(durable[rng() % durable.size()]).ok());
      else
        ASSERT_TRUE(s->compact().ok());
    }
  }
  ASSERT_TRUE(s->flush().ok());
}

}  // namespace
}  // namespace store_put_crash_test
