// The bit-exact deflate writer.
//
// Turns DeflateTokenBlock values back into deflate bits. The reader keeps
// every choice a deflate encoder makes that the codes leave open (block
// boundaries and kinds, final flags, stored lengths, tokens, the dynamic
// header as sent); the writer derives everything else (canonical codes from
// code lengths, symbols and extra bits from lengths and distances, LEN and
// NLEN, zero padding) in the one way the reader's checks leave open. Writing
// the blocks a parse returned therefore gives back the parsed bytes bit for
// bit. A writer may start inside a byte, for chunks that begin there.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "trevane/deflate/bit_writer.h"
#include "trevane/deflate/deflate_token.h"
#include "trevane/deflate/huffman_encoding.h"
#include "trevane/trevane_error.h"

namespace vorl::trevane {

class DeflateWriter {
 public:
  // The first byte produced begins with `start_bits` (0..7) zero bits.
  explicit DeflateWriter(uint32_t start_bits = 0) : bit_writer_(start_bits) {}

  // Appends one block. Fails only on blocks outside the format's limits,
  // which the reader never returns.
  Status encode_block(const DeflateTokenBlock& block);

  // Writes every token and then the end-of-block symbol.
  void encode_huffman(std::span<const DeflateToken> tokens, const HuffmanWriter& codes);

  struct Finished {
    std::vector<uint8_t> output;
    // Bits of the last byte that belong to the stream when it does not end
    // on a byte boundary, else 0.
    uint32_t pending_bits = 0;
  };
  // Flushes, pads the last byte with zeros and hands the bytes over.
  Finished finish() &&;

  // The bit offset from the start of the output (start bits included).
  uint64_t bit_position() const { return uint64_t{output_.size()} * 8 + bit_writer_.bit_count(); }

 private:
  std::vector<uint8_t> output_;
  BitWriter bit_writer_;
};

// Writes a dynamic header exactly as held.
Status write_huffman_header(const HuffmanOriginalEncoding& enc, BitWriter& bw, std::vector<uint8_t>& out);

}  // namespace vorl::trevane
