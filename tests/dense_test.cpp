// Dense pipelined max path: the path choice around 8 MiB and one worker, the
// same bytes for every worker count, unit starts exactly at piece starts,
// a one-byte last piece, a writer that cannot start, and round trips through
// both stream decoders.
#include <gtest/gtest.h>
#include <zlib.h>

#include "block.h"
#include "lib/dense.h"
#include "lib/dispatch.h"
#include "lib/max.h"
#include "parallel.h"
#include "util/testutil.h"
#include "util/threads_scope.h"

namespace vorl::dense_test {
namespace {

using test::Bytes;

struct DenseBlock {
  size_t offset;  // raw offset of the block in the input
  uint16_t flags, version;
  uint32_t raw_len;
  size_t header_len;
};

std::vector<DenseBlock> dense_blocks(const Bytes& stream) {
  std::vector<DenseBlock> blocks;
  size_t raw = 0;
  for (BlockWalk walk(stream); !walk.at_end();) {
    auto b = walk.next();
    if (!b.ok()) {
      ADD_FAILURE() << "bad header at " << walk.pos();
      break;
    }
    const format::BlockHeader* h = &b->header;
    blocks.push_back({raw, h->flags, h->version, h->raw_len, h->header_len});
    raw += h->raw_len;
  }
  return blocks;
}

void expect_restores(const Bytes& stream, const Bytes& in) {
  Bytes back(in.size() + 1);
  auto r = decompress_into(stream, back.data(), back.size());
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  back.resize(*r);
  EXPECT_TRUE(back == in);
  Bytes par(in.size() + 1);
  auto q = decompress_into(stream, par.data(), par.size(), true);
  ASSERT_TRUE(q.ok()) << q.error().to_string();
  par.resize(*q);
  EXPECT_TRUE(par == in);
}

// Text, binary and noise, tiled to n bytes, so that items see repeats.
Bytes mixed(size_t n) {
  static const Bytes parts[] = {test::system_text(700000), test::system_binary(500000), test::random_bytes(100000, 8)};
  Bytes out;
  for (size_t k = 0; out.size() < n; ++k) {
    const Bytes& p = parts[k % 3];
    out.insert(out.end(), p.begin(), p.begin() + std::min(p.size(), n - out.size()));
  }
  return out;
}

Bytes stream_with(const Bytes& in, size_t piece, size_t item) {
  Bytes out;
  detail::compress_max_stream_with(in, out, piece, item);
  return out;
}

// Deterministic input of n bytes: word text, noise and runs in turn, with
// copies of earlier stretches at near and (from 9 MiB on) far distances, so
// that the hash finder, the splitter, raw blocks and long matches all act.
Bytes pinned_input(size_t n) {
  Bytes out;
  out.reserve(n);
  for (uint64_t k = 0; out.size() < n; ++k) {
    const size_t left = n - out.size();
    Bytes part;
    switch (k % 5) {
      case 0: part = test::text_bytes(200000, k); break;
      case 1: part = test::random_bytes(70000, k); break;
      case 2: part = Bytes(30000, uint8_t('a' + k % 26)); break;
      default: {
        // A copy of an earlier stretch: the start, when far enough away,
        // else from half-way back.
        const size_t from = out.size() > 9437184 ? 0 : out.size() / 2;
        part.assign(out.begin() + from, out.begin() + from + std::min<size_t>(150000, out.size() - from));
      }
    }
    out.insert(out.end(), part.begin(), part.begin() + std::min(part.size(), left));
  }
  return out;
}

uint32_t crc_of(const Bytes& b) { return uint32_t(crc32(0, b.data(), uInt(b.size()))); }

// The encoders' decisions are fixed: their output for a given input must not
// change. The checksums pin the block loop shared by the max driver and the
// dense items (block lengths, parses, table reuse, raw and literal-only
// blocks, unit flags and long matches).
TEST(DensePipeline, OutputIsPinned) {
  const Bytes small = pinned_input(1500000), big = pinned_input(10485760);
  Bytes max_small, long_big, dense_big;
  compress_into_max(small, max_small);
  compress_into_max_long(big, long_big);
  {
    test::ThreadsScope w(3);
    dense_big = stream_with(big, 9961472, 1572864);
  }
  EXPECT_EQ(crc_of(max_small), 2299046641u) << max_small.size();
  EXPECT_EQ(crc_of(long_big), 2419809515u) << long_big.size();
  EXPECT_EQ(crc_of(dense_big), 507372730u) << dense_big.size();
  expect_restores(max_small, small);
  expect_restores(long_big, big);
  expect_restores(dense_big, big);
}

TEST(DensePipeline, SameBytesForEveryWorkerCount) {
  const Bytes in = mixed(3 * 1048576 + 12345);
  const size_t piece = 1048576, item = 300000;
  Bytes first;
  {
    test::ThreadsScope w(2);
    first = stream_with(in, piece, item);
  }
  for (size_t n : {3, 8}) {
    test::ThreadsScope w(n);
    EXPECT_TRUE(stream_with(in, piece, item) == first) << n;
  }
  expect_restores(first, in);
  // Unit starts exactly at piece starts.
  for (const auto& b : dense_blocks(first)) {
    EXPECT_EQ((b.flags & 0x02) != 0, b.offset % piece == 0) << b.offset;
  }
}

// A last piece of one byte is one raw block that starts its own unit.
TEST(DensePipeline, OneByteLastPiece) {
  const size_t piece = 1048576;
  const Bytes in = mixed(piece + 1);
  test::ThreadsScope w(4);
  const Bytes c = stream_with(in, piece, 262144 * 2);
  const auto blocks = dense_blocks(c);
  ASSERT_FALSE(blocks.empty());
  const DenseBlock& last = blocks.back();
  EXPECT_EQ(last.offset, piece);
  EXPECT_EQ(last.raw_len, 1u);
  EXPECT_EQ(last.flags, 0x23);
  EXPECT_EQ(last.header_len, 36u);
  EXPECT_EQ(last.version, 6);
  expect_restores(c, in);
}

// The writer thread runs beside the workers even with one worker: when the
// system will not start it, the calling thread writes once the items are
// made, and the output is the same.
TEST(DensePipeline, WriterThatCannotStartWritesOnTheCaller) {
  const Bytes in = mixed(1048576 + 1);
  const Bytes started = stream_with(in, 1048576, 262144);
  for (size_t n : {1, 4}) {
    test::ThreadsScope w(n);
    test::RefusedThreadsScope refuse;
    EXPECT_EQ(stream_with(in, 1048576, 262144), started) << n;
  }
}

// Up to 8 MiB, and with one worker at any size, the path is max_long's.
TEST(DensePath, ChoiceAroundEightMiB) {
  const Bytes big = mixed(DENSE_MIN + 1);
  const Bytes exact(big.begin(), big.end() - 1);
  Bytes long_exact, long_big;
  compress_into_max_long(exact, long_exact);
  compress_into_max_long(big, long_big);
  {
    test::ThreadsScope w(4);
    Bytes c;
    compress_into_max_dense(exact, c);
    EXPECT_TRUE(c == long_exact);
  }
  {
    test::ThreadsScope w(1);
    Bytes c;
    compress_into_max_dense(big, c);
    EXPECT_TRUE(c == long_big);
  }
  Bytes two, three;
  {
    test::ThreadsScope w(2);
    compress_into_max_dense(big, two);
  }
  {
    test::ThreadsScope w(3);
    compress_into_max_dense(big, three);
  }
  EXPECT_TRUE(two == three);
  // One item that covers its piece from its start is coded exactly as the
  // max_long driver codes the whole input (no seeded history, the same table
  // sizes and long matches): the item coding and the driver agree.
  EXPECT_TRUE(two == long_big);
  expect_restores(two, big);
  const auto blocks = dense_blocks(two);
  for (const auto& b : blocks) {
    EXPECT_EQ((b.flags & 0x02) != 0, b.offset == 0) << b.offset;
  }
}

TEST(DensePath, EmptyAndSmall) {
  test::ThreadsScope w(4);
  for (size_t n : {0, 1, 1000}) {
    const Bytes in = mixed(n);
    Bytes c, l;
    compress_into_max_dense(in, c);
    compress_into_max_long(in, l);
    EXPECT_TRUE(c == l);
    if (n) expect_restores(c, in);
  }
}

}  // namespace
}  // namespace vorl::dense_test
