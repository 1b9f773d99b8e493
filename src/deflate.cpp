#include "deflate.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "deflate/feed.h"
#include "format.h"
#include "jpeg.h"
#include "magic.h"
#include "parallel.h"
#include "record/varint.h"
#include "test_hooks.h"

namespace vorl::deflate {

void envelope(uint64_t restored_len, std::span<const uint8_t> recipe, const InnerCodec& inner,
              std::vector<uint8_t>& out) {
  std::vector<uint8_t> packed;
  packed.reserve(recipe.size() / 2 + 64);
  {
    PartScope part;
    inner.max_blocks(recipe, packed);
  }
  put_magic(out, Magic::DEF3);
  record::put_varint(out, restored_len);
  record::put_varint(out, packed.size());
  out.insert(out.end(), packed.begin(), packed.end());
}

namespace {

constexpr uint64_t SIDE_BY_SIDE_PER_WORKER = 16384;

// The shortest header envelope() writes: the magic and two one-byte varints.
constexpr size_t MIN_ENVELOPE_HEAD = 10;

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

// The keep choice of wrap: the opened form (its envelope and its plain
// data's coding) or the input as it stands, whichever is strictly shorter,
// appended to out. into_out: the opened form was written in out's own
// storage, swapped out of the empty out. With as_is_known_shorter, the
// input as it stands is kept whatever the opened form holds.
void keep_shorter(std::vector<uint8_t>& opened_form, const std::vector<uint8_t>& as_is, std::vector<uint8_t>& out,
                  bool into_out, bool as_is_known_shorter = false) {
  const bool keep_opened = !as_is_known_shorter && opened_form.size() < as_is.size();
  if (into_out) {
    out.swap(opened_form);
    if (!keep_opened) out.assign(as_is.begin(), as_is.end());
  } else {
    const std::vector<uint8_t>& kept = keep_opened ? opened_form : as_is;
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

// What the three jobs of wrap_streamed tell each other, under one lock: when
// the opening has ended, and the lengths that decide an early give-up.
// Settled bytes start the opened form's plain data whenever the opening
// succeeds, so the blocks coded from them begin the level's coding of it (see
// wrap on stream_limit). When those blocks, with the shortest envelope
// header, are as long as the input as it stands, so is the opened form, and
// an opening that fails leaves the entry point's own path, which codes the
// input as it stands the same way. Either way the input as it stands is the
// result: the opening is told to give up.
class OpeningHandOff {
 public:
  explicit OpeningHandOff(PlainFeed& feed) : feed_(feed) {}

  // The opening's end, however it ends: the feed is closed and the coding,
  // waiting in wait_for_opening, is released. An exception (exhausted
  // memory) goes on to the caller once the units are joined; the coding must
  // not wait for it forever, so this runs from a destructor.
  void opening_ended() {
    feed_.close();
    std::lock_guard<std::mutex> hold(lock_);
    opening_done_ = true;
    ended_.notify_all();
  }

  // The coding's side, once its feed has ended: records the settled bytes'
  // coded length, waits for the opening, and says whether it gave up.
  bool coded_then_wait(size_t coded) {
    std::unique_lock<std::mutex> hold(lock_);
    if (feed_.settled()) {
      settled_coded_ = coded;
      weigh();
    }
    ended_.wait(hold, [&] { return opening_done_; });
    return given_up_;
  }

  // The input as it stands has been coded to `len` bytes.
  void as_is_coded(size_t len) {
    std::lock_guard<std::mutex> hold(lock_);
    as_is_ = len;
    weigh();
  }

  // Read once the jobs are joined.
  bool given_up() const { return given_up_; }

 private:
  void weigh() {
    if (settled_coded_ && as_is_ && *settled_coded_ + MIN_ENVELOPE_HEAD >= *as_is_) {
      given_up_ = true;
      feed_.give_up();
    }
  }

  PlainFeed& feed_;
  std::mutex lock_;
  std::condition_variable ended_;
  bool opening_done_ = false;
  bool given_up_ = false;
  std::optional<size_t> settled_coded_, as_is_;
};

// Codes the plain data block by block as the feed hands it on, into `coded`,
// until the feed ends; gives the fed bytes.
std::span<const uint8_t> code_as_fed(PlainFeed& feed, InnerStream& stream, std::vector<uint8_t>& coded) {
  PartScope part;
  std::span<const uint8_t> known;
  for (size_t want = MAX_BLOCK_SIZE;; want = stream.coded() + MAX_BLOCK_SIZE) {
    known = feed.wait_for(want);
    stream.code_known(known, coded);
    if (known.size() < want) return known;  // the feed has ended
  }
}

}  // namespace

// The plain data is coded block by block on one thread while the opening
// still runs on the others, from the plain data as the opening hands it on
// in order (deflate/feed.h). The coding is the one the level gives on the
// opened form's plain data; whenever that cannot be shown (the opening
// failed, the plain data grew past the limit or the fed bytes are not its
// prefix), the level codes it afresh.
bool wrap_streamed(std::span<const uint8_t> input, std::vector<uint8_t>& out, LevelFn level,
                   const InnerCodec& inner, size_t limit, OpeningRule rule, LevelFn as_it_stands) {
  if (!as_it_stands) as_it_stands = level;
  const size_t n = input.size();
  if (FEED_CAPACITY < limit) {
    FEED_STORAGE.reset(new uint8_t[limit]);
    FEED_CAPACITY = limit;
  }
  PlainFeed feed(FEED_STORAGE.get(), limit);
  std::optional<Opened> opened;
  std::vector<uint8_t> opened_form, as_is;
  const bool into_out = out.empty();
  if (into_out) opened_form.swap(out);
  bool streamed = false;
  OpeningHandOff hand_off(feed);
  {
    const std::unique_ptr<InnerStream> stream = inner.max_stream();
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
        struct Release {
          OpeningHandOff& hand_off;
          ~Release() { hand_off.opening_ended(); }
        } release{hand_off};
        opened = open_with(input, false, inner, opening_budget(n, rule), Weighing::HELD, nullptr, &feed);
      } else if (job == 1) {
        const std::span<const uint8_t> known = code_as_fed(feed, *stream, opened_form);
        if (hand_off.coded_then_wait(opened_form.size())) return true;
        if (opened && opened->recipe.size() <= recipe_cap(n) && opened->plain.size() <= limit &&
            known.size() <= opened->plain.size() && std::equal(known.begin(), known.end(), opened->plain.begin())) {
          stream->finish(opened->plain, opened_form);
          streamed = true;
        }
      } else if (job == 2) {
        PartScope part;
        as_is.reserve(n / 2 + 64);
        as_it_stands(input, as_is);
        hand_off.as_is_coded(as_is.size());
      }
      return true;
    };
    detail::run_units(3, std::min<size_t>(3, threads()), detail::unit_ref(unit));
  }
  if (hand_off.given_up()) {
    test_hooks::OPENINGS_GIVEN_UP.fetch_add(1, std::memory_order_relaxed);
    keep_shorter(opened_form, as_is, out, into_out, true);
    return true;
  }
  if (!opened || opened->recipe.size() > recipe_cap(n)) {
    opened_form.clear();
    if (into_out) out.swap(opened_form);
    return false;
  }
  if (!streamed) {
    opened_form.clear();
    PartScope part;
    level(opened->plain, opened_form);
  }
  // The header goes in front of the coded plain data: the recipe is known
  // only once the opening has ended.
  std::vector<uint8_t> head;
  envelope(n, opened->recipe, inner, head);
  opened.reset();
  opened_form.insert(opened_form.begin(), head.begin(), head.end());
  keep_shorter(opened_form, as_is, out, into_out);
  return true;
}

bool wrap(std::span<const uint8_t> input, std::vector<uint8_t>& out, LevelFn level, const InnerCodec& inner,
          size_t stream_limit, OpeningRule rule, bool side_by_side, const Trial* trial) {
  if (PART) return false;
  if (!is_container(input)) return false;
  const size_t n = input.size();
  if (jpeg_signature(input)) return jpeg::wrap(input, out, inner);
  if (stream_limit != 0 && threads() > 1) {
    const Feeding feeds = feeding(input);
    const size_t least = feeds == Feeding::members ? STREAM_MIN_MEMBERS : STREAM_MIN_FIRST_STREAM;
    if (feeds != Feeding::none && n >= least) return wrap_streamed(input, out, level, inner, stream_limit, rule);
  }
  std::optional<Opened> opened = open_with(input, false, inner, opening_budget(n, rule), Weighing::HELD, trial);
  if (!opened || opened->recipe.size() > recipe_cap(n)) return false;

  // The opened form and the input as it stands are compressed side by side:
  // the calling thread, whose tables stay warm from call to call, takes the
  // plain data, the larger part, and a worker the input. Each of the two
  // units takes whichever of the two jobs is still free, the calling
  // thread's first choice being the plain data, so both run whatever the
  // number of threads. A small input stays on the calling thread: starting a
  // worker would cost more than the input's compression (a worker pays from
  // about 16 KiB of input).
  std::vector<uint8_t> opened_form, as_is;
  // The opened form is usually the one kept. Into an empty output it is
  // written in the output's own storage, which the exports keep from call to
  // call, rather than in fresh pages that would first be faulted in.
  const bool into_out = out.empty();
  if (into_out) opened_form.swap(out);
  std::atomic<bool> taken[2] = {false, false};
  auto unit = [&](size_t worker, size_t) -> bool {
    const size_t job = take_job(taken, 2, worker);
    PartScope part;
    if (job == 0) {
      opened_form.reserve(opened->recipe.size() + opened->plain.size() / 4 + 32);
      envelope(n, opened->recipe, inner, opened_form);
      level(opened->plain, opened_form);
    } else {
      as_is.reserve(n / 2 + 64);
      level(input, as_is);
    }
    return true;
  };
  if (side_by_side) {
    detail::run_units(2, workers_for(2, n, SIDE_BY_SIDE_PER_WORKER), detail::unit_ref(unit));
  } else {
    // One after the other, the plain data let go before the input is coded.
    unit(0, 0);
    opened.reset();
    unit(0, 1);
  }
  opened.reset();

  keep_shorter(opened_form, as_is, out, into_out);
  return true;
}

}  // namespace vorl::deflate
