/*
 * Turns the header text into a sorted list of tensor ranges without building a JSON tree.
 * tensors() runs the cheap test first, then moves one cursor through the outer object; read_tensor
 * shares that cursor by reference and appends to the same list. A failed step does not rewind the
 * cursor, so tensors() gives up the whole parse. Sorting and the overlap test come last, once the
 * offsets are absolute.
 */
#include "safetensors.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "le.h"

namespace vorl::safetensors {

namespace {

constexpr uint32_t MAX_DEPTH = 64;

bool is_ws(uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool equals(std::span<const uint8_t> a, const char* s) {
  const size_t n = std::strlen(s);
  return a.size() == n && std::memcmp(a.data(), s, n) == 0;
}

}  // namespace

void Json::skip_ws() {
  while (pos_ < text_.size() && is_ws(text_[pos_])) pos_++;
}

bool Json::take(uint8_t c) {
  if (pos_ >= text_.size() || text_[pos_] != c) return false;
  pos_++;
  return true;
}

std::optional<std::span<const uint8_t>> Json::string() {
  skip_ws();
  if (!take('"')) return std::nullopt;
  const size_t begin = pos_;
  while (pos_ < text_.size()) {
    const uint8_t c = text_[pos_];
    if (c == '"') {
      const std::span<const uint8_t> s = text_.subspan(begin, pos_ - begin);
      pos_++;
      return s;
    }
    // A backslash takes the next byte along, so \" does not end the string.
    pos_ += c == '\\' ? 2 : 1;
  }
  // No closing quote was found. A backslash as the last byte leaves pos_ one past the size, which
  // is why the end tests compare with >= or < and not with equality.
  return std::nullopt;
}

std::optional<uint64_t> Json::number() {
  skip_ws();
  const size_t begin = pos_;
  uint64_t v = 0;
  while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
    const uint64_t d = text_[pos_] - '0';
    // Tested before the multiplication, which would wrap. At v = 1844674407370955161 a next digit
    // of 5 gives exactly 2^64 - 1 and passes, while 6 lowers the bound by one and fails.
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
    pos_++;
  }
  if (pos_ == begin) return std::nullopt;
  return v;
}

// Recurses once per nested container; the depth limit bounds the stack use. Callers outside start
// at 0.
bool Json::skip_value(uint32_t depth) {
  if (depth > MAX_DEPTH) return false;
  skip_ws();
  if (at_end()) return false;
  const uint8_t c = peek();
  if (c == '"') return string().has_value();
  if (c == '{' || c == '[') {
    const uint8_t close = c == '{' ? '}' : ']';
    pos_++;
    skip_ws();
    // An empty container must be taken here, since the loop below expects a member first.
    if (take(close)) return true;
    for (;;) {
      if (c == '{') {
        if (!string()) return false;
        skip_ws();
        if (!take(':')) return false;
      }
      if (!skip_value(depth + 1)) return false;
      skip_ws();
      if (take(close)) return true;
      if (!take(',')) return false;
    }
  }
  // A bare scalar: everything up to the next delimiter, unchecked.
  const size_t begin = pos_;
  while (pos_ < text_.size()) {
    const uint8_t b = text_[pos_];
    if (is_ws(b) || b == ',' || b == ']' || b == '}') break;
    pos_++;
  }
  // An empty scalar fails, which is how "[1,]" is refused: after the comma the scan stops at once
  // on "]".
  return pos_ > begin;
}

bool is_safetensors(std::span<const uint8_t> data) {
  if (data.size() < 8) return false;
  const uint64_t h = load_le64(data.data());
  // h >= 2 also guarantees that data[8] exists. The size is reduced by 8, which the test above
  // allows, instead of adding 8 to an unchecked h.
  return h >= 2 && h <= MAX_HEADER && data.size() - 8 >= h && data[8] == '{';
}

uint32_t dtype_width(std::span<const uint8_t> dtype) {
  if (equals(dtype, "F16") || equals(dtype, "I16") || equals(dtype, "U16") || equals(dtype, "BF16")) return 2;
  if (equals(dtype, "F32") || equals(dtype, "I32") || equals(dtype, "U32")) return 4;
  if (equals(dtype, "F64") || equals(dtype, "I64") || equals(dtype, "U64")) return 8;
  return 1;
}

namespace {

// Reads one tensor's object after its key and ":"; appends the tensor.
bool read_tensor(Json& j, std::span<const uint8_t> name, uint64_t base, uint64_t file_len, std::vector<Tensor>& out) {
  j.skip_ws();
  if (!j.take('{')) return false;
  j.skip_ws();
  if (j.take('}')) return false;  // an empty object names no data
  std::optional<std::span<const uint8_t>> dtype;
  std::optional<std::pair<uint64_t, uint64_t>> offsets;
  for (;;) {
    const auto key = j.string();
    if (!key) return false;
    j.skip_ws();
    if (!j.take(':')) return false;
    if (equals(*key, "dtype")) {
      dtype = j.string();
      if (!dtype) return false;
    } else if (equals(*key, "data_offsets")) {
      j.skip_ws();
      if (!j.take('[')) return false;
      const auto begin = j.number();
      if (!begin) return false;
      j.skip_ws();
      if (!j.take(',')) return false;
      const auto end = j.number();
      if (!end) return false;
      j.skip_ws();
      if (!j.take(']')) return false;
      offsets.emplace(*begin, *end);
    } else if (!j.skip_value(0)) {
      return false;
    }
    j.skip_ws();
    if (j.take('}')) break;
    if (!j.take(',')) return false;
  }
  // Members may come in any order, so both are checked only after the closing brace; a repeated
  // key replaces the earlier value.
  if (!dtype || !offsets) return false;
  const auto [begin, end] = *offsets;
  // The first two tests keep the sums from wrapping. With h = 100 the base is 108, so offsets [0,
  // 16] become 108 to 124 and need a file of at least 124 bytes.
  if (begin > UINT64_MAX - base || end > UINT64_MAX - base || end < begin || end + base > file_len) return false;
  out.push_back(Tensor{std::vector<uint8_t>(name.begin(), name.end()), begin + base, end + base, dtype_width(*dtype)});
  return true;
}

}  // namespace

std::optional<std::vector<Tensor>> tensors(std::span<const uint8_t> data) {
  if (!is_safetensors(data)) return std::nullopt;
  const uint64_t h = load_le64(data.data());
  const uint64_t base = 8 + h;
  // The cursor is given the header text alone, so parsing cannot run on into the tensor data.
  Json j(data.subspan(8, h));
  std::vector<Tensor> list;
  j.skip_ws();
  if (!j.take('{')) return std::nullopt;
  j.skip_ws();
  if (!j.take('}')) {
    for (;;) {
      const auto key = j.string();
      if (!key) return std::nullopt;
      j.skip_ws();
      if (!j.take(':')) return std::nullopt;
      if (equals(*key, "__metadata__")) {
        if (!j.skip_value(0)) return std::nullopt;
      } else if (!read_tensor(j, *key, base, data.size(), list)) {
        return std::nullopt;
      }
      j.skip_ws();
      if (j.take('}')) break;
      if (!j.take(',')) return std::nullopt;
    }
  }
  // Equal starts by end: a zero-length tensor where another begins sorts
  // first and touches it instead of overlapping it.
  std::sort(list.begin(), list.end(),
            [](const Tensor& a, const Tensor& b) { return a.start != b.start ? a.start < b.start : a.end < b.end; });
  // After sorting, comparing neighbours is enough, because read_tensor ensures start <= end. A
  // tensor at 108 to 124 may be followed by one starting at 124 or later, but not at 120.
  for (size_t i = 1; i < list.size(); i++)
    if (list[i].start < list[i - 1].end) return std::nullopt;
  return list;
}

}  // namespace vorl::safetensors
