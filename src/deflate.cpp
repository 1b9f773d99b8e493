#include "deflate.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "deflate/feed.h"
#include "format.h"
#include "jpeg.h"
#include "parallel.h"
#include "record/varint.h"

namespace vorl::deflate {

void envelope(uint64_t restored_len, std::span<const uint8_t> recipe, const InnerCodec& inner,
              std::vector<uint8_t>& out) {
  std::vector<uint8_t> packed;
  packed.reserve(recipe.size() / 2 + 64);
  {
    PartScope part;
    inner.max_blocks(recipe, packed);
  }
  static const char MAGIC[8] = {'V', 'O', 'R', 'L', 'D', 'E', 'F', '3'};
  out.insert(out.end(), MAGIC, MAGIC + 8);
  record::put_varint(out, restored_len);
  record::put_varint(out, packed.size());
  out.insert(out.end(), packed.begin(), packed.end());
}

namespace {

constexpr uint64_t SIDE_BY_SIDE_PER_WORKER = 16384;

// The shortest header envelope() writes: the magic and two one-byte varints.
constexpr size_t MIN_ENVELOPE_HEAD = 10;

std::atomic<size_t> GIVEN_UP{0};

// Inputs from these sizes on are worth a thread that codes the plain data
// during the opening. Below them, that thread (and for a zip archive the
// start order that feeding needs) costs about as much as the coding it
// overlaps, or more. Measured on jar files of 147 to 739 KB: from even to 30%
// slower; on gzip files and PNG images, from 141 to 148 KB about even, from
// 255 KB 4 to 14% faster, 28 to 87 KB 4 to 13% slower.
constexpr size_t STREAM_MIN_MEMBERS = 1048576;
constexpr size_t STREAM_MIN_FIRST_STREAM = 196608;

// Where a calling thread's feeds keep the plain data they hand on: kept from
// call to call, so that its pages are first touched once per thread.
thread_local std::unique_ptr<uint8_t[]> FEED_STORAGE;
thread_local size_t FEED_CAPACITY = 0;

// The keep choice of wrap: the opened form e (its plain data's coding) or
// the input as it stands d, whichever is strictly shorter, appended to out;
// into_out: e is out's own storage, swapped out of the empty out. With
// d_known_shorter, d is kept whatever e holds.
void keep(std::vector<uint8_t>& e, const std::vector<uint8_t>& d, std::vector<uint8_t>& out, bool into_out,
          bool d_known_shorter = false) {
  const bool keep_e = !d_known_shorter && e.size() < d.size();
  if (into_out) {
    out.swap(e);
    if (!keep_e) out.assign(d.begin(), d.end());
  } else {
    const std::vector<uint8_t>& kept = keep_e ? e : d;
    out.insert(out.end(), kept.begin(), kept.end());
  }
}

// The job a unit of a side-by-side run takes: the worker's own choice (job
// `worker`) when it is still free, else the first free one; `jobs` when none
// is left.
size_t take_job(std::atomic<bool>* taken, size_t jobs, size_t worker) {
  if (worker < jobs && !taken[worker].exchange(true)) return worker;
  for (size_t j = 0; j < jobs; ++j) {
    if (!taken[j].exchange(true)) return j;
  }
  return jobs;
}

}  // namespace

// The plain data is coded block by block on one thread while the opening
// still runs on the others, from the plain data as the opening hands it on
// in order (deflate/feed.h). The coding is the one f gives on the opened
// form's plain data; whenever that cannot be shown (the opening failed, the
// plain data grew past the limit or the fed bytes are not its prefix), f
// codes it afresh.
bool wrap_streamed(std::span<const uint8_t> input, std::vector<uint8_t>& out, LevelFn f, LevelFn g,
                   const InnerCodec& inner, size_t limit) {
  const size_t n = input.size();
  if (FEED_CAPACITY < limit) {
    FEED_STORAGE.reset(new uint8_t[limit]);
    FEED_CAPACITY = limit;
  }
  PlainFeed feed(FEED_STORAGE.get(), limit);
  std::optional<Opened> opened;
  std::vector<uint8_t> e, d;
  const bool into_out = out.empty();
  if (into_out) e.swap(out);
  bool streamed = false;
  bool given_up = false;  // guarded by the lock below while the jobs run
  {
    const std::unique_ptr<InnerStream> stream = inner.max_stream();
    std::mutex lock;
    std::condition_variable opening_ended;
    bool opening_done = false;  // guarded by lock
    // The coding of a settled feed's bytes and the input as it stands, once
    // each is made (guarded by lock). Settled bytes start the opened form's
    // plain data whenever the opening succeeds, so the blocks coded from
    // them begin f's coding of it (see wrap on stream_limit). When those
    // blocks, with the shortest envelope header, are as long as the input as
    // it stands, so is the opened form, and an opening that fails leaves the
    // entry point's own path, which codes the input as g does. Either way the
    // input as it stands is the result: the opening is told to give up.
    std::optional<size_t> settled_coded, as_is;
    const auto weigh = [&] {
      if (settled_coded && as_is && *settled_coded + MIN_ENVELOPE_HEAD >= *as_is) {
        given_up = true;
        feed.give_up();
      }
    };
    // Three jobs: the opening (the calling thread's first choice), the
    // coding of the plain data (the first worker's) and the input as it
    // stands (the second worker's). A unit takes its own choice when free,
    // else the first free job. Only the coding waits, and only for the
    // opening, which is taken by the calling thread's first unit at the
    // latest; with one thread the jobs run in that order.
    std::atomic<bool> taken[3] = {false, false, false};
    auto unit = [&](size_t worker, size_t) -> bool {
      const size_t job = take_job(taken, 3, worker);
      if (job == 0) {
        // The coding is released however the opening ends: an exception
        // (exhausted memory) goes on to the caller once the units are
        // joined, and the coding must not wait for it forever.
        struct Release {
          PlainFeed& feed;
          std::mutex& lock;
          std::condition_variable& ended;
          bool& done;
          ~Release() {
            feed.close();
            std::lock_guard<std::mutex> hold(lock);
            done = true;
            ended.notify_all();
          }
        } release{feed, lock, opening_ended, opening_done};
        FeedScope scope(feed);
        opened = open_with(input, false, inner);
      } else if (job == 1) {
        PartScope part;
        std::span<const uint8_t> known;
        for (size_t want = MAX_BLOCK_SIZE;; want = stream->coded() + MAX_BLOCK_SIZE) {
          known = feed.wait_for(want);
          stream->code_known(known, e);
          if (known.size() < want) break;  // the feed has ended
        }
        {
          std::unique_lock<std::mutex> hold(lock);
          if (feed.settled()) {
            settled_coded = e.size();
            weigh();
          }
          opening_ended.wait(hold, [&] { return opening_done; });
          if (given_up) return true;
        }
        if (opened && opened->recipe.size() <= recipe_cap(n) && opened->plain.size() <= limit &&
            known.size() <= opened->plain.size() && std::equal(known.begin(), known.end(), opened->plain.begin())) {
          stream->finish(opened->plain, e);
          streamed = true;
        }
      } else if (job == 2) {
        PartScope part;
        d.reserve(n / 2 + 64);
        g(input, d);
        std::lock_guard<std::mutex> hold(lock);
        as_is = d.size();
        weigh();
      }
      return true;
    };
    detail::run_units(3, std::min<size_t>(3, threads()), detail::unit_ref(unit));
  }
  if (given_up) {
    GIVEN_UP.fetch_add(1, std::memory_order_relaxed);
    keep(e, d, out, into_out, true);
    return true;
  }
  if (!opened || opened->recipe.size() > recipe_cap(n)) {
    e.clear();
    if (into_out) out.swap(e);
    return false;
  }
  if (!streamed) {
    e.clear();
    PartScope part;
    f(opened->plain, e);
  }
  // The header goes in front of the coded plain data: the recipe is known
  // only once the opening has ended.
  std::vector<uint8_t> head;
  envelope(n, opened->recipe, inner, head);
  opened.reset();
  e.insert(e.begin(), head.begin(), head.end());
  keep(e, d, out, into_out);
  return true;
}

size_t openings_given_up_for_test() { return GIVEN_UP.load(); }

bool wrap(std::span<const uint8_t> input, std::vector<uint8_t>& out, LevelFn f, LevelFn g, const InnerCodec& inner,
          size_t stream_limit) {
  if (PART) return false;
  if (!is_container(input)) return false;
  const size_t n = input.size();
  if (n >= 4 && input[0] == 0xFF && input[1] == 0xD8 && input[2] == 0xFF) return jpeg::wrap(input, out, inner);
  if (stream_limit != 0 && threads() > 1) {
    const Feeding feeds = feeding(input);
    const size_t least = feeds == Feeding::members ? STREAM_MIN_MEMBERS : STREAM_MIN_FIRST_STREAM;
    if (feeds != Feeding::none && n >= least) return wrap_streamed(input, out, f, g, inner, stream_limit);
  }
  std::optional<Opened> opened = open_with(input, false, inner);
  if (!opened || opened->recipe.size() > recipe_cap(n)) return false;

  // The opened form and the input as it stands are compressed side by side:
  // the calling thread, whose tables stay warm from call to call, takes the
  // plain data, the larger part, and a worker the input. Each of the two
  // units takes whichever of the two jobs is still free, the calling
  // thread's first choice being the plain data, so both run whatever the
  // number of threads. A small input stays on the calling thread: starting a
  // worker would cost more than the input's compression (a worker pays from
  // about 16 KiB of input).
  std::vector<uint8_t> e, d;
  // The opened form is usually the one kept. Into an empty output it is
  // written in the output's own storage, which the exports keep from call to
  // call, rather than in fresh pages that would first be faulted in.
  const bool into_out = out.empty();
  if (into_out) e.swap(out);
  std::atomic<bool> taken[2] = {false, false};
  auto unit = [&](size_t worker, size_t) -> bool {
    const size_t job = take_job(taken, 2, worker);
    PartScope part;
    if (job == 0) {
      e.reserve(opened->recipe.size() + opened->plain.size() / 4 + 32);
      envelope(n, opened->recipe, inner, e);
      f(opened->plain, e);
    } else {
      d.reserve(n / 2 + 64);
      g(input, d);
    }
    return true;
  };
  detail::run_units(2, workers_for(2, n, SIDE_BY_SIDE_PER_WORKER), detail::unit_ref(unit));
  opened.reset();

  keep(e, d, out, into_out);
  return true;
}

}  // namespace vorl::deflate
