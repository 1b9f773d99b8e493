#include "trevane/chunked.h"

#include <gtest/gtest.h>

#include <vector>

#include "trevane/reconstruction_data.h"
#include "trevane/tests/deflate_corpus.h"
#include "util/testutil.h"

namespace vorl::trevane::chunked {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(Chunked, PlanCutsAtTheTarget) {
  Parsed p;
  p.block_plain_end = {5'000'000, 9'000'000, 12'000'000, 20'000'000};
  p.contents.block_start_bits = {0, 1000, 2003, 3007};
  const std::vector<Chunk> chunks = plan(p, 8'388'608);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0], (Chunk{0, 2, 0, 9'000'000, 0}));
  EXPECT_EQ(chunks[1], (Chunk{2, 4, 9'000'000, 20'000'000, 2003}));

  // The second chunk's window starts 32 KiB before its text; one starting at
  // 1000 has a prefix of 1000 bytes.
  const Bytes plain(20'000, 7);
  PlainText w = chunk_window(plain, 10'000, 12'000);
  EXPECT_EQ(w.prefix_length, 10'000);
  Bytes big(40'000, 1);
  w = chunk_window(big, 36'000, 40'000);
  EXPECT_EQ(w.prefix_length, 32'768);
  EXPECT_EQ(w.pos_offset, 36'000);
  EXPECT_EQ(w.data.size(), 32'768u + 4'000u);
  w = chunk_window(big, 1'000, 2'000);
  EXPECT_EQ(w.prefix_length, 1'000);

  // Small plain text: one chunk; no blocks: no chunk.
  p.block_plain_end = {10, 20};
  p.contents.block_start_bits = {0, 99};
  EXPECT_EQ(plan(p, 8'388'608), (std::vector<Chunk>{{0, 2, 0, 20, 0}}));
  EXPECT_TRUE(plan(Parsed{}, 100).empty());
}

TEST(Chunked, JoinSharesPartialBytes) {
  std::vector<Part> parts = {{{0x01, 0x1F}, 5}, {{0xA0, 0x33}, 0}, {{0x44}, 3}, {{}, 0}, {{0x55}, 0}};
  EXPECT_EQ(join(parts), (Bytes{0x01, 0xBF, 0x33, 0x44, 0x55}));
  // An empty part after pending bits adds nothing and carries no bits on.
  parts = {{{0x07}, 3}, {{}, 0}, {{0x08}, 0}};
  EXPECT_EQ(join(parts), (Bytes{0x07, 0x08}));
}

// Chunked prediction and re-creation of a whole stream with a small target:
// the joined parts are the stream, and a target above the plain size gives
// one chunk whose data is the whole-stream record.
void check_chunked(const Bytes& z, uint64_t target, const std::string& what) {
  auto parsed_r = parse(z, TrevaneConfig::for_stream(z.size()));
  ASSERT_TRUE(parsed_r.ok()) << what << ": " << parsed_r.error().message();
  const Parsed& parsed = parsed_r.value();
  const std::vector<Chunk> chunks = plan(parsed, target);
  ASSERT_FALSE(chunks.empty());
  std::vector<Bytes> data;
  for (const Chunk& c : chunks) {
    auto d = predict(parsed, c);
    ASSERT_TRUE(d.ok()) << what << ": " << d.error().message();
    data.push_back(std::move(d).value());
  }
  auto params = parameters(data[0]);
  ASSERT_TRUE(params.ok());
  // The record keeps every field the predictor reads.
  EXPECT_EQ(params.value(), ReconstructionData::read(ReconstructionData{parsed.parameters, {}}.write()).value().parameters);
  const auto plain = parsed.plain_text.text();
  std::vector<Part> parts;
  for (size_t i = 0; i < chunks.size(); ++i) {
    auto part = recreate(params.value(), plain, chunks[i].plain_start, chunks[i].plain_end, data[i], i == 0,
                         chunks[i].start_bit, z.size());
    ASSERT_TRUE(part.ok()) << what << " chunk " << i << ": " << part.error().message();
    parts.push_back(std::move(part).value());
  }
  const Bytes joined = join(parts);
  ASSERT_EQ(joined.size(), parsed.contents.compressed_size) << what;
  EXPECT_TRUE(std::equal(joined.begin(), joined.end(), z.begin())) << what;
}

TEST(Chunked, SmallTargetEqualsWholeStream) {
  const Bytes text = ::vorl::test::system_text(400 << 10);
  const Bytes bin = ::vorl::test::system_binary(100 << 10);
  // memLevel 1 makes many small blocks, so chunks begin inside bytes.
  check_chunked(corpus::zlib_raw(text, 6, 15, 1), 20'000, "text 6/1");
  check_chunked(corpus::zlib_raw(text, 9, 15, 2), 50'000, "text 9/2");
  check_chunked(corpus::zlib_raw(text, 1, 15, 1), 8'000, "text 1/1");
  check_chunked(corpus::zlib_raw(bin, 6, 15, 1), 10'000, "bin 6/1");
  check_chunked(corpus::zlib_raw(text, 6, 15, 1, Z_FIXED), 30'000, "fixed");
  check_chunked(corpus::zlib_raw(text, 0), 100'000, "stored");

  // One chunk: the data is the whole-stream record.
  const Bytes z = corpus::zlib_raw(text, 6);
  check_chunked(z, 1 << 30, "one chunk");
  auto whole = trevane_whole_deflate_stream(z, TrevaneConfig::for_stream(z.size()));
  ASSERT_TRUE(whole.ok());
  auto parsed = parse(z, TrevaneConfig::for_stream(z.size()));
  ASSERT_TRUE(parsed.ok());
  const auto chunks = plan(parsed.value(), 1 << 30);
  ASSERT_EQ(chunks.size(), 1u);
  auto data = predict(parsed.value(), chunks[0]);
  ASSERT_TRUE(data.ok());
  EXPECT_EQ(data.value(), whole.value().first.record);
}

// A stream ending with an empty final block after a flush: the last chunk
// holds only that block and no plain text of its own.
TEST(Chunked, TrailingEmptyChunk) {
  const Bytes text = ::vorl::test::system_text(60 << 10);
  const Bytes out = corpus::zlib_raw_flushed(text, Z_SYNC_FLUSH);
  ASSERT_FALSE(out.empty());
  auto parsed = parse(out, TrevaneConfig::for_stream(out.size()));
  ASSERT_TRUE(parsed.ok());
  const auto chunks = plan(parsed.value(), 1);
  ASSERT_GE(chunks.size(), 2u);
  EXPECT_EQ(chunks.back().plain_start, chunks.back().plain_end);
  check_chunked(out, 1, "one block per chunk");
}

TEST(Chunked, Refusals) {
  const Bytes text = ::vorl::test::system_text(100 << 10);
  const Bytes z = corpus::zlib_raw(text, 6, 15, 1);
  // Cut off after complete blocks: whole-stream processing takes it, parse not.
  const Bytes cut(z.begin(), z.begin() + static_cast<std::ptrdiff_t>(z.size() / 2));
  auto p = parse(cut, TrevaneConfig::for_stream(cut.size()));
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().exit_code(), ExitCode::ShortRead);
  EXPECT_EQ(p.error().message(), "incomplete deflate stream");

  TrevaneConfig c = TrevaneConfig::for_stream(z.size());
  c.max_chain_length = 1;
  p = parse(z, c);
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().exit_code(), ExitCode::NoCompressionCandidates);
  EXPECT_EQ(p.error().message(), "max_chain above the configured limit");

  auto parsed = parse(z, TrevaneConfig::for_stream(z.size()));
  ASSERT_TRUE(parsed.ok());
  const auto chunks = plan(parsed.value(), 30'000);
  ASSERT_GE(chunks.size(), 3u);
  auto d1 = predict(parsed.value(), chunks[1]);
  ASSERT_TRUE(d1.ok());
  const auto plain = parsed.value().plain_text.text();
  const auto& params = parsed.value().parameters;
  const Chunk& k = chunks[1];

  // A plain range outside the text is refused, not used.
  auto bad = recreate(params, plain, k.plain_start, plain.size() + 1, d1.value(), false, k.start_bit, z.size());
  ASSERT_FALSE(bad.ok());
  bad = recreate(params, plain, k.plain_end, k.plain_start, d1.value(), false, k.start_bit, z.size());
  ASSERT_FALSE(bad.ok());

  // More plain text than the chunk's corrections cover.
  bad = recreate(params, plain, k.plain_start, k.plain_end + 5000, d1.value(), false, k.start_bit, z.size());
  ASSERT_FALSE(bad.ok());

  // The BlocksEnd rule ends re-creation while plain text remains: a stream
  // whose text ends before a flush's empty stored block, given more text.
  {
    const Bytes f = corpus::zlib_raw_flushed(text, Z_FULL_FLUSH);
    auto pf = parse(f, TrevaneConfig::for_stream(f.size()));
    ASSERT_TRUE(pf.ok());
    const auto one = plan(pf.value(), 1 << 30);
    ASSERT_EQ(one.size(), 1u);
    auto d = predict(pf.value(), one[0]);
    ASSERT_TRUE(d.ok());
    Bytes more(pf.value().plain_text.text().begin(), pf.value().plain_text.text().end());
    more.insert(more.end(), 100, 'x');
    auto early = recreate(pf.value().parameters, more, 0, more.size(), d.value(), true, 0, f.size());
    ASSERT_FALSE(early.ok());
    EXPECT_EQ(early.error().exit_code(), ExitCode::RoundtripMismatch);
    EXPECT_EQ(early.error().message(), "chunk did not use all its plain text");
  }

  // The first chunk's data must be a record.
  EXPECT_EQ(parameters(d1.value()).ok(), false);
  bad = recreate(params, plain, 0, chunks[0].plain_end, Bytes{1, 2, 3}, true, 0, z.size());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().exit_code(), ExitCode::InvalidCompressedWrapper);
}

// Damaged chunk data: an error or bytes no longer than the stream, in bounded
// time; run under the sanitizers too.
TEST(Chunked, DamagedChunkDataFailsInBoundedTime) {
  const Bytes text = ::vorl::test::system_text(60 << 10);
  const Bytes z = corpus::zlib_raw(text, 6, 15, 1);
  auto parsed = parse(z, TrevaneConfig::for_stream(z.size()));
  ASSERT_TRUE(parsed.ok());
  const auto chunks = plan(parsed.value(), 20'000);
  ASSERT_GE(chunks.size(), 2u);
  const auto plain = parsed.value().plain_text.text();
  const auto& params = parsed.value().parameters;
  uint64_t seed = 99;
  auto next = [&] {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<uint32_t>(seed >> 33);
  };
  size_t failures = 0, trials = 0;
  for (size_t i = 0; i < chunks.size(); ++i) {
    const Chunk& k = chunks[i];
    const Bytes data = predict(parsed.value(), k).value();
    for (int t = 0; t < 60; ++t) {
      Bytes d = data;
      if (t % 3 == 0) {
        d.resize(next() % (d.size() + 1));
      } else {
        d[next() % d.size()] ^= static_cast<uint8_t>(1u << (next() % 8));
      }
      ++trials;
      auto r = recreate(params, plain, k.plain_start, k.plain_end, d, i == 0, k.start_bit, z.size());
      if (!r.ok())
        ++failures;
      else
        EXPECT_LE(r.value().bytes.size(), z.size() + 1);
    }
  }
  EXPECT_GT(failures, trials / 4);
}

}  // namespace
}  // namespace vorl::trevane::chunked
