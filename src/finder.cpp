/*
 * Parses two environment settings with pure functions and caches each result in a function-local
 * static, so later changes to the environment have no effect.
 */
#include "finder.h"

#include <cstdlib>

namespace vorl::finder {

namespace {

// Strict UTF-8 check: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(const unsigned char* s) {
  while (*s) {
    unsigned char c = *s;
    if (c < 0x80) {
      ++s;
      continue;
    }
    int n;
    uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
      n = 1;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    for (int k = 1; k <= n; ++k) {
      if ((s[k] & 0xC0) != 0x80) return false;  // also stops at the terminator
      cp = (cp << 6) | (s[k] & 0x3F);
    }
    // The lead byte ranges already exclude two-byte overlong forms; longer ones show only in the
    // decoded value, as E0 80 80 decodes to 0.
    if ((n == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)))
      return false;
    s += n + 1;
  }
  return true;
}

}  // namespace

uint32_t parse_window(const char* value) {
  if (!value) return MAX_WINDOW;
  const char* p = value;
  if (*p == '+') ++p;
  if (*p == 0) return MAX_WINDOW;
  uint64_t v = 0;
  // v stops growing once past the cap, at 1310729 at most, so no number of digits can overflow it.
  for (; *p; ++p) {
    if (*p < '0' || *p > '9') return MAX_WINDOW;
    // Anything past the cap gives the cap, so stop counting there.
    if (v <= MAX_WINDOW) v = v * 10 + uint64_t(*p - '0');
  }
  if (v == 0) return 1;
  return v > MAX_WINDOW ? MAX_WINDOW : static_cast<uint32_t>(v);
}

// Only presence and encoding count, so a value of 0 also turns the setting on.
bool parse_dense(const char* value) {
  return value && valid_utf8(reinterpret_cast<const unsigned char*>(value));
}

uint32_t window_size() {
  static const uint32_t W = parse_window(std::getenv("VORL_WINDOW"));
  return W;
}

bool dense_enabled() {
  static const bool D = parse_dense(std::getenv("VORL_DENSE"));
  return D;
}

}  // namespace vorl::finder
