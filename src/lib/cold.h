// The cold level and its envelope.
//
// The input is cut into chunks of 32 MiB (the last one shorter; an empty input
// is one empty chunk), each coded on its own by the context-mixing coder, and
// stored as
//
//   "VORLCOLD"
//   count                         LEB128 (32-bit value, at most 5 bytes)
//   count x { raw length          LEB128, at most 33554432
//             coded length        LEB128
//             checksum }          4 bytes LE: sum16 of the chunk's raw bytes
//   coded chunks                  concatenated in chunk order, nothing after
//
// Chunks are independent, so both directions run them in parallel and the
// output never depends on the worker count. A predictor takes about 365 MiB
// for a chunk of 1 MiB or more, so the number of chunks in flight at once is
// capped by the machine's memory as well as by its processors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "error.h"

namespace vorl {

inline constexpr size_t COLD_CHUNK = 33554432;

// One chunk of a parsed cold envelope, borrowed from the envelope's bytes.
struct ColdUnit {
  std::span<const uint8_t> coded;
  uint64_t raw_len = 0;
  uint32_t checksum = 0;
};

// Appends the cold-level form of the input: a container envelope from the
// container preamble when it wins, else one cold envelope. Single-threaded.
void compress_into_cold(std::span<const uint8_t> input, std::vector<uint8_t>& out);
// The same bytes, with the chunks coded on several threads.
void compress_parallel_into_cold(std::span<const uint8_t> input, std::vector<uint8_t>& out);

// The cold envelope of the input cut into chunks of `chunk` bytes, without the
// container preamble. The cold level always uses COLD_CHUNK; other lengths
// (at most COLD_CHUNK) let tests make many-chunk envelopes cheaply.
void compress_cold_chunked(std::span<const uint8_t> input, std::vector<uint8_t>& out, size_t chunk, bool parallel);

// Appends one envelope: magic, count, the table built from the raw chunks and
// the coded streams' lengths, then the coded streams. Same-length lists.
void write_cold(std::vector<uint8_t>& out, std::span<const std::span<const uint8_t>> raw_chunks,
                std::span<const std::vector<uint8_t>> coded);

// Parses and checks a whole envelope; nothing when the data is not a
// well-formed cold envelope (the dispatch then tries other formats).
std::optional<std::vector<ColdUnit>> cold_envelope(std::span<const uint8_t> data);

// The sum of the units' raw lengths.
uint64_t cold_len(std::span<const ColdUnit> units);

// Restores every chunk into dst at the running sum of the raw lengths and
// checks its checksum; returns the total. Fails with OutputBufferTooSmall
// (nothing written) when dst is shorter than the total, and with
// "cold envelope: checksum" when a chunk does not restore; bytes of dst past
// the total are never touched.
Result<size_t> cold_into(std::span<const ColdUnit> units, std::span<uint8_t> dst);

// Restores into a new vector of exactly the total length.
Result<std::vector<uint8_t>> decompress_cold(std::span<const ColdUnit> units);

// How many chunks may be in flight at once: the worker count, capped so that
// their predictors fit in half of the machine's memory (at least 1).
size_t cold_workers();

}  // namespace vorl
