// Real containers through the C interface: gzip, zlib, PNG, PDF, tar and zstd
// files of real producers compressed at every level that opens containers and
// restored byte for byte through both decoders.
//
// The grid: vorl_compress2 at levels 3 to 6 on one thread and on all, levels
// 0 to 2 with the records flag, vorl_compress_max and vorl_compress_ultra;
// each result restored by vorl_decompress2 and vorl_decompress_parallel, and,
// where the deflate envelope was kept, strictly shorter than the same call
// with containers left closed.
//
// The machine's doc .gz and PNG files are too many to run at every setting
// in CI. By default every file runs at one setting (GRID_CHEAP) and a sample
// stratified by size runs at all of them; VORL_FULL_GRID=1 runs every file at
// every setting. The sanitizer builds run a small sample. The files are split
// across several suites so ctest spreads them over processors. Each suite
// prints, per setting, the calls, processor seconds and failures.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "deflate.h"
#include "deflate/envelope.h"
#include "deflate/recipe.h"
#include "lib/inner.h"
#include "parallel.h"
#include "util/testutil.h"
#include "vorl.h"

namespace vorl::deflate_walk_roundtrip_test {

using test::Bytes;

// One way of compressing: vorl_compress2 at a level (with the records flag
// and a thread argument), or vorl_compress_max / vorl_compress_ultra.
struct Setting {
  const char* name;
  int call;  // 0 vorl_compress2, 1 vorl_compress_max, 2 vorl_compress_ultra
  uint32_t level;
  int records;
  int threads;
};

constexpr Setting GRID_SETTINGS[] = {
    {"level 3 t1", 0, 3, 0, 1}, {"level 3 t0", 0, 3, 0, 0}, {"level 4 t1", 0, 4, 0, 1},
    {"level 4 t0", 0, 4, 0, 0}, {"level 5 t1", 0, 5, 0, 1}, {"level 5 t0", 0, 5, 0, 0},
    {"level 6 t1", 0, 6, 0, 1}, {"level 6 t0", 0, 6, 0, 0}, {"level 0 rec", 0, 0, 1, 1},
    {"level 1 rec", 0, 1, 1, 1}, {"level 2 rec", 0, 2, 1, 1}, {"max", 1, 3, 0, 1},
    {"ultra", 2, 4, 0, 1},
};
constexpr size_t GRID_N = sizeof(GRID_SETTINGS) / sizeof(GRID_SETTINGS[0]);
// The setting every doc .gz and PNG file runs at by default: the cheapest
// that opens containers and restores through the envelope.
constexpr size_t GRID_CHEAP = 1;

bool full_grid() {
  const char* v = std::getenv("VORL_FULL_GRID");
  return v && std::strcmp(v, "1") == 0;
}

// VORL_GRID_PART="k/n" (by hand, for the full grid that takes processor-hours)
// keeps the k-th of n interleaved parts of each shard's files, so that the
// parts can run on several processors or at different times.
struct Part {
  size_t k = 0, n = 1;
};
Part part_to_run() {
  Part p;
  const char* v = std::getenv("VORL_GRID_PART");
  unsigned long k = 0, n = 0;
  char extra = 0;
  if (v && std::sscanf(v, "%lu/%lu%c", &k, &n, &extra) == 2 && n > 0 && k < n) p = {k, n};
  return p;
}

// What one suite ran: per setting the calls, processor seconds compressing
// and restoring, how many kept the envelope, and the failures.
struct Tally {
  size_t calls[GRID_N] = {};
  size_t enveloped[GRID_N] = {};
  size_t failed[GRID_N] = {};
  double pack_s[GRID_N] = {};
  double restore_s[GRID_N] = {};
  double closed_s[GRID_N] = {};
  uint64_t in_bytes[GRID_N] = {};
  uint64_t out_bytes[GRID_N] = {};
  size_t files = 0;

  void print(const std::string& what) const {
    double all = 0;
    for (size_t i = 0; i < GRID_N; ++i) all += pack_s[i] + restore_s[i] + closed_s[i];
    std::printf("[ grid %s ] %zu inputs, %.2f s of processor time\n", what.c_str(), files, all);
    for (size_t i = 0; i < GRID_N; ++i) {
      if (!calls[i]) continue;
      std::printf("  %-12s %5zu calls %5zu enveloped %3zu failed  pack %7.2f s  restore %6.2f s  closed %6.2f s"
                  "  %.3f of input\n",
                  GRID_SETTINGS[i].name, calls[i], enveloped[i], failed[i], pack_s[i], restore_s[i], closed_s[i],
                  in_bytes[i] ? double(out_bytes[i]) / double(in_bytes[i]) : 0.0);
    }
  }
};

std::string write_file(const std::string& dir, const std::string& name, const Bytes& data) {
  const std::string path = dir + "/" + name;
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!data.empty()) std::fwrite(data.data(), 1, data.size(), f);
  std::fclose(f);
  return path;
}

// Restores `stream` through vorl_decompress2 and vorl_decompress_parallel;
// true when both give `want`.
bool restores(const Bytes& stream, const Bytes& want, const std::string& what) {
  uint8_t* out = nullptr;
  size_t len = 0;
  const int32_t rc = vorl_decompress2(stream.data(), stream.size(), &out, &len);
  EXPECT_EQ(rc, 0) << what;
  const bool same = rc == 0 && len == want.size() && (len == 0 || std::memcmp(out, want.data(), len) == 0);
  if (rc == 0) vorl_free(out, len);
  EXPECT_TRUE(same) << what << ": vorl_decompress2 differs";
  Bytes par(want.size() + 1);
  const int64_t n = vorl_decompress_parallel(stream.data(), stream.size(), par.data(), par.size());
  EXPECT_EQ(n, int64_t(want.size())) << what;
  par.resize(size_t(std::max<int64_t>(n, 0)));
  const bool par_same = par == want;
  EXPECT_TRUE(par_same) << what << ": vorl_decompress_parallel differs";
  const int64_t told = vorl_decompressed_len(stream.data(), stream.size());
  EXPECT_EQ(told, int64_t(want.size())) << what;
  return same && par_same && told == int64_t(want.size());
}

Bytes compress_at(const Bytes& in, const Setting& s) {
  if (s.call == 0) {
    uint8_t* out = nullptr;
    size_t len = 0;
    EXPECT_EQ(vorl_compress2(in.data(), in.size(), s.level, s.records, s.threads, &out, &len), 0) << s.name;
    Bytes b(out, out + len);
    vorl_free(out, len);
    return b;
  }
  Bytes out(in.size() + in.size() / 2 + 4096);
  const int64_t n = (s.call == 1 ? vorl_compress_max : vorl_compress_ultra)(in.data(), in.size(), out.data(),
                                                                            out.size());
  EXPECT_GT(n, 0) << s.name;
  out.resize(size_t(std::max<int64_t>(n, 0)));
  return out;
}

bool kept_envelope(const Bytes& s) { return s.size() >= 8 && std::memcmp(s.data(), "VORLDEF3", 8) == 0; }

// One setting's round trip. Where the envelope was kept by a call on one
// thread, the same call with containers left closed gives a longer result.
void run_setting(const Bytes& in, size_t setting, const std::string& what, Tally& t) {
  const Setting& s = GRID_SETTINGS[setting];
  const std::string name = what + " " + s.name;
  double t0 = test::cpu_seconds();
  const Bytes packed = compress_at(in, s);
  double t1 = test::cpu_seconds();
  bool ok = !packed.empty() && restores(packed, in, name);
  double t2 = test::cpu_seconds();
  t.pack_s[setting] += t1 - t0;
  t.restore_s[setting] += t2 - t1;
  ++t.calls[setting];
  t.in_bytes[setting] += in.size();
  t.out_bytes[setting] += packed.size();
  if (kept_envelope(packed)) {
    ++t.enveloped[setting];
    if (s.threads == 1) {
      PartScope part;
      const Bytes closed = compress_at(in, s);
      EXPECT_LT(packed.size(), closed.size()) << name;
      ok = ok && packed.size() < closed.size();
      t.closed_s[setting] += test::cpu_seconds() - t2;
    }
  }
  if (!ok) ++t.failed[setting];
}

#ifdef VORL_SANITIZE
// The cold settings (vorl_compress2 at level 5) cost 50 to 100 times the
// others. Under the sanitizers they run on each suite's first input only;
// every other input takes the other settings.
bool cold(size_t setting) { return GRID_SETTINGS[setting].call == 0 && GRID_SETTINGS[setting].level == 5; }
#endif

void run_all(const Bytes& in, const std::string& what, Tally& t) {
  for (size_t i = 0; i < GRID_N; ++i) {
#ifdef VORL_SANITIZE
    if (cold(i) && t.files > 0) continue;
#endif
    run_setting(in, i, what, t);
  }
  ++t.files;
}

bool opens(const Bytes& in) { return deflate::open_with(in, false, inner_codec()).has_value(); }

struct File {
  std::string path;
  uint64_t size;
};

// Every regular file under the roots ending in `suffix`, sorted by size and
// then by path: a stable order whose even slices are strata by size.
std::vector<File> files_under(std::initializer_list<const char*> roots, const std::string& suffix) {
  std::vector<File> out;
  for (const char* root : roots) {
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(
             root, std::filesystem::directory_options::skip_permission_denied, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const std::string p = it->path().string();
      if (it->is_regular_file(ec) && !it->is_symlink(ec) && p.size() > suffix.size() &&
          p.compare(p.size() - suffix.size(), suffix.size(), suffix) == 0)
        out.push_back({p, uint64_t(it->file_size(ec))});
    }
  }
  std::sort(out.begin(), out.end(),
            [](const File& a, const File& b) { return a.size != b.size ? a.size < b.size : a.path < b.path; });
  return out;
}

// Whether file i of n belongs to the stratified sample of `k`: n split into k
// strata by size, the middle file of each taken.
bool sampled(size_t i, size_t n, size_t k) {
  if (k == 0 || n == 0) return false;
  if (k >= n) return true;
  const size_t stratum = i * k / n;
  const size_t lo = (stratum * n + k - 1) / k, hi = ((stratum + 1) * n + k - 1) / k;
  return i == lo + (hi - lo) / 2;
}

// The doc .gz files split over GRID_DOC_SHARDS suites, the PNG files over
// GRID_PNG_SHARDS; per shard, the files at every setting.
#ifdef VORL_SANITIZE
constexpr size_t GRID_DOC_SAMPLE = 4;
constexpr size_t GRID_PNG_SAMPLE = 4;
constexpr size_t GRID_DOC_CHEAP = 8;  // files at the cheap setting
constexpr size_t GRID_PNG_CHEAP = 16;
#else
// The cold setting costs 50 to 100 times the cheap one and rules the cost of
// the files taken at every setting.
constexpr size_t GRID_DOC_SAMPLE = 24;
constexpr size_t GRID_PNG_SAMPLE = 24;
constexpr size_t GRID_DOC_CHEAP = SIZE_MAX;
// Every PNG at the cheap setting costs some 350 s of processor time (about
// 5,000 files, 70 MB); a stratified 400 of them keep CI within its budget.
constexpr size_t GRID_PNG_CHEAP = 400;
#endif
constexpr size_t GRID_DOC_SHARDS = 4;
constexpr size_t GRID_PNG_SHARDS = 2;

// Runs shard `shard` of `shards` over the files: the sample (or, under
// VORL_FULL_GRID=1, every file) at every setting, the others at the cheap
// setting. `check` runs on every file first.
template <class Check>
void run_shard(const std::vector<File>& files, size_t shard, size_t shards, size_t sample, size_t cheap,
               const std::string& what, Check check) {
  if (files.empty()) GTEST_SKIP() << "no " << what << " files";
  const bool full = full_grid();
  const Part part = part_to_run();
  Tally t;
  uint64_t bytes = 0;
  for (size_t i = shard; i < files.size(); i += shards) {
    if ((i / shards) % part.n != part.k) continue;
    const bool all = full || sampled(i, files.size(), sample);
    if (!all && !sampled(i, files.size(), std::min(cheap, files.size()))) continue;
    const Bytes in = test::read_file(files[i].path);
    if (in.empty()) continue;
    check(in, files[i].path);
    bytes += in.size();
    if (all) {
      run_all(in, files[i].path, t);
    } else {
      run_setting(in, GRID_CHEAP, files[i].path, t);
      ++t.files;
    }
  }
  const std::string part_text =
      part.n > 1 ? ", part " + std::to_string(part.k) + " of " + std::to_string(part.n) : std::string();
  t.print(what + " shard " + std::to_string(shard) + " of " + std::to_string(shards) + (full ? " (full)" : "") + part_text +
          ", " + std::to_string(bytes) + " bytes");
}

const std::vector<File>& doc_files() {
  static const std::vector<File> files = files_under({"/usr/share/doc"}, ".gz");
  return files;
}

const std::vector<File>& png_files() {
  static const std::vector<File> files = files_under({"/usr/share", "/usr/lib", "/root", "/opt"}, ".png");
  return files;
}

void doc_shard(size_t shard) {
  run_shard(doc_files(), shard, GRID_DOC_SHARDS, GRID_DOC_SAMPLE, GRID_DOC_CHEAP, "doc .gz",
            [](const Bytes&, const std::string&) {});
}

// Every PNG that opens closes again to the same bytes.
void png_shard(size_t shard) {
  size_t opened = 0;
  run_shard(png_files(), shard, GRID_PNG_SHARDS, GRID_PNG_SAMPLE, GRID_PNG_CHEAP, "png",
            [&](const Bytes& png, const std::string& f) {
              const auto o = deflate::open_with(png, false, inner_codec());
              if (!o) return;
              ++opened;
              const auto closed =
                  deflate::close_kind_with(deflate::EnvelopeKind::DEF3, o->recipe, o->plain, {}, png.size());
              EXPECT_TRUE(closed && *closed == png) << f;
            });
  if (!png_files().empty()) {
    std::printf("[ png shard %zu ] %zu opened and closed again\n", shard, opened);
    EXPECT_GT(opened, 0u);
  }
}

TEST(ContainerGridDoc0, EveryFile) { doc_shard(0); }
TEST(ContainerGridDoc1, EveryFile) { doc_shard(1); }
TEST(ContainerGridDoc2, EveryFile) { doc_shard(2); }
TEST(ContainerGridDoc3, EveryFile) { doc_shard(3); }
TEST(ContainerGridPng0, EveryFile) { png_shard(0); }
TEST(ContainerGridPng1, EveryFile) { png_shard(1); }

TEST(ContainerGridSample, StrataCoverSizes) {
  // Each stratum gives exactly one file, so k of n are taken, the smallest
  // stratum's middle first; k at or above n takes everything.
  for (size_t n : {1u, 7u, 48u, 100u, 2297u})
    for (size_t k : {1u, 4u, 48u, 200u}) {
      size_t taken = 0, first = SIZE_MAX;
      for (size_t i = 0; i < n; ++i)
        if (sampled(i, n, k)) {
          ++taken;
          first = std::min(first, i);
        }
      EXPECT_EQ(taken, std::min(n, k)) << n << " " << k;
      if (k < n) {
        EXPECT_LT(first, n / k + 1) << n << " " << k;
      }
    }
}

TEST(ContainerGrid, GzipZlibZstdAndTarFixtures) {
  const std::string dir = test::temp_dir();
  const Bytes text = test::system_text(60000);
  const std::string in = write_file(dir, "in", text);
  const Bytes gz = test::run_filter("gzip -c -n -9 '" + in + "'", {});
  Bytes multi = test::run_filter("gzip -c -n -1 '" + in + "'", {});
  multi.insert(multi.end(), gz.begin(), gz.end());
  const Bytes zst = test::run_filter("zstd -q -c -3 '" + write_file(dir, "gz", gz) + "'", {});
  std::filesystem::create_directory(dir + "/t");
  write_file(dir + "/t", "a.gz", gz);
  write_file(dir + "/t", "b.txt", Bytes(text.begin(), text.begin() + 5000));
  const Bytes tgz = test::run_filter("tar -C '" + dir + "' -cf - t | gzip -n -6", {});
  struct Case {
    const char* what;
    const Bytes& data;
  } cases[] = {{"gzip", gz}, {"two members", multi}, {"zstd holding gzip", zst}, {"tar.gz of .gz", tgz}};
  Tally t;
  for (const Case& c : cases) {
    ASSERT_TRUE(opens(c.data)) << c.what;
    run_all(c.data, c.what, t);
  }
  t.print("gzip, members, zstd, tar.gz");
  std::filesystem::remove_all(dir);
}

// zlib streams of python3's zlib at levels 0 to 9.
TEST(ContainerGrid, ZlibLevels) {
  const Bytes text = test::system_text(60000);
  Tally t;
  for (int level = 0; level <= 9; ++level) {
    const Bytes z = test::run_filter("python3 -c 'import sys,zlib; sys.stdout.buffer.write(zlib.compress("
                                     "sys.stdin.buffer.read(), " +
                                         std::to_string(level) + "))'",
                                     text);
    EXPECT_TRUE(opens(z)) << level;
    run_all(z, "zlib " + std::to_string(level), t);
  }
  t.print("zlib 0-9");
}

TEST(ContainerGrid, LibdeflateLevelsAndJoinedMembers) {
  const std::string dir = test::temp_dir();
  const std::string in = write_file(dir, "in", test::system_text(100000));
  Bytes joined;
  Tally t;
  for (int level = 1; level <= 12; ++level) {
    const Bytes gz = test::run_filter("libdeflate-gzip -" + std::to_string(level) + " -c '" + in + "'", {});
    ASSERT_TRUE(opens(gz)) << level;
    // Every setting on -1, -6 and -12 (all of them under VORL_FULL_GRID=1),
    // the cheap setting on the others.
    if (full_grid() || level == 1 || level == 6 || level == 12) {
      run_all(gz, "libdeflate -" + std::to_string(level), t);
    } else {
      run_setting(gz, GRID_CHEAP, "libdeflate -" + std::to_string(level), t);
      ++t.files;
    }
    joined.insert(joined.end(), gz.begin(), gz.end());
  }
  run_all(joined, "libdeflate members joined", t);
  t.print("libdeflate -1 to -12");
  std::filesystem::remove_all(dir);
}

TEST(ContainerGrid, DebianPdfsAndOneFromPython) {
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
  test::run_filter("python3 '" + write_file(dir, "make.py", test::bytes_of(script)) + "' '" + made + "'", {});
  Tally t;
  for (const std::string& f :
       {std::string("/usr/share/doc/libtasn1-doc/libtasn1.pdf"),
        std::string("/usr/share/doc/shared-mime-info/shared-mime-info-spec.pdf"), made}) {
    const Bytes pdf = test::read_file(f);
    if (pdf.empty()) continue;
    EXPECT_TRUE(opens(pdf)) << f;
    run_all(pdf, f, t);
  }
  t.print("pdf");
  std::filesystem::remove_all(dir);
}

TEST(ContainerGrid, TarZstdAndDepthThree) {
  const std::string dir = test::temp_dir();
  const Bytes text = test::system_text(60000);
  std::filesystem::create_directory(dir + "/t");
  write_file(dir + "/t", "a.txt", text);
  const Bytes gz = test::run_filter("gzip -c -n -6 '" + write_file(dir, "x", text) + "'", {});
  write_file(dir + "/t", "b.gz", gz);
  // A gzip inside a zstd frame inside a tar.gz.
  write_file(dir + "/t", "c.zst", test::run_filter("zstd -q -c -3 '" + write_file(dir, "g", gz) + "'", {}));
  const Bytes tar = test::run_filter("tar -C '" + dir + "' -cf - t", {});
  const Bytes tgz = test::run_filter("gzip -n -6", tar);
  const Bytes tzst = test::run_filter("zstd -q -c -3 '" + write_file(dir, "tar", tar) + "'", {});
  Tally t;
  for (const Bytes* c : {&tar, &tgz, &tzst}) {
    ASSERT_TRUE(opens(*c));
    run_all(*c, "tar family", t);
  }
  t.print("tar, tar.gz, tar.zst");
  std::filesystem::remove_all(dir);
}

#ifdef VORL_SANITIZE
constexpr int GRID_ZSTD_STEP = 9;
#else
constexpr int GRID_ZSTD_STEP = 1;
#endif

TEST(ContainerGrid, ZstdLevelsWithAndWithoutChecksum) {
  const std::string dir = test::temp_dir();
  const std::string in = write_file(dir, "in", test::system_text(60000));
  size_t opened = 0;
  Tally t;
  for (int level = 1; level <= 19; level += GRID_ZSTD_STEP) {
    for (const char* check : {"--check", "--no-check"}) {
      const Bytes f = test::run_filter("zstd -q -c -" + std::to_string(level) + " " + check + " '" + in + "'", {});
      const auto o = deflate::open_with(f, false, inner_codec());
      if (o) {
        ++opened;
        const auto closed = deflate::close_kind_with(deflate::EnvelopeKind::DEF3, o->recipe, o->plain, {}, f.size());
        EXPECT_TRUE(closed && *closed == f) << level << check;
      }
      // Every setting on levels 1, 10 and 19 (all of them under
      // VORL_FULL_GRID=1), the cheap setting on the others.
      if (full_grid() || level == 1 || level == 10 || level == 19) {
        run_all(f, "zstd -" + std::to_string(level) + check, t);
      } else {
        run_setting(f, GRID_CHEAP, "zstd -" + std::to_string(level) + check, t);
        ++t.files;
      }
    }
  }
  t.print("zstd 1-19");
  EXPECT_GT(opened, 0u);
  std::filesystem::remove_all(dir);
}

#ifndef VORL_SANITIZE
// A gzip of 40 MiB of text that only the deflate engine re-creates (libdeflate's
// optimal parse) takes the chunked path; through the C interface at max on
// all threads it restores by both decoders, and where the envelope is kept
// it is shorter than max without containers. About a minute, so the
// sanitizer builds leave it out; VORL_FULL_GRID=1 runs it at every setting.
TEST(ContainerGrid, FortyMebibyteGzipChunked) {
  const Bytes gz = test::run_filter("libdeflate-gzip -12 -c", test::text_bytes(size_t{40} << 20, 31));
  {
    auto o = deflate::open_with(gz, false, inner_codec());
    ASSERT_TRUE(o);
    auto view = deflate::top_view(o->recipe, o->plain, UINT64_MAX);
    ASSERT_TRUE(view);
    auto segs = deflate::segments_with(*view, {});
    ASSERT_TRUE(segs && segs->size() == 3);
    EXPECT_EQ((*segs)[1].op, 7);
    EXPECT_GE((*segs)[1].chunks.size(), 5u);
  }
  Tally t;
  if (full_grid()) {
    run_all(gz, "40 MiB gzip", t);
  } else {
    const Bytes s = compress_at(gz, GRID_SETTINGS[1]);
    restores(s, gz, "40 MiB gzip");
    if (kept_envelope(s)) {
      PartScope part;
      EXPECT_LT(s.size(), compress_at(gz, GRID_SETTINGS[1]).size());
    }
    t.files = 1;
  }
  t.print("40 MiB gzip");
}
#endif

}  // namespace vorl::deflate_walk_roundtrip_test
