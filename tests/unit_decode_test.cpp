// The unit-parallel block-stream decoder: scanning, unit decoding on any
// worker count, failures before and during decoding, and the C export.
#include <gtest/gtest.h>

#include <cstring>

#include "block.h"
#include "format.h"
#include "lib/dispatch.h"
#include "lib/max.h"
#include "lib/unit_decode.h"
#include "parallel.h"
#include "util/testutil.h"
#include "vorl.h"
#include "x86_compress.h"

namespace vorl::unit_decode_test {
namespace {

using test::Bytes;

class UnitDecodeTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = THREADS.load(); }
  void TearDown() override { THREADS.store(saved_); }
  size_t saved_ = 0;
};

// Pieces of several shapes, each compressed by its own call (one unit each).
struct MultiUnit {
  Bytes plain, stream;
  std::vector<size_t> unit_lens;
};

MultiUnit multi_unit() {
  Bytes runs(5000);
  for (size_t i = 0; i < runs.size(); ++i) runs[i] = uint8_t(i / 500);
  std::vector<Bytes> pieces = {test::system_text(300000), Bytes{0x42}, test::random_bytes(262144, 5),
                               test::system_binary(700000), runs};
  MultiUnit m;
  for (const Bytes& p : pieces) {
    m.plain.insert(m.plain.end(), p.begin(), p.end());
    compress_into(p, m.stream);
    m.unit_lens.push_back(p.size());
  }
  return m;
}

TEST_F(UnitDecodeTest, ScanListsBlocksAndUnits) {
  MultiUnit m = multi_unit();
  auto scan = scan_units(m.stream);
  ASSERT_TRUE(scan.ok()) << scan.error().to_string();
  EXPECT_EQ(scan->total, m.plain.size());
  ASSERT_EQ(scan->units.size(), m.unit_lens.size());
  uint64_t out = 0;
  size_t block = 0;
  for (size_t u = 0; u < m.unit_lens.size(); ++u) {
    const ParallelUnit& unit = scan->units[u];
    EXPECT_EQ(unit.out_start, out);
    EXPECT_EQ(unit.raw_len, m.unit_lens[u]);
    EXPECT_EQ(unit.first_block, block);
    EXPECT_EQ(unit.block_count, (m.unit_lens[u] + MAX_BLOCK_SIZE - 1) / MAX_BLOCK_SIZE);
    out += unit.raw_len;
    block += unit.block_count;
  }
  ASSERT_EQ(scan->blocks.size(), block);
  EXPECT_EQ(scan->blocks.back().start + scan->blocks.back().len, m.stream.size());

  // The stream's first block starts a unit even without the flag.
  Bytes unflagged;
  write_raw_block(test::bytes_of("abc"), 0, unflagged);
  write_raw_block(test::bytes_of("defg"), 0, unflagged);
  auto one = scan_units(unflagged);
  ASSERT_TRUE(one.ok());
  ASSERT_EQ(one->units.size(), 1u);
  EXPECT_EQ(one->units[0].block_count, 2u);
  EXPECT_EQ(one->units[0].raw_len, 7u);
  auto empty = scan_units({});
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->units.empty());
}

TEST_F(UnitDecodeTest, SameBytesOnAnyWorkerCount) {
  MultiUnit m = multi_unit();
  for (size_t forced : {1, 2, 3, 8}) {
    THREADS = forced;
    Bytes out(m.plain.size() + 100, 0xEE);
    auto r = decompress_parallel_impl(m.stream, out.data(), out.size());
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(*r, m.plain.size());
    EXPECT_TRUE(std::equal(m.plain.begin(), m.plain.end(), out.begin())) << forced;
    EXPECT_EQ(out.back(), 0xEE) << "nothing is written past the total";
  }
  // A stream made by the parallel compressor, and a single-unit stream.
  THREADS = 4;
  Bytes big = test::system_text(5 * 1048576 + 3);
  Bytes stream;
  compress_parallel_with(big, stream, compress_into, 2097152);
  for (size_t len : {big.size(), size_t(1000)}) {
    Bytes s;
    if (len == big.size()) s = stream; else compress_into(std::span(big).first(len), s);
    Bytes out(len);
    auto r = decompress_parallel_impl(s, out.data(), out.size());
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_TRUE(std::equal(out.begin(), out.end(), big.begin()));
  }
}

TEST_F(UnitDecodeTest, FailuresFoundByTheScanWriteNothing) {
  MultiUnit m = multi_unit();
  auto scan = scan_units(m.stream);
  ASSERT_TRUE(scan.ok());
  THREADS = 4;
  const size_t last = scan->blocks.back().start;
  struct Case {
    const char* name;
    Bytes stream;
    size_t capacity;
    CodecError error;
  };
  std::vector<Case> cases;
  Bytes bad_magic = m.stream;
  bad_magic[last] = 'X';
  cases.push_back({"magic of the last block", bad_magic, m.plain.size(), CodecError::invalid_magic()});
  Bytes trailing = m.stream;
  trailing.insert(trailing.end(), {1, 2, 3});
  cases.push_back({"trailing bytes", trailing, m.plain.size(),
                   CodecError::corrupted("Trailing unparsed bytes or truncated block")});
  Bytes truncated(m.stream.begin(), m.stream.end() - 1);
  cases.push_back({"truncated payload", truncated, m.plain.size(),
                   CodecError::corrupted("Truncated compressed block payload")});
  cases.push_back({"one byte short", m.stream, m.plain.size() - 1,
                   CodecError::output_too_small(m.plain.size(), m.plain.size() - 1)});
  for (const auto& c : cases) {
    Bytes out(m.plain.size(), 0xEE);
    auto r = decompress_parallel_impl(c.stream, out.data(), c.capacity);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name << ": " << r.error().to_string();
    EXPECT_EQ(out, Bytes(out.size(), 0xEE)) << c.name << ": nothing written";
  }
}

TEST_F(UnitDecodeTest, ChecksumErrorInOneUnitKeepsEarlierUnits) {
  MultiUnit m = multi_unit();
  auto scan = scan_units(m.stream);
  ASSERT_TRUE(scan.ok());
  // Change the last payload byte of unit 3's first block (a raw byte or a
  // literal: the block still parses, its checksum no longer holds).
  const BlockInfo& victim = scan->blocks[scan->units[3].first_block];
  Bytes bad = m.stream;
  bad[victim.start + victim.len - 1] ^= 0x10;
  for (size_t forced : {1, 8}) {
    THREADS = forced;
    Bytes out(m.plain.size(), 0xEE);
    auto r = decompress_parallel_impl(bad, out.data(), out.size());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, CodecError::Kind::ChecksumMismatch) << r.error().to_string();
    if (forced == 1) {
      // In order on one worker: units 0 to 2 are decoded, unit 4 never starts.
      size_t upto = scan->units[3].out_start;
      EXPECT_TRUE(std::equal(m.plain.begin(), m.plain.begin() + upto, out.begin()));
      EXPECT_EQ(out.back(), 0xEE);
    }
  }
}

// A payload naming a dictionary, in the full (versions 7, 8) and compact
// (version 9) sub-header forms, behind a block header of the given version.
Bytes dictionary_block(uint16_t version, size_t payload_len, uint8_t first, uint32_t id) {
  Bytes raw(1000, 'a');
  Bytes payload(payload_len, 0);
  if (!payload.empty()) payload[0] = first;
  size_t at = version == 9 ? 1 : 2;
  if (payload.size() >= at + 4) std::memcpy(payload.data() + at, &id, 4);
  format::BlockHeader h;
  h.version = version;
  h.flags = BLOCK_UNIT_START | BLOCK_CRC32C;
  h.checksum = format::crc32c(raw);
  h.raw_len = uint32_t(raw.size());
  h.seq_count = 1;
  h.payload_len = uint32_t(payload.size());
  h.lit_count = 10;
  Bytes out;
  h.write_full(out);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

TEST_F(UnitDecodeTest, DictionaryStreamsAreSequentialOnly) {
  struct Case {
    uint16_t version;
    size_t payload_len;
    uint8_t first;
    uint32_t id;
    bool refused;
  } cases[] = {
      {7, 26, 0, 1, true},   {8, 26, 0, 0x01000000, true}, {7, 25, 0, 1, false}, {7, 26, 0, 0, false},
      {9, 5, 0x80, 7, true}, {9, 5, 0x7F, 7, false},       {9, 4, 0x80, 7, false}, {9, 40, 0x80, 0, false},
  };
  for (const auto& c : cases) {
    Bytes prefix;
    compress_into(test::bytes_of("a unit before the coded block"), prefix);
    Bytes stream = prefix;
    Bytes block = dictionary_block(c.version, c.payload_len, c.first, c.id);
    stream.insert(stream.end(), block.begin(), block.end());
    auto scan = scan_units(stream);
    if (c.refused) {
      ASSERT_FALSE(scan.ok());
      EXPECT_EQ(scan.error(), CodecError::corrupted("dictionary streams are sequential-only"));
      // The sequential decoder names the mismatch instead.
      Bytes out(2000);
      auto seq = decompress_sequential_impl(stream, out.data(), out.size());
      ASSERT_FALSE(seq.ok());
      EXPECT_EQ(seq.error(), CodecError::corrupted("dictionary id mismatch"));
    } else {
      EXPECT_TRUE(scan.ok()) << c.version << " " << c.payload_len;
    }
  }
}

// A byte-token block that starts a unit but copies 20 bytes from 50 bytes
// back, which lie in the previous unit.
TEST_F(UnitDecodeTest, MatchIntoPreviousUnitIsOutOfBounds) {
  Bytes first = test::system_text(100);
  Bytes stream;
  write_raw_block(first, BLOCK_UNIT_START, stream);
  Bytes copied(first.begin() + 50, first.begin() + 70);
  const uint8_t token = 14 << 3;  // no literal, match code 14: 20 bytes at the normal minimum of 7
  const uint8_t offset[2] = {50, 0};
  write_block(copied, 0, BLOCK_UNIT_START, {&token, 1}, {offset, 2}, {}, {}, stream);

  Bytes out(first.size() + copied.size());
  // Every decoder reads the unit start alike: the sequential ones refuse the
  // match as the unit-parallel one does.
  auto seq = decompress_sequential_impl(stream, out.data(), out.size());
  ASSERT_FALSE(seq.ok());
  EXPECT_EQ(seq.error(), CodecError::offset_out_of_bounds(50, 0)) << seq.error().to_string();
  Bytes grown;
  auto growing = decompress_sequential_growing(stream, out.size(), grown);
  ASSERT_FALSE(growing.ok());
  EXPECT_EQ(growing.error(), CodecError::offset_out_of_bounds(50, 0)) << growing.error().to_string();
  // Without the unit flag the same match restores.
  Bytes joined;
  write_raw_block(first, BLOCK_UNIT_START, joined);
  write_block(copied, 0, 0, {&token, 1}, {offset, 2}, {}, {}, joined);
  Bytes expected = first;
  expected.insert(expected.end(), copied.begin(), copied.end());
  auto whole = decompress_sequential_impl(joined, out.data(), out.size());
  ASSERT_TRUE(whole.ok()) << whole.error().to_string();
  EXPECT_EQ(out, expected);
  for (size_t forced : {1, 4}) {
    THREADS = forced;
    auto r = decompress_parallel_impl(stream, out.data(), out.size());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), CodecError::offset_out_of_bounds(50, 0)) << r.error().to_string();
  }
}

// Mutated multi-unit streams give an error or exactly what the sequential
// decoder gives; never a crash (this runs under the sanitizers too).
TEST_F(UnitDecodeTest, MutatedStreamsFuzz) {
  Bytes plain;
  Bytes stream;
  for (size_t i = 0; i < 4; ++i) {
    Bytes p = i % 2 ? test::random_bytes(3000 + i * 997, i) : test::system_text(280000 + i * 1000);
    plain.insert(plain.end(), p.begin(), p.end());
    compress_into(p, stream);
  }
  THREADS = 3;
  uint64_t seed = 12345;
  auto next = [&] {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return seed >> 33;
  };
  Bytes out(plain.size() + 64), ref(plain.size() + 64);
  for (int iter = 0; iter < 300; ++iter) {
    Bytes s = stream;
    if (iter % 3 == 0) {
      s.resize(next() % s.size());
    } else {
      for (int k = 0; k < 1 + iter % 4; ++k) s[next() % s.size()] ^= uint8_t(1 + next() % 255);
    }
    auto r = decompress_parallel_impl(s, out.data(), out.size());
    if (!r.ok()) continue;
    auto q = decompress_sequential_impl(s, ref.data(), ref.size());
    ASSERT_TRUE(q.ok()) << iter;
    ASSERT_EQ(*r, *q);
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + *r, ref.begin())) << iter;
  }
}

TEST_F(UnitDecodeTest, RoomLeftUninitialisedNeverShows) {
  // A DecodeBuffer's room is not zero-filled before the decoders write it.
  // Here it holds 0xA5 from earlier use: the growing decoders and the
  // restoring dispatch must give what they give in a zero-filled vector, on
  // valid and on damaged streams, byte-token and coded, one unit and several.
  MultiUnit m = multi_unit();
  Bytes coded;
  compress_into_max(m.plain, coded);
  THREADS = 3;
  uint64_t x = 7;
#if defined(VORL_SANITIZE)
  const int rounds = 16;
#else
  const int rounds = 80;
#endif
  for (const Bytes* in : {&m.stream, &coded}) {
    for (int round = 0; round < rounds; ++round) {
      const Bytes s = round == 0 ? *in : test::mutate(*in, round, x);
      for (bool parallel : {false, true}) {
        std::vector<uint8_t> zeroed;
        DecodeBuffer left;
        left.resize(m.plain.size() + 4096);
        std::memset(left.data(), 0xA5, left.size());
        left.clear();
        const Result<Ok> a = parallel ? decompress_parallel_growing(s, zeroed)
                                      : decompress_sequential_growing(s, m.plain.size(), zeroed);
        const Result<Ok> b = parallel ? decompress_parallel_growing(s, left)
                                      : decompress_sequential_growing(s, m.plain.size(), left);
        ASSERT_EQ(a.ok(), b.ok()) << round;
        if (!a.ok()) {
          EXPECT_EQ(a.error(), b.error()) << round;
          continue;
        }
        if (round == 0) {
          EXPECT_EQ(zeroed, m.plain);
        }
        EXPECT_TRUE(std::equal(zeroed.begin(), zeroed.end(), left.begin(), left.end())) << round;
      }
      const auto r = decompress_parallel(s);
      const auto q = restore_parallel(s);
      ASSERT_EQ(r.ok(), q.ok()) << round;
      if (r.ok()) {
        EXPECT_TRUE(std::equal(r->begin(), r->end(), q->begin(), q->end())) << round;
      } else {
        EXPECT_EQ(r.error(), q.error()) << round;
      }
    }
  }
}

TEST_F(UnitDecodeTest, ExportResultCodes) {
  MultiUnit m = multi_unit();
  THREADS = 4;
  Bytes out(m.plain.size());
  EXPECT_EQ(vorl_decompress_parallel(m.stream.data(), m.stream.size(), out.data(), out.size()),
            int64_t(m.plain.size()));
  EXPECT_EQ(out, m.plain);
  EXPECT_EQ(vorl_decompress_parallel(m.stream.data(), m.stream.size(), out.data(), out.size() - 1), -1);
  EXPECT_EQ(vorl_decompress_parallel(nullptr, 0, out.data(), out.size()), -3);
  EXPECT_EQ(vorl_decompress_parallel(m.stream.data(), m.stream.size(), nullptr, 0), -3);
  uint8_t any = 0;
  EXPECT_EQ(vorl_decompress_parallel(&any, 0, out.data(), out.size()), 0) << "an empty stream";
  Bytes bad = m.stream;
  bad[bad.size() - 1] ^= 1;
  EXPECT_EQ(vorl_decompress_parallel(bad.data(), bad.size(), out.data(), out.size()), -2);
}

TEST_F(UnitDecodeTest, DecodeBufferKeepsItsBytesAndHandsThemOver) {
  DecodeBuffer b;
  EXPECT_EQ(b.release(), nullptr) << "nothing to hand over";
  b.resize(1000);
  for (size_t i = 0; i < b.size(); ++i) b.data()[i] = uint8_t(i * 7);
  b.resize(size_t(3) << 20);  // moved to larger storage
  b.resize(1000);
  for (size_t i = 0; i < 1000; ++i) ASSERT_EQ(b.data()[i], uint8_t(i * 7)) << i;
  DecodeBuffer moved = std::move(b);  // both are dropped at the end: one owner
  uint8_t* p = moved.release();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(moved.size(), 0u);
  EXPECT_EQ(moved.capacity(), 0u);
  for (size_t i = 0; i < 1000; ++i) ASSERT_EQ(p[i], uint8_t(i * 7)) << i;
  vorl_free(p, 1000);  // the storage the exports hand out is released this way

  // A restored block stream is handed out in the buffer it was decoded into.
  MultiUnit m = multi_unit();
  for (size_t threads : {1, 4}) {
    THREADS = threads;
    uint8_t* out = nullptr;
    size_t out_len = 0;
    ASSERT_EQ(vorl_decompress2(m.stream.data(), m.stream.size(), &out, &out_len), 0);
    EXPECT_TRUE(std::equal(out, out + out_len, m.plain.begin(), m.plain.end()));
    vorl_free(out, out_len);
  }
}

// A stream that declares more than its input justifies grows its buffer as
// its blocks prove the claim, unless the caller holds it to a room that the
// claim fits: then the output is given its length once and never held in a
// buffer that doubled past it.
TEST_F(UnitDecodeTest, GrowingStreamTakesItsRoomOnce) {
  const Bytes zeros(size_t(80) << 20, 0);
  Bytes stream;
  compress_into(zeros, stream);
  ASSERT_GT(zeros.size(), first_room(UINT64_MAX, stream.size(), 0)) << "the stream must be unjustified";
  for (bool parallel : {false, true}) {
    Bytes grown, held;
    const auto a = parallel ? decompress_parallel_growing(stream, grown)
                            : decompress_sequential_growing(stream, zeros.size(), grown);
    const auto b = parallel ? decompress_parallel_growing(stream, held, zeros.size())
                            : decompress_sequential_growing(stream, zeros.size(), held, zeros.size());
    ASSERT_TRUE(a.ok() && b.ok()) << parallel;
    EXPECT_TRUE(grown == zeros && held == zeros) << parallel;
    EXPECT_GE(grown.capacity(), size_t(128) << 20) << parallel;
    EXPECT_LE(held.capacity(), zeros.size() + 4096) << parallel;
  }
}

}  // namespace
}  // namespace vorl::unit_decode_test
