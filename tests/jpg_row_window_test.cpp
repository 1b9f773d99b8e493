// The JPEG restore in a row window: what it holds is a few block rows of each
// component, counted exactly; flat pictures whose whole stores would take
// hundreds of times their length restore within a small fixed memory; and
// the packer refuses a picture whose stores would pass its limit before any
// store exists.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "jpg/pack.h"
#include "jpg/parse.h"
#include "lib/inner.h"
#include "record/varint.h"
#include "util/capped_child.h"
#include "util/cost_meter.h"
#include "util/jpeg_fixtures.h"
#include "util/testutil.h"
#include "util/threads_scope.h"

namespace vorl::jpg_row_window_test {
namespace {

using test::Bytes;
namespace jf = test::jpeg_fixture;

constexpr size_t MIB = size_t(1) << 20;
constexpr size_t BLOCK = sizeof(jpg::Block);

// A picture of one grey (or colour) level, as cjpeg codes it with `args`:
// every block its DC alone, two bits or so of the file each.
Bytes flat(const std::string& args, size_t w, size_t h, bool grey) {
  const std::string head = std::string(grey ? "P5\n" : "P6\n") + std::to_string(w) + " " + std::to_string(h) +
                           "\n255\n";
  Bytes pnm(head.begin(), head.end());
  const size_t ch = grey ? 1 : 3;
  pnm.resize(pnm.size() + w * h * ch);
  for (size_t i = head.size(); i < pnm.size(); ++i) pnm[i] = uint8_t(0x80 - 0x20 * ((i - head.size()) % ch));
  return test::run_filter("cjpeg " + args, pnm);
}

// The compact form as the writers before the packer's store limit made it.
Bytes unlimited_form(const Bytes& file) {
  auto p = jpg::pack(file, inner_codec(), SIZE_MAX);
  EXPECT_TRUE(p);
  return p ? *p : Bytes{};
}

TEST(JpgRowWindow, HoldsVPlusOneRowsOfEachComponent) {
  // Held: every component's window (V + 1 rows of its blocks per line) and,
  // with several components, two rows of the widest for the locating pass.
  struct Case {
    const char* name;
    std::string args;
    size_t w, h;
    bool grey;
    size_t held;
  };
  const Case cases[] = {
      {"grey", "-grayscale", 200, 1100, true, 2 * 25 * BLOCK},
      {"grey, restart every row", "-grayscale -restart 1", 200, 1100, true, 2 * 25 * BLOCK},
      {"4:2:0", "-sample 2x2", 200, 1100, false, (3 * 26 + 2 * 13 + 2 * 13 + 2 * 26) * BLOCK},
      {"4:2:2", "-sample 2x1", 200, 1100, false, (2 * 26 + 2 * 13 + 2 * 13 + 2 * 26) * BLOCK},
      {"4:4:4, restarts", "-sample 1x1 -restart 2B", 200, 1100, false, (3 * 2 * 25 + 2 * 25) * BLOCK},
  };
  for (const Case& c : cases) {
    const Bytes file = jf::cjpeg(c.args, c.w, c.h, c.grey);
    auto form = jpg::pack(file, inner_codec());
    ASSERT_TRUE(form) << c.name;
    for (size_t t : {1, 4}) {
      test::ThreadsScope threads(t);
      size_t held = 0;
      EXPECT_EQ(jpg::unpack(*form, file.size(), jpg::Holding{0, 0, &held}), file) << c.name;
      EXPECT_EQ(held, c.held) << c.name;
      // Whole stores hold every block.
      size_t whole = 0;
      EXPECT_EQ(jpg::unpack(*form, file.size(), jpg::Holding{SIZE_MAX, 0, &whole}), file) << c.name;
      auto image = jpg::parse_with(file, nullptr);
      ASSERT_TRUE(image);
      size_t blocks = 0;
      for (const jpg::Store& s : image->blocks) blocks += s.size();
      EXPECT_EQ(whole, blocks * BLOCK) << c.name;
    }
  }
}

TEST(JpgRowWindow, ChoosesWholeStoresUpTo48MiBAndSixTimesThePayload) {
#ifdef VORL_SANITIZE
  GTEST_SKIP() << "pictures of hundreds of MiB of stores are slow under the sanitizers";
#endif
  EXPECT_EQ(jpg::WHOLE_STORES, 48 * MIB);
  EXPECT_EQ(jpg::WHOLE_PER_BYTE, 6u);
  // 4096 x 6144 flat grey: 512 x 768 blocks, exactly 48 MiB whole, for a
  // payload of a few hundred bytes; one block row more passes it.
  const Bytes at = flat("-grayscale", 4096, 6144, true), past = flat("-grayscale", 4096, 6152, true);
  size_t held = 0;
  ASSERT_EQ(jpg::unpack(unlimited_form(at), at.size(), jpg::Holding{.held = &held}), at);
  EXPECT_EQ(held, 48 * MIB);
  ASSERT_EQ(jpg::unpack(unlimited_form(past), past.size(), jpg::Holding{.held = &held}), past);
  EXPECT_EQ(held, 2 * 512 * BLOCK);
  // A 4096 x 4112 photograph in 4:2:0: one MCU row past 48 MiB of stores,
  // whole since its payload is megabytes; in a window when the payload does
  // not count.
  const Bytes photo = jf::cjpeg("-quality 90", 4096, 4112);
  const Bytes form = unlimited_form(photo);
  ASSERT_GT(6 * form.size(), 2 * MIB);
  ASSERT_EQ(jpg::unpack(form, photo.size(), jpg::Holding{.held = &held}), photo);
  EXPECT_EQ(held, (512 * 514 + 2 * 256 * 257) * BLOCK);
  ASSERT_EQ(jpg::unpack(form, photo.size(), jpg::Holding{.per_byte = 0, .held = &held}), photo);
  EXPECT_EQ(held, (3 * 512 + 2 * 256 + 2 * 256 + 2 * 512) * BLOCK);
}

// The frozen JPEG forms restore alike from a row window.
TEST(JpgRowWindow, FrozenFormsRestoreFromAWindow) {
  const std::string dir = std::string(VORL_TEST_DATA) + "/forms/";
  for (const char* name : {"photo-1x1-r0.jpg", "photo-1x1-r3.jpg", "photo-2x1-r5b.jpg", "photo-2x2-r1.jpg",
                           "photo-grey.jpg"}) {
    const Bytes file = test::read_file(dir + name);
    const Bytes form = test::read_file(dir + name + ".l3.t1.vorl");
    ASSERT_GT(form.size(), 8u) << name;
    ASSERT_EQ(std::memcmp(form.data(), "VORLJPEG", 8), 0) << name;
    size_t pos = 8;
    auto len = record::get_varint(form, pos);
    ASSERT_TRUE(len.ok() && *len == file.size()) << name;
    const std::span<const uint8_t> payload = std::span(form).subspan(pos);
    size_t held = 0;
    EXPECT_EQ(jpg::unpack(payload, file.size(), jpg::Holding{0, 0, &held}), file) << name;
    EXPECT_GT(held, 0u) << name;
    EXPECT_EQ(jpg::unpack(payload, file.size()), file) << name;
  }
}

// A flat 8192 x 8192 picture: 128 MiB of whole stores (192 MiB in colour
// 4:2:0) for a file of 256 (384) KiB, whose form the writers before the
// store limit made. Its restore, in a child, grows the peak resident size by
// far less than its stores, on one thread and on all.
TEST(JpgRowWindow, FlatPicturesRestoreInSmallMemory) {
#ifdef VORL_SANITIZE
  GTEST_SKIP() << "pictures of hundreds of MiB of stores are slow under the sanitizers";
#endif
  struct Case {
    const char* name;
    std::string args;
    bool grey;
  };
  const Case cases[] = {
      {"grey, optimised", "-grayscale -optimize", true},
      {"grey", "-grayscale", true},
      {"4:2:0 colour, optimised", "-optimize", false},
  };
  for (const Case& c : cases) {
    const Bytes file = flat(c.args, 8192, 8192, c.grey);
    const Bytes form = unlimited_form(file);
    ASSERT_FALSE(form.empty()) << c.name;
    for (size_t t : {size_t(1), size_t(0)}) {
      EXPECT_TRUE(test::in_child(
          [&] {
            test::ThreadsScope threads(t);
            test::CostMeter meter;
            auto back = jpg::unpack(form, file.size());
            const double peak = meter.peak_growth_mib();
            EXPECT_TRUE(back && *back == file) << c.name;
            // The output, the context sets (some 2 MiB each) and the rows.
            EXPECT_LT(peak, 40.0) << c.name << " on " << t << " threads";
            std::printf("[ %s, threads %zu ] %zu-byte form restores %zu bytes with %.1f MiB of peak growth\n",
                        c.name, t, form.size(), file.size(), peak);
          },
          {.memory = 256 * MIB, .seconds = 30}))
          << c.name;
    }
  }
}

// The packer refuses, before any store exists, a picture whose stores pass
// its length and 160 MiB: a flat 16384 x 16384 grey one (512 MiB of stores
// for 1 MiB) in a child whose memory is capped below them.
TEST(JpgRowWindow, PackerRefusesStoresPastItsLimit) {
#ifdef VORL_SANITIZE
  GTEST_SKIP() << "pictures of hundreds of MiB of stores are slow under the sanitizers";
#endif
  EXPECT_EQ(jpg::store_limit(0), 160 * MIB);
  EXPECT_EQ(jpg::store_limit(MIB), 161 * MIB);
  EXPECT_EQ(jpg::store_limit(SIZE_MAX), SIZE_MAX);
  const Bytes file = flat("-grayscale -optimize", 16384, 16384, true);
  EXPECT_TRUE(test::in_child(
      [&] {
        test::CostMeter meter;
        EXPECT_FALSE(jpg::pack(file, inner_codec()));
        EXPECT_LT(meter.peak_growth_mib(), 16.0);
        EXPECT_LT(meter.process_cpu_ms(), 1000.0);
      },
      {.memory = 256 * MIB, .seconds = 30}));
  // Under the limit it is taken: 8192 x 8192 (128 MiB of stores).
  const Bytes smaller = flat("-grayscale -optimize", 8192, 8192, true);
  EXPECT_TRUE(jpg::pack(smaller, inner_codec()));
}

}  // namespace
}  // namespace vorl::jpg_row_window_test
