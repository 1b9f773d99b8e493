// Safetensors files.
//
// A safetensors file is an 8-byte little-endian header length h, then h bytes
// of JSON text (an object whose members map tensor names to {"dtype",
// "shape", "data_offsets": [begin, end]}, plus an optional "__metadata__"),
// then the tensor data; offsets count from the end of the header text. The
// tensors' elements are stored as byte planes (byte_planes.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "byte_planes.h"

namespace vorl::safetensors {

inline constexpr uint64_t MAX_HEADER = 104857600;  // 100 MiB of header text

// One tensor: `start` and `end` are absolute file offsets (header included);
// `width` is the element width 1, 2, 4 or 8 from the dtype.
struct Tensor {
  std::vector<uint8_t> name;  // the key as written, escapes kept
  uint64_t start = 0;
  uint64_t end = 0;
  uint32_t width = 1;
};

// A cursor over the header text that reads only what the tensor list needs.
// No step reads past `end`.
class Json {
 public:
  explicit Json(std::span<const uint8_t> text) : text_(text) {}

  // A string value's raw bytes between its quotes (escapes kept).
  std::optional<std::span<const uint8_t>> string();
  // An unsigned decimal integer (digits only, at most 2^64 - 1).
  std::optional<uint64_t> number();
  // Steps over one value of any kind; fails deeper than 64 levels.
  bool skip_value(uint32_t depth);

  void skip_ws();
  // True when the next byte is c (the cursor then moves past it).
  bool take(uint8_t c);
  bool at_end() const { return pos_ >= text_.size(); }
  uint8_t peek() const { return text_[pos_]; }
  size_t pos() const { return pos_; }

 private:
  std::span<const uint8_t> text_;
  size_t pos_ = 0;
};

// The cheap test: at least 8 bytes, a header length in 2 ..= 100 MiB that the
// data holds, and "{" as the first byte of the header text.
bool is_safetensors(std::span<const uint8_t> data);

// The tensors of the file sorted by start (equal starts by end), or nothing
// for any malformed, truncated, out-of-range or overlapping header.
std::optional<std::vector<Tensor>> tensors(std::span<const uint8_t> data);

// Element width of a dtype name: 2, 4 or 8 for the 16-, 32- and 64-bit
// types, 1 for anything else.
uint32_t dtype_width(std::span<const uint8_t> dtype);

// The byte planes of the tensors' elements, reached by the tensor readers
// under this namespace.
using planes::join;
using planes::plane_bits;
using planes::split;

}  // namespace vorl::safetensors
