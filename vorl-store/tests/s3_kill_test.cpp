// The store on S3 killed with SIGKILL, against moto's S3 server with every
// signature checked. A host process puts random objects of 1 byte to 500 KB
// through the C interface, flushing after every 8 puts and logging each
// object once its flush has returned 0; it is killed at a random moment
// between 150 and 1350 ms, the store is opened and checked (every logged
// object reads back, verify finds nothing), and the host runs again on the
// same store. Every run puts the same seeded sequence of objects, so a run
// puts again the bytes that a killed run was writing under an id that is
// now handed out anew: no put may fail because of what the killed run left
// in the bucket or in the fingerprint table.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "vorl-store/tests/s3_fixtures.h"
#include "util/capped_child.h"
#include "vorl.h"

namespace s3_kill_test {
namespace {

using vorl::test::Bytes;

// Under the sanitizers a run does less before its kill, so the rounds cost
// less there too.
constexpr int ROUNDS = 6;
// Puts of one host run; a run that is not killed before puts them all ends
// by itself.
constexpr int PUTS = 160;

std::string length_and_crc(const uint8_t* p, size_t n) {
  return std::to_string(n) + " " + std::to_string(crc32(0, p, uInt(n)));
}

// The host's k-th object: 1 byte to 500 KB of random bytes, the same in
// every run.
Bytes object_bytes(int k) {
  std::mt19937_64 rng(uint64_t(k) * 7919 + 3);
  const size_t len = 1 + size_t(rng() % 500000);
  return vorl::test::random_bytes(len, rng());
}

pid_t spawn_child(const std::string& dir, const std::string& url) {
  return vorl::test::spawn_test("S3KillChild.DISABLED_Host",
                                {{"VORL_S3_KILL_DIR", dir.c_str()}, {"VORL_S3_KILL_URL", url.c_str()}});
}

class S3Kill : public vorl::test::MotoSuite<S3Kill> {};

TEST_F(S3Kill, KilledHostsLoseNothingFlushedAndLaterPutsWork) {
  const std::string dir = vorl::test::temp_dir();
  const std::string url = "s3://vorl-test/kill";
  const std::string log_path = dir + "/log";
  std::mt19937 rng(2024);
  const auto start = std::chrono::steady_clock::now();
  for (int round = 0; round < ROUNDS; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const pid_t pid = spawn_child(dir, url);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(150 + rng() % 1201);
    int status = 0;
    pid_t done = 0;
    while ((done = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (done == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
    const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    ASSERT_TRUE(killed || (WIFEXITED(status) && WEXITSTATUS(status) == 0))
        << "the host failed on its own: " << vorl::test::store_read_text(log_path);

    // Every object whose flush returned 0 reads back; nothing fails to.
    std::map<uint32_t, std::string> logged;
    {
      std::ifstream f(log_path);
      for (std::string l; std::getline(f, l);) {
        std::istringstream in(l);
        std::string kind, len, crc;
        uint32_t id = 0;
        if (in >> kind >> id >> len >> crc && kind == "P") logged[id] = len + " " + crc;
      }
    }
    vorl_store_t* s = vorl_store_open(dir.c_str(), url.c_str());
    ASSERT_NE(s, nullptr);
    for (const auto& [id, sum] : logged) {
      uint8_t* out = nullptr;
      size_t len = 0;
      ASSERT_EQ(vorl_store_get(s, id, &out, &len), 0) << "object " << id;
      EXPECT_EQ(length_and_crc(out, len), sum) << "object " << id;
      vorl_free(out, len);
    }
    EXPECT_EQ(vorl_store_verify(s), 0);
    vorl_store_close(s);
  }
  std::printf("%d rounds in %.1f s\n", ROUNDS,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
}

// The host: puts the sequence, flushes every 8 puts and logs what each
// successful flush made durable. A failed put or flush is logged and ends
// the process with a code of its own.
TEST(S3KillChild, DISABLED_Host) {
  const char* dir = std::getenv("VORL_S3_KILL_DIR");
  const char* url = std::getenv("VORL_S3_KILL_URL");
  ASSERT_TRUE(dir && url);
  std::ofstream log(std::string(dir) + "/log", std::ios::app);
  vorl_store_t* s = vorl_store_open(dir, url);
  if (!s) {
    log << "F open" << std::endl;
    _exit(2);
  }
  std::vector<std::pair<int64_t, std::string>> waiting;
  for (int k = 0; k < PUTS; ++k) {
    const Bytes object = object_bytes(k);
    const int64_t id = vorl_store_put(s, ("object " + std::to_string(k)).c_str(), object.data(), object.size());
    if (id < 0) {
      log << "F put " << k << " of " << object.size() << " bytes" << std::endl;
      _exit(3);
    }
    waiting.emplace_back(id, length_and_crc(object.data(), object.size()));
    if (waiting.size() == 8 || k + 1 == PUTS) {
      if (vorl_store_flush(s) != 0) {
        log << "F flush after put " << k << std::endl;
        _exit(4);
      }
      for (const auto& [wid, sum] : waiting) log << "P " << wid << " " << sum << "\n";
      log << std::flush;
      waiting.clear();
    }
  }
  vorl_store_close(s);
}

}  // namespace
}  // namespace s3_kill_test
