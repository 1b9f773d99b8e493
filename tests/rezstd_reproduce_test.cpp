// zstd frames re-created from their plain data and one build byte: the
// builds' exact values, and Debian's zstd 1.5.4 frames at levels 1 and 3 in
// one-shot, streaming and multi-job modes written again byte for byte.
#include <cstdio>
#include <fstream>

#include "rezstd/mod.h"
#include "util/testutil.h"
#include "util/zstd_frames.h"

namespace vorl {
namespace {

using test::Bytes;
using namespace rezstd;
namespace zf = test::zstd_frames;

#ifdef VORL_SANITIZE
constexpr bool REZSTD_REPRODUCE_BIG = false;
#else
constexpr bool REZSTD_REPRODUCE_BIG = true;
#endif

TEST(RezstdBuildTest, BytesAndEmptyFrames) {
  for (int byte = 0; byte < 256; ++byte) {
    auto b = build_from_byte(uint8_t(byte));
    ASSERT_EQ(b.has_value(), (byte & 0x7F) < 18) << byte;
    if (b) EXPECT_EQ(build_byte(*b), uint8_t(byte));
  }
  EXPECT_FALSE(build_from_byte(0x92));
  EXPECT_FALSE(build_byte(Build{0, 1, 2, 0}));
  EXPECT_EQ((Build{1, 2, 3, 1}).as_u32(), 0x01030201u);
  EXPECT_EQ(compress({}, Build{0, 2, 1, 0}), (Bytes{0x28, 0xB5, 0x2F, 0xFD, 0x20, 0x00, 0x01, 0x00, 0x00}));
  EXPECT_EQ(compress({}, Build{1, 2, 1, 0}),
            (Bytes{0x28, 0xB5, 0x2F, 0xFD, 0x24, 0x00, 0x01, 0x00, 0x00, 0x99, 0xE9, 0xD8, 0x51}));
  auto r = reproduce(compress({}, Build{0, 2, 1, 0}));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->plain.empty());
  EXPECT_EQ(build_byte(r->build), 0);
}

TEST(RezstdBuildTest, FrameHeaders) {
  const Bytes text = zf::input(zf::Kind::Text, 300000);
  const Bytes f = compress(text, Build{0, 1, 1, 0});
  // Single segment (window 2^19 >= n), four-byte content size.
  EXPECT_EQ(f[4], 0xA0);
  EXPECT_EQ(f[5] | f[6] << 8 | f[7] << 16 | f[8] << 24, 300000);
  // 2^20 + 1 bytes at level 3 in multi-job mode: window 2^21, one job of
  // 2^23 bytes covers the input, its 512 KiB chunks cut the same blocks as
  // one-shot mode.
  const Bytes big = zf::input(zf::Kind::Mixed, (1 << 20) + 1);
  EXPECT_EQ(compress(big, Build{0, 1, 3, 2}), compress(big, Build{0, 1, 3, 0}));
}

std::string rezstd_row_name(const Build& b) {
  return "gen " + std::to_string(b.generation) + " level " + std::to_string(b.level) + " mode " +
         std::to_string(b.mode) + (b.checksum ? " checksum" : "");
}

struct RezstdTally {
  size_t frames = 0, recreated = 0;
};

void rezstd_expect_recreated(const Bytes& frame, const Bytes& in, const std::string& what, RezstdTally& tally) {
  ++tally.frames;
  auto r = reproduce(frame);
  EXPECT_TRUE(r) << what;
  if (!r) return;
  EXPECT_TRUE(r->plain == in) << what;
  EXPECT_TRUE(compress(r->plain, r->build) == frame) << what;
  ++tally.recreated;
  std::printf("  %s -> %s\n", what.c_str(), rezstd_row_name(r->build).c_str());
}

TEST(RezstdReproduceTest, OneShotFramesOfLibzstd) {
  RezstdTally tally;
  for (zf::Kind k : zf::ALL_KINDS) {
    for (size_t n : zf::lengths(REZSTD_REPRODUCE_BIG)) {
      if (!REZSTD_REPRODUCE_BIG && (k == zf::Kind::Zeros || k == zf::Kind::Random)) continue;
      const Bytes in = zf::input(k, n);
      for (int level : {1, 3}) {
        for (bool checksum : {false, true}) {
          if (checksum && n % 2 == 0) continue;
          rezstd_expect_recreated(zf::compress(in, {level, checksum, true}), in,
                                  "one-shot level " + std::to_string(level) + (checksum ? " checksum " : " ") +
                                      zf::kind_name(k) + " " + std::to_string(n),
                                  tally);
        }
      }
    }
  }
  std::printf("one-shot frames re-created: %zu of %zu\n", tally.recreated, tally.frames);
}

TEST(RezstdReproduceTest, ToolFramesOfZstd) {
  RezstdTally tally;
  const std::string dir = test::temp_dir();
  std::vector<size_t> lengths = {1025, 131073, 524288, 524289, 655361};
  if (REZSTD_REPRODUCE_BIG) lengths.insert(lengths.end(), {2228223, 2228225, 8 * test::MIB - 1, 8 * test::MIB});
  for (size_t n : lengths) {
    for (zf::Kind k : {zf::Kind::Mixed, zf::Kind::Binary}) {
      const Bytes in = zf::input(k, n);
      {
        std::ofstream f(dir + "/in", std::ios::binary);
        f.write(reinterpret_cast<const char*>(in.data()), std::streamsize(in.size()));
      }
      for (int level : {1, 3}) {
        for (const char* mode : {"--single-thread", ""}) {
          for (const char* check : {"", "--no-check"}) {
            const std::string cmd = "zstd -q -c -" + std::to_string(level) + " " + mode + " " + check + " '" + dir + "/in'";
            rezstd_expect_recreated(test::run_filter(cmd, {}), in,
                                    cmd.substr(0, cmd.find(" '")) + " " + zf::kind_name(k) + " " + std::to_string(n),
                                    tally);
          }
        }
      }
    }
  }
  std::remove((dir + "/in").c_str());
  std::printf("zstd tool frames re-created: %zu of %zu\n", tally.recreated, tally.frames);
}

}  // namespace
}  // namespace vorl
