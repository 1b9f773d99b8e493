/*
 * Copies bytes into a plain text window and moves a cursor over it, calling fatal when the prefix
 * or a step would reach past the data.
 */
#include "trevane/trevane_input.h"

#include <cstdio>

#include "error.h"

namespace vorl::trevane {

PlainText PlainText::window(std::span<const uint8_t> bytes, int32_t prefix_length, int32_t pos_offset) {
  PlainText t;
  t.data.assign(bytes.begin(), bytes.end());
  t.prefix_length = prefix_length;
  // With prefix_length 3 and pos_offset 100, data[3] has absolute position 100 and data[0] has 97.
  t.pos_offset = pos_offset;
  return t;
}

std::span<const uint8_t> PlainText::text() const {
  // A prefix as long as the data passes and gives an empty text.
  if (prefix_length < 0 || static_cast<size_t>(prefix_length) > data.size())
    fatal("plain text: prefix longer than the data");
  return std::span<const uint8_t>(data).subspan(static_cast<size_t>(prefix_length));
}

std::string PlainText::debug() const {
  // The longest output is 95 characters plus the terminator, so a longer format needs a larger
  // buffer.
  char buf[96];
  std::snprintf(buf, sizeof buf, "PlainText { prefix_length: %d, pos_offset:%d data: len=%zu }", prefix_length,
                pos_offset, data.size());
  return buf;
}

void TrevaneInput::advance(uint32_t n) {
  // n equal to remaining() is allowed and leaves the cursor at the end.
  if (n > remaining()) fatal("plain text cursor: advanced past the end");
  pos = static_cast<int32_t>(static_cast<uint32_t>(pos) + n);
}

std::string TrevaneInput::debug() const {
  return "TrevaneInput { data: " + data->debug() + ", pos: " + std::to_string(pos) + " }";
}

}  // namespace vorl::trevane
