// The chunked interface: a deflate stream cut at block boundaries into chunks
// that are predicted and re-created independently (and so in parallel).
//
// All chunks use the parameters estimated once for the whole stream; the
// first chunk's data is a whole record that carries them, every other
// chunk's data is its correction bytes alone. A chunk sees up to 32 KiB of
// the plain text before it (its window prefix), inserted into its hash chains
// one position at a time before its first block. A chunk that begins inside a
// byte is written from that bit on, and join ORs the shared byte together.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <vector>

#include "trevane/deflate/deflate_reader.h"
#include "trevane/stream_processor.h"
#include "trevane/token_predictor.h"
#include "trevane/trevane_error.h"
#include "trevane/trevane_input.h"

namespace vorl::trevane::chunked {

inline constexpr uint64_t WINDOW = 32768;

struct Parsed {
  DeflateContents contents;
  PlainText plain_text;                  // the whole stream's, no prefix
  std::vector<uint64_t> block_plain_end; // plain offset where each block's output ends
  TokenPredictorParameters parameters;   // estimated for the whole stream
};

struct Chunk {
  uint64_t first_block = 0;
  uint64_t end_block = 0;  // one past the last
  uint64_t plain_start = 0;
  uint64_t plain_end = 0;
  uint64_t start_bit = 0;  // stream bit offset of the first block

  bool operator==(const Chunk&) const = default;
};

// A re-created chunk: its bytes, and how many bits of the last one belong to
// the stream (0 when it ends on a byte boundary).
struct Part {
  std::vector<uint8_t> bytes;
  uint32_t pending_bits = 0;
};

// Parses a complete stream and estimates its parameters (config.verify is not
// read). A stream without a final block is refused.
Result<Parsed> parse(std::span<const uint8_t> compressed, const TrevaneConfig& config);

// trevane_whole_deflate_stream of the stream that `parsed` was parsed from
// with the same config: the same result, without parsing the stream again.
Result<std::pair<TrevaneStreamChunkResult, PlainText>> whole(Parsed parsed, std::span<const uint8_t> compressed,
                                                             const TrevaneConfig& config);

// Chunks in stream order: each ends at the first block boundary where its
// plain text reaches `target`; the last takes what is left.
std::vector<Chunk> plan(const Parsed& parsed, uint64_t target);

// A window over `plain` for a chunk: up to 32 KiB before plain_start as the
// prefix, then the chunk's text. The range must lie inside `plain`.
PlainText chunk_window(std::span<const uint8_t> plain, uint64_t plain_start, uint64_t plain_end);

// A predictor whose hash chains hold the window's prefix.
Result<TokenPredictor> predictor_for(const TokenPredictorParameters& parameters, const PlainText& window);

// The chunk's coded data: a whole record for the chunk of block 0, else the
// correction bytes. Fails (PredictionFailure) once the corrections pass
// `give_up_past` bytes, counted together with every chunk given the same
// `shared` counter.
Result<std::vector<uint8_t>> predict(const Parsed& parsed, const Chunk& chunk, uint64_t give_up_past = UINT64_MAX,
                                     std::atomic<uint64_t>* shared = nullptr);

// The parameters held by the first chunk's data.
Result<TokenPredictorParameters> parameters(std::span<const uint8_t> first_chunk_data);

// Re-creates one chunk from the whole stream's plain text. `first` marks the
// chunk whose data is a record; only start_bit mod 8 is used. `max_output`
// bounds the bytes produced (the whole stream's length will do): a damaged
// record fails instead of running on. A plain range outside `plain` fails.
Result<Part> recreate(const TokenPredictorParameters& parameters, std::span<const uint8_t> plain, uint64_t plain_start,
                      uint64_t plain_end, std::span<const uint8_t> data, bool first, uint64_t start_bit,
                      uint64_t max_output);

// The whole stream from its parts in stream order.
std::vector<uint8_t> join(std::span<const Part> parts);

}  // namespace vorl::trevane::chunked
