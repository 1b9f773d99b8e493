// A group's model pass run ahead in stretches must code and rebuild exactly
// what the model alone does: the same record from every stream, and the
// stream back from it, wherever the stretches fall, over zlib's streams at
// many settings (with flushes, which the model mispredicts around), streams
// coded against the wrong settings, and the machine's own deflate data.
#include "reflate/ahead.h"

#include <gtest/gtest.h>

#include "reflate/reflate.h"
#include "trevane/tests/deflate_corpus.h"
#include "util/testutil.h"
#include "util/threads_scope.h"
#include "util/zlib_streams.h"
#include "test_hooks.h"

namespace vorl::reflate::zlib::reflate_ahead_test {
namespace {

using test::Bytes;

class StretchScope {
 public:
  explicit StretchScope(uint32_t length) { stretch_for_test(length); }
  ~StretchScope() { stretch_for_test(0); }
};

Bytes mixed_input(size_t text) {
  Bytes input = test::system_text(text);
  const Bytes bin = test::system_binary(text / 3), rnd = test::random_bytes(3000, 5);
  input.insert(input.end(), bin.begin(), bin.end());
  // A run longer than the stretches: stretches starting inside it predict
  // 258-byte matches out of step with the stream's.
  input.insert(input.end(), 40000, 0);
  input.insert(input.end(), rnd.begin(), rnd.end());
  const Bytes more = test::system_text(text / 2);
  input.insert(input.end(), more.begin(), more.end());
  return input;
}

// Random bytes that repeat with a period of the window's farthest match
// distance, each copy with about one byte in eight changed: nearly every
// string's latest earlier occurrence lies exactly that far back, so nearly
// every search meets the one string that a window slide can drop.
Bytes far_repeats(unsigned window_bits, size_t length, uint64_t seed) {
  const size_t period = (size_t{1} << window_bits) - 262;
  const Bytes first = test::random_bytes(period, seed), noise = test::random_bytes(length, seed + 1);
  Bytes out(length);
  for (size_t i = 0; i < length; ++i) out[i] = noise[i] % 8 == 0 ? noise[i] : first[i % period];
  return out;
}

struct Step {
  uint32_t pos;
  Token token;
  bool clean;
};

// A model's own pass from `from` to `to`: each prediction, committed.
std::vector<Step> own_pass(Zlib& model, uint32_t from, uint32_t to) {
  std::vector<Step> steps;
  for (uint32_t p = from; p < to;) {
    const bool clean = model.clean();
    const Token t = model.predict(p);
    steps.push_back({p, t, clean});
    p = model.commit(p, t);
  }
  return steps;
}

// A model primed later in a pass (by the constructor, or by resume() after a
// jump of more than a window) predicts from there what the pass's own model
// does, across the window slides that follow, for every window size, whether
// or not the pass's origin is a multiple of the window.
TEST(ReflateAheadTest, ModelsPrimedLaterSlideWithThePass) {
#ifdef VORL_SANITIZE
  const std::vector<int> levels = {6};
#else
  const std::vector<int> levels = {4, 6, 9};
#endif
  for (unsigned wbits = 9; wbits <= 15; ++wbits) {
    const uint32_t window = 1u << wbits;
    const Bytes data = far_repeats(wbits, std::max<size_t>(6 * window, 20000), wbits);
    const Bytes padded = pad(data);
    const uint32_t end = static_cast<uint32_t>(data.size());
    for (int level : levels) {
      ZlibParams params;
      params.level = static_cast<uint8_t>(level);
      params.mem_level = 8;
      params.window_bits = static_cast<uint8_t>(wbits);
      for (const uint32_t origin : {0u, window + 777}) {
        Zlib pass(padded, params, origin);
        const std::vector<Step> steps = own_pass(pass, origin, end);
        // Clean positions from a window past the origin on, a few per
        // window, none a multiple of it.
        size_t tried = 0;
        for (size_t i = 0; i < steps.size(); i += steps.size() / 40 + 1) {
          const Step& at = steps[i];
          if (!at.clean || at.pos < origin + window + 1 || at.pos % window == 0) continue;
          const uint32_t to = static_cast<uint32_t>(std::min<uint64_t>(end, uint64_t{at.pos} + 3 * window));
          const std::vector<Step> want(steps.begin() + static_cast<std::ptrdiff_t>(i),
                                       std::find_if(steps.begin() + static_cast<std::ptrdiff_t>(i), steps.end(),
                                                    [&](const Step& x) { return x.pos >= to; }));
          const std::string name = "window " + std::to_string(wbits) + " level " + std::to_string(level) +
                                   " origin " + std::to_string(origin) + " at " + std::to_string(at.pos);
          for (bool finer : {false, true}) {
            Zlib later(padded, params, at.pos, origin, finer);
            const std::vector<Step> got = own_pass(later, at.pos, to);
            ASSERT_EQ(got.size(), want.size()) << name << " finer " << finer;
            for (size_t k = 0; k < got.size(); ++k)
              ASSERT_TRUE(got[k].pos == want[k].pos && got[k].token == want[k].token && got[k].clean == want[k].clean)
                  << name << " finer " << finer << ": differs at " << want[k].pos;
          }
          // The pass's own model taken up further on after a long jump.
          Zlib resumed(padded, params, origin);
          resumed.resume(at.pos);
          const std::vector<Step> got = own_pass(resumed, at.pos, to);
          ASSERT_EQ(got.size(), want.size()) << name << " resumed";
          for (size_t k = 0; k < got.size(); ++k)
            ASSERT_TRUE(got[k].pos == want[k].pos && got[k].token == want[k].token)
                << name << " resumed: differs at " << want[k].pos;
          ++tried;
        }
        EXPECT_GT(tried, 5u) << wbits << " " << origin;
      }
    }
  }
}

// The residual coded through stretches, and the blocks rebuilt from it
// through stretches placed as a coding or a proof places them, are the
// model's own at every window size, over and over (which stretch the serial
// pass joins, and when, varies with timing), and no pass is retried.
TEST(ReflateAheadTest, StretchedPassesAtEveryWindow) {
  struct Case {
    int level, mem;
    unsigned wbits;
    std::vector<uint32_t> lengths;
  };
#ifdef VORL_SANITIZE
  const int repeats = 1;
#else
  const int repeats = 5;
#endif
  const Bytes text = mixed_input(20000);
  std::vector<Case> cases = {{6, 9, 9, {9663, 9566}}};
  for (unsigned wbits = 9; wbits <= 15; ++wbits)
    cases.push_back({wbits % 2 ? 9 : 6, wbits % 3 ? 8 : 1, wbits, {3001, 20000}});
  const uint64_t retries = stretch_retries();
  for (const Case& c : cases) {
    Bytes input = c.wbits == 9 && c.lengths[0] == 9663 ? mixed_input(60000) : text;
    const Bytes far = far_repeats(c.wbits, std::max<size_t>(4u << c.wbits, 30000), c.wbits);
    input.insert(input.end(), far.begin(), far.end());
    const Bytes z = test::zlib_raw_pieces(input, c.level, static_cast<int>(c.wbits), c.mem, Z_DEFAULT_STRATEGY,
                                          input.size(), Z_NO_FLUSH);
    const auto r = parse(z);
    ASSERT_TRUE(r);
    const Bytes padded = pad(r->plain);
    const uint32_t end = static_cast<uint32_t>(r->plain.size());
    ZlibParams params;
    params.level = static_cast<uint8_t>(c.level);
    params.mem_level = static_cast<uint8_t>(c.mem);
    params.window_bits = static_cast<uint8_t>(c.wbits);
    std::vector<uint8_t> alone;
    {
      const test::ThreadsScope one(1);
      alone = predict(padded, params, r->blocks, 0);
    }
    const test::ThreadsScope four(4);
    for (uint32_t length : c.lengths) {
      const StretchScope stretches(length);
      const std::string name = "window " + std::to_string(c.wbits) + " level " + std::to_string(c.level) +
                               " mem " + std::to_string(c.mem) + " stretch " + std::to_string(length);
      for (int k = 0; k < repeats; ++k) {
        ASSERT_EQ(predict(padded, params, r->blocks, 0), alone) << name << " run " << k;
        for (bool shifted : {false, true}) {
          const auto back = recreate(padded, params, alone, r->blocks.size(), 0, end, shifted);
          ASSERT_TRUE(back) << name << " run " << k << " shifted " << shifted;
          ASSERT_EQ(back->size(), r->blocks.size()) << name;
          for (size_t i = 0; i < back->size(); ++i)
            ASSERT_EQ((*back)[i].content, r->blocks[i].content) << name << " block " << i;
        }
      }
    }
  }
  EXPECT_EQ(stretch_retries(), retries);
}

// A pass through stretches that fails is made again with the model alone,
// and counted; one asked to stop, or one over a feed that its coder gave
// up, is not.
TEST(ReflateAheadTest, OnlyFailedStretchedPassesAreMadeAgain) {
  const Bytes z = trevane::corpus::zlib_raw(mixed_input(20000), 6);
  const auto r = parse(z);
  ASSERT_TRUE(r);
  const Bytes padded = pad(r->plain);
  const uint32_t end = static_cast<uint32_t>(r->plain.size());
  const ZlibParams params;
  const Bytes whole = predict(padded, params, r->blocks, 0);
  const Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(whole.size() / 2));
  const test::ThreadsScope four(4);
  const StretchScope stretches(3000);
  ASSERT_GT(stretches_for(params, 0, end), 1u);
  const std::atomic<bool> stopped{true};
  enum Source { SPAN, FEED, FEED_GIVEN_UP };
  struct Case {
    const char* name;
    Source source;
    const Bytes& residual;
    const std::atomic<bool>* stop;
    bool rebuilt;
    uint64_t retries;
  };
  const Case cases[] = {
      {"whole", SPAN, whole, nullptr, true, 0},
      {"cut", SPAN, cut, nullptr, false, 1},
      {"whole feed", FEED, whole, nullptr, true, 0},
      {"cut feed", FEED, cut, nullptr, false, 1},
      {"stopped feed", FEED, whole, &stopped, false, 0},
      {"feed given up", FEED_GIVEN_UP, whole, nullptr, false, 0},
  };
  for (const Case& c : cases) {
    const uint64_t before = stretch_retries();
    std::optional<std::vector<Block>> back;
    if (c.source == SPAN) {
      back = recreate(padded, params, c.residual, r->blocks.size(), 0, end);
    } else {
      ByteFeed feed(c.residual.size());
      feed.publish(c.residual);
      if (c.source == FEED) feed.finish(c.residual);
      else feed.abandon();
      back = recreate(padded, params, feed, r->blocks.size(), 0, end, c.stop);
    }
    EXPECT_EQ(back.has_value(), c.rebuilt) << c.name;
    if (back) {
      EXPECT_TRUE(*back == r->blocks) << c.name;
    }
    EXPECT_EQ(stretch_retries() - before, c.retries) << c.name;
  }
}

// The stream's record with the model alone, then with stretches of
// `length` (records equal), and the stream closed again through stretches.
void expect_same(const Bytes& stream, uint64_t group_limit, uint32_t length, const std::string& name) {
  std::optional<Opened> alone;
  {
    const test::ThreadsScope one(1);
    alone = open_in(stream, group_limit);
  }
  ASSERT_TRUE(alone) << name;
  const test::ThreadsScope four(4);
  const StretchScope stretches(length);
  const auto ahead = open_in(stream, group_limit);
  ASSERT_TRUE(ahead) << name << " stretch " << length;
  EXPECT_EQ(ahead->record, alone->record) << name << " stretch " << length;
  const auto closed = close(alone->plain, alone->record);
  ASSERT_TRUE(closed) << name << " stretch " << length;
  EXPECT_TRUE(std::equal(closed->begin(), closed->end(), stream.begin()) && closed->size() == alone->consumed)
      << name << " stretch " << length;
}

TEST(ReflateAheadTest, ZlibStreamsGiveTheModelsRecord) {
#ifdef VORL_SANITIZE
  const Bytes input = mixed_input(20000);
  const std::vector<int> levels = {6, 9}, mems = {9}, windows = {15};
  const std::vector<int> strategies = {Z_DEFAULT_STRATEGY};
#else
  const Bytes input = mixed_input(60000);
  const std::vector<int> levels = {4, 6, 9}, mems = {1, 9}, windows = {9, 15};
  const std::vector<int> strategies = {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_FIXED};
#endif
  for (int level : levels)
    for (int mem : mems)
      for (int wbits : windows)
        for (int strategy : strategies)
          for (int flush : {Z_NO_FLUSH, Z_SYNC_FLUSH}) {
            const Bytes z = test::zlib_raw_pieces(input, level, wbits, mem, strategy, 7001, flush);
            ASSERT_FALSE(z.empty());
            const std::string name = "level " + std::to_string(level) + " mem " + std::to_string(mem) +
                                     " window " + std::to_string(wbits) + " strategy " + std::to_string(strategy) +
                                     " flush " + std::to_string(flush);
            // One group, and groups of about 40 KB (which start inside the
            // stream, after a window).
            expect_same(z, 1 << 20, 3000, name);
            expect_same(z, 40000, 9000, name);
          }
}

// A stream long enough to be followed while it is coded: the follower
// rebuilds it through stretches too.
TEST(ReflateAheadTest, FollowedStreams) {
#ifdef VORL_SANITIZE
  const Bytes input = mixed_input(200000);
#else
  const Bytes input = mixed_input(300000);
#endif
  for (int level : {6, 9}) {
    const Bytes z = trevane::corpus::zlib_raw(input, level);
    expect_same(z, 1 << 20, 50000, "followed level " + std::to_string(level));
  }
}

// Against settings that are not the stream's the model misses often; the
// residual coded and decoded through stretches is still the model's own.
TEST(ReflateAheadTest, WrongSettingsGiveTheSameResidual) {
  const Bytes input = mixed_input(40000);
  const Bytes z = trevane::corpus::zlib_raw(input, 6);
  const auto r = parse(z);
  ASSERT_TRUE(r);
  const Bytes padded = pad(r->plain);
  const uint32_t end = static_cast<uint32_t>(r->plain.size());
  for (const auto& [level, mem] : std::vector<std::pair<int, int>>{{9, 8}, {4, 8}, {6, 9}, {5, 3}}) {
    ZlibParams params;
    params.level = static_cast<uint8_t>(level);
    params.mem_level = static_cast<uint8_t>(mem);
    std::vector<uint8_t> alone;
    {
      const test::ThreadsScope one(1);
      alone = predict(padded, params, r->blocks, 0);
    }
    const test::ThreadsScope four(4);
    const StretchScope stretches(2500);
    EXPECT_EQ(predict(padded, params, r->blocks, 0), alone) << level << "/" << mem;
    for (bool shifted : {false, true}) {
      const auto back = recreate(padded, params, alone, r->blocks.size(), 0, end, shifted);
      ASSERT_TRUE(back) << level << "/" << mem;
      ASSERT_EQ(back->size(), r->blocks.size());
      for (size_t i = 0; i < back->size(); ++i) {
        EXPECT_EQ((*back)[i].content, r->blocks[i].content) << level << "/" << mem << " block " << i;
        EXPECT_EQ((*back)[i].is_final, r->blocks[i].is_final);
      }
    }
  }
}

// The machine's gzip members, jar and zip entries and PNG image data.
TEST(ReflateAheadTest, MachineStreams) {
  const auto m = trevane::corpus::machine_streams(12, 4, 3, 6);
  size_t tried = 0;
  for (const auto& s : m.streams) {
    std::optional<Opened> alone;
    {
      const test::ThreadsScope one(1);
      alone = open_in(s.data, 1 << 20);
    }
    if (!alone || alone->plain.size() < 8192) continue;
    ++tried;
    const Bytes stream(s.data.begin(), s.data.begin() + static_cast<std::ptrdiff_t>(alone->consumed));
    expect_same(stream, 1 << 20, 2048, s.origin);
  }
  EXPECT_GT(tried, 5u);
}

}  // namespace
}  // namespace vorl::reflate::zlib::reflate_ahead_test
