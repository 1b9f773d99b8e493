/*
 * Inflates a raw deflate stream block by block and records how each block was coded. parse drives
 * read_block, which reads the header bits and then either copies stored bytes or builds the code
 * trees and lets decode_tokens turn symbols into tokens and plain bytes. Blocks append to one
 * shared plain_text, because a reference may reach back into earlier blocks. Errors travel up to
 * parse, which alone rolls back a failed block and decides whether the completed ones are
 * returned.
 */
#include "trevane/deflate/deflate_reader.h"

#include <cstring>

#include "parse_weight.h"
#include "trevane/deflate/deflate_constants.h"

namespace vorl::trevane {

namespace {

// Running out of input is an I/O error of the bit reader, converted at the
// point where it is met.
[[gnu::cold, gnu::noinline]] TrevaneError short_read(std::source_location where = std::source_location::current()) {
  return from_io_error(IoError::unexpected_eof(), where);
}

// A statement expression: the return inside it leaves the calling function, so it fits only where
// the error converts to the return type.
#define READ_BITS(br, n)                             \
  ({                                                 \
    uint32_t read_bits_v_;                           \
    if (!(br).read((n), read_bits_v_)) return short_read(); \
    read_bits_v_;                                    \
  })

// Nodes come in pairs, one entry per bit value. An entry of 0 or more is the index of the next
// pair; a negative one is a leaf holding -1 - symbol, so -257 stands for symbol 256. The tree
// needs at least one pair, or size() - 2 wraps.
bool decode_slow(BitReader& br, std::span<const int16_t> nodes, uint32_t& symbol) {
  size_t entry = nodes.size() - 2;  // the root pair
  while (true) {
    uint32_t bit;
    if (!br.read(1, bit)) return false;
    const int16_t next = nodes[entry + bit];
    if (next < 0) {
      symbol = static_cast<uint32_t>(-1 - next);
      return true;
    }
    entry = static_cast<size_t>(next);
  }
}

// One symbol: the first 8 bits through the table when the register holds
// them, then bit by bit; the slow walk otherwise. False at end of input.
inline bool decode_symbol(BitReader& br, const HuffmanTree& tree, uint32_t& symbol) {
  // With fewer than 8 bits at hand, the zeros above bits_left would be taken for input and could
  // select a wrong entry.
  if (br.bits_left() >= 8) {
    const HuffmanLookup& e = tree.lookup[br.reg() & 0xFF];
    br.consume(e.bits);
    // A negative node is already a symbol; any other is the pair from which the walk goes on.
    int32_t node = e.node;
    while (node >= 0) {
      uint32_t bit;
      if (!br.read(1, bit)) return false;
      node = tree.nodes[static_cast<size_t>(node) + bit];
    }
    symbol = static_cast<uint32_t>(-1 - node);
    return true;
  }
  return decode_slow(br, tree.nodes, symbol);
}

#define DECODE_SYMBOL(br, tree)                                  \
  ({                                                             \
    uint32_t decode_symbol_v_;                                   \
    if (!decode_symbol((br), (tree), decode_symbol_v_)) return short_read(); \
    decode_symbol_v_;                                            \
  })

}  // namespace

Result<uint16_t> decode_symbol_slow(BitReader& br, std::span<const int16_t> nodes) {
  uint32_t symbol;
  if (!decode_slow(br, nodes, symbol)) return short_read();
  return static_cast<uint16_t>(symbol);
}

Result<DeflateContents> DeflateParser::parse(std::span<const uint8_t> compressed) {
  BitReader br(compressed);
  DeflateContents out;
  blocks_ = tokens_ = 0;
  while (!finished) {
    // Taken before the block's first bit is read, for undoing a block that fails midway.
    const BitReader::State saved = br.state();
    const size_t saved_plain = plain_text.data.size();
    out.block_start_bits.push_back(br.bit_position());
    Status st = read_block(br, out);
    if (st.ok()) {
      ++blocks_;
      tokens_ += out.blocks.back().tokens.size();
      // Needed besides the check in decode_tokens: a stored block appends its bytes without
      // looking at the limit, and the block's own weight counts only from here.
      if (weight() <= plain_text_limit) {
        out.weight = weight();
        continue;
      }
      // read_block succeeded, so the counts, the pushed block and perhaps the finished flag are
      // already set and must be taken back here.
      --blocks_;
      tokens_ -= out.blocks.back().tokens.size();
      st = err_exit_code(ExitCode::PlainTextLimit, "blocks past the plain text limit");
      out.blocks.pop_back();
      finished = false;
    }

    out.block_start_bits.pop_back();
    br.restore(saved);
    if (plain_text.data.size() > saved_plain) plain_text.data.resize(saved_plain);
    ExitCode code = st.error().exit_code();
    if (code == ExitCode::PlainTextLimit) hit_limit = true;
    // Position 0 means that no block was completed. Other errors, such as invalid data, are
    // returned even after good blocks. With position 10 and 3 bits left, the size reported is 9.
    if ((code == ExitCode::ShortRead || code == ExitCode::PlainTextLimit) && saved.position != 0) {
      // The blocks completed so far. A byte that the last of them uses only
      // in part is shared with the unparsed block and not counted.
      out.compressed_size = saved.position - (saved.bits_left % 8 != 0 ? 1 : 0);
      return out;
    }
    return st.error();
  }
  // The final block's padding is consumed and its peeked bytes given back, so the position is just
  // past the last byte used.
  out.compressed_size = br.position();
  return out;
}

uint64_t DeflateParser::weight(uint64_t tokens) const {
  // A prefix is not output of this stream and does not weigh.
  const uint64_t plain = plain_text.data.size() - static_cast<size_t>(plain_text.prefix_length);
  return parse_weight(plain, blocks_, tokens_ + tokens, block_weight, token_weight);
}

// The block is built locally and moved into out only on success; plain bytes appended before a
// failure are left for parse to cut off.
Status DeflateParser::read_block(BitReader& br, DeflateContents& out) {
  const uint32_t bfinal = READ_BITS(br, 1);
  const uint32_t btype = READ_BITS(br, 2);
  DeflateTokenBlock block;
  block.final_block = bfinal != 0;
  switch (btype) {
    case 0:
      block.kind = DeflateBlockKind::Stored;
      VORL_TRY(read_stored(br, block));
      break;
    case 1:
      block.kind = DeflateBlockKind::Huffman;
      block.tables = HuffmanTableKind::Static;
      VORL_TRY(decode_tokens(br, HuffmanReader::create_fixed(), block.tokens));
      break;
    case 2: {
      block.kind = DeflateBlockKind::Huffman;
      block.tables = HuffmanTableKind::Dynamic;
      VORL_TRY(read_dynamic_header(br, block.huffman_encoding));
      std::vector<uint8_t> lit, dist;
      block.huffman_encoding.get_literal_distance_lengths(lit, dist);
      // One tree at a time: a failed second tree must not strand the first
      // in a half-built aggregate.
      HuffmanReader reader;
      reader.literal_length = VORL_TRY(calculate_huffman_code_tree(lit));
      reader.distance = VORL_TRY(calculate_huffman_code_tree(dist));
      VORL_TRY(decode_tokens(br, reader, block.tokens));
      break;
    }
    default:
      return err_exit_code(ExitCode::InvalidDeflate, "Invalid block type");
  }
  if (block.final_block) {
    // The rest of the last byte is padding and must be zero.
    const uint32_t pad = br.bits_left() % 8;
    // Whole bytes in the register were fetched ahead, so only the remainder is padding: 21 bits
    // left are 5 padding bits and 2 further bytes.
    if (pad != 0) {
      if ((br.reg() & ((uint64_t{1} << pad) - 1)) != 0)
        return err_exit_code(ExitCode::NonZeroPadding, "nonzero padding found at end of stream");
      br.consume(pad);
    }
    finished = true;
  }
  // Makes the position and bits_left exact, as the state saved by parse and the compressed size
  // require.
  br.give_back();
  out.blocks.push_back(std::move(block));
  return OK;
}

Status DeflateParser::read_stored(BitReader& br, DeflateTokenBlock& block) {
  const uint32_t pad = br.bits_left() % 8;
  if (pad != 0) {
    if ((br.reg() & ((uint64_t{1} << pad) - 1)) != 0)
      return err_exit_code(ExitCode::NonZeroPadding, "nonzero padding found before uncompressed block");
    br.consume(pad);
  }
  // Stored bytes are copied straight from the input, which needs an empty register and an exact
  // position.
  br.give_back();
  if (br.bits_left() != 0) fatal("assertion failed: self.bit_reader.bits_left() == 0");
  uint8_t hdr[4];
  if (!br.read_bytes(std::span<uint8_t>(hdr, 2))) return short_read();
  if (!br.read_bytes(std::span<uint8_t>(hdr + 2, 2))) return short_read();
  const uint32_t len = hdr[0] | (uint32_t{hdr[1]} << 8);
  const uint32_t nlen = hdr[2] | (uint32_t{hdr[3]} << 8);
  // The second field is the complement of the first: length 5 comes with 65530, and their XOR is
  // 65535.
  if ((len ^ nlen) != 0xFFFF) return err_exit_code(ExitCode::InvalidDeflate, "Block length mismatch");
  bool ok;
  std::span<const uint8_t> bytes = br.take_bytes(len, ok);
  // Checked before anything is appended, so a truncated stored block adds no plain text.
  if (!ok) return short_read();
  block.stored_bytes.assign(bytes.begin(), bytes.end());
  plain_text.append(bytes);
  return OK;
}

Status DeflateParser::read_dynamic_header(BitReader& br, HuffmanOriginalEncoding& enc) {
  enc.num_literals = READ_BITS(br, 5) + 257;
  enc.num_distances = READ_BITS(br, 5) + 1;
  enc.num_code_length_codes = READ_BITS(br, 4) + 4;
  enc.code_length_code_lengths.fill(0);
  for (uint32_t i = 0; i < enc.num_code_length_codes; ++i)
    enc.code_length_code_lengths[CLEN_ORDER[i]] = static_cast<uint8_t>(READ_BITS(br, 3));
  HuffmanTree cl_tree = VORL_TRY(calculate_huffman_code_tree(enc.code_length_code_lengths));

  // Literal and distance lengths form one sequence, and a run may cross from the first into the
  // second, so one count covers both.
  const uint32_t total = enc.num_literals + enc.num_distances;
  uint32_t count = 0;
  enc.run_codes.clear();
  while (count < total) {
    const uint32_t s = DECODE_SYMBOL(br, cl_tree);
    if (s <= 15) {
      enc.run_codes.push_back({TreeCodeType::Length, static_cast<uint8_t>(s)});
      count += 1;
    } else if (s <= 18) {
      const uint32_t k = s - 16;
      // Symbol 18 with extra bits 5 repeats 11 + 5 = 16 times; the largest count, 138, still fits
      // a byte.
      const uint32_t n = CLEN_BASE[k] + READ_BITS(br, CLEN_EXTRA[k]);
      enc.run_codes.push_back({static_cast<TreeCodeType>(s), static_cast<uint8_t>(n)});
      count += n;
    } else {
      return err_exit_code(ExitCode::InvalidDeflate, "Invalid code length");
    }
  }
  // A run can overshoot the end: with 257 of 258 lengths read, a repeat of 3 gives 260.
  if (count != total)
    return err_exit_code(ExitCode::InvalidDeflate, "Code table should be same size as hdist + hlit");
  return OK;
}

Status DeflateParser::decode_tokens(BitReader& br, const HuffmanReader& reader, std::vector<DeflateToken>& tokens) {
  std::vector<uint8_t>& data = plain_text.data;
  while (true) {
    // A reference takes at most 15 + 5 + 15 + 13 = 48 bits, so one full register serves a whole
    // iteration.
    br.refill();
    // Checked before each symbol, so at most 258 bytes are added after the last passing check.
    if (weight(tokens.size()) > plain_text_limit)
      return err_exit_code(ExitCode::PlainTextLimit, "Plain text limit exceeded");
    const uint32_t sym = DECODE_SYMBOL(br, reader.literal_length);
    if (sym < 256) {
      data.push_back(static_cast<uint8_t>(sym));
      tokens.push_back(DeflateToken::literal(static_cast<uint8_t>(sym)));
      continue;
    }
    if (sym == END_OF_BLOCK) return OK;
    // Symbols 286 and 287 can be coded but have no entry in the length tables.
    if (sym > 285) return err_exit_code(ExitCode::InvalidDeflate, "Invalid length code");
    const uint32_t li = sym - 257;
    const uint32_t len = LENGTH_BASE[li] + READ_BITS(br, LENGTH_EXTRA[li]);  // length minus 3
    // Symbol 284 with extra bits 31 also gives 224 + 31 = 255, but LENGTH_SYMBOL maps that length
    // to 285 alone.
    if (len == 255 && sym != 285) return err_exit_code(ExitCode::InvalidDeflate, "Non-standard 258 length code");
    const uint32_t dsym = DECODE_SYMBOL(br, reader.distance);
    if (dsym >= 30) return err_exit_code(ExitCode::InvalidDeflate, "Invalid distance code");
    const uint32_t dist = DIST_BASE[dsym] + READ_BITS(br, DIST_EXTRA[dsym]);
    // Keeps the source of the copy inside the buffer.
    if (dist > data.size()) return err_exit_code(ExitCode::InvalidDeflate, "Invalid distance in reference");

    const size_t length = len + 3;
    const size_t at = data.size();
    // Resizing may move the buffer, so the pointers are formed only afterwards.
    data.resize(at + length);
    uint8_t* p = data.data() + at;
    if (dist >= length) {
      std::memcpy(p, p - dist, length);
    } else {
      // Overlapping: repeats the pattern. Indexed from the source, since
      // p[i - dist] would form a pointer from a wrapped unsigned offset.
      const uint8_t* src = p - dist;
      // Must run forward byte by byte, since later bytes read ones just written: after "ab",
      // distance 2 and length 5 give "ababa".
      for (size_t i = 0; i < length; ++i) p[i] = src[i];
    }
    // The stored length is 0..255 and the distance 1..32768, so neither cast loses bits.
    tokens.push_back(DeflateToken::reference({static_cast<uint8_t>(len), static_cast<uint16_t>(dist)}));
  }
}

}  // namespace vorl::trevane
