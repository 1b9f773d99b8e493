#include "trevane/stream_processor.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "trevane/reconstruction_data.h"
#include "trevane/tests/deflate_corpus.h"
#include "util/testutil.h"

namespace vorl::trevane {
namespace {

using Bytes = std::vector<uint8_t>;

struct Outcome {
  bool ok = false;
  size_t record = 0;
  uint64_t compressed = 0;
  std::string error;
};

// Whole-stream processing with the containers' settings, then re-creation
// from the returned plain text and record alone.
Outcome process(const Bytes& stream) {
  Outcome o;
  auto r = trevane_whole_deflate_stream(stream, TrevaneConfig::for_stream(stream.size()));
  if (!r.ok()) {
    o.error = r.error().message();
    return o;
  }
  const auto& [res, plain] = r.value();
  o.record = res.record.size();
  o.compressed = res.compressed_size;
  auto back = recreate_whole_deflate_stream(plain.text(), res.record, res.compressed_size);
  if (!back.ok()) {
    o.error = "re-creation: " + back.error().message();
    return o;
  }
  if (back.value().size() != res.compressed_size ||
      !std::equal(back.value().begin(), back.value().end(), stream.begin())) {
    o.error = "re-created bytes differ";
    return o;
  }
  o.ok = true;
  return o;
}

TEST(StreamProcessor, ContainerSettings) {
  EXPECT_EQ(TrevaneConfig::for_stream(1000).plain_text_limit, uint64_t{256} << 20);
  EXPECT_EQ(TrevaneConfig::for_stream(10 << 20).plain_text_limit, uint64_t{2000} << 20);
  EXPECT_EQ(TrevaneConfig::for_stream(uint64_t{1} << 40).plain_text_limit, uint64_t{8} << 30);
  EXPECT_EQ(TrevaneConfig::for_stream(~uint64_t{0}).plain_text_limit, uint64_t{8} << 30);
  EXPECT_EQ(TrevaneConfig::for_stream(1).max_chain_length, 4096u);
  EXPECT_TRUE(TrevaneConfig::for_stream(1).verify);
}

// zlib at every level, memory level and window size, and the filtered and
// fixed strategies: zlib is what the model is built for, so records stay small.
TEST(StreamProcessor, ZlibSettingsRecreateWithSmallRecords) {
#ifdef VORL_SANITIZE
  const Bytes text = ::vorl::test::system_text(32 << 10);
  const Bytes bin = ::vorl::test::system_binary(16 << 10);
#else
  const Bytes text = ::vorl::test::system_text(96 << 10);
  const Bytes bin = ::vorl::test::system_binary(48 << 10);
#endif
  struct Setting {
    int level, window, mem, strategy;
  };
  std::vector<Setting> settings;
  for (int level = 1; level <= 9; ++level) settings.push_back({level, 15, 8, Z_DEFAULT_STRATEGY});
  for (int mem = 1; mem <= 9; ++mem) settings.push_back({6, 15, mem, Z_DEFAULT_STRATEGY});
  for (int mem : {1, 9}) settings.push_back({9, 15, mem, Z_DEFAULT_STRATEGY});
  for (int window = 9; window <= 14; ++window) settings.push_back({6, window, 8, Z_DEFAULT_STRATEGY});
  for (int level : {1, 4, 9}) settings.push_back({level, 15, 8, Z_FILTERED});
  settings.push_back({6, 15, 8, Z_FIXED});
  settings.push_back({1, 15, 8, Z_FIXED});
  for (const Setting& s : settings) {
    for (const Bytes* in : {&text, &bin}) {
      const Bytes z = corpus::zlib_raw(*in, s.level, s.window, s.mem, s.strategy);
      const Outcome o = process(z);
      ASSERT_TRUE(o.ok) << s.level << "/" << s.window << "/" << s.mem << "/" << s.strategy << ": " << o.error;
      EXPECT_EQ(o.compressed, z.size());
      // Small records: a few per cent of the stream at most (the filtered
      // strategy's dropped short matches cost the most).
      EXPECT_LE(o.record, 64 + z.size() / 10)
          << s.level << "/" << s.window << "/" << s.mem << "/" << s.strategy << " " << o.record << " of " << z.size();
    }
  }
}

// Streams of another encoder family: re-created, or refused with an error.
TEST(StreamProcessor, LibdeflateStreamsRecreateOrFail) {
  if (std::system("command -v libdeflate-gzip >/dev/null 2>&1") != 0) GTEST_SKIP() << "libdeflate-gzip missing";
  const Bytes text = ::vorl::test::system_text(64 << 10);
  size_t ok = 0;
  for (int level = 1; level <= 12; ++level) {
    const Bytes gz = ::vorl::test::run_filter("libdeflate-gzip -c -" + std::to_string(level), text);
    std::vector<corpus::Stream> streams;
    corpus::gzip_members("libdeflate", gz, streams);
    ASSERT_EQ(streams.size(), 1u) << level;
    const Outcome o = process(streams[0].data);
    if (o.ok) ++ok;
    std::printf("libdeflate level %d: %s, record %zu of %zu\n", level, o.ok ? "re-created" : o.error.c_str(),
                o.record, streams[0].data.size());
  }
  std::printf("libdeflate: %zu of 12 levels re-created\n", ok);
}

// A record whose corrections are cut short fails after work in proportion to
// the corrections it had, not to the plain text left: at the latest when the
// correction reader runs past their end ("corrupt corrections"), sooner when
// the made-up values ask for something the model cannot do.
TEST(StreamProcessor, CutCorrectionsFailEarly) {
#ifdef VORL_SANITIZE
  const Bytes text = ::vorl::test::system_text(128 << 10);
#else
  const Bytes text = ::vorl::test::system_text(1 << 20);
#endif
  // The filtered strategy departs from the model often enough to give the
  // record corrections all along (zlib's default ones may need none).
  const Bytes z = corpus::zlib_raw(text, 4, 15, 8, Z_FILTERED);
  auto r = trevane_whole_deflate_stream(z, TrevaneConfig::for_stream(z.size()));
  ASSERT_TRUE(r.ok()) << r.error().message();
  const auto& [res, plain] = r.value();
  ReconstructionData data = ReconstructionData::read(res.record).value();
  ASSERT_GT(data.corrections.size(), 64u);
  data.corrections.resize(data.corrections.size() / 8);
  const Bytes cut = data.write();
  double whole = 1e9, damaged = 1e9;
  std::string message;
  for (int attempt = 0; attempt < 3; ++attempt) {
    double t0 = ::vorl::test::cpu_seconds();
    auto good = recreate_whole_deflate_stream(plain.text(), res.record, res.compressed_size);
    whole = std::min(whole, ::vorl::test::cpu_seconds() - t0);
    ASSERT_TRUE(good.ok());
    t0 = ::vorl::test::cpu_seconds();
    auto bad = recreate_whole_deflate_stream(plain.text(), cut, res.compressed_size);
    damaged = std::min(damaged, ::vorl::test::cpu_seconds() - t0);
    ASSERT_FALSE(bad.ok());
    message = bad.error().message();
  }
  std::printf("whole %.4f s, cut corrections %.4f s: %s\n", whole, damaged, message.c_str());
  EXPECT_LT(damaged, whole / 3 + 0.002);
}

// The machine's streams with the containers' settings: gzip members under
// /usr/share/doc, and deflate entries of jar, zip and whl files and PNG
// images (an even spread over each sorted list).
TEST(StreamProcessor, MachineStreamsRecreate) {
#ifdef VORL_SANITIZE
  const corpus::MachineStreams m = corpus::machine_streams(30, 2, 5, 10);
#else
  const corpus::MachineStreams m = corpus::machine_streams(150, 40, 3, 160);
#endif
  const std::vector<corpus::Stream> gz(m.streams.begin(), m.streams.begin() + static_cast<std::ptrdiff_t>(m.gzip));
  const std::vector<corpus::Stream> other(m.streams.begin() + static_cast<std::ptrdiff_t>(m.gzip), m.streams.end());
  std::vector<double> shares;
  size_t failed_gz = 0, failed_other = 0;
  for (const auto* set : {&gz, &other}) {
    for (const corpus::Stream& s : *set) {
      const Outcome o = process(s.data);
      if (!o.ok) {
        // Refusals are errors, never wrong bytes; encoders the model does not
        // cover may be refused. Each is listed.
        EXPECT_NE(o.error, "re-created bytes differ") << s.origin;
        std::printf("refused: %s: %s\n", s.origin.c_str(), o.error.substr(0, o.error.find('\n')).c_str());
        (set == &gz ? failed_gz : failed_other)++;
        continue;
      }
      const double share = static_cast<double>(o.record) / static_cast<double>(o.compressed);
      shares.push_back(share);
      // gzip members here are made by zlib-style encoders.
      if (set == &gz) {
        EXPECT_LE(o.record * 4, o.compressed + 64) << s.origin;
      }
    }
  }
  ASSERT_FALSE(shares.empty());
  std::sort(shares.begin(), shares.end());
  std::printf("machine streams: %zu gzip members (%zu refused), %zu zip/png entries (%zu refused); "
              "median record %.2f%% of the stream\n",
              gz.size(), failed_gz, other.size(), failed_other, 100 * shares[shares.size() / 2]);
  EXPECT_EQ(failed_gz, 0u);
  EXPECT_LE(failed_other * 10, other.size());
}

// Small gzip -9 members whose last token is a 3-byte reference in the final
// 3 bytes: a 4-byte hash model fits the rest of such a stream but cannot
// re-find that reference, so the estimate must settle on a model that can.
TEST(StreamProcessor, MembersEndingInAThreeByteReference) {
  size_t seen = 0;
  for (const char* path : {"/usr/share/doc/python3-toml/changelog.Debian.gz", "/usr/share/doc/grep/NEWS.Debian.gz",
                           "/usr/share/doc/libidn2-0/README.md.gz",
                           "/usr/share/doc/openssl/HOWTO/certificates.txt.gz"}) {
    if (access(path, R_OK) != 0) continue;
    std::vector<corpus::Stream> streams;
    corpus::gzip_members(path, ::vorl::test::read_file(path), streams);
    for (const corpus::Stream& st : streams) {
      const Outcome o = process(st.data);
      EXPECT_TRUE(o.ok) << path << ": " << o.error;
      ++seen;
    }
  }
  if (seen == 0) GTEST_SKIP() << "none of the members is on this machine";
}

// Edge cases of the stream's extent.
TEST(StreamProcessor, ExtentOfTheStream) {
  const Bytes text = ::vorl::test::system_text(200 << 10);
  Bytes z = corpus::zlib_raw(text, 6, 15, 1);  // many blocks
  const size_t len = z.size();

  // Trailing bytes are not part of the record.
  Bytes tail = z;
  tail.insert(tail.end(), {0xDE, 0xAD, 0xBE, 0xEF});
  Outcome o = process(tail);
  ASSERT_TRUE(o.ok) << o.error;
  EXPECT_EQ(o.compressed, len);

  // Cut off after some complete blocks: not final, the shared byte left out.
  Bytes cut(z.begin(), z.begin() + static_cast<std::ptrdiff_t>(len / 3));
  auto r = trevane_whole_deflate_stream(cut, TrevaneConfig::for_stream(cut.size()));
  ASSERT_TRUE(r.ok()) << r.error().message();
  const auto& res = r.value().first;
  EXPECT_FALSE(res.blocks.back().final_block);
  EXPECT_LT(res.compressed_size, cut.size());
  auto back = recreate_whole_deflate_stream(r.value().second.text(), res.record, res.compressed_size);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back.value(), Bytes(z.begin(), z.begin() + static_cast<std::ptrdiff_t>(res.compressed_size)));
}

// A stream whose text is used up before an empty stored final block: the
// BlocksEnd bit is 1 after the block that uses it up.
TEST(StreamProcessor, EmptyFinalBlockAfterTheText) {
  const Bytes text = ::vorl::test::system_text(50 << 10);
  const Bytes out = corpus::zlib_raw_flushed(text, Z_FULL_FLUSH);
  ASSERT_FALSE(out.empty());
  auto r = trevane_whole_deflate_stream(out, TrevaneConfig::for_stream(out.size()));
  ASSERT_TRUE(r.ok()) << r.error().message();
  const auto& blocks = r.value().first.blocks;
  ASSERT_GE(blocks.size(), 3u);
  EXPECT_TRUE(blocks.back().final_block);
  auto back = recreate_whole_deflate_stream(r.value().second.text(), r.value().first.record, out.size());
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back.value(), out);
}

TEST(StreamProcessor, ChainLimitAndVerification) {
  const Bytes text = ::vorl::test::system_text(64 << 10);
  const Bytes z = corpus::zlib_raw(text, 9);
  auto r = trevane_whole_deflate_stream(z, TrevaneConfig::for_stream(z.size()));
  ASSERT_TRUE(r.ok());
  const uint32_t depth = r.value().first.parameters.max_chain;
  ASSERT_GT(depth, 1u);

  TrevaneConfig c = TrevaneConfig::for_stream(z.size());
  c.max_chain_length = depth;  // equal passes
  EXPECT_TRUE(trevane_whole_deflate_stream(z, c).ok());
  c.max_chain_length = depth - 1;
  auto refused = trevane_whole_deflate_stream(z, c);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().exit_code(), ExitCode::NoCompressionCandidates);
  EXPECT_EQ(refused.error().message(), "max_chain " + std::to_string(depth) +
                                           " is larger than configured max_chain_length " +
                                           std::to_string(depth - 1));

  // Without verification the record is returned as made.
  c = TrevaneConfig::for_stream(z.size());
  c.verify = false;
  auto unverified = trevane_whole_deflate_stream(z, c);
  ASSERT_TRUE(unverified.ok());
  EXPECT_EQ(unverified.value().first.record, r.value().first.record);

  // Record bytes that do not decode.
  auto bad = recreate_whole_deflate_stream(r.value().second.text(), Bytes{1, 2, 3}, z.size());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().exit_code(), ExitCode::InvalidCompressedWrapper);
  EXPECT_EQ(bad.error().message().find("\n at "), std::string::npos);

  // Empty input: the parser's error.
  EXPECT_FALSE(trevane_whole_deflate_stream(Bytes{}, c).ok());
}

// Damaged records and wrong plain texts: an error or the right bytes, never a
// crash, and always in bounded time (the output bound stops empty-block runs).
TEST(StreamProcessor, DamagedRecordsFailInBoundedTime) {
  const Bytes text = ::vorl::test::system_text(24 << 10);
  std::vector<Bytes> streams = {corpus::zlib_raw(text, 6), corpus::zlib_raw(text, 1, 15, 1),
                                corpus::zlib_raw(text, 6, 15, 8, Z_FIXED)};
  const auto start = std::chrono::steady_clock::now();
  size_t trials = 0, failures = 0;
  for (const Bytes& z : streams) {
    auto r = trevane_whole_deflate_stream(z, TrevaneConfig::for_stream(z.size()));
    ASSERT_TRUE(r.ok());
    const Bytes record = r.value().first.record;
    const auto plain = r.value().second.text();
    auto attempt = [&](std::span<const uint8_t> p, const Bytes& rec) {
      ++trials;
      auto back = recreate_whole_deflate_stream(p, rec, z.size());
      if (!back.ok()) {
        ++failures;
        return;
      }
      // Success with the original record and text must be exact; with damage
      // it may only be a stream no longer than the original.
      EXPECT_LE(back.value().size(), z.size());
    };
    uint64_t seed = 12345;
    auto next = [&] {
      seed = seed * 6364136223846793005ull + 1442695040888963407ull;
      return static_cast<uint32_t>(seed >> 33);
    };
    for (int i = 0; i < 150; ++i) {
      Bytes rec = record;
      const size_t at = next() % rec.size();
      rec[at] ^= static_cast<uint8_t>(1u << (next() % 8));
      attempt(plain, rec);
    }
    for (size_t cut = 0; cut < record.size(); cut += 1 + record.size() / 40)
      attempt(plain, Bytes(record.begin(), record.begin() + static_cast<std::ptrdiff_t>(cut)));
    // The record with too little or too much plain text.
    attempt(plain.first(plain.size() / 2), record);
    attempt(plain.first(0), record);
    Bytes longer(plain.begin(), plain.end());
    longer.insert(longer.end(), plain.begin(), plain.begin() + 1000);
    attempt(longer, record);
  }
  // A record found by fuzzing whose corrections start with 0xFF: the
  // correction decoder once read ones from it without end.
  const Bytes forged = {0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x2B, 0x00, 0x00,
                        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xA0, 0x00, 0x00, 0x7E, 0x00, 0x00, 0x00, 0x00,
                        0x04, 0x8A, 0x01, 0x00, 0x02, 0x04, 0x00, 0xFF, 0x00, 0x00, 0x00};
  EXPECT_FALSE(recreate_whole_deflate_stream(std::span<const uint8_t>(), forged, 1024).ok());
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("damaged records: %zu trials, %zu failed, %.2f s\n", trials, failures, secs);
  EXPECT_GT(failures, trials / 4);
}

}  // namespace
}  // namespace vorl::trevane
