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

namespace vorl::reflate::zlib {
namespace {

using test::Bytes;

class StretchScope {
 public:
  explicit StretchScope(uint32_t length) { stretch_for_test(length); }
  ~StretchScope() { stretch_for_test(0); }
};

Bytes ahead_input(size_t text) {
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
  const Bytes input = ahead_input(20000);
  const std::vector<int> levels = {6, 9}, mems = {9}, windows = {15};
  const std::vector<int> strategies = {Z_DEFAULT_STRATEGY};
#else
  const Bytes input = ahead_input(60000);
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
  const Bytes input = ahead_input(200000);
#else
  const Bytes input = ahead_input(300000);
#endif
  for (int level : {6, 9}) {
    const Bytes z = trevane::corpus::zlib_raw(input, level);
    expect_same(z, 1 << 20, 50000, "followed level " + std::to_string(level));
  }
}

// Against settings that are not the stream's the model misses often; the
// residual coded and decoded through stretches is still the model's own.
TEST(ReflateAheadTest, WrongSettingsGiveTheSameResidual) {
  const Bytes input = ahead_input(40000);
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
}  // namespace vorl::reflate::zlib
