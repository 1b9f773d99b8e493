// The block driver: cuts a job into input chunks as the modelled library
// receives them, the chunks into blocks, keeps the emulated window (one
// segment, or two after the streaming input buffer wraps), runs the match
// finder, and writes each block compressed, raw or RLE as the reference
// encoder decides.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "rezstd/dfast.h"
#include "rezstd/fast.h"
#include "rezstd/mod.h"
#include "rezstd/split.h"

namespace vorl::rezstd {
namespace {

constexpr uint64_t BLOCK = 131072;

// Three bytes, low first: bit 0 marks the last block, bits 1 and 2 hold the type, the rest the
// size. Last, type 2, size 100 gives 1 | 4 | 800 = 805, written as 25 03 00 in hex.
void put_header(std::vector<uint8_t>& out, bool last, int type, uint64_t size) {
  const uint32_t h = (last ? 1u : 0u) | uint32_t(type) << 1 | uint32_t(size) << 3;
  out.push_back(static_cast<uint8_t>(h));
  out.push_back(static_cast<uint8_t>(h >> 8));
  out.push_back(static_cast<uint8_t>(h >> 16));
}

// Comparing the bytes with themselves shifted by one shows each equal to its neighbour; n < 2 is
// settled first so that n - 1 can't wrap.
bool all_equal(const uint8_t* p, size_t n) { return n < 2 || std::memcmp(p, p + 1, n - 1) == 0; }

}  // namespace

bool run(std::span<const uint8_t> data, uint64_t frame_length, int generation, const CompressionParameters& p,
         const Job& job, std::vector<uint8_t>& out, std::span<const uint8_t> expect) {
  const std::span<const uint8_t> slice = data.subspan(job.history_start, job.end - job.history_start);
  const uint8_t* d = slice.data();
  const uint64_t H = job.start - job.history_start;
  const uint64_t L = job.end - job.history_start;
  const uint64_t W = uint64_t{1} << p.window_log;
  const uint64_t block_max = std::min<uint64_t>(BLOCK, std::max<uint64_t>(1, std::min(L - H, W)));
  const bool presplit = generation == 2 && std::min(L - H, W) >= BLOCK;
  const bool dfast = p.strategy == STRATEGY_DFAST;
  // Beyond the 32-bit indices the finders would compare against wrapped
  // positions: such a slice is written without searching.
  const bool searchable = L < INDEX_LIMIT;

  std::vector<uint32_t> main_table(size_t{1} << p.hash_log, 0);
  std::vector<uint32_t> short_table(dfast ? size_t{1} << p.chain_log : 0, 0);
  fast::fill_history(d, H, main_table.data(), short_table.data(), p, dfast);
  // Finder indices are slice offsets plus 2, so the zeros that fill fresh tables lie below
  // valid_start.
  fast::Window window{2, 2, p.window_log};
  BlockState previous;
  std::copy(job.rep, job.rep + 3, previous.rep);
  uint64_t capacity = job.capacity;
  int64_t consumed = 0, produced = 0;
  bool first_block = true;
  uint64_t fill = 0;
  fast::SeqStore store;
  std::vector<uint8_t> body;

  for (uint64_t c0 = H; c0 < L;) {
    const uint64_t c1 = std::min(L, c0 + job.chunk);
    if (c0 != H) {
      if (job.streaming) capacity = 131591;
      // The input buffer wrapped, so this chunk opens a new segment at di. The old segment stays
      // reachable as the range from valid_start up to di, unless it is shorter than 8 bytes.
      // valid_start has to be set first because it reads the old segment_start.
      if (job.stream_buffer && fill == 0) {
        const uint32_t di = static_cast<uint32_t>(c0 + 2);
        window.valid_start = di - window.segment_start < 8 ? di : window.segment_start;
        window.segment_start = di;
      }
    }
    int64_t savings = consumed - produced;
    const size_t out_before = out.size();
    for (uint64_t pos = c0; pos < c1;) {
      const uint64_t left = c1 - pos;
      uint64_t size;
      if (presplit && left >= BLOCK) {
        // With less than 3 bytes saved so far the full block is taken. The job's first block
        // starts from 0 savings, so it is not split.
        size = savings >= 3 ? split::split_block(slice.subspan(pos), dfast) : BLOCK;
      } else {
        size = std::min(left, block_max);
      }
      const uint32_t c = static_cast<uint32_t>(pos + 2);
      // Match reach is measured back from the block's start: with W = 524288 and pos = 600000,
      // valid_start rises to 600002 - 524288 = 75714. Once it passes segment_start both become
      // equal, and the one-segment finder takes over.
      if (c > W) {
        window.valid_start = std::max<uint32_t>(window.valid_start, c - static_cast<uint32_t>(W));
        window.segment_start = std::max(window.segment_start, window.valid_start);
      }
      const bool last = job.history_start + pos + size == frame_length;
      uint64_t c_size = 0;
      // The finder and write_body change only this copy. It replaces previous just for a
      // compressed block, since raw and RLE blocks leave the decoder's repeat offsets and Huffman
      // table as they were.
      BlockState next = previous;
      if (size > 6 && searchable) {
        store.literals.clear();
        store.seqs.clear();
        store.long_length_type = fast::LONG_NONE;
        store.long_length_pos = 0;
        if (window.valid_start < window.segment_start) {
          if (dfast) {
            dfast::compress_ext(store, slice, pos, pos + size, main_table.data(), short_table.data(), p, window,
                                next.rep, generation >= 1, generation == 2);
          } else {
            fast::compress_ext(store, slice, pos, pos + size, main_table.data(), p, window, next.rep, generation);
          }
        } else if (dfast) {
          dfast::compress_block(store, slice, pos, pos + size, main_table.data(), short_table.data(), p, window,
                                next.rep, generation >= 1, generation == 2);
        } else {
          fast::compress_block(store, slice, pos, pos + size, main_table.data(), p, window, next.rep,
                               generation >= 1, generation >= 1);
        }
        auto written = write_body(body, store, p.strategy, capacity - 3, previous, next);
        if (!written) {
          if (capacity - 3 < size) {
            std::fputs("a ZSTD_compressBound buffer always holds a raw block\n", stderr);
            std::abort();
          }
          c_size = 0;
        } else {
          c_size = *written;
        }
        // Compression has to save more than size / 64 + 2 bytes: a 131072-byte block goes raw from
        // 129022 bytes up.
        if (c_size >= size - (size >> 6) - 2) c_size = 0;
      }
      if (size > 6) {
        // c_size 1 stands for RLE from here on. Setting it before the next line keeps an RLE block
        // from committing next.
        if (!first_block && c_size < 25 && all_equal(d + pos, size)) c_size = 1;
        if (c_size > 1) previous = next;
      }
      const size_t block_at = out.size();
      uint64_t w;
      if (c_size == 0) {
        put_header(out, last, 0, size);
        out.insert(out.end(), d + pos, d + pos + size);
        w = 3 + size;
      } else if (c_size == 1) {
        put_header(out, last, 1, size);
        out.push_back(d[pos]);
        w = 4;
      } else {
        put_header(out, last, 2, c_size);
        out.insert(out.end(), body.begin(), body.begin() + c_size);
        w = 3 + c_size;
      }
      // Only the block just written is compared, as earlier ones passed in their own turn. The
      // size test comes first so that the read stays inside expect, whose first byte must
      // correspond to the first byte of out.
      if (!expect.empty() && (out.size() > expect.size() ||
                              !std::equal(out.begin() + block_at, out.end(), expect.begin() + block_at))) {
        return false;
      }
      savings += static_cast<int64_t>(size) - static_cast<int64_t>(w);
      capacity -= w;
      first_block = false;
      pos += size;
    }
    consumed += static_cast<int64_t>(c1 - c0);
    produced += static_cast<int64_t>(out.size() - out_before) + (c0 == H ? static_cast<int64_t>(job.header_length) : 0);
    // When another block_max might not fit, the buffer starts over and the next chunk opens a
    // segment. With a 655360-byte buffer and chunks and blocks of 131072, that happens after the
    // fifth chunk.
    if (job.stream_buffer) {
      fill += c1 - c0;
      if (fill + block_max > *job.stream_buffer) fill = 0;
    }
    c0 = c1;
  }
  return true;
}

}  // namespace vorl::rezstd
