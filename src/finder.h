// The chained hash finder's two kinds and the two settings the byte-token
// encoders read from the environment, once per process.
//
// VORL_WINDOW: the match window of the chained, fast and turbo finders (a
//   match offset is always below it). An unsigned decimal integer with an
//   optional leading '+'; 0 becomes 1, larger values are capped at 131072, and
//   an unset, empty or unparsable value gives 131072.
// VORL_DENSE: when present with a valid UTF-8 value (an empty value counts),
//   a default-level block that saves less than 4% is retried with the dense
//   finder kind.
#pragma once

#include <cstdint>
#include <cstring>

#include "le.h"

namespace vorl::finder {

// Largest match offset the byte-token format can express, plus one.
inline constexpr uint32_t MAX_WINDOW = 131072;

// The finder kinds: what the bucket hash reads after the four key bytes, and
// how many bytes a candidate must agree on before it is extended.
struct Lzav {
  static constexpr uint32_t VERIFIED = 7;  // key + three bytes
  static uint32_t hash_extra(const uint8_t* p) { return load_le16(p + 4); }
  static bool verify(const uint8_t* cand, const uint8_t* cur) {
    // Bytes 4..6 of both positions: load 4 bytes and drop the fourth.
    return ((load_le32(cand + 4) ^ load_le32(cur + 4)) & 0x00FFFFFFu) == 0;
  }
};

struct Dense {
  static constexpr uint32_t VERIFIED = 5;  // key + one byte
  static uint32_t hash_extra(const uint8_t* p) { return p[4]; }
  static bool verify(const uint8_t* cand, const uint8_t* cur) { return cand[4] == cur[4]; }
};

// Pure parsers of the two variables' values (nullptr: unset).
uint32_t parse_window(const char* value);
bool parse_dense(const char* value);

// The settings, read from the environment on first use and fixed afterwards
// (safe under concurrent first use).
uint32_t window_size();
bool dense_enabled();

}  // namespace vorl::finder
