// Real containers through the C interface: gzip, zlib, PNG, PDF, tar and zstd
// files of real producers compressed at the levels that open containers and
// restored byte for byte through both decoders.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "deflate.h"
#include "deflate_envelope.h"
#include "deflate_recipe.h"
#include "lib/parallel.h"
#include "util/testutil.h"
#include "vorl.h"

namespace vorl {
namespace {

using test::Bytes;

std::string walkrt_write(const std::string& dir, const std::string& name, const Bytes& data) {
  const std::string path = dir + "/" + name;
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!data.empty()) std::fwrite(data.data(), 1, data.size(), f);
  std::fclose(f);
  return path;
}

// Restores `stream` through vorl_decompress2 and vorl_decompress_parallel
// and checks both give `want`.
void walkrt_restores(const Bytes& stream, const Bytes& want, const std::string& what) {
  uint8_t* out = nullptr;
  size_t len = 0;
  ASSERT_EQ(vorl_decompress2(stream.data(), stream.size(), &out, &len), 0) << what;
  const bool same = len == want.size() && (len == 0 || std::memcmp(out, want.data(), len) == 0);
  vorl_free(out, len);
  EXPECT_TRUE(same) << what << ": vorl_decompress2 differs";
  Bytes par(want.size() + 1);
  const int64_t n = vorl_decompress_parallel(stream.data(), stream.size(), par.data(), par.size());
  EXPECT_EQ(n, int64_t(want.size())) << what;
  par.resize(size_t(std::max<int64_t>(n, 0)));
  EXPECT_TRUE(par == want) << what << ": vorl_decompress_parallel differs";
  EXPECT_EQ(vorl_decompressed_len(stream.data(), stream.size()), int64_t(want.size())) << what;
}

Bytes walkrt_compress2(const Bytes& in, uint32_t level, int records, int threads) {
  uint8_t* out = nullptr;
  size_t len = 0;
  EXPECT_EQ(vorl_compress2(in.data(), in.size(), level, records, threads, &out, &len), 0);
  Bytes b(out, out + len);
  vorl_free(out, len);
  return b;
}

bool walkrt_enveloped(const Bytes& s) { return s.size() >= 8 && std::memcmp(s.data(), "VORLDEF3", 8) == 0; }

// One level's round trip; when the deflate envelope was kept, it is strictly
// shorter than the same level with containers left closed.
void walkrt_level(const Bytes& in, uint32_t level, int records, int threads, const std::string& what) {
  const Bytes s = walkrt_compress2(in, level, records, threads);
  walkrt_restores(s, in, what + " level " + std::to_string(level));
  if (walkrt_enveloped(s) && threads == 1) {
    PartScope part;
    const Bytes closed = walkrt_compress2(in, level, records, threads);
    EXPECT_LT(s.size(), closed.size()) << what << " level " << level;
  }
}

// Every level that opens containers.
void walkrt_all_levels(const Bytes& in, const std::string& what) {
  for (uint32_t level = 3; level <= 6; ++level)
    for (int threads : {1, 0}) walkrt_level(in, level, 0, threads, what);
  for (uint32_t level = 0; level <= 2; ++level) walkrt_level(in, level, 1, 1, what + " records");
  Bytes out(in.size() + in.size() / 2 + 4096);
  for (auto f : {vorl_compress_max, vorl_compress_ultra}) {
    const int64_t n = f(in.data(), in.size(), out.data(), out.size());
    ASSERT_GT(n, 0) << what;
    walkrt_restores(Bytes(out.begin(), out.begin() + n), in, what + " max/ultra");
  }
}

bool walkrt_opens(const Bytes& in) { return deflate::open_with(in, false).has_value(); }

std::vector<std::string> walkrt_files(const std::string& root, const std::string& suffix, size_t most) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(
           root, std::filesystem::directory_options::skip_permission_denied, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string p = it->path().string();
    if (it->is_regular_file(ec) && !it->is_symlink(ec) && p.size() > suffix.size() &&
        p.compare(p.size() - suffix.size(), suffix.size(), suffix) == 0)
      out.push_back(p);
  }
  std::sort(out.begin(), out.end());
  if (out.size() > most) {
    // An even sample across the sorted list.
    std::vector<std::string> sample;
    for (size_t i = 0; i < most; ++i) sample.push_back(out[i * out.size() / most]);
    out = std::move(sample);
  }
  return out;
}

// The full sets take minutes; the test covers an even sample of them (and
// prints what it covered).
#ifdef VORL_SANITIZE
constexpr size_t WALKRT_DOC_FILES = 6;
constexpr size_t WALKRT_PNG_FILES = 10;
constexpr int WALKRT_ZSTD_STEP = 9;
#else
constexpr size_t WALKRT_DOC_FILES = 120;
constexpr size_t WALKRT_PNG_FILES = 40;
constexpr int WALKRT_ZSTD_STEP = 3;
#endif

TEST(DeflateWalkRoundTrip, AllLevelsOnRealContainers) {
  const std::string dir = test::temp_dir();
  const Bytes text = test::system_text(60000);
  const std::string in = walkrt_write(dir, "in", text);
  const Bytes gz = test::run_filter("gzip -c -n -9 '" + in + "'", {});
  Bytes multi = test::run_filter("gzip -c -n -1 '" + in + "'", {});
  multi.insert(multi.end(), gz.begin(), gz.end());
  const Bytes zlib = test::run_filter(
      "python3 -c 'import sys,zlib; sys.stdout.buffer.write(zlib.compress(sys.stdin.buffer.read(), 7))'", text);
  const Bytes zst = test::run_filter("zstd -q -c -3 '" + walkrt_write(dir, "gz", gz) + "'", {});
  std::filesystem::create_directory(dir + "/t");
  walkrt_write(dir + "/t", "a.gz", gz);
  walkrt_write(dir + "/t", "b.txt", Bytes(text.begin(), text.begin() + 5000));
  const Bytes tgz = test::run_filter("tar -C '" + dir + "' -cf - t | gzip -n -6", {});
  struct Case {
    const char* what;
    const Bytes& data;
  } cases[] = {{"gzip", gz}, {"two members", multi}, {"zlib", zlib}, {"zstd holding gzip", zst}, {"tar.gz", tgz}};
  for (const Case& c : cases) {
    ASSERT_TRUE(walkrt_opens(c.data)) << c.what;
    // Every level on the plain gzip file, the max level on the others.
    if (&c.data == &gz) walkrt_all_levels(c.data, c.what);
    else walkrt_level(c.data, 3, 0, 0, c.what);
  }
  std::filesystem::remove_all(dir);
}

TEST(DeflateWalkRoundTrip, LibdeflateLevelsAndJoinedMembers) {
  const std::string dir = test::temp_dir();
  const std::string in = walkrt_write(dir, "in", test::system_text(100000));
  Bytes joined;
  for (int level = 1; level <= 12; ++level) {
    const Bytes gz = test::run_filter("libdeflate-gzip -" + std::to_string(level) + " -c '" + in + "'", {});
    const auto o = deflate::open_with(gz, false);
    ASSERT_TRUE(o) << level;
    walkrt_level(gz, 3, 0, 0, "libdeflate -" + std::to_string(level));
    joined.insert(joined.end(), gz.begin(), gz.end());
  }
  walkrt_level(joined, 3, 0, 1, "libdeflate members joined");
  std::filesystem::remove_all(dir);
}

// Every .gz file of /usr/share/doc alone at max (a sample under the
// sanitizers), and all of them joined in one tar.
TEST(DeflateWalkRoundTrip, DocGzipFiles) {
  const auto files = walkrt_files("/usr/share/doc", ".gz", WALKRT_DOC_FILES);
  if (files.empty()) GTEST_SKIP() << "no .gz files under /usr/share/doc";
  uint64_t bytes = 0, stored = 0, opened = 0;
  for (const std::string& f : files) {
    const Bytes gz = test::read_file(f);
    if (gz.empty()) continue;
    const Bytes s = walkrt_compress2(gz, 3, 0, 0);
    walkrt_restores(s, gz, f);
    bytes += gz.size();
    stored += s.size();
    opened += walkrt_enveloped(s);
  }
  std::printf("[ doc .gz ] %zu files, %llu bytes, %llu kept opened, stored at %.3f of their size at max\n",
              files.size(), (unsigned long long)bytes, (unsigned long long)opened, double(stored) / double(bytes));
}

TEST(DeflateWalkRoundTrip, MachinePngFiles) {
  std::vector<std::string> files;
  for (const char* root : {"/usr/share", "/usr/lib", "/root", "/opt"}) {
    auto some = walkrt_files(root, ".png", WALKRT_PNG_FILES);
    files.insert(files.end(), some.begin(), some.end());
  }
  if (files.empty()) GTEST_SKIP() << "no PNG files";
  size_t opened = 0;
  for (const std::string& f : files) {
    const Bytes png = test::read_file(f);
    if (png.empty()) continue;
    const auto o = deflate::open_with(png, false);
    if (!o) continue;
    ++opened;
    const auto closed = deflate::close_kind_with(0, o->recipe, o->plain, {}, png.size());
    EXPECT_TRUE(closed && *closed == png) << f;
  }
  std::printf("[ png ] %zu files, %zu opened and closed again\n", files.size(), opened);
  EXPECT_GT(opened, 0u);
}

TEST(DeflateWalkRoundTrip, DebianPdfsAndOneFromPython) {
  const std::string dir = test::temp_dir();
  const std::string made = dir + "/made.pdf";
  const std::string script =
      "import zlib, sys\n"
      "body = b''.join(b'BT /F1 12 Tf 72 ' + str(700 - i).encode() + b' Td (line ' + str(i).encode() + b') Tj ET\\n' "
      "for i in range(3000))\n"
      "z = zlib.compress(body, 9)\n"
      "head = b'%PDF-1.4\\n1 0 obj\\n<< /Length ' + str(len(z)).encode() + b' /Filter /FlateDecode >>\\nstream\\n'\n"
      "tail = b'\\nendstream\\nendobj\\ntrailer\\n<< >>\\n%%EOF\\n'\n"
      "open(sys.argv[1], 'wb').write(head + z + tail)\n";
  test::run_filter("python3 '" + walkrt_write(dir, "make.py", test::bytes_of(script)) + "' '" + made + "'", {});
  for (const std::string& f :
       {std::string("/usr/share/doc/libtasn1-doc/libtasn1.pdf"),
        std::string("/usr/share/doc/shared-mime-info/shared-mime-info-spec.pdf"), made}) {
    const Bytes pdf = test::read_file(f);
    if (pdf.empty()) continue;
    EXPECT_TRUE(walkrt_opens(pdf)) << f;
    walkrt_level(pdf, 3, 0, 0, f);
  }
  std::filesystem::remove_all(dir);
}

TEST(DeflateWalkRoundTrip, TarZstdAndDepthThree) {
  const std::string dir = test::temp_dir();
  const Bytes text = test::system_text(60000);
  std::filesystem::create_directory(dir + "/t");
  walkrt_write(dir + "/t", "a.txt", text);
  const Bytes gz = test::run_filter("gzip -c -n -6 '" + walkrt_write(dir, "x", text) + "'", {});
  walkrt_write(dir + "/t", "b.gz", gz);
  // A gzip inside a zstd frame inside a tar.gz.
  walkrt_write(dir + "/t", "c.zst", test::run_filter("zstd -q -c -3 '" + walkrt_write(dir, "g", gz) + "'", {}));
  const Bytes tar = test::run_filter("tar -C '" + dir + "' -cf - t", {});
  const Bytes tgz = test::run_filter("gzip -n -6", tar);
  const Bytes tzst = test::run_filter("zstd -q -c -3 '" + walkrt_write(dir, "tar", tar) + "'", {});
  for (const Bytes* c : {&tar, &tgz, &tzst}) {
    ASSERT_TRUE(walkrt_opens(*c));
    walkrt_level(*c, 3, 0, 1, "tar family");
  }
  std::filesystem::remove_all(dir);
}

TEST(DeflateWalkRoundTrip, ZstdLevelsWithAndWithoutChecksum) {
  const std::string dir = test::temp_dir();
  const std::string in = walkrt_write(dir, "in", test::system_text(60000));
  size_t opened = 0;
  for (int level = 1; level <= 19; level += WALKRT_ZSTD_STEP) {
    for (const char* check : {"--check", "--no-check"}) {
      const Bytes f = test::run_filter("zstd -q -c -" + std::to_string(level) + " " + check + " '" + in + "'", {});
      const auto o = deflate::open_with(f, false);
      if (o) {
        ++opened;
        const auto closed = deflate::close_kind_with(0, o->recipe, o->plain, {}, f.size());
        EXPECT_TRUE(closed && *closed == f) << level << check;
      }
      if (level == 1) walkrt_level(f, 3, 0, 0, "zstd -" + std::to_string(level) + check);
    }
  }
  EXPECT_GT(opened, 0u);
  std::filesystem::remove_all(dir);
}

#ifndef VORL_SANITIZE
// A gzip of 40 MiB of text that only the deflate engine re-creates (libdeflate's
// optimal parse) takes the chunked path; through the C interface at max on
// all threads it restores by both decoders, and where the envelope is kept
// it is shorter than max without containers. About a minute, so the
// sanitizer builds leave it out.
TEST(DeflateWalkRoundTrip, FortyMebibyteGzipChunked) {
  const Bytes gz = test::run_filter("libdeflate-gzip -12 -c", test::text_bytes(size_t{40} << 20, 31));
  {
    auto o = deflate::open_with(gz, false);
    ASSERT_TRUE(o);
    auto view = deflate::top_view(o->recipe, o->plain, UINT64_MAX);
    ASSERT_TRUE(view);
    auto segs = deflate::segments_with(*view, {});
    ASSERT_TRUE(segs && segs->size() == 3);
    EXPECT_EQ((*segs)[1].op, 7);
    EXPECT_GE((*segs)[1].chunks.size(), 5u);
  }
  const Bytes s = walkrt_compress2(gz, 3, 0, 0);
  walkrt_restores(s, gz, "40 MiB gzip");
  if (walkrt_enveloped(s)) {
    PartScope part;
    EXPECT_LT(s.size(), walkrt_compress2(gz, 3, 0, 0).size());
  }
}
#endif

}  // namespace
}  // namespace vorl
