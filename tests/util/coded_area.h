// The stream area an entropy coder writes, as the coder tests hold it, and
// its split into the decoder's stream views.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>

#include "bits.h"
#include "util/testutil.h"

namespace vorl::test {

using Streams = std::array<bits::Stream, bits::STREAMS>;

struct Coded {
  Bytes bytes;  // the area followed by 8 slack bytes
  size_t area;  // the area's length
};

// The decoder's views of the area's streams in the given layout mode.
inline Streams views(const Coded& c, uint32_t mode) {
  std::optional<Streams> s;
  if (mode == bits::MODE_V8) {
    s = bits::Stream::split(c.bytes.data(), c.area);
  } else {
    s = bits::Stream::split_compact(c.bytes.data(), c.area, c.bytes.size(), mode == bits::MODE_SINGLE);
  }
  if (!s) ADD_FAILURE() << (mode == bits::MODE_V8 ? "split" : "split_compact");
  return s ? *s : Streams{};
}

}  // namespace vorl::test
