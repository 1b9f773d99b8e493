// The cold level's envelope: layout, chunking, parallel and single-threaded
// compression, the reader's checks and restoring.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "cm.h"
#include "format.h"
#include "lib/cold.h"
#include "lib/dispatch.h"
#include "parallel.h"
#include "record/varint.h"
#include "util/testutil.h"
#include "vorl.h"
#include "util/threads_scope.h"

namespace vorl::cold_test {
namespace {

using test::Bytes;

Bytes cold(const Bytes& in) {
  Bytes out;
  compress_into_cold(in, out);
  return out;
}

Bytes chunked(const Bytes& in, size_t chunk, bool parallel) {
  Bytes out;
  compress_cold_chunked(in, out, chunk, parallel);
  return out;
}

// Restores through the decompression dispatch.
Result<Bytes> restore(const Bytes& env) {
  auto units = cold_envelope(env);
  if (!units) return CodecError::invalid_magic();
  Bytes out(size_t(cold_len(*units)));
  size_t n = VORL_TRY(decompress_into(env, out.data(), out.size()));
  out.resize(n);
  return out;
}

Bytes mixed_input(size_t n) {
  Bytes in = test::system_text(n / 2);
  Bytes bin = test::system_binary(n / 4);
  Bytes rnd = test::random_bytes(n - in.size() - bin.size(), 4);
  in.insert(in.end(), bin.begin(), bin.end());
  in.insert(in.end(), rnd.begin(), rnd.end());
  return in;
}

TEST(ColdEnvelopeTest, EmptyInputIsNineteenBytes) {
  const Bytes expected = {'V', 'O', 'R', 'L', 'C', 'O', 'L', 'D', 0x01, 0x00, 0x04,
                          0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  EXPECT_EQ(cold({}), expected);
  Bytes par;
  compress_parallel_into_cold({}, par);
  EXPECT_EQ(par, expected);
  auto units = cold_envelope(expected);
  ASSERT_TRUE(units);
  ASSERT_EQ(units->size(), 1u);
  auto r = decompress_cold(*units);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->empty());
}

TEST(ColdEnvelopeTest, LayoutOfSeveralChunks) {
  Bytes in = mixed_input(25000);
  Bytes env = chunked(in, 10000, false);
  size_t pos = 8;
  ASSERT_EQ(0, std::memcmp(env.data(), "VORLCOLD", 8));
  EXPECT_EQ(*get_varint32(env, pos), 3u);
  size_t coded_start = 0;
  std::vector<std::pair<size_t, size_t>> table;
  for (size_t i = 0; i < 3; ++i) {
    size_t raw = *get_varint32(env, pos), coded = *get_varint32(env, pos);
    uint32_t sum;
    std::memcpy(&sum, env.data() + pos, 4);
    pos += 4;
    size_t len = i < 2 ? 10000 : 5000;
    EXPECT_EQ(raw, len);
    EXPECT_EQ(sum, format::sum16(std::span<const uint8_t>(in).subspan(i * 10000, len)));
    table.push_back({raw, coded});
  }
  coded_start = pos;
  // Each chunk's stream is exactly what the coder makes of that chunk alone.
  for (size_t i = 0; i < 3; ++i) {
    Bytes alone;
    cm::encode(std::span<const uint8_t>(in).subspan(i * 10000, table[i].first), alone);
    ASSERT_EQ(alone.size(), table[i].second);
    EXPECT_EQ(0, std::memcmp(env.data() + pos, alone.data(), alone.size())) << i;
    pos += alone.size();
  }
  EXPECT_EQ(pos, env.size());
  EXPECT_GT(coded_start, 0u);
}

TEST(ColdEnvelopeTest, OutputDoesNotDependOnWorkers) {
  Bytes in = mixed_input(30000);
  Bytes single = chunked(in, 6000, false);
  for (size_t w : {1, 3, 8}) {
    test::ThreadsScope t(w);
    EXPECT_EQ(chunked(in, 6000, true), single) << w << " workers";
  }
  test::ThreadsScope t(3);
  auto r = restore(single);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, in);
  Bytes small = test::system_text(3000), par;
  compress_parallel_into_cold(small, par);
  EXPECT_EQ(par, cold(small));
}

TEST(ColdEnvelopeTest, WorkersAreCappedByMemory) {
  {
    test::ThreadsScope t(1);
    EXPECT_EQ(cold_workers(), 1u);
  }
  test::ThreadsScope t(100000);
  const uint64_t memory = uint64_t(sysconf(_SC_PHYS_PAGES)) * uint64_t(sysconf(_SC_PAGESIZE));
  const size_t w = cold_workers();
  EXPECT_GE(w, 1u);
  // About 365 MiB of predictor per worker must fit in half of the memory.
  if (w > 1) {
    EXPECT_LE(w * (uint64_t(365) << 20), memory / 2);
  }
  EXPECT_LT(w, 100000u);
}

TEST(ColdEnvelopeTest, RoundTrips) {
  Bytes runs;
  for (int i = 0; i < 600; ++i) runs.insert(runs.end(), size_t(1 + i % 29), uint8_t(i * 5));
  struct Case {
    const char* name;
    Bytes in;
  } cases[] = {
      {"one byte", {0x00}},
      {"text", test::system_text(12000)},
      {"binary", test::system_binary(8000)},
      {"random", test::random_bytes(4000, 11)},
      {"runs", runs},
  };
  for (const auto& c : cases) {
    Bytes env = cold(c.in);
    auto r = restore(env);
    ASSERT_TRUE(r.ok()) << c.name;
    EXPECT_EQ(*r, c.in) << c.name;
    auto units = cold_envelope(env);
    ASSERT_TRUE(units) << c.name;
    auto d = decompress_cold(*units);
    ASSERT_TRUE(d.ok()) << c.name;
    EXPECT_EQ(*d, c.in) << c.name;
    Bytes par_out(c.in.size());
    auto p = decompress_into(env, par_out.data(), par_out.size(), true);
    ASSERT_TRUE(p.ok()) << c.name;
    EXPECT_EQ(par_out, c.in) << c.name;
  }
}

// Builds an envelope from table entries and coded bytes, for the reader.
Bytes forge(uint32_t count, const std::vector<std::array<uint32_t, 3>>& table, const Bytes& coded) {
  Bytes e = test::bytes_of("VORLCOLD");
  record::put_varint(e, count);
  for (const auto& t : table) {
    record::put_varint(e, t[0]);
    record::put_varint(e, t[1]);
    for (int k = 0; k < 4; ++k) e.push_back(uint8_t(t[2] >> (8 * k)));
  }
  e.insert(e.end(), coded.begin(), coded.end());
  return e;
}

TEST(ColdReaderTest, Refusals) {
  Bytes good = cold(test::bytes_of("cold envelope reader"));
  ASSERT_TRUE(cold_envelope(good));
  Bytes trailing = good;
  trailing.push_back(0);
  Bytes magic = good;
  magic[7] = 'E';
  Bytes long_count = test::bytes_of("VORLCOLD");
  long_count.insert(long_count.end(), {0x80, 0x80, 0x80, 0x80, 0x80, 0x00});
  struct Case {
    const char* name;
    Bytes data;
  } cases[] = {
      {"magic alone", test::bytes_of("VORLCOLD")},
      {"other magic", magic},
      {"count runs past the end", {'V', 'O', 'R', 'L', 'C', 'O', 'L', 'D', 0x81}},
      {"fifth count byte continues", long_count},
      {"count above the length", forge(1000, {}, {})},
      {"truncated table", Bytes(good.begin(), good.begin() + 12)},
      {"checksum past the end", Bytes(good.begin(), good.begin() + 13)},
      {"raw length over 32 MiB", forge(1, {{{33554433, 4, 0}}}, {0, 0, 0, 0})},
      {"coded stream past the end", forge(1, {{{1, 5, 0}}}, {0, 0, 0, 0})},
      {"byte after the last stream", trailing},
      {"count 0 then a byte", forge(0, {}, {0})},
  };
  for (const auto& c : cases) EXPECT_FALSE(cold_envelope(c.data)) << c.name;

  // Every proper prefix of a valid envelope is refused.
  for (size_t cut = 0; cut < good.size(); ++cut)
    EXPECT_FALSE(cold_envelope(Bytes(good.begin(), good.begin() + cut))) << cut;
}

TEST(ColdReaderTest, Acceptances) {
  // A count of 0 and nothing else restores to nothing.
  auto zero = cold_envelope(forge(0, {}, {}));
  ASSERT_TRUE(zero);
  EXPECT_TRUE(zero->empty());
  EXPECT_EQ(decompress_cold(*zero)->size(), 0u);
  // The largest raw length is accepted; a fifth varint byte adds bits 28-31,
  // and one with bits past the 32nd is damage, not a count of 1.
  EXPECT_TRUE(cold_envelope(forge(1, {{{33554432, 4, 0}}}, {0, 0, 0, 0})));
  for (uint8_t fifth : {0x00, 0x70}) {
    Bytes five = test::bytes_of("VORLCOLD");
    five.insert(five.end(), {0x81, 0x80, 0x80, 0x80, fifth});
    five.insert(five.end(), {0x00, 0x04, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
    auto u = cold_envelope(five);
    EXPECT_EQ(u.has_value(), fifth == 0x00) << int(fifth);
    if (u) {
      EXPECT_EQ(u->size(), 1u);
    }
  }
}

TEST(ColdRestoreTest, ChecksumAndBufferErrors) {
  Bytes in = mixed_input(8000);
  Bytes env = chunked(in, 2000, false);
  auto units = cold_envelope(env);
  ASSERT_TRUE(units);
  ASSERT_EQ(units->size(), 4u);

  // A wrong checksum in any one chunk fails the whole restore.
  for (size_t bad : {0, 3}) {
    for (size_t w : {1, 4}) {
      test::ThreadsScope t(w);
      std::vector<ColdUnit> u = *units;
      u[bad].checksum ^= 0x10000;
      auto r = decompress_cold(u);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), CodecError::corrupted("cold envelope: checksum")) << bad << " " << w;
      Bytes dst(in.size());
      EXPECT_EQ(cold_into(u, dst).error(), CodecError::corrupted("cold envelope: checksum"));
    }
  }
  // A damaged coded byte fails the same way.
  Bytes damaged = env;
  damaged[env.size() - 100] ^= 0x40;
  Bytes dst(in.size());
  auto r = decompress_into(damaged, dst.data(), dst.size());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "Corrupted bitstream: cold envelope: checksum");

  // A longer destination keeps its tail; a shorter one is refused untouched.
  Bytes longer(in.size() + 10, 0xEE);
  auto n = cold_into(*units, longer);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, in.size());
  EXPECT_TRUE(std::equal(in.begin(), in.end(), longer.begin()));
  EXPECT_EQ(Bytes(longer.end() - 10, longer.end()), Bytes(10, 0xEE));
  Bytes shorter(in.size() - 1, 0x55);
  auto s = cold_into(*units, shorter);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), CodecError::output_too_small(in.size(), in.size() - 1));
  EXPECT_EQ(shorter, Bytes(in.size() - 1, 0x55));
}

TEST(ColdRestoreTest, ForgedLengthsCostOnlyWhatTheirBytesPayFor) {
  // Many chunks of the largest raw length with empty or tiny coded streams:
  // the restore fails at once instead of decoding gigabytes.
  std::vector<std::array<uint32_t, 3>> table(100, {33554432, 0, 0});
  Bytes env = forge(100, table, {});
  auto units = cold_envelope(env);
  ASSERT_TRUE(units);
  EXPECT_EQ(cold_len(*units), 100ull * 33554432);
  auto r = decompress_cold(*units);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), CodecError::corrupted("cold envelope: checksum"));
  table.assign(3, {33554432, 4, 0});
  r = decompress_cold(*cold_envelope(forge(3, table, Bytes(12, 0x5A))));
  EXPECT_FALSE(r.ok());
}

// A 721-byte cold envelope that a fuzzer made from the library's own output:
// it declares 863,165 bytes, and its coded stream stays consistent for most
// of them, so the model decodes them all before the checksum refuses the
// unit. That is the format's own cost (a cold stream of repetitive data
// expands over a thousand times); it must end in a refusal, in about a
// second of processor time.
TEST(ColdRestoreTest, LateDamageFailsAtTheChecksum) {
#if defined(VORL_SANITIZE)
  GTEST_SKIP() << "close to a minute through the model under the sanitizers";
#else
  const Bytes in = test::read_file(std::string(VORL_TEST_DATA) + "/fuzz/cold-damaged-late.bin");
  ASSERT_EQ(in.size(), 721u);
  EXPECT_EQ(vorl_decompressed_len(in.data(), in.size()), 863165);
  const double t0 = test::cpu_seconds();
  uint8_t* out = nullptr;
  size_t len = 0;
  EXPECT_NE(vorl_decompress2(in.data(), in.size(), &out, &len), 0);
  EXPECT_EQ(out, nullptr);
  EXPECT_LT(test::cpu_seconds() - t0, 10.0);
#endif
}

TEST(ColdReaderTest, BoundedFuzz) {
  // Truncations and single-byte changes anywhere, the table included: a
  // refusal, an error or the right length, never a fault.
  Bytes in = mixed_input(600);
  Bytes env = chunked(in, 300, false);
  Bytes rnd = test::random_bytes(4096, 17);
  size_t refused = 0, failed = 0;
  for (size_t i = 0; i < 90; ++i) {
    Bytes m = env;
    switch (i % 3) {
      case 0: m[(rnd[i] * 7 + rnd[i + 3]) % m.size()] ^= uint8_t(1 + rnd[i + 1] % 255); break;
      case 1: m.resize(size_t(rnd[i] + rnd[i + 1] * 256) % m.size()); break;
      case 2: m[8 + rnd[i] % 15] = rnd[i + 2]; break;  // the count and the table
    }
    auto u = cold_envelope(m);
    if (!u) {
      ++refused;
      continue;
    }
    // A forged raw length of megabytes decodes for as long as the model
    // keeps finding bits in the stream: that is the format's cost, not a
    // fault, and too slow for this test.
    if (cold_len(*u) > 2 * in.size()) continue;
    auto d = decompress_cold(*u);
    if (!d.ok()) {
      ++failed;
      EXPECT_EQ(d.error(), CodecError::corrupted("cold envelope: checksum"));
      continue;
    }
    EXPECT_EQ(d->size(), cold_len(*u));
  }
  EXPECT_GT(refused, 30u);
  EXPECT_GT(failed, 15u);
}

TEST(ColdEnvelopeTest, ChunkOf32MiBAndOneByteMore) {
#if defined(VORL_SANITIZE)
  GTEST_SKIP() << "32 MiB through the context-mixing model takes minutes under the sanitizers";
#else
  // 33554432 bytes are one chunk; one byte more makes a second chunk of one
  // byte. Long zero runs drive the match length to its 65535 limit. Coding
  // 32 MiB takes about half a minute, so this runs once, in this test only.
  Bytes in(COLD_CHUNK + 1, 0);
  for (size_t i = 0; i < 4096; ++i) in[i] = uint8_t(i * 7);
  in.back() = 0x5A;
  Bytes env;
  {
    test::ThreadsScope t(2);
    compress_parallel_into_cold(in, env);
  }
  auto units = cold_envelope(env);
  ASSERT_TRUE(units);
  ASSERT_EQ(units->size(), 2u);
  EXPECT_EQ((*units)[0].raw_len, COLD_CHUNK);
  EXPECT_EQ((*units)[1].raw_len, 1u);
  EXPECT_EQ((*units)[0].checksum, format::sum16(std::span<const uint8_t>(in).first(COLD_CHUNK)));
  Bytes one;
  cm::encode(std::span<const uint8_t>(in).subspan(COLD_CHUNK), one);
  EXPECT_EQ(Bytes((*units)[1].coded.begin(), (*units)[1].coded.end()), one);
  // Restoring runs the same predictor as coding, which the smaller round
  // trips cover; the second chunk alone shows the offsets are right.
  std::vector<ColdUnit> second = {(*units)[1]};
  Bytes out(1);
  ASSERT_TRUE(cold_into(second, out).ok());
  EXPECT_EQ(out[0], in.back());
#endif
}

}  // namespace
}  // namespace vorl::cold_test
