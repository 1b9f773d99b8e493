/*
 * Drives both directions of the deflate round trip and holds the glue between parser, predictor,
 * correction coder and writer. Going forward, the parsed blocks and the estimated parameters pass
 * into record_parsed, which replays the plain text through the predictor and packs the resulting
 * corrections with the parameters. Going back, recompress feeds the same text and corrections to a
 * predictor built from the stored parameters. The forward path runs that backward path as its own
 * check when a validator exists. Failures travel up as Result or Status values, while broken
 * internal assumptions go to fatal.
 */
#include "trevane/stream_processor.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "error.h"
#include "trevane/cabac_codec.h"
#include "trevane/reconstruction_data.h"

namespace vorl::trevane {

TrevaneConfig TrevaneConfig::for_stream(uint64_t stream_len) {
  constexpr uint64_t LOW = uint64_t{256} << 20, HIGH = uint64_t{8} << 30;
  TrevaneConfig c;
  // The comparison comes first so that stream_len * 200 cannot overflow. A 1 MiB stream gives 200
  // MiB, raised to 256 MiB; 10 MiB gives 2000 MiB; anything above 42,949,672 bytes gets 8 GiB.
  c.plain_text_limit = stream_len > HIGH / 200 ? HIGH : std::clamp(stream_len * 200, LOW, HIGH);
  c.max_chain_length = 4096;
  c.verify = true;
  return c;
}

Status check_max_chain(const TokenPredictorParameters& params, uint32_t max_chain_length) {
  if (params.max_chain > max_chain_length)
    return TrevaneError::make(ExitCode::NoCompressionCandidates,
                              "max_chain " + std::to_string(params.max_chain) +
                                  " is larger than configured max_chain_length " + std::to_string(max_chain_length));
  return OK;
}

Result<std::vector<uint8_t>> RecreateStreamProcessor::recompress(std::span<const uint8_t> plain, size_t pos,
                                                                 std::span<const uint8_t> record,
                                                                 uint64_t max_output) {
  // subspan needs pos within the text; pos equal to the size is allowed and appends nothing.
  if (pos > plain.size()) fatal("recompress: cursor past the plain text");
  plain_text.append(plain.subspan(pos));
  TrevaneInput input(plain_text);
  ReconstructionData data = VORL_TRY(ReconstructionData::read(record));
  TokenPredictor predictor = TREVANE_TRY_CTX(TokenPredictor::create(data.parameters));
  PredictionDecoderCabac decoder{BoolReader(std::move(data.corrections))};
  // A foreign decoder answers 0 for every type, which would pass for a record of right
  // predictions, so it is refused before any block is written.
  if (decoder.foreign()) return err_exit_code(ExitCode::InvalidDeflate, "corrupt corrections");
  TREVANE_TRY_CTX(recreate_blocks(predictor, decoder, writer, input, max_output));
  DeflateWriter::Finished fin = std::move(writer).finish();
  // A partly filled last byte is shared with whatever followed the stream:
  // it is not part of what the record stands for.
  if (fin.pending_bits != 0) fin.output.pop_back();
  // The output is a member of fin, so a plain return would copy it.
  return std::move(fin.output);
}

TrevaneStreamProcessor::TrevaneStreamProcessor(const TrevaneConfig& config)
    : parser(config.plain_text_limit), max_chain_length(config.max_chain_length), record_ratio(config.record_ratio) {
  parser.block_weight = config.block_weight;
  parser.token_weight = config.token_weight;
  if (config.verify) validator.emplace();
}

Result<TrevaneStreamChunkResult> TrevaneStreamProcessor::decompress(std::span<const uint8_t> compressed) {
  DeflateContents contents = VORL_TRY(parser.parse(compressed));
  const TokenPredictorParameters params =
      TREVANE_TRY_CTX(estimate_trevane_parameters(contents.blocks, parser.plain_text));
  // Checked before prediction, so a stream with too deep a chain costs no predictor work. A depth
  // equal to the limit passes.
  VORL_TRY(check_max_chain(params, max_chain_length));
  return record_parsed(std::move(contents), parser.plain_text, params, compressed, validator ? &*validator : nullptr,
                       record_ratio);
}

Result<TrevaneStreamChunkResult> record_parsed(DeflateContents contents, const PlainText& plain_text,
                                               const TokenPredictorParameters& params,
                                               std::span<const uint8_t> compressed,
                                               RecreateStreamProcessor* validator, uint64_t record_ratio) {
  // For example, 1,000,000 bytes at a ratio of 50 keep at most 20,000 correction bytes.
  const uint64_t kept = corrections_kept(contents.compressed_size, record_ratio);
  std::vector<uint8_t> corrections;
  PredictionEncoderCabac encoder(corrections);
  TokenPredictor predictor = TREVANE_TRY_CTX(TokenPredictor::create(params));
  predictor.give_up_past(kept);
  TrevaneInput input(plain_text);
  const size_t n = contents.blocks.size();
  for (size_t i = 0; i < n; ++i) {
    const bool last = i + 1 == n;
    VORL_TRY(predictor.predict_block(contents.blocks[i], encoder, input, last));
    const bool used_up = input.remaining() == 0;
    // The bit is 0 in the usual cases: text left after a middle block, or none left after the
    // last. An empty block following the end of the text has used_up true and last false, so it
    // codes 1, and the reader, seeing both equal, goes on.
    encode_correction(encoder, CorrectionType::BlocksEnd, used_up != last ? 1 : 0);
  }
  if (input.remaining() != 0) fatal("assertion failed: input.remaining() == 0");
  // The encoder writes into corrections, which is complete only after finish; the size test and
  // the move into the record must come later.
  encoder.finish();
  if (corrections.size() > kept)
    return err_exit_code(ExitCode::PredictionFailure, "corrections longer than the record kept");

  TrevaneStreamChunkResult result;
  result.record = ReconstructionData{params, std::move(corrections)}.write();
  result.parameters = params;
  result.compressed_size = contents.compressed_size;
  result.weight = contents.weight;

  if (validator) {
    const std::span<const uint8_t> text = plain_text.text();
    const std::vector<uint8_t> back = VORL_TRY(validator->recompress(text, 0, result.record, contents.compressed_size));
    // The sizes are compared first, since compressed may run on past the stream and std::equal
    // only looks at back's length.
    if (back.size() != contents.compressed_size || !std::equal(back.begin(), back.end(), compressed.begin()))
      return TrevaneError::make(ExitCode::RoundtripMismatch, "recompressed data does not match original");
  }
  result.blocks = std::move(contents.blocks);
  return result;
}

Result<std::pair<TrevaneStreamChunkResult, PlainText>> trevane_whole_deflate_stream(std::span<const uint8_t> compressed,
                                                                                   const TrevaneConfig& config) {
  TrevaneStreamProcessor processor(config);
  TrevaneStreamChunkResult result = VORL_TRY(processor.decompress(compressed));
  return std::pair<TrevaneStreamChunkResult, PlainText>(std::move(result), std::move(processor.parser.plain_text));
}

Result<std::vector<uint8_t>> recreate_whole_deflate_stream(std::span<const uint8_t> plain_text,
                                                           std::span<const uint8_t> record, uint64_t stream_len) {
  RecreateStreamProcessor processor;
  return processor.recompress(plain_text, 0, record, stream_len);
}

}  // namespace vorl::trevane
