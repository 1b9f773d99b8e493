// The deflate stream reader: exact cases, its refusals and partial results,
// real streams against zlib's inflate, and a bounded fuzz run.
#include "trevane/deflate/deflate_reader.h"

#include <gtest/gtest.h>

#include <map>

#include "trevane/deflate/deflate_writer.h"
#include "trevane/tests/deflate_corpus.h"
#include "util/testutil.h"

namespace vorl::trevane {
namespace {

using test::Bytes;

// Packs bits least significant first; Huffman codes go most significant
// bit first.
struct Bits {
  Bytes out;
  uint32_t n = 0;
  void put(uint32_t v, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) bit((v >> i) & 1);
  }
  void code(uint32_t c, uint32_t len) {
    for (uint32_t i = len; i-- > 0;) bit((c >> i) & 1);
  }
  void bit(uint32_t b) {
    if (n % 8 == 0) out.push_back(0);
    out.back() |= static_cast<uint8_t>(b << (n % 8));
    n++;
  }
  // Fixed-code symbols.
  void lit(uint32_t s) {
    if (s < 144) code(0x30 + s, 8);
    else if (s < 256) code(0x190 + s - 144, 9);
    else if (s < 280) code(s - 256, 7);
    else code(0xC0 + s - 280, 8);
  }
  void dist(uint32_t s) { code(s, 5); }
};

void expect_error(const Bytes& in, ExitCode code, const std::string& message, uint64_t limit = 1 << 30) {
  DeflateParser p(limit);
  auto r = p.parse(in);
  ASSERT_FALSE(r.ok()) << message;
  EXPECT_EQ(r.error().exit_code(), code) << r.error().message();
  EXPECT_EQ(r.error().message().rfind(message + "\n at trevane/deflate/", 0), 0u) << r.error().message();
  EXPECT_EQ(p.plain_text.data.size(), 0u) << "a failed first block leaves no plain text";
}

TEST(DeflateReaderTest, StoredBlocks) {
  DeflateParser p(1 << 20);
  auto r = p.parse(Bytes{0x01, 0x00, 0x00, 0xFF, 0xFF, 0xAB});
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r->blocks.size(), 1u);
  EXPECT_EQ(r->blocks[0], DeflateTokenBlock::stored({}, true));
  EXPECT_EQ(r->block_start_bits, std::vector<uint64_t>{0});
  EXPECT_EQ(r->compressed_size, 5u) << "bytes after the final block are not used";
  EXPECT_TRUE(p.finished);

  // A non-final stored block of 3 bytes, then a final static block that
  // starts at bit 64.
  Bits b;
  b.put(0, 3);
  b.put(0, 5);
  for (uint8_t x : Bytes{0x03, 0x00, 0xFC, 0xFF, 'x', 'y', 'z'}) b.put(x, 8);
  b.put(1, 1), b.put(1, 2), b.lit('!'), b.lit(256);
  DeflateParser q(1 << 20);
  auto s = q.parse(b.out);
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(s->block_start_bits, (std::vector<uint64_t>{0, 64}));
  EXPECT_EQ(q.plain_text.data, test::bytes_of("xyz!"));
  EXPECT_EQ(s->compressed_size, b.out.size());

  expect_error({0x01, 0x05, 0x00, 0x05, 0x00}, ExitCode::InvalidDeflate, "Block length mismatch");
  expect_error({0x09, 0x00, 0x00, 0xFF, 0xFF}, ExitCode::NonZeroPadding,
               "nonzero padding found before uncompressed block");
  expect_error({0x01, 0x03, 0x00, 0xFC, 0xFF, 'a'}, ExitCode::ShortRead, "failed to fill whole buffer");
  expect_error({0x01, 0x03, 0x00}, ExitCode::ShortRead, "failed to fill whole buffer");
}

TEST(DeflateReaderTest, HeaderAndPaddingErrors) {
  expect_error({}, ExitCode::ShortRead, "failed to fill whole buffer");
  expect_error({0x07}, ExitCode::InvalidDeflate, "Invalid block type");
  // A final empty static block: 3 header bits, 7 bits of end-of-block, then
  // 6 padding bits that must be zero.
  DeflateParser ok(100);
  auto r = ok.parse(Bytes{0x03, 0x00});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->blocks[0], DeflateTokenBlock::static_huffman({}, true));
  EXPECT_EQ(r->compressed_size, 2u);
  expect_error({0x03, 0x80}, ExitCode::NonZeroPadding, "nonzero padding found at end of stream");
}

TEST(DeflateReaderTest, StaticTokens) {
  struct Case {
    const char* what;
    uint32_t len_symbol, len_extra_bits, len_extra;
    ExitCode code;  // ExitCode(0): accepted
    const char* message;
  } cases[] = {
      {"258 as symbol 285", 285, 0, 0, ExitCode(0), ""},
      {"257 as symbol 284 + 30", 284, 5, 30, ExitCode(0), ""},
      {"258 as symbol 284 + 31", 284, 5, 31, ExitCode::InvalidDeflate, "Non-standard 258 length code"},
      {"symbol 286", 286, 0, 0, ExitCode::InvalidDeflate, "Invalid length code"},
      {"symbol 287", 287, 0, 0, ExitCode::InvalidDeflate, "Invalid length code"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bits b;
    b.put(1, 1), b.put(1, 2);
    b.lit('a');
    b.lit(c.len_symbol);
    b.put(c.len_extra, c.len_extra_bits);
    b.dist(0);  // distance 1
    b.lit(256);
    DeflateParser p(1 << 20);
    auto r = p.parse(b.out);
    if (c.code == ExitCode(0)) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      const uint32_t length = c.len_symbol == 285 ? 258 : 257;
      ASSERT_EQ(r->blocks[0].tokens.size(), 2u);
      EXPECT_EQ(r->blocks[0].tokens[1].reference(), (DeflateTokenReference{uint8_t(length - 3), 1}));
      EXPECT_EQ(p.plain_text.data, Bytes(length + 1, 'a')) << "the overlapping copy repeats the byte";
    } else {
      expect_error(b.out, c.code, c.message);
    }
  }
  // Distances: symbol 30 and 31 are refused, and so is a distance reaching
  // before the first byte.
  for (uint32_t d : {30u, 31u}) {
    Bits b;
    b.put(1, 1), b.put(1, 2), b.lit('a'), b.lit(257), b.dist(d), b.lit(256);
    expect_error(b.out, ExitCode::InvalidDeflate, "Invalid distance code");
  }
  Bits far;
  far.put(1, 1), far.put(1, 2), far.lit('a'), far.lit(257), far.dist(1), far.lit(256);  // distance 2
  expect_error(far.out, ExitCode::InvalidDeflate, "Invalid distance in reference");
  EXPECT_EQ((DeflateTokenReference{0, 1}).debug(), "DeflateTokenReference { len: 3, dist: 1 }");
  EXPECT_EQ((DeflateTokenReference{255, 32768}).debug(), "DeflateTokenReference { len: 258, dist: 32768 }");
}

TEST(DeflateReaderTest, PlainTextLimit) {
  auto literals = [](Bits& b, int n, bool final_block) {
    b.put(final_block, 1), b.put(1, 2);
    for (int i = 0; i < n; ++i) b.lit('a' + i);
    b.lit(256);
  };
  Bits ten;
  literals(ten, 10, true);
  DeflateParser p10(10);
  EXPECT_TRUE(p10.parse(ten.out).ok());

  Bits eleven;
  literals(eleven, 11, true);
  expect_error(eleven.out, ExitCode::PlainTextLimit, "Plain text limit exceeded", 10);

  // With a completed block first, the parse returns that block. It ends 3 +
  // 3 * 8 + 7 = 34 bits in, so its fifth byte is shared and not counted.
  Bits two;
  literals(two, 3, false);
  literals(two, 11, true);
  DeflateParser p(10);
  auto r = p.parse(two.out);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->blocks.size(), 1u);
  EXPECT_EQ(r->block_start_bits, std::vector<uint64_t>{0});
  EXPECT_EQ(r->compressed_size, 4u);
  EXPECT_EQ(p.plain_text.data, test::bytes_of("abc"));
  EXPECT_FALSE(p.finished);
}

// With a block weight, each block read counts that many bytes against the
// limit beside its plain text; the blocks that fit are returned, and the
// parse says it stopped at the limit.
TEST(DeflateReaderTest, BlockWeight) {
  auto literals = [](Bits& b, int n, bool final_block) {
    b.put(final_block, 1), b.put(1, 2);
    for (int i = 0; i < n; ++i) b.lit('a' + i);
    b.lit(256);
  };
  Bits three;
  for (int k = 0; k < 3; ++k) literals(three, 2, k == 2);
  for (const uint64_t limit : {uint64_t{6}, uint64_t{6 + 3 * 100}}) {
    DeflateParser p(limit);
    p.block_weight = limit == 6 ? 0 : 100;
    auto r = p.parse(three.out);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->blocks.size(), 3u);
    EXPECT_TRUE(p.finished && !p.hit_limit);
  }
  DeflateParser short_of(6 + 3 * 100 - 1);
  short_of.block_weight = 100;
  auto r = short_of.parse(three.out);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->blocks.size(), 2u);
  EXPECT_EQ(short_of.plain_text.data, test::bytes_of("abab"));
  EXPECT_FALSE(short_of.finished);
  EXPECT_TRUE(short_of.hit_limit);
}

TEST(DeflateReaderTest, TruncatedStreams) {
  Bytes text = test::system_text(60000);
  Bytes rnd = test::random_bytes(60000, 3);
  text.insert(text.end(), rnd.begin(), rnd.end());
  Bytes z = corpus::zlib_raw(text, 6, 15, 1);  // memLevel 1: blocks of 127 tokens
  DeflateParser whole(1 << 30);
  auto all = whole.parse(z);
  ASSERT_TRUE(all.ok());
  ASSERT_GE(all->blocks.size(), 2u);
  const uint64_t second = all->block_start_bits[1];

  // Cut inside the second block: the first block only.
  Bytes cut(z.begin(), z.begin() + (second / 8 + 40));
  DeflateParser p(1 << 30);
  auto r = p.parse(cut);
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r->blocks.size(), 1u);
  EXPECT_EQ(r->blocks[0], all->blocks[0]);
  EXPECT_EQ(r->block_start_bits, std::vector<uint64_t>{0});
  EXPECT_EQ(r->compressed_size, second / 8) << "the byte shared with the second block is not counted";
  const size_t first_plain = all->blocks[0].tokens.size();  // at least this many bytes
  EXPECT_GE(p.plain_text.data.size(), first_plain);
  EXPECT_TRUE(std::equal(p.plain_text.data.begin(), p.plain_text.data.end(), text.begin()));
  EXPECT_FALSE(p.finished);

  // Cut inside the first block: the error itself.
  expect_error(Bytes(z.begin(), z.begin() + second / 8 - 10), ExitCode::ShortRead, "failed to fill whole buffer");
}

// A dynamic header with lengths 2 for 'a' and for 256, 257, 258 (the last
// three sent as a Repeat right after zero runs, so it repeats the 2), and two
// distance codes of length 1; all 19 code-length-code lengths are sent.
HuffmanOriginalEncoding quirky_header() {
  HuffmanOriginalEncoding h;
  h.num_literals = 259;
  h.num_distances = 2;
  h.num_code_length_codes = 19;
  h.code_length_code_lengths[18] = 2;
  h.code_length_code_lengths[17] = 2;
  h.code_length_code_lengths[16] = 2;
  h.code_length_code_lengths[2] = 3;
  h.code_length_code_lengths[1] = 3;
  h.run_codes = {{TreeCodeType::LongZeroRun, 97}, {TreeCodeType::Length, 2},  {TreeCodeType::LongZeroRun, 138},
                 {TreeCodeType::ZeroRun, 10},     {TreeCodeType::ZeroRun, 10}, {TreeCodeType::Repeat, 3},
                 {TreeCodeType::Length, 1},       {TreeCodeType::Length, 1}};
  return h;
}

TEST(DeflateReaderTest, RunCodes) {
  HuffmanOriginalEncoding h;
  h.num_literals = 257;
  h.num_distances = 1;
  h.run_codes = {{TreeCodeType::Length, 8}, {TreeCodeType::Repeat, 3}, {TreeCodeType::ZeroRun, 3},
                 {TreeCodeType::Repeat, 3}};
  std::vector<uint8_t> lit, dist;
  h.get_literal_distance_lengths(lit, dist);
  EXPECT_EQ(std::vector<uint8_t>(lit.begin(), lit.begin() + 10), (std::vector<uint8_t>{8, 8, 8, 8, 0, 0, 0, 8, 8, 8}));
  EXPECT_EQ(lit.size(), 257u);
  EXPECT_EQ(dist.size(), 1u);

  // A Repeat before any explicit length repeats 0.
  h.run_codes = {{TreeCodeType::Repeat, 3}, {TreeCodeType::Length, 5}};
  h.get_literal_distance_lengths(lit, dist);
  EXPECT_EQ(std::vector<uint8_t>(lit.begin(), lit.begin() + 4), (std::vector<uint8_t>{0, 0, 0, 5}));

  // The whole block, written and read back.
  DeflateTokenBlock block = DeflateTokenBlock::dynamic_huffman(
      {DeflateToken::literal('a'), DeflateToken::reference({0, 1}), DeflateToken::reference({1, 2})}, quirky_header(),
      true);
  DeflateWriter w;
  ASSERT_TRUE(w.encode_block(block).ok());
  Bytes bytes = std::move(w).finish().output;
  DeflateParser p(1 << 20);
  auto r = p.parse(bytes);
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r->blocks.size(), 1u);
  EXPECT_EQ(r->blocks[0], block);
  EXPECT_EQ(r->compressed_size, bytes.size());
  EXPECT_EQ(p.plain_text.data, Bytes(8, 'a'));
}

TEST(DeflateReaderTest, HuffmanCodeChecks) {
  // Distance codes that do not form a complete code.
  for (auto dist : {std::vector<RunCode>{{TreeCodeType::Length, 0}, {TreeCodeType::Length, 0}},
                    std::vector<RunCode>{{TreeCodeType::Length, 1}, {TreeCodeType::Length, 0}},
                    std::vector<RunCode>{{TreeCodeType::Length, 1}, {TreeCodeType::Length, 2}}}) {
    HuffmanOriginalEncoding h = quirky_header();
    h.code_length_code_lengths[17] = 3;  // make room for symbol 0
    h.code_length_code_lengths[16] = 3;
    h.code_length_code_lengths[0] = 2;
    h.run_codes.resize(6);
    h.run_codes.insert(h.run_codes.end(), dist.begin(), dist.end());
    BitWriter bw;
    Bytes out;
    bw.write_bits(1, 1, out), bw.write_bits(2, 2, out);
    ASSERT_TRUE(write_huffman_header(h, bw, out).ok());
    bw.write_bits(0, 16, out);
    bw.pad(0, out);
    expect_error(out, ExitCode::InvalidDeflate, "Invalid Huffman code lengths");
  }
  // Over-subscribed and incomplete trees, and the lengths the check allows.
  EXPECT_FALSE(calculate_huffman_code_tree(std::vector<uint8_t>{}).ok());
  EXPECT_FALSE(calculate_huffman_code_tree(std::vector<uint8_t>{1, 1, 1}).ok());
  EXPECT_FALSE(calculate_huffman_code_tree(std::vector<uint8_t>{1}).ok());
  EXPECT_FALSE(calculate_huffman_code_tree(std::vector<uint8_t>{16, 1}).ok());
  EXPECT_TRUE(calculate_huffman_code_tree(std::vector<uint8_t>{1, 1}).ok());
  std::vector<uint8_t> deep(16, 0);
  for (int i = 0; i < 15; ++i) deep[i] = static_cast<uint8_t>(i + 1);
  deep[15] = 15;  // lengths 1..15 and one more 15: complete
  auto t = calculate_huffman_code_tree(deep);
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->nodes.size(), 30u);
  EXPECT_EQ(t->lookup[0].bits, 1) << "code 0 is symbol 0, one bit";
  EXPECT_EQ(t->lookup[0].node, -1);
  EXPECT_EQ(t->lookup[0xFF].bits, 8) << "eight 1 bits end inside the tree";
  EXPECT_GE(t->lookup[0xFF].node, 0);

  // HLIT 30: 287 lengths; the header is accepted, symbol 286 in a token is not.
  HuffmanOriginalEncoding h;
  h.num_literals = 287;
  h.num_distances = 2;
  h.num_code_length_codes = 18;
  h.code_length_code_lengths[18] = 2;
  h.code_length_code_lengths[17] = 2;
  h.code_length_code_lengths[2] = 2;
  h.code_length_code_lengths[1] = 2;
  h.run_codes = {{TreeCodeType::LongZeroRun, 97}, {TreeCodeType::Length, 2},       {TreeCodeType::LongZeroRun, 138},
                 {TreeCodeType::ZeroRun, 10},     {TreeCodeType::ZeroRun, 10},     {TreeCodeType::Length, 2},
                 {TreeCodeType::Length, 2},       {TreeCodeType::LongZeroRun, 28}, {TreeCodeType::Length, 2},
                 {TreeCodeType::Length, 1},       {TreeCodeType::Length, 1}};
  for (bool use_286 : {false, true}) {
    BitWriter bw;
    Bytes out;
    bw.write_bits(1, 1, out), bw.write_bits(2, 2, out);
    ASSERT_TRUE(write_huffman_header(h, bw, out).ok());
    // Canonical codes: 'a' 00, 256 01, 257 10, 286 11, each sent most
    // significant bit first (so 01 is the value 2 for a least-significant-
    // first writer).
    if (use_286) bw.write_bits(3, 2, out);
    bw.write_bits(2, 2, out);
    bw.pad(0, out);
    if (use_286) {
      expect_error(out, ExitCode::InvalidDeflate, "Invalid length code");
    } else {
      DeflateParser p(100);
      auto r = p.parse(out);
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r->blocks[0].huffman_encoding.num_literals, 287u);
    }
  }
}

// Parses a stream, checks its plain text against zlib's inflate and writes it
// back bit for bit; also from each later block's start bit, as a chunk that
// begins inside a byte would be. False when the reader refuses the stream.
bool round_trip(const Bytes& in, std::string* refusal = nullptr,
                std::optional<corpus::Inflated> ref = std::nullopt) {
  if (!ref) ref = corpus::zlib_inflate(in.data(), in.size());
  DeflateParser p(uint64_t{1} << 40);
  auto r = p.parse(in);
  if (!r.ok()) {
    if (refusal) *refusal = r.error().message().substr(0, r.error().message().find('\n'));
    return false;
  }
  EXPECT_TRUE(p.finished);
  if (ref) {
    EXPECT_EQ(r->compressed_size, ref->consumed);
    EXPECT_TRUE(p.plain_text.data == ref->plain) << "plain text differs from zlib's";
  }
  DeflateWriter w;
  for (size_t i = 0; i < r->blocks.size(); ++i) {
    EXPECT_EQ(w.bit_position(), r->block_start_bits[i]);
    EXPECT_TRUE(w.encode_block(r->blocks[i]).ok());
  }
  auto fin = std::move(w).finish();
  EXPECT_EQ(fin.pending_bits, 0u);
  EXPECT_TRUE(fin.output.size() == r->compressed_size &&
              std::equal(fin.output.begin(), fin.output.end(), in.begin()))
      << "written back differently";

  const size_t step = std::max<size_t>(1, r->blocks.size() / 3);
  for (size_t from = 1; from < r->blocks.size(); from += step) {
    const uint64_t start = r->block_start_bits[from];
    DeflateWriter cw(start % 8);
    for (size_t i = from; i < r->blocks.size(); ++i) EXPECT_TRUE(cw.encode_block(r->blocks[i]).ok());
    auto chunk = std::move(cw).finish();
    Bytes expect(in.begin() + start / 8, in.begin() + r->compressed_size);
    expect[0] &= static_cast<uint8_t>(0xFF << (start % 8));
    EXPECT_TRUE(chunk.output == expect) << "written back differently from block " << from;
  }
  return true;
}

TEST(DeflateReaderTest, ZlibEverySetting) {
  Bytes input = test::system_text(40000);
  Bytes bin = test::system_binary(24000);
  input.insert(input.end(), bin.begin(), bin.end());
  Bytes runs(9000, 'z');
  input.insert(input.end(), runs.begin(), runs.end());
  int streams = 0;
  auto check = [&](int level, int wbits, int mem, int strategy) {
    Bytes z = corpus::zlib_raw(input, level, wbits, mem, strategy);
    ASSERT_FALSE(z.empty());
    std::string why;
    EXPECT_TRUE(round_trip(z, &why)) << "level " << level << " window " << wbits << " mem " << mem << " strategy "
                                     << strategy << ": " << why;
    streams++;
  };
  for (int level = 0; level <= 9; ++level) {
    for (int strategy : {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED}) check(level, 15, 8, strategy);
    for (int wbits = 9; wbits <= 14; ++wbits) check(level, wbits, 8, Z_DEFAULT_STRATEGY);
    for (int mem = 1; mem <= 9; ++mem)
      if (mem != 8) check(level, 15, mem, Z_DEFAULT_STRATEGY);
  }
  // Tiny and empty inputs.
  for (size_t n : {0, 1, 2, 3, 4, 258, 259}) {
    Bytes small(input.begin(), input.begin() + n);
    for (int level : {0, 1, 6, 9}) EXPECT_TRUE(round_trip(corpus::zlib_raw(small, level))) << n;
  }
  EXPECT_EQ(streams, 10 * (5 + 6 + 8));
}

TEST(DeflateReaderTest, GzipEveryLevel) {
  Bytes input = test::system_text(60000);
  for (int level = 1; level <= 9; ++level) {
    Bytes gz = test::run_filter("gzip -n -c -" + std::to_string(level), input);
    std::vector<corpus::Stream> streams;
    corpus::gzip_members("gzip", gz, streams);
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_TRUE(round_trip(streams[0].data)) << "gzip -" << level;
  }
}

// The machine's own deflate data: every gzip member under /usr/share/doc,
// the entries of jar, zip and whl files and the image data of PNG files.
// Streams the reader refuses are allowed only for the reasons it names.
TEST(DeflateReaderTest, MachineStreams) {
  // Every gzip file up to 64 KiB (nine in ten of them on a Debian system;
  // the larger ones only add run time), a spread of archives with a few
  // entries each, and PNG files.
#ifdef VORL_SANITIZE
  const size_t gz_files = 150, zip_files = 20, png_files = 40;
#else
  const size_t gz_files = 5000, zip_files = 120, png_files = 200;
#endif
  const corpus::MachineStreams machine = corpus::machine_streams(gz_files, zip_files, 12, png_files);
  const std::vector<corpus::Stream>& streams = machine.streams;
  const size_t gz_streams = machine.gzip, zip_streams = machine.zip, png_streams = machine.png;

  std::map<std::string, int> refused;
  size_t ok = 0;
  for (const auto& s : streams) {
    SCOPED_TRACE(s.origin);
    std::string why;
    if (round_trip(s.data, &why, s.inflated)) {
      ok++;
    } else {
      refused[why]++;
      EXPECT_TRUE(why == "Invalid Huffman code lengths" || why == "nonzero padding found at end of stream" ||
                  why == "nonzero padding found before uncompressed block" || why == "Non-standard 258 length code")
          << why;
    }
  }
  std::printf("machine streams: %zu gzip, %zu zip, %zu png; %zu written back bit for bit\n", gz_streams,
              zip_streams, png_streams, ok);
  for (const auto& [why, n] : refused) std::printf("  refused %d: %s\n", n, why.c_str());
  EXPECT_GT(ok, streams.size() * 9 / 10);
}

// Mutated valid streams: never a crash; anything accepted is written back
// exactly (the part of it that was read).
TEST(DeflateReaderTest, BoundedFuzz) {
  std::vector<Bytes> seeds;
  Bytes text = test::system_text(6000);
  for (int level : {0, 1, 6, 9}) seeds.push_back(corpus::zlib_raw(text, level));
  seeds.push_back(corpus::zlib_raw(text, 6, 15, 8, Z_FIXED));
  seeds.push_back(corpus::zlib_raw(test::random_bytes(3000, 5), 9));
  uint64_t x = 0x1234567;
  auto rnd = [&] {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    return x;
  };
#ifdef VORL_SANITIZE
  const int rounds = 600;
#else
  const int rounds = 3000;
#endif
  int accepted = 0;
  for (int i = 0; i < rounds; ++i) {
    Bytes m = seeds[rnd() % seeds.size()];
    switch (rnd() % 3) {
      case 0: m.resize(rnd() % (m.size() + 1)); break;
      case 1: m[rnd() % m.size()] ^= static_cast<uint8_t>(1u << (rnd() % 8)); break;
      default: m[rnd() % m.size()] = static_cast<uint8_t>(rnd()); break;
    }
    DeflateParser p(rnd() % 4 == 0 ? rnd() % 8000 : uint64_t{1} << 30);
    auto r = p.parse(m);
    if (!r.ok()) {
      EXPECT_EQ(p.plain_text.data.size(), 0u);
      continue;
    }
    accepted++;
    DeflateWriter w;
    for (const auto& b : r->blocks) ASSERT_TRUE(w.encode_block(b).ok());
    auto fin = std::move(w).finish();
    ASSERT_GE(fin.output.size(), r->compressed_size);
    ASSERT_TRUE(std::equal(fin.output.begin(), fin.output.begin() + r->compressed_size, m.begin()));
  }
  EXPECT_GT(accepted, 0);
}

}  // namespace
}  // namespace vorl::trevane
