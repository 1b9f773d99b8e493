/*
 * Splits the work on one deflate stream into chunks of whole blocks, each predicted and rebuilt
 * separately. parse() decodes the stream and notes where each block's plain text ends, plan()
 * groups the blocks, and predict() turns a chunk into corrections. On the way back, parameters()
 * reads the settings from the first chunk's data, recreate() rebuilds a chunk's bits, and join()
 * merges the parts in stream order. Both directions prime their predictor from the same window of
 * earlier text, so their predictions agree.
 */
#include "trevane/chunked.h"

#include <algorithm>
#include <optional>
#include <variant>

#include "error.h"
#include "trevane/cabac_codec.h"
#include "trevane/reconstruction_data.h"

namespace vorl::trevane::chunked {

Result<Parsed> parse(std::span<const uint8_t> compressed, const TrevaneConfig& config) {
  DeflateParser parser(config.plain_text_limit);
  parser.block_weight = config.block_weight;
  parser.token_weight = config.token_weight;
  Parsed out;
  out.contents = VORL_TRY(parser.parse(compressed));
  if (!parser.finished) return TrevaneError::make(ExitCode::ShortRead, "incomplete deflate stream");
  // The estimate covers the whole stream and serves every chunk. It still needs the parser's text,
  // which is why that is moved out only at the end.
  out.parameters = VORL_TRY(estimate_trevane_parameters(out.contents.blocks, parser.plain_text));
  if (out.parameters.max_chain > config.max_chain_length)
    return TrevaneError::make(ExitCode::NoCompressionCandidates, "max_chain above the configured limit");
  out.block_plain_end.reserve(out.contents.blocks.size());
  uint64_t end = 0;
  for (const DeflateTokenBlock& b : out.contents.blocks) {
    if (b.kind == DeflateBlockKind::Stored) {
      end += b.stored_bytes.size();
    } else {
      // A literal adds one byte and any other token its value plus 3, so a literal and a token of
      // value 2 add 1 + 5 = 6.
      for (const DeflateToken& t : b.tokens) end += t.is_literal() ? 1 : uint64_t{t.value} + 3;
    }
    out.block_plain_end.push_back(end);
  }
  out.plain_text = std::move(parser.plain_text);
  return out;
}

Result<std::pair<TrevaneStreamChunkResult, PlainText>> whole(Parsed parsed, std::span<const uint8_t> compressed,
                                                             const TrevaneConfig& config) {
  // parse() refused what the whole-stream path refuses before its prediction
  // (a chain depth above the limit), with the same parser and estimate.
  std::optional<RecreateStreamProcessor> validator;
  // The validator lives in this frame so that it outlasts the call given its address; with verify
  // off that call gets a null pointer.
  if (config.verify) validator.emplace();
  TrevaneStreamChunkResult result =
      VORL_TRY(record_parsed(std::move(parsed.contents), parsed.plain_text, parsed.parameters, compressed,
                             validator ? &*validator : nullptr, config.record_ratio));
  return std::pair<TrevaneStreamChunkResult, PlainText>(std::move(result), std::move(parsed.plain_text));
}

std::vector<Chunk> plan(const Parsed& parsed, uint64_t target) {
  std::vector<Chunk> chunks;
  const size_t n = parsed.block_plain_end.size();
  uint64_t s = 0, f = 0;
  for (size_t j = 0; j < n; ++j) {
    const uint64_t e = parsed.block_plain_end[j];
    // A chunk closes at the first block that brings it to target, and the last block closes
    // whatever is open. Block ends 40, 100, 130, 150 with a target of 90 give the ranges 0..100
    // and 100..150, so the last chunk can fall short. No blocks give no chunks.
    if (j + 1 != n && e - s < target) continue;
    chunks.push_back({f, j + 1, s, e, parsed.contents.block_start_bits[f]});
    f = j + 1;
    s = e;
  }
  return chunks;
}

PlainText chunk_window(std::span<const uint8_t> plain, uint64_t plain_start, uint64_t plain_end) {
  // The window puts up to WINDOW bytes of earlier text before the chunk; a chunk starting at 0
  // gets none. Callers must pass plain_start <= plain_end <= plain.size(), or the subspan is
  // undefined.
  const uint64_t w = std::min(plain_start, WINDOW);
  return PlainText::window(plain.subspan(plain_start - w, plain_end - plain_start + w), static_cast<int32_t>(w),
                           static_cast<int32_t>(static_cast<uint32_t>(plain_start)));
}

Result<TokenPredictor> predictor_for(const TokenPredictorParameters& parameters, const PlainText& window) {
  TokenPredictor predictor = VORL_TRY(TokenPredictor::create(parameters));
  std::visit(
      [&](auto& holder) {
        // This cursor serves only to enter the prefix into the hash, one byte at a time, so that
        // matches can reach back before the chunk. The caller makes its own input for the chunk's
        // text.
        TrevaneInput cursor(window, 0);
        holder.rebase(cursor);
        for (int32_t i = 0; i < window.prefix_length; ++i) {
          holder.update_hash(1, cursor);
          cursor.advance(1);
        }
      },
      predictor.holder());
  return predictor;
}

Result<std::vector<uint8_t>> predict(const Parsed& parsed, const Chunk& chunk, uint64_t give_up_past,
                                     std::atomic<uint64_t>* shared) {
  const PlainText window = chunk_window(parsed.plain_text.text(), chunk.plain_start, chunk.plain_end);
  TokenPredictor predictor = VORL_TRY(predictor_for(parsed.parameters, window));
  predictor.give_up_past(give_up_past, shared);
  TrevaneInput input(window);
  std::vector<uint8_t> corrections;
  // The encoder keeps a reference to corrections, which stays empty until finish() has run.
  PredictionEncoderCabac encoder(corrections);
  for (uint64_t b = chunk.first_block; b < chunk.end_block; ++b) {
    const bool last = b + 1 == chunk.end_block;
    VORL_TRY(predictor.predict_block(parsed.contents.blocks[b], encoder, input, last));
    const bool used_up = input.remaining() == 0;
    // The expected case, text used up exactly at the chunk's last block, is coded as 0 and costs
    // little. A 1 marks an earlier block after which no text is left, as when only empty blocks
    // follow.
    encode_correction(encoder, CorrectionType::BlocksEnd, used_up != last ? 1 : 0);
  }
  if (input.remaining() != 0) fatal("assertion failed: input.remaining() == 0");
  encoder.finish();
  // Only the chunk holding block 0 carries the parameters; the others are bare corrections.
  // recreate() relies on its first flag to tell the two forms apart.
  if (chunk.first_block != 0) return corrections;
  return ReconstructionData{parsed.parameters, std::move(corrections)}.write();
}

Result<TokenPredictorParameters> parameters(std::span<const uint8_t> first_chunk_data) {
  ReconstructionData data = VORL_TRY(ReconstructionData::read(first_chunk_data));
  return data.parameters;
}

Result<Part> recreate(const TokenPredictorParameters& parameters, std::span<const uint8_t> plain, uint64_t plain_start,
                      uint64_t plain_end, std::span<const uint8_t> data, bool first, uint64_t start_bit,
                      uint64_t max_output) {
  // Checked before chunk_window(), whose subtraction and subspan rely on an ordered range inside
  // the text.
  if (plain_start > plain_end || plain_end > plain.size())
    return err_exit_code(ExitCode::InvalidParameter, "chunk plain range outside the plain text");
  const PlainText window = chunk_window(plain, plain_start, plain_end);
  TokenPredictor predictor = VORL_TRY(predictor_for(parameters, window));
  TrevaneInput input(window);

  // Declared ahead of the decoder because the reader borrows these bytes; record itself is gone
  // when the if block ends.
  std::vector<uint8_t> owned;
  std::span<const uint8_t> corrections = data;
  if (first) {
    ReconstructionData record = VORL_TRY(ReconstructionData::read(data));
    owned = std::move(record.corrections);
    corrections = owned;
  }
  PredictionDecoderCabac decoder{BoolReader(corrections)};
  if (decoder.foreign()) return err_exit_code(ExitCode::InvalidDeflate, "corrupt corrections");
  // The part begins at its bit position within a byte: a start_bit of 21 gives 5, so the first
  // five bits of its first byte belong to the part before.
  DeflateWriter writer(static_cast<uint32_t>(start_bit % 8));
  VORL_TRY(recreate_blocks(predictor, decoder, writer, input, max_output));
  if (input.remaining() != 0)
    return TrevaneError::make(ExitCode::RoundtripMismatch, "chunk did not use all its plain text");
  DeflateWriter::Finished fin = std::move(writer).finish();
  return Part{std::move(fin.output), fin.pending_bits};
}

// Parts must come in stream order. total is an upper bound, as a byte shared by two parts is
// counted twice.
std::vector<uint8_t> join(std::span<const Part> parts) {
  size_t total = 0;
  for (const Part& p : parts) total += p.bytes.size();
  std::vector<uint8_t> out;
  out.reserve(total);
  uint32_t pending = 0;
  for (const Part& p : parts) {
    // Pending bits mean the previous part ended inside a byte, which the next part's first byte
    // completes by OR. Parts of 3 and 4 bytes that share one give 6. The out.empty() test keeps
    // back() off an empty vector.
    if (pending == 0 || out.empty()) {
      out.insert(out.end(), p.bytes.begin(), p.bytes.end());
    } else if (!p.bytes.empty()) {
      out.back() |= p.bytes[0];
      out.insert(out.end(), p.bytes.begin() + 1, p.bytes.end());
    }
    pending = p.pending_bits;
  }
  return out;
}

}  // namespace vorl::trevane::chunked
