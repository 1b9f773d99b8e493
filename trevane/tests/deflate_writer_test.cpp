// The bit-exact deflate writer: exact bytes, start bits and pending bits,
// symbol choice at the edges of the length and distance tables. Writing back
// real streams is covered beside the reader (deflate_reader_test.cpp).
#include "trevane/deflate/deflate_writer.h"

#include <gtest/gtest.h>

#include "trevane/deflate/deflate_reader.h"
#include "util/testutil.h"

namespace vorl::trevane {
namespace {

using test::Bytes;

Bytes write(const std::vector<DeflateTokenBlock>& blocks, uint32_t start_bits = 0, uint32_t* pending = nullptr) {
  DeflateWriter w(start_bits);
  for (const auto& b : blocks) EXPECT_TRUE(w.encode_block(b).ok());
  auto f = std::move(w).finish();
  if (pending) *pending = f.pending_bits;
  return f.output;
}

TEST(DeflateWriterTest, EmptyBlocks) {
  EXPECT_EQ(write({DeflateTokenBlock::static_huffman({}, true)}), (Bytes{0x03, 0x00}));
  EXPECT_EQ(write({DeflateTokenBlock::stored({}, true)}), (Bytes{0x01, 0x00, 0x00, 0xFF, 0xFF}));
  EXPECT_EQ(write({DeflateTokenBlock::stored({'h', 'i'}, false), DeflateTokenBlock::static_huffman({}, true)}),
            (Bytes{0x00, 0x02, 0x00, 0xFD, 0xFF, 'h', 'i', 0x03, 0x00}));
}

TEST(DeflateWriterTest, StartAndPendingBits) {
  uint32_t pending = 99;
  // Three zero bits, then BFINAL 1, BTYPE 01 and the seven bits of
  // end-of-block: 0x18, 0x00.
  EXPECT_EQ(write({DeflateTokenBlock::static_huffman({}, true)}, 3, &pending), (Bytes{0x18, 0x00}));
  EXPECT_EQ(pending, 0u);
  // A non-final block that ends 5 bits into its second byte.
  Bytes b = write({DeflateTokenBlock::static_huffman({}, false)}, 3, &pending);
  EXPECT_EQ(b, (Bytes{0x10, 0x00}));
  EXPECT_EQ(pending, 5u);
  EXPECT_EQ(b.back() & 0xE0, 0);
  // A stored block ends on a byte boundary.
  write({DeflateTokenBlock::stored({1}, false)}, 7, &pending);
  EXPECT_EQ(pending, 0u);
}

TEST(DeflateWriterTest, LengthAndDistanceSymbols) {
  // Each token in a static block after one literal; the bits after the
  // 3 header bits and the 8-bit literal code are checked against hand
  // packing: length code (7 or 8 bits, most significant first), length extra
  // bits, 5-bit distance code, distance extra bits.
  struct Case {
    uint32_t length, dist;
    uint32_t lsym, lextra_bits, lextra, dsym, dextra_bits, dextra;
  } cases[] = {
      {3, 1, 257, 0, 0, 0, 0, 0},          {10, 1, 264, 0, 0, 0, 0, 0},       {11, 4, 265, 1, 0, 3, 0, 0},
      {257, 1, 284, 5, 30, 0, 0, 0},       {258, 1, 285, 0, 0, 0, 0, 0},      {227, 5, 284, 5, 0, 4, 1, 0},
      {4, 256, 258, 0, 0, 15, 6, 63},      {4, 257, 258, 0, 0, 16, 7, 0},     {4, 384, 258, 0, 0, 16, 7, 127},
      {4, 385, 258, 0, 0, 17, 7, 0},       {5, 24577, 259, 0, 0, 29, 13, 0},  {5, 32768, 259, 0, 0, 29, 13, 8191},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.length) + "/" + std::to_string(c.dist));
    DeflateTokenBlock blk = DeflateTokenBlock::static_huffman(
        {DeflateToken::literal(0), DeflateToken::reference({uint8_t(c.length - 3), uint16_t(c.dist)})}, true);
    // Hand packing.
    Bytes expect;
    uint32_t n = 0;
    auto bit = [&](uint32_t b) {
      if (n % 8 == 0) expect.push_back(0);
      expect.back() |= static_cast<uint8_t>(b << (n % 8));
      n++;
    };
    auto put = [&](uint32_t v, uint32_t k) {
      for (uint32_t i = 0; i < k; ++i) bit((v >> i) & 1);
    };
    auto code = [&](uint32_t v, uint32_t k) {
      for (uint32_t i = k; i-- > 0;) bit((v >> i) & 1);
    };
    put(1, 1), put(1, 2);
    code(0x30, 8);
    if (c.lsym < 280) code(c.lsym - 256, 7);
    else code(0xC0 + c.lsym - 280, 8);
    put(c.lextra, c.lextra_bits);
    code(c.dsym, 5);
    put(c.dextra, c.dextra_bits);
    code(0, 7);
    EXPECT_EQ(write({blk}), expect);
  }
}

TEST(DeflateWriterTest, CanonicalCodes) {
  // RFC 1951's example: lengths 3,3,3,3,3,2,4,4 give codes 010, 011, 100,
  // 101, 110, 00, 1110, 1111 (here bit-reversed over their lengths).
  std::vector<uint16_t> codes = calc_huffman_codes(std::vector<uint8_t>{3, 3, 3, 3, 3, 2, 4, 4});
  EXPECT_EQ(codes, (std::vector<uint16_t>{0b010, 0b110, 0b001, 0b101, 0b011, 0b00, 0b0111, 0b1111}));
  EXPECT_EQ(calc_huffman_codes(std::vector<uint8_t>{0, 1, 0, 1}), (std::vector<uint16_t>{0, 0, 0, 1}));
}

TEST(DeflateWriterTest, HeaderWithLongestZeroRun) {
  // run codes ending in a LongZeroRun of 138: its 7 extra bits are 127.
  HuffmanOriginalEncoding h;
  h.num_literals = 257 + 31;   // 288 lengths
  h.num_distances = 32;
  h.num_code_length_codes = 4;  // 16, 17, 18, 0
  h.code_length_code_lengths[18] = 1;
  h.code_length_code_lengths[0] = 2;
  h.code_length_code_lengths[16] = 2;
  h.run_codes = {{TreeCodeType::Length, 0}, {TreeCodeType::LongZeroRun, 43}, {TreeCodeType::LongZeroRun, 138},
                 {TreeCodeType::LongZeroRun, 138}};
  BitWriter bw;
  Bytes out;
  ASSERT_TRUE(write_huffman_header(h, bw, out).ok());
  bw.pad(0, out);
  // 5 + 5 + 4 + 4 x 3 header bits, then code 0 (10), 18 (0) + 32, 18 + 127,
  // 18 + 127.
  const uint32_t total = 5 + 5 + 4 + 12 + 2 + 8 + 8 + 8;
  ASSERT_EQ(out.size(), (total + 7) / 8);
  auto bits_at = [&](uint32_t pos, uint32_t k) {
    uint32_t v = 0;
    for (uint32_t i = 0; i < k; ++i) v |= ((out[(pos + i) / 8] >> ((pos + i) % 8)) & 1u) << i;
    return v;
  };
  EXPECT_EQ(bits_at(0, 5), 31u);
  EXPECT_EQ(bits_at(5, 5), 31u);
  EXPECT_EQ(bits_at(10, 4), 0u);
  EXPECT_EQ(bits_at(total - 7, 7), 127u);
  EXPECT_EQ(bits_at(total - 15, 7), 127u);
  EXPECT_EQ(bits_at(total - 23, 7), 32u);
}

TEST(DeflateWriterTest, RefusesBlocksOutsideTheFormat) {
  DeflateWriter w;
  EXPECT_FALSE(w.encode_block(DeflateTokenBlock::stored(Bytes(65536, 0), true)).ok());
  DeflateWriter w2;
  EXPECT_FALSE(
      w2.encode_block(DeflateTokenBlock::static_huffman({DeflateToken::reference({0, 40000})}, true)).ok());
  HuffmanOriginalEncoding h;
  h.num_code_length_codes = 20;
  DeflateWriter w3;
  EXPECT_FALSE(w3.encode_block(DeflateTokenBlock::dynamic_huffman({}, h, true)).ok());
  h.num_code_length_codes = 19;
  h.run_codes = {{TreeCodeType::Length, 16}};
  DeflateWriter w4;
  EXPECT_FALSE(w4.encode_block(DeflateTokenBlock::dynamic_huffman({}, h, true)).ok());
}

}  // namespace
}  // namespace vorl::trevane
