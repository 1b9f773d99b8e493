// Decompression dispatch: recognises every form the library writes, and the
// older forms it still reads, and restores the original bytes.
//
// The input is tried, in this order, as a JPEG or deflate envelope, a base
// envelope (refused: it needs its base), a records envelope, a cold envelope,
// a pack envelope (all objects joined), a block stream carrying embedded
// deflate envelopes of the two oldest kinds, and finally a plain block
// stream.
//
// Envelopes hold compressed streams that go through the dispatch again, in
// the context of the call (read_context.h): every entry counts one level of
// its depth and refuses to go deeper than MAX_NESTING.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "block.h"
#include "error.h"
#include "inner_codec.h"
#include "lib/embedded.h"
#include "read_context.h"

namespace vorl {

// Allocating forms: a plain block stream is decoded on the calling thread
// (decompress) or unit by unit in parallel (decompress_parallel). Given a
// room, decompress_parallel refuses with past_limit() what restores to more,
// from what each form records before its data is decoded, as
// decompress_at_most does.
Result<std::vector<uint8_t>> decompress(std::span<const uint8_t> input);
Result<std::vector<uint8_t>> decompress_parallel(std::span<const uint8_t> input, uint64_t room = UINT64_MAX);

// The caller-buffer form: restores into dst[0, capacity), units in parallel
// when `parallel`, and returns the number of bytes written.
// OutputBufferTooSmall when what the form records (an envelope's restored
// length, a records, cold or pack table's lengths, the block headers' raw
// lengths) passes the capacity, decided before any of its data is decoded;
// any other failure is the decoding's error.
Result<size_t> decompress_into(std::span<const uint8_t> input, uint8_t* dst, size_t capacity, bool parallel = false);

// The allocating form that refuses, with past_limit(), any input that restores
// to more than `limit` bytes: every form is checked against the limit from
// what it records (headers, tables, lengths) before its data is decoded, and
// a block stream's headers are walked only as far as the limit.
Result<std::vector<uint8_t>> decompress_at_most(std::span<const uint8_t> input, uint64_t limit);

// decompress_parallel, restoring the same bytes or failing with the same
// error, for readers that only read the result.
Result<Restored> restore_parallel(std::span<const uint8_t> input);

// The decompressed length, from the recorded lengths wherever a form records
// them; no data is decoded (a block stream with embedded envelopes is told
// from its block headers and the envelopes' headers and recipes). A sum
// beyond 2^64 - 1 is an error. The form is told as every restore tells it,
// and what the restores refuse from headers and recipes alone is refused: a
// deflate envelope whose recipe does not decode, cannot be walked or makes
// more at the least than the recorded length; a records or base unit whose
// payload records another length than its table; a base envelope anywhere
// but at the top of the input or inside deflate envelopes around it; nesting
// past MAX_NESTING.
Result<uint64_t> decompressed_len(std::span<const uint8_t> input);

// The readers above for a form nested in another, in the caller's context
// (the inner codec's restores and query, inner_codec.h): refused past the
// context's room with past_limit(), or with OutputBufferTooSmall past the
// capacity.
Result<Restored> restore_in(std::span<const uint8_t> input, const ReadContext& ctx);
Result<std::vector<uint8_t>> decompress_in(std::span<const uint8_t> input, const ReadContext& ctx);
Result<size_t> decompress_into_in(std::span<const uint8_t> input, uint8_t* dst, size_t capacity,
                                  const ReadContext& ctx);
Result<uint64_t> decompressed_len_in(std::span<const uint8_t> input, const ReadContext& ctx);

}  // namespace vorl
