// Helpers of the byte-token tests: parsing block streams into their token
// sequences, restoring them, and running a test in a child process with
// environment variables set (for the settings read once per process).
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "block.h"
#include "format.h"
#include "util/capped_child.h"
#include "util/testutil.h"

namespace vorl::test {

struct TokenSeq {
  uint32_t lits, len, off;
  bool operator==(const TokenSeq&) const = default;
};

// A parsed version-6 block: header and its token sequences.
struct Block {
  format::BlockHeader h;
  std::vector<TokenSeq> seqs;
};

inline uint32_t read_ext(const uint8_t*& e) {
  uint32_t x = *e++;
  if (x == 255) {
    x = 255 + (e[0] | e[1] << 8);
    e += 2;
  }
  return x;
}

inline std::vector<TokenSeq> parse_tokens(std::span<const uint8_t> tokens, std::span<const uint8_t> offsets,
                              std::span<const uint8_t> extras, uint32_t min) {
  std::vector<TokenSeq> out;
  const uint8_t* e = extras.data();
  const uint8_t* o = offsets.data();
  for (uint8_t t : tokens) {
    TokenSeq q{t & 7u, 0, 0};
    uint32_t c = (t >> 3) & 15;
    if (q.lits == 7) q.lits = 7 + read_ext(e);
    if (c == 15) q.len = min + 14 + read_ext(e);
    else if (c) q.len = c + min - 1;
    if (c) {
      q.off = (o[0] | o[1] << 8) | (t >> 7) << 16;
      o += 2;
    }
    out.push_back(q);
  }
  EXPECT_EQ(size_t(e - extras.data()), extras.size());
  EXPECT_EQ(size_t(o - offsets.data()), offsets.size());
  return out;
}

inline std::vector<Block> parse_stream(const Bytes& stream) {
  std::vector<Block> blocks;
  for (BlockWalk walk(stream); !walk.at_end();) {
    auto walked = walk.next();
    if (!walked.ok()) {
      ADD_FAILURE() << walked.error().to_string();
      break;
    }
    const format::BlockHeader* h = &walked->header;
    Block b{*h, {}};
    const uint8_t* p = walked->rest.data();
    if (!(h->flags & BLOCK_RAW)) {
      uint32_t min = (h->flags & BLOCK_DENSE) ? 5 : (h->flags & BLOCK_TURBO) ? 10 : 7;
      std::span<const uint8_t> t(p, h->payload_len), o(p + h->payload_len, h->offsets_len),
          e(p + h->payload_len + h->offsets_len, h->extras_len);
      b.seqs = parse_tokens(t, o, e, min);
    }
    blocks.push_back(b);
  }
  return blocks;
}

inline Bytes restore_sequential(const Bytes& stream, size_t expected_len) {
  Bytes out(expected_len);
  auto r = decompress_sequential_impl(stream, out.data(), out.size());
  EXPECT_TRUE(r.ok()) << r.error().to_string();
  if (r.ok()) {
    EXPECT_EQ(*r, expected_len);
  }
  return out;
}

// ---- Settings in child processes ----------------------------------------
//
// The parent re-runs this test binary with a filter that selects one of the
// DISABLED_ child tests below and with the variables set; the child writes
// what it observed to the file named by VORL_TEST_CHILD_OUT.

inline std::string run_child(const std::string& test, const std::vector<std::pair<const char*, const char*>>& env) {
  const std::string dir = test::temp_dir();
  const std::string out = dir + "/child.txt";
  std::vector<std::pair<std::string, const char*>> set = {
      {"VORL_WINDOW", nullptr}, {"VORL_DENSE", nullptr}, {"VORL_TEST_CHILD_OUT", out.c_str()}};
  for (const auto& [k, v] : env) set.emplace_back(k, v);
  const int status = test::run_test("*.DISABLED_" + test, set);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << test << " child failed";
  std::stringstream ss;
  {
    std::ifstream f(out);
    ss << f.rdbuf();
  }
  std::remove(out.c_str());
  rmdir(dir.c_str());
  return ss.str();
}

inline void child_write(const std::string& s) {
  const char* path = std::getenv("VORL_TEST_CHILD_OUT");
  ASSERT_NE(path, nullptr) << "run by the parent test only";
  std::ofstream(path) << s;
}

// Block kinds of a stream, one letter each: R raw, T normal tokens, D dense.
inline std::string kinds(const Bytes& stream) {
  std::string k;
  for (const Block& b : parse_stream(stream))
    k += (b.h.flags & BLOCK_RAW) ? 'R' : (b.h.flags & BLOCK_DENSE) ? 'D' : (b.h.flags & BLOCK_TURBO) ? 'U' : 'T';
  return k;
}

inline uint32_t largest_offset(const Bytes& stream) {
  uint32_t m = 0;
  for (const Block& b : parse_stream(stream))
    for (const TokenSeq& q : b.seqs) m = std::max(m, q.off);
  return m;
}

}  // namespace vorl::test
