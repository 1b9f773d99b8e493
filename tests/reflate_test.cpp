// The zlib-model re-encoder's record: opening streams and closing them again
// byte for byte, the record's layout and refusals, thread independence and a
// bounded fuzz of damaged records and residuals.
#include "reflate/reflate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>

#include "parallel.h"
#include "record/varint.h"
#include "reflate/coder.h"
#include "reflate/stream.h"
#include "reflate/zlib.h"
#include "trevane/stream_processor.h"
#include "trevane/tests/deflate_corpus.h"
#include "util/testutil.h"
#include "util/zlib_streams.h"

namespace vorl::reflate::reflate_test {
namespace {

using test::Bytes;
namespace corpus = trevane::corpus;

// Opens a stream and checks that the record closes back to it; why not, or
// "" when it does.
std::string open_close(const Bytes& data, uint64_t group_limit, std::optional<Opened>* kept = nullptr) {
  auto o = open_in(data, group_limit);
  if (!o) return "refused";
  const auto back = close(o->plain, o->record);
  if (!back) return "record does not close";
  if (back->size() != o->consumed || !std::equal(back->begin(), back->end(), data.begin())) return "wrong bytes";
  if (kept) *kept = std::move(o);
  return "";
}

// The reflate record built by hand.
struct GroupRecord {
  uint64_t size, blocks;
  uint8_t bit_offset;
  Bytes residual;
};
Bytes record_by_hand(uint8_t b0, uint8_t b1, const std::vector<GroupRecord>& groups) {
  Bytes r = {b0, b1};
  record::put_varint(r, groups.size());
  for (const auto& g : groups) {
    record::put_varint(r, g.size);
    record::put_varint(r, g.blocks);
    r.push_back(g.bit_offset);
    record::put_varint(r, g.residual.size());
    r.insert(r.end(), g.residual.begin(), g.residual.end());
  }
  return r;
}

TEST(ReflateTest, RecordLayout) {
  // One fixed block of "abc" from zlib level 6: settings 6 / mem 8 / window 9
  // (no match), fixed set, one group of 3 bytes and 1 block from bit 0.
  const Bytes plain = {'a', 'b', 'c'};
  const Bytes z = corpus::zlib_raw(plain, 6);
  std::optional<Opened> o;
  ASSERT_EQ(open_close(z, 1 << 20, &o), "");
  const Bytes& r = o->record;
  ASSERT_GE(r.size(), 8u);
  EXPECT_EQ(r[0], 6 | 1 << 5);
  EXPECT_EQ(r[1], 8 | 9 << 4);
  EXPECT_EQ(r[2], 1);  // one group
  EXPECT_EQ(r[3], 3);  // 3 plain bytes
  EXPECT_EQ(r[4], 1);  // 1 block
  EXPECT_EQ(r[5], 0);  // from bit 0
  EXPECT_EQ(r[6], r.size() - 7);
  EXPECT_EQ(o->plain, plain);
  EXPECT_EQ(o->consumed, z.size());

  // Settings bytes: bits 6 and 7 of byte 0 ignored; window 8 or mem level 0
  // refused, 0x91 accepted (a level-0 model of stored data needs no more).
  const Bytes stored = corpus::zlib_raw(plain, 0);
  ASSERT_EQ(open_close(stored, 1 << 20, &o), "");
  Bytes rec = o->record;
  const Bytes want = *close(plain, rec);
  rec[0] |= 0xC0;
  EXPECT_EQ(close(plain, rec), want);
  for (auto [b1, ok] : {std::pair{0x8F, false}, {0x90, false}, {0x91, true}, {0xFA, false}}) {
    Bytes bad = o->record;
    bad[1] = static_cast<uint8_t>(b1);
    EXPECT_EQ(close(plain, bad).has_value(), ok) << b1;
  }
  Bytes level10 = o->record;
  level10[0] = 10;
  EXPECT_FALSE(close(plain, level10));
  EXPECT_FALSE(close(plain, Bytes{0x06}));
}

TEST(ReflateTest, EmptyGroupsAndSizes) {
  const Bytes empty_residual = coder::Encoder().finish();
  // G = 0: empty plain data gives no bytes; any plain data refuses.
  EXPECT_EQ(close({}, record_by_hand(6, 0x98, {})), Bytes{});
  EXPECT_FALSE(close(Bytes{'x'}, record_by_hand(6, 0x98, {})));
  // The same with the fixed flag, window 14, mem level 1 and bytes after G.
  EXPECT_EQ(close({}, Bytes{0x25, 0xE1, 0x00, 0x98, 0xD2, 0x9B, 0x83, 0x98, 0x98, 0x00, 0x00}), Bytes{});
  // A group of 0 blocks is accepted when it has no plain bytes.
  EXPECT_EQ(close({}, record_by_hand(6, 0x98, {{0, 0, 0, empty_residual}})), Bytes{});
  EXPECT_FALSE(close(Bytes{'x'}, record_by_hand(6, 0x98, {{1, 0, 0, empty_residual}})));
  // Sizes that do not add up to the plain length are refused.
  const Bytes text = test::system_text(3000);
  std::optional<Opened> o;
  ASSERT_EQ(open_close(corpus::zlib_raw(text, 6), 1 << 20, &o), "");
  Bytes shorter(text.begin(), text.end() - 1), longer = text;
  longer.push_back('!');
  EXPECT_FALSE(close(shorter, o->record));
  EXPECT_FALSE(close(longer, o->record));
  // Offsets above 7, and a first group that does not start at bit 0.
  size_t at = 2;
  for (int field = 0; field < 3; ++field) ASSERT_TRUE(record::get_varint(o->record, at).ok());
  ASSERT_EQ(o->record[at], 0);  // the first group's bit offset
  for (uint8_t off : {1, 7, 8, 255}) {
    Bytes bad = o->record;
    bad[at] = off;
    EXPECT_FALSE(close(text, bad)) << int(off);
  }
  // Bytes after the last group are ignored.
  Bytes trailing = o->record;
  trailing.push_back(0x42);
  EXPECT_EQ(close(text, trailing), Bytes(corpus::zlib_raw(text, 6)));
}

// Stored blocks, empty blocks, flushes, trailing bytes and groups that meet
// inside a byte.
TEST(ReflateTest, GroupsAndBlocks) {
  const Bytes text = test::system_text(200000);
  // 16 blocks of 65536 plain bytes a group with a 1 MiB limit: stored
  // blocks through Python-free means: zlib level 0 writes blocks of up to
  // 65535, so build them by hand.
  {
    std::vector<Block> blocks;
    Bytes plain;
    for (int i = 0; i < 34; ++i) {
      const Bytes part = test::random_bytes(i % 17 == 16 ? 0 : 65535, i);  // empty stored blocks too
      plain.insert(plain.end(), part.begin(), part.end());
      blocks.push_back(Block{Stored{part}, 0, i == 33});
    }
    BitOutput out;
    for (const Block& b : blocks) write_block(out, b);
    const Bytes s = std::move(out).finish();
    std::optional<Opened> o;
    ASSERT_EQ(open_close(s, 16 * 65535, &o), "");
    size_t pos = 2;
    EXPECT_EQ(record::get_varint(o->record, pos).value(), 3u);  // 16 + 16 + 2 blocks
  }
  // Flushes cut the stream into blocks that end inside bytes; groups meet in
  // shared bytes; a trailer follows.
#ifdef VORL_SANITIZE
  const std::vector<int> levels = {6};
#else
  const std::vector<int> levels = {1, 6, 9};
#endif
  for (int flush : {Z_SYNC_FLUSH, Z_FULL_FLUSH, Z_NO_FLUSH})
    for (int level : levels)
      for (uint64_t limit : {uint64_t{4096}, uint64_t{30000}, uint64_t{1} << 20}) {
        Bytes z = test::zlib_raw_pieces(text, level, 15, 8, Z_DEFAULT_STRATEGY, 7000, flush);
        const size_t n = z.size();
        z.insert(z.end(), {1, 2, 3, 4, 5, 6, 7, 8});
        std::optional<Opened> o;
        EXPECT_EQ(open_close(z, limit, &o), "") << flush << " " << level << " " << limit;
        if (o) {
          EXPECT_EQ(o->consumed, n);
        }
      }
  // A stream with bits set after its final block is refused.
  Bytes z = corpus::zlib_raw(text, 6);
  const auto p = parse(z);
  ASSERT_TRUE(p);
  BitOutput out;
  for (const Block& b : p->blocks) write_block(out, b);
  if (out.pending() != 0) {
    z.back() |= 0x80;
    EXPECT_FALSE(open_in(z, 1 << 20));
  }
}

// zlib at every setting opens and closes byte for byte; records of default,
// filtered and fixed streams in one group stay small.
TEST(ReflateTest, ZlibEverySetting) {
  Bytes input = test::system_text(24000);
  const Bytes bin = test::system_binary(12000);
  input.insert(input.end(), bin.begin(), bin.end());
#ifdef VORL_SANITIZE
  const std::vector<int> mems = {1, 9}, wbits = {9, 15};
  const std::vector<int> levels = {0, 1, 4, 6, 9};
#else
  // The model's own tests run the whole grid; opening and closing thins it.
  const std::vector<int> mems = {1, 4, 8, 9}, wbits = {9, 12, 15};
  const std::vector<int> levels = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
#endif
  size_t big = 0;
  for (int level : levels)
    for (int mem : mems)
      for (int wb : wbits)
        for (int strategy : {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED}) {
          const Bytes z = test::zlib_raw_pieces(input, level, wb, mem, strategy, input.size(), Z_NO_FLUSH);
          std::optional<Opened> o;
          ASSERT_EQ(open_close(z, 1 << 20, &o), "")
              << "level " << level << " mem " << mem << " window " << wb << " strategy " << strategy;
          const bool modelled = strategy != Z_HUFFMAN_ONLY && strategy != Z_RLE;
          if (modelled && o->record.size() > 64 + z.size() / 100) {
            ++big;
            std::printf("  record %zu bytes for %zu: level %d mem %d window %d strategy %d\n", o->record.size(),
                        z.size(), level, mem, wb, strategy);
          }
        }
  // Only streams whose memory level detection takes as 8 (no full block
  // shows it, and 8 scores below 82 misses) may need more.
  EXPECT_LE(big, 8u);
}

TEST(ReflateTest, Producers) {
  const Bytes input = test::system_text(100000);
  std::vector<std::string> commands;
#ifdef VORL_SANITIZE
  const int step = 4;
#else
  const int step = 1;
#endif
  for (int l = 1; l <= 9; l += step) commands.push_back("gzip -n -c -" + std::to_string(l));
  for (int l = 1; l <= 12; l += step) commands.push_back("libdeflate-gzip -c -" + std::to_string(l));
  for (const auto& cmd : commands) {
    const Bytes s = test::gzip_member_with_trailer(cmd, input);
    std::optional<Opened> o;
    const std::string why = open_close(s, 1 << 20, &o);
    EXPECT_TRUE(why.empty() || why == "refused") << cmd << ": " << why;
    std::printf("  %s: %s\n", cmd.c_str(),
                o ? (std::to_string(o->record.size()) + " record bytes for " + std::to_string(s.size() - 8)).c_str()
                  : why.c_str());
  }
}

// The machine's streams re-create bit for bit or are refused, never closed
// to wrong bytes; only streams the stream layer cannot write back may be
// refused on top of what the model cannot represent.
// Record bytes against deflate bytes over the streams of one source.
struct Shares {
  size_t streams = 0, refused = 0;
  uint64_t record = 0, deflate = 0;
  std::vector<double> each;
  void add(uint64_t r, uint64_t d) {
    record += r;
    deflate += d;
    each.push_back(static_cast<double>(r) / static_cast<double>(d));
  }
  std::string text() {
    if (each.empty()) return "none re-created";
    std::sort(each.begin(), each.end());
    char b[96];
    std::snprintf(b, sizeof b, "%.2f%% overall, median %.2f%%", 100.0 * record / deflate, 100 * each[each.size() / 2]);
    return b;
  }
};

// The engine's record size and the deflate bytes it covers, or nothing when
// it refuses the stream.
std::optional<std::pair<uint64_t, uint64_t>> engine_record(const Bytes& data) {
  trevane::TrevaneConfig config = trevane::TrevaneConfig::for_stream(data.size());
  config.verify = false;
  auto r = trevane::trevane_whole_deflate_stream(data, config);
  if (!r.ok()) return std::nullopt;
  return std::pair<uint64_t, uint64_t>{r.value().first.record.size(), r.value().first.compressed_size};
}

// The machine's streams re-create or are refused, never give wrong bytes;
// record shares per source are printed beside the engine's on the same
// streams.
TEST(ReflateTest, MachineStreams) {
#ifdef VORL_SANITIZE
  const size_t gz_files = 60, zip_files = 10, png_files = 15;
#else
  const size_t gz_files = 800, zip_files = 40, png_files = 60;
#endif
  const corpus::MachineStreams machine = corpus::machine_streams(gz_files, zip_files, 12, png_files);
  size_t ok = 0;
  const char* names[3] = {"gzip members", "zip and jar entries", "PNG image data"};
  Shares ours[3], engine[3];
  for (size_t i = 0; i < machine.streams.size(); ++i) {
    const auto& s = machine.streams[i];
    const int source = i < machine.gzip ? 0 : i < machine.gzip + machine.zip ? 1 : 2;
    Bytes data = s.data;
    data.insert(data.end(), 8, 0x5A);
    std::optional<Opened> o;
    const std::string why = open_close(data, 1 << 20, &o);
    ++ours[source].streams;
    ++engine[source].streams;
    if (why.empty()) {
      ++ok;
      ours[source].add(o->record.size(), o->consumed);
    } else {
      ++ours[source].refused;
      EXPECT_EQ(why, "refused") << s.origin;
    }
    // The engine on the stream alone: its own parse finds the end.
    if (const auto e = engine_record(s.data)) engine[source].add(e->first, e->second);
    else ++engine[source].refused;
  }
  for (int k = 0; k < 3; ++k)
    std::printf("%s: %zu streams; reflate %zu refused, records %s; engine %zu refused, records %s\n", names[k],
                ours[k].streams, ours[k].refused, ours[k].text().c_str(), engine[k].refused,
                engine[k].text().c_str());
  EXPECT_GT(ok, 0u);
}

// Records and output do not depend on the worker count. On one thread the
// groups are closed after they are coded; on more, followers rebuild them
// while they are coded (fewer threads than coders and followers too, and a
// smaller stream opened alone).
TEST(ReflateTest, ThreadsDoNotMatter) {
  const Bytes text = test::system_text(600000);
  const Bytes z = test::zlib_raw_pieces(text, 6, 15, 8, Z_DEFAULT_STRATEGY, text.size(), Z_NO_FLUSH);
  const size_t saved = THREADS.load();
  THREADS = 1;
  const auto one = open_in(z, 65536);
  THREADS = 8;
  const auto eight = open_in(z, 65536);
  ASSERT_TRUE(one && eight);
  EXPECT_EQ(one->record, eight->record);
  EXPECT_EQ(close(eight->plain, one->record), close(one->plain, eight->record));
  for (size_t t : {2, 3}) {
    THREADS = t;
    for (uint64_t group : {uint64_t{65536}, uint64_t{1} << 20}) {
      const auto o = open_in(z, group);
      THREADS = 1;
      const auto alone = open_in(z, group);
      THREADS = t;
      ASSERT_TRUE(o && alone) << t << " " << group;
      EXPECT_EQ(o->record, alone->record) << t << " " << group;
      EXPECT_EQ(o->plain, alone->plain) << t << " " << group;
    }
  }
  // A stream opened alone is followed from a smaller size: the same record
  // as a stream of that size closed after it is coded, where detection may
  // stand for the model's pass (level 6) or not (level 9).
  const Bytes mid = test::system_text(150000);
  THREADS = 8;
  for (int level : {6, 9}) {
    const Bytes m = test::zlib_raw_pieces(mid, level, 15, 8, Z_DEFAULT_STRATEGY, mid.size(), Z_NO_FLUSH);
    OpenHooks hooks;
    hooks.alone = true;
    const auto followed = open_in(m, uint64_t{1} << 20, UINT64_MAX, hooks);
    const auto after = open_in(m, uint64_t{1} << 20);
    ASSERT_TRUE(followed && after) << level;
    EXPECT_EQ(followed->record, after->record) << level;
    EXPECT_EQ(followed->plain, mid) << level;
    EXPECT_EQ(followed->consumed, m.size()) << level;
  }
  THREADS = 1;
  const auto closed_one = close(one->plain, one->record);
  THREADS = saved;
  EXPECT_EQ(closed_one, Bytes(z));
}

// An opening told to stop gives nothing. The decoded plain data is shown
// first, whole; a stop set then ends the opening before detection, on one
// thread and with followers. Between blocks, a stopped model's residual is
// cut short, and a stopped rebuild gives nothing.
TEST(ReflateTest, GivesUpWhenStopped) {
  const Bytes text = test::system_text(600000);
  const Bytes z = test::zlib_raw_pieces(text, 9, 15, 8, Z_DEFAULT_STRATEGY, text.size(), Z_NO_FLUSH);
  const size_t saved = THREADS.load();
  for (size_t t : {1, 8}) {
    THREADS = t;
    std::atomic<bool> stop{false};
    OpenHooks hooks;
    size_t shown = 0;
    hooks.decoded = [&](std::span<const uint8_t> plain) {
      shown += plain.size();
      EXPECT_TRUE(std::equal(plain.begin(), plain.end(), text.begin(), text.end())) << t;
      stop = true;
    };
    hooks.stop = &stop;
    EXPECT_FALSE(open_in(z, 65536, UINT64_MAX, hooks)) << t;
    EXPECT_EQ(shown, text.size()) << t;
    // Never stopped, the same hooks change nothing.
    hooks.decoded = [](std::span<const uint8_t>) {};
    stop = false;
    const auto hooked = open_in(z, 65536, UINT64_MAX, hooks);
    const auto plain = open_in(z, 65536);
    ASSERT_TRUE(hooked && plain) << t;
    EXPECT_EQ(hooked->record, plain->record) << t;
  }
  THREADS = saved;

  auto parsed = parse(z);
  ASSERT_TRUE(parsed);
  Bytes padded = parsed->plain;
  padded.resize(padded.size() + zlib::PADDING, 0);
  const zlib::ZlibParams params = zlib::detect(padded, parsed->blocks);
  const uint32_t end = uint32_t(parsed->plain.size());
  const uint64_t count = parsed->blocks.size();
  const std::atomic<bool> stopped{true}, running{false};
  const Bytes whole = zlib::predict(padded, params, parsed->blocks, 0, nullptr, false, &running);
  const Bytes cut = zlib::predict(padded, params, parsed->blocks, 0, nullptr, false, &stopped);
  EXPECT_LT(cut.size(), whole.size());
  EXPECT_FALSE(zlib::recreate(padded, params, cut, count, 0, end));
  EXPECT_TRUE(zlib::recreate(padded, params, whole, count, 0, end));
  ByteFeed feed(whole.size());
  feed.finish(whole);
  EXPECT_FALSE(zlib::recreate(padded, params, feed, count, 0, end, &stopped));
  EXPECT_TRUE(zlib::recreate(padded, params, feed, count, 0, end, &running));
}

// A caller that knows the stream's length caps the output: a stream one byte
// longer than the cap gives nothing.
TEST(ReflateTest, CloseStopsAtTheCap) {
  const Bytes text = test::system_text(200000);
  const Bytes z = test::zlib_raw_pieces(text, 6, 15, 8, Z_DEFAULT_STRATEGY, text.size(), Z_NO_FLUSH);
  const auto o = open_in(z, 65536);
  ASSERT_TRUE(o);
  EXPECT_EQ(close(o->plain, o->record, z.size()), Bytes(z));
  EXPECT_FALSE(close(o->plain, o->record, z.size() - 1));
}

// Damaged records: mutated and cut records, huge varints, offsets 8 and 255,
// a non-zero first offset, shorter and longer plain data, and residuals made
// with the coder that ask for huge headers, token counts or stored lengths.
// Each gives no result or the exact stream, never a crash.
TEST(ReflateTest, BoundedFuzz) {
  const Bytes text = test::system_text(8000);
  std::vector<std::pair<Bytes, Opened>> seeds;
  for (int level : {0, 1, 6, 9}) {
    const Bytes z = test::zlib_raw_pieces(text, level, 15, 8, Z_DEFAULT_STRATEGY, 5000, Z_SYNC_FLUSH);
    auto o = open_in(z, 6000);
    ASSERT_TRUE(o) << level;
    seeds.emplace_back(z, std::move(*o));
  }
#ifdef VORL_SANITIZE
  const int rounds = 80;
#else
  const int rounds = 400;
#endif
  uint64_t x = 77;
  for (int i = 0; i < rounds; ++i) {
    const auto& [z, o] = seeds[i % seeds.size()];
    const Bytes rec = test::mutate(o.record, i, x);
    Bytes plain = o.plain;
    if (i % 7 == 3) plain.pop_back();
    if (i % 7 == 5) plain.push_back('!');
    // A record that still closes gives a stream of exactly the plain data.
    const auto back = close(plain, rec);
    if (!back) continue;
    const auto inflated = corpus::zlib_inflate(back->data(), back->size());
    EXPECT_TRUE(inflated && inflated->plain == plain && inflated->consumed == back->size())
        << i << " " << bool(inflated) << " " << (inflated ? inflated->plain.size() : 0) << " " << plain.size() << " "
        << (inflated ? inflated->consumed : 0) << " " << back->size() << " parse " << bool(parse(*back));
  }
  // Varints near 2^64 for the group count, plain size, block count and
  // residual length.
  const Bytes huge = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01};
  for (int field = 0; field < 4; ++field) {
    Bytes r = {6, 0x98};
    auto put = [&](int f, uint64_t v) {
      if (f == field) r.insert(r.end(), huge.begin(), huge.end());
      else record::put_varint(r, v);
    };
    put(0, 1);
    put(1, 3);
    put(2, 1);
    r.push_back(0);
    put(3, 1);
    r.push_back(0xFF);
    EXPECT_FALSE(close(Bytes{'a', 'b', 'c'}, r)) << field;
  }
  // Residuals written with the coder: a header length of 2^31 - 1, a token
  // count of 2^31 - 1 (literals hit up to the plain end) and a stored length
  // of 65536.
  const Bytes plain = test::system_text(70000);
  auto residual = [&](auto&& f) {
    zlib::Models m;
    coder::Encoder e;
    f(e, m);
    return std::move(e).finish();
  };
  const Bytes header_len = residual([](coder::Encoder& e, zlib::Models& m) {
    e.bit(m.final_flag, 1);
    e.bit(m.stored, 0);
    e.bit(m.full_count, 1);
    e.bit(m.hit[0], 1);
    e.bit(m.block_type, 0);
    e.bit(m.block_type, 1);
    e.bit(m.same_header, 0);
    e.count(m.header_length, 0x7FFFFFFF);
  });
  const Bytes token_count = residual([](coder::Encoder& e, zlib::Models& m) {
    e.bit(m.final_flag, 1);
    e.bit(m.stored, 0);
    e.bit(m.full_count, 0);
    e.count(m.token_count, 0x7FFFFFFF);
    for (int i = 0; i < 80000; ++i) e.bit(m.hit[0], 1);
  });
  const Bytes stored_len = residual([](coder::Encoder& e, zlib::Models& m) {
    e.bit(m.final_flag, 1);
    e.bit(m.stored, 1);
    e.count(m.stored_length, 65536);
  });
  const Bytes tiny = {'a'};
  EXPECT_FALSE(close(tiny, record_by_hand(0x06, 0x98, {{1, 1, 0, header_len}})));
  EXPECT_FALSE(close(plain, record_by_hand(0x00, 0x98, {{plain.size(), 1, 0, token_count}})));
  EXPECT_FALSE(close(Bytes(65536, 'z'), record_by_hand(0x06, 0x98, {{65536, 1, 0, stored_len}})));
}

}  // namespace
}  // namespace vorl::reflate::reflate_test
