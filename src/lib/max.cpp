#include "lib/max.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <utility>

#include "block.h"
#include "deflate.h"
#include "dfast.h"
#include "error.h"
#include "format.h"
#include "histogram.h"
#include "ldm.h"
#include "lib/inner.h"
#include "lib/ultra.h"
#include "max_block.h"
#include "parallel.h"
#include "split.h"
#include "v7_format.h"

namespace vorl {

using v7_encode::DfastTables;
using v7_encode::EncScratch;
using v7_encode::Sequence;
using v7_encode::Tables;

namespace {

// The driver's reusable buffers, one record per thread; a call moves it out
// and back so that capacities survive from call to call.
thread_local DfastWork WORK;
thread_local std::unique_ptr<DfastTables> DFAST;

}  // namespace

void DfastRun::block(std::span<const uint8_t> src, size_t end, uint32_t dict_id, DfastTables& dfast,
                     const ldm::Matches& far, DfastWork& work, std::vector<uint8_t>& out) {
  const size_t n = cutter_.next(src.data(), end, pos_, MAX_BLOCK_SIZE);
  v7_encode::Repeats reps = v7_encode::FIRST_REPEATS;
  work.sequences.clear();
  work.literals.clear();
  v7_encode::find_sequences_dfast_far(src.data(), src.size(), pos_, n, dfast, far, reps, work.sequences,
                                      work.literals, work.scratch);
  finish_dfast_block(src.subspan(pos_, n), work.literals, dict_id, tables_, work.scratch, work.payload, unit_flag_,
                     out);
  unit_flag_ = 0;
  pos_ += n;
}

void DfastRun::code_to(std::span<const uint8_t> src, size_t end, uint32_t dict_id, DfastTables& dfast,
                       const ldm::Matches& far, DfastWork& work, std::vector<uint8_t>& out) {
  if (pos_ > end || end > src.size()) fatal("dfast_blocks: range outside the input");
  while (pos_ < end) block(src, end, dict_id, dfast, far, work, out);
}

void DfastRun::code_known(std::span<const uint8_t> known, uint32_t dict_id, DfastTables& dfast,
                          const ldm::Matches& far, DfastWork& work, std::vector<uint8_t>& out) {
  // With a whole stretch known, the splitter's answer is the one it gives
  // for any longer input: it reads the stretch alone, and its full length
  // is the stretch either way.
  while (pos_ <= known.size() && known.size() - pos_ >= MAX_BLOCK_SIZE)
    block(known, known.size(), dict_id, dfast, far, work, out);
}

void dfast_blocks(std::span<const uint8_t> src, size_t from, size_t end, uint32_t dict_id, DfastTables& dfast,
                  const ldm::Matches& far, DfastWork& work, uint16_t first_flag, std::vector<uint8_t>& out) {
  DfastRun run(from, first_flag);
  run.code_to(src, end, dict_id, dfast, far, work, out);
}

MaxStream::MaxStream() : work_(std::move(WORK)), dfast_(std::move(DFAST)) {
  if (!dfast_) dfast_ = DfastTables::create();
}

MaxStream::~MaxStream() {
  // Whatever the thread made for itself meanwhile is dropped for the warm
  // record the stream borrowed.
  WORK = std::move(work_);
  DFAST = std::move(dfast_);
}

void MaxStream::code_known(std::span<const uint8_t> known, std::vector<uint8_t>& out) {
  if (known.size() < run_.pos() || known.size() - run_.pos() < MAX_BLOCK_SIZE) return;
  // Every input of 32 KiB or more gets the same table sizes, so the tables
  // prepared for a prefix this long are those of the whole input. The
  // history before 0 is empty: nothing to seed.
  if (!prepared_) dfast_->prepare(known.size());
  prepared_ = true;
  run_.code_known(known, 0, *dfast_, ldm::Matches(), work_, out);
}

void MaxStream::finish(std::span<const uint8_t> src, std::vector<uint8_t>& out) {
  if (src.size() < run_.pos()) fatal("max stream: the input is shorter than its coded part");
  if (src.size() == run_.pos()) return;
  if (!prepared_) dfast_->prepare(src.size());
  prepared_ = true;
  run_.code_to(src, src.size(), 0, *dfast_, ldm::Matches(), work_, out);
}

void compress_max_from(std::span<const uint8_t> src, size_t from, uint32_t dict_id, bool ultra, bool long_matches,
                       std::vector<uint8_t>& out) {
  const size_t len = src.size();
  if (from > len) fatal("compress_max_from: start past the input");
  if (ultra) {
    compress_ultra_from(src, from, dict_id, long_matches, out);
    return;
  }
  if (from == len) return;

  DfastWork work = std::move(WORK);

  // Hash tables sized for this call, seeded with up to 8 MiB of history.
  if (!DFAST) DFAST = DfastTables::create();
  DFAST->prepare(len);
  DFAST->seed_range(src.data(), len, from > MAX_HISTORY ? from - MAX_HISTORY : 0, from);

  ldm::Matches far;
  if (long_matches && len > MAX_HISTORY) far = ldm::Matches::find(src.data(), len, /*probe=*/!ultra && from == 0);

  dfast_blocks(src, from, len, dict_id, *DFAST, far, work, BLOCK_UNIT_START, out);
  WORK = std::move(work);
}

void compress_into_max(std::span<const uint8_t> input, std::vector<uint8_t>& out) {
  if (deflate::wrap(input, out, compress_into_max, inner_codec())) return;
  compress_max_from(input, 0, 0, false, false, out);
}

void compress_into_max_long(std::span<const uint8_t> input, std::vector<uint8_t>& out) {
  if (deflate::wrap(input, out, compress_into_max_long, inner_codec())) return;
  compress_max_from(input, 0, 0, false, true, out);
}

void compress_parallel_into_max(std::span<const uint8_t> input, std::vector<uint8_t>& out) {
  if (deflate::wrap(input, out, compress_parallel_into_max, inner_codec(), MAX_PARALLEL_CHUNK)) return;
  compress_parallel_with(input, out, compress_into_max, MAX_PARALLEL_CHUNK);
}

void compress_parallel_into_max_long(std::span<const uint8_t> input, std::vector<uint8_t>& out) {
  if (deflate::wrap(input, out, compress_parallel_into_max_long, inner_codec())) return;
  compress_parallel_with(input, out, compress_into_max_long, MAX_PARALLEL_CHUNK);
}

}  // namespace vorl
