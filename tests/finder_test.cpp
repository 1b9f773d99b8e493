// The two settings of the byte-token encoders: parsing, and their effect read
// once per process (checked in child processes).
#include <gtest/gtest.h>

#include <thread>

#include "byte_token_blocks.h"
#include "finder.h"
#include "x86_compress.h"

namespace vorl::finder_test {
namespace {

using test::Bytes;
using test::kinds;
using test::restore_sequential;
using test::run_child;
using test::child_write;
using test::largest_offset;

using test::compress;

TEST(FinderSettingsTest, WindowValueParsing) {
  struct Case {
    const char* value;
    uint32_t window;
  } cases[] = {{nullptr, 131072}, {"", 131072},   {"0", 1},          {"1", 1},       {"200000", 131072},
               {"+100", 100},     {" 100", 131072}, {"-1", 131072},  {"100 ", 131072}, {"+", 131072},
               {"131071", 131071}, {"131072", 131072}, {"99999999999999999999999", 131072}, {"0x10", 131072},
               {"00042", 42}};
  for (const auto& c : cases) EXPECT_EQ(finder::parse_window(c.value), c.window) << (c.value ? c.value : "unset");
  EXPECT_FALSE(finder::parse_dense(nullptr));
  EXPECT_TRUE(finder::parse_dense(""));
  EXPECT_TRUE(finder::parse_dense("0"));
  EXPECT_TRUE(finder::parse_dense("\xC3\xA9"));
  EXPECT_FALSE(finder::parse_dense("\xFF"));
  EXPECT_FALSE(finder::parse_dense("\xC3"));
  EXPECT_FALSE(finder::parse_dense("\xED\xA0\x80"));  // a surrogate
}

TEST(ChildProcess, DISABLED_Window) {
  // Many threads read the setting at once; afterwards the variable no
  // longer matters.
  std::vector<std::thread> threads;
  std::vector<uint32_t> seen(8);
  for (int t = 0; t < 8; ++t) threads.emplace_back([&, t] { seen[t] = finder::window_size(); });
  for (auto& t : threads) t.join();
  for (uint32_t w : seen) ASSERT_EQ(w, seen[0]);
  setenv("VORL_WINDOW", "7", 1);
  ASSERT_EQ(finder::window_size(), seen[0]);
  // The three byte-token levels share the window.
  Bytes text = test::system_text(600000);
  std::string report = std::to_string(seen[0]);
  for (auto level : {compress_into, compress_into_fast, compress_into_turbo}) {
    Bytes out;
    level(text, out);
    ASSERT_EQ(restore_sequential(out, text.size()), text);
    report += " " + kinds(out) + " " + std::to_string(largest_offset(out));
  }
  child_write(report);
}

TEST(FinderSettingsTest, WindowInChildProcesses) {
  struct Case {
    const char* value;  // nullptr: unset
    uint32_t window;
  } cases[] = {{nullptr, 131072}, {"0", 1}, {"1", 1}, {"200000", 131072}, {"+100", 100}, {" 100", 131072},
               {"-1", 131072}};
  for (const auto& c : cases) {
    std::vector<std::pair<const char*, const char*>> env;
    if (c.value) env.push_back({"VORL_WINDOW", c.value});
    std::istringstream r(run_child("Window", env));
    uint32_t window = 0;
    r >> window;
    SCOPED_TRACE(c.value ? c.value : "unset");
    EXPECT_EQ(window, c.window);
    for (const char* token_kinds : {"TTT", "DDD", "UUU"}) {  // default, fast, turbo
      uint32_t largest = 0;
      std::string k;
      r >> k >> largest;
      EXPECT_LT(largest, c.window);
      if (c.window == 1) {
        EXPECT_EQ(k, "RRR") << "no match is ever accepted";
      } else if (c.window == 131072) {
        EXPECT_EQ(k, token_kinds);
        EXPECT_GE(largest, 65536u);
      }
    }
  }
}

// Block A: random bytes and a tail of a 16-byte pattern; the normal kind
// brings it to about 97% of its length, the dense kind no lower.
// Block B: 5-byte words from a vocabulary of 256, each followed by a random
// byte; only the dense kind (5-byte matches) finds them.
Bytes dense_block_a() {
  Bytes a = test::random_bytes(MAX_BLOCK_SIZE - 9000, 11);
  while (a.size() < MAX_BLOCK_SIZE) a.push_back("0123456789abcdef"[a.size() % 16]);
  return a;
}
Bytes dense_block_b() {
  Bytes words = test::random_bytes(256 * 5, 12), noise = test::random_bytes(2 * MAX_BLOCK_SIZE, 13);
  Bytes b;
  for (size_t k = 0; b.size() < MAX_BLOCK_SIZE; k += 2) {
    size_t w = noise[k];
    b.insert(b.end(), words.begin() + 5 * w, words.begin() + 5 * w + 5);
    b.push_back(noise[k + 1]);
  }
  b.resize(MAX_BLOCK_SIZE);
  return b;
}

TEST(ChildProcess, DISABLED_Dense) {
  std::string s = finder::dense_enabled() ? "1 " : "0 ";
  for (const Bytes& in : {dense_block_a(), dense_block_b()}) {
    Bytes out = compress(in);
    ASSERT_EQ(restore_sequential(out, in.size()), in);
    s += kinds(out);
  }
  child_write(s);
}

TEST(FinderSettingsTest, DenseRetry) {
  // The data shapes do what the test relies on.
  const size_t n = MAX_BLOCK_SIZE, m = n - n / 25;
  auto sizes = [](const Bytes& in) {
    x86_compress::ChainTable t(in);
    x86_compress::Sections s;
    s.prepare(in.size());
    x86_compress::compress_chained_avx2<finder::Lzav>(in, 0, in.size(), t, s);
    size_t lzav = s.total();
    s.prepare(in.size());
    x86_compress::compress_chained_avx2<finder::Dense>(in, 0, in.size(), t, s);
    return std::pair(lzav, s.total());
  };
  auto [a_lzav, a_dense] = sizes(dense_block_a());
  EXPECT_TRUE(a_lzav >= m && a_lzav < n && a_lzav < n * 98 / 100) << a_lzav;
  EXPECT_GE(a_dense, m);
  auto [b_lzav, b_dense] = sizes(dense_block_b());
  EXPECT_GE(b_lzav, n);
  EXPECT_LT(b_dense, m);

  struct Case {
    const char* value;
    const char* result;
  } cases[] = {{nullptr, "0 TR"}, {"", "1 RD"}, {"1", "1 RD"}, {"\xFF", "0 TR"}};
  for (const auto& c : cases) {
    std::vector<std::pair<const char*, const char*>> env;
    if (c.value) env.push_back({"VORL_DENSE", c.value});
    EXPECT_EQ(run_child("Dense", env), c.result) << (c.value ? c.value : "unset");
  }
}

}  // namespace
}  // namespace vorl::finder_test
