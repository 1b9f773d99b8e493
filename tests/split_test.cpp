// Block-length splitter: the costs and cuts the drivers' block boundaries
// depend on.
#include "split.h"

#include <gtest/gtest.h>

#include <random>

#include "util/testutil.h"

namespace vorl::split::split_test {
namespace {

using test::Bytes;

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(Split, HistogramCost) {
  std::array<uint32_t, 256> h{};
  EXPECT_EQ(histogram_cost(h), 0u);
  h['a'] = 5;
  EXPECT_EQ(histogram_cost(h), 0u);  // one symbol: no bits
  h['a'] = 2;
  h['b'] = 2;
  // 2 x 2 x (2 - 1) bits + one further symbol x 3 bits of the total / 2
  EXPECT_EQ(histogram_cost(h), 262144u + 98304u);
  h['a'] = 3;
  h['b'] = 1;
  // log2_fast(3) = 103872: 3 x (131072 - 103872) + 131072 + 98304
  EXPECT_EQ(histogram_cost(h), 81600u + 131072u + 98304u);
}

// The eight-lane cost terms equal the plain loop's for counts below 2^24:
// zeros, ones, powers of two and their neighbours, and random counts.
TEST(Split, CostTermsVectorEqualsScalar) {
  std::mt19937_64 rng(9);
  for (int t = 0; t < 300; ++t) {
    std::array<uint32_t, 256> h{};
    for (auto& c : h) {
      const uint32_t p = uint32_t(1) << (rng() % 24);
      switch (rng() % 4) {
        case 0: c = 0; break;
        case 1: c = p; break;
        case 2: c = p - 1 + uint32_t(rng() % 3); break;
        default: c = uint32_t(rng() % (t % 2 ? (1u << 24) : 300));
      }
      if (c >= (1u << 24)) c = (1u << 24) - 1;
    }
    const uint32_t log_total = 32u << 16;  // above every count's log
    EXPECT_EQ(detail::cost_terms_avx2(h, log_total), detail::cost_terms_scalar(h, log_total)) << t;
  }
}

// Every count below 2^24, 256 consecutive counts per histogram: a wrong
// term for any single count shows in its histogram's sum.
TEST(Split, CostTermsVectorEqualsScalarForEveryCount) {
  const uint32_t log_total = 32u << 16;
  std::array<uint32_t, 256> h;
  for (uint32_t base = 0; base < (1u << 24); base += 256) {
    for (uint32_t k = 0; k < 256; ++k) h[k] = base + k;
    const uint64_t want = detail::cost_terms_scalar(h, log_total);
    if (detail::cost_terms_avx2(h, log_total) != want) {
      ADD_FAILURE() << "counts from " << base;
      break;
    }
  }
}

TEST(Split, ShortInputsAreNotLookedAt) {
  // The buffer holds one byte: any read past it shows under the sanitizers.
  Bytes one(1, 0);
  EXPECT_EQ(block_len(one.data(), 65535, 0, 262144), 65535u);
  EXPECT_EQ(block_len(one.data(), 100, 100, 262144), 0u);
  EXPECT_EQ(block_len(one.data(), 100, 40, 262144), 60u);
  EXPECT_EQ(block_len(one.data(), 1000000, 0, 1000), 1000u);
}

TEST(Split, ExactCuts) {
  const Bytes zeros64k(65536, 0), rnd = test::random_bytes(1 << 20, 3);
  const Bytes text = test::system_text(1 << 20);
  auto rand_part = [&](size_t off, size_t n) { return Bytes(rnd.begin() + off, rnd.begin() + off + n); };
  auto text_part = [&](size_t n) { return Bytes(text.begin(), text.begin() + n); };
  struct Case {
    const char* name;
    Bytes data;
    size_t start, end, want;
  };
  std::vector<Case> cases = {
      {"random 64k", rand_part(0, 65536), 0, 65536, 65536},
      {"zeros|random 64k", concat({Bytes(32768, 0), rand_part(0, 32768)}), 0, 65536, 32768},
      {"random 256k", rand_part(0, 262144), 0, 262144, 262144},
      {"run|random", concat({Bytes(131072, 7), rand_part(0, 131072)}), 0, 262144, 131072},
      {"text 48k|random", concat({text_part(49152), rand_part(0, 262144 - 49152)}), 0, 262144,
       49152},
      {"offset start", concat({rand_part(0, 1000), Bytes(131072, 7), rand_part(5000, 131072)}),
       1000, 1000 + 262144, 131072},
      {"zeros", zeros64k, 0, 65536, 65536},
  };
  for (auto& c : cases) EXPECT_EQ(block_len(c.data.data(), c.end, c.start, 262144), c.want) << c.name;
}

TEST(Split, LooksOnlyAtTheFirstMaxBytes) {
  // 300000 bytes available, the buffer ends after 262144: nothing beyond is read.
  const Bytes d = concat({Bytes(131072, 7), test::random_bytes(131072, 4)});
  EXPECT_EQ(block_len(d.data(), 300000, 0, 262144), 131072u);
  const Bytes r = test::random_bytes(262144, 5);
  EXPECT_EQ(block_len(r.data(), 300000, 0, 262144), 262144u);
}

TEST(Split, CutsAreAlwaysInRange) {
  // Mixtures of runs, text, binary and random at random boundaries.
  const Bytes rnd = test::random_bytes(1 << 20, 6), text = test::system_text(1 << 20),
              bin = test::system_binary(1 << 20);
  uint64_t x = 99;
  int shortened = 0;
  for (int trial = 0; trial < 150; trial++) {
    Bytes d;
    while (d.size() < 300000) {
      x = x * 6364136223846793005ull + 1442695040888963407ull;
      const size_t n = 1000 + (x >> 33) % 90000, off = (x >> 13) % 500000;
      switch ((x >> 60) % 4) {
        case 0: d.insert(d.end(), n, uint8_t(x >> 50)); break;
        case 1: d.insert(d.end(), text.begin() + off, text.begin() + off + n); break;
        case 2: d.insert(d.end(), bin.begin() + off, bin.begin() + off + n); break;
        default: d.insert(d.end(), rnd.begin() + off, rnd.begin() + off + n); break;
      }
    }
    const size_t avail = 65536 + (x >> 20) % 234464;
    const size_t len = std::min<size_t>(avail, 262144);
    const size_t got = block_len(d.data(), avail, 0, 262144);
    if (got != len) {
      shortened++;
      ASSERT_EQ(got % 16384, 0u);
      ASSERT_GE(got, 32768u);
      ASSERT_LE(got, len - 32768);
    }
  }
  EXPECT_GT(shortened, 10);
}

TEST(Split, CutterStopsAfter32FullAnswers) {
  // 40 blocks of random data, then data that would split: the cutter has
  // stopped asking by then and keeps cutting at the full length.
  const size_t blocks = 40;
  Bytes d = test::random_bytes(blocks * 262144, 7);
  const Bytes tail = concat({Bytes(131072, 7), test::random_bytes(131072, 8)});
  d.insert(d.end(), tail.begin(), tail.end());
  Cutter cut;
  size_t pos = 0, n_blocks = 0;
  while (pos < d.size()) {
    const size_t n = cut.next(d.data(), d.size(), pos);
    EXPECT_EQ(n, 262144u);
    EXPECT_EQ(cut.asking(), n_blocks + 1 < STOP_AFTER);
    pos += n;
    n_blocks++;
  }
  EXPECT_EQ(n_blocks, blocks + 1);

  // A shortened answer restarts the count.
  Cutter fresh;
  EXPECT_EQ(fresh.next(tail.data(), tail.size(), 0), 131072u);
  EXPECT_TRUE(fresh.asking());
  EXPECT_EQ(fresh.next(tail.data(), tail.size(), 131072), 131072u);
}

}  // namespace
}  // namespace vorl::split::split_test
