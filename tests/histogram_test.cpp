// Byte counts: every kernel and every switch between them gives the plain
// count, across the 16-bit tables' add-in points.
#include "histogram.h"

#include <gtest/gtest.h>

#include "util/testutil.h"

namespace vorl::histogram::histogram_test {
namespace {

using test::Bytes;

std::array<uint32_t, 256> plain(const Bytes& b) {
  std::array<uint32_t, 256> c{};
  for (uint8_t x : b) c[x]++;
  return c;
}

TEST(Histogram, CountsEqualThePlainCount) {
  const Bytes noise = test::random_bytes(700000, 7);
  const Bytes text = test::system_text(300000);
  struct Case {
    const char* name;
    Bytes data;
  };
  auto join = [](const Bytes& a, size_t n, uint8_t fill) {
    Bytes b = a;
    b.resize(a.size() + n, fill);
    return b;
  };
  const Case cases[] = {
      {"noise", noise},
      // Noise in the first 4 KiB, then one value: two tables each take
      // 65535 of it before they are added in.
      {"noise then a run", join(Bytes(noise.begin(), noise.begin() + 4096), 300001, 0xAB)},
      // One value throughout: eight tables each take 65535 per pass.
      {"one value", Bytes(8 * 65535 + 9, 0)},
      {"text", text},
      {"text then noise", [&] {
         Bytes b = text;
         b.insert(b.end(), noise.begin(), noise.begin() + 200000);
         return b;
       }()},
  };
  for (const Case& c : cases)
    for (size_t n : {size_t(0), size_t(1), size_t(1023), size_t(1024), size_t(4095), size_t(4096), size_t(4097),
                     size_t(131077), size_t(524289), c.data.size()}) {
      if (n > c.data.size()) continue;
      const Bytes b(c.data.begin(), c.data.begin() + n);
      const auto want = plain(b);
      EXPECT_EQ(byte_counts(b.data(), n), want) << c.name << " " << n;
      EXPECT_EQ(byte_counts_skewed(b.data(), n), want) << c.name << " " << n;
    }
}

}  // namespace
}  // namespace vorl::histogram::histogram_test
