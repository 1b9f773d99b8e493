// Two of the deflate model's choices that depend on the threads must never
// change what it predicts or what detection finds:
//
// - A group's model keeps the finer chains from its start on one thread, and
//   where models may run side by side takes them up only once zlib's walks
//   prove long, at a point that depends on where the model (the group's, or
//   a stretch's run ahead on a spare thread) was made. Streams whose walks
//   turn long in their middle are compressed with one thread and with all,
//   and restored with every worker count.
// - Detection runs the memory levels after the first one after the other on
//   the calling thread below 64 KiB, and in parallel above, with walk
//   storage kept per thread from one stream to the next. The settings it
//   finds are the same with any worker count and after other streams on the
//   same thread.
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <thread>
#include <vector>

#include "reflate/ahead.h"
#include "reflate/stream.h"
#include "reflate/zlib.h"
#include "util/any_threads.h"
#include "util/testutil.h"
#include "util/threads_scope.h"
#include "util/zlib_streams.h"
#include "test_hooks.h"

namespace vorl::reflate_any_threads_test {
namespace {

using test::Bytes;
using reflate::zlib::Zlib;
using reflate::zlib::ZlibParams;

// Text, then `noisy` bytes of two symbols in random order (on which every
// search of levels 8 and 9 walks zlib's whole chain limit), then text again.
Bytes walks_turn_long(size_t text, size_t noisy) {
  const Bytes t = test::system_text(2 * text);
  Bytes out(t.begin(), t.begin() + static_cast<std::ptrdiff_t>(text));
  Bytes few = test::random_bytes(noisy, 17);
  for (uint8_t& b : few) b = static_cast<uint8_t>('x' + (b & 1));
  out.insert(out.end(), few.begin(), few.end());
  out.insert(out.end(), t.begin() + static_cast<std::ptrdiff_t>(text), t.end());
  return out;
}

// The first token position at which a model of the whole stream that may
// take up the finer chains has them; 0 when it never does.
uint32_t finer_from(const Bytes& raw, const ZlibParams& params) {
  const auto r = reflate::parse(raw);
  if (!r) return 0;
  const Bytes padded = reflate::zlib::pad(r->plain);
  Zlib later(padded, params, 0);
  later.finer_when_walks_are_long();
  uint32_t p = 0;
  for (const reflate::Block& b : r->blocks)
    for (const reflate::Token& t : reflate::tokens_of(b)) {
      later.predict(p);
      if (later.keeps_finer()) return p;
      p = later.commit(p, t);
    }
  return 0;
}

// Streams of text whose walks turn long in the middle, at levels 8 and 9
// and windows that slide before and after the finer chains are taken up
// (from 4 KiB: in smaller ones a chain of two symbols' strings stays below
// the walks that take them up):
// the model with them from the start (one thread), the group's and each
// stretch's model taking them up where each finds its walks long (all
// threads, restores with 2 to 16 workers, and stretches made short) predict
// alike, and no stretched pass has to be made again alone.
TEST(ReflateAnyThreadsTest, FinerChainsTakenUpMidPass) {
  struct Case {
    int level, window, mem;
    size_t text, noisy;
  };
#ifdef VORL_SANITIZE
  const std::vector<Case> cases = {{8, 12, 8, 60000, 60000}};
#else
  const std::vector<Case> cases = {{8, 12, 8, 150000, 120000},
                                   {9, 12, 9, 200000, 60000},
                                   {8, 13, 5, 130000, 150000},
                                   {9, 15, 8, 180000, 100000}};
#endif
  for (const Case& c : cases) {
    const std::string name = "level " + std::to_string(c.level) + " window " + std::to_string(c.window) + " mem " +
                             std::to_string(c.mem);
    const Bytes plain = walks_turn_long(c.text, c.noisy);
    const Bytes file = test::zlib_deflated(plain, c.level, c.window, c.mem);
    ASSERT_FALSE(file.empty()) << name;
    // The model takes up the finer chains inside the noisy stretch, well
    // after the group's start.
    const ZlibParams params{false, false, static_cast<uint8_t>(c.level), static_cast<uint8_t>(c.mem),
                            static_cast<uint8_t>(c.window)};
    const uint32_t from = finer_from(Bytes(file.begin() + 2, file.end() - 4), params);
    EXPECT_GT(from, c.text) << name;
    EXPECT_LT(from, c.text + c.noisy) << name;
    const uint64_t retries = reflate::zlib::stretch_retries();
    const Bytes form = test::expect_form_any_threads(file, name);
    EXPECT_TRUE(form.size() > 8 && std::equal(form.begin(), form.begin() + 8, "VORLDEF3")) << name;
    {
      // Stretches of 48 KiB: each of some eight takes the finer chains up at
      // a point of its own, or never.
      struct Short {
        Short() { reflate::zlib::stretch_for_test(49152); }
        ~Short() { reflate::zlib::stretch_for_test(0); }
      } short_stretches;
      EXPECT_TRUE(test::max_compress2(file, 0) == form) << name << " short stretches";
      for (size_t workers : {3, 16}) {
        const test::ThreadsScope held(workers);
        EXPECT_TRUE(test::c_restore(form).bytes == file) << name << " short stretches, workers " << workers;
      }
    }
    EXPECT_EQ(reflate::zlib::stretch_retries(), retries) << name;
  }
}

// Raw streams whose blocks do not show their memory level (flushed every
// `piece` bytes), below and above the size from which detection runs the
// later memory levels in parallel: detection finds the same settings with
// 1, 2 and 8 workers, on a fresh thread and on one that detected the other
// streams before, in either order. Several streams are found at a memory
// level after the first tried, so the later levels ran.
TEST(ReflateAnyThreadsTest, DetectionAcrossMemoryLevels) {
  struct Case {
    int level, mem, window;
    size_t plain, piece;
    bool binary;
  };
#ifdef VORL_SANITIZE
  const std::vector<Case> cases = {{9, 3, 15, 40000, 3333, false}, {4, 1, 15, 150000, 12500, true}};
#else
  std::vector<Case> cases;
  for (size_t plain : {size_t{40000}, size_t{150000}})
    for (int mem : {1, 3, 9})
      for (int level : {4, 6, 9}) cases.push_back({level, mem, level == 6 ? 12 : 15, plain, plain / 12, mem != 3});
#endif
  struct Stream {
    Bytes padded;
    std::vector<reflate::Block> blocks;
  };
  std::vector<Stream> streams;
  for (const Case& c : cases) {
    const Bytes data = c.binary ? test::system_binary(c.plain) : test::system_text(c.plain);
    const Bytes raw = test::zlib_raw_pieces(data, c.level, c.window, c.mem, Z_DEFAULT_STRATEGY, c.piece, Z_SYNC_FLUSH);
    auto r = reflate::parse(raw);
    ASSERT_TRUE(r);
    streams.push_back({reflate::zlib::pad(r->plain), std::move(r->blocks)});
  }
  auto detect_all = [&](size_t workers, bool reversed) {
    const test::ThreadsScope held(workers);
    std::vector<ZlibParams> found(streams.size());
    for (size_t k = 0; k < streams.size(); ++k) {
      const size_t i = reversed ? streams.size() - 1 - k : k;
      found[i] = reflate::zlib::detect(streams[i].padded, streams[i].blocks);
    }
    return found;
  };
  // Each stream alone on a fresh thread, one worker.
  std::vector<ZlibParams> fresh;
  for (const Stream& s : streams) {
    const test::ThreadsScope one(1);
    std::thread([&] { fresh.push_back(reflate::zlib::detect(s.padded, s.blocks)); }).join();
  }
  size_t later_levels[2] = {0, 0};
  for (size_t i = 0; i < cases.size(); ++i)
    if (fresh[i].mem_level != 8) ++later_levels[cases[i].plain >= 65536];
  EXPECT_GT(later_levels[0], 0u);
  EXPECT_GT(later_levels[1], 0u);
  for (const auto& [workers, reversed] : {std::pair{size_t{8}, false}, {1, true}, {2, false}, {8, true}}) {
    const std::vector<ZlibParams> got = detect_all(workers, reversed);
    for (size_t i = 0; i < cases.size(); ++i)
      EXPECT_TRUE(got[i] == fresh[i]) << "case " << i << " workers " << workers << " reversed " << reversed;
  }
}

}  // namespace
}  // namespace vorl::reflate_any_threads_test
