/*
 * Turns codec errors into display text, compares them, and ends the process when an internal
 * invariant breaks.
 */
#include "error.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vorl {

// The longest formatted text, an offset error with two 20-digit values, stays under 90 characters,
// so the buffer never cuts it.
std::string CodecError::to_string() const {
  char buf[160];
  switch (kind) {
    case Kind::InvalidMagic:
      return "Invalid magic block header";
    case Kind::UnsupportedVersion:
      std::snprintf(buf, sizeof buf, "Unsupported bitstream version: %" PRIu64, a);
      return buf;
    case Kind::CorruptedBitstream:
      return std::string("Corrupted bitstream: ") + message;
    case Kind::OffsetOutOfBounds:
      std::snprintf(buf, sizeof buf, "Match offset out of bounds: offset=%" PRIu64 ", available=%" PRIu64, a, b);
      return buf;
    case Kind::OutputBufferTooSmall:
      std::snprintf(buf, sizeof buf, "Output buffer too small: required=%" PRIu64 ", provided=%" PRIu64, a, b);
      return buf;
    case Kind::ChecksumMismatch:
      std::snprintf(buf, sizeof buf, "CRC32 checksum mismatch: expected=0x%08X, computed=0x%08X",
                    static_cast<unsigned>(a), static_cast<unsigned>(b));
      return buf;
  }
  return "Corrupted bitstream: unknown error";
}

bool CodecError::operator==(const CodecError& o) const {
  if (kind != o.kind || a != o.a || b != o.b) return false;
  // The text counts only for this kind; for the others, kind and the two numbers decide.
  if (kind != Kind::CorruptedBitstream) return true;
  // Equal pointers skip the comparison; strcmp covers the same text stored at different addresses.
  return message == o.message || std::strcmp(message, o.message) == 0;
}

void fatal(const char* message) {
  std::fprintf(stderr, "libvorl: fatal: %s\n", message);
  // abort need not flush open streams, so the message is pushed out first.
  std::fflush(stderr);
  std::abort();
}

}  // namespace vorl
