/*
 * Holds the parts of the token predictor that need no encoder or decoder type: block kind
 * numbering, error extension, construction, and the entry points that visit the holder variant for
 * a caller without the concrete chain type.
 */
#include "trevane/token_predictor.h"

namespace vorl::trevane {

// Mixed usage also predicts dynamic, so a static or stored block there costs a nonzero BlockKind
// correction.
uint32_t token_detail::predicted_block_kind(HuffmanUsage usage) {
  switch (usage) {
    case HuffmanUsage::StaticOnly: return KIND_STATIC;
    case HuffmanUsage::StoredOnly: return KIND_STORED;
    case HuffmanUsage::DynamicOnly:
    case HuffmanUsage::Mixed: break;
  }
  return KIND_DYNAMIC;
}

// Stored is tested first because the table kind matters only for Huffman blocks.
uint32_t token_detail::block_kind_number(const DeflateTokenBlock& block) {
  if (block.kind == DeflateBlockKind::Stored) return KIND_STORED;
  return block.tables == HuffmanTableKind::Dynamic ? KIND_DYNAMIC : KIND_STATIC;
}

// The text lands after any position lines e already carries, and the exit code is kept.
TrevaneError token_detail::append(const TrevaneError& e, const std::string& text, std::source_location where) {
  TrevaneError out = TrevaneError::make(e.exit_code(), e.message() + text);
  out.add_context(where);
  return out;
}

Result<TokenPredictor> TokenPredictor::create(const TokenPredictorParameters& params) {
  HashChainHolderVariant holder = TREVANE_TRY_CTX(make_hash_chain_holder(params));
  return TokenPredictor(std::move(holder), params);
}

// The cursor stays put, but a pending lazy match is dropped, so the call can change the next
// prediction.
Result<DeflateTokenReference> TokenPredictor::repredict_reference(const TrevaneInput& cursor) {
  return std::visit([&](auto& h) { return repredict(h, cursor); }, holder_);
}

void TokenPredictor::pass_stored(uint32_t n, TrevaneInput& cursor) {
  std::visit(
      [&](auto& h) {
        for (uint32_t i = 0; i < n; ++i) {
          // Hashing comes before the advance, as in the token loops, because update_hash works
          // from the cursor's current position.
          h.update_hash(1, cursor);
          cursor.advance(1);
        }
      },
      holder_);
}

}  // namespace vorl::trevane
