// Whole-stream processing: a raw deflate stream becomes its plain text plus a
// reconstruction record, and plain text plus record become the identical
// deflate bytes again.
//
// Forward: parse, estimate the encoder's parameters, predict every block into
// the correction coder (each block followed by one BlocksEnd bit), serialise
// the record, and with verification on re-create the stream from the
// serialised record and compare it with the input.
//
// Backward: read the record, re-create blocks and write them until the
// BlocksEnd rule says the last block is done: the bit read after a block
// differs from "the plain text is used up". A damaged record can ask for
// empty blocks without end once the plain text is used up, so re-creation is
// given the length of the stream it is to produce and fails once the output
// grows past it.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "trevane/correction_type.h"
#include "trevane/deflate/deflate_reader.h"
#include "trevane/deflate/deflate_token.h"
#include "trevane/deflate/deflate_writer.h"
#include "trevane/estimator/trevane_parameter_estimator.h"
#include "trevane/token_predictor.h"
#include "trevane/trevane_error.h"
#include "trevane/trevane_input.h"

namespace vorl::trevane {

struct TrevaneConfig {
  uint64_t plain_text_limit = 0;  // most plain bytes the stream may inflate to
  uint32_t max_chain_length = 0;  // largest estimated chain depth accepted
  bool verify = true;             // re-create from the record and compare
  uint64_t block_weight = 0;      // counted per block against the limit (DeflateParser::block_weight)
  uint64_t token_weight = 0;      // counted per token against the limit (DeflateParser::token_weight)
  // A record is wanted only when the stream is at least this many times as
  // long (0: any record); prediction gives up once its corrections pass that.
  uint64_t record_ratio = 0;

  // The deflate containers' settings for a stream of this many bytes: a plain
  // limit of 200 x the length clamped to 256 MiB .. 8 GiB, chain depth 4096,
  // verification on.
  static TrevaneConfig for_stream(uint64_t stream_len);
};

struct TrevaneStreamChunkResult {
  std::vector<uint8_t> record;             // the serialised ReconstructionData
  std::vector<DeflateTokenBlock> blocks;   // as parsed
  TokenPredictorParameters parameters;     // as estimated
  uint64_t compressed_size = 0;            // input bytes the record re-creates
  uint64_t weight = 0;                     // the stream's weight against the limit (DeflateContents::weight)
};

// Re-creates blocks and writes them until the coded end: after each block the
// BlocksEnd bit is read, and the loop stops when it differs from "the plain
// text is used up". Fails once the output runs past `max_output` bytes (bits
// in a last byte shared with what follows the stream do not count), and once
// the decoder has run out of corrections (ran_out). Each block's tokens are
// let go once it is written: a stream holds one block's, not all of them.
template <PredictionDecoder D>
Status recreate_blocks(TokenPredictor& predictor, D& decoder, DeflateWriter& writer, TrevaneInput& input,
                       uint64_t max_output) {
  const uint64_t max_bits = max_output * 8 + 7;
  for (;;) {
    {
      const DeflateTokenBlock block = VORL_TRY(predictor.recreate_block(decoder, input));
      VORL_TRY(writer.encode_block(block));
    }
    if (writer.bit_position() > max_bits)
      return err_exit_code(ExitCode::RecompressFailed, "re-created stream longer than the stream it stands for");
    const bool used_up = input.remaining() == 0;
    const bool end_bit = decode_correction(decoder, CorrectionType::BlocksEnd) != 0;
    if (ran_out(decoder)) return err_exit_code(ExitCode::InvalidDeflate, "corrupt corrections");
    if (used_up != end_bit) break;
  }
  return OK;
}

class RecreateStreamProcessor {
 public:
  // Appends plain[pos..] to the processor's plain text and re-creates the
  // stream the record describes, at most `max_output` bytes long.
  Result<std::vector<uint8_t>> recompress(std::span<const uint8_t> plain, size_t pos,
                                          std::span<const uint8_t> record, uint64_t max_output);

  DeflateWriter writer{0};
  PlainText plain_text;
};

// The forward work after parsing and estimation: predicts the parsed blocks
// over their plain text into a record with `params`, and with a validator
// re-creates the stream from the record and compares it with `compressed`.
// The result's blocks are the parsed blocks, moved. With a record_ratio,
// fails (PredictionFailure) without a proof as soon as the corrections show
// the record longer than the stream's length over that ratio.
Result<TrevaneStreamChunkResult> record_parsed(DeflateContents contents, const PlainText& plain_text,
                                               const TokenPredictorParameters& params,
                                               std::span<const uint8_t> compressed,
                                               RecreateStreamProcessor* validator, uint64_t record_ratio = 0);

// The most correction bytes worth coding for a stream of `stream_len` bytes
// whose record is kept only at `record_ratio` (0: no limit).
inline uint64_t corrections_kept(uint64_t stream_len, uint64_t record_ratio) {
  return record_ratio == 0 ? UINT64_MAX : stream_len / record_ratio;
}

class TrevaneStreamProcessor {
 public:
  explicit TrevaneStreamProcessor(const TrevaneConfig& config);

  // The forward work of one call: parse, estimate, predict, serialise, verify.
  Result<TrevaneStreamChunkResult> decompress(std::span<const uint8_t> compressed);

  DeflateParser parser;
  std::optional<RecreateStreamProcessor> validator;
  uint32_t max_chain_length;
  uint64_t record_ratio = 0;
};

// A raw deflate stream (bytes after its final block are allowed) to its
// result and plain text (prefix_length 0; exactly the inflated bytes of the
// blocks the record covers).
Result<std::pair<TrevaneStreamChunkResult, PlainText>> trevane_whole_deflate_stream(std::span<const uint8_t> compressed,
                                                                                   const TrevaneConfig& config);

// The deflate bytes from the plain text and the record. `stream_len` is the
// length of the stream the record was made from (its compressed_size):
// re-creation fails rather than produce much more.
Result<std::vector<uint8_t>> recreate_whole_deflate_stream(std::span<const uint8_t> plain_text,
                                                           std::span<const uint8_t> record, uint64_t stream_len);

// The estimated depth against the configured limit (NoCompressionCandidates
// with the depth and the limit in the message).
Status check_max_chain(const TokenPredictorParameters& params, uint32_t max_chain_length);

}  // namespace vorl::trevane
