// Checks shared by the JPEG model's tests: parse, write and compare.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "jpg/pack.h"
#include "jpg/parse.h"
#include "jpg/write.h"
#include "lib/inner.h"
#include "parallel.h"
#include "util/testutil.h"
#include "util/threads_scope.h"

namespace vorl::test::jpg_check {

inline std::optional<jpg::Jpeg> parsed(const test::Bytes& b) { return jpg::parse_with(b, nullptr); }

inline std::vector<std::vector<jpg::Pad>> pads_of(const jpg::Jpeg& j) {
  std::vector<std::vector<jpg::Pad>> out;
  for (const auto& p : j.parts) {
    if (auto* s = std::get_if<jpg::Scan>(&p)) out.push_back(s->pads);
  }
  return out;
}

// Parse then write must give the file back, with the same coefficients and
// pad lists at 1, 2 and 16 workers.
inline void expect_round_trip(const test::Bytes& file, const std::string& name) {
  std::optional<jpg::Jpeg> first;
  for (size_t t : {1, 2, 16}) {
    ThreadsScope threads(t);
    auto j = parsed(file);
    ASSERT_TRUE(j) << name << " threads " << t;
    auto w = jpg::write(*j);
    ASSERT_TRUE(w) << name << " threads " << t;
    ASSERT_EQ(*w, file) << name << " threads " << t;
    if (!first) {
      first = std::move(j);
    } else {
      EXPECT_EQ(j->blocks, first->blocks) << name;
      EXPECT_EQ(pads_of(*j), pads_of(*first)) << name;
    }
  }
  // The compact form of every accepted file restores it, from whole stores
  // and from a row window alike.
  auto packed = jpg::pack(file, inner_codec());
  ASSERT_TRUE(packed) << name;
  EXPECT_EQ(jpg::unpack(*packed), file) << name;
  EXPECT_EQ(jpg::unpack(*packed, std::nullopt, jpg::Holding{0, 0}), file) << name << " in a row window";
}

}  // namespace vorl::test::jpg_check
