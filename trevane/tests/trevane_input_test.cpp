// PlainText and its cursor: absolute positions, windows, debug texts.
#include "trevane/trevane_input.h"

#include <gtest/gtest.h>

#include <numeric>

namespace vorl::trevane {
namespace {

TEST(PlainTextTest, WholeStream) {
  PlainText t;
  EXPECT_EQ(t.debug(), "PlainText { prefix_length: 0, pos_offset:0 data: len=0 }");
  t.append(std::vector<uint8_t>{'h', 'e', 'l', 'l', 'o'});
  EXPECT_EQ(t.text().size(), 5u);
  // Without a start argument the cursor begins just past the prefix, which is index 0 here as
  // there is none.
  TrevaneInput c(t);
  EXPECT_EQ(c.pos, 0);
  EXPECT_EQ(c.abs_pos(), 0u);
  c.advance(3);
  EXPECT_EQ(c.abs_pos(), 3u);
  EXPECT_EQ(c.remaining(), 2u);
  EXPECT_EQ(c.cur_char(), 'l');
  EXPECT_EQ(c.cur_chars().size(), 2u);
  EXPECT_EQ(c.debug(), "TrevaneInput { data: PlainText { prefix_length: 0, pos_offset:0 data: len=5 }, pos: 3 }");
  c.advance(2);
  EXPECT_EQ(c.remaining(), 0u);
}

TEST(PlainTextTest, ChunkWindow) {
  std::vector<uint8_t> bytes(32768 + 100);
  std::iota(bytes.begin(), bytes.end(), 0);
  // The offset is the absolute position of the first byte after the prefix, so index 0 stands at
  // 1000000 - 32768 = 967232.
  PlainText w = PlainText::window(bytes, 32768, 1000000);
  EXPECT_EQ(w.debug(), "PlainText { prefix_length: 32768, pos_offset:1000000 data: len=32868 }");
  TrevaneInput c(w);
  EXPECT_EQ(c.pos, 32768);
  EXPECT_EQ(c.abs_pos(), 1000000u);
  EXPECT_EQ(w.absolute_position(0), 967232u);
  ASSERT_EQ(w.text().size(), 100u);
  EXPECT_EQ(w.text()[0], bytes[32768]);
  // An explicit start index can lie inside the prefix, so the cursor can also walk the bytes
  // before the window's own text.
  TrevaneInput from_prefix(w, 0);
  EXPECT_EQ(from_prefix.abs_pos(), 967232u);
  // A window at the very start: the prefix lies before the stream, and its
  // absolute positions wrap as 32-bit values.
  PlainText start = PlainText::window(bytes, 16, 0);
  EXPECT_EQ(start.absolute_position(0), 0xFFFFFFF0u);
  EXPECT_EQ(start.absolute_position(16), 0u);
}

TEST(PlainTextDeathTest, BrokenInvariants) {
  PlainText t;
  t.append(std::vector<uint8_t>{1, 2});
  // A prefix of 3 exceeds the 2 bytes held, so text() has no valid start and must abort.
  t.prefix_length = 3;
  EXPECT_DEATH((void)t.text(), "");
  // Makes the prefix valid again, so that the next death comes from advancing 3 over 2 remaining
  // bytes.
  t.prefix_length = 0;
  TrevaneInput c(t);
  EXPECT_DEATH(c.advance(3), "");
}

}  // namespace
}  // namespace vorl::trevane
