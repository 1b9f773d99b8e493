// The zstd re-creator against real frames of Debian's libzstd and zstd tool:
// every frame decodes to its source, and the entropy encoders write exactly
// the literals sections, sequence table descriptions and sequence bitstreams
// of libzstd's level-1 and level-3 blocks. Damaged frames fail cleanly.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>

#include "rezstd/block.h"
#include "rezstd/decode.h"
#include "rezstd/huf.h"
#include "rezstd/mod.h"
#include "util/testutil.h"
#include "util/zstd_frames.h"

namespace vorl::rezstd_frames_test {
namespace {

using test::Bytes;
using namespace rezstd;
namespace zf = test::zstd_frames;

#ifdef VORL_SANITIZE
// Sanitizer builds take the reduced set: BIG goes to zf::lengths, and the tests below also use it
// to drop whole input kinds and to shorten the largest inputs.
constexpr bool BIG = false;
#else
constexpr bool BIG = true;
#endif

// 4 GiB of output, for tests where the limit itself is not the point; the damaged-frame test sets
// 1 MiB instead.
constexpr uint64_t LIMIT = uint64_t{1} << 32;

// Block count by walking the block headers alone.
size_t block_count(const Bytes& f) {
  // Byte 4 follows the 4-byte magic number: bits 6-7 code the width of the content size field, bit
  // 5 marks a single segment.
  const uint8_t d = f[4];
  const int fcs = d >> 6;
  const bool single = d & 32;
  static constexpr int FCS[4] = {0, 2, 4, 8};
  // The window byte is there only without a single segment, and width code 0 still means a
  // one-byte size when there is one. Descriptor 0x60 gives 5 + 0 + 2 = 7, descriptor 0x00 gives 5
  // + 1 + 0 = 6. A dictionary ID field is not counted, so the frame must not have one.
  size_t at = 5 + (single ? 0 : 1) + ((single && fcs == 0) ? 1 : FCS[fcs]);
  size_t blocks = 0;
  for (;;) {
    // Three bytes, little-endian: bit 0 marks the last block, bits 1-2 hold the type, the rest the
    // size. Nothing here checks the end of f, so the walk needs a complete frame.
    const uint32_t h = f[at] | f[at + 1] << 8 | f[at + 2] << 16;
    const uint32_t type = (h >> 1) & 3, size = h >> 3;
    // For a run-length block (type 1) the size is the decoded length, and one byte is stored
    // whatever it says.
    at += 3 + (type == 1 ? 1 : size);
    ++blocks;
    if (h & 1) return blocks;
  }
}

// A failed ASSERT leaves only this helper, so the caller goes on with its next frame. The decode
// is asserted before block_count runs, because that walk relies on a well-formed frame. Block
// sizes are decoded sizes: they have to add up to the input length, with one entry per block
// header.
void expect_decodes(const Bytes& frame, const Bytes& in, const std::string& what) {
  SCOPED_TRACE(what);
  ASSERT_FALSE(frame.empty());
  auto d = decode::decompress_blocks(frame, LIMIT);
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->plain == in);
  size_t sum = 0;
  for (size_t s : d->block_sizes) sum += s;
  EXPECT_EQ(sum, in.size());
  EXPECT_EQ(d->block_sizes.size(), block_count(frame));
}

TEST(RezstdFramesTest, InputTableDecodes) {
  // The fields are level, checksum and content size. The third entry leaves the size out, which
  // makes the decoder take the other header layout.
  const zf::Settings settings[] = {
      {1, false, true}, {3, true, true}, {3, true, false}, {19, true, true},
  };
  for (zf::Kind k : zf::ALL_KINDS) {
    for (size_t n : zf::lengths(BIG)) {
      const Bytes in = zf::input(k, n);
      if (!BIG && (k == zf::Kind::Zeros || k == zf::Kind::Random)) continue;
      for (const auto& s : settings) {
        // 262145 is one byte more than two full blocks of 131072, so level 19 still meets a short
        // third block.
        if (s.level == 19 && (n > 262145 || !BIG)) continue;
        expect_decodes(zf::compress(in, s), in,
                                     std::string(zf::kind_name(k)) + " " + std::to_string(n) + " level " +
                                         std::to_string(s.level) + (s.checksum ? " checksum" : "") +
                                         (s.content_size ? "" : " no size"));
      }
    }
  }
}

TEST(RezstdFramesTest, LevelsAndToolModesDecode) {
  const Bytes mixed = zf::input(zf::Kind::Mixed, 140000);
  const Bytes text = zf::input(zf::Kind::Text, 40000);
  for (int level = 1; level <= 22; ++level) {
    // Levels 20 and 21 are left out; 22 stands for the levels above 19. Even levels carry a
    // checksum, odd ones do not.
    if (level > 19 && level < 22) continue;
    for (const Bytes* in : {&mixed, &text}) {
      expect_decodes(zf::compress(*in, {level, level % 2 == 0, true}), *in,
                                   "level " + std::to_string(level));
    }
  }
  // Long-distance matching with a 128 MiB window over far repeats.
  Bytes far = zf::input(zf::Kind::Mixed, BIG ? 3 * test::MIB : 600000, 3);
  // The last 200000 bytes repeat the first. In the full build the distance is 3145728 - 200000 =
  // 2945728 bytes, in the reduced one 400000.
  std::copy(far.begin(), far.begin() + 200000, far.end() - 200000);
  expect_decodes(zf::compress(far, {3, true, true, 27, true}), far, "long 27");
  // The zstd tool: one thread, the default threading, no checksum, and
  // from a file (content size known) against standard input (not known).
  const std::string dir = test::temp_dir();
  const Bytes big = zf::input(zf::Kind::Mixed, BIG ? 2 * test::MIB + 1 : 300001, 9);
  // The two highest levels get this prefix only. In the reduced build it equals big.
  const Bytes small = Bytes(big.begin(), big.begin() + 300001);
  {
    // The inner scope closes the stream, so the file is flushed before the tool opens it by name.
    std::ofstream f(dir + "/in", std::ios::binary);
    f.write(reinterpret_cast<const char*>(big.data()), std::streamsize(big.size()));
  }
  const std::string tools[] = {
      "zstd -q -c -3 --single-thread", "zstd -q -c -1", "zstd -q -c -3 --no-check", "zstd -q -c -3 --long=27",
  };
  for (const std::string& t : tools) {
    expect_decodes(test::run_filter(t, big), big, t + " (stdin)");
    expect_decodes(test::run_filter(t + " '" + dir + "/in'", {}), big, t + " (file)");
  }
  for (const std::string t : {"zstd -q -c -19 -T1", "zstd -q -c --ultra -22"}) {
    expect_decodes(test::run_filter(t, small), small, t + " (stdin)");
  }
  std::remove((dir + "/in").c_str());
}

// ---- Encoders against real blocks -----------------------------------------

struct Compared {
  // Comparisons made per label, whether equal or not. The tests demand minimum numbers of them, so
  // a run that compared nothing does not pass.
  std::map<std::string, size_t> counts;
  size_t bodies = 0, bodies_differ = 0;
  size_t sequences_64_127_long = 0;  // blocks that settle the table-log reading
  // Differing tree descriptions, literal streams, table descriptions and bitstreams. Whole bodies
  // are counted apart in bodies_differ. Both numbers are only printed; the EXPECT beside each
  // comparison is what fails the test.
  size_t mismatches = 0;
};

fast::SeqStore store_of(const decode::BlockSections& sec) {
  fast::SeqStore store;
  store.literals.assign(sec.literals.begin(), sec.literals.end());
  for (size_t i = 0; i < sec.sequences.size(); ++i) {
    const auto& s = sec.sequences[i];
    // One marked position per block is enough. Two literal runs of 65536 already fill a block of
    // 131072 bytes and leave no room for their matches, and 65536 literals with a match of 65539
    // exceed it as well.
    if (s.lit_len > 65535) {
      store.long_length_type = fast::LONG_LITERAL;
      store.long_length_pos = uint32_t(i);
    }
    // Match lengths are stored less the format's minimum of 3, so 65538 still fits in 16 bits and
    // 65539 is the first to need the mark.
    if (s.match_len - 3 > 65535) {
      store.long_length_type = fast::LONG_MATCH;
      store.long_length_pos = uint32_t(i);
    }
    // The offset value goes in as the frame codes it: 1 to 3 name a recent offset, larger values
    // are the distance plus 3.
    store.seqs.push_back(fast::Seq::make(s.off_value, s.lit_len, s.match_len - 3));
  }
  return store;
}

void compare_body(const Bytes& frame, const decode::BlockSections& sec, int level, uint64_t bound,
                         BlockState& previous, Compared& cmp) {
  const fast::SeqStore store = store_of(sec);
  // sec.body must point into frame itself, not into a copy, for this subtraction to hold. Taking
  // off the 3-byte block header leaves the number of bytes that stood before the block.
  const uint64_t written = uint64_t(sec.body.data() - frame.data()) - 3;
  BlockState next = previous;
  Bytes body;
  // Level 1 maps to the fast strategy and any other to double fast, so callers pass 1 or 3. The
  // block's own modes are not handed over: unlike the piecewise checks in compare_frame, this call
  // has to arrive at the same choices by itself.
  auto c_size =
      write_body(body, store, level == 1 ? STRATEGY_FAST : STRATEGY_DFAST, bound - written - 3, previous, next);
  const bool same = c_size && *c_size == sec.body.size() && body == Bytes(sec.body.begin(), sec.body.end());
  ++cmp.bodies;
  cmp.bodies_differ += !same;
  EXPECT_TRUE(same) << "block body";
  // The state moves on after a mismatch too, so one differing block can make later ones differ.
  previous = next;
}

// Compares every compressed block of one frame with what the encoders write
// for the same literals and sequences.
// With a level, the block body writer is checked too: each block, given as
// its sequence store, the room its encoder had (the compress bound less what
// the frame held before it, less the block header) and the carried Huffman
// state, gives the block's body.
void compare_frame(const Bytes& frame, Compared& cmp, const std::string& what, int level = 0,
                          uint64_t n = 0) {
  // These outlive the observer call because a block may reuse the Huffman table or the sequence
  // tables of an earlier one. The blocks must therefore be seen in frame order.
  huf::Table last_table;
  bool have_table = false;
  fse::CTable prev[3];
  BlockState previous;
  // The compress bound, with extra room for inputs below 128 KiB. For n = 1000 it is 1000 + 3 +
  // (130072 >> 11 = 63) = 1066; after a 7-byte frame header the first block has 1066 - 7 - 3 =
  // 1056 bytes of room.
  const uint64_t bound = n + n / 256 + (n < 131072 ? (131072 - n) >> 11 : 0);
  const decode::Observer observer = [&](const decode::BlockSections& sec) {
    if (level) compare_body(frame, sec, level, bound, previous, cmp);
    SCOPED_TRACE(what + " block " + std::to_string(sec.block_index));
    // From here on n is the number of literals, not the input length of the enclosing function.
    const size_t n = sec.literals.size();
    // Type 2 carries a new tree, type 3 reuses the previous one. Raw and run-length literals have
    // no Huffman coding to compare.
    if (sec.literals_type >= 2) {
      std::vector<uint32_t> counts(256, 0);
      uint32_t max = 0;
      for (uint8_t b : sec.literals) {
        ++counts[b];
        max = std::max<uint32_t>(max, b);
      }
      Bytes out;
      if (sec.literals_type == 2) {
        // The table is built from the counts, not taken from the decoder, so a later type 3 block
        // also tests that this build was right.
        last_table = build_huf_table(counts, max, n);
        have_table = true;
        // 1 MiB of room is far more than a block can hold, so capacity does not affect the result
        // here or in the calls below.
        auto desc = write_huf_weights(last_table, max, 1 << 20);
        ASSERT_TRUE(desc);
        const bool same = Bytes(sec.huf_description.begin(), sec.huf_description.end()) == *desc;
        EXPECT_TRUE(same) << "tree description of " << n << " literals";
        cmp.mismatches += !same;
        ++cmp.counts["tree descriptions"];
        out = *desc;
      } else {
        ASSERT_TRUE(have_table);
      }
      // The streams are appended behind the description, so d marks where they start. It is 0 for
      // type 3, which has no description.
      const size_t d = out.size();
      ASSERT_TRUE(huf::compress_streams(out, 1 << 20, sec.literals, sec.four_streams, last_table));
      const bool same = Bytes(out.begin() + d, out.end()) == Bytes(sec.huf_streams.begin(), sec.huf_streams.end());
      EXPECT_TRUE(same) << "literal streams, type " << int(sec.literals_type);
      cmp.mismatches += !same;
      ++cmp.counts[sec.literals_type == 2 ? "huffman literals, new table" : "huffman literals, previous table"];
    }
    // Returning here leaves prev as it was: a block without sequences does not replace the tables
    // a later block may repeat.
    if (sec.sequences.empty()) return;
    const fast::SeqStore store = store_of(sec);
    const SequenceCodes codes = sequence_codes(store);
    // Literal lengths, offsets, match lengths: the order of the modes, the descriptions and every
    // array indexed by k below.
    const std::vector<uint8_t>* lists[3] = {&codes.ll, &codes.of, &codes.ml};
    const block::Predefined* pre[3] = {&block::LL_PREDEFINED, &block::OF_PREDEFINED, &block::ML_PREDEFINED};
    // The largest table logs the format allows for the three kinds.
    const uint32_t max_log[3] = {9, 8, 9};
    fse::CTable tables[3];
    for (int k = 0; k < 3; ++k) {
      // Match lengths have the largest alphabet, codes 0 to 52, so 53 counters serve all three
      // kinds.
      std::vector<uint32_t> counts(53, 0);
      uint32_t max = 0;
      for (uint8_t c : *lists[k]) {
        ++counts[c];
        max = std::max<uint32_t>(max, c);
      }
      Bytes out;
      // The mode is read from the block, so this checks how a table is built and not how its mode
      // is chosen.
      const auto mode = static_cast<block::Mode>(sec.modes[k]);
      ASSERT_TRUE(block::build_ctable(out, 1 << 20, tables[k], max_log[k], mode, counts, max, *lists[k], *pre[k],
                                      prev[k]));
      // Only this mode writes normalized counts. The other modes still yield a table, which the
      // bitstream below is encoded with.
      if (mode == block::MODE_COMPRESSED) {
        const bool same = Bytes(sec.descriptions[k].begin(), sec.descriptions[k].end()) == out;
        EXPECT_TRUE(same) << "table " << k << " of " << store.seqs.size() << " sequences";
        cmp.mismatches += !same;
        ++cmp.counts["sequence table descriptions"];
        // Match length codes from 32 up stand for matches of 35 bytes or more.
        if (k == 2 && store.seqs.size() >= 64 && store.seqs.size() <= 127 && max >= 32) ++cmp.sequences_64_127_long;
      }
      prev[k] = tables[k];
    }
    auto bits = encode_sequences(store, codes, tables[0], tables[1], tables[2], 1 << 20);
    ASSERT_TRUE(bits);
    const bool same = *bits == Bytes(sec.bitstream.begin(), sec.bitstream.end());
    EXPECT_TRUE(same) << "sequence bitstream of " << store.seqs.size() << " sequences";
    cmp.mismatches += !same;
    ++cmp.counts["sequence bitstreams"];
  };
  auto d = decode::decompress_blocks(frame, LIMIT, &observer);
  EXPECT_TRUE(d) << what;
}

void print_compared(const char* title, const Compared& cmp) {
  std::printf("%s:", title);
  for (const auto& [k, v] : cmp.counts) std::printf(" %zu %s,", v, k.c_str());
  std::printf(" %zu differ; %zu block bodies, %zu differ\n", cmp.mismatches, cmp.bodies, cmp.bodies_differ);
}

TEST(RezstdFramesTest, EncodersEqualRealBlocks) {
  Compared cmp;
  for (zf::Kind k : zf::ALL_KINDS) {
    for (size_t n : zf::lengths(BIG)) {
      if (!BIG && (k == zf::Kind::Zeros || k == zf::Kind::Random || n > 131073)) continue;
      const Bytes in = zf::input(k, n);
      for (int level : {1, 3}) {
        compare_frame(zf::compress(in, {level, false, true}), cmp,
                             std::string(zf::kind_name(k)) + " " + std::to_string(n) + " level " +
                                 std::to_string(level),
                             level, n);
      }
    }
  }
  print_compared("level 1 and 3 frames", cmp);
  EXPECT_GT(cmp.counts["tree descriptions"], 10u);
  if (BIG) {
    EXPECT_GT(cmp.counts["huffman literals, previous table"], 0u);
  }
  EXPECT_GT(cmp.counts["sequence table descriptions"], 10u);
  EXPECT_GT(cmp.bodies, 50u);
}

// A shuffled multiset of bytes: literals only (matches are rare), with the
// given counts per byte value.
Bytes shuffled_bytes(const std::vector<std::pair<uint8_t, uint32_t>>& counts, uint64_t seed) {
  Bytes b;
  for (auto [v, c] : counts) b.insert(b.end(), c, v);
  uint64_t x = seed;
  // A Fisher-Yates shuffle that the seed alone determines; the counts stay as given. The index
  // comes from the high bits because the low bits of such a generator repeat after short periods.
  for (size_t i = b.size(); i > 1; --i) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    std::swap(b[i - 1], b[(x >> 33) % i]);
  }
  return b;
}

TEST(RezstdFramesTest, EncodersEqualBlocksThatSettleReadings) {
  Compared cmp;
  std::vector<std::pair<uint8_t, uint32_t>> filler;
  // Byte values 100 to 189 with counts from 1 to 70: 1, 30, 59, 18 and so on.
  for (int v = 0; v < 90; ++v) filler.push_back({uint8_t(100 + v), uint32_t(1 + (v * 29) % 70)});
  // Nine (and twelve) byte values 164 times each.
  for (int values : {9, 12}) {
    auto counts = filler;
    // 'A' to 'L' lie below the filler's values, so each of them occurs exactly 164 times.
    for (int v = 0; v < values; ++v) counts.push_back({uint8_t('A' + v), 164});
    const Bytes in = shuffled_bytes(counts, values);
    for (int level : {1, 3}) {
      compare_frame(zf::compress(in, {level, false, true}), cmp, "164 each", level, in.size());
    }
  }
  // Several counts from 165 to 255, equal ones among them.
  {
    auto counts = filler;
    const uint32_t mid[] = {170, 170, 200, 255, 165, 180, 170, 250, 200, 190, 166, 170};
    for (int v = 0; v < 12; ++v) counts.push_back({uint8_t('a' + v), mid[v]});
    const Bytes in = shuffled_bytes(counts, 77);
    for (int level : {1, 3}) {
      compare_frame(zf::compress(in, {level, false, true}), cmp, "165 to 255", level, in.size());
    }
  }
  // 64 to 127 sequences with long matches: copies of 40 to 200 bytes.
  for (int q : {66, 80, 100, 126}) {
    Bytes in = test::random_bytes(4000, q);
    uint64_t x = q;
    for (int i = 0; i < q; ++i) {
      x = x * 6364136223846793005ull + 1442695040888963407ull;
      // 5 to 20 fresh random bytes separate the copies, which keeps neighbouring matches from
      // merging and gives about one sequence per copy.
      const Bytes lit = test::random_bytes(5 + (x >> 60), x);
      in.insert(in.end(), lit.begin(), lit.end());
      // A copy ends at 2999 + 199 = 3198 at the latest, so its source stays inside the first 4000
      // random bytes.
      const size_t len = 40 + (x >> 20) % 160, from = (x >> 40) % 3000;
      for (size_t k = 0; k < len; ++k) in.push_back(in[from + k]);
    }
    for (int level : {1, 3}) {
      compare_frame(zf::compress(in, {level, false, true}), cmp, "long matches", level, in.size());
    }
  }
  print_compared("reading blocks", cmp);
  EXPECT_GT(cmp.sequences_64_127_long, 0u);
  EXPECT_GE(cmp.counts["tree descriptions"], 6u);
}

// ---- What the decoder leaves unchecked, and the weight count ---------------

// The window descriptor is never checked: any value is accepted, also one
// far smaller than the distance a match reaches back; bits 0-1 of the
// sequence compression-modes byte are ignored.
TEST(RezstdFramesTest, WindowAndModeBitsIgnored) {
  Bytes in = zf::input(zf::Kind::Mixed, 60000, 5);
  std::copy(in.begin(), in.begin() + 5000, in.end() - 5000);  // a repeat 55000 bytes back
  const Bytes f = zf::compress(in, {3, true, false});
  ASSERT_FALSE(f.empty());
  ASSERT_EQ(f[4] & 0x20, 0);  // no single segment: the window descriptor is byte 5
  uint32_t farthest = 0;
  std::vector<size_t> modes_at;
  const decode::Observer obs = [&](const decode::BlockSections& s) {
    // Values 1 to 3 are repeat codes without a distance of their own and count as 0 here.
    for (const auto& q : s.sequences) farthest = std::max(farthest, q.off_value > 3 ? q.off_value - 3 : 0);
    // The modes byte stands directly before the first table description.
    if (!s.sequences.empty()) modes_at.push_back(size_t(s.descriptions[0].data() - f.data()) - 1);
  };
  ASSERT_TRUE(decode::decompress_blocks(f, LIMIT, &obs));
  // Without a match this far back, the small windows below would not be exceeded and the test
  // would show nothing.
  ASSERT_GT(farthest, 50000u);
  ASSERT_FALSE(modes_at.empty());
  // 0x00 declares 1 KiB, 0x57 about 3.5 MiB, 0xFF far beyond the format's limit.
  for (uint8_t window : {0x00, 0x28, 0x57, 0xFF}) {
    Bytes m = f;
    m[5] = window;
    const auto d = decode::decompress_blocks(m, LIMIT);
    ASSERT_TRUE(d) << int(window);
    EXPECT_TRUE(d->plain == in) << int(window);
  }
  Bytes m = f;
  // The checksum covers the decoded content, not the headers, so these edits leave it valid.
  for (size_t at : modes_at) m[at] |= 3;
  const auto d = decode::decompress_blocks(m, LIMIT);
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->plain == in);
}

// A frame of one compressed block holding literals alone: a Huffman tree
// description and one stream (size format 0), no sequences, no content size.
Bytes literals_frame(const Bytes& description, const Bytes& stream, size_t regenerated) {
  const size_t compressed = description.size() + stream.size();
  EXPECT_LT(regenerated, 1024u);
  EXPECT_LT(compressed, 1024u);
  // Bits 0-1 hold type 2, bits 2-3 size format 0, then two sizes of 10 bits each, hence the limit
  // of 1023. With 600 literals in 500 bytes h is 0x7D2582, stored as 82 25 7D.
  const uint32_t h = 2 | uint32_t(regenerated) << 4 | uint32_t(compressed) << 14;
  Bytes body = {uint8_t(h), uint8_t(h >> 8), uint8_t(h >> 16)};
  body.insert(body.end(), description.begin(), description.end());
  body.insert(body.end(), stream.begin(), stream.end());
  body.push_back(0x00);  // no sequences
  // Last block, type 2 (compressed), size from bit 3 up. A body of 504 bytes gives 0x0FC5.
  const uint32_t bh = 1 | 2 << 1 | uint32_t(body.size()) << 3;
  // Magic number, descriptor 0 and window byte 0. That window is 1 KiB, which also caps the
  // block's decoded size, and fewer than 1024 literals fit it.
  Bytes f = {0x28, 0xB5, 0x2F, 0xFD, 0x00, 0x00, uint8_t(bh), uint8_t(bh >> 8), uint8_t(bh >> 16)};
  f.insert(f.end(), body.begin(), body.end());
  return f;
}

// All 256 byte values: the description carries 255 FSE-coded weights and
// the last is implied. The same description with eight more bits in front of
// its weight stream keeps decoding after the 254th weight and is refused.
TEST(RezstdFramesTest, HuffmanWeightCountLimit) {
  std::vector<std::pair<uint8_t, uint32_t>> spread;
  // Every value occurs at least once, so value 255 has a code and 255 weights must be written. The
  // total is 256 + 52 * 4 + 16 * 9 = 608 literals, within the 10-bit size.
  for (int v = 0; v < 256; ++v) spread.push_back({uint8_t(v), uint32_t(1 + (v % 5 == 0 ? 4 : 0) + (v % 17 == 0 ? 9 : 0))});
  const Bytes lits = shuffled_bytes(spread, 256);
  std::vector<uint32_t> counts(256);
  for (uint8_t b : lits) ++counts[b];
  const huf::Table t = build_huf_table(counts, 255, lits.size());
  const auto desc = write_huf_weights(t, 255, 1000);
  ASSERT_TRUE(desc);
  // From 128 up this byte would announce plain 4-bit weights, of which at most 128 can be listed.
  ASSERT_LT((*desc)[0], 128);  // FSE-coded weights
  const auto stream = huf::compress_1x(lits, t, 1000);
  ASSERT_TRUE(stream);

  const Bytes whole = literals_frame(*desc, *stream, lits.size());
  const auto d = decode::decompress_blocks(whole, LIMIT);
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->plain == lits);
  Bytes theirs;
  ASSERT_TRUE(zf::libzstd_decode(whole, 4096, theirs));
  EXPECT_TRUE(theirs == lits);

  const auto nc = decode::read_ncount(std::span(*desc).subspan(1), 255);
  ASSERT_TRUE(nc);
  Bytes longer = *desc;
  // Index 1 + used skips the length byte and the count table, which is where the weight stream
  // begins. That stream is read from its end backwards, so the added zero bits come up only after
  // the real ones.
  longer.insert(longer.begin() + 1 + long(nc->used), 0x00);
  longer[0] = uint8_t(longer[0] + 1);
  const Bytes running = literals_frame(longer, *stream, lits.size());
  EXPECT_FALSE(decode::decompress_blocks(running, LIMIT));
  EXPECT_FALSE(zf::libzstd_decode(running, 4096, theirs));
}

// ---- Damaged frames ---------------------------------------------------------

TEST(RezstdFramesTest, DamagedFramesFailCleanly) {
#ifdef VORL_SANITIZE
  constexpr int ROUNDS = 250;
#else
  constexpr int ROUNDS = 1000;
#endif
  std::vector<Bytes> frames;
  std::vector<std::vector<size_t>> edit_points;  // block, literal and sequence header offsets
  for (auto [k, n, level, checksum] : {std::tuple{zf::Kind::Text, 40000, 1, true}, {zf::Kind::Mixed, 150000, 3, false},
                                        {zf::Kind::Binary, 30000, 3, true}, {zf::Kind::Zeros, 300000, 1, false}}) {
    const Bytes in = zf::input(k, size_t(n));
    Bytes f = zf::compress(in, {level, checksum, true});
    std::vector<size_t> points;
    const decode::Observer obs = [&](const decode::BlockSections& s) {
      const size_t body = size_t(s.body.data() - f.data());
      // Offsets are kept, not pointers, so they stay valid when f is moved into the list below.
      points.push_back(body - 3);
      points.push_back(body);
      points.push_back(size_t(s.descriptions[0].data() - f.data()) - 1);
      points.push_back(size_t(s.bitstream.data() - f.data()));
    };
    ASSERT_TRUE(decode::decompress_blocks(f, LIMIT, &obs));
    frames.push_back(std::move(f));
    edit_points.push_back(std::move(points));
  }
  // Above the largest source, 300000 bytes, so an undamaged frame fits, while a damaged one that
  // claims more has to be refused.
  const uint64_t limit = 1 << 20;
  size_t accepted = 0, agreed = 0;
  double slowest = 0;
  uint64_t x = 12345;
  for (size_t fi = 0; fi < frames.size(); ++fi) {
    for (int round = 0; round < ROUNDS; ++round) {
      Bytes m;
      // Every third round aims at a header position, the others damage the frame by test::mutate.
      // A frame that gave no points gets mutate in all rounds.
      if (round % 3 == 2 && !edit_points[fi].empty()) {
        m = frames[fi];
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        const auto& pts = edit_points[fi];
        // Adding 0 to 2 reaches each byte of a 3-byte header. The sum can pass the end of the
        // frame, hence the check below.
        const size_t at = pts[(x >> 33) % pts.size()] + (x >> 20) % 3;
        if (at < m.size()) m[at] = uint8_t(x >> 50);
      } else {
        m = test::mutate(frames[fi], round, x);
      }
      if (m.empty()) continue;
      // Processor time, so load on the machine does not count, and only this decoder's call is
      // measured.
      const double t0 = test::cpu_seconds();
      auto ours = decode::decompress_blocks(m, limit);
      slowest = std::max(slowest, test::cpu_seconds() - t0);
      // Refusal is a valid outcome. An accepted frame must keep to the limit and match libzstd
      // wherever libzstd accepts it too; libzstd may refuse more, since this decoder leaves the
      // window unchecked.
      if (!ours) continue;
      ++accepted;
      EXPECT_LE(ours->plain.size(), limit);
      Bytes theirs;
      if (zf::libzstd_decode(m, limit + 1, theirs)) {
        ++agreed;
        EXPECT_TRUE(theirs == ours->plain) << "frame " << fi << " round " << round;
      }
    }
  }
  std::printf("damaged frames: %zu accepted, %zu of them by libzstd too, slowest %.3f s of processor time\n", accepted,
              agreed, slowest);
#ifdef VORL_SANITIZE
  EXPECT_LT(slowest, 3.0);
#else
  EXPECT_LT(slowest, 1.0);
#endif
}

}  // namespace
}  // namespace vorl::rezstd_frames_test
