// The JPEG model's chunked coefficient coding on several threads: the
// compact form does not depend on the worker count, restores on any other,
// and many threads pack and restore at once; decoders that follow the coders
// while they code give what decoding the stored chunks gives.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "jpg/follow.h"
#include "jpg/model.h"
#include "jpg/pack.h"
#include "jpg/parse.h"
#include "lib/inner.h"
#include "util/jpeg_fixtures.h"
#include "util/jpg_check.h"
#include "util/testutil.h"
#include "util/threads_scope.h"

namespace vorl::jpg_chunk_test {
namespace {

using test::Bytes;
namespace jc = test::jpeg_fixture;
using test::ThreadsScope;

TEST(JpgChunks, FormIndependentOfWorkers) {
#ifdef VORL_SANITIZE
  const size_t side = 512;
#else
  const size_t side = 1024;
#endif
  // Component 0 has 128 or more block rows: 2 or more parallel chunks.
  for (const std::string& args : {std::string("-sample 2x2 -restart 4B"), std::string("-sample 1x1")}) {
    const Bytes file = jc::cjpeg(args, side, side);
    std::vector<Bytes> forms;
    for (size_t t : {1, 2, 16}) {
      ThreadsScope threads(t);
      auto p = jpg::pack(file, inner_codec());
      ASSERT_TRUE(p) << args << " threads " << t;
      forms.push_back(*p);
    }
    EXPECT_EQ(forms[0], forms[1]) << args;
    EXPECT_EQ(forms[0], forms[2]) << args;
    for (size_t t : {16, 1}) {
      ThreadsScope threads(t);
      EXPECT_EQ(jpg::unpack(forms[0]), file) << args << " threads " << t;
    }
  }
}

TEST(JpgChunks, ManyThreadsAtOnce) {
  const std::vector<Bytes> files = {jc::cjpeg("", 200, 144), jc::cjpeg("-sample 2x1 -restart 2", 120, 96),
                                    jc::cjpeg("-grayscale -optimize", 96, 160, true)};
  std::vector<Bytes> forms;
  for (const Bytes& f : files) forms.push_back(*jpg::pack(f, inner_codec()));
  std::vector<std::thread> pool;
  std::vector<int> ok(8, 0);
  for (size_t t = 0; t < ok.size(); ++t) {
    pool.emplace_back([&, t] {
      int good = 1;
      for (int round = 0; round < 3; ++round) {
        const size_t k = (t + size_t(round)) % files.size();
        auto p = jpg::pack(files[k], inner_codec());
        good &= p && *p == forms[k];
        auto u = jpg::unpack(forms[k]);
        good &= u && *u == files[k];
      }
      ok[t] = good;
    });
  }
  for (auto& th : pool) th.join();
  for (size_t t = 0; t < ok.size(); ++t) EXPECT_EQ(ok[t], 1) << t;
}

// Coding with every chunk decoded while it is coded gives the chunks that
// coding alone gives, and the blocks that decoding them gives, on any number
// of threads (fewer than the coders and decoders too). A chunk that does not
// fit its stream's room, or is coded again from a copy, is still coded the
// same, and the decoded blocks are dropped.
TEST(JpgChunks, DecodersFollowingTheCodersAgree) {
  const Bytes file = jc::cjpeg("-quality 90 -sample 2x1", 400, 720);
  const jpg::Jpeg j = *jpg::parse_with(file, nullptr);
  jpg::Jpeg big = *jpg::parse_with(file, nullptr);
  for (jpg::Store& s : big.blocks) s.back()[5] = 5000;
  for (size_t n : {1, 4}) {
    const auto chunks = jpg::model::encode(j, n);
    ASSERT_TRUE(chunks);
    for (size_t t : {1, 2, 3, 16}) {
      ThreadsScope threads(t);
      std::vector<jpg::Store> decoded;
      EXPECT_EQ(jpg::model::encode_following(j, n, j.components, j.quant, file.size(), decoded), chunks)
          << n << " " << t;
      ASSERT_EQ(decoded.size(), j.blocks.size()) << n << " " << t;
      for (size_t c = 0; c < j.blocks.size(); ++c) EXPECT_TRUE(decoded[c] == j.blocks[c]) << n << " " << t;
      // Room for 64 bytes: the first 16 blocks already need more.
      EXPECT_EQ(jpg::model::encode_following(j, n, j.components, j.quant, 64, decoded), chunks) << n << " " << t;
      EXPECT_TRUE(decoded.empty()) << n << " " << t;
      // The last chunk holds a magnitude of 5000, so it is coded twice.
      EXPECT_EQ(jpg::model::encode_following(big, n, big.components, big.quant, file.size(), decoded),
                jpg::model::encode(big, n))
          << n << " " << t;
      EXPECT_TRUE(decoded.empty()) << n << " " << t;
    }
  }
}

// The chunks are coded while the scan is decoded when the scan is the
// image's only one, codes every component and has no restart interval; the
// parse then begins the following and publishes every row. Any other file
// stops it before a reader can enter, or, for a scan that writes blocks
// again or data that fails, before the parse goes on or drops the stores:
// the reader is out by then. The form is the one a single thread gives.
TEST(JpgChunks, CodingFollowsTheScanAsItIsDecoded) {
  const std::string one_per_scan = test::temp_dir() + "/follow-scans.txt";
  std::ofstream(one_per_scan) << "0;\n1;\n2;\n";
  const Bytes plain = jc::cjpeg("", 320, 1040);
  const size_t sos = jc::find_marker(plain, 0xDA);
  ASSERT_NE(sos, std::string::npos);
  Bytes twice(plain.begin(), plain.end() - 2);
  twice.insert(twice.end(), plain.begin() + long(sos), plain.end());
  const Bytes large = jc::cjpeg("", 1024, 2048);
  Bytes cut(large.begin(), large.begin() + long(large.size() / 2));
  cut.insert(cut.end(), {0xFF, 0xD9});
  struct Case {
    std::string name;
    Bytes file;
    bool begun, stopped, parsed;
  };
  const std::vector<Case> cases = {
      {"2x2", jc::cjpeg("-sample 2x2", 320, 1040), true, false, true},
      {"grey", jc::cjpeg("-grayscale", 256, 1040, true), true, false, true},
      {"restart interval", jc::cjpeg("-restart 2", 320, 1040), false, true, true},
      {"a scan per component", jc::cjpeg("-scans " + one_per_scan, 320, 1040), false, true, true},
      {"the scan twice", twice, true, true, true},
      {"cut in the scan", cut, true, true, false},
  };
  for (const Case& c : cases) {
    jpg::ScanRows rows;
    bool entered = false;
    uint32_t last = 0;
    int64_t sum = 0;  // of component 0's DC values, read as their rows become final
    std::thread reader([&] {
      const jpg::Source* src = rows.enter();
      if (!src) return;
      entered = true;
      const jpg::Component& comp = src->components[0];
      size_t read = 0;
      // Rows come in order, then all at once at the scan's end, or no more.
      for (uint32_t want = 1; (last = rows.wait(want)) != 0; want = last + 1) {
        EXPECT_GE(last, want) << c.name;
        // Rows are read a while after they are final, as a coding does: a
        // parse that fails meanwhile must not drop them under the reader.
        if (want == 1) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const size_t upto = std::min<size_t>(comp.block_rows, size_t(last) * src->unit[0]);
        for (; read < upto; ++read) {
          for (size_t i = 0; i < comp.blocks_per_line; ++i) sum += src->blocks[0][read * comp.blocks_per_line + i][0];
        }
        if (last == jpg::ScanRows::ALL) break;
      }
      rows.leave();
    });
    const auto image = jpg::parse_with(c.file, nullptr, &rows);
    reader.join();
    EXPECT_EQ(image.has_value(), c.parsed) << c.name;
    EXPECT_EQ(rows.begun(), c.begun) << c.name;
    EXPECT_EQ(rows.stopped(), c.stopped) << c.name;
    // A reader may come too late for a following that stopped.
    if (!c.begun || !c.stopped) {
      EXPECT_EQ(entered, c.begun) << c.name;
    }
    // Every row, or (the scan failing) a stop; the scan twice gives either.
    if (entered && !c.stopped) {
      EXPECT_EQ(last, jpg::ScanRows::ALL) << c.name;
    }
    if (entered && !c.parsed) {
      EXPECT_EQ(last, 0u) << c.name;
    }
    if (image) {
      EXPECT_EQ(image->blocks, jpg::parse_with(c.file, nullptr)->blocks) << c.name;
    }
    if (image && entered && !c.stopped) {
      int64_t want = 0;
      for (const jpg::Block& b : image->blocks[0]) want += b[0];
      EXPECT_EQ(sum, want) << c.name;
    }

    std::optional<Bytes> one;
    {
      ThreadsScope threads(1);
      one = jpg::pack(c.file, inner_codec());
    }
    EXPECT_EQ(one.has_value(), c.parsed) << c.name;
    for (size_t t : {2, 3, 16}) {
      ThreadsScope threads(t);
      EXPECT_EQ(jpg::pack(c.file, inner_codec()), one) << c.name << " threads " << t;
    }
    if (one) {
      EXPECT_EQ(jpg::unpack(*one), c.file) << c.name;
    }
  }
}

}  // namespace
}  // namespace vorl::jpg_chunk_test
