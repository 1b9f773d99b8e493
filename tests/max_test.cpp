// Max-level block driver and the max / max_long entry points: round trips
// through the block-stream decoders over a table of shapes, the block flags
// and forms, history before the start position, the literals-only recoding,
// long-distance matches beyond the hash window, the parallel forms (same
// bytes for any worker count) and the container preamble's seams.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <random>


#include "deflate.h"
#include "format.h"
#include "histogram.h"
#include "block.h"
#include "lib/dispatch.h"
#include "lib/inner.h"
#include "lib/max.h"
#include "max_block.h"
#include "parallel.h"
#include "dfast.h"
#include "ldm.h"
#include "util/testutil.h"
#include "util/zlib_streams.h"

namespace vorl::max_test {
namespace {

using test::Bytes;

Bytes max_of(const Bytes& in, bool long_matches) {
  Bytes out;
  compress_max_from(in, 0, 0, false, long_matches, out);
  return out;
}

using test::restore;

struct MaxBlock {
  uint16_t flags;
  uint16_t version;
  uint32_t raw_len, seq_count, lit_count, payload_len;
  size_t header_len;
};

std::vector<MaxBlock> max_blocks(const Bytes& stream) {
  std::vector<MaxBlock> blocks;
  for (BlockWalk walk(stream); !walk.at_end();) {
    auto b = walk.next();
    if (!b.ok()) {
      ADD_FAILURE() << "bad header at " << walk.pos();
      break;
    }
    const format::BlockHeader* h = &b->header;
    blocks.push_back({h->flags, h->version, h->raw_len, h->seq_count, h->lit_count, h->payload_len, h->header_len});
  }
  return blocks;
}

Bytes runs(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>((i / 1000) % 3 == 0 ? 'x' : (i / 1000) % 7);
  return b;
}

// The first n bytes of a sample of each kind (files are read once).
Bytes shape(const std::string& kind, size_t n) {
  static const size_t most = 1500000;
  static const Bytes text = test::system_text(most), binary = test::system_binary(most),
                     noise = test::random_bytes(most, 3), words = test::text_bytes(most, 7), run = runs(most);
  const Bytes& from = kind == "text" ? text : kind == "binary" ? binary : kind == "random" ? noise
                      : kind == "runs" ? run : words;
  return Bytes(from.begin(), from.begin() + std::min(n, most));
}

TEST(MaxRoundTrip, TableOfShapes) {
  const size_t sizes[] = {0, 1, 9, 10, 100, 65535, 65536, 262143, 262144, 262145};
  for (const char* kind : {"text", "binary", "random", "runs", "words"}) {
    for (size_t n : sizes) {
      Bytes in = shape(kind, n);
      ASSERT_EQ(in.size(), n);
      Bytes c = max_of(in, false);
      if (n == 0) {
        EXPECT_TRUE(c.empty());
      }
      EXPECT_EQ(restore(c, n), in) << kind << " " << n;
    }
  }
}

// Up to 8 MiB max_long has no long-distance matches: the same bytes as max.
TEST(MaxRoundTrip, MaxLongBelowTheThresholdIsMax) {
  for (const char* kind : {"text", "binary"}) {
    Bytes in = shape(kind, 1500000);
    Bytes c = max_of(in, true);
    EXPECT_EQ(c, max_of(in, false));
    EXPECT_EQ(restore(c, in.size()), in) << kind;
  }
}

TEST(MaxBlocks, FlagsAndForms) {
  // Text: coded blocks, the first flagged unit start.
  Bytes text = test::system_text(600000);
  auto blocks = max_blocks(max_of(text, false));
  ASSERT_GE(blocks.size(), 3u);
  for (size_t i = 0; i < blocks.size(); ++i) {
    EXPECT_EQ(blocks[i].version, 9);
    EXPECT_EQ(blocks[i].flags, i == 0 ? 0x62 : 0x60) << i;
    EXPECT_LE(blocks[i].raw_len, 262144u);
  }
  // Random bytes: raw blocks with the full version-6 header.
  Bytes noise = test::random_bytes(600000, 4);
  Bytes c = max_of(noise, false);
  blocks = max_blocks(c);
  ASSERT_EQ(blocks.size(), 3u);
  for (size_t i = 0; i < blocks.size(); ++i) {
    EXPECT_EQ(blocks[i].version, 6);
    EXPECT_EQ(blocks[i].header_len, 36u);
    EXPECT_EQ(blocks[i].flags, i == 0 ? 0x23 : 0x21) << i;
  }
  EXPECT_EQ(c.size(), noise.size() + 3 * 36);
}

TEST(MaxBlocks, SplitterCutsWhereTheStatisticsChange) {
  Bytes in(131072, 'q');
  Bytes noise = test::random_bytes(131072, 6);
  in.insert(in.end(), noise.begin(), noise.end());
  Bytes c = max_of(in, false);
  auto blocks = max_blocks(c);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].raw_len, 131072u);
  EXPECT_EQ(blocks[0].flags, 0x62);
  EXPECT_EQ(blocks[1].flags, 0x21);  // the random half is stored raw
  EXPECT_EQ(restore(c, in.size()), in);
}

TEST(MaxBlocks, HistoryBeforeTheStart) {
  Bytes src = test::system_text(400000);
  const size_t from = 150000;
  src.insert(src.end(), src.begin(), src.begin() + 100000);  // repeats reach into the history
  for (size_t start : {size_t(0), from, src.size() - 5, src.size()}) {
    Bytes out;
    compress_max_from(src, start, 0, false, false, out);
    if (start == src.size()) {
      EXPECT_TRUE(out.empty());
      continue;
    }
    auto blocks = max_blocks(out);
    EXPECT_EQ(blocks[0].flags & 0x02, 0x02);
    Bytes back(src.size() - start);
    std::span<const uint8_t> history(src.data(), start);
    auto r = decompress_sequential_impl(out, back.data(), back.size(), history);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_TRUE(std::equal(back.begin(), back.end(), src.begin() + start)) << start;
  }
  // The history makes the repeat cheap.
  Bytes alone(src.begin() + 400000, src.end()), with, without;
  compress_max_from(src, 400000, 0, false, false, with);
  compress_max_from(alone, 0, 0, false, false, without);
  EXPECT_LT(with.size() * 10, without.size());
}

TEST(MaxBlocks, LiteralEstimate) {
  Bytes ab;
  for (int i = 0; i < 4000; ++i) ab.push_back(i % 2 ? 'a' : 'b');
  EXPECT_EQ(literal_estimate(ab), 4000 / 8 + 64u);
  EXPECT_EQ(literal_estimate(Bytes(1000, 'x')), 64u);
  // Four values, 1/2, 1/4, 1/8, 1/8: 1.75 bits a byte.
  Bytes skew;
  for (int i = 0; i < 800; ++i) skew.push_back(i % 8 < 4 ? 'a' : i % 8 < 6 ? 'b' : i % 8 == 6 ? 'c' : 'd');
  EXPECT_EQ(literal_estimate(skew), 1400 / 8 + 64u);
  // The entropy sum (log2 looked up once per small count) is the plain sum
  // of rounded products in byte-value order, bit for bit, over small and
  // large counts.
  std::mt19937_64 rng(5);
  for (int t = 0; t < 200; ++t) {
    std::array<uint32_t, 256> c{};
    size_t n = 0;
    for (auto& v : c) n += v = rng() % 4 ? uint32_t(rng() % (t % 2 ? 300 : 20)) : 0;
    if (n == 0) continue;
    double want = 0;
    for (uint32_t v : c)
      if (v) {
        const double term = double(v) * std::log2(double(n) / double(v));
        want += term;
      }
    EXPECT_EQ(histogram::order0_bits(c, n), want) << t;
    EXPECT_NEAR(histogram::order0_bits_reordered(c, n), want, want * 1e-13) << t;
  }
}

// The payload size from which a block is stored raw: the smallest p with
// compact header + p >= raw length, across LEB128 steps of every field.
TEST(MaxBlocks, RawFromIsTheSmallestRawPayload) {
  const uint64_t cases[][3] = {{1, 1, 1},           {10, 1, 10},          {127, 1, 127},      {128, 1, 128},
                               {135, 2, 100},       {140, 30, 2},         {16384, 1, 16384},  {16400, 3000, 9000},
                               {65536, 1, 65536},   {262144, 1, 262144},  {262144, 60000, 0}, {262144, 2, 200000}};
  for (const auto& c : cases) {
    const size_t p = raw_from(c[0], c[1], c[2]);
    EXPECT_GE(compact_header_len(c[0], p, c[1], c[2]) + p, c[0]) << c[0];
    if (p > 0) {
      EXPECT_LT(compact_header_len(c[0], p - 1, c[1], c[2]) + p - 1, c[0]) << c[0];
    }
  }
}

// Bytes from a skewed 16-value source: short chance matches make the parsed
// coding longer than plain Huffman-coded literals, which replaces it.
TEST(MaxBlocks, LiteralsOnlyWhenSmaller) {
  std::mt19937_64 rng(12);
  Bytes in(200000);
  for (auto& b : in) {
    uint64_t r = rng();
    b = uint8_t('a' + std::countr_zero(r | (uint64_t(1) << 15)));
  }
  Bytes c = max_of(in, false);
  auto blocks = max_blocks(c);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].seq_count, 1u);
  EXPECT_EQ(blocks[0].lit_count, in.size());
  EXPECT_EQ(blocks[0].flags, 0x62);
  EXPECT_EQ(restore(c, in.size()), in);
  // The replacement is strictly shorter than the parsed coding.
  v7_encode::Tables tables, before;
  v7_encode::EncScratch scratch;
  std::vector<v7_encode::Sequence> seqs;
  Bytes lits, payload;
  auto t = v7_encode::DfastTables::create();
  t->prepare(in.size());
  v7_encode::Repeats reps = v7_encode::FIRST_REPEATS;
  v7_encode::find_sequences_dfast_far(in.data(), in.size(), 0, in.size(), *t, ldm::Matches{}, reps, seqs, lits,
                                      scratch);
  v7_encode::encode_block_coded(lits, 0, tables, scratch, true, payload);
  const size_t parsed = payload.size();
  ASSERT_GE(scratch.size(), 2u);
  EXPECT_TRUE(literals_only_if_smaller(in, 0, before, tables, scratch, true, payload, 2));
  EXPECT_LT(payload.size(), parsed);
  EXPECT_EQ(blocks[0].payload_len, payload.size());
}

// 22 MiB of random bytes in which [2, 3) MiB repeats [0, 1) (within the
// hash window, and enough early repeats for the long-distance scan's probe to
// go on) and [21, 22) MiB repeats [1, 2), 20 MiB back: only max_long finds
// that one.
const Bytes& big_input() {
  static const Bytes in = [] {
    const size_t mib = size_t(1) << 20;
    Bytes b = test::random_bytes(22 * mib, 21);
    std::memcpy(b.data() + 2 * mib, b.data(), mib);
    std::memcpy(b.data() + 21 * mib, b.data() + mib, mib);
    return b;
  }();
  return in;
}

TEST(MaxStreamCoding, PrefixesGiveTheBlocksOfOneCall) {
  // A stream fed ever longer prefixes, then the whole, codes what one call
  // codes: inputs whose blocks the splitter cuts short (text between noise),
  // machine binaries, one just over a block and one under the common table
  // size; steps inside blocks, on a block's length, one past it, and none
  // (everything at the finish).
  Bytes mixed = test::system_text(400000);
  const Bytes noise = test::random_bytes(300000, 5);
  mixed.insert(mixed.end(), noise.begin(), noise.end());
  const Bytes tail = test::text_bytes(500000, 3);
  mixed.insert(mixed.end(), tail.begin(), tail.end());
  const std::vector<std::pair<const char*, Bytes>> inputs = {
      {"text, noise, text", mixed},
      {"binary", test::system_binary(1500000)},
      {"one block and a bit", test::system_text(262144 + 5000)},
      {"small", test::system_text(20000)},
  };
  for (const auto& [name, in] : inputs) {
    const Bytes want = max_of(in, false);
    for (size_t step : {size_t{0}, size_t{100000}, size_t{262144}, size_t{262145}, size_t{700001}}) {
      Bytes out = {1, 2};
      size_t coded_early = 0;
      {
        MaxStream stream;
        for (size_t k = step; step != 0 && k < in.size(); k += step) {
          stream.code_known(std::span<const uint8_t>(in).first(k), out);
          // Every block whose whole 256 KiB stretch is known is coded, and
          // none past what is known.
          EXPECT_LE(stream.coded(), k) << name << " " << step;
          EXPECT_LT(k - stream.coded(), 262144u) << name << " " << step;
        }
        coded_early = stream.coded();
        stream.finish(in, out);
        EXPECT_EQ(stream.coded(), in.size());
      }
      ASSERT_EQ(out.size(), want.size() + 2) << name << " " << step;
      EXPECT_TRUE(std::equal(want.begin(), want.end(), out.begin() + 2)) << name << " " << step;
      if (step != 0 && step + 262144 <= in.size()) {
        EXPECT_GT(coded_early, 0u) << name << " " << step;
      }
    }
    // The thread's own tables came back: one call after the streams still
    // gives the same bytes.
    EXPECT_EQ(max_of(in, false), want) << name;
  }
}

TEST(MaxLong, RepeatBeyondTheWindow) {
  const Bytes& in = big_input();
  Bytes plain = max_of(in, false);
  Bytes far = max_of(in, true);
  EXPECT_EQ(restore(far, in.size()), in);
  EXPECT_EQ(restore(plain, in.size()), in);
  // The far repeat costs next to nothing with long matches.
  EXPECT_GT(plain.size(), far.size() + (1000u << 10));
  EXPECT_LT(plain.size(), in.size() - (1000u << 10));
  EXPECT_EQ(max_blocks(far)[0].flags & 0x02, 0x02);
}

class MaxParallel : public ::testing::Test {
 protected:
  void TearDown() override { THREADS = 0; }
};

TEST_F(MaxParallel, SameBytesForAnyWorkerCount) {
  const Bytes& in = big_input();
  for (auto f : {compress_parallel_into_max, compress_parallel_into_max_long}) {
    Bytes first;
    for (size_t threads : {2, 8}) {
      THREADS = threads;
      Bytes out;
      f(in, out);
      if (first.empty()) {
        first = out;
        // One unit per chunk: three 8 MiB chunks (22 MiB / 16 is below the minimum).
        size_t units = 0;
        for (const auto& b : max_blocks(out)) units += (b.flags & 0x02) != 0;
        EXPECT_EQ(units, 3u);
        Bytes back(in.size());
        auto r = decompress_into(out, back.data(), back.size(), true);
        ASSERT_TRUE(r.ok()) << r.error().to_string();
        EXPECT_EQ(back, in);
      } else {
        EXPECT_EQ(out, first) << threads;
      }
    }
  }
  // Input within one chunk: the single-threaded form's bytes.
  Bytes small = test::system_text(300000), a, b;
  THREADS = 4;
  compress_parallel_into_max(small, a);
  compress_into_max(small, b);
  EXPECT_EQ(a, b);
}

// The container preamble finds no container in this build; with PART set it
// is skipped altogether. Either way the output is the driver's.
TEST(MaxPreamble, EntryPointsRunTheirOwnPath) {
  Bytes text = test::system_text(100000);
  Bytes gz = test::run_filter("gzip -6 -c", text);
  Bytes jpegish = {0xFF, 0xD8, 0xFF};
  for (const Bytes* in : {&text, &gz, &jpegish}) {
    Bytes a, b, c, d;
    compress_into_max(*in, a);
    compress_max_from(*in, 0, 0, false, false, b);
    EXPECT_EQ(a, b);
    {
      PartScope part;
      compress_into_max_long(*in, c);
      EXPECT_FALSE(deflate::wrap(*in, d, compress_into_max, inner_codec()));
      EXPECT_TRUE(d.empty());
    }
    Bytes e;
    compress_max_from(*in, 0, 0, false, true, e);
    EXPECT_EQ(c, e);
    EXPECT_EQ(restore(a, in->size()), *in);
  }
}


// The encoder's output is fixed: every choice of the finder, the splitter and
// the entropy stage is part of what the level is. These checksums pin the
// bytes of max and max_long over inputs that reach every path (text, noise
// stored raw, runs, near and far repeats, offsets of 8 MiB and more, the
// literals-only recoding), so that speed work cannot change the output.
uint64_t fnv64(std::span<const uint8_t> b) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (uint8_t c : b) h = (h ^ c) * 0x100000001b3ull;
  return h;
}

// Text, noise, runs, text again with sparse edits, 16-bit counters and a
// skewed 16-value source, about 1.6 MiB in all.
Bytes mixed_input() {
  Bytes in = test::text_bytes(300000, 11);
  Bytes edited(in.begin(), in.end());
  for (size_t i = 0; i < edited.size(); i += 37) edited[i] ^= 0x20;
  Bytes noise = test::random_bytes(200000, 12);
  in.insert(in.end(), noise.begin(), noise.end());
  Bytes r = runs(100000);
  in.insert(in.end(), r.begin(), r.end());
  in.insert(in.end(), edited.begin(), edited.end());
  for (uint32_t v = 0; v < 100000; ++v) {
    in.push_back(uint8_t(v));
    in.push_back(uint8_t(v >> 8));
    in.push_back(uint8_t(v * 7 >> 12));
  }
  std::mt19937_64 rng(13);
  for (int i = 0; i < 400000; ++i) in.push_back(uint8_t('a' + std::countr_zero(rng() | (uint64_t(1) << 15))));
  return in;
}

// 10.5 MiB: text, a near copy of its first half (so the long-distance scan
// does not give up), 8 MiB of noise, then the text again with edits, more
// than 8 MiB back (far matches, offsets cut to 130 bytes).
Bytes far_input() {
  const size_t mib = size_t(1) << 20;
  Bytes in = test::text_bytes(mib, 5);
  in.insert(in.end(), in.begin(), in.begin() + mib / 2);
  Bytes noise = test::random_bytes(8 * mib, 14);
  in.insert(in.end(), noise.begin(), noise.end());
  Bytes again(in.begin(), in.begin() + mib);
  for (size_t i = 0; i < again.size(); i += 4093) again[i] ^= 1;
  in.insert(in.end(), again.begin(), again.end());
  return in;
}

TEST(MaxOutput, PinnedChecksums) {
  struct Case {
    const char* name;
    Bytes (*make)();
    uint64_t input_hash;  // 0: generated here, always present
    uint64_t max_hash, long_hash;
    size_t max_size, long_size;
  };
  const Case cases[] = {
      {"mixed", mixed_input, 0, 0x0dcfcf15bb8d000dull, 0x0dcfcf15bb8d000dull, 674505, 674505},
      {"far", far_input, 0, 0x066b28ce73b58584ull, 0x5c3f5d4c99918234ull, 8904721, 8647565},
      {"GPL-3", [] { return test::read_file("/usr/share/common-licenses/GPL-3"); }, 0x3a7b2fcbc1b66470ull,
       0xe42ac1d4da9643abull, 0xe42ac1d4da9643abull, 12711, 12711},
      {"bash", [] { return test::read_file("/bin/bash"); }, 0xd9c8318afb7eb9d1ull, 0xb32dd0ee31c7ac06ull,
       0xb32dd0ee31c7ac06ull, 640441, 640441},
      // Incompressible real data: a deflate stream (zlib over /bin/bash) and
      // photographs, stored raw block by block or nearly so.
      {"deflate", test::deflated_bash, 0x96e3c47e37beaeb5ull, 0x0f45d58533843986ull, 0x0f45d58533843986ull, 608730,
       608730},
      {"jpeg", [] { return test::read_file("/usr/share/wallpapers/FallenLeaf/contents/images/2560x1600.jpg"); },
       0xced4035e27741651ull, 0xb22cab5c9daecef6ull, 0xb22cab5c9daecef6ull, 524488, 524488},
      {"png", [] { return test::read_file("/usr/share/desktop-base/active-theme/plymouth/glow.png"); },
       0x267a9ca96772a899ull, 0x6ddbc3294eebb5d2ull, 0x6ddbc3294eebb5d2ull, 1021816, 1021816},
  };
  for (const Case& c : cases) {
    const Bytes in = c.make();
    if (c.input_hash != 0 && fnv64(in) != c.input_hash) {
      std::printf("pinned output: %s differs on this machine, skipped\n", c.name);
      continue;
    }
    const Bytes m = max_of(in, false), l = max_of(in, true);
    EXPECT_EQ(fnv64(m), c.max_hash) << c.name;
    EXPECT_EQ(m.size(), c.max_size) << c.name;
    EXPECT_EQ(fnv64(l), c.long_hash) << c.name;
    EXPECT_EQ(l.size(), c.long_size) << c.name;
    EXPECT_EQ(restore(l, in.size()), in) << c.name;
  }
}

// The ultra path shares the entropy stage: its output is pinned the same way.
TEST(MaxOutput, PinnedUltraChecksums) {
  Bytes mixed = mixed_input();
  mixed.resize(600000);
  Bytes gpl = test::read_file("/usr/share/common-licenses/GPL-3");
  struct Case {
    const char* name;
    const Bytes& in;
    uint64_t input_hash;
    uint64_t hash;
    size_t size;
  };
  const Case cases[] = {{"mixed", mixed, 0, 0xff92c6fcea2185fcull, 262233},
                           {"GPL-3", gpl, 0x3a7b2fcbc1b66470ull, 0x81da362ff6231b15ull, 11750}};
  for (const Case& c : cases) {
    if (c.input_hash != 0 && fnv64(c.in) != c.input_hash) {
      std::printf("pinned output: %s differs on this machine, skipped\n", c.name);
      continue;
    }
    Bytes u;
    compress_max_from(c.in, 0, 0, true, true, u);
    EXPECT_EQ(fnv64(u), c.hash) << c.name;
    EXPECT_EQ(u.size(), c.size) << c.name;
  }
}

// The literals-only test counts a parsed block from its literal counts and
// its matches: the same counts as the block's bytes, over blocks where
// literals dominate (walked) and where matches do (counted directly).
TEST(MaxBlocks, ParsedBlockCountsAreTheBlocksCounts) {
  const Bytes mixed = mixed_input();
  const Bytes bash = test::system_binary(600000);
  // Noise with a 40-byte repeat of earlier bytes every 1000 (matches cover
  // 2-3 KiB of a block) and every 8000 (a few hundred bytes).
  Bytes sparse = test::random_bytes(400000, 15), rare = sparse;
  for (size_t i = 5000; i + 40 <= sparse.size(); i += 1000)
    std::memcpy(sparse.data() + i, sparse.data() + i - 3000 - i % 2000, 40);
  for (size_t i = 5000; i + 40 <= rare.size(); i += 8000) std::memcpy(rare.data() + i, rare.data() + i - 3000, 40);
  auto t = v7_encode::DfastTables::create();
  size_t walked = 0, few = 0;
  const Bytes* inputs[] = {&mixed, &bash, &sparse, &rare};
  for (const Bytes* in : inputs) {
    t->prepare(in->size());
    v7_encode::Tables tables;
    v7_encode::EncScratch scratch;
    std::vector<v7_encode::Sequence> seqs;
    Bytes lits, payload;
    for (size_t pos = 0; pos < in->size(); pos += 65536) {
      const size_t n = std::min<size_t>(65536, in->size() - pos);
      v7_encode::Repeats reps = v7_encode::FIRST_REPEATS;
      lits.clear();
      payload.clear();
      v7_encode::find_sequences_dfast_far(in->data(), in->size(), pos, n, *t, ldm::Matches{}, reps, seqs, lits,
                                          scratch);
      v7_encode::encode_block_coded(lits, 0, tables, scratch, true, payload);
      const std::span<const uint8_t> raw(in->data() + pos, n);
      std::array<uint32_t, 256> direct{};
      for (uint8_t b : raw) direct[b]++;
      EXPECT_EQ(parsed_block_counts(raw, scratch, lits.size()), direct) << pos;
      walked += 2 * (n - lits.size()) <= n && scratch.size() > 1;
      few += n - lits.size() < 2048 && scratch.size() > 1;
    }
  }
  EXPECT_GT(walked, 3u);
  EXPECT_GT(few, 3u);
  EXPECT_GT(walked - few, 3u);
}

}  // namespace
}  // namespace vorl::max_test
