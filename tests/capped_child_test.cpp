// The child-process helper of the tests: a piece that breaks its caps, fails
// an expectation or dies fails the check, with a message that says which;
// one within its caps passes. (The child's own failed expectations print in
// this test's output as well: they are the cases expected to fail.)
#include <gtest/gtest.h>
#include <sched.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "util/capped_child.h"

namespace vorl::test::capped_child_test {
namespace {

// Touches n bytes of fresh memory.
void child_touch(size_t n) {
  std::vector<uint8_t> v(n, 1);
  EXPECT_EQ(v[n - 1], 1);
}

void child_sleep(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

TEST(CappedChild, EndsAsItsPieceAndCaps) {
  struct Case {
    const char* name;
    std::function<void()> piece;
    ChildCaps caps;
    bool caps_needed;  // the case needs caps a sanitizer build does not apply
    const char* says;  // in the failure's message; nullptr: passes
  };
  const std::vector<Case> cases = {
      {"nothing", [] {}, {}, false, nullptr},
      {"failed expectation", [] { EXPECT_EQ(1, 2); }, {}, false, "expectations failed"},
      {"abort", [] { std::abort(); }, {}, false, "signal 6"},
      {"threw", [] { throw 1; }, {}, false, "threw"},
      // The cap counts from the child's start, whatever the test process
      // already holds.
      {"within memory", [] { child_touch(16 << 20); }, {.memory = 64 << 20}, true, nullptr},
      {"beyond memory", [] { child_touch(256 << 20); }, {.memory = 64 << 20}, true, "memory cap of 67108864"},
      {"within time", [] { child_sleep(10); }, {.seconds = 0.5}, true, nullptr},
      {"beyond time", [] { child_sleep(3000); }, {.seconds = 0.1}, true, "took longer than 0.1 s"},
      {"one processor",
       [] {
         cpu_set_t set;
         ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
         EXPECT_EQ(CPU_COUNT(&set), 1);
         EXPECT_EQ(threads(), 1u);
       },
       {.one_processor = true}, false, nullptr},
  };
  for (const Case& c : cases) {
#ifdef VORL_SANITIZE
    if (c.caps_needed) continue;
#endif
    const auto start = std::chrono::steady_clock::now();
    const ::testing::AssertionResult r = in_child(c.piece, c.caps);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(bool(r), c.says == nullptr) << c.name << ": " << r.message();
    if (c.says) {
      EXPECT_NE(std::string(r.message()).find(c.says), std::string::npos) << c.name << ": " << r.message();
    }
    // A child past its time is stopped there, not left to finish.
    if (c.caps.seconds > 0) {
      EXPECT_LT(took, c.caps.seconds + 1) << c.name;
    }
  }
}

// What the child changes stays in the child.
TEST(CappedChild, LeavesTheTestProcessAlone) {
  int seen = 1;
  EXPECT_TRUE(in_child([&] { seen = 2; }));
  EXPECT_EQ(seen, 1);
}

}  // namespace
}  // namespace vorl::test::capped_child_test
