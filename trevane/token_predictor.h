// The token predictor: a model of the encoder that made a deflate stream,
// run over the stream's plain text block by block.
//
// On the way in it compares every parsed block with what the model predicts
// and hands only the departures to a correction encoder: the block's kind,
// its size, every token that is not the predicted one and (through the tree
// predictor) its dynamic header. On the way back it runs the same model over
// the same plain text, reads the corrections in the same order and rebuilds
// each block exactly. Both sides feed the hash chains the same positions in
// the same order, and every prediction depends only on the plain text
// already covered, the parameters and the corrections read so far.
//
// Corrections of one block, in order:
//   stored block:  BlockKind, StoredLength, FinalFlag
//   static block:  BlockKind, BlockTokenCount, the tokens', FinalFlag
//   dynamic block: BlockKind, BlockTokenCount, the tokens', the header's, FinalFlag
// The caller codes BlocksEnd after each block.
//
// Block kind numbers: dynamic 0, stored 1, static 2 (not the BTYPE values).
// Per token, with the model predicting a literal or a reference p:
//   literal predicted:   LiteralWasReference (0 or 1); on 1 the reference is
//                        searched anew (repredict_reference) and the token is
//                        coded as below against that search's result.
//   reference predicted: ReferenceWasLiteral (0 or 1); on 0:
//   a reference t against p: MatchLength (difference code of the len), then
//                        DistanceHops (0 = p's distance, else t's hop count
//                        along the chain) when the lengths agree, else
//                        DistanceHopsAfterLength (t's hop count - 1).
//
// The holder is a variant over the concrete hash chain kinds; each block
// visits it once and runs its whole token loop over the concrete type, so no
// call per token is virtual.
#pragma once

#include <atomic>
#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <variant>

#include "trevane/correction_type.h"
#include "trevane/deflate/deflate_token.h"
#include "trevane/estimator/trevane_parameter_estimator.h"
#include "trevane/hash_chain_holder.h"
#include "trevane/statistical_codec.h"
#include "trevane/trevane_error.h"
#include "trevane/trevane_input.h"
#include "trevane/tree_predictor.h"

namespace vorl::trevane {

namespace token_detail {
// Block kind numbers of the predictor.
inline constexpr uint32_t KIND_DYNAMIC = 0, KIND_STORED = 1, KIND_STATIC = 2;
// The predicted kind number for a Huffman usage.
uint32_t predicted_block_kind(HuffmanUsage usage);
uint32_t block_kind_number(const DeflateTokenBlock& block);
// e's message with `text` appended, then one position line for `where`.
TrevaneError append(const TrevaneError& e, const std::string& text, std::source_location where);
}  // namespace token_detail

class TokenPredictor {
 public:
  // Builds the holder that the parameters' chain_hash names. Fails only on a
  // window_log above 15, which only a damaged record carries.
  static Result<TokenPredictor> create(const TokenPredictorParameters& params);

  // Codes the corrections of one block and advances the cursor over its
  // plain text. last_in_batch: this is the last block the caller predicts in
  // this batch (the stream's last, or the chunk's last); such a block codes
  // BlockTokenCount 0 for any count up to the limit, as its re-creation ends
  // where the plain text ends.
  template <PredictionEncoder E>
  Status predict_block(const DeflateTokenBlock& block, E& encoder, TrevaneInput& cursor, bool last_in_batch);

  // Reads the corrections of one block and rebuilds it, advancing the cursor
  // the same way.
  template <PredictionDecoder D>
  Result<DeflateTokenBlock> recreate_block(D& decoder, TrevaneInput& cursor);

  // The reference the model finds at the cursor where it predicted a literal
  // but the stream has a reference.
  Result<DeflateTokenReference> repredict_reference(const TrevaneInput& cursor);

  // The hash chains, for the chunked interface to rebase and fill with a
  // window's prefix before the first block.
  HashChainHolderVariant& holder() { return holder_; }
  const TokenPredictorParameters& params() const { return params_; }

  // Prediction gives up (PredictionFailure) once the encoder's corrections
  // come to more than `bytes` (coded_at_least, looked at every
  // GIVE_UP_CHECK tokens and after each block): its caller would not keep
  // the record. With `shared`, the corrections of every predictor given
  // the same counter count together (the chunks of one stream).
  void give_up_past(uint64_t bytes, std::atomic<uint64_t>* shared = nullptr) {
    give_up_past_ = bytes;
    shared_ = shared;
  }
  static constexpr size_t GIVE_UP_CHECK = 4096;

 private:
  template <typename E>
  Status check_give_up(E& encoder) {
    if constexpr (requires { encoder.coded_at_least(); }) {
      if (give_up_past_ == UINT64_MAX) return OK;
      uint64_t coded = encoder.coded_at_least();
      if (shared_) {
        const uint64_t mine = coded;
        coded = shared_->fetch_add(mine - reported_, std::memory_order_relaxed) + (mine - reported_);
        reported_ = mine;
      }
      if (coded > give_up_past_)
        return err_exit_code(ExitCode::PredictionFailure, "corrections longer than the record kept");
    }
    return OK;
  }

  TokenPredictor(HashChainHolderVariant holder, const TokenPredictorParameters& params)
      : holder_(std::move(holder)), params_(params), max_tokens_(params.block_token_limit) {}

  // The model's choice at the cursor: a literal (nullopt) or a reference.
  template <typename H>
  std::optional<DeflateTokenReference> predict_next(H& holder, const TrevaneInput& cursor);
  template <typename H>
  Result<DeflateTokenReference> repredict(H& holder, const TrevaneInput& cursor);

  template <typename H, typename E>
  Status predict_tokens(H& holder, const DeflateTokenBlock& block, E& encoder, TrevaneInput& cursor,
                        BlockSymbolCounts& counts);
  template <typename H, typename D>
  Status recreate_tokens(H& holder, D& decoder, TrevaneInput& cursor, uint64_t bound,
                         std::vector<DeflateToken>& tokens, BlockSymbolCounts& counts);
  // Feeds the chains the n bytes of a stored block at the cursor, one
  // position at a time, and moves past them (n at most remaining).
  void pass_stored(uint32_t n, TrevaneInput& cursor);

  HashChainHolderVariant holder_;
  TokenPredictorParameters params_;
  uint32_t max_tokens_;
  uint64_t give_up_past_ = UINT64_MAX;
  std::atomic<uint64_t>* shared_ = nullptr;
  uint64_t reported_ = 0;  // of this predictor's corrections, what shared_ holds
  std::optional<DeflateTokenReference> pending_match_;
};

// ---------------------------------------------------------------------------

template <typename H>
std::optional<DeflateTokenReference> TokenPredictor::predict_next(H& holder, const TrevaneInput& cursor) {
  const uint32_t abs = cursor.abs_pos();
  const uint32_t remaining = cursor.remaining();
  if (abs == 0 || remaining <= 2) return std::nullopt;
  if (params_.dictionary_add_policy.kind == DictionaryAddPolicy::Kind::FirstOutsidePageTail && abs % 4096 > 4092)
    return std::nullopt;

  DeflateTokenReference r;
  if (pending_match_) {
    r = *pending_match_;
    pending_match_.reset();
  } else {
    const MatchResult m = holder.match_token_0(0, params_.max_chain, cursor);
    pending_match_.reset();
    if (m.tag != MatchResult::Tag::Success) return std::nullopt;
    r = m.reference;
  }
  if (r.len == 0 && r.dist > params_.len3_max_distance) return std::nullopt;

  const MatchingType& mode = params_.match_mode;
  if (mode.kind == MatchingType::Kind::Lazy && r.length() < mode.max_lazy && remaining >= r.length() + 2) {
    const uint32_t depth =
        params_.zlib_rules_hold && r.length() >= mode.good_length ? params_.max_chain / 4 : params_.max_chain;
    const MatchResult next = holder.match_token_1(r.length(), depth, cursor);
    if (next.tag == MatchResult::Tag::Success && next.reference.len > r.len) {
      if (params_.zlib_rules_hold) pending_match_ = next.reference;
      return std::nullopt;
    }
  }
  return r;
}

template <typename H>
Result<DeflateTokenReference> TokenPredictor::repredict(H& holder, const TrevaneInput& cursor) {
  if (cursor.abs_pos() == 0 || cursor.remaining() <= 2)
    return err_exit_code(ExitCode::PredictionFailure, "Not enough space left to find a reference");
  MatchResult m = holder.match_token_0(0, params_.max_chain, cursor);
  pending_match_.reset();
  if (m.tag == MatchResult::Tag::Success) return m.reference;
  m = holder.match_token_0(0, 4096, cursor);
  if (m.tag == MatchResult::Tag::Success) return m.reference;
  return err_exit_code(ExitCode::PredictionFailure, "Didnt find a match " + m.debug());
}

template <typename H, typename E>
Status TokenPredictor::predict_tokens(H& holder, const DeflateTokenBlock& block, E& encoder, TrevaneInput& cursor,
                                      BlockSymbolCounts& counts) {
  const auto& tokens = block.tokens;
  for (size_t i = 0; i < tokens.size(); ++i) {
    const DeflateToken t = tokens[i];
    const uint32_t length = t.is_literal() ? 1 : uint32_t{t.value} + 3;
    if (length > cursor.remaining())
      return err_exit_code(ExitCode::InvalidDeflate, "block runs past the end of the plain text");
    std::optional<DeflateTokenReference> p = predict_next(holder, cursor);
    bool compare = false;
    if (!p) {
      encode_correction(encoder, CorrectionType::LiteralWasReference, t.is_literal() ? 0 : 1);
      if (!t.is_literal()) {
        auto r = repredict(holder, cursor);
        if (!r.ok())
          return token_detail::append(r.error(),
                                      "repredict_reference target=" + t.reference().debug() + " index=" +
                                          std::to_string(i),
                                      std::source_location::current());
        p = r.value();
        compare = true;
      }
    } else {
      encode_correction(encoder, CorrectionType::ReferenceWasLiteral, t.is_literal() ? 1 : 0);
      compare = !t.is_literal();
    }
    if (compare) {
      const DeflateTokenReference a = t.reference();
      encode_correction(encoder, CorrectionType::MatchLength, difference_code(a.len, p->len));
      if (a.len == p->len && a.dist == p->dist) {
        encode_correction(encoder, CorrectionType::DistanceHops, 0);
      } else {
        auto hops = holder.calculate_hops(a, cursor);
        if (!hops.ok())
          return token_detail::append(hops.error(), "calculate_hops p=" + p->debug() + ", t=" + a.debug(),
                                      std::source_location::current());
        if (a.len == p->len)
          encode_correction(encoder, CorrectionType::DistanceHops, hops.value());
        else
          encode_correction(encoder, CorrectionType::DistanceHopsAfterLength, hops.value() - 1);
      }
    }
    holder.update_hash(length, cursor);
    cursor.advance(length);
    counts.add(t);
    if (i % GIVE_UP_CHECK == GIVE_UP_CHECK - 1) VORL_TRY(check_give_up(encoder));
  }
  return OK;
}

template <PredictionEncoder E>
Status TokenPredictor::predict_block(const DeflateTokenBlock& block, E& encoder, TrevaneInput& cursor,
                                     bool last_in_batch) {
  pending_match_.reset();
  encode_correction(encoder, CorrectionType::BlockKind,
                    difference_code(token_detail::block_kind_number(block),
                                    token_detail::predicted_block_kind(params_.huffman_usage)));
  if (block.kind == DeflateBlockKind::Stored) {
    encode_correction(encoder, CorrectionType::StoredLength,
                      difference_code(static_cast<uint32_t>(block.stored_bytes.size()), 65535));
    if (block.stored_bytes.size() > cursor.remaining())
      return err_exit_code(ExitCode::InvalidDeflate, "block runs past the end of the plain text");
    pass_stored(static_cast<uint32_t>(block.stored_bytes.size()), cursor);
  } else {
    const size_t n = block.tokens.size();
    // n + 1 must fit the 32-bit correction value.
    if (n >= 0xFFFFFFFFu) return err_exit_code(ExitCode::InvalidDeflate, "block has too many tokens");
    const uint32_t n32 = static_cast<uint32_t>(n);
    const bool predicted = last_in_batch ? n32 <= max_tokens_ : n32 == max_tokens_;
    encode_correction(encoder, CorrectionType::BlockTokenCount, predicted ? 0 : n32 + 1);
    BlockSymbolCounts counts;
    VORL_TRY(std::visit([&](auto& h) { return predict_tokens(h, block, encoder, cursor, counts); }, holder_));
    if (block.tables == HuffmanTableKind::Dynamic)
      VORL_TRY(predict_dynamic_header(counts, block.huffman_encoding, encoder));
  }
  encode_correction(encoder, CorrectionType::FinalFlag, (block.final_block ? 1u : 0u) ^ (cursor.remaining() == 0));
  return check_give_up(encoder);
}

template <typename H, typename D>
Status TokenPredictor::recreate_tokens(H& holder, D& decoder, TrevaneInput& cursor, uint64_t bound,
                                       std::vector<DeflateToken>& tokens, BlockSymbolCounts& counts) {
  while (tokens.size() < bound && cursor.remaining() != 0) {
    if (ran_out(decoder)) return err_exit_code(ExitCode::InvalidDeflate, "corrupt corrections");
    std::optional<DeflateTokenReference> p = predict_next(holder, cursor);
    DeflateToken t;
    bool reference = false;
    if (!p) {
      if (decode_correction(decoder, CorrectionType::LiteralWasReference) != 0) {
        auto r = repredict(holder, cursor);
        if (!r.ok())
          return token_detail::append(r.error(), "repredict_reference token_count=" + std::to_string(tokens.size()),
                                      std::source_location::current());
        p = r.value();
        reference = true;
      }
    } else {
      reference = decode_correction(decoder, CorrectionType::ReferenceWasLiteral) == 0;
    }
    if (!reference) {
      t = DeflateToken::literal(cursor.cur_char());
    } else {
      const uint32_t len = apply_difference(p->len, decode_correction(decoder, CorrectionType::MatchLength));
      // A damaged record can name a length the format cannot hold.
      if (len > 255) return err_exit_code(ExitCode::RecompressFailed, "Invalid match length");
      uint32_t dist = p->dist;
      if (len != p->len) {
        const uint32_t v = decode_correction(decoder, CorrectionType::DistanceHopsAfterLength);
        auto d = holder.hop_match(len + 3, v + 1, cursor);
        if (!d.ok())
          return token_detail::append(d.error(), "hop_match l=" + std::to_string(len + 3) + " " + p->debug(),
                                      std::source_location::current());
        dist = d.value();
      } else {
        const uint32_t v = decode_correction(decoder, CorrectionType::DistanceHops);
        if (v != 0) {
          auto d = holder.hop_match(p->length(), v, cursor);
          if (!d.ok())
            return token_detail::append(d.error(), "recalculate_distance token " + std::to_string(tokens.size()),
                                        std::source_location::current());
          dist = d.value();
        }
      }
      // The predicted reference always fits the plain text; a kept
      // distance with a corrected length is checked by hop_match.
      t = DeflateToken::reference({static_cast<uint8_t>(len), static_cast<uint16_t>(dist)});
    }
    const uint32_t length = t.is_literal() ? 1 : uint32_t{t.value} + 3;
    holder.update_hash(length, cursor);
    cursor.advance(length);
    tokens.push_back(t);
    counts.add(t);
  }
  return OK;
}

template <PredictionDecoder D>
Result<DeflateTokenBlock> TokenPredictor::recreate_block(D& decoder, TrevaneInput& cursor) {
  pending_match_.reset();
  const uint32_t kind = apply_difference(token_detail::predicted_block_kind(params_.huffman_usage),
                                         decode_correction(decoder, CorrectionType::BlockKind));
  DeflateTokenBlock block;
  if (kind == token_detail::KIND_STORED) {
    const uint32_t n = apply_difference(65535, decode_correction(decoder, CorrectionType::StoredLength));
    if (n > 65535 || n > cursor.remaining()) return err_exit_code(ExitCode::InvalidDeflate, "Invalid stored block len");
    block.kind = DeflateBlockKind::Stored;
    block.stored_bytes.assign(cursor.cur_chars().begin(), cursor.cur_chars().begin() + n);
    pass_stored(n, cursor);
  } else if (kind == token_detail::KIND_DYNAMIC || kind == token_detail::KIND_STATIC) {
    block.kind = DeflateBlockKind::Huffman;
    block.tables = kind == token_detail::KIND_DYNAMIC ? HuffmanTableKind::Dynamic : HuffmanTableKind::Static;
    const uint32_t v = decode_correction(decoder, CorrectionType::BlockTokenCount);
    const uint32_t remaining = cursor.remaining();
    // Every token covers at least one byte: an explicit count beyond the
    // plain text left comes only from a damaged record.
    if (v != 0 && v - 1 > remaining) return err_exit_code(ExitCode::InvalidDeflate, "Invalid block token count");
    const uint64_t bound = v == 0 ? max_tokens_ : v - 1;
    try {
      block.tokens.reserve(std::min<uint64_t>(bound, remaining));
    } catch (const std::bad_alloc&) {
      return err_exit_code(ExitCode::OutOfMemory, "Out of memory");
    }
    BlockSymbolCounts counts;
    VORL_TRY(std::visit([&](auto& h) { return recreate_tokens(h, decoder, cursor, bound, block.tokens, counts); },
                        holder_));
    if (block.tables == HuffmanTableKind::Dynamic)
      block.huffman_encoding = VORL_TRY(recreate_dynamic_header(counts, decoder));
  } else {
    return err_exit_code(ExitCode::InvalidDeflate, "Invalid block type");
  }
  block.final_block = (decode_correction(decoder, CorrectionType::FinalFlag) != 0) != (cursor.remaining() == 0);
  return block;
}

}  // namespace vorl::trevane
