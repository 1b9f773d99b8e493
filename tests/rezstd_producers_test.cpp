// zstd frames of other encoder versions than the machine's, committed by
// scripts/make-zstd-fixtures.sh: zstd 1.5.2 (generation 0, one-shot) and
// zstd 1.5.7 (generation 2, one-shot, streamed and with a worker thread).
// Each is written again under its own generation's build and re-created by
// the try order; the inputs are rebuilt from their seeds.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "rezstd/decode.h"
#include "rezstd/mod.h"
#include "util/testutil.h"
#include "util/zstd_frames.h"
#include "util/zstd_inputs.h"

namespace vorl::rezstd_producers_test {
namespace {

using test::Bytes;
using namespace rezstd;
namespace zf = test::zstd_frames;

struct ProducerFrame {
  std::string file;
  int generation, level, mode, style;
  uint64_t seed;
  size_t size;
};

std::vector<ProducerFrame> producer_frames() {
  std::ifstream list(std::string(VORL_TEST_DATA) + "/zstd/frames.txt");
  std::vector<ProducerFrame> frames;
  std::string line;
  while (std::getline(list, line)) {
    std::istringstream in(line);
    ProducerFrame f;
    if (in >> f.file >> f.generation >> f.level >> f.mode >> f.seed >> f.style >> f.size) frames.push_back(f);
  }
  return frames;
}

TEST(RezstdProducersTest, OtherGenerationsRecreate) {
  const auto frames = producer_frames();
  ASSERT_GE(frames.size(), 15u);
  size_t recreated = 0, split_frames = 0, unlike_generation1[3] = {};
  for (const auto& f : frames) {
    SCOPED_TRACE(f.file);
#ifdef VORL_SANITIZE
    if (f.size > 400000) continue;
#endif
    const Bytes frame = test::read_file(std::string(VORL_TEST_DATA) + "/zstd/" + f.file);
    const Bytes in = test::zstd_inputs::make(f.seed, f.style, f.size);
    ASSERT_FALSE(frame.empty());
    Bytes back;
    ASSERT_TRUE(zf::libzstd_decode(frame, in.size() + 1, back));
    ASSERT_TRUE(back == in) << "the input generator changed; run scripts/make-zstd-fixtures.sh";
    const uint8_t checksum = (frame[4] >> 2) & 1;
    // Written again under its own generation, level and mode.
    const Build own{checksum, uint8_t(f.generation), uint8_t(f.level), uint8_t(f.mode)};
    EXPECT_TRUE(compress(in, own) == frame);
    // Generation 1 writes other bytes for some of them.
    const Build newer{checksum, 1, uint8_t(f.level), uint8_t(f.mode)};
    unlike_generation1[f.generation] += compress(in, newer) != frame;
    auto d = decode::decompress_blocks(frame, in.size());
    ASSERT_TRUE(d);
    for (size_t i = 0; i + 1 < d->block_sizes.size(); ++i) {
      if (d->block_sizes[i] != 131072) {
        ++split_frames;
        break;
      }
    }
    // The try order finds a build that writes the frame.
    auto r = reproduce(frame);
    EXPECT_TRUE(r);
    if (!r) continue;
    ++recreated;
    EXPECT_TRUE(r->plain == in);
    EXPECT_TRUE(compress(r->plain, r->build) == frame);
    std::printf("  %s -> generation %d level %d mode %d%s\n", f.file.c_str(), r->build.generation, r->build.level,
                r->build.mode, r->build.checksum ? " checksum" : "");
  }
  std::printf("producer frames re-created: %zu; pre-split: %zu; unlike generation 1: %zu of generation 0, %zu of 2\n",
              recreated, split_frames, unlike_generation1[0], unlike_generation1[2]);
#ifndef VORL_SANITIZE
  EXPECT_GT(split_frames, 0u);
  EXPECT_GT(unlike_generation1[0], 0u);
  EXPECT_GT(unlike_generation1[2], 0u);
#endif
}

}  // namespace
}  // namespace vorl::rezstd_producers_test
