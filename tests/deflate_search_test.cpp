// What the deflate re-creators search on their hash chains, counted
// (chain_steps_for_test): a stream whose record could never be kept ends its
// search early in both re-creators and through the C interface, while every
// stream zlib writes keeps the record it had.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "chain_steps.h"
#include "test_hooks.h"
#include "reflate/reflate.h"
#include "trevane/stream_processor.h"
#include "util/crafted_deflate.h"
#include "util/testutil.h"
#include "util/zlib_streams.h"
#include "vorl.h"

namespace vorl::deflate_search_test {

using test::Bytes;

constexpr uint64_t KEPT_RATIO = 4;  // the containers' RECORD_RATIO

struct Searched {
  uint64_t steps = 0;
  template <typename F>
  explicit Searched(F&& f) {
    const uint64_t before = chain_steps_for_test();
    f();
    steps = chain_steps_for_test() - before;
  }
};

// Streams of n 3-byte matches over two-letter text (tests/util/crafted_deflate.h):
// no encoder's model predicts them, and both re-creators' records come out
// about as long as the stream.
struct Crafted {
  const char* name;
  uint64_t matches;
  uint32_t distance;
};
const Crafted CRAFTED[] = {
    {"distances 1..16384", 40000, 16384},
    {"distances 1..4096", 40000, 4096},
    {"distances 1..4", 200000, 4},
};

TEST(DeflateSearch, UnkeptRecordsEndTheSearchEarly) {
  for (const Crafted& c : CRAFTED) {
    const test::crafted::Stream s = test::crafted::matches(c.matches, c.distance, c.distance);
    const uint64_t kept = s.deflate.size() / KEPT_RATIO;

    // reflate: the whole record, proved, against one that gives up once its
    // residual passes what is kept.
    std::optional<reflate::Opened> whole, ended;
    const Searched all([&] { whole = reflate::open_in(s.deflate, uint64_t{1} << 20); });
    reflate::OpenHooks hooks;
    hooks.record_ratio = KEPT_RATIO;
    const Searched cut([&] { ended = reflate::open_in(s.deflate, uint64_t{1} << 20, UINT64_MAX, hooks); });
    ASSERT_TRUE(whole && ended) << c.name;
    EXPECT_FALSE(whole->gave_up);
    EXPECT_GT(whole->record.size(), kept) << c.name;
    EXPECT_TRUE(ended->gave_up) << c.name;
    EXPECT_EQ(ended->plain, s.plain) << c.name;
    EXPECT_EQ(ended->weight, whole->weight) << c.name;
    // The whole record is coded and proved (two passes); the cut one stops
    // once its residual passes a quarter of the stream, short of a pass.
    EXPECT_GT(all.steps, 0u) << c.name;
    EXPECT_LT(cut.steps * 2, all.steps) << c.name << ": " << cut.steps << " of " << all.steps;

    // trevane: the same against its corrections.
    trevane::TrevaneConfig config = trevane::TrevaneConfig::for_stream(s.deflate.size());
    uint64_t record = 0;
    const Searched t_all([&] {
      auto r = trevane::trevane_whole_deflate_stream(s.deflate, config);
      ASSERT_TRUE(r.ok()) << c.name;
      record = r->first.record.size();
    });
    EXPECT_GT(record, kept) << c.name;
    config.record_ratio = KEPT_RATIO;
    const Searched t_cut([&] {
      auto r = trevane::trevane_whole_deflate_stream(s.deflate, config);
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().exit_code(), trevane::ExitCode::PredictionFailure) << c.name;
    });
    EXPECT_LT(t_cut.steps * 2, t_all.steps) << c.name << ": " << t_cut.steps << " of " << t_all.steps;
  }
}

// Through the C interface the opening searches a bounded number of chain
// steps an input byte, on one thread and all, with and without records,
// and the input comes back as it was.
TEST(DeflateSearch, CraftedGzipSearchesWithinItsAllowance) {
  // Both re-creators give up once their records pass a quarter of the
  // stream: about 1,000 steps an input byte for distances up to 16384, 300
  // up to 4096, 10 up to 4. Without the give-up, coding and proving the
  // whole records took 3,900 for the first.
  constexpr uint64_t STEPS_PER_BYTE = 1500;
  for (const Crafted& c : CRAFTED) {
    const Bytes gz = test::crafted::gzip(test::crafted::matches(c.matches, c.distance, c.distance));
    for (const auto& [level, records, threads] : {std::tuple{3u, 0, 1}, std::tuple{3u, 0, 0}, std::tuple{3u, 1, 1},
                                                 std::tuple{4u, 0, 1}}) {
      uint8_t* out = nullptr;
      size_t len = 0;
      const Searched s([&] { ASSERT_EQ(vorl_compress2(gz.data(), gz.size(), level, records, threads, &out, &len), 0); });
      EXPECT_LE(s.steps, STEPS_PER_BYTE * gz.size())
          << c.name << " level " << level << " records " << records << " threads " << threads << ": " << s.steps
          << " steps for " << gz.size() << " bytes";
      uint8_t* back = nullptr;
      size_t back_len = 0;
      ASSERT_EQ(vorl_decompress2(out, len, &back, &back_len), 0);
      EXPECT_TRUE(back_len == gz.size() && std::memcmp(back, gz.data(), back_len) == 0) << c.name;
      vorl_free(out, len);
      vorl_free(back, back_len);
    }
  }
}

// Every stream zlib writes, at each level, window and memory level, keeps
// the record it has without the give-up: a record worth keeping never
// passes the limit on the way.
TEST(DeflateSearch, ZlibStreamsKeepTheirRecords) {
  const Bytes text = test::system_text(1 << 18);
  const Bytes binary = test::system_binary(1 << 17);
  std::vector<std::tuple<int, int, int>> settings;
  for (int level = 1; level <= 9; ++level) settings.push_back({level, 15, 8});
  for (int level : {1, 4, 6, 9}) {
    settings.push_back({level, 9, 1});
    settings.push_back({level, 12, 9});
  }
  for (const Bytes* in : {&text, &binary}) {
    for (const auto& [level, window, mem] : settings) {
      {
        const Bytes raw = test::zlib_deflated(*in, level, -window, mem);
        ASSERT_FALSE(raw.empty());
        const std::string what = std::string(in == &text ? "text" : "binary") + " level " + std::to_string(level) +
                                 " window " + std::to_string(window) + " mem " + std::to_string(mem);
        reflate::OpenHooks hooks;
        hooks.record_ratio = KEPT_RATIO;
        const auto plain = reflate::open_in(raw, uint64_t{1} << 20);
        const auto kept = reflate::open_in(raw, uint64_t{1} << 20, UINT64_MAX, hooks);
        ASSERT_TRUE(plain && kept) << what;
        EXPECT_EQ(kept->gave_up, plain->record.size() * KEPT_RATIO > raw.size()) << what;
        if (!kept->gave_up) {
          EXPECT_EQ(kept->record, plain->record) << what;
        }

        trevane::TrevaneConfig config = trevane::TrevaneConfig::for_stream(raw.size());
        const auto t_plain = trevane::trevane_whole_deflate_stream(raw, config);
        config.record_ratio = KEPT_RATIO;
        const auto t_kept = trevane::trevane_whole_deflate_stream(raw, config);
        if (t_plain.ok() && t_plain->first.record.size() * KEPT_RATIO <= raw.size()) {
          ASSERT_TRUE(t_kept.ok()) << what;
          EXPECT_EQ(t_kept->first.record, t_plain->first.record) << what;
        } else {
          EXPECT_FALSE(t_kept.ok()) << what;
        }
      }
    }
  }
}

}  // namespace vorl::deflate_search_test
