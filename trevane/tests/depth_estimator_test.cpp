// Hash-chain depth estimators: depths along a chain, the window-edge rules,
// the miniz and libdeflate models, and a zlib stream replayed through the
// model of its own hash.
#include "trevane/estimator/depth_estimator.h"

#include <gtest/gtest.h>

#include "trevane/deflate/deflate_reader.h"
#include "trevane/tests/deflate_corpus.h"
#include "util/testutil.h"

namespace vorl::trevane {
namespace {

using test::Bytes;

const DictionaryAddPolicy ALL{DictionaryAddPolicy::Kind::AllPositions, 0};

// Replays literals for every byte except where a reference is given, as the
// level estimate does; returns false as soon as a reference is refused.
struct Ref {
  // `at` is an offset into the plain text. Entries must ascend and must not overlap: replay
  // compares only the next one with the current position, so an entry that is jumped over is never
  // reached and blocks the ones after it.
  uint32_t at, length, dist;
};
// A true result means that no reference was refused, not that each one was used. The estimator
// keeps what it has seen, so callers read the chain depth and the far-match flag from it
// afterwards, even after a refusal.
bool replay(DepthEstimator& e, const PlainText& text, const std::vector<Ref>& refs,
            const DictionaryAddPolicy& policy = ALL) {
  TrevaneInput c(text);
  size_t next = 0;
  while (c.remaining() > 0) {
    if (next < refs.size() && refs[next].at == static_cast<uint32_t>(c.pos)) {
      const Ref r = refs[next++];
      // Length is stored less 3 to fit a byte: 3 becomes 0 and 258 becomes 255.
      const DeflateTokenReference ref{uint8_t(r.length - 3), uint16_t(r.dist)};
      // The depth is asked for before update_hash adds this position; the other way round, the
      // position would be met in its own chain.
      if (!std::visit([&](auto& m) { return m.match_depth(ref, c); }, e)) return false;
      std::visit([&](auto& m) { m.update_hash(policy, c, r.length); }, e);
      c.advance(r.length);
    } else {
      std::visit([&](auto& m) { m.update_hash(policy, c, 1); }, e);
      c.advance(1);
    }
  }
  return true;
}

PlainText text_of(const std::string& s) {
  PlainText t;
  t.append(test::bytes_of(s));
  return t;
}

uint32_t max_chain(const DepthEstimator& e) {
  return std::visit([](const auto& m) { return m.max_chain_found(); }, e);
}
bool very_far(const DepthEstimator& e, uint32_t window) {
  return std::visit([&](const auto& m) { return m.very_far_matches_detected(window); }, e);
}

// "abc" stands at 0, 4, 8 and 12. From 12, distance 4 reaches 8 with nothing newer in between,
// while distance 12 reaches 0 after passing 8 and 4.
TEST(DepthEstimatorTest, DepthAlongTheChain) {
  const HashAlgorithm zlib = HashAlgorithm::zlib_rotating(32767, 5);
  PlainText t = text_of("abcXabcYabcZabc......");
  DepthEstimator head = new_depth_estimator(zlib);
  ASSERT_TRUE(replay(head, t, {{12, 3, 4}}));  // the newest "abc": depth 0
  EXPECT_EQ(max_chain(head), 0u);
  DepthEstimator third = new_depth_estimator(zlib);
  ASSERT_TRUE(replay(third, t, {{12, 3, 12}}));  // the third newest: depth 2
  EXPECT_EQ(max_chain(third), 2u);
}

// The reference at d reaches back to position 0. With on_chain, a second "abc" at 5 is newer and
// pushes the target to depth 1. The limit is one byte tighter there: distance 32506 is still
// accepted at depth 0 but already counts as very far at depth 1.
TEST(DepthEstimatorTest, WindowEdge) {
  auto far = [](uint32_t d, bool on_chain) {
    Bytes b(d + 16, 0);
    std::memcpy(&b[0], "abc", 3);
    if (on_chain) std::memcpy(&b[5], "abc", 3);
    std::memcpy(&b[d], "abc", 3);
    PlainText t;
    t.append(b);
    DepthEstimator e = new_depth_estimator(HashAlgorithm::zlib_rotating(32767, 5));
    EXPECT_TRUE(replay(e, t, {{d, 3, d}}));
    EXPECT_EQ(max_chain(e), on_chain ? 1u : 0u);
    return very_far(e, 32768);
  };
  EXPECT_FALSE(far(32506, false));
  EXPECT_TRUE(far(32507, false));
  EXPECT_FALSE(far(32505, true));
  EXPECT_TRUE(far(32506, true));
}

// Within the repeated "abc" the newest copy is 3 back, so distance 6 skips it. After 512
// references to the newest copy, one such miss leaves the maximum at 0 and a second turns it into
// 0xFFFFFFFF. Replay succeeds both times, so the verdict shows only in max_chain.
TEST(DepthEstimatorTest, MinizModel) {
  for (uint32_t misses : {1u, 2u}) {
    std::string s;
    for (int i = 0; i < 600; ++i) s += "abc";
    PlainText t = text_of(s + "......");
    std::vector<Ref> refs;
    uint32_t at = 6;
    for (int i = 0; i < 512; ++i, at += 3) refs.push_back({at, 3, 3});
    for (uint32_t i = 0; i < misses; ++i, at += 3) refs.push_back({at, 3, 6});
    DepthEstimator e = new_depth_estimator(HashAlgorithm::of(HashAlgorithm::Kind::MiniZ));
    ASSERT_TRUE(replay(e, t, refs));
    EXPECT_EQ(max_chain(e), misses == 1 ? 0u : 0xFFFFFFFFu);
    EXPECT_TRUE(very_far(e, 32768));
  }
}

TEST(DepthEstimatorTest, LibdeflateModel) {
  const HashAlgorithm lib = HashAlgorithm::of(HashAlgorithm::Kind::Libflate4Chain);
  DepthEstimator table = new_depth_estimator(lib);
  ASSERT_TRUE(replay(table, text_of("abcdXabcd......"), {{5, 4, 5}}));
  EXPECT_EQ(max_chain(table), 1u) << "the 3-byte table's entry is depth 1";
  DepthEstimator len3 = new_depth_estimator(lib);
  // The reference at 8 wants the "abc" at 0, but the copy at 4 is newer, so a 3-byte match is
  // refused. The refusal also shows as a maximum of 65535 and as very far matches.
  EXPECT_FALSE(replay(len3, text_of("abcQabcRabc......"), {{8, 3, 8}}));
  EXPECT_EQ(max_chain(len3), 65535u);
  EXPECT_TRUE(very_far(len3, 32768));
}

// A 3-byte reference ending the text is found by the 3-byte table, but the
// chain holder the model stands for has no 4-byte hash to search from there,
// so the model must refuse it rather than be chosen for a stream it cannot
// re-create (small gzip -9 members ending in such a reference).
TEST(DepthEstimatorTest, LibdeflateModelRefusesAReferenceInTheLastThreeBytes) {
  const HashAlgorithm lib = HashAlgorithm::of(HashAlgorithm::Kind::Libflate4Chain);
  DepthEstimator tail = new_depth_estimator(lib);
  EXPECT_FALSE(replay(tail, text_of("abcdXabc"), {{5, 3, 5}}));
  EXPECT_EQ(max_chain(tail), 65535u);
  DepthEstimator inside = new_depth_estimator(lib);
  EXPECT_TRUE(replay(inside, text_of("abcdXabcY"), {{5, 3, 5}})) << "4 bytes left: the 3-byte table finds it";
  DepthEstimator zlib = new_depth_estimator(HashAlgorithm::zlib_rotating(32767, 5));
  EXPECT_TRUE(replay(zlib, text_of("abcdXabc"), {{5, 3, 5}})) << "a 3-byte model reaches the end";
}

TEST(DepthEstimatorTest, ModelsAndTheirHashes) {
  using K = HashAlgorithm::Kind;
  for (HashAlgorithm h : {HashAlgorithm::zlib_rotating(32767, 5), HashAlgorithm::zlib_rotating(2047, 4),
                          HashAlgorithm::zlib_rotating(4095, 4), HashAlgorithm::of(K::MiniZ),
                          HashAlgorithm::of(K::Libdeflate4Fast), HashAlgorithm::of(K::Libflate4Chain),
                          HashAlgorithm::of(K::ZlibNG), HashAlgorithm::of(K::RandomVector),
                          HashAlgorithm::of(K::Crc32c)}) {
    DepthEstimator e = new_depth_estimator(h);
    // Each model must report the very algorithm it was built from, parameters included.
    EXPECT_EQ(std::visit([](const auto& m) { return m.hash_algorithm(); }, e), h);
  }
  // A default HashAlgorithm ends the process instead of returning an error; the death test runs
  // that call in a child process.
  EXPECT_DEATH(new_depth_estimator(HashAlgorithm{}), "No hash algorithm specified");
}

TEST(DepthEstimatorTest, ZlibStreamUnderItsOwnHash) {
  Bytes input = test::system_text(200000);
  for (int level : {6, 9}) {
    Bytes z = corpus::zlib_raw(input, level);
    DeflateParser p(uint64_t{1} << 30);
    auto r = p.parse(z);
    ASSERT_TRUE(r.ok());
    std::vector<Ref> refs;
    // x is the plain text position and runs on across blocks: two literals and a reference of
    // length 5 put that reference at 2 and the next token at 7.
    uint32_t x = 0;
    for (const auto& b : r->blocks)
      for (const auto& t : b.tokens) {
        if (t.is_literal()) {
          x++;
        } else {
          refs.push_back({x, t.reference().length(), t.dist});
          x += t.reference().length();
        }
      }
    // Mask 32767 and shift 5 are what zlib derives from its default memory level 8: 15 hash bits,
    // and (15 + 2) / 3 = 5. Levels 6 and 9 insert every position, which is why the default policy
    // of replay fits.
    DepthEstimator own = new_depth_estimator(HashAlgorithm::zlib_rotating(32767, 5));
    ASSERT_TRUE(replay(own, p.plain_text, refs)) << level;
    // 128 and 4096 are zlib's own chain limits for these levels, so a deeper result would mean the
    // model counts hops that zlib never made.
    EXPECT_LE(max_chain(own), level == 6 ? 128u : 4096u) << level;
    EXPECT_FALSE(very_far(own, 32768));
  }
}

}  // namespace
}  // namespace vorl::trevane
