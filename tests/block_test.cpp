// Block stream framing: writers, the header walk and its messages, the
// sequential decoder's checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "block.h"
#include "format.h"
#include "util/testutil.h"
#include "x86_compress.h"

namespace vorl::block_test {
namespace {

using test::Bytes;

std::string error_text(std::span<const uint8_t> stream, size_t cap = 1 << 20) {
  Bytes out(cap ? cap : 1);
  auto r = decompress_sequential_impl(stream, out.data(), cap);
  return r.ok() ? "ok" : r.error().to_string();
}

Bytes raw_stream(const Bytes& data) {
  Bytes s;
  write_raw_block(data, BLOCK_UNIT_START, s);
  return s;
}

void put32(Bytes& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }
void put16(Bytes& b, size_t at, uint16_t v) { std::memcpy(b.data() + at, &v, 2); }

TEST(BlockStreamTest, RawBlockOfAbcIsExact) {
  Bytes out;
  compress_into(test::bytes_of("abc"), out);
  const Bytes expected = {'D', 'M', 'I', 'S', 6, 0, 0x23, 0, 0xB7, 0x3F, 0x4B, 0x36, 3, 0, 0, 0, 0, 0, 0, 0,
                          0,   0,   0,   0,   0, 0, 0,    0, 0,    0,    0,    0,    3, 0, 0, 0, 'a', 'b', 'c'};
  EXPECT_EQ(out, expected);
  Bytes back(3);
  EXPECT_EQ(*decompress_sequential_impl(out, back.data(), 3), 3u);
  EXPECT_EQ(back, test::bytes_of("abc"));
}

TEST(BlockStreamTest, EmptyAndShortStreams) {
  Bytes empty;
  EXPECT_EQ(*total_uncompressed_len(empty), 0u);
  Bytes out(1);
  EXPECT_EQ(*decompress_sequential_impl(empty, out.data(), 0), 0u);
  Bytes valid = raw_stream(test::bytes_of("hello"));
  for (size_t n = 1; n <= 7; ++n) {
    Bytes shorty(n, 'D');
    EXPECT_EQ(error_text(shorty), "Corrupted bitstream: Trailing unparsed bytes or truncated block");
    EXPECT_EQ(total_uncompressed_len(shorty).error().to_string(),
              "Corrupted bitstream: Trailing unparsed bytes or truncated block header");
    Bytes trailing = valid;
    trailing.insert(trailing.end(), n, 0);
    EXPECT_EQ(error_text(trailing), "Corrupted bitstream: Trailing unparsed bytes or truncated block");
  }
}

TEST(BlockStreamTest, HeaderFailures) {
  Bytes valid = raw_stream(test::text_bytes(100));
  struct Case {
    const char* name;
    Bytes stream;
    const char* text;
  };
  std::vector<Case> cases;
  {
    Bytes b = {0x56, 0x21, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80};  // varint runs past the data
    cases.push_back({"compact varint past end", b, "Corrupted bitstream: Truncated block header"});
  }
  {
    Bytes c = {0x56, 0x20, 0x05, 0x05, 0x01, 0x01, 0x02, 0x03};  // coded: 4 varints then only 2 checksum bytes
    cases.push_back({"compact checksum does not fit", c, "Corrupted bitstream: Truncated block header"});
  }
  {
    Bytes b(20, 0);
    std::memcpy(b.data(), "DMIS", 4);
    cases.push_back({"DMIS without 36 bytes", b, "Corrupted bitstream: Truncated block header"});
  }
  {
    Bytes b = valid;
    b[0] = 'X';
    cases.push_back({"other magic", b, "Invalid magic block header"});
  }
  for (uint16_t v : {5, 10}) {
    Bytes b = valid;
    put16(b, 4, v);
    cases.push_back({"version", b, v == 5 ? "Unsupported bitstream version: 5" : "Unsupported bitstream version: 10"});
  }
  {
    Bytes b = valid;
    put32(b, 12, 262145);
    cases.push_back({"raw_len above block size", b, "Corrupted bitstream: Implausible block header"});
  }
  {
    Bytes b = valid;
    put16(b, 4, 9);
    put16(b, 6, 0x20);
    put32(b, 24, 1);  // offsets_len of a coded block
    cases.push_back({"coded block with offsets", b, "Corrupted bitstream: Implausible block header"});
  }
  {
    Bytes b = valid;
    put16(b, 4, 9);
    put16(b, 6, 0x20);
    put32(b, 16, 100 / 3 + 2);  // seq_count one above raw_len / 3 + 1
    put32(b, 32, 0);
    put32(b, 20, 64);
    cases.push_back({"too many sequences", b, "Corrupted bitstream: Implausible block header"});
  }
  {
    Bytes b(valid.begin(), valid.end() - 1);
    cases.push_back({"payload past end", b, "Corrupted bitstream: Truncated compressed block payload"});
  }
  {
    Bytes b = valid;
    put16(b, 6, 0x20 | 0x02);  // no longer raw: a token block whose sections are the 100 bytes
    put32(b, 16, 10);
    put32(b, 20, 11);
    put32(b, 32, 89);
    cases.push_back({"token section length mismatch", b, "Corrupted bitstream: Token section length mismatch"});
  }
  {
    Bytes b = valid;
    put16(b, 6, 0x20 | 0x04);
    put32(b, 16, 10);
    put32(b, 20, 10);
    put32(b, 32, 90);
    cases.push_back({"huffman tokens", b, "Corrupted bitstream: Huffman token blocks not supported yet"});
  }
  {
    Bytes b = valid;
    put16(b, 4, 8);
    put16(b, 6, 0x20);
    put32(b, 16, 1);
    put32(b, 32, 0);
    put32(b, 20, 100);
    b[36 + 2] = 7;  // dictionary id in the full sub-header
    cases.push_back({"dictionary id", b, "Corrupted bitstream: dictionary id mismatch"});
  }
  for (const auto& c : cases) EXPECT_EQ(error_text(c.stream), c.text) << c.name;
}

TEST(BlockStreamTest, ChecksumMismatchInBothChecksums) {
  Bytes data = test::bytes_of("abc");
  Bytes crc = raw_stream(data);
  crc[36] = 'x';
  EXPECT_EQ(error_text(crc), "CRC32 checksum mismatch: expected=0x364B3FB7, computed=0x" +
                                 [] {
                                   char buf[9];
                                   snprintf(buf, sizeof buf, "%08X", format::crc32c(test::bytes_of("xbc")));
                                   return std::string(buf);
                                 }());
  Bytes sum = raw_stream(data);
  put16(sum, 6, BLOCK_RAW | BLOCK_UNIT_START);  // no CRC-32C flag: sum16 is checked
  put32(sum, 8, 0x024D0127);
  EXPECT_EQ(error_text(sum), "ok");
  sum[36] = 'b';
  auto r = decompress_sequential_impl(sum, Bytes(3).data(), 3);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, CodecError::Kind::ChecksumMismatch);
  EXPECT_EQ(r.error().a, 0x024D0127u);
  EXPECT_EQ(r.error().b, format::sum16(test::bytes_of("bbc")));
}

TEST(BlockStreamTest, CompactRawBlockAndFullVersion9) {
  Bytes data = test::text_bytes(300);
  format::BlockHeader h;
  h.flags = BLOCK_RAW | BLOCK_CRC32C | BLOCK_UNIT_START;
  h.raw_len = h.payload_len = 300;
  h.checksum = format::crc32c(data);
  Bytes s;
  h.write_compact(s);
  s.insert(s.end(), data.begin(), data.end());
  Bytes out(300);
  ASSERT_EQ(*decompress_sequential_impl(s, out.data(), 300), 300u);
  EXPECT_EQ(out, data);
  EXPECT_EQ(*total_uncompressed_len(s), 300u);
  // No writer makes a compact raw header; a reader holds its payload_len to
  // the coded blocks' bound (2 x raw_len + 4096) and sizes nothing by it.
  for (uint32_t payload_len : {0u, 1u, 299u, 301u, 2u * 300 + 4096, 2u * 300 + 4097}) {
    h.payload_len = payload_len;
    Bytes c;
    h.write_compact(c);
    c.insert(c.end(), data.begin(), data.end());
    if (payload_len > 2 * 300 + 4096) {
      EXPECT_EQ(error_text(c), "Corrupted bitstream: Implausible block header");
      continue;
    }
    ASSERT_EQ(*decompress_sequential_impl(c, out.data(), 300), 300u) << payload_len;
    EXPECT_EQ(out, data);
  }
  // A full-form header of version 9 with the raw flag is read like the compact one.
  Bytes full = raw_stream(data);
  put16(full, 4, 9);
  put32(full, 32, 0);
  ASSERT_EQ(*decompress_sequential_impl(full, out.data(), 300), 300u);
}

TEST(BlockStreamTest, OutputTooSmallNamesTheFailingBlockTotal) {
  Bytes data = test::random_bytes(3 * MAX_BLOCK_SIZE + 5);
  Bytes s;
  compress_into(data, s);
  EXPECT_EQ(*total_uncompressed_len(s), data.size());
  Bytes out(data.size());
  auto r = decompress_sequential_impl(s, out.data(), data.size() - 1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "Output buffer too small: required=786437, provided=786436");
  ASSERT_EQ(*decompress_sequential_impl(s, out.data(), data.size()), data.size());
  EXPECT_EQ(out, data);
}

// Decodes the whole stream through a window of `reach`, releasing every byte
// as soon as it is there; the bytes, or the first error. `most_held` is the
// largest window seen.
Result<Bytes> through_window(std::span<const uint8_t> stream, uint64_t reach, size_t* most_held = nullptr) {
  BlockWindow w = VORL_TRY(BlockWindow::open(stream, UINT64_MAX, reach));
  Bytes out;
  while (!w.at_end()) {
    const format::BlockHeader h = VORL_TRY(w.header());
    VORL_TRY(w.decode(h, w.from() + w.held().size()));
    out.insert(out.end(), w.held().end() - h.raw_len, w.held().end());
    if (most_held) *most_held = std::max(*most_held, w.held().size());
  }
  return out;
}

// The windowed reader decodes what the sequential decoder does, refuses a
// match that reaches further back than its reach before the block, or into
// the unit before its own, and lets go of what its reader released.
TEST(BlockStreamTest, WindowReachUnitsAndRelease) {
  // Two blocks of one unit; 10 KiB after the second block's start repeat
  // the 10 KiB 6 KiB before it.
  Bytes text = test::random_bytes(300 * 1024, 11);
  std::copy(text.begin() + 250 * 1024, text.begin() + 260 * 1024, text.begin() + 256 * 1024);
  Bytes s;
  compress_into(text, s);
  const format::BlockHeader first = *read_block_header(s, 0);
  ASSERT_EQ(first.raw_len, 256u * 1024);
  const size_t second = first.header_len + first.payload_size();
  ASSERT_EQ(std::memcmp(s.data() + second, "DMIS", 4), 0);

  auto whole = through_window(s, WINDOWED_REACH);
  ASSERT_TRUE(whole.ok()) << whole.error().to_string();
  EXPECT_TRUE(*whole == text);
  auto near = through_window(s, 4 * 1024);
  ASSERT_FALSE(near.ok()) << "a match 6 KiB back through a window of 4 KiB";
  Bytes split = s;
  split[second + 6] |= BLOCK_UNIT_START;
  ASSERT_FALSE(through_window(split, WINDOWED_REACH).ok()) << "a match into the unit before";
  EXPECT_NE(error_text(split), "ok") << "the sequential decoder refuses it too";

  // 16 MiB of zeros through a window of 1 MiB, every byte released as it
  // comes: never more than the reach, the next block and the least drop.
  Bytes zeros;
  for (int i = 0; i < 64; ++i) {
    Bytes b;
    compress_into(Bytes(MAX_BLOCK_SIZE, 0), b);
    zeros.insert(zeros.end(), b.begin(), b.end());
  }
  size_t most = 0;
  auto long_run = through_window(zeros, 1 << 20, &most);
  ASSERT_TRUE(long_run.ok());
  EXPECT_EQ(long_run->size(), 64u * MAX_BLOCK_SIZE);
  EXPECT_LE(most, (size_t(3) << 20) + MAX_BLOCK_SIZE) << "bytes held";
}

}  // namespace
}  // namespace vorl::block_test
