// The re-encoder's deflate reader and writer: exact bits of hand-made
// streams, the refusals, and real producers' streams read against zlib's
// inflate and written back bit for bit.
#include "reflate/stream.h"

#include <gtest/gtest.h>

#include <map>

#include "trevane/deflate/deflate_reader.h"
#include "trevane/tests/deflate_corpus.h"
#include "util/testutil.h"
#include "util/zlib_streams.h"

namespace vorl::reflate::reflate_stream_test {
namespace {

using test::Bytes;
namespace corpus = trevane::corpus;

// Writes blocks into one stream (the partial last byte included).
Bytes write_blocks(const std::vector<Block>& blocks) {
  BitOutput out;
  for (const Block& b : blocks) write_block(out, b);
  return std::move(out).finish();
}

// Why a stream does not read back as zlib reads it, or "" when it does:
// the plain data equals zlib's inflate, consumed equals zlib's total_in and
// the blocks write back every bit of data[0, consumed).
std::string round_trip(const Bytes& data, std::optional<corpus::Inflated> zlib = std::nullopt) {
  if (!zlib) zlib = corpus::zlib_inflate(data.data(), data.size());
  const auto r = parse(data);
  if (!r) return zlib ? "refused a stream zlib inflates" : "";
  // zlib refuses some streams this reader accepts (incomplete codes): those
  // are only written back.
  if (zlib && r->plain != zlib->plain) return "plain data differs from zlib's";
  if (zlib && r->consumed != zlib->consumed) return "consumed differs from zlib's total_in";
  const Bytes back = write_blocks(r->blocks);
  if (back.size() != r->consumed) return "written back to another length";
  if (!std::equal(back.begin(), back.end(), data.begin())) return "written back differently";
  return "";
}

// Bits packed least significant first; Huffman codes most significant first.
struct CodeWriter {
  BitOutput out;
  void code(const std::vector<Code>& c, unsigned symbol) { out.put(c[symbol].code, c[symbol].length); }
  Bytes done() { return std::move(out).finish(); }
};

// Code-length runs that spell out `lengths` (one run a length).
std::vector<CodeRun> single_runs(const std::vector<uint8_t>& lengths) {
  std::vector<CodeRun> r;
  for (uint8_t l : lengths) r.push_back({l, 0});
  return r;
}

// A dynamic header with the given lengths sent one by one, under a
// code-length code that gives every length 0 to 15 four bits (16 codes).
Header plain_header(const std::vector<uint8_t>& lit, const std::vector<uint8_t>& dist) {
  Header h;
  h.hlit = static_cast<uint16_t>(lit.size());
  h.hdist = static_cast<uint8_t>(dist.size());
  h.hclen = 19;
  for (unsigned s = 0; s < 16; ++s) h.cl_lengths[s] = 4;
  h.lit_lengths = lit;
  h.dist_lengths = dist;
  std::vector<uint8_t> all = lit;
  all.insert(all.end(), dist.begin(), dist.end());
  h.runs = single_runs(all);
  return h;
}

TEST(ReflateStreamTest, Tables) {
  EXPECT_EQ(LEN_INDEX[3], 0);
  EXPECT_EQ(LEN_INDEX[10], 7);
  EXPECT_EQ(LEN_INDEX[11], 8);
  EXPECT_EQ(LEN_INDEX[12], 8);
  EXPECT_EQ(LEN_INDEX[257], 27);
  EXPECT_EQ(LEN_INDEX[258], 28);
  EXPECT_EQ(LEN_INDEX[0] | LEN_INDEX[1] | LEN_INDEX[2], 0);
  const std::pair<uint32_t, unsigned> dists[] = {{1, 0},     {4, 3},      {5, 4},      {256, 15},   {257, 16},
                                                 {384, 16},  {385, 17},   {512, 17},   {513, 18},   {24576, 28},
                                                 {24577, 29}, {32768, 29}};
  for (auto [d, c] : dists) EXPECT_EQ(distance_code(d), c) << d;
  EXPECT_EQ(DIST_INDEX[256], 0);
  EXPECT_EQ(DIST_INDEX[257], 0);
  // RFC 1951's canonical code example: lengths 3,3,3,3,3,2,4,4 give 010, 011,
  // 100, 101, 110, 00, 1110, 1111 (stored bit-reversed).
  const auto c = codes(std::vector<uint8_t>{3, 3, 3, 3, 3, 2, 4, 4});
  const uint16_t want[] = {0b010, 0b110, 0b001, 0b101, 0b011, 0b00, 0b0111, 0b1111};
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(c[i].code, want[i]) << i;
  EXPECT_EQ(codes(std::vector<uint8_t>{0, 2})[0].length, 0);
}

TEST(ReflateStreamTest, StoredBlocksAndPadding) {
  // An empty final stored block: BFINAL 1, BTYPE 00, five padding bits, then
  // LEN 0 and NLEN FFFF.
  const Bytes empty = {0x01, 0x00, 0x00, 0xFF, 0xFF};
  auto r = parse(empty);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->blocks.size(), 1u);
  EXPECT_EQ(std::get<Stored>(r->blocks[0].content).bytes.size(), 0u);
  EXPECT_TRUE(r->blocks[0].is_final);
  EXPECT_EQ(r->consumed, 5u);
  EXPECT_EQ(write_blocks(r->blocks), empty);
  // Non-zero padding before the stored block is dropped and written as zeros.
  r = parse(Bytes{0xA9, 0x00, 0x00, 0xFF, 0xFF});
  ASSERT_TRUE(r);
  EXPECT_EQ(write_blocks(r->blocks), empty);
  // LEN and the bytes come from after the boundary, also after a fixed block
  // that ends inside a byte and with more bytes than the refill takes.
  BitOutput o;
  write_block(o, Block{Fixed{}, 0, false});
  write_block(o, Block{Stored{Bytes{'h', 'i', '!', 1, 2, 3, 4, 5, 6, 7, 8, 9}}, 0, true});
  const Bytes s = std::move(o).finish();
  r = parse(s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->plain, (Bytes{'h', 'i', '!', 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(r->blocks[1].bit_position, 10u);
  EXPECT_EQ(r->consumed, s.size());
  EXPECT_EQ(write_blocks(r->blocks), s);
  EXPECT_EQ(round_trip(s), "");
  // A writer that starts with 1 to 7 pending zero bits (a byte shared with
  // the bits before) places every later bit, the stored block's padding
  // included, as if those zeros had been written.
  for (unsigned k = 1; k <= 7; ++k) {
    BitOutput shared(k), zeros;
    zeros.put(0, k);
    for (BitOutput* o : {&shared, &zeros}) {
      for (const Block& b : r->blocks) write_block(*o, b);
    }
    EXPECT_EQ(std::move(shared).finish(), std::move(zeros).finish()) << k;
  }
}

TEST(ReflateStreamTest, FixedBlocksExactBits) {
  // 'a', a 258 sent as code 284 + 31, a 258 sent as code 285, 10 at distance 1.
  CodeWriter b;
  const auto lit = codes(FIXED_LIT_LENGTHS), dist = codes(FIXED_DIST_LENGTHS);
  b.out.put(1, 1);
  b.out.put(1, 2);
  b.code(lit, 'a');
  b.code(lit, 284);
  b.out.put(31, 5);
  b.code(dist, 0);
  b.code(lit, 285);
  b.code(dist, 0);
  b.code(lit, 264);
  b.code(dist, 0);
  b.code(lit, 256);
  Bytes s = b.done();
  const size_t stream_size = s.size();
  s.insert(s.end(), {0xDE, 0xAD, 0xBE, 0xEF});  // bytes after the final block are not looked at
  const auto r = parse(s);
  ASSERT_TRUE(r);
  const auto& t = std::get<Fixed>(r->blocks[0].content).tokens;
  EXPECT_EQ(t, (std::vector<Token>{literal_token('a'), match_token(259, 1), match_token(258, 1), match_token(10, 1)}));
  EXPECT_EQ(r->plain, Bytes(1 + 258 + 258 + 10, 'a'));
  EXPECT_EQ(plain_size(r->blocks[0]), r->plain.size());
  EXPECT_EQ(r->consumed, stream_size);
  EXPECT_EQ(write_blocks(r->blocks), Bytes(s.begin(), s.begin() + stream_size));
  EXPECT_EQ(round_trip(s), "");

  // An empty fixed final block is 10 bits: consumed counts the byte of the
  // last bit.
  const auto e = parse(Bytes{0x03, 0x00, 0xFF});
  ASSERT_TRUE(e);
  EXPECT_EQ(e->consumed, 2u);
}

// Code-length sequences sent in ways of their own write back exactly; a 16
// after a 17 or 18 run repeats a zero, as zlib's inflate reads it.
TEST(ReflateStreamTest, RunsAsSent) {
  // 'a' and end-of-block get 1-bit codes, no distance code; code-length code:
  // 0 and 1 two bits, 18 two bits, 16 and 17 three bits.
  struct Case {
    uint16_t hlit;
    uint8_t hdist;
    std::vector<CodeRun> runs;
  };
  const Case cases[] = {
      // 97 zeros as 18 + 17; 'a'; 158 zeros as 17, a 16 that repeats its zero,
      // 18 and four single zeros; end-of-block; the distance zero.
      {257, 1, {{18, 83}, {17, 0}, {1, 0}, {17, 7}, {16, 3}, {18, 127}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {1, 0}, {0, 0}}},
      // The same with three single zeros in place of the 17.
      {257, 1, {{18, 83}, {0, 0}, {0, 0}, {0, 0}, {1, 0}, {17, 7}, {16, 3}, {18, 127}, {0, 0}, {0, 0}, {0, 0},
                {0, 0}, {1, 0}, {0, 0}}},
      // A zero run from the literal/length lengths into the distance ones.
      {258, 2, {{18, 86}, {1, 0}, {18, 127}, {18, 9}, {1, 0}, {17, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.runs.size());
    Header h;
    h.hlit = c.hlit;
    h.hdist = c.hdist;
    h.hclen = 18;  // up to symbol 1
    h.cl_lengths[0] = 2, h.cl_lengths[1] = 2, h.cl_lengths[18] = 2, h.cl_lengths[16] = 3, h.cl_lengths[17] = 3;
    h.runs = c.runs;
    h.lit_lengths.assign(c.hlit, 0);
    h.lit_lengths['a'] = 1;
    h.lit_lengths[256] = 1;
    h.dist_lengths.assign(c.hdist, 0);
    const Block blk{Dynamic{h, {literal_token('a'), literal_token('a')}}, 0, true};
    const Bytes s = write_blocks({blk});
    const auto z = corpus::zlib_inflate(s.data(), s.size());
    ASSERT_TRUE(z);
    EXPECT_EQ(z->plain, (Bytes{'a', 'a'}));
    const auto r = parse(s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->blocks[0], blk);
    EXPECT_EQ(round_trip(s), "");
  }
}

TEST(ReflateStreamTest, CodeEdges) {
  // Lengths for 'a', 256, 257 (length 3), 286 and 287 two bits each; HLIT 31.
  std::vector<uint8_t> lit(288, 0);
  lit['a'] = lit[256] = lit[286] = lit[287] = 2;
  std::vector<uint8_t> dist(32, 0);  // HDIST 31: distance codes 0 (1 bit), 30, 31 (2 bits)
  dist[0] = 1, dist[30] = dist[31] = 2;
  auto stream = [&](std::vector<uint8_t> lits, std::vector<unsigned> symbols) {
    const Header h = plain_header(lits, dist);
    CodeWriter b;
    b.out.put(1, 1);
    b.out.put(2, 2);
    write_header(b.out, h);
    const auto lc = codes(h.lit_lengths), dc = codes(h.dist_lengths);
    for (unsigned s : symbols) {
      if (s >= 1000) b.code(dc, s - 1000);  // a distance symbol
      else b.code(lc, s);
    }
    return b.done();
  };
  // HLIT 31 and HDIST 31 read.
  auto r = parse(stream(lit, {'a', 256}));
  ASSERT_TRUE(r);
  const auto& h = std::get<Dynamic>(r->blocks[0].content).header;
  EXPECT_EQ(h.hlit, 288);
  EXPECT_EQ(h.hdist, 32);
  EXPECT_EQ(r->plain, Bytes{'a'});
  EXPECT_FALSE(parse(stream(lit, {'a', 286, 256})));
  EXPECT_FALSE(parse(stream(lit, {'a', 287, 256})));
  std::vector<uint8_t> lit3 = lit;
  lit3[286] = 0, lit3[257] = 2;
  EXPECT_TRUE(parse(stream(lit3, {'a', 'a', 'a', 257, 1000, 256})));
  EXPECT_FALSE(parse(stream(lit3, {'a', 'a', 'a', 257, 1030, 256})));
  EXPECT_FALSE(parse(stream(lit3, {'a', 'a', 'a', 257, 1031, 256})));

  // A distance code with one used symbol (distance 2), which zlib reads too.
  std::vector<uint8_t> lit4(258, 0);
  lit4['a'] = lit4['b'] = 2, lit4[256] = 2, lit4[257] = 2;
  const Block one{Dynamic{plain_header(lit4, {0, 1}),
                          {literal_token('a'), literal_token('b'), match_token(3, 2)}},
                  0, true};
  const Bytes s = write_blocks({one});
  EXPECT_EQ(round_trip(s), "");
  r = parse(s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->plain, (Bytes{'a', 'b', 'a', 'b', 'a'}));
}

TEST(ReflateStreamTest, Refusals) {
  auto fixed_bits = [](auto&& f) {
    CodeWriter b;
    f(b, codes(FIXED_LIT_LENGTHS), codes(FIXED_DIST_LENGTHS));
    return b.done();
  };
  std::vector<uint8_t> lit(257, 0);
  lit['a'] = lit[256] = 1;
  Header oversubscribed = plain_header(lit, {0});
  oversubscribed.cl_lengths[2] = 1;  // 16 codes of 4 bits plus one of 1 bit
  Header no_end = plain_header(std::vector<uint8_t>(257, 0), {0});
  Header leading_repeat = plain_header(lit, {0});
  leading_repeat.cl_lengths[16] = 4;
  leading_repeat.cl_lengths[15] = 0;
  leading_repeat.runs.insert(leading_repeat.runs.begin(), CodeRun{16, 0});
  Header overshoot = plain_header(lit, {0});
  overshoot.cl_lengths[15] = 0;
  overshoot.cl_lengths[17] = 4;
  overshoot.runs.back() = CodeRun{17, 0};  // three zeros where one length is left
  auto dyn = [](const Header& h) { return write_blocks({Block{Dynamic{h, {}}, 0, true}}); };

  const struct {
    const char* what;
    Bytes stream;
  } cases[] = {
      {"empty", {}},
      {"no final block", {0x00, 0x00, 0x00, 0xFF, 0xFF}},
      {"type 3", {0x07, 0x00}},
      {"stored complement", {0x01, 0x01, 0x00, 0xFF, 0xFF, 'x'}},
      {"stored bytes missing", {0x01, 0x02, 0x00, 0xFD, 0xFF, 'x'}},
      {"stored header cut", {0x01, 0x00, 0x00, 0xFF}},
      {"distance before the data", fixed_bits([](CodeWriter& b, const auto& l, const auto& d) {
         b.out.put(3, 3);
         b.code(l, 'a');
         b.code(l, 257);
         b.code(d, 1);  // distance 2 after one byte
         b.code(l, 256);
       })},
      {"no end of block", fixed_bits([](CodeWriter& b, const auto& l, const auto&) {
         b.out.put(3, 3);
         b.code(l, 'a');
       })},
      {"oversubscribed", dyn(oversubscribed)},
      {"end of block without a code", dyn(no_end)},
      {"leading repeat", dyn(leading_repeat)},
      {"lengths overshoot", dyn(overshoot)},
  };
  for (const auto& c : cases) EXPECT_FALSE(parse(c.stream)) << c.what;
  // Each of those header cases is valid with the fault removed.
  EXPECT_TRUE(parse(dyn(plain_header(lit, {0}))));
}

uint64_t token_count(const Parsed& p) {
  uint64_t n = 0;
  for (const Block& b : p.blocks) n += tokens_of(b).size();
  return n;
}

// A plain-size limit refuses a stream as soon as its plain data would pass
// it, without reserving storage past it; each block weighs BLOCK_WEIGHT
// against it beside its plain data (and tokens, weighed, see below).
TEST(ReflateStreamTest, PlainLimit) {
  const Bytes zeros(64 * test::MIB, 0);
  const Bytes z = corpus::zlib_raw(zeros, 1);
  ASSERT_FALSE(z.empty());
  EXPECT_FALSE(parse(z, 16 * test::MIB));
  const auto whole = parse(z, 65 * test::MIB);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->plain.size(), zeros.size());
  // Long matches: half of the plain data, blocks and tokens weigh less than
  // the plain data and blocks.
  const uint64_t weighed = zeros.size() + whole->blocks.size() * BLOCK_WEIGHT;
  EXPECT_LT(token_count(*whole) * TOKEN_WEIGHT, weighed);
  EXPECT_EQ(whole->weight, weighed);
  EXPECT_TRUE(parse(z, weighed));
  EXPECT_FALSE(parse(z, weighed - 1));
  EXPECT_FALSE(parse(z, zeros.size()));

  // 1000 stored blocks of one byte: 1000 plain bytes, but 1000 blocks.
  Bytes tiny;
  for (int i = 0; i < 1000; ++i) {
    const uint8_t last = i == 999;
    tiny.insert(tiny.end(), {last, 1, 0, 0xFE, 0xFF, uint8_t(i)});
  }
  EXPECT_TRUE(parse(tiny, 1000 + 1000 * BLOCK_WEIGHT));
  EXPECT_FALSE(parse(tiny, 1000 + 999 * BLOCK_WEIGHT));
  EXPECT_TRUE(parse(tiny));  // no limit, no weight

  // Storage stops at the limit: one block's tokens into a plain vector
  // limited to 1 MiB.
  BitInput in(z);
  ASSERT_EQ(in.bits(3), 4u);  // not final, dynamic
  const auto h = read_header(in);
  ASSERT_TRUE(h);
  std::vector<uint8_t> plain;
  EXPECT_FALSE(read_tokens(in, *Decoder::make(h->lit_lengths), *Decoder::make(h->dist_lengths), plain, test::MIB));
  EXPECT_LE(plain.capacity(), test::MIB);
  EXPECT_GT(plain.size(), test::MIB - 259);
}

// A stream of literals only holds 6 bytes of tokens a plain byte (and as many
// again while it is re-created): it fits a limit only with its tokens weighed
// (half of its plain data, blocks and tokens, less TOKEN_SCRATCH: see
// parse_weight), and its parse stops within a batch of tokens of the limit. Trevane's parser weighs it
// alike, so both take and refuse it at the same limits.
TEST(ReflateStreamTest, LimitWeighsTokens) {
  EXPECT_EQ(TOKEN_WEIGHT, 12u);
  // zlib's Huffman-only strategy over text of two letters, mostly one: about
  // 1 bit a literal, in blocks of 16,383 literals.
  Bytes two(4 * test::MIB, 'a');
  for (size_t i = 0; i < two.size(); i += 97) two[i] = 'b';
  const Bytes z = corpus::zlib_raw(two, 9, 15, 8, Z_HUFFMAN_ONLY);
  ASSERT_FALSE(z.empty());
  ASSERT_LT(z.size() * 7, two.size());
  const auto whole = parse(z);
  ASSERT_TRUE(whole);
  ASSERT_EQ(whole->plain, two);
  EXPECT_EQ(token_count(*whole), two.size());
  const uint64_t blocks = whole->blocks.size();
  EXPECT_EQ(blocks, 257u);
  // (4 MiB + 257 x 512 + 12 x 4 MiB) / 2, rounded up, less 8 MiB.
  const uint64_t weighed = 18940160;
  EXPECT_EQ(whole->weight, weighed);
  EXPECT_EQ(weight_of(two.size(), blocks, two.size()), weighed);
  struct Case {
    uint64_t limit;
    bool fits;
  };
  const Case cases[] = {
      {weighed, true},
      {weighed - 1, false},
      {two.size() + blocks * BLOCK_WEIGHT, false},  // plain data and blocks alone
      {4 * two.size(), false},
  };
  for (const Case& c : cases) {
    const auto p = parse(z, c.limit);
    EXPECT_EQ(bool(p), c.fits) << c.limit;
    if (p) EXPECT_EQ(p->weight, weighed);
    trevane::DeflateParser engine(c.limit);
    engine.block_weight = BLOCK_WEIGHT;
    engine.token_weight = TOKEN_WEIGHT;
    const auto e = engine.parse(z);
    ASSERT_TRUE(e.ok()) << c.limit;
    EXPECT_EQ(engine.finished, c.fits) << c.limit;
    EXPECT_EQ(engine.hit_limit, !c.fits) << c.limit;
    if (c.fits) EXPECT_EQ(e->weight, weighed);
  }
  // Within a block the tokens stop the parse. After 1,400,000 tokens of
  // earlier blocks, a block of 16,000 literals brings the weight to
  // (16,000 + 12 x 1,416,000 + 1) / 2 - 8 MiB = 115,392; under a limit of
  // 20,000 it stops after 3 batches of 512 literals (21,376).
  const Bytes one = corpus::zlib_raw(Bytes(two.begin(), two.begin() + 16000), 9, 15, 8, Z_HUFFMAN_ONLY);
  BitInput in(one);
  ASSERT_EQ(in.bits(3), 5u);  // final, dynamic
  const auto h = read_header(in);
  ASSERT_TRUE(h);
  std::vector<uint8_t> plain;
  const auto lit = Decoder::make(h->lit_lengths), dist = Decoder::make(h->dist_lengths);
  constexpr uint64_t earlier = 1400000;
  EXPECT_TRUE(read_tokens(in, *lit, *dist, plain, 115392, 0, earlier));
  EXPECT_EQ(plain.size(), 16000u);
  for (const auto& [limit, most] : {std::pair<uint64_t, size_t>{115391, 16000}, {20000, 1536}}) {
    BitInput again(one);
    again.bits(3);
    ASSERT_TRUE(read_header(again));
    plain.clear();
    EXPECT_FALSE(read_tokens(again, *lit, *dist, plain, limit, 0, earlier)) << limit;
    EXPECT_EQ(plain.size(), most) << limit;
  }
}

// zlib at every setting, with and without flushes, on text, binary and
// random data: read as zlib reads it and written back bit for bit.
TEST(ReflateStreamTest, ZlibEverySetting) {
  Bytes input = test::system_text(14000);
  const Bytes bin = test::system_binary(8000), rnd = test::random_bytes(3000, 7);
  input.insert(input.end(), bin.begin(), bin.end());
  input.insert(input.end(), rnd.begin(), rnd.end());
  input.insert(input.end(), 700, 'z');
#ifdef VORL_SANITIZE
  const std::vector<int> mems = {1, 8, 9}, wbits = {9, 15};
#else
  const std::vector<int> mems = {1, 2, 3, 4, 5, 6, 7, 8, 9}, wbits = {9, 10, 11, 12, 13, 14, 15};
#endif
  size_t n = 0;
  for (int level = 0; level <= 9; ++level)
    for (int mem : mems)
      for (int wb : wbits)
        for (int strategy : {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED}) {
          const Bytes z = test::zlib_raw_pieces(input, level, wb, mem, strategy, input.size(), Z_NO_FLUSH);
          ASSERT_FALSE(z.empty());
          EXPECT_EQ(round_trip(z), "")
              << "level " << level << " mem " << mem << " window " << wb << " strategy " << strategy;
          ++n;
        }
  for (int flush : {Z_SYNC_FLUSH, Z_FULL_FLUSH})
    for (int level : {0, 1, 4, 6, 9})
      for (size_t piece : {size_t{1000}, size_t{7777}}) {
        const Bytes z = test::zlib_raw_pieces(input, level, 15, 8, Z_DEFAULT_STRATEGY, piece, flush);
        EXPECT_EQ(round_trip(z), "") << "flush " << flush << " level " << level << " piece " << piece;
      }
  for (size_t len : {0, 1, 2, 3, 258, 259})
    for (int level : {0, 1, 6, 9})
      EXPECT_EQ(round_trip(corpus::zlib_raw(Bytes(input.begin(), input.begin() + len), level)), "") << len;
  EXPECT_EQ(n, 10 * mems.size() * wbits.size() * 5);
}

TEST(ReflateStreamTest, GzipProducers) {
  const Bytes input = test::system_text(60000);
  std::vector<std::string> commands;
  for (int l = 1; l <= 9; ++l) commands.push_back("gzip -n -c -" + std::to_string(l));
  for (int l = 1; l <= 12; ++l) commands.push_back("libdeflate-gzip -c -" + std::to_string(l));
  for (const auto& cmd : commands) {
    const Bytes s = test::gzip_member_with_trailer(cmd, input);
    ASSERT_FALSE(s.empty()) << cmd;
    EXPECT_EQ(round_trip(s), "") << cmd;
    const auto r = parse(s);
    ASSERT_TRUE(r) << cmd;
    EXPECT_EQ(r->consumed, s.size() - 8) << cmd;
    EXPECT_EQ(r->plain, input) << cmd;
  }
}

// The machine's own streams, each followed by 8 more bytes (as a gzip
// trailer follows its member): only streams with non-zero padding bits may
// write back differently, and each is listed.
TEST(ReflateStreamTest, MachineStreams) {
#ifdef VORL_SANITIZE
  const size_t gz_files = 150, zip_files = 20, png_files = 40;
#else
  const size_t gz_files = 5000, zip_files = 120, png_files = 200;
#endif
  const corpus::MachineStreams machine = corpus::machine_streams(gz_files, zip_files, 12, png_files);
  size_t same = 0;
  std::map<std::string, int> other;
  for (const auto& s : machine.streams) {
    Bytes data = s.data;
    const auto zlib = s.inflated ? s.inflated : corpus::zlib_inflate(data.data(), data.size());
    data.insert(data.end(), {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88});
    const std::string why = round_trip(data, zlib);
    if (why.empty()) {
      ++same;
      continue;
    }
    // A stream that writes back differently must differ only in padding bits:
    // its rewrite parses to the same blocks.
    const auto r = parse(data);
    const bool padding = why == "written back differently" && r && parse(write_blocks(r->blocks))->blocks == r->blocks;
    EXPECT_TRUE(padding) << s.origin << ": " << why;
    std::printf("  differs (%s): %s\n", padding ? "padding bits" : why.c_str(), s.origin.c_str());
    other[why]++;
  }
  std::printf("machine streams: %zu gzip, %zu zip, %zu png; %zu written back bit for bit\n", machine.gzip,
              machine.zip, machine.png, same);
  EXPECT_GT(same, machine.streams.size() * 9 / 10);
}

// The table decoder against the canonical one: every 16-bit pattern, with 0
// to 15 bits of it consumed before (so that 16 down to 1 bits are left, or
// more with 8 more bytes), decodes to the same symbol or to none, ending at
// the same position. Codes: fixed, with 15-bit codes, incomplete, a single
// code, none.
TEST(ReflateStreamTest, TableDecodesAsCanonical) {
  std::vector<uint8_t> deep(20, 0);  // lengths 1 to 14, then 15 twice: complete
  for (unsigned s = 0; s < 14; ++s) deep[s] = static_cast<uint8_t>(s + 1);
  deep[14] = deep[15] = 15;
  std::vector<uint8_t> incomplete(288, 0);  // eight codes of 4 bits, one of 12, one of 15
  for (unsigned s = 0; s < 8; ++s) incomplete[s * 30] = 4;
  incomplete[256] = 12, incomplete[287] = 15;
  const std::vector<std::vector<uint8_t>> sets = {
      {FIXED_LIT_LENGTHS.begin(), FIXED_LIT_LENGTHS.end()},
      {FIXED_DIST_LENGTHS.begin(), FIXED_DIST_LENGTHS.end()},
      deep,
      incomplete,
      {0, 0, 1},
      {0, 0, 0},
  };
#ifdef VORL_SANITIZE
  const uint32_t step = 7;
#else
  const uint32_t step = 1;
#endif
  for (size_t k = 0; k < sets.size(); ++k) {
    const auto d = Decoder::make(sets[k]);
    ASSERT_TRUE(d) << k;
    size_t differ = 0;
    Bytes b = test::random_bytes(10, k);
    for (uint32_t v = 0; v < 0x10000; v += step)
      for (unsigned skip = 0; skip < 16; ++skip)
        for (size_t n : {2, 10}) {  // the input's last bits, or bits read a word at a time
          if (n == 10 && skip % 5 != 0) continue;
          b[0] = static_cast<uint8_t>(v), b[1] = static_cast<uint8_t>(v >> 8);
          BitInput fast(std::span(b.data(), n)), slow(std::span(b.data(), n));
          fast.bits(skip);
          slow.bits(skip);
          const auto f = d->decode(fast), c = d->decode_canonical(slow);
          differ += f != c || fast.position() != slow.position();
        }
    EXPECT_EQ(differ, 0u) << "code set " << k;
  }
}

// parse() against the canonical reading on real producers' streams, the
// prefixes and bit flips of some, hand-made codes with 15-bit and unused
// patterns, and plain-size limits around the plain size: the same blocks,
// plain data, consumed count and refusals.
TEST(ReflateStreamTest, TableParseAsCanonical) {
  const auto same = [](const Bytes& s, std::optional<uint64_t> limit = std::nullopt) -> std::string {
    const auto a = parse(s, limit), b = parse_canonical(s, limit);
    if (a.has_value() != b.has_value()) return a ? "accepted, the reference refuses" : "refused, the reference accepts";
    if (!a) return "";
    if (a->blocks != b->blocks) return "blocks differ";
    if (a->plain != b->plain) return "plain data differs";
    if (a->consumed != b->consumed) return "consumed differs";
    return "";
  };
  Bytes input = test::system_text(16000);
  const Bytes bin = test::system_binary(8000);
  input.insert(input.end(), bin.begin(), bin.end());
#ifdef VORL_SANITIZE
  const std::vector<int> levels = {1, 6, 9}, mems = {8};
  const size_t flip_step = 29, cut_step = 7;
#else
  const std::vector<int> levels = {1, 2, 3, 4, 5, 6, 7, 8, 9}, mems = {1, 8, 9};
  const size_t flip_step = 3, cut_step = 1;
#endif
  std::vector<Bytes> streams;
  for (int level : levels)
    for (int mem : mems)
      for (int strategy : {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED})
        streams.push_back(corpus::zlib_raw(input, level, 15, mem, strategy));
  for (const char* cmd : {"gzip -n -c -1", "gzip -n -c -9"})
    streams.push_back(test::gzip_member_with_trailer(cmd, input));

  // 'a' to 'n' with codes of 1 to 14 bits, end of block and length 3 of 15
  // bits: a complete code whose longest codes are sent. Then the same
  // literals under an incomplete code (patterns that no code starts).
  std::vector<uint8_t> deep(258, 0), sparse(258, 0);
  for (unsigned s = 0; s < 14; ++s) deep['a' + s] = static_cast<uint8_t>(s + 1);
  deep[256] = deep[257] = 15;
  for (unsigned s = 0; s < 14; ++s) sparse['a' + s] = s < 6 ? 3 : 9;
  sparse[256] = 15, sparse[257] = 9;
  for (const auto& lit : {deep, sparse}) {
    std::vector<Token> tokens;
    for (unsigned i = 0; i < 300; ++i)
      tokens.push_back(i % 9 == 8 ? match_token(3, 1 + i % 3) : literal_token(static_cast<uint8_t>('a' + (i * i) % 14)));
    std::vector<uint8_t> dist(3, 0);
    dist[0] = 1, dist[1] = dist[2] = 3;  // incomplete too
    streams.push_back(write_blocks({Block{Dynamic{plain_header(lit, dist), tokens}, 0, true}}));
    ASSERT_TRUE(parse(streams.back()));
  }

  for (const Bytes& s : streams) {
    ASSERT_FALSE(s.empty());
    const auto r = parse(s);
    ASSERT_TRUE(r);
    const uint64_t n = r->plain.size();
    EXPECT_EQ(same(s), "");
    for (uint64_t limit : {uint64_t{0}, uint64_t{1}, n / 2, n - 1, n, n + 1}) EXPECT_EQ(same(s, limit), "") << limit;
  }
  // Prefixes (every one, but under sanitizers) and bit flips of a few small
  // streams.
  const Bytes small(input.begin(), input.begin() + 1500);
  std::vector<Bytes> cut = {corpus::zlib_raw(small, 1), corpus::zlib_raw(small, 9, 15, 8, Z_FIXED),
                            corpus::zlib_raw(small, 6, 15, 8, Z_HUFFMAN_ONLY), streams[streams.size() - 2],
                            streams.back()};
  size_t refused = 0, tried = 0;
  for (const Bytes& s : cut) {
    for (size_t len = 0; len < s.size(); len += cut_step) {
      const Bytes prefix(s.begin(), s.begin() + len);
      EXPECT_EQ(same(prefix), "") << "prefix " << len;
    }
    for (size_t bit = 0; bit < 8 * s.size(); bit += flip_step) {
      Bytes m = s;
      m[bit / 8] ^= static_cast<uint8_t>(1u << bit % 8);
      EXPECT_EQ(same(m), "") << "bit " << bit;
      refused += !parse(m);
      ++tried;
    }
  }
  // The flips take both ways: some streams are refused, some still read.
  EXPECT_GT(refused, 0u);
  EXPECT_LT(refused, tried);
}

// Random bytes and mutated real streams: a result or none, never a crash; an
// accepted stream rewrites to one that parses to the same blocks.
TEST(ReflateStreamTest, BoundedFuzz) {
  std::vector<Bytes> seeds;
  const Bytes text = test::system_text(6000);
  for (int level : {0, 1, 6, 9}) seeds.push_back(corpus::zlib_raw(text, level));
  seeds.push_back(corpus::zlib_raw(text, 6, 15, 8, Z_FIXED));
  seeds.push_back(corpus::zlib_raw(test::random_bytes(3000, 5), 9));
#ifdef VORL_SANITIZE
  const int rounds = 800;
#else
  const int rounds = 4000;
#endif
  uint64_t x = 0x5EED;
  int accepted = 0;
  for (int i = 0; i < rounds; ++i) {
    const Bytes m = i % 8 == 7 ? test::random_bytes(1 + i % 300, i) : test::mutate(seeds[i % seeds.size()], i, x);
    const auto r = parse(m, i % 5 == 0 ? std::optional<uint64_t>(i % 4000) : std::nullopt);
    if (!r) continue;
    ++accepted;
    uint64_t total = 0;
    for (const Block& b : r->blocks) total += plain_size(b);
    EXPECT_EQ(total, r->plain.size());
    EXPECT_LE(r->consumed, m.size());
    const auto again = parse(write_blocks(r->blocks));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->plain, r->plain);
  }
  EXPECT_GT(accepted, 0);
}

}  // namespace
}  // namespace vorl::reflate::reflate_stream_test
