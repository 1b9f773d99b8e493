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

namespace {

using vorl::test::Bytes;

uint64_t crashput_sum(const Bytes& b) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (uint8_t c : b) h = (h ^ c) * 0x100000001b3ull;
  return h ^ b.size();
}

// Version v of family f: 300 KB of text with 5 percent of it rewritten per
// version, so each version starts a family of its own and chains deepen.
Bytes crashput_large(uint64_t f, int v) {
  Bytes b = vorl::test::text_bytes(300000, 1000 + f);
  for (int k = 1; k <= v; ++k) {
    const Bytes fresh = vorl::test::text_bytes(16384, f * 100 + uint64_t(k));
    std::memcpy(b.data() + (size_t(k) * 65537) % (b.size() - fresh.size()), fresh.data(), fresh.size());
  }
  return b;
}

std::atomic<int> CRASHPUT_STEPS{0};
int CRASHPUT_KILL_AT = 0;

void crashput_hook(vorl_store::Step) {
  if (CRASHPUT_STEPS.fetch_add(1) + 1 == CRASHPUT_KILL_AT) raise(SIGKILL);
}

pid_t crashput_spawn(const std::string& dir, int kill_at, int seed,
                     const char* child = "StorePutCrashChild.DISABLED_Workload") {
  const std::string at = std::to_string(kill_at), s = std::to_string(seed);
  return vorl::test::spawn_test(
      child, {{"VORL_STORE_TEST_DIR", dir.c_str()}, {"VORL_STORE_KILL_AT", at.c_str()}, {"VORL_STORE_SEED", s.c_str()}});
}

void crashput_check(const std::string& dir) {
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
    EXPECT_EQ(crashput_sum(*got), sum) << id;
  }
  const auto verified = s->verify();
  for (const auto& [id, message] : verified.second) ADD_FAILURE() << id << ": " << message;
  auto id = s->put_bytes("after", crashput_large(99, 1));
  ASSERT_TRUE(id.ok()) << id.error().message;
  ASSERT_TRUE(s->flush().ok());
  EXPECT_EQ(crashput_sum(s->get(*id).value()), crashput_sum(crashput_large(99, 1)));
}

#ifdef VORL_SANITIZE
constexpr int CRASHPUT_STRIDE = 23, CRASHPUT_LAST = 70, CRASHPUT_RANDOM = 2;
#else
constexpr int CRASHPUT_STRIDE = 11, CRASHPUT_LAST = 120, CRASHPUT_RANDOM = 3;
#endif

TEST(StorePutCrash, KilledAtDurableSteps) {
  for (int n = 1; n <= CRASHPUT_LAST; n += CRASHPUT_STRIDE) {
    const std::string dir = vorl::test::temp_dir();
    int status = 0;
    waitpid(crashput_spawn(dir, n, 1), &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << "step " << n;
    crashput_check(dir);
    if (HasFailure()) return;
  }
}

TEST(StorePutCrash, KilledAtRandomMoments) {
  const std::string dir = vorl::test::temp_dir();
  std::mt19937 rng(777);
  for (int round = 0; round < CRASHPUT_RANDOM; ++round) {
    const pid_t pid = crashput_spawn(dir, 0, round + 2);
    usleep(useconds_t(rng() % 1500000));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    crashput_check(dir);
    if (HasFailure()) return;
  }
}

// A put killed in the middle of an atomic replace: the large object's bytes
// are renamed into place, its sidecar text is written to ".4.index.tmp" and
// synced, and the process dies before the rename. The reopened store has
// removed the leftover, reads back every flushed object, has lost only the
// unfinished put's id, and takes new puts.
std::atomic<bool> CRASHPUT_ARMED{false};
std::atomic<int> CRASHPUT_RENAMES{0};

void crashput_sidecar_hook(vorl_store::Step step) {
  if (CRASHPUT_ARMED.load() && step == vorl_store::Step::Rename && CRASHPUT_RENAMES.fetch_add(1) + 1 == 2)
    raise(SIGKILL);
}

TEST(StorePutCrash, KilledBeforeASidecarRename) {
  const std::string dir = vorl::test::temp_dir();
  int status = 0;
  waitpid(crashput_spawn(dir, 0, 5, "StorePutCrashChild.DISABLED_SidecarCut"), &status, 0);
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
  crashput_check(dir);  // every flushed object reads back, verify is clean, a new put works
}

TEST(StorePutCrashChild, DISABLED_SidecarCut) {
  const char* dir = std::getenv("VORL_STORE_TEST_DIR");
  ASSERT_TRUE(dir);
  vorl_store::set_step_hook(crashput_sidecar_hook);
  auto s = vorl::test::store_open_counted(dir, nullptr);
  ASSERT_TRUE(s);
  std::ofstream log(std::string(dir) + "/log", std::ios::app);
  std::vector<std::pair<uint32_t, uint64_t>> put;
  for (uint64_t k = 0; k < 3; ++k) {
    const Bytes b = vorl::test::text_bytes(2000 + 1000 * k, 40 + k);
    auto id = s->put_bytes("small " + std::to_string(k), b);
    ASSERT_TRUE(id.ok()) << id.error().message;
    put.emplace_back(*id, crashput_sum(b));
  }
  ASSERT_TRUE(s->flush().ok());  // the pack is id 3
  for (const auto& [id, sum] : put) log << "P " << id << ' ' << sum << '\n';
  log << std::flush;
  CRASHPUT_ARMED.store(true);
  const Bytes large = crashput_large(7, 0);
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
  CRASHPUT_KILL_AT = std::atoi(kill_at);
  vorl_store::set_step_hook(crashput_hook);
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
      const Bytes b = crashput_large(family, version++);
      auto id = s->put_bytes("large", b);
      ASSERT_TRUE(id.ok()) << id.error().message;
      unlogged.emplace_back(*id, crashput_sum(b));
    } else if (op < 6) {
      const Bytes b = vorl::test::text_bytes(1000 + rng() % 60000, rng());
      auto id = s->put_bytes("small", b);
      ASSERT_TRUE(id.ok()) << id.error().message;
      unlogged.emplace_back(*id, crashput_sum(b));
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
