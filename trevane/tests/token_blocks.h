// Test helper: deflate blocks and their plain text, built token by token, for
// the tests that feed hand-made streams to the estimators and predictors.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "trevane/deflate/deflate_token.h"
#include "trevane/trevane_input.h"

namespace vorl::trevane::test_blocks {

struct TokenBlocks {
  std::vector<DeflateTokenBlock> blocks;
  PlainText text;

  // Literals appended to the last block.
  void literals(const std::string& s) {
    for (char c : s) {
      blocks.back().tokens.push_back(DeflateToken::literal(static_cast<uint8_t>(c)));
      text.push(static_cast<uint8_t>(c));
    }
  }
  // A reference appended to the last block; its bytes are copied into the text.
  void reference(uint32_t length, uint32_t dist) {
    blocks.back().tokens.push_back(DeflateToken::reference({uint8_t(length - 3), uint16_t(dist)}));
    for (uint32_t i = 0; i < length; ++i) text.push(text.data[text.data.size() - dist]);
  }
  void stored(const std::vector<uint8_t>& bytes) {
    blocks.push_back(DeflateTokenBlock::stored(bytes, false));
    text.append(blocks.back().stored_bytes);
  }
  void stored(const std::string& s) { stored(std::vector<uint8_t>(s.begin(), s.end())); }
  // A new, empty Huffman block.
  void huffman(bool dynamic = false) {
    blocks.push_back(DeflateTokenBlock::static_huffman({}, false));
    if (dynamic) blocks.back().tables = HuffmanTableKind::Dynamic;
  }
  // Marks the last block final.
  TokenBlocks& final() {
    blocks.back().final_block = true;
    return *this;
  }
};

}  // namespace vorl::trevane::test_blocks
