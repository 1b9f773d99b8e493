// The reconstruction record: what the engine keeps, besides the plain text,
// to re-create a deflate stream - the estimated encoder parameters and the
// coded corrections. Records are stored in envelopes, so the byte layout is
// fixed. There is no magic, version or overall length; whoever stores a
// record keeps its length.
//
// Layout, one section per field, nothing between or after them:
//   flag bytes (0/1) for match_from_first_byte, window_limit_exceeded;
//   window_log (sized 32); stream_strategy (tag byte);
//   stop_search_length (sized 32);
//   dictionary_add_policy: tag byte, then the limit (plain 16) for tags 1, 2;
//   block_token_limit (plain 16); zlib_rules_hold (flag byte);
//   len3_max_distance (sized 32);
//   match_mode: tag byte, then good_length and max_lazy (plain 16) for Lazy;
//   max_chain, shortest_match (sized 32);
//   chain_hash: tag byte, then mask (plain 16) and shift (sized 32) for
//     ZlibRotating;
//   huffman_usage (tag byte);
//   the corrections' length, then the corrections as a byte run.
//
// Plain 16: two bytes, least significant first.
// Sized 32: a width byte, then the value least significant byte first: 4 and
//   one byte, 2 and two bytes, 0 and four bytes (the writer picks the
//   narrowest). Widths 3 and 1 are a four-byte base and then the value minus
//   the base in one or two bytes; only the reader knows them.
// Length: up to 254 one byte; else 255 and a sized 64 (widths 6, 4, 2, 0 for
//   one, two, four and eight bytes; 5, 3, 1 an eight-byte base plus one, two
//   or four bytes).
// Byte run of n: up to 2 bytes as they are. From 3 on a packing byte, maybe a
//   base byte, and the bytes packed k to a byte in base B (the first value
//   lowest): kinds 5..0 are B = 2, 3, 4, 6, 16, 256 with k = 8, 5, 4, 3, 2, 1.
//   A byte's kind is 5 for 0-1, 4 for 2, 3 for 3, 2 for 4-5, 1 for 6-15, 0
//   above. The run is packed with the kind of its largest byte (packing byte
//   2 kind), or, from six bytes on, when the kind of (largest - smallest) is
//   better, as offsets from the smallest byte (packing byte 2 kind - 1, then
//   the base).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "trevane/estimator/trevane_parameter_estimator.h"
#include "trevane/trevane_error.h"

namespace vorl::trevane {

struct ReconstructionData {
  TokenPredictorParameters parameters;
  std::vector<uint8_t> corrections;

  // The record bytes. Cannot fail.
  std::vector<uint8_t> write() const;

  // Reads a whole record: every byte must be used. Any failure is
  // InvalidCompressedWrapper with one fixed message.
  static Result<ReconstructionData> read(std::span<const uint8_t> record);

  bool operator==(const ReconstructionData&) const = default;
};

}  // namespace vorl::trevane
