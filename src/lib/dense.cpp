#include "lib/dense.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "deflate.h"
#include "dfast.h"
#include "error.h"
#include "format.h"
#include "ldm.h"
#include "lib/inner.h"
#include "lib/max.h"
#include "parallel.h"

namespace vorl {

using v7_encode::DfastTables;

namespace {

// The workers' reusable buffers and hash tables, one of each per thread,
// apart from those of the max driver.
thread_local DfastWork WORK;
thread_local std::unique_ptr<DfastTables> DFAST;

struct Piece {
  size_t start, len;
};

struct Unit {
  bool encode;  // false: a match job
  size_t piece;
  size_t start, end;  // within the piece (encode jobs)
  size_t item;
};

// Codes piece[s, e) with the max driver's block loop, the finder reading up
// to the piece's end; the hash tables are sized for the piece and seeded with
// the 2 MiB before the item.
void code_item(std::span<const uint8_t> piece, size_t s, size_t e, const ldm::Matches& far, std::vector<uint8_t>& out) {
  if (!DFAST) DFAST = DfastTables::create();
  DFAST->prepare(piece.size());
  DFAST->seed_range(piece.data(), piece.size(), s > DENSE_SEED ? s - DENSE_SEED : 0, s);
  DfastWork work = std::move(WORK);
  dfast_blocks(piece, s, e, 0, *DFAST, far, work, s == 0 ? BLOCK_UNIT_START : 0, out);
  WORK = std::move(work);
}

}  // namespace

namespace detail {

void compress_max_stream_with(std::span<const uint8_t> input, std::vector<uint8_t>& out, size_t piece_len,
                              size_t item_len) {
  if (piece_len == 0 || item_len == 0) fatal("dense: empty pieces or items");
  std::vector<Piece> pieces;
  for (size_t at = 0; at < input.size(); at += piece_len) pieces.push_back({at, std::min(piece_len, input.size() - at)});
  std::vector<Unit> units;
  for (size_t p = 0; p < pieces.size(); ++p) units.push_back({false, p, 0, 0, 0});
  size_t items = 0;
  for (size_t p = 0; p < pieces.size(); ++p) {
    for (size_t s = 0; s < pieces[p].len; s += item_len)
      units.push_back({true, p, s, std::min(s + item_len, pieces[p].len), items++});
  }
  std::unique_ptr<ldm::MatchCell[]> cells(new ldm::MatchCell[pieces.size()]);

  struct Slot {
    std::mutex lock;
    std::optional<std::vector<uint8_t>> bytes;
  };
  std::unique_ptr<Slot[]> slots(new Slot[items]);
  std::mutex progress_lock;
  std::condition_variable progress;
  size_t finished = 0;

  auto piece_of = [&](size_t p) { return input.subspan(pieces[p].start, pieces[p].len); };

  auto unit = [&](size_t, size_t i) -> bool {
    const Unit& u = units[i];
    const std::span<const uint8_t> piece = piece_of(u.piece);
    const ldm::Matches& far = cells[u.piece].get(piece.data(), piece.size());
    if (!u.encode) return true;
    std::vector<uint8_t> bytes;
    bytes.reserve((u.end - u.start) / 2 + 1024);
    code_item(piece, u.start, u.end, far, bytes);
    {
      std::lock_guard<std::mutex> hold(slots[u.item].lock);
      slots[u.item].bytes.emplace(std::move(bytes));
    }
    {
      std::lock_guard<std::mutex> hold(progress_lock);
      finished++;
    }
    progress.notify_all();
    return true;
  };

  // The writer appends the items in order. Before waiting it looks at the
  // slot again under the progress lock: a worker publishes its slot before
  // it takes that lock, so no notification can fall between look and wait.
  // It gives up, under the same lock, once the units have stopped for good
  // (a unit threw); what it throws itself is kept for the caller.
  bool abandoned = false;
  std::exception_ptr writer_failure;
  auto writer = [&] {
    try {
      for (size_t k = 0; k < items; ++k) {
        std::optional<std::vector<uint8_t>> got;
        for (;;) {
          {
            std::lock_guard<std::mutex> hold(slots[k].lock);
            if (slots[k].bytes) got = std::move(slots[k].bytes);
            slots[k].bytes.reset();
          }
          if (got) break;
          std::unique_lock<std::mutex> wait(progress_lock);
          if (abandoned) return;
          bool ready;
          {
            std::lock_guard<std::mutex> hold(slots[k].lock);
            ready = slots[k].bytes.has_value();
          }
          if (!ready) progress.wait(wait);
        }
        out.insert(out.end(), got->begin(), got->end());
      }
    } catch (...) {
      writer_failure = std::current_exception();
    }
  };

  // A writer thread the system will not start writes after the units, on
  // the calling thread: every item is made by then, the same output.
  std::optional<std::thread> writer_thread = try_start_thread(writer);
  try {
    detail::run_units(units.size(), std::min(units.size(), threads()), detail::unit_ref(unit));
  } catch (...) {
    {
      std::lock_guard<std::mutex> hold(progress_lock);
      abandoned = true;
    }
    progress.notify_all();
    if (writer_thread) writer_thread->join();
    throw;
  }
  if (writer_thread) {
    writer_thread->join();
  } else {
    writer();
  }
  if (writer_failure) std::rethrow_exception(writer_failure);
  (void)finished;
}

}  // namespace detail

void compress_max_stream(std::span<const uint8_t> input, std::vector<uint8_t>& out) {
  detail::compress_max_stream_with(input, out, DENSE_PIECE, DENSE_ITEM);
}

void compress_into_max_dense(std::span<const uint8_t> input, std::vector<uint8_t>& out) {
  if (deflate::wrap(input, out, compress_into_max_dense, inner_codec())) return;
  if (input.size() <= DENSE_MIN || threads() <= 1) {
    PartScope part;
    compress_into_max_long(input, out);
    return;
  }
  compress_max_stream(input, out);
}

}  // namespace vorl
