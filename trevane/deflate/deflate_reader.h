// The engine's own inflater.
//
// DeflateParser reads a raw deflate stream (RFC 1951, no zlib or gzip
// framing) and keeps everything the bit-exact writer needs to produce the
// same bits again from the same data: every block's kind and final flag, the
// bytes of stored blocks, the tokens of Huffman blocks and the dynamic header
// as sent (counts, code-length-code lengths and the encoder's choice of runs).
// It records the bit offset at which each block begins and how many input
// bytes the returned blocks use, and appends the inflated bytes to its
// PlainText.
//
// It accepts only what the writer reproduces: non-zero padding, incomplete or
// over-subscribed codes and a length of 258 coded with symbol 284 are refused.
//
// A stream cut off inside a block, or whose plain text grows past the limit,
// yields the blocks completed before that block (when there is at least one):
// the failed block is rolled back, and compressed_size then leaves out a last
// byte that the completed blocks share with the unparsed one.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "trevane/deflate/bit_reader.h"
#include "trevane/deflate/deflate_token.h"
#include "trevane/deflate/huffman_encoding.h"
#include "trevane/trevane_error.h"
#include "trevane/trevane_input.h"

namespace vorl::trevane {

struct DeflateContents {
  std::vector<DeflateTokenBlock> blocks;
  // Bit offset of each returned block's BFINAL bit; bit 0 is the least
  // significant bit of input byte 0.
  std::vector<uint64_t> block_start_bits;
  // Input bytes used by the returned blocks.
  uint64_t compressed_size = 0;
  // What the returned blocks and their plain text weigh against the limit
  // (parse_weight with DeflateParser::block_weight and token_weight).
  uint64_t weight = 0;
};

class DeflateParser {
 public:
  explicit DeflateParser(uint64_t plain_text_limit) : plain_text_limit(plain_text_limit) {}

  // Reads blocks from the start of `compressed` up to the final block;
  // bytes after it are not looked at. Call once per parser.
  Result<DeflateContents> parse(std::span<const uint8_t> compressed);

  PlainText plain_text;       // the inflated bytes (no prefix)
  uint64_t plain_text_limit;  // most plain bytes the stream may produce
  bool finished = false;      // the final block has been read
  bool hit_limit = false;     // parsing stopped at plain_text_limit
  // What each block and each token read weigh beside the plain text; the
  // stream stops once parse_weight passes plain_text_limit, looked at before
  // each symbol and after each block (0, 0: the plain text alone counts).
  uint64_t block_weight = 0;
  uint64_t token_weight = 0;

 private:
  Status read_block(BitReader& br, DeflateContents& out);
  Status read_stored(BitReader& br, DeflateTokenBlock& block);
  Status read_dynamic_header(BitReader& br, HuffmanOriginalEncoding& enc);
  Status decode_tokens(BitReader& br, const HuffmanReader& reader, std::vector<DeflateToken>& tokens);

  // The stream's weight with `tokens` more tokens than the blocks read.
  uint64_t weight(uint64_t tokens = 0) const;

  uint64_t blocks_ = 0;  // blocks read and kept
  uint64_t tokens_ = 0;  // their tokens
};

// Decodes one symbol bit by bit from the root pair; reads each bit only when
// needed, so a short code at the end of the input never reads past it.
Result<uint16_t> decode_symbol_slow(BitReader& br, std::span<const int16_t> nodes);

}  // namespace vorl::trevane
