// Edge cases of the zstd re-creator's finders, block driver and try order,
// each against exact values or a real libzstd / zstd tool frame of the same
// input: the history fill, generation 2's candidate rules, the long-length
// mark, the streaming wrap, blocks that save too little, pre-splitting, later
// multi-job jobs, and slices beyond the 32-bit indices.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>

#include "rezstd/decode.h"
#include "rezstd/dfast.h"
#include "rezstd/fast.h"
#include "rezstd/mod.h"
#include "rezstd/split.h"
#include "util/capped_child.h"
#include "util/testutil.h"
#include "util/zstd_frames.h"

namespace vorl::rezstd_edges_test {
namespace {

using test::Bytes;
using namespace rezstd;
namespace zf = test::zstd_frames;

#ifdef VORL_SANITIZE
constexpr bool BIG = false;
#else
constexpr bool BIG = true;
#endif

// The sequences of every compressed block of a frame, by block index.
std::vector<std::vector<decode::BlockSections::Sequence>> block_sequences(const Bytes& frame,
                                                                                 size_t blocks) {
  std::vector<std::vector<decode::BlockSections::Sequence>> seqs(blocks);
  const decode::Observer see = [&](const decode::BlockSections& s) {
    if (s.block_index < blocks) seqs[s.block_index] = s.sequences;
  };
  EXPECT_TRUE(decode::decompress_blocks(frame, uint64_t{1} << 32, &see));
  return seqs;
}

// The zstd tool's frame of `in`, run from a file so the content size is known.
Bytes tool_frame(const Bytes& in, const std::string& options) {
  const std::string path = test::temp_dir() + "/edges_in";
  {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(in.data()), std::streamsize(in.size()));
  }
  Bytes frame = test::run_filter("zstd -q -c " + options + " '" + path + "'", {});
  std::remove(path.c_str());
  return frame;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// ---- History fill ---------------------------------------------------------

TEST(RezstdEdgesTest, HistoryFillEveryThirdPositionWithTenBytes) {
  // 9 history bytes insert nothing, 10 insert position 0 (index 2), 13 the
  // positions 0 and 3, 15 still only those (position 6 needs 16).
  const Bytes d = test::random_bytes(64, 21);
  struct Case {
    uint64_t h;
    std::vector<size_t> positions;
  } cases[] = {{0, {}}, {9, {}}, {10, {0}}, {12, {0}}, {13, {0, 3}}, {15, {0, 3}}, {16, {0, 3, 6}}};
  for (int level : {1, 3}) {
    const CompressionParameters p = parameters(level, 4096);
    const bool dfast = level == 3;
    for (const auto& c : cases) {
      std::vector<uint32_t> main_table(size_t{1} << p.hash_log), short_table(size_t{1} << p.chain_log);
      fast::fill_history(d.data(), c.h, main_table.data(), short_table.data(), p, dfast);
      std::vector<uint32_t> want_main(main_table.size()), want_short(short_table.size());
      for (size_t pos : c.positions) {
        if (dfast) {
          want_main[fast::hash(d.data(), pos, p.hash_log, 8)] = uint32_t(pos + 2);
          want_short[fast::hash(d.data(), pos, p.chain_log, p.min_match)] = uint32_t(pos + 2);
        } else {
          want_main[fast::hash(d.data(), pos, p.hash_log, p.min_match)] = uint32_t(pos + 2);
        }
      }
      EXPECT_EQ(main_table, want_main) << "level " << level << " history " << c.h;
      EXPECT_EQ(short_table, want_short) << "level " << level << " history " << c.h;
    }
  }
}

// ---- Double-fast candidates per generation --------------------------------

struct FirstSequence {
  bool found;
  uint32_t off_base, lit_len, ml_base;
};

FirstSequence first_sequence(const fast::SeqStore& s) {
  if (s.seqs.empty()) return {false, 0, 0, 0};
  return {true, s.seqs[0].off_base(), s.seqs[0].lit_len(), s.seqs[0].ml_base()};
}

TEST(RezstdEdgesTest, DoubleFastCandidatesByGeneration) {
  const CompressionParameters p = parameters(3, 1000);
  const fast::Window w{2, 2, p.window_log};
  const Bytes s20 = test::random_bytes(20, 31);
  {
    // A long-table candidate stored at exactly the lowest prefix index (2,
    // position 0), as the history fill of a later job leaves it: usable with
    // generation 2's bound only.
    Bytes d = test::random_bytes(64, 32);
    std::copy(s20.begin(), s20.begin() + 16, d.begin());
    std::copy(s20.begin(), s20.begin() + 16, d.begin() + 24);
    for (bool short_first : {false, true}) {
      std::vector<uint32_t> long_table(size_t{1} << p.hash_log), short_table(size_t{1} << p.chain_log);
      long_table[fast::hash(d.data(), 0, p.hash_log, 8)] = 2;
      fast::SeqStore store;
      uint32_t rep[3] = {1, 4, 8};
      dfast::compress_block(store, d, 24, 64, long_table.data(), short_table.data(), p, w, rep, true, short_first);
      const FirstSequence f = first_sequence(store);
      EXPECT_EQ(f.found, short_first) << short_first;
      if (short_first) {
        // Offset 24, no literals, 16 bytes.
        EXPECT_EQ(f.off_base, 27u);
        EXPECT_EQ(f.lit_len, 0u);
        EXPECT_EQ(f.ml_base, 13u);
      }
    }
  }
  // A short candidate at ip (20 bytes) against a long candidate at ip + 1 of
  // 20 or 21 bytes: generation 2 keeps the short one unless the long one is
  // longer; the others always take the long one.
  for (size_t long_len : {20u, 21u}) {
    Bytes d = test::random_bytes(200, 33);
    std::copy(s20.begin(), s20.end(), d.begin() + 100);             // the block start: S
    std::copy(s20.begin(), s20.end(), d.begin() + 10);              // short source: S at 10
    std::copy(d.begin() + 101, d.begin() + 101 + long_len, d.begin() + 50);  // long source: from 101
    d[10 + 20] = uint8_t(d[120] + 1);
    d[50 + long_len] = uint8_t(d[101 + long_len] + 1);
    for (bool short_first : {false, true}) {
      std::vector<uint32_t> long_table(size_t{1} << p.hash_log), short_table(size_t{1} << p.chain_log);
      short_table[fast::hash(d.data(), 100, p.chain_log, p.min_match)] = 12;
      long_table[fast::hash(d.data(), 101, p.hash_log, 8)] = 52;
      fast::SeqStore store;
      uint32_t rep[3] = {1, 4, 8};
      dfast::compress_block(store, d, 100, 160, long_table.data(), short_table.data(), p, w, rep, true, short_first);
      const FirstSequence f = first_sequence(store);
      ASSERT_TRUE(f.found);
      const bool takes_short = short_first && long_len == 20;
      SCOPED_TRACE("long " + std::to_string(long_len) + (short_first ? " generation 2" : ""));
      EXPECT_EQ(f.off_base, takes_short ? 90u + 3 : 51u + 3);
      EXPECT_EQ(f.lit_len, takes_short ? 0u : 1u);
      EXPECT_EQ(f.ml_base, takes_short ? 17u : long_len - 3);
    }
  }
}

// ---- Long lengths ---------------------------------------------------------

TEST(RezstdEdgesTest, LongLengthMark) {
  // Stored by hand: a literal run and a match both over the limit mark the
  // match; each alone marks its own kind; the last mark wins.
  const Bytes d(140000, 'x');
  struct Case {
    size_t lit, length;
    uint8_t type;
  } cases[] = {{70000, 70000, fast::LONG_MATCH},
               {70000, 100, fast::LONG_LITERAL},
               {10, 65538, fast::LONG_NONE},
               {10, 65539, fast::LONG_MATCH},
               {65535, 100, fast::LONG_NONE},
               {65536, 100, fast::LONG_LITERAL}};
  for (const auto& c : cases) {
    fast::SeqStore s;
    fast::store_seq(s, d.data(), 0, 0, 10, 3);
    fast::store_seq(s, d.data(), 0, c.lit, 10, c.length);
    EXPECT_EQ(s.long_length_type, c.type) << c.lit << " " << c.length;
    if (c.type != fast::LONG_NONE) {
      EXPECT_EQ(s.long_length_pos, 1u);
    }
    EXPECT_EQ(s.seqs[1].lit_len(), uint16_t(c.lit));
    EXPECT_EQ(s.seqs[1].ml_base(), uint16_t(c.length - 3));
  }
  // Found by the finder: a 60000-byte period repeated through a block gives
  // one match of 71072 bytes, marked; libzstd writes the same frame.
  const Bytes r = test::random_bytes(60000, 34);
  const Bytes in = concat({r, r, Bytes(r.begin(), r.begin() + 11072)});
  const CompressionParameters p = parameters(1, in.size());
  std::vector<uint32_t> table(size_t{1} << p.hash_log);
  fast::SeqStore store;
  uint32_t rep[3] = {1, 4, 8};
  fast::compress_block(store, in, 0, in.size(), table.data(), p, fast::Window{2, 2, p.window_log}, rep, true, true);
  ASSERT_EQ(store.long_length_type, fast::LONG_MATCH);
  EXPECT_EQ(store.seqs[store.long_length_pos].ml_base(), uint16_t(71072 - 3));
  EXPECT_EQ(compress(in, Build{0, 1, 1, 0}), zf::compress(in, {1, false, true}));
}

// ---- Block driver ---------------------------------------------------------

TEST(RezstdEdgesTest, StreamingWrapsFromTheSixthBlock) {
  // 1 MiB at level 1 (window 2^19, stream buffer 640 KiB): the first five
  // blocks are the one-shot frame's; from the sixth the window has two
  // segments and the blocks differ. zstd --single-thread writes the same.
  const size_t n = BIG ? test::MIB : 786432;
  const Bytes in = zf::input(zf::Kind::Mixed, n, 41);
  const Bytes one_shot = compress(in, Build{0, 1, 1, 0});
  const Bytes streamed = compress(in, Build{0, 1, 1, 1});
  auto block_ends = [](const Bytes& f) {
    std::vector<size_t> ends;
    const decode::Observer see = [&](const decode::BlockSections& s) {
      ends.push_back(size_t(s.body.data() + s.body.size() - f.data()));
    };
    decode::decompress_blocks(f, uint64_t{1} << 32, &see);
    return ends;
  };
  const auto a = block_ends(one_shot), b = block_ends(streamed);
  ASSERT_EQ(a.size(), n / 131072);
  ASSERT_EQ(b.size(), a.size());
  EXPECT_EQ(a[4], b[4]);
  EXPECT_TRUE(std::equal(one_shot.begin(), one_shot.begin() + a[4], streamed.begin()));
  EXPECT_FALSE(std::equal(one_shot.begin() + a[4], one_shot.begin() + a[5], streamed.begin() + a[4]));
  EXPECT_EQ(streamed, tool_frame(in, "-1 --single-thread --no-check"));
}

TEST(RezstdEdgesTest, BlockSavingTooLittleIsRawAndForgotten) {
  // Block 1 is random with 24 copies of 12 bytes at distance 1000: its body
  // saves less than 131072/64 + 2 bytes, so it is raw and its repeat offset
  // is forgotten; block 2's first match at distance 1000 is coded as an
  // offset. With 8000-byte copies block 1 is compressed and block 2 codes
  // the same match as a repeat.
  for (size_t copy : {12u, 8000u}) {
    Bytes in = test::random_bytes(2 * 131072, 51);
    for (size_t at = 4000; at + copy < 131072 && at < 4000 + 24 * 5000; at += 5000) {
      for (size_t i = at; i < at + copy; ++i) in[i] = in[i - 1000];
    }
    for (size_t i = 131072 + 5; i < 131072 + 5 + 4096; ++i) in[i] = in[i - 1000];
    const Bytes f = compress(in, Build{0, 1, 1, 0});
    EXPECT_EQ(f, zf::compress(in, {1, false, true})) << copy;
    const bool raw = copy == 12;
    EXPECT_EQ(zf::block_kinds(f), raw ? "Rc" : "Cc") << copy;
    const auto seqs = block_sequences(f, 2);
    ASSERT_FALSE(seqs[1].empty()) << copy;
    EXPECT_EQ(seqs[1][0].lit_len, 5u) << copy;
    EXPECT_EQ(seqs[1][0].off_value, raw ? 1003u : 1u) << copy;
  }
}

TEST(RezstdEdgesTest, Generation2SplitsNoFirstFullBlock) {
  // Text and random halves alternate every 64 KiB: every full block would
  // split, but the first of a call is never split (its savings start at 0);
  // the next ones are, where the splitter says.
  Bytes in;
  for (int i = 0; i < 4; ++i) {
    in = concat({in, test::text_bytes(65536, 60 + i), test::random_bytes(65536, 70 + i)});
  }
  for (int level : {1, 3}) {
    const Bytes f = compress(in, Build{0, 2, uint8_t(level), 0});
    auto d = decode::decompress_blocks(f, in.size());
    ASSERT_TRUE(d);
    ASSERT_TRUE(d->plain == in);
    const auto& sizes = d->block_sizes;
    ASSERT_GE(sizes.size(), 3u);
    EXPECT_EQ(sizes[0], 131072u) << level;
    EXPECT_LT(rezstd::split::split_block(Bytes(in.begin(), in.begin() + 131072), level == 3), 131072u) << level;
    EXPECT_EQ(sizes[1], rezstd::split::split_block(Bytes(in.begin() + 131072, in.end()), level == 3)) << level;
    EXPECT_LT(sizes[1], 131072u) << level;
    // Generation 1 never splits.
    auto d1 = decode::decompress_blocks(compress(in, Build{0, 1, uint8_t(level), 0}), in.size());
    ASSERT_TRUE(d1);
    EXPECT_EQ(d1->block_sizes, std::vector<size_t>(4, 131072)) << level;
  }
}

TEST(RezstdEdgesTest, SecondJobStartsAfresh) {
  // Level 1 over 2 MiB + 128 KiB: two jobs of the multi-job tool, the second
  // 128 KiB of zeros. Its first block starts with repeat offsets 0 (an offset
  // match first) and, being a call's first block, is not RLE; streamed, the
  // same block is RLE.
  if (!BIG) GTEST_SKIP() << "a 2 MiB tool run";
  const Bytes in = concat({zf::input(zf::Kind::Mixed, 2 * test::MIB, 42), Bytes(131072, 0)});
  const Bytes jobs = compress(in, Build{0, 1, 1, 2});
  EXPECT_EQ(jobs, tool_frame(in, "-1 --no-check"));
  const std::string kinds = zf::block_kinds(jobs);
  EXPECT_EQ(kinds.back(), 'c');
  const auto seqs = block_sequences(jobs, kinds.size());
  ASSERT_FALSE(seqs.back().empty());
  EXPECT_GT(seqs.back()[0].off_value, 3u);
  const Bytes streamed = compress(in, Build{0, 1, 1, 1});
  EXPECT_EQ(zf::block_kinds(streamed).back(), 'l');
  EXPECT_EQ(streamed, tool_frame(in, "-1 --single-thread --no-check"));
}

// ---- Try order --------------------------------------------------------------

TEST(RezstdEdgesTest, TryOrder) {
  using Rows = std::vector<uint8_t>;
  const std::vector<size_t> whole = {131072, 131072, 5}, split = {100000, 50000}, one = {100000};
  EXPECT_EQ(try_order(whole, false), (Rows{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17}));
  EXPECT_EQ(try_order(whole, true), (Rows{2, 3, 4, 5, 8, 9, 10, 11, 14, 15, 16, 17, 0, 1, 6, 7, 12, 13}));
  EXPECT_EQ(try_order(split, false), (Rows{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(try_order(split, true), (Rows{2, 3, 4, 5, 0, 1}));
  // A lone last block of any size is no split.
  EXPECT_EQ(try_order(one, false).size(), 18u);
  // A frame whose first block holds 100000 bytes: generation 2's rows only.
  Bytes in;
  for (int i = 0; i < 4; ++i) {
    in = concat({in, test::text_bytes(65536, 80 + i), test::random_bytes(65536, 90 + i)});
  }
  const Bytes f = compress(in, Build{1, 2, 1, 0});
  auto r = reproduce(f);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->plain == in);
  EXPECT_EQ(r->build.generation, 2);
  EXPECT_EQ(compress(r->plain, r->build), f);
}

// ---- Slices beyond the 32-bit indices -------------------------------------

// Runs compress over n bytes of a read-only mapping with unreadable pages
// right before and after the input (the end lands on a page border), in a
// child process: a read outside the input kills the child.
void guarded(uint64_t n, const Build& build) {
  const uint64_t page = uint64_t(sysconf(_SC_PAGESIZE));
  const uint64_t span = (n + page - 1) / page * page;
  EXPECT_TRUE(test::in_child([&] {
    auto* base = static_cast<uint8_t*>(
        ::mmap(nullptr, span + 2 * page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0));
    ASSERT_NE(base, MAP_FAILED);
    // Huge zero pages where the kernel offers them: far fewer faults.
    madvise(base, span + 2 * page, MADV_HUGEPAGE);
    uint8_t* begin = base + page + (span - n);
    ASSERT_EQ(mprotect(base + page, span, PROT_READ | PROT_WRITE), 0);
    // Zero pages, with a few marks so that some later blocks are raw.
    for (uint64_t at : {uint64_t{0}, n / 3, n / 2, n - 1}) begin[at] = uint8_t(at | 1);
    ASSERT_EQ(mprotect(base + page, span, PROT_READ), 0);
    const Bytes f = compress(std::span<const uint8_t>(begin, n), build);
    const std::string kinds = zf::block_kinds(f);
    size_t raw = 0;
    for (char k : kinds) raw += k == 'R' || k == 'r';
    // Every block raw or RLE: the first raw, the marked ones raw, the last
    // (holding a mark) raw.
    EXPECT_EQ(kinds.size(), (n + 131071) / 131072);
    EXPECT_EQ(raw, 4u);
    EXPECT_EQ(kinds.front(), 'R');
    EXPECT_EQ(kinds.back(), 'r');
    EXPECT_EQ(kinds.find('C'), std::string::npos);
  })) << "a read outside the input ends the child by a signal";
}

TEST(RezstdEdgesTest, BeyondIndexRangeReadsOnlyTheInput) {
  // A one-shot slice of 2^32 - 3 bytes is written without the finders; the frame covers the input and nothing outside it
  // is read.
  // Reading 4 GiB of fresh pages costs seconds of page faults: the
  // sanitizer run, which checks every read's shadow too, leaves it out.
  if (BIG) guarded(INDEX_LIMIT, Build{0, 1, 1, 0});
  // Just below, the finders run (and the frame still reads only its input):
  // checked on a short slice, which the same code serves.
  const Bytes small = zf::input(zf::Kind::Mixed, 300000, 43);
  EXPECT_NE(zf::block_kinds(compress(small, Build{0, 1, 1, 0})).find('C'), std::string::npos);
}

}  // namespace
}  // namespace vorl::rezstd_edges_test

namespace vorl::rezstd_edges_test {
namespace {

TEST(RezstdEdgesTest, TwentyMiBToolFrames) {
  // The zstd tool's default (one worker) over 20 MiB: ten level-1 jobs of
  // 2 MiB, three level-3 jobs of 8 MiB.
  if (!BIG) GTEST_SKIP() << "20 MiB";
  const Bytes in = zf::input(zf::Kind::Mixed, 20 * test::MIB, 44);
  for (const char* options : {"-1", "-3 --no-check"}) {
    const Bytes frame = tool_frame(in, options);
    auto r = reproduce(frame);
    ASSERT_TRUE(r) << options;
    EXPECT_TRUE(r->plain == in) << options;
    EXPECT_TRUE(compress(r->plain, r->build) == frame) << options;
    std::printf("  zstd %s mixed 20 MiB -> generation %d level %d mode %d%s\n", options, r->build.generation,
                r->build.level, r->build.mode, r->build.checksum ? " checksum" : "");
  }
}

}  // namespace
}  // namespace vorl::rezstd_edges_test
