// The max-level block driver and the level entry points of max and max_long.
//
// compress_max_from codes src[from, len) into a run of blocks (one unit),
// the bytes before `from` serving as history that matches may reach:
//  - the double-hash finder parses each block greedily (its hash tables are
//    seeded with the 8 MiB before `from` and keep every position of the
//    call), with long-distance matches over the whole of src merged in when
//    `long_matches` is set and src exceeds 8 MiB;
//  - the block splitter picks block lengths until 32 answers in a row have
//    been the full 256 KiB;
//  - each block is entropy-coded (version 9, compact header, flags 0x60, the
//    first block also 0x02), recoded as plain Huffman-coded literals when
//    that is smaller, and written raw (36-byte version-6 header, flags 0x21
//    or 0x23) when the coded form with its header is not shorter than the raw
//    bytes; a raw block drops the kept entropy tables.
//
// The entry points first run the container preamble (deflate::wrap) unless
// the thread's PART flag is set, then their own path on the whole input.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "dfast.h"
#include "format.h"
#include "inner_codec.h"
#include "ldm.h"
#include "split.h"
#include "v7_encode.h"

namespace vorl {

inline constexpr size_t MAX_PARALLEL_CHUNK = 8388608;  // minimum chunk of the parallel forms

// Appends the blocks of src[from, src.size()) to out. `ultra` selects the
// optimal-parse path (compress_ultra_from, lib/ultra.h).
void compress_max_from(std::span<const uint8_t> src, size_t from, uint32_t dict_id, bool ultra, bool long_matches,
                       std::vector<uint8_t>& out);

// Reusable buffers of a double-hash block loop; each driver keeps its own
// record per thread.
struct DfastWork {
  std::vector<v7_encode::Sequence> sequences;
  v7_encode::Literals literals;
  v7_encode::EncScratch scratch;
  std::vector<uint8_t> payload;
};

// The double-hash block loop of the max driver and of the dense items: codes
// src[from, end) into blocks. The finder reads up to src.size(), so matches
// may reach any earlier byte of src (through `dfast`, seeded by the caller,
// and the long matches `far`), while `end` bounds the blocks and is the end
// the splitter sees; the splitter's count of unshortened blocks and the kept
// entropy tables start afresh. The first block carries `first_flag`
// (BLOCK_UNIT_START or 0), no later one does.
void dfast_blocks(std::span<const uint8_t> src, size_t from, size_t end, uint32_t dict_id,
                  v7_encode::DfastTables& dfast, const ldm::Matches& far, DfastWork& work, uint16_t first_flag,
                  std::vector<uint8_t>& out);

// The double-hash block loop between blocks: where the next block starts,
// the splitter's state and the kept entropy tables. dfast_blocks runs one to
// its end; a caller that learns its input front to back can also run one
// only over the blocks that the bytes known so far fix (see code_known).
class DfastRun {
 public:
  DfastRun(size_t from, uint16_t first_flag) : pos_(from), unit_flag_(first_flag) {}

  // Codes src[pos(), end) into blocks (the loop of dfast_blocks).
  void code_to(std::span<const uint8_t> src, size_t end, uint32_t dict_id, v7_encode::DfastTables& dfast,
               const ldm::Matches& far, DfastWork& work, std::vector<uint8_t>& out);
  // Codes the blocks that the known prefix of a longer input fixes: a block
  // whose full 256 KiB stretch is known is cut, parsed and coded the same
  // whatever follows that stretch, since the splitter reads only the stretch
  // and the finder reads nothing past the block's end.
  void code_known(std::span<const uint8_t> known, uint32_t dict_id, v7_encode::DfastTables& dfast,
                  const ldm::Matches& far, DfastWork& work, std::vector<uint8_t>& out);
  size_t pos() const { return pos_; }

 private:
  void block(std::span<const uint8_t> src, size_t end, uint32_t dict_id, v7_encode::DfastTables& dfast,
             const ldm::Matches& far, DfastWork& work, std::vector<uint8_t>& out);

  size_t pos_;
  uint16_t unit_flag_;
  v7_encode::Tables tables_;
  split::Cutter cutter_;
};

// compress_max_from(src, 0, 0, false, false, out) run while src is still
// being filled, front to back: code_known may be called any number of times
// with ever longer prefixes of src, and finish once with the whole of it.
// The blocks are the same as the one call's. A stream borrows the calling
// thread's tables and buffers of the max driver for its lifetime (it must
// end on the thread that made it); between, any one thread at a time may
// use it.
class MaxStream final : public InnerStream {
 public:
  MaxStream();
  ~MaxStream() override;
  MaxStream(const MaxStream&) = delete;
  MaxStream& operator=(const MaxStream&) = delete;

  void code_known(std::span<const uint8_t> known, std::vector<uint8_t>& out) override;
  void finish(std::span<const uint8_t> src, std::vector<uint8_t>& out) override;
  // The bytes coded so far.
  size_t coded() const override { return run_.pos(); }

 private:
  DfastWork work_;
  std::unique_ptr<v7_encode::DfastTables> dfast_;
  DfastRun run_{0, BLOCK_UNIT_START};
  bool prepared_ = false;
};

// Level entry points (level functions: append one compressed form, never fail).
void compress_into_max(std::span<const uint8_t> input, std::vector<uint8_t>& out);
void compress_into_max_long(std::span<const uint8_t> input, std::vector<uint8_t>& out);
void compress_parallel_into_max(std::span<const uint8_t> input, std::vector<uint8_t>& out);
void compress_parallel_into_max_long(std::span<const uint8_t> input, std::vector<uint8_t>& out);

}  // namespace vorl
