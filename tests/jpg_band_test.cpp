// The JPEG scan decoder and writer in bands: large images give the same
// bytes, coefficients and pad lists on 1, 2 and 16 workers.
#include <gtest/gtest.h>

#include "util/jpeg_fixtures.h"
#include "util/jpg_check.h"

namespace vorl::jpg_band_test {
namespace {

namespace jfb = test::jpeg_fixture;

TEST(JpgBands, LargeImagesComeBackAtEveryWorkerCount) {
  // 4096 MCUs and more, with and without restarts; 16 bands at most.
#ifdef VORL_SANITIZE
  const size_t w = 512, h = 512;
#else
  const size_t w = 1024, h = 1024;
#endif
  test::jpg_check::expect_round_trip(jfb::cjpeg("-sample 1x1", w, h), "large");
  test::jpg_check::expect_round_trip(jfb::cjpeg("-sample 1x1 -restart 3B", w, h), "large restart 3B");
  test::jpg_check::expect_round_trip(jfb::cjpeg("-sample 2x2 -restart 5B", w, h), "large restart 5B subsampled");
  test::jpg_check::expect_round_trip(jfb::cjpeg("-grayscale -restart 1", w, h, true), "large grey restart rows");
}

}  // namespace
}  // namespace vorl::jpg_band_test
