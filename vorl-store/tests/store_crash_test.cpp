// Kill tests: a child process writes objects through the writer thread and
// grows the fingerprint table; it is killed at random moments and at each
// durable step (the n-th write, rename or index append). After every kill
// the store opens, every object the child saw confirmed reads back byte for
// byte, the next id lies above every id that a line names, and no
// temporary file of a cut-off write is left.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <random>
#include <set>
#include <sstream>

#include "vorl-store/tests/store_fixtures.h"
#include "util/capped_child.h"
#include "x86_compress.h"
#include "test_hooks.h"

namespace store_crash_test {
namespace {

using vorl::test::Bytes;

Bytes object_bytes(uint32_t id) { return vorl::test::random_bytes(3000 + (id * 131) % 2000, id + 1); }

std::atomic<int> STEPS{0};
int KILL_AT = 0;

void kill_at_step(vorl_store::Step) {
  if (STEPS.fetch_add(1) + 1 == KILL_AT) raise(SIGKILL);
}

pid_t spawn_child(const std::string& dir, int kill_at) {
  const std::string at = std::to_string(kill_at);
  return vorl::test::spawn_test("StoreCrashChild.DISABLED_Writes",
                                {{"VORL_STORE_TEST_DIR", dir.c_str()}, {"VORL_STORE_KILL_AT", at.c_str()}});
}

// The temporary files of writes in the store directory: "objects/.{key}.tmp"
// and "table.tmp".
std::set<std::string> temporaries(const std::string& dir) {
  std::set<std::string> out;
  if (DIR* d = ::opendir((dir + "/objects").c_str())) {
    while (struct dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name.size() > 5 && name[0] == '.' && name.ends_with(".tmp")) out.insert("objects/" + name);
    }
    ::closedir(d);
  }
  if (vorl::test::store_file_size(dir + "/table.tmp") != ~uint64_t(0)) out.insert("table.tmp");
  return out;
}

// Opens the store the child left and checks what it confirmed.
void check_store(const std::string& dir) {
  auto s = vorl::test::store_open_counted(dir, nullptr);
  ASSERT_TRUE(s);
  EXPECT_EQ(temporaries(dir), std::set<std::string>{});
  uint64_t named = 0;  // one past the largest id of any line
  std::istringstream lines(vorl::test::store_read_text(dir + "/index"));
  for (std::string l; std::getline(lines, l);) {
    std::string first = l.rfind("D\t", 0) == 0 ? l.substr(2) : l.substr(0, l.find('\t'));
    named = std::max<uint64_t>(named, std::stoull(first) + 1);
  }
  EXPECT_GE(s->entries.size(), named);
  std::istringstream confirmed(vorl::test::store_read_text(dir + "/confirmed"));
  for (uint32_t id; confirmed >> id;) {
    ASSERT_LT(id, s->entries.size());
    auto got = s->get(id);
    ASSERT_TRUE(got.ok()) << id << ": " << got.error().message;
    EXPECT_EQ(*got, object_bytes(id)) << id;
  }
}

#ifdef VORL_SANITIZE
constexpr int RANDOM_KILLS = 3, STEP_STRIDE = 4;
#else
constexpr int RANDOM_KILLS = 8, STEP_STRIDE = 1;
#endif
// Steps: the table's creation (1), then per object its bytes (write,
// rename), its sidecar (write, rename) and its line; the table grows while
// the third object's fingerprints go in.
constexpr int LAST_STEP = 19;

TEST(StoreCrash, KilledAtEachDurableStep) {
  std::set<std::string> left;  // the temporaries that kills left, before a reopen removed them
  for (int n = 1; n <= LAST_STEP; n += STEP_STRIDE) {
    const std::string dir = vorl::test::temp_dir();
    int status = 0;
    waitpid(spawn_child(dir, n), &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "step " << n;
    left.merge(temporaries(dir));
    check_store(dir);
    // The store goes on from where it was cut.
    waitpid(spawn_child(dir, 3), &status, 0);
    check_store(dir);
  }
  // A kill before a rename leaves the temporary file: an object's bytes, a
  // sidecar text and the grown table each left one at some step.
  EXPECT_TRUE(left.contains("objects/.0.index.tmp")) << left.size();
#ifndef VORL_SANITIZE
  EXPECT_TRUE(left.contains("objects/.0.tmp") && left.contains("table.tmp")) << left.size();
#endif
}

TEST(StoreCrash, KilledAtRandomMoments) {
  const std::string dir = vorl::test::temp_dir();
  std::mt19937 rng(12345);
  for (int round = 0; round < RANDOM_KILLS; ++round) {
    const pid_t pid = spawn_child(dir, 0);
    usleep(useconds_t(rng() % 400000));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    check_store(dir);
  }
}

TEST(StoreCrashChild, DISABLED_Writes) {
  const char* dir = std::getenv("VORL_STORE_TEST_DIR");
  const char* kill_at = std::getenv("VORL_STORE_KILL_AT");
  ASSERT_TRUE(dir && kill_at);
  KILL_AT = std::atoi(kill_at);
  vorl_store::set_step_hook(kill_at_step);
  auto s = vorl::test::store_open_counted(dir, nullptr);
  ASSERT_TRUE(s);
  std::ofstream confirmed(std::string(dir) + "/confirmed", std::ios::app);
  for (int k = 0; k < 40; ++k) {
    const uint32_t id = uint32_t(s->entries.size());
    const Bytes object = object_bytes(id);
    vorl_store::Job job;
    vorl::compress_into(object, job.bytes);
    vorl_store::Entry e;
    e.id = id;
    e.length = object.size();
    e.stored = job.bytes.size();
    e.head = id;
    e.name = "object " + std::to_string(id);
    job.id = id;
    job.line = vorl_store::line(e);
    for (uint64_t j = 0; j < 11000; ++j) ASSERT_TRUE(s->table.insert((uint64_t(id) << 32 | j) * 0x9E3779B97F4A7C15ull, id).ok());
    s->entries.push_back(e);
    ASSERT_TRUE(s->writer->submit(std::move(job)).ok());
    ASSERT_TRUE(s->writer->wait_for(id).ok());
    confirmed << id << '\n' << std::flush;
  }
}

}  // namespace
}  // namespace store_crash_test
