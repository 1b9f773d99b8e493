// The writer thread: objects of 256 KiB or more are compressed on the
// caller's thread but written by one background thread per open store. Each
// job's bytes go to the backend under the id's key, then its entry line
// under the sidecar key, then the line is appended to the index. The queue
// holds at most two jobs. The first failure is recorded for good: later jobs
// are dropped unwritten and every wait fails until the store is reopened.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "vorl-store/src/backend.h"

namespace vorl_store {

struct Job {
  Bytes bytes;       // the object's stored form
  std::string line;  // its entry line, with the line feed
  uint32_t id = 0;
};

class Writer {
 public:
  static constexpr size_t QUEUE = 2;

  // Starts the thread; `next` is one past the last id already on disk. An
  // error (kind other) when the thread cannot be started.
  static IoResult<std::unique_ptr<Writer>> start(std::shared_ptr<Backend> backend, std::string dir, uint32_t next);
  // Closes the queue and joins the thread, which writes what is queued.
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Queues a job, blocking while two wait; "store: the writer stopped"
  // when the thread has ended.
  IoStatus submit(Job job);
  // Blocks until the id is written or a failure is recorded (ids not below
  // `next` do not wait), then check().
  IoStatus wait_for(uint32_t id);
  // "store: a write failed: {text}" once a failure is recorded.
  IoStatus check();
  // Waits for every queued job.
  IoStatus wait_all();

  uint32_t next() const { return next_; }

 private:
  Writer(std::shared_ptr<Backend> backend, std::string dir, uint32_t next);
  void run();
  IoStatus write_job(const Job& job);
  IoStatus check_locked();

  std::shared_ptr<Backend> backend_;
  std::string dir_;
  uint32_t next_;  // touched by the caller's thread only

  std::mutex mutex_;
  std::condition_variable progress_;  // done moved or an error was recorded
  std::condition_variable room_;      // the queue has room or the thread ended
  std::condition_variable work_;      // a job arrived or the queue closed
  std::deque<Job> queue_;
  bool closed_ = false;
  bool ended_ = false;
  uint32_t done_;
  std::optional<std::string> error_;
  std::thread thread_;
};

}  // namespace vorl_store
