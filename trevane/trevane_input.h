// PlainText and its cursor TrevaneInput.
//
// Every part of the engine reads inflated bytes from one PlainText. Its data
// may begin with a window of earlier plain text (the prefix) that this stream
// or chunk does not itself produce, and it knows where its own text lies in
// the whole stream's plain text (pos_offset), so that positions can be made
// absolute: the predictors' rules about the distance to the stream's first
// byte, or about positions modulo 4096 or 32768, use absolute positions.
// Absolute positions are 32-bit values that wrap.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vorl::trevane {

struct PlainText {
  std::vector<uint8_t> data;  // prefix, then the text
  int32_t prefix_length = 0;  // leading bytes of data that are the prefix
  int32_t pos_offset = 0;     // whole-stream offset of the first byte after the prefix

  PlainText() = default;
  // A window: a copy of `bytes`, of which the first `prefix_length` are the
  // prefix, the text starting at whole-stream offset `pos_offset`.
  static PlainText window(std::span<const uint8_t> bytes, int32_t prefix_length, int32_t pos_offset);

  void append(std::span<const uint8_t> bytes) { data.insert(data.end(), bytes.begin(), bytes.end()); }
  void push(uint8_t b) { data.push_back(b); }

  // The text without its prefix.
  std::span<const uint8_t> text() const;

  // Absolute (whole-stream) position of index i of data.
  uint32_t absolute_position(uint32_t i) const {
    return i - static_cast<uint32_t>(prefix_length) + static_cast<uint32_t>(pos_offset);
  }

  // "PlainText { prefix_length: 0, pos_offset:0 data: len=5 }"
  std::string debug() const;
};

// A position in a PlainText's data (prefix included). Does not own the text.
struct TrevaneInput {
  const PlainText* data;
  int32_t pos;

  // At the first byte of the text (just after the prefix).
  explicit TrevaneInput(const PlainText& text) : data(&text), pos(text.prefix_length) {}
  TrevaneInput(const PlainText& text, int32_t at) : data(&text), pos(at) {}

  uint32_t remaining() const { return static_cast<uint32_t>(data->data.size()) - static_cast<uint32_t>(pos); }
  // 0 exactly at the first byte of the stream.
  uint32_t abs_pos() const { return data->absolute_position(static_cast<uint32_t>(pos)); }
  // The bytes from the cursor to the end.
  std::span<const uint8_t> cur_chars() const {
    return std::span<const uint8_t>(data->data).subspan(static_cast<uint32_t>(pos));
  }
  uint8_t cur_char() const { return data->data[static_cast<uint32_t>(pos)]; }
  // Moves on by n bytes; n above remaining() is a broken invariant.
  void advance(uint32_t n);

  // "TrevaneInput { data: PlainText { ... }, pos: 3 }"
  std::string debug() const;
};

}  // namespace vorl::trevane
