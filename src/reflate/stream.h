// The re-encoder's own view of a raw deflate stream (RFC 1951): a reader that
// keeps everything needed to write the same bits again, and the writer that
// does so.
//
// A deflate stream is a sequence of blocks, each starting with a final flag
// (1 bit) and a type (2 bits): stored (0), fixed Huffman (1), dynamic
// Huffman (2). Bits are packed least significant bit first; Huffman codes are
// sent most significant bit first. A stored block skips to the next byte
// boundary and holds LEN, its complement NLEN and LEN raw bytes. A dynamic
// block sends its code lengths as a run-length coded sequence under a
// code-length code; the reader keeps that sequence exactly as sent (the runs),
// because a producer may pick any of several ways to send the same lengths,
// and the writer sends the runs again rather than re-deriving them.
//
// The reader accepts exactly what the writer can reproduce from the parsed
// blocks, with two exceptions that the caller sees when it compares: padding
// bits before a stored block and after the final block are not kept (the
// writer writes zeros there).
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "parse_weight.h"

namespace vorl::reflate {

// One token. A length of 259 marks a match of 258 bytes that the stream sent
// as length code 284 with extra bits 31 instead of code 285: it copies 258
// bytes and is written back the way it came.
struct Token {
  uint8_t is_match = 0;  // 0 literal, 1 match
  uint8_t literal = 0;   // the byte of a literal (0 in a match)
  uint16_t length = 0;   // 3 to 259 (0 in a literal)
  uint16_t distance = 0; // 1 to 32768 (0 in a literal)
  bool operator==(const Token&) const = default;
};

inline Token literal_token(uint8_t byte) { return Token{0, byte, 0, 0}; }
inline Token match_token(uint16_t length, uint16_t distance) { return Token{1, 0, length, distance}; }

// One element of a dynamic header's code-length sequence as sent: a length 0
// to 15 (extra 0), or 16 (repeat the previous length 3 + extra times), 17
// (3 + extra zeros) or 18 (11 + extra zeros).
struct CodeRun {
  uint8_t symbol = 0;
  uint8_t extra = 0;
  bool operator==(const CodeRun&) const = default;
};

// A dynamic block's header as sent.
struct Header {
  std::vector<CodeRun> runs;
  std::vector<uint8_t> lit_lengths;   // hlit entries
  std::vector<uint8_t> dist_lengths;  // hdist entries
  uint16_t hlit = 257;                // 257 to 288
  uint8_t hdist = 1;                  // 1 to 32
  uint8_t hclen = 4;                  // 4 to 19
  std::array<uint8_t, 19> cl_lengths{};  // by code-length symbol, not in sending order
  bool operator==(const Header&) const = default;
};

struct Stored {
  std::vector<uint8_t> bytes;
  bool operator==(const Stored&) const = default;
};
struct Fixed {
  std::vector<Token> tokens;
  bool operator==(const Fixed&) const = default;
};
struct Dynamic {
  Header header;
  std::vector<Token> tokens;
  bool operator==(const Dynamic&) const = default;
};

struct Block {
  std::variant<Stored, Fixed, Dynamic> content;
  uint64_t bit_position = 0;  // first bit of the block in the stream; 0 for rebuilt blocks
  bool is_final = false;
  bool operator==(const Block&) const = default;
};

// The tokens of a Huffman block (empty for a stored one).
const std::vector<Token>& tokens_of(const Block& b);
// Token storage kept per thread from one stream's blocks for the next. A
// stream's blocks each hold their own tokens, and a fresh vector for each
// block maps and faults in fresh pages, which costs more than reading the
// block. Blocks done with hand their storage back (give_tokens), and the
// readers and rebuilders take it (take_tokens); up to 16 MiB is kept.
std::vector<Token> take_tokens();
void give_tokens(std::span<Block> blocks);
// Hands the blocks' token storage back when it leaves its scope.
class TokensBack {
 public:
  explicit TokensBack(std::vector<Block>& blocks) : blocks_(blocks) {}
  ~TokensBack() { give_tokens(blocks_); }
  TokensBack(const TokensBack&) = delete;
  TokensBack& operator=(const TokensBack&) = delete;

 private:
  std::vector<Block>& blocks_;
};

// Plain bytes a block produces: a stored block's byte count, else 1 per
// literal and the length per match (259 counting 258).
uint64_t plain_size(const Block& b);

// Deflate's tables.
extern const std::array<uint8_t, 259> LEN_INDEX;   // match length -> length code - 257
extern const std::array<uint8_t, 512> DIST_INDEX;  // see distance_code
extern const std::array<uint16_t, 29> LEN_BASE;
extern const std::array<uint8_t, 29> LEN_EXTRA;
extern const std::array<uint16_t, 30> DIST_BASE;
extern const std::array<uint8_t, 30> DIST_EXTRA;
extern const std::array<uint8_t, 19> CL_ORDER;
extern const std::array<uint8_t, 288> FIXED_LIT_LENGTHS;
extern const std::array<uint8_t, 32> FIXED_DIST_LENGTHS;

// The distance code (0 to 29) of a distance 1 to 32768.
inline uint8_t distance_code(uint32_t distance) {
  const uint32_t d = distance - 1;
  return d < 256 ? DIST_INDEX[d] : DIST_INDEX[256 + (d >> 7)];
}

// Reads bits least significant bit first. Positions never depend on how far
// the buffer has read ahead: position() is 8 x bytes loaded - bits held.
class BitInput {
 public:
  explicit BitInput(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  // n bits (0 to 32), or nothing when the input has fewer left.
  std::optional<uint32_t> bits(unsigned n) {
    if (held_ < n) {
      refill();
      if (held_ < n) return std::nullopt;
    }
    const uint32_t v = n == 0 ? 0 : static_cast<uint32_t>(buf_ & ((uint64_t{1} << n) - 1));
    buf_ >>= n;
    held_ -= n;
    return v;
  }
  // Loads bits until at least n (at most 56) are held or the input ends;
  // returns how many are held. peek() then shows them in its low bits; the
  // bits above those held are the input's next bits or zeros, so a reader
  // looks only at as many as are held.
  unsigned ensure(unsigned n) {
    if (held_ < n) refill();
    return held_;
  }
  uint64_t peek() const { return buf_; }
  // Drops n bits, n at most the count held.
  void skip(unsigned n) {
    buf_ >>= n;
    held_ -= n;
  }
  uint64_t position() const { return 8 * uint64_t(next_) - held_; }
  // Drops the bits up to the next byte boundary and hands the reading of raw
  // bytes over to the caller: the next byte to read is byte_position().
  void align() {
    held_ -= held_ % 8;
    const size_t at = position() / 8;
    next_ = at;
    buf_ = 0;
    held_ = 0;
  }
  size_t byte_position() const { return position() / 8; }
  // Moves the read position to byte `at` (after align, for raw bytes).
  void seek_byte(size_t at) {
    next_ = at;
    buf_ = 0;
    held_ = 0;
  }
  std::span<const uint8_t> bytes() const { return bytes_; }

 private:
  // Called with fewer than 57 bits held. Where 8 bytes are left it loads a
  // whole word and counts the bytes that fit whole (the bits of a byte that
  // fits in part are loaded again, to the same place, by the next refill).
  void refill() {
    if (bytes_.size() - next_ >= 8) {
      uint64_t w;
      std::memcpy(&w, bytes_.data() + next_, 8);
      buf_ |= w << held_;
      next_ += (63 - held_) >> 3;
      held_ |= 56;
      return;
    }
    while (held_ <= 56 && next_ < bytes_.size()) {
      buf_ |= uint64_t{bytes_[next_++]} << held_;
      held_ += 8;
    }
  }

  std::span<const uint8_t> bytes_;
  size_t next_ = 0;
  uint64_t buf_ = 0;
  unsigned held_ = 0;
};

// Writes bits least significant bit first into an owned byte vector; may start
// with 1 to 7 pending zero bits (the low bits of a byte that another writer
// fills).
class BitOutput {
 public:
  explicit BitOutput(unsigned pending_zero_bits = 0) : pending_(pending_zero_bits) {}
  // Storage for `bytes` in all, made once.
  void reserve(size_t bytes) { bytes_.reserve(bytes); }
  // The low n bits of v (n at most 32). Whole 32-bit words leave the
  // accumulator at once: fewer than 32 bits are held between calls.
  void put(uint32_t v, unsigned n) {
    buf_ |= (uint64_t{v} & ((uint64_t{1} << n) - 1)) << pending_;
    pending_ += n;
    if (pending_ >= 32) {
      const uint32_t word = static_cast<uint32_t>(buf_);
      std::memcpy(room(4), &word, 4);
      written_ += 4;
      buf_ >>= 32;
      pending_ -= 32;
    }
  }
  // Completes the current byte with zero bits.
  void align() {
    if (pending_ % 8 != 0) put(0, 8 - pending_ % 8);
  }
  void put_byte_run(std::span<const uint8_t> raw) {  // after align
    flush_bytes();
    if (raw.empty()) return;
    std::memcpy(room(raw.size()), raw.data(), raw.size());
    written_ += raw.size();
  }
  // Bits used in the last byte, 0 when it is full.
  unsigned pending() const { return pending_ % 8; }
  // The bytes, with the partial last byte (unused high bits zero) when bits
  // are pending.
  std::vector<uint8_t> finish() && {
    flush_bytes();
    if (pending_ > 0) *room(1) = static_cast<uint8_t>(buf_);
    bytes_.resize(written_ + (pending_ > 0));
    return std::move(bytes_);
  }

 private:
  // Where n more bytes go; the vector grows ahead of what is written.
  uint8_t* room(size_t n) {
    if (bytes_.size() - written_ < n) grow(written_ + n);
    return bytes_.data() + written_;
  }
  // Makes the vector at least `need` long. Within the storage reserved it
  // steps by 64 KiB, so that the zeros written ahead touch few pages the
  // output will not fill; past it, it doubles.
  void grow(size_t need) {
    size_t to = std::max({need, 2 * bytes_.size(), size_t{4096}});
    if (need <= bytes_.capacity()) to = std::min(std::max(need, bytes_.size() + 65536), bytes_.capacity());
    bytes_.resize(to);
  }
  // Writes out the whole bytes held.
  void flush_bytes() {
    while (pending_ >= 8) {
      *room(1) = static_cast<uint8_t>(buf_);
      ++written_;
      buf_ >>= 8;
      pending_ -= 8;
    }
  }

  std::vector<uint8_t> bytes_;  // written_ bytes, then room
  size_t written_ = 0;
  uint64_t buf_ = 0;
  unsigned pending_ = 0;
};

// A canonical Huffman decoder. A table indexed by the next table_bits input
// bits gives the symbol and code length of every code that fits in them;
// everything else (longer codes, patterns no code starts, input ending
// within the code) goes to the canonical decoder, which decodes one bit at a
// time against the count of codes of each length. For a prefix code both
// find the same symbol after the same bits wherever the table has one, so
// results, failures and positions are those of the canonical decoder alone.
class Decoder {
 public:
  // Refuses over-subscribed lengths; incomplete sets (an all-zero one too)
  // are accepted. Lengths above 15 stop the process.
  static std::optional<Decoder> make(std::span<const uint8_t> lengths);
  std::optional<uint16_t> decode(BitInput& in) const;
  // One bit at a time, without the table.
  std::optional<uint16_t> decode_canonical(BitInput& in) const;

  static constexpr unsigned MAX_TABLE_BITS = 10;
  std::array<uint16_t, 16> counts{};
  std::vector<uint16_t> symbols;  // by (length, symbol)
  // By the next table_bits input bits (first bit lowest): code length << 9 |
  // symbol, or 0 where no code fits.
  std::array<uint16_t, 1u << MAX_TABLE_BITS> table{};
  unsigned table_bits = 0;
};

// A symbol's code for writing, bit-reversed so that sending it least
// significant bit first sends the code most significant bit first.
struct Code {
  uint16_t code = 0;
  uint8_t length = 0;
};
std::vector<Code> codes(std::span<const uint8_t> lengths);

// What a parsed block weighs against a limit beside its plain data: about
// what its record, its header's tables and a stored block's copy of its
// bytes hold here and while it is re-created.
inline constexpr uint64_t BLOCK_WEIGHT = 512;
// What a token weighs: its 6 bytes here, and as much again for its copy
// while its group is rebuilt to prove the record (a group spans whole
// blocks, so one long block is rebuilt whole). Trevane's parser holds 4
// bytes a token and its proof rebuilds the stream whole: less than this.
inline constexpr uint64_t TOKEN_WEIGHT = 2 * sizeof(Token);
// What a block and a token weigh against a limit beside the plain data.
struct ParseWeights {
  uint64_t block = BLOCK_WEIGHT;
  uint64_t token = TOKEN_WEIGHT;
};
// The weights of openings that count plain data alone, as every opening did
// before blocks and tokens were weighed: a base a delta was coded against is
// opened so, because its form must be the one its writer saw.
inline constexpr ParseWeights PLAIN_ONLY{0, 0};
// What a parsed stream weighs against a limit with the weights `w` (see
// parse_weight). Openings weigh blocks and tokens alike in every parser
// (trevane's DeflateParser::block_weight and token_weight).
inline uint64_t weight_of(uint64_t plain, uint64_t blocks, uint64_t tokens, ParseWeights w = {}) {
  return parse_weight(plain, blocks, tokens, w.block, w.token);
}

// Reads a dynamic header (after the block type bits).
std::optional<Header> read_header(BitInput& in);
// Decodes one block's tokens up to its end-of-block symbol, appending its
// plain bytes to `plain` (which holds the earlier blocks' bytes). With a
// limit, fails as soon as plain would grow past it less what `blocks`
// earlier blocks weigh, and once the stream's weight (weight_of the plain
// data, the earlier blocks, and the earlier blocks' `tokens` with this
// block's, with the weights `w`) passes it, looked at every 512 tokens and
// at the block's end.
std::optional<std::vector<Token>> read_tokens(BitInput& in, const Decoder& lit, const Decoder& dist,
                                              std::vector<uint8_t>& plain, uint64_t plain_limit = UINT64_MAX,
                                              uint64_t blocks = 0, uint64_t tokens = 0, ParseWeights w = {});

struct Parsed {
  std::vector<Block> blocks;
  std::vector<uint8_t> plain;
  uint64_t consumed = 0;  // stream bytes holding the blocks' bits, the last partial byte included
  uint64_t weight = 0;    // what the stream weighs against a limit (weight_of)
};

// The plain bytes after which the containers' openings end a group of a
// stream's blocks: at the end of the block that reaches them. A group that
// runs on past a further block is no writer's, and the re-creator refuses it
// at that block, so that what one group holds while it is re-created (its
// tokens, 6 bytes each) stays within this many plain bytes plus one block.
inline constexpr uint64_t GROUP_LIMIT = uint64_t{1} << 20;

// Reads blocks from the first byte up to the final block; bytes after it are
// not looked at. With a limit, refuses a stream as soon as its plain data
// would pass `plain_limit` bytes, before storage past it is reserved, or once
// its weight (weight_of its plain data, blocks and tokens read, with the
// weights `w`) passes it.
std::optional<Parsed> parse(std::span<const uint8_t> stream, std::optional<uint64_t> plain_limit = std::nullopt,
                            ParseWeights w = {});
// What a parse with a limit held at its end is counted in test_hooks.h
// (MOST_PARSE_HELD).
// parse() decoding every symbol with the canonical decoder alone (no table):
// the reference that tests hold parse() to.
std::optional<Parsed> parse_canonical(std::span<const uint8_t> stream,
                                      std::optional<uint64_t> plain_limit = std::nullopt, ParseWeights w = {});

void write_header(BitOutput& out, const Header& h);
void write_tokens(BitOutput& out, std::span<const Token> tokens, std::span<const Code> lit,
                  std::span<const Code> dist);
void write_block(BitOutput& out, const Block& b);

}  // namespace vorl::reflate
