/*
 * Serialises token blocks into a single bit stream. encode_block writes the final flag and block
 * type, then either byte-aligned stored data or an optional dynamic header followed by the tokens.
 * The bit writer carries a partly filled byte from one block to the next, so blocks must be
 * encoded in stream order and finish comes last. An error can be returned after some bits of the
 * block are already written; they are not rolled back.
 */
#include "trevane/deflate/deflate_writer.h"

#include <array>

#include "trevane/deflate/deflate_constants.h"

namespace vorl::trevane {


Status write_huffman_header(const HuffmanOriginalEncoding& enc, BitWriter& bw, std::vector<uint8_t>& out) {
  // These checks must precede the unsigned subtractions below, where 256 - 257 would wrap. The
  // upper bounds match the field widths: 288 - 257 = 31 just fits in 5 bits.
  if (enc.num_literals < 257 || enc.num_literals > 288 || enc.num_distances < 1 || enc.num_distances > 32 ||
      enc.num_code_length_codes < 4 || enc.num_code_length_codes > 19)
    return err_exit_code(ExitCode::InvalidDeflate, "Dynamic header counts out of range");
  for (uint8_t l : enc.code_length_code_lengths)
    if (l > 7) return err_exit_code(ExitCode::InvalidDeflate, "Code length code length above 7");
  bw.write_bits(enc.num_literals - 257, 5, out);
  bw.write_bits(enc.num_distances - 1, 5, out);
  bw.write_bits(enc.num_code_length_codes - 4, 4, out);
  // The lengths are held by symbol but sent in CLEN_ORDER, and entries past the count are not
  // sent. Those must be 0, since calc_huffman_codes below sees all 19 and a nonzero one would
  // shift codes the receiver cannot know about.
  for (uint32_t i = 0; i < enc.num_code_length_codes; ++i)
    bw.write_bits(enc.code_length_code_lengths[CLEN_ORDER[i]], 3, out);
  const std::vector<uint16_t> codes = calc_huffman_codes(enc.code_length_code_lengths);
  for (const RunCode& rc : enc.run_codes) {
    uint32_t sym;
    uint32_t extra_bits = 0, extra = 0;
    switch (rc.type) {
      case TreeCodeType::Length:
        if (rc.value > 15) return err_exit_code(ExitCode::InvalidDeflate, "Code length above 15");
        sym = rc.value;
        break;
      case TreeCodeType::Repeat:
        if (rc.value < 3 || rc.value > 6) return err_exit_code(ExitCode::InvalidDeflate, "Run count out of range");
        // The extra bits hold the count above the run's minimum: a Repeat of 5 is symbol 16 with 2
        // in two bits, and a LongZeroRun of 138 is symbol 18 with 127 in seven.
        sym = 16, extra_bits = 2, extra = rc.value - 3u;
        break;
      case TreeCodeType::ZeroRun:
        if (rc.value < 3 || rc.value > 10) return err_exit_code(ExitCode::InvalidDeflate, "Run count out of range");
        sym = 17, extra_bits = 3, extra = rc.value - 3u;
        break;
      case TreeCodeType::LongZeroRun:
        if (rc.value < 11 || rc.value > 138)
          return err_exit_code(ExitCode::InvalidDeflate, "Run count out of range");
        sym = 18, extra_bits = 7, extra = rc.value - 11u;
        break;
      default:
        return err_exit_code(ExitCode::InvalidDeflate, "Invalid code length");
    }
    bw.write_bits(codes[sym], enc.code_length_code_lengths[sym], out);
    if (extra_bits != 0) bw.write_bits(extra, extra_bits, out);
  }
  return OK;
}

Status DeflateWriter::encode_block(const DeflateTokenBlock& block) {
  bit_writer_.write_bits(block.final_block ? 1 : 0, 1, output_);
  if (block.kind == DeflateBlockKind::Stored) {
    if (block.stored_bytes.size() > MAX_STORED_LEN)
      return err_exit_code(ExitCode::InvalidDeflate, "Stored block too long");
    bit_writer_.write_bits(0, 2, output_);
    // The length field must start on a byte boundary, and the bytes below are appended straight to
    // output_, past the bit writer, so pending bits have to go out first.
    bit_writer_.pad(0, output_);
    const uint32_t len = static_cast<uint32_t>(block.stored_bytes.size());
    // NLEN is the 16-bit complement of LEN, both low byte first: 5 bytes of data give 05 00 FA FF.
    // An empty block is valid and gives 00 00 FF FF.
    const uint32_t nlen = len ^ 0xFFFF;
    const uint8_t hdr[4] = {static_cast<uint8_t>(len), static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(nlen),
                            static_cast<uint8_t>(nlen >> 8)};
    output_.insert(output_.end(), hdr, hdr + 4);
    output_.insert(output_.end(), block.stored_bytes.begin(), block.stored_bytes.end());
    return OK;
  }
  // encode_huffman cannot report an error, so every distance is checked before the first token is
  // written.
  for (const DeflateToken& t : block.tokens)
    if (!t.is_literal() && t.dist > MAX_DISTANCE)
      return err_exit_code(ExitCode::InvalidDeflate, "Invalid distance in reference");
  if (block.tables == HuffmanTableKind::Static) {
    bit_writer_.write_bits(1, 2, output_);  // BTYPE 01: a 1 bit, then a 0 bit
    encode_huffman(block.tokens, HuffmanWriter::start_fixed_huffman_table());
  } else {
    bit_writer_.write_bits(2, 2, output_);  // BTYPE 10: a 0 bit, then a 1 bit
    VORL_TRY(write_huffman_header(block.huffman_encoding, bit_writer_, output_));
    std::vector<uint8_t> lit, dist;
    // The token codes come from the same run codes that were just sent, so they match what a
    // reader rebuilds from the header.
    block.huffman_encoding.get_literal_distance_lengths(lit, dist);
    encode_huffman(block.tokens, HuffmanWriter::from_lengths(lit, dist));
  }
  if (block.final_block) bit_writer_.pad(0, output_);
  return OK;
}

void DeflateWriter::encode_huffman(std::span<const DeflateToken> tokens, const HuffmanWriter& codes) {
  for (const DeflateToken& t : tokens) {
    if (t.is_literal()) {
      bit_writer_.write_bits(codes.lit_codes[t.value], codes.lit_lengths[t.value], output_);
      continue;
    }
    // t.value is the length minus 3, and LENGTH_BASE uses the same scale. Length 14 is held as 11,
    // which gives li 9, symbol 266 and one extra bit of 11 - 10 = 1.
    const uint32_t li = LENGTH_SYMBOL[t.value];
    const uint32_t ls = 257 + li;
    bit_writer_.write_bits(codes.lit_codes[ls], codes.lit_lengths[ls], output_);
    if (LENGTH_EXTRA[li] != 0) bit_writer_.write_bits(t.value - LENGTH_BASE[li], LENGTH_EXTRA[li], output_);
    // Distances are held without an offset: distance 6 is symbol 4 with one extra bit of 6 - 5 =
    // 1.
    const uint32_t ds = dist_symbol(t.dist);
    bit_writer_.write_bits(codes.dist_codes[ds], codes.dist_lengths[ds], output_);
    if (DIST_EXTRA[ds] != 0) bit_writer_.write_bits(t.dist - DIST_BASE[ds], DIST_EXTRA[ds], output_);
  }
  bit_writer_.write_bits(codes.lit_codes[END_OF_BLOCK], codes.lit_lengths[END_OF_BLOCK], output_);
}

DeflateWriter::Finished DeflateWriter::finish() && {
  bit_writer_.flush_whole_bytes(output_);
  // The count must be read between the flush and the pad: afterwards the last byte is full and the
  // number of real bits in it is lost.
  const uint32_t pending = bit_writer_.bit_count();
  if (pending != 0) bit_writer_.pad(0, output_);
  return Finished{std::move(output_), pending};
}

}  // namespace vorl::trevane
