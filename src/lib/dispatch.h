// Decompression dispatch: recognises every form the library writes, and the
// older forms it still reads, and restores the original bytes.
//
// The input is tried, in this order, as a JPEG or deflate envelope, a base
// envelope (refused: it needs its base), a records envelope, a cold envelope,
// a pack envelope (all objects joined), a block stream carrying embedded
// deflate envelopes of the two oldest kinds, and finally a plain block
// stream.
//
// Envelopes hold compressed streams that go through the dispatch again. The
// writers nest at most a few levels; damaged or hand-made data could nest
// without end, so every thread counts its dispatch depth (carried into the
// workers of parallel unit decoding) and refuses to go deeper than
// MAX_NESTING.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "error.h"
#include "lib/block.h"

namespace vorl {

inline constexpr unsigned MAX_NESTING = 16;

// Allocating forms: a plain block stream is decoded on the calling thread
// (decompress) or unit by unit in parallel (decompress_parallel).
Result<std::vector<uint8_t>> decompress(std::span<const uint8_t> input);
Result<std::vector<uint8_t>> decompress_parallel(std::span<const uint8_t> input);

// Caller-buffer forms: restore into dst[0, capacity) and return the number of
// bytes written; OutputBufferTooSmall when the result does not fit.
Result<size_t> decompress_into(std::span<const uint8_t> input, uint8_t* dst, size_t capacity);
Result<size_t> decompress_parallel_into(std::span<const uint8_t> input, uint8_t* dst, size_t capacity);

// The allocating form that refuses, with past_limit(), any input that restores
// to more than `limit` bytes: every form is checked against the limit from
// what it records (headers, tables, lengths) before its data is decoded, and
// a block stream's headers are walked only as far as the limit. Readers of
// a stream whose length their own envelope records decode it this way.
Result<std::vector<uint8_t>> decompress_at_most(std::span<const uint8_t> input, uint64_t limit);
CodecError past_limit();

// A plain block stream alone (any envelope form is refused as a block stream
// that does not parse), refused past `limit` as above. For streams that their
// writer always makes with the block levels (a deflate envelope's recipe, a
// compact JPEG form's header blob): no envelope inside them can ask for work
// their own header does not bound.
Result<std::vector<uint8_t>> decompress_blocks_at_most(std::span<const uint8_t> input, uint64_t limit);

// Restored bytes for a reader that only reads them: a plain block stream's are
// held in a DecodeBuffer, whose room is not zero-filled before the decoders
// write it, any other form's in the vector its decoder gives. A contiguous
// range of const bytes (it converts to std::span<const uint8_t>).
struct Restored {
  std::vector<uint8_t> vector;  // every form but a plain block stream
  DecodeBuffer blocks;          // a plain block stream
  bool in_blocks = false;
  const uint8_t* data() const { return in_blocks ? blocks.data() : vector.data(); }
  size_t size() const { return in_blocks ? blocks.size() : vector.size(); }
  const uint8_t* begin() const { return data(); }
  const uint8_t* end() const { return data() + size(); }
};

// decompress_parallel, alone and with a limit as decompress_at_most takes
// it, restoring the same bytes or failing with the same error, for readers
// that only read the result.
Result<Restored> restore_parallel(std::span<const uint8_t> input);
Result<Restored> restore_parallel_at_most(std::span<const uint8_t> input, uint64_t limit);

// Caller-buffer forms as the exports use them: OutputBufferTooSmall only for
// an input that restores whole. When the result does not fit, the rest of
// the input is decoded aside (with the allocating form's bounds) so that a
// damaged input is reported as damaged, whatever the capacity.
Result<size_t> decompress_to_caller(std::span<const uint8_t> input, uint8_t* dst, size_t capacity, bool parallel);

// The decompressed length, from the recorded lengths wherever a form records
// them; no data is decoded (a block stream with embedded envelopes is told
// from its block headers and the envelopes' headers and recipes). A sum
// beyond 2^64 - 1 is an error. A deflate envelope's recipe is read as its
// readers read it first: one that can be walked and whose segments make more
// at the least than the recorded length is refused, as they refuse it.
Result<uint64_t> decompressed_len(std::span<const uint8_t> input);

// A block stream with "VORLGZIP" or "VORLDEFL" envelopes between its plain
// blocks: nothing when the input holds no such envelope, else the restored
// bytes or the error met (past_limit() for more than `limit` bytes).
std::optional<Result<std::vector<uint8_t>>> embedded_envelopes(std::span<const uint8_t> input,
                                                                uint64_t limit = UINT64_MAX);

// The plain bytes that the segment recipe of an embedded envelope declares
// (kind 2 "VORLDEFL" or kind 3 "VORLGZIP"); nothing when it cannot be walked.
// `least_out`, when given, receives the fewest bytes the recipe can make
// (verbatim bytes and headers as they stand, a deflate stream at least
// 1/1032 of its plain bytes; nested recipes and JPEGs count as nothing).
// The walk reads the recipe in order and refuses bytes after its end, as
// the rebuild does.
std::optional<uint64_t> embedded_plain_len(int kind, std::span<const uint8_t> recipe, uint64_t* least_out = nullptr);

// The calling thread's dispatch depth, and a scope that sets it (used to
// carry the depth into the workers of parallel unit decoding).
unsigned nesting_depth();
class NestScope {
 public:
  explicit NestScope(unsigned depth);
  ~NestScope();
  NestScope(const NestScope&) = delete;
  NestScope& operator=(const NestScope&) = delete;

 private:
  unsigned saved_;
};

}  // namespace vorl
