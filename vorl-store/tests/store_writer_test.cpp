// The writer thread: order of its writes, the bounded queue, recorded
// failures, draining on release, and a thread that cannot be started.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "vorl-store/tests/store_fixtures.h"
#include "util/threads_scope.h"
#include "vorl.h"
#include "vorl-store/src/writer.h"

namespace store_writer_test {
namespace {

using vorl::test::StoreTestBackend;
using vorl::test::store_message;

vorl_store::Job writer_job(uint32_t id) {
  vorl_store::Job j;
  j.id = id;
  j.bytes = vorl::test::bytes_of("object " + std::to_string(id));
  j.line = vorl::test::store_line(id, {}, 300000, j.bytes.size(), "o" + std::to_string(id));
  return j;
}

TEST(StoreWriter, WritesBytesSidecarAndLineInOrder) {
  const std::string dir = vorl::test::temp_dir();
  auto backend = std::make_shared<StoreTestBackend>(dir);
  auto w = vorl_store::Writer::start(backend, dir, 3);
  ASSERT_TRUE(w.ok());
  // Never submitted: returns at once.
  EXPECT_TRUE((*w)->wait_for(3).ok());
  EXPECT_TRUE((*w)->wait_for(1000).ok());
  for (uint32_t id = 3; id < 6; ++id) ASSERT_TRUE((*w)->submit(writer_job(id)).ok());
  EXPECT_EQ((*w)->next(), 6u);
  ASSERT_TRUE((*w)->wait_for(5).ok());
  EXPECT_EQ(vorl::test::store_read_text(dir + "/index"),
            writer_job(3).line + writer_job(4).line + writer_job(5).line);
  EXPECT_EQ(*backend->read("4"), writer_job(4).bytes);
  EXPECT_EQ(vorl::test::store_read_text(dir + "/objects/4.index"), writer_job(4).line);
}

TEST(StoreWriter, FailureIsKeptForGood) {
  const std::string dir = vorl::test::temp_dir();
  auto backend = std::make_shared<StoreTestBackend>(dir);
  backend->fail_at = 9;  // ids 3 to 6 take eight writes; 7's bytes fail
  auto w = vorl_store::Writer::start(backend, dir, 3);
  ASSERT_TRUE(w.ok());
  for (uint32_t id = 3; id < 10; ++id) ASSERT_TRUE((*w)->submit(writer_job(id)).ok());
  const std::string expect = "store: a write failed: test backend: write 9 refused";
  auto r7 = (*w)->wait_for(7);
  ASSERT_FALSE(r7.ok());
  EXPECT_EQ(r7.error().message, expect);
  EXPECT_EQ(r7.error().kind, vorl::IoError::Kind::Other);
  EXPECT_EQ(store_message((*w)->wait_for(3)), expect);
  EXPECT_EQ(store_message((*w)->check()), expect);
  EXPECT_EQ(store_message((*w)->wait_all()), expect);
  w->reset();
  // Jobs after the failure were dropped unwritten.
  EXPECT_EQ(backend->writes.load(), 9);
  EXPECT_EQ(vorl::test::store_read_text(dir + "/index"),
            writer_job(3).line + writer_job(4).line + writer_job(5).line + writer_job(6).line);
}

TEST(StoreWriter, QueueOfTwoAndDrainOnRelease) {
  const std::string dir = vorl::test::temp_dir();
  auto backend = std::make_shared<StoreTestBackend>(dir);
  backend->hold = true;
  auto w = vorl_store::Writer::start(backend, dir, 0);
  ASSERT_TRUE(w.ok());
  // One job being written (held in its first write) and two waiting: the
  // fourth submission blocks until the writer takes the next job.
  ASSERT_TRUE((*w)->submit(writer_job(0)).ok());
  while (backend->writes.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  for (uint32_t id = 1; id < 3; ++id) ASSERT_TRUE((*w)->submit(writer_job(id)).ok());
  std::atomic<bool> fourth{false};
  std::thread t([&] {
    EXPECT_TRUE((*w)->submit(writer_job(3)).ok());
    fourth = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(fourth.load());
  backend->hold = false;
  t.join();
  EXPECT_TRUE(fourth.load());
  // Release with jobs queued: all of them are written before the join.
  w->reset();
  EXPECT_EQ(backend->writes.load(), 8);
  EXPECT_EQ(vorl::test::store_read_text(dir + "/index"),
            writer_job(0).line + writer_job(1).line + writer_job(2).line + writer_job(3).line);
}

// A writer whose thread the system will not start is an error of its own:
// the store cannot be opened.
TEST(StoreWriter, ThreadThatCannotStartIsAnError) {
  const std::string dir = vorl::test::temp_dir();
  auto backend = std::make_shared<StoreTestBackend>(dir);
  vorl::test::RefusedThreadsScope refuse;
  auto w = vorl_store::Writer::start(backend, dir, 0);
  EXPECT_EQ(store_message(w), "store: the writer thread could not be started");
  // Through the C interface: no handle.
  EXPECT_EQ(vorl_store_open(dir.c_str(), nullptr), nullptr);
}

}  // namespace
}  // namespace store_writer_test
