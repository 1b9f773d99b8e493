/*
 * Takes jobs from the caller's thread through a bounded queue and writes them in order on one
 * background thread. submit() puts a job in, run() takes it out and hands it to write_job(), and
 * wait_for() blocks until done_ passes the id. One mutex guards the queue, done_, error_ and the
 * closed_ and ended_ flags, while the writing itself runs outside it. Ids must be submitted in
 * rising order, because done_ and next_ each hold one past the last id.
 */
#include "vorl-store/src/writer.h"

#include "parallel.h"
#include "vorl-store/src/index.h"

namespace vorl_store {

Writer::Writer(std::shared_ptr<Backend> backend, std::string dir, uint32_t next)
    : backend_(std::move(backend)), dir_(std::move(dir)), next_(next), done_(next) {}

IoResult<std::unique_ptr<Writer>> Writer::start(std::shared_ptr<Backend> backend, std::string dir, uint32_t next) {
  std::unique_ptr<Writer> w(new Writer(std::move(backend), std::move(dir), next));
  auto thread = vorl::try_start_thread([p = w.get()] { p->run(); });
  if (!thread) return IoError::other("store: the writer thread could not be started");
  w->thread_ = std::move(*thread);
  return w;
}

Writer::~Writer() {
  {
    std::lock_guard<std::mutex> g(mutex_);
    closed_ = true;
  }
  work_.notify_all();
  if (thread_.joinable()) thread_.join();
}

// The index line goes last, so an object that failed to reach the backend gets no line.
IoStatus Writer::write_job(const Job& job) {
  VORL_TRY(backend_->write(key(job.id), job.bytes));
  VORL_TRY(backend_->write(sidecar_key(job.id), {reinterpret_cast<const uint8_t*>(job.line.data()), job.line.size()}));
  return append_index_text(dir_, job.line);
}

void Writer::run() {
  for (;;) {
    Job job;
    bool failed;
    {
      std::unique_lock<std::mutex> g(mutex_);
      work_.wait(g, [&] { return closed_ || !queue_.empty(); });
      // Tests the queue, not closed_: jobs still queued at closing are taken first.
      if (queue_.empty()) break;
      job = std::move(queue_.front());
      queue_.pop_front();
      failed = error_.has_value();
    }
    room_.notify_all();
    std::optional<std::string> failure;
    if (!failed) {
      auto r = write_job(job);
      if (!r.ok()) failure = r.error().message;
    }
    {
      std::lock_guard<std::mutex> g(mutex_);
      if (failure && !error_) error_ = std::move(failure);
      // After an error done_ stands still, so a wait cannot take a dropped job for a written one.
      if (!failure && !error_) done_ = job.id + 1;
    }
    progress_.notify_all();
  }
  {
    std::lock_guard<std::mutex> g(mutex_);
    ended_ = true;
  }
  room_.notify_all();
  progress_.notify_all();
}

IoStatus Writer::submit(Job job) {
  const uint32_t id = job.id;
  {
    std::unique_lock<std::mutex> g(mutex_);
    // The job being written has left the queue, so two more can wait beside it.
    room_.wait(g, [&] { return ended_ || closed_ || queue_.size() < QUEUE; });
    if (ended_ || closed_) return IoError::other("store: the writer stopped");
    queue_.push_back(std::move(job));
  }
  work_.notify_one();
  next_ = id + 1;
  return vorl::OK;
}

IoStatus Writer::check_locked() {
  if (error_) return IoError::other("store: a write failed: " + *error_);
  return vorl::OK;
}

IoStatus Writer::check() {
  std::lock_guard<std::mutex> g(mutex_);
  return check_locked();
}

IoStatus Writer::wait_for(uint32_t id) {
  std::unique_lock<std::mutex> g(mutex_);
  if (id < next_) {
    progress_.wait(g, [&] { return done_ > id || error_.has_value() || ended_; });
    if (!error_ && done_ <= id) return IoError::other("store: the writer stopped");
  }
  return check_locked();
}

IoStatus Writer::wait_all() { return next_ > 0 ? wait_for(next_ - 1) : check(); }

}  // namespace vorl_store
