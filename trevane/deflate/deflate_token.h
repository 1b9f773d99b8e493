// The engine's picture of a deflate stream: blocks and the tokens inside them,
// and the dynamic Huffman header exactly as it was sent. The reader fills
// these, the writer turns them back into the identical bits.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace vorl::trevane {

// A copy of earlier plain text: the length minus 3 (0..255 for 3..258) and
// the distance back (1..32768).
struct DeflateTokenReference {
  uint8_t len = 0;
  uint16_t dist = 0;

  uint32_t length() const { return uint32_t{len} + 3; }
  bool operator==(const DeflateTokenReference&) const = default;
  // "DeflateTokenReference { len: 3, dist: 1 }" (the full length).
  std::string debug() const;
};

// A literal byte or a reference. Four bytes: a distance of 0 marks a literal,
// whose byte is held where a reference keeps its length.
struct DeflateToken {
  uint16_t dist = 0;
  uint8_t value = 0;

  static DeflateToken literal(uint8_t b) { return {0, b}; }
  static DeflateToken reference(DeflateTokenReference r) { return {r.dist, r.len}; }
  bool is_literal() const { return dist == 0; }
  uint8_t literal_byte() const { return value; }
  DeflateTokenReference reference() const { return {value, dist}; }
  bool operator==(const DeflateToken&) const = default;
};

// Code-length symbols of a dynamic header. The value is the symbol itself;
// symbols 0..15 all map to Length, which carries the length as its byte.
enum class TreeCodeType : uint8_t { Length = 0, Repeat = 16, ZeroRun = 17, LongZeroRun = 18 };

struct RunCode {
  TreeCodeType type;
  uint8_t value;  // Length: the code length; Repeat 3..6; ZeroRun 3..10; LongZeroRun 11..138
  bool operator==(const RunCode&) const = default;
};

// A dynamic Huffman header as sent.
struct HuffmanOriginalEncoding {
  uint32_t num_literals = 257;        // HLIT + 257 (257..288)
  uint32_t num_distances = 1;         // HDIST + 1 (1..32)
  uint32_t num_code_length_codes = 4; // HCLEN + 4 (4..19)
  // Code-length-code lengths indexed by code-length symbol (not sending
  // order); those not sent are 0.
  std::array<uint8_t, 19> code_length_code_lengths{};
  std::vector<RunCode> run_codes;  // one per code-length symbol read, in order

  bool operator==(const HuffmanOriginalEncoding&) const = default;

  // The fixed codes' lengths: 288 literal/length and 32 distance lengths.
  static void get_fixed_distance_lengths(std::vector<uint8_t>& literal_lengths, std::vector<uint8_t>& distance_lengths);
  // Expands run_codes into num_literals literal/length and num_distances
  // distance lengths. A Repeat repeats the last explicitly sent length, also
  // right after a zero run, and 0 before any explicit length.
  void get_literal_distance_lengths(std::vector<uint8_t>& literal_lengths,
                                    std::vector<uint8_t>& distance_lengths) const;
};

enum class DeflateBlockKind : uint8_t { Stored, Huffman };
enum class HuffmanTableKind : uint8_t { Static, Dynamic };

struct DeflateTokenBlock {
  DeflateBlockKind kind = DeflateBlockKind::Stored;
  bool final_block = false;
  std::vector<uint8_t> stored_bytes;  // Stored: 0..65535 bytes
  std::vector<DeflateToken> tokens;   // Huffman: in stream order, no end-of-block
  HuffmanTableKind tables = HuffmanTableKind::Static;
  HuffmanOriginalEncoding huffman_encoding;  // Huffman with Dynamic tables

  bool operator==(const DeflateTokenBlock&) const = default;

  static DeflateTokenBlock stored(std::vector<uint8_t> bytes, bool final_block) {
    DeflateTokenBlock b;
    b.kind = DeflateBlockKind::Stored;
    b.final_block = final_block;
    b.stored_bytes = std::move(bytes);
    return b;
  }
  static DeflateTokenBlock static_huffman(std::vector<DeflateToken> tokens, bool final_block) {
    DeflateTokenBlock b;
    b.kind = DeflateBlockKind::Huffman;
    b.final_block = final_block;
    b.tokens = std::move(tokens);
    b.tables = HuffmanTableKind::Static;
    return b;
  }
  static DeflateTokenBlock dynamic_huffman(std::vector<DeflateToken> tokens, HuffmanOriginalEncoding enc,
                                           bool final_block) {
    DeflateTokenBlock b = static_huffman(std::move(tokens), final_block);
    b.tables = HuffmanTableKind::Dynamic;
    b.huffman_encoding = std::move(enc);
    return b;
  }
};

}  // namespace vorl::trevane
