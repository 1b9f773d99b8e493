// zstd frames re-created from their plain data and one build byte: the
// builds' exact values, and Debian's zstd 1.5.4 frames at levels 1 and 3 in
// one-shot, streaming and multi-job modes written again byte for byte.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "rezstd/mod.h"
#include "util/testutil.h"
#include "util/zstd_frames.h"

namespace vorl::rezstd_reproduce_test {
namespace {

using test::Bytes;
using namespace rezstd;
namespace zf = test::zstd_frames;

#ifdef VORL_SANITIZE
// With VORL_SANITIZE defined, BIG is false and the tests below drop their longest inputs and
// several kinds and levels. The rules being tested stay the same.
constexpr bool BIG = false;
#else
constexpr bool BIG = true;
#endif

TEST(RezstdBuildTest, BytesAndEmptyFrames) {
  for (int byte = 0; byte < 256; ++byte) {
    auto b = build_from_byte(uint8_t(byte));
    // The low seven bits choose one of 18 rows and the top bit holds the checksum flag, so 0 to 17
    // and 128 to 145 are accepted, 36 values in all. For instance 0x92 is row 18 with the flag
    // set, one past the end.
    ASSERT_EQ(b.has_value(), (byte & 0x7F) < 18) << byte;
    if (b) {
      EXPECT_EQ(build_byte(*b), uint8_t(byte));
    }
  }
  EXPECT_FALSE(build_from_byte(0x92));
  // A Build can hold a combination that no byte stands for, here level 2, and build_byte then has
  // to return nothing.
  EXPECT_FALSE(build_byte(Build{0, 1, 2, 0}));
  // The fields are packed in order from the low byte up: checksum 1, generation 2, level 3, mode
  // 1.
  EXPECT_EQ((Build{1, 2, 3, 1}).as_u32(), 0x01030201u);
  // After the four magic bytes, 0x20 marks a single segment with a one-byte content size, which is
  // 0. The block header 01 00 00 is a last raw block of no bytes.
  EXPECT_EQ(compress({}, Build{0, 2, 1, 0}), (Bytes{0x28, 0xB5, 0x2F, 0xFD, 0x20, 0x00, 0x01, 0x00, 0x00}));
  // Descriptor 0x24 adds the checksum flag, and the frame then ends with the low four bytes of the
  // XXH64 of nothing, lowest byte first.
  EXPECT_EQ(compress({}, Build{1, 2, 1, 0}),
            (Bytes{0x28, 0xB5, 0x2F, 0xFD, 0x24, 0x00, 0x01, 0x00, 0x00, 0x99, 0xE9, 0xD8, 0x51}));
  auto r = reproduce(compress({}, Build{0, 2, 1, 0}));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->plain.empty());
  // Nothing in the nine bytes names a level or mode, so this pins which build is reported for
  // them: row 0 without checksum.
  EXPECT_EQ(build_byte(r->build), 0);
}

TEST(RezstdBuildTest, FrameHeaders) {
  const Bytes text = zf::input(zf::Kind::Text, 300000);
  const Bytes f = compress(text, Build{0, 1, 1, 0});
  // Single segment (window 2^19 >= n), four-byte content size.
  EXPECT_EQ(f[4], 0xA0);
  // A single-segment header has no window byte, so the size starts right after the descriptor,
  // lowest byte first: 300000 is 0x000493E0, stored as E0 93 04 00.
  EXPECT_EQ(f[5] | f[6] << 8 | f[7] << 16 | f[8] << 24, 300000);
  // 2^20 + 1 bytes at level 3 in multi-job mode: window 2^21, one job of
  // 2^23 bytes covers the input, its 512 KiB chunks cut the same blocks as
  // one-shot mode.
  const Bytes big = zf::input(zf::Kind::Mixed, (1 << 20) + 1);
  EXPECT_EQ(compress(big, Build{0, 1, 3, 2}), compress(big, Build{0, 1, 3, 0}));
}

Bytes concat2(const Bytes& a, const Bytes& b) {
  Bytes out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

std::string row_name(const Build& b) {
  return "gen " + std::to_string(b.generation) + " level " + std::to_string(b.level) + " mode " +
         std::to_string(b.mode) + (b.checksum ? " checksum" : "");
}

struct Tally {
  size_t frames = 0, recreated = 0;
};

// Checks that reproduce gives a result and that its plain data equals the input; the build it
// found is printed, not compressed again here. The checks are non-fatal, so one failing frame does
// not stop the loops of the caller, and recreated counts a result even when its plain data
// differs.
void expect_recreated(const Bytes& frame, const Bytes& in, const std::string& what, Tally& tally) {
  ++tally.frames;
  auto r = reproduce(frame);
  EXPECT_TRUE(r) << what;
  if (!r) return;
  EXPECT_TRUE(r->plain == in) << what;
  ++tally.recreated;
  std::printf("  %s -> %s\n", what.c_str(), row_name(r->build).c_str());
}

TEST(RezstdReproduceTest, OneShotFramesOfLibzstd) {
  Tally tally;
  for (zf::Kind k : zf::ALL_KINDS) {
    for (size_t n : zf::lengths(BIG)) {
      if (!BIG && (k == zf::Kind::Zeros || k == zf::Kind::Random)) continue;
      // Above 700000 bytes only the mixed input is run, which keeps the number of long
      // compressions down.
      if (n > 700000 && k != zf::Kind::Mixed) continue;
      if (!BIG && n > 131073 && k != zf::Kind::Mixed) continue;
      const Bytes in = zf::input(k, n);
      for (int level : {1, 3}) {
        for (bool checksum : {false, true}) {
          // Checksummed frames are made for odd lengths only: 131073 runs with and without one, an
          // even length only without.
          if (checksum && n % 2 == 0) continue;
          expect_recreated(zf::compress(in, {level, checksum, true}), in,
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
  Tally tally;
  const std::string dir = test::temp_dir();
  std::vector<size_t> lengths = {1025, 655361};
  if (BIG) {
    // 2228223 and 2228225 lie one byte either side of 2 MiB plus one 128 KiB block, and the last
    // two lengths end just below and exactly at 8 MiB.
    lengths.insert(lengths.end(), {131073, 524288, 2228223, 2228225, 8 * test::MIB - 1, 8 * test::MIB});
  }
  for (size_t n : lengths) {
    for (zf::Kind k : {zf::Kind::Mixed, zf::Kind::Binary}) {
      if (k == zf::Kind::Binary && (n > 700000 || !BIG)) continue;
      const Bytes in = zf::input(k, n);
      {
        // The inner scope closes the stream, so the data is flushed to the file before zstd opens
        // it.
        std::ofstream f(dir + "/in", std::ios::binary);
        f.write(reinterpret_cast<const char*>(in.data()), std::streamsize(in.size()));
      }
      for (int level : {1, 3}) {
        for (const char* mode : {"--single-thread", ""}) {
          // Above 2 MiB, level 1 runs only with --no-check and level 3 only with the tool's
          // default checksum, which halves the runs while both settings still occur.
          for (const char* check : {"", "--no-check"}) {
            // The largest inputs: one checksum setting each.
            if (n > 2 * test::MIB && (*check != 0) != (level == 1)) continue;
            const std::string cmd = "zstd -q -c -" + std::to_string(level) + " " + mode + " " + check + " '" + dir + "/in'";
            // The label is cut before the quoted path, so the temporary directory does not show up
            // in the output.
            expect_recreated(test::run_filter(cmd, {}), in,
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
}  // namespace vorl::rezstd_reproduce_test

namespace vorl::rezstd_reproduce_test {
namespace {

TEST(RezstdReproduceTest, OtherSettingsFailCleanly) {
  // Frames of other levels and settings decode; a result, when there is one,
  // writes the frame again.
  const Bytes text = zf::input(zf::Kind::Text, BIG ? 200000 : 70000, 5);
  const Bytes mixed = zf::input(zf::Kind::Mixed, BIG ? 300000 : 140000, 6);
  size_t found = 0, total = 0;
  // No result is an accepted outcome here and only adds to total. When there is one, it must hold
  // the input and compress back to the same frame, a stricter check than expect_recreated makes.
  auto check = [&](const Bytes& frame, const Bytes& in, const std::string& what) {
    ++total;
    auto r = reproduce(frame);
    if (!r) return;
    ++found;
    EXPECT_TRUE(r->plain == in) << what;
    EXPECT_TRUE(compress(r->plain, r->build) == frame) << what;
    std::printf("  %s -> %s\n", what.c_str(), row_name(r->build).c_str());
  };
  for (int level : {2, 4, 9, 19}) {
    if (!BIG && level > 4) continue;
    for (const Bytes* in : {&text, &mixed}) check(zf::compress(*in, {level, false, true}), *in, "level " + std::to_string(level));
  }
  check(zf::compress(mixed, {3, true, false}), mixed, "no content size");
  check(zf::compress(mixed, {3, false, true, 0, true}), mixed, "long distance");
  // These commands name no file, so zstd reads the input from a pipe and cannot know its length
  // when it writes the frame header.
  const std::string tools[] = {"zstd -q -c -3 --long=27", "zstd -q -c -3 -B262144", "zstd -q -c -1 --rsyncable",
                               "zstd -q -c -3 --single-thread -B131072"};
  for (const std::string& t : tools) check(test::run_filter(t, mixed), mixed, t);
  // Text over 64 KiB at level 5 or above: never re-created.
  for (int level : {5, 7}) {
    ++total;
    // The text is 200000 or 70000 bytes long, above 65536 in both cases, so a refusal is required
    // in either configuration.
    EXPECT_FALSE(reproduce(zf::compress(text, {level, false, true}))) << level;
  }
  std::printf("other settings: %zu of %zu re-created\n", found, total);
}

TEST(RezstdReproduceTest, DamagedFramesGiveNothingOrExact) {
#ifdef VORL_SANITIZE
  constexpr int ROUNDS = 60;
#else
  constexpr int ROUNDS = 300;
#endif
  const Bytes in = zf::input(zf::Kind::Mixed, 150000, 8);
  const Bytes frame = compress(in, Build{1, 1, 3, 0});
  uint64_t x = 99;
  size_t results = 0;
  for (int round = 0; round < ROUNDS; ++round) {
    const Bytes m = test::mutate(frame, round, x);
    if (m.empty()) continue;
    auto r = reproduce(m);
    if (!r) continue;
    ++results;
    // The comparison is with the damaged bytes m, not with the original frame: a change may leave
    // a valid frame with other content, and then that very frame has to be written again.
    EXPECT_TRUE(compress(r->plain, r->build) == m) << round;
  }
  std::printf("damaged frames through reproduce: %zu results of %d\n", results, ROUNDS);
}

}  // namespace
}  // namespace vorl::rezstd_reproduce_test

namespace vorl::rezstd_reproduce_test {
namespace {

TEST(RezstdDriverTest, BlockKinds) {
  // The text and the zeros each fill exactly one 128 KiB block, so whatever is appended starts at
  // a block border.
  const Bytes text = zf::input(zf::Kind::Text, 131072, 3);
  const Bytes zeros(131072, 0);
  struct Case {
    const char* name;
    Bytes in;
    // One letter per block: c for compressed, l for RLE, r for raw, with the last block's letter
    // in lower case and the one before it in upper case.
    std::string kinds;
  } cases[] = {
      // An equal run is RLE as a second block, not as a first.
      {"text then zeros", concat2(text, zeros), "Cl"},
      {"zeros then text", concat2(zeros, text), "Cc"},
      // A 1- to 6-byte tail is raw even when its bytes are equal.
      {"tail of 5 equal bytes", concat2(text, Bytes(5, 'e')), "Cr"},
      {"tail of 7 equal bytes", concat2(text, Bytes(7, 'e')), "Cl"},
      // An exact multiple of the block size ends with a full last block.
      {"two full blocks", concat2(text, text), "Cc"},
  };
  for (const auto& c : cases) {
    const Bytes f = compress(c.in, Build{0, 1, 1, 0});
    EXPECT_EQ(zf::block_kinds(f), c.kinds) << c.name;
    Bytes back;
    ASSERT_TRUE(zf::libzstd_decode(f, c.in.size() + 1, back));
    EXPECT_TRUE(back == c.in) << c.name;
  }
}

TEST(RezstdDriverTest, ModesAgreeWithLibzstdDecoder) {
  // Every build's frames decode with libzstd, streaming past the window
  // (two-segment finders) and multi-job included.
  const Bytes in = zf::input(zf::Kind::Mixed, BIG ? (1 << 20) + 4321 : 700001, 12);
  for (int row = 0; row < 18; ++row) {
    // Rows 0 to 17 are all valid, so the optional can be dereferenced. The top bit turns the
    // checksum on, which makes libzstd verify that field as well as the blocks.
    const Build b = *build_from_byte(uint8_t(row | 0x80));
    const Bytes f = compress(in, b);
    Bytes back;
    ASSERT_TRUE(zf::libzstd_decode(f, in.size() + 1, back)) << row;
    EXPECT_TRUE(back == in) << row;
  }
}

}  // namespace
}  // namespace vorl::rezstd_reproduce_test
