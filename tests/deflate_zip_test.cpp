// Zip archives and safetensors files as containers: the central directory
// reader's limits, the local header walk, byte planes of tensors (alone and
// against a base), and round trips of real zip producers' files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "deflate.h"
#include "deflate/envelope.h"
#include "deflate/feed.h"
#include "deflate/recipe.h"
#include "deflate/tensors.h"
#include "deflate/walk.h"
#include "deflate/zip.h"
#include "lib/inner.h"
#include "lib/max.h"
#include "parallel.h"
#include "util/capped_child.h"
#include "util/coding_checks.h"
#include "util/testutil.h"
#include "util/threads_scope.h"
#include "vorl.h"

namespace vorl::deflate_zip_test {

using test::Bytes;

// Text that deflates well and differs per seed.
std::string seeded_text(int seed) {
  std::string s;
  for (int i = 0; i < 3000; ++i) s += "line " + std::to_string(i * 7 + seed) + " of the zip test data\n";
  return s;
}

// The standard output of a python3 script.
Bytes script_output(const std::string& script, const std::string& pipe = "") {
  const std::string path = test::temp_dir() + "/make_zip.py";
  FILE* f = std::fopen(path.c_str(), "wb");
  std::fwrite(script.data(), 1, script.size(), f);
  std::fclose(f);
  return test::run_filter("python3 '" + path + "'" + pipe, {});
}

const char* const PRELUDE =
    "import zipfile,sys,io,tarfile,gzip\n"
    "def t(k): return ''.join('line %d of the zip test data\\n' % (i*7+k) for i in range(3000))\n";

// A zip written by python3's zipfile; `body` runs with z (the ZipFile) and
// t (a text maker) defined. With `pipe` the archive goes straight to the
// output pipe, so sizes sit in data descriptors.
Bytes python(const std::string& body, bool pipe = false, const std::string& comment = "b''") {
  std::string script = PRELUDE;
  if (pipe) {
    script += "z=zipfile.ZipFile(sys.stdout.buffer,'w',zipfile.ZIP_DEFLATED)\n" + body + "\nz.close()\n";
  } else {
    script += "b=io.BytesIO()\nz=zipfile.ZipFile(b,'w',zipfile.ZIP_DEFLATED)\n" + body + "\nz.comment=" + comment +
              "\nz.close()\nsys.stdout.buffer.write(b.getvalue())\n";
  }
  return script_output(script, pipe ? " | cat" : "");
}

const char* const TWO_ENTRIES = "z.writestr('a.txt', t(1), zipfile.ZIP_DEFLATED)\n"
                             "z.writestr('b.txt', t(2), zipfile.ZIP_DEFLATED)";

uint64_t le(const Bytes& d, size_t at, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v |= uint64_t{d[at + i]} << (8 * i);
  return v;
}
void put(Bytes& d, size_t at, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) d[at + i] = uint8_t(v >> (8 * i));
}
size_t find_sig(const Bytes& d, const char* sig, size_t from = 0) {
  const auto it = std::search(d.begin() + from, d.end(), sig, sig + 4);
  return it == d.end() ? d.size() : size_t(it - d.begin());
}
size_t end_record(const Bytes& d) {
  for (size_t e = d.size() - 22;; --e)
    if (le(d, e, 4) == 0x06054B50) return e;
}

std::vector<uint8_t> ops_of(const deflate::Opened& o, std::span<const uint8_t> base) {
  auto view = deflate::top_view(o.recipe, o.plain, UINT64_MAX);
  if (!view) return {};
  auto segs = deflate::segments_with(*view, base);
  if (!segs) return {};
  std::vector<uint8_t> ops;
  for (const auto& s : *segs) ops.push_back(s.op);
  return ops;
}

// Ops that are not copies.
std::vector<uint8_t> real_ops(const deflate::Opened& o, std::span<const uint8_t> base = {}) {
  std::vector<uint8_t> ops = ops_of(o, base);
  ops.erase(std::remove(ops.begin(), ops.end(), uint8_t{0}), ops.end());
  return ops;
}

// Opens with open_with (or open_against with a base) and checks that the
// recipe closes to the data again.
std::optional<deflate::Opened> opened_of(const Bytes& data, const Bytes* base = nullptr) {
  auto o = base ? deflate::open_against(data, *base, inner_codec()) : deflate::open_with(data, false, inner_codec());
  if (o) {
    std::span<const uint8_t> b;
    if (base) b = *base;
    auto closed = deflate::close_kind_with(deflate::EnvelopeKind::DEF3, o->recipe, o->plain, b, data.size());
    EXPECT_TRUE(closed && *closed == data) << "the opened container does not close to its bytes";
  }
  return o;
}

void round_trip(const Bytes& data, const std::string& what, uint32_t lo = 3, uint32_t hi = 6) {
  for (uint32_t level = lo; level <= hi; ++level) {
    Bytes first;
    for (int threads : {1, 8}) {
      uint8_t* out = nullptr;
      size_t out_len = 0;
      ASSERT_EQ(vorl_compress2(data.data(), data.size(), level, 0, threads, &out, &out_len), 0) << what;
      Bytes packed(out, out + out_len);
      vorl_free(out, out_len);
      if (threads == 1) first = packed;
      else EXPECT_EQ(packed, first) << what << ": threads change the bytes at level " << level;
      uint8_t* back = nullptr;
      size_t back_len = 0;
      ASSERT_EQ(vorl_decompress2(packed.data(), packed.size(), &back, &back_len), 0) << what;
      const bool same = Bytes(back, back + back_len) == data;
      vorl_free(back, back_len);
      ASSERT_TRUE(same) << what << " at level " << level;
    }
  }
}

TEST(DeflateZip, EndRecordSearchReachesPastTheLongestComment) {
  const Bytes z = python(TWO_ENTRIES, false, "b'c'*65535");
  auto entries = deflate::zip_entries(z);
  ASSERT_TRUE(entries);
  EXPECT_EQ(entries->size(), 2u);
  auto o = opened_of(z);
  ASSERT_TRUE(o);
  EXPECT_EQ(real_ops(*o).size(), 2u);

  // Two more bytes put the record 65559 bytes before the end: the local
  // header walk opens the archive instead.
  Bytes far = z;
  far.push_back('x');
  far.push_back('y');
  EXPECT_FALSE(deflate::zip_entries(far));
  o = opened_of(far);
  ASSERT_TRUE(o);
  EXPECT_EQ(real_ops(*o).size(), 2u);
}

TEST(DeflateZip, InconsistentDirectoriesGiveNoEntries) {
  const Bytes z = python(TWO_ENTRIES);
  ASSERT_TRUE(deflate::zip_entries(z));
  const size_t e = end_record(z);
  {
    Bytes d = z;  // 0xFFFF entries and no ZIP64 locator
    put(d, e + 8, 0xFFFF, 2);
    put(d, e + 10, 0xFFFF, 2);
    EXPECT_FALSE(deflate::zip_entries(d));
  }
  {
    Bytes d = z;  // more entries than records could fit
    put(d, e + 8, d.size() / 46 + 2, 2);
    put(d, e + 10, d.size() / 46 + 2, 2);
    EXPECT_FALSE(deflate::zip_entries(d));
  }
  {
    Bytes d = z;  // both central records point at the first local header
    const size_t second = find_sig(d, "PK\x01\x02", find_sig(d, "PK\x01\x02") + 4);
    put(d, second + 42, 0, 4);
    EXPECT_FALSE(deflate::zip_entries(d));
  }
}

TEST(DeflateZip, EncryptedDeflateEntryStaysVerbatim) {
  Bytes z = python("z.writestr('a.txt', t(1), zipfile.ZIP_DEFLATED)");
  ASSERT_TRUE(opened_of(z));
  put(z, 6, le(z, 6, 2) | 1, 2);
  const size_t c = find_sig(z, "PK\x01\x02");
  put(z, c + 8, le(z, c + 8, 2) | 1, 2);
  ASSERT_TRUE(deflate::zip_entries(z));
  EXPECT_FALSE(opened_of(z));
}

TEST(DeflateZip, StreamedZipIsWalkedByLocalHeaders) {
  const Bytes full = python("with z.open('a.txt', 'w') as f: f.write(t(1).encode())\n"
                            "with z.open('b.txt', 'w') as f: f.write(t(2).encode())\n"
                            "z.writestr('c.txt', t(3), zipfile.ZIP_STORED)",
                            true);
  ASSERT_EQ(le(full, 6, 2) & 8, 8u) << "sizes should sit in data descriptors";
  // Without its central directory the archive can only be walked.
  const Bytes cut(full.begin(), full.begin() + find_sig(full, "PK\x01\x02"));
  EXPECT_FALSE(deflate::zip_entries(cut));
  auto o = opened_of(cut);
  ASSERT_TRUE(o);
  EXPECT_EQ(real_ops(*o).size(), 2u);
  o = opened_of(full);
  ASSERT_TRUE(o);
  EXPECT_EQ(real_ops(*o).size(), 2u);
  round_trip(cut, "streamed zip without directory", 3, 3);
}

TEST(DeflateZip, PythonAndZipCommandArchivesRoundTrip) {
  const std::vector<std::pair<std::string, Bytes>> cases = {
      {"stored", python("z.writestr('a', t(1), zipfile.ZIP_STORED)\nz.writestr('b', t(2), zipfile.ZIP_STORED)")},
      {"deflated", python(std::string(TWO_ENTRIES) + "\nz.writestr('e', b'', zipfile.ZIP_DEFLATED)")},
      {"zip64", python("with z.open('a', 'w', force_zip64=True) as f: f.write(t(4).encode())\n"
                       "with z.open('b', 'w', force_zip64=True) as f: f.write(t(5).encode())")},
      {"streamed", python("with z.open('a', 'w') as f: f.write(t(6).encode())\n" + std::string(TWO_ENTRIES), true)},
  };
  // The cold level (5) costs 50 to 100 times the others and far more on
  // eight threads under the sanitizers, which take the others.
#ifdef VORL_SANITIZE
  constexpr uint32_t ours[] = {3, 4, 6};
#else
  constexpr uint32_t ours[] = {3, 4, 5, 6};
#endif
  size_t turn = 0;
  for (const auto& [what, data] : cases) {
    ASSERT_GT(data.size(), 100u) << what;
    // Stored text is no container: only the deflated archives open.
    EXPECT_EQ(bool(opened_of(data)), what != "stored") << what;
    const uint32_t l = ours[turn++ % std::size(ours)];
    round_trip(data, what, l, l);
  }
  const std::string dir = test::temp_dir();
  for (int k = 0; k < 3; ++k) {
    const std::string text = seeded_text(k);
    FILE* f = std::fopen((dir + "/f" + std::to_string(k) + ".txt").c_str(), "wb");
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  for (int level = 0; level <= 9; ++level) {
    const Bytes z = test::run_filter("cd '" + dir + "' && zip -q -X -" + std::to_string(level) + " - f0.txt f1.txt f2.txt", {});
    ASSERT_GT(z.size(), 100u);
    auto o = opened_of(z);
    if (level > 0) {
      EXPECT_TRUE(o) << "zip -" << level;
    }
    const uint32_t l = ours[size_t(level) % std::size(ours)];
    round_trip(z, "zip -" + std::to_string(level), l, l);
  }
}

TEST(DeflateZip, MachineArchivesRoundTrip) {
  std::vector<std::string> files;
  for (const char* root : {"/usr/share", "/usr/lib/python3"}) {
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(
             root, std::filesystem::directory_options::skip_permission_denied, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const std::string ext = it->path().extension().string();
      if ((ext == ".jar" || ext == ".whl" || ext == ".zip") && it->is_regular_file(ec) &&
          it->file_size(ec) < (2u << 20))
        files.push_back(it->path().string());
    }
  }
  std::sort(files.begin(), files.end());
#ifdef VORL_SANITIZE
  const size_t want = 3;
#else
  const size_t want = 12;
#endif
  const size_t step = std::max<size_t>(1, files.size() / want);
  for (size_t i = 0; i < files.size(); i += step) {
    const Bytes data = test::read_file(files[i]);
    opened_of(data);
    round_trip(data, files[i], 3 + uint32_t(i / step % 4), 3 + uint32_t(i / step % 4));
  }
}

// A zip of the machine's C headers, written by python3's zipfile, taking
// them in path order until they hold `plain` bytes; behind `noise` random
// bytes stored as they are (which are not opened: cheap to walk).
Bytes headers_zip(size_t plain, size_t noise = 0) {
  return python("import glob,random\nz.writestr('noise', random.Random(2).randbytes(" + std::to_string(noise) +
                "), zipfile.ZIP_STORED)\nn=0\n"
                "for p in sorted(glob.glob('/usr/include/**/*.h', recursive=True)):\n"
                "    d=open(p,'rb').read()\n    z.writestr(p[1:], d)\n    n+=len(d)\n    if n>=" +
                std::to_string(plain) + ": break");
}

TEST(DeflateZip, FeedGetsThePlainDataInMemberOrder) {
  // However the members are scheduled, the feed holds a prefix of the opened
  // form's plain data: all of the members' data when it has room (the raw
  // stream follows in the opened form), the members that fit when not.
  test::ThreadsScope threads(4);
  const Bytes z = headers_zip(3000000);
  for (size_t capacity : {size_t{8} << 20, size_t{100000}}) {
    std::vector<uint8_t> storage(capacity);
    deflate::PlainFeed feed(storage.data(), capacity);
    const std::optional<deflate::Opened> opened = deflate::open(z, inner_codec(), &feed);
    feed.close();
    ASSERT_TRUE(opened);
    const std::span<const uint8_t> known = feed.wait_for(SIZE_MAX);
    ASSERT_LE(known.size(), opened->plain.size());
    EXPECT_TRUE(std::equal(known.begin(), known.end(), opened->plain.begin())) << capacity;
    if (capacity == 100000) {
      EXPECT_GT(known.size(), 0u);
    } else {
      EXPECT_GE(known.size(), 3000000u);
      EXPECT_LT(known.size(), opened->plain.size());
    }
  }
}

TEST(DeflateZip, CodingDuringTheOpeningGivesTheSameBytes) {
  // At max with several threads, a zip of 1 MiB or more has its plain data
  // coded while its members are opened. The bytes are those of the calling
  // thread alone: for plain data coded as one stream, plain data past one
  // stream (8 MiB), an archive whose members do not open (kept as it
  // stands), and one without its central directory (walked by its local
  // headers, which hand nothing on).
#ifdef VORL_SANITIZE
  // Under the sanitizers the opening runs slowly: less data to open, the
  // archive kept past 1 MiB by stored bytes.
  const Bytes headers = headers_zip(1000000, 900000);
  const std::vector<size_t> thread_counts = {0};
#else
  const Bytes headers = headers_zip(6000000);
  const std::vector<size_t> thread_counts = {0, 3};
#endif
  Bytes cut(headers.begin(), headers.begin() + std::ptrdiff_t(le(headers, headers.size() - 6, 4)));
  std::vector<std::pair<const char*, Bytes>> cases = {
      {"headers", headers},
      {"stored noise", python("import random\nr=random.Random(1)\n"
                              "for i in range(4): z.writestr('n%d' % i, r.randbytes(300000), zipfile.ZIP_STORED)")},
      {"no central directory", cut},
  };
#ifndef VORL_SANITIZE
  cases.push_back({"past one stream", headers_zip(9500000)});
#endif
  for (const auto& [name, z] : cases) {
    ASSERT_GE(z.size(), size_t{1} << 20) << name;
    const Bytes serial = test::same_max_coding_for_any_threads(z, name, thread_counts);
    const bool opened = serial.size() >= 8 && std::memcmp(serial.data(), "VORLDEF3", 8) == 0;
    EXPECT_EQ(opened, std::string(name) != "stored noise") << name;
  }
}

// How often `what` occurs in the bytes.
size_t occurrences(std::span<const uint8_t> in, const std::string& what) {
  size_t n = 0;
  for (auto it = in.begin(); (it = std::search(it, in.end(), what.begin(), what.end())) != in.end(); ++it) ++n;
  return n;
}

// A jar of the machine (the smallest under /usr/share/java of 8 KiB or
// more), or one made here in a jar's layout when there is none.
Bytes make_jar() {
  std::vector<std::pair<uintmax_t, std::string>> jars;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/usr/share/java", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const uintmax_t size = it->file_size(ec);
    if (!ec && it->path().extension() == ".jar" && it->is_regular_file(ec) && size >= 8192)
      jars.emplace_back(size, it->path().string());
  }
  std::sort(jars.begin(), jars.end());
  if (!jars.empty()) return test::read_file(jars.front().second);
  return python("z.writestr('META-INF/MANIFEST.MF', 'Manifest-Version: 1.0\\r\\nCreated-By: test\\r\\n'*40)\n"
                "z.writestr('org/example/A.class', t(5))");
}

// Containers inside containers open down their levels: a zip inside a tar
// inside gzip, and a jar stored and deflated inside a zip. The inner
// entries' text only shows once every level above it is opened.
TEST(DeflateZip, ZipInTarGzAndJarInZip) {
  const Bytes tgz = script_output(std::string(PRELUDE) +
                                  "b=io.BytesIO()\n"
                                  "z=zipfile.ZipFile(b,'w',zipfile.ZIP_DEFLATED)\n" + TWO_ENTRIES +
                                  "\nz.close()\n"
                                  "zb=b.getvalue()\n"
                                  "tb=io.BytesIO()\n"
                                  "with tarfile.open(fileobj=tb,mode='w',format=tarfile.USTAR_FORMAT) as tf:\n"
                                  "  i=tarfile.TarInfo('inner.zip'); i.size=len(zb); tf.addfile(i, io.BytesIO(zb))\n"
                                  "sys.stdout.buffer.write(gzip.compress(tb.getvalue(), mtime=0))\n");
  auto o = opened_of(tgz);
  ASSERT_TRUE(o);
  EXPECT_EQ(occurrences(o->plain, "line 8 of the zip test data\n"), 1u);  // in a.txt
  EXPECT_EQ(occurrences(o->plain, "line 9 of the zip test data\n"), 1u);  // in b.txt
  round_trip(tgz, "zip in tar.gz", 3, 3);

  const Bytes jar = make_jar();
  ASSERT_GT(jar.size(), 100u);
  const std::string manifest = "Manifest-Version";
  ASSERT_EQ(occurrences(jar, manifest), 0u) << "the jar's manifest should be deflated";
  const std::string path = test::temp_dir() + "/inner.jar";
  FILE* f = std::fopen(path.c_str(), "wb");
  std::fwrite(jar.data(), 1, jar.size(), f);
  std::fclose(f);
  const Bytes outer = python("z.write('" + path + "', 'lib/stored.jar', zipfile.ZIP_STORED)\n"
                             "z.write('" + path + "', 'lib/deflated.jar', zipfile.ZIP_DEFLATED)");
  o = opened_of(outer);
  ASSERT_TRUE(o);
  EXPECT_EQ(occurrences(o->plain, manifest), 2u);
  round_trip(outer, "jar in zip", 4, 4);
}

#ifndef VORL_SANITIZE
// Compresses at the max level and restores in a child with 4 GiB of address
// space, within a minute of processor time.
void bomb_round_trip(const Bytes& bomb, const std::string& what) {
  test::run_capped([&] {
    const double t0 = test::cpu_seconds();
    uint8_t* out = nullptr;
    size_t len = 0;
    ASSERT_EQ(vorl_compress2(bomb.data(), bomb.size(), 3, 0, 0, &out, &len), 0) << what;
    uint8_t* back = nullptr;
    size_t back_len = 0;
    ASSERT_EQ(vorl_decompress2(out, len, &back, &back_len), 0) << what;
    EXPECT_TRUE(back_len == bomb.size() && std::memcmp(back, bomb.data(), back_len) == 0) << what;
    vorl_free(out, len);
    vorl_free(back, back_len);
    EXPECT_LT(test::cpu_seconds() - t0, 60.0) << what;
  });
}

// 20000 central records that all name the one local header: the directory
// is refused and the archive's one entry is opened once, by the local walk.
TEST(DeflateZip, BombOfRecordsOnOneLocalHeader) {
  const Bytes one = python("z.writestr('a.txt', t(1)+t(2)+t(3), zipfile.ZIP_DEFLATED)");
  const size_t e = end_record(one), dir = size_t(le(one, e + 16, 4));
  const Bytes record(one.begin() + dir, one.begin() + e);
  constexpr size_t COPIES = 20000;
  Bytes bomb(one.begin(), one.begin() + dir);
  for (size_t i = 0; i < COPIES; ++i) bomb.insert(bomb.end(), record.begin(), record.end());
  bomb.insert(bomb.end(), one.begin() + e, one.end());
  const size_t end = bomb.size() - (one.size() - e);
  put(bomb, end + 8, COPIES, 2);
  put(bomb, end + 10, COPIES, 2);
  put(bomb, end + 12, COPIES * record.size(), 4);
  EXPECT_FALSE(deflate::zip_entries(bomb));
  auto o = opened_of(bomb);
  ASSERT_TRUE(o);
  EXPECT_EQ(real_ops(*o).size(), 1u);
  EXPECT_EQ(occurrences(o->plain, "line 8 of the zip test data\n"), 1u);
  bomb_round_trip(bomb, "records on one local header");
}

// A zip of eight zips of eight zips of 32 MiB of zeros: 2 GiB inside a
// small file. The decoding passes the opening's budget, so nothing opens.
TEST(DeflateZip, BombOfZipsOfZipsOfZeros) {
  const Bytes bomb = script_output(
      "import zipfile,io,sys\n"
      "def pack(members):\n"
      "  b=io.BytesIO()\n"
      "  with zipfile.ZipFile(b,'w',zipfile.ZIP_DEFLATED,compresslevel=9) as z:\n"
      "    for name,data in members: z.writestr(name,data)\n"
      "  return b.getvalue()\n"
      "b=io.BytesIO()\n"
      "with zipfile.ZipFile(b,'w',zipfile.ZIP_DEFLATED,compresslevel=9) as z:\n"
      "  with z.open('zeros','w') as f:\n"
      "    for i in range(32): f.write(bytes(1<<20))\n"
      "inner=b.getvalue()\n"
      "middle=pack([('z%d.zip'%i,inner) for i in range(8)])\n"
      "sys.stdout.buffer.write(pack([('m%d.zip'%i,middle) for i in range(8)]))\n");
  ASSERT_LT(bomb.size(), size_t{1} << 20);
  ASSERT_EQ(deflate::zip_entries(bomb)->size(), 8u);
  EXPECT_FALSE(deflate::open_with(bomb, false, inner_codec()));
  bomb_round_trip(bomb, "zips of zips of zeros");
}
#endif

// A safetensors file: tensors (name, dtype, bytes) laid out in order, the
// header padded with spaces to a multiple of 8.
struct StcTensor {
  std::string name, dtype;
  Bytes bytes;
};
Bytes stc_file(const std::vector<StcTensor>& tensors) {
  std::string h = "{\"__metadata__\":{\"format\":\"pt\"}";
  uint64_t at = 0;
  for (const auto& t : tensors) {
    h += ",\"" + t.name + "\":{\"dtype\":\"" + t.dtype + "\",\"shape\":[" + std::to_string(t.bytes.size()) +
         "],\"data_offsets\":[" + std::to_string(at) + "," + std::to_string(at + t.bytes.size()) + "]}";
    at += t.bytes.size();
  }
  h += "}";
  while ((h.size() + 8) % 8) h += ' ';
  Bytes out(8);
  put(out, 0, h.size(), 8);
  out.insert(out.end(), h.begin(), h.end());
  for (const auto& t : tensors) out.insert(out.end(), t.bytes.begin(), t.bytes.end());
  return out;
}

Bytes stc_values(size_t n, uint64_t seed) {
  Bytes b = test::random_bytes(n, seed);
  for (size_t i = 1; i < n; i += 2) b[i] &= 3;  // high bytes vary little
  return b;
}

TEST(DeflateSafetensors, SizeRulesAndPlanes) {
  struct Case {
    const char* what;
    std::vector<StcTensor> tensors;
    std::vector<uint8_t> ops;  // real ops, nothing opened when empty
  };
  const std::vector<Case> cases = {
      {"63 bytes", {{"a", "F16", stc_values(63, 1)}}, {}},
      {"64 bytes", {{"a", "F16", stc_values(64, 1)}}, {18}},
      {"width 4, 66 bytes", {{"a", "F32", stc_values(66, 2)}}, {}},
      {"width 1", {{"a", "U8", stc_values(256, 3)}}, {}},
      {"mixed",
       {{"a", "BF16", stc_values(128, 4)}, {"b", "U8", stc_values(100, 5)}, {"c", "F32", stc_values(400, 6)},
        {"d", "I64", stc_values(800, 7)}},
       {18, 18, 18}},
  };
  for (const auto& c : cases) {
    const Bytes file = stc_file(c.tensors);
    auto o = opened_of(file);
    if (c.ops.empty()) {
      EXPECT_FALSE(o) << c.what;
    } else {
      ASSERT_TRUE(o) << c.what;
      EXPECT_EQ(real_ops(*o), c.ops) << c.what;
      round_trip(file, c.what, 3, 3);
    }
  }
}

TEST(DeflateSafetensors, AgainstABase) {
  const Bytes w1 = stc_values(256, 9);
  const Bytes f16 = stc_values(512, 10);
  Bytes f16_edit = f16;
  f16_edit[100] ^= 1;
  const Bytes constant(256, 7);
  struct Case {
    const char* what;
    std::vector<StcTensor> data, base;
    std::vector<uint8_t> ops;
  };
  const std::vector<Case> cases = {
      {"width 1 equal to its base", {{"a", "U8", w1}}, {{"a", "U8", w1}}, {19}},
      {"edited F16", {{"a", "F16", f16_edit}}, {{"a", "F16", f16}}, {19}},
      {"other width", {{"a", "F16", f16}}, {{"a", "F32", f16}}, {18}},
      {"other size", {{"a", "F16", f16}}, {{"a", "F16", Bytes(f16.begin(), f16.end() - 2)}}, {18}},
      {"constant", {{"a", "F16", constant}}, {{"a", "F16", constant}}, {18}},
  };
  for (const auto& c : cases) {
    const Bytes data = stc_file(c.data), base = stc_file(c.base);
    auto o = opened_of(data, &base);
    ASSERT_TRUE(o) << c.what;
    EXPECT_EQ(real_ops(*o, base), c.ops) << c.what;
  }
  // All tensors failing the size rules: nothing.
  const Bytes small = stc_file({{"a", "F16", stc_values(62, 1)}});
  EXPECT_FALSE(deflate::open_against(small, small, inner_codec()));
  // A zip base: the data opens as without one.
  const Bytes data = stc_file({{"a", "F16", f16}});
  const Bytes zip = python(TWO_ENTRIES);
  auto with_zip = deflate::open_against(data, zip, inner_codec());
  auto plain = deflate::open_with(data, false, inner_codec());
  ASSERT_TRUE(with_zip && plain);
  EXPECT_EQ(with_zip->recipe, plain->recipe);
  EXPECT_EQ(with_zip->plain, plain->plain);
}

}  // namespace vorl::deflate_zip_test

namespace vorl::deflate_zip_test {

Bytes torch(const std::string& name) { return test::read_file(std::string(VORL_TEST_DATA) + "/torch/" + name); }

TEST(DeflateZip, TorchStoragesAsPlanesAndAgainstABase) {
  const Bytes p2 = torch("weights_p2.pt");
  auto storages = deflate::torch_storages(p2);
  ASSERT_TRUE(storages);
  // Keys 0, 11 (4), 2, 3, 7 (2), 4, 5 (8), 6 (4); key 1 is only 60 bytes.
  std::vector<std::pair<std::string, uint32_t>> got;
  for (const auto& s : *storages) {
    got.emplace_back(std::string(s.key.begin(), s.key.end()), s.width);
    EXPECT_EQ(s.size % s.width, 0u);
  }
  const std::vector<std::pair<std::string, uint32_t>> want = {{"data/0", 4}, {"data/11", 4}, {"data/2", 2},
                                                              {"data/3", 2}, {"data/4", 8},  {"data/5", 8},
                                                              {"data/6", 4}, {"data/7", 2}};
  EXPECT_EQ(got, want);
  EXPECT_FALSE(deflate::torch_storages(python(TWO_ENTRIES)));

  auto alone = opened_of(p2);
  ASSERT_TRUE(alone);
  EXPECT_EQ(real_ops(*alone), std::vector<uint8_t>(want.size(), 18));

  // The same archive under another top folder: every storage is its XOR
  // with the base's, all zero.
  Bytes renamed = p2;
  const std::string from = "weights_p2", to = "weights_q2";
  for (auto it = renamed.begin(); (it = std::search(it, renamed.end(), from.begin(), from.end())) != renamed.end();)
    it = std::copy(to.begin(), to.end(), it);
  auto against = opened_of(renamed, &p2);
  ASSERT_TRUE(against);
  EXPECT_EQ(real_ops(*against, p2), std::vector<uint8_t>(want.size(), 19));

  // A base that is no zip: planes alone.
  const Bytes text = test::bytes_of(seeded_text(1));
  auto no_base = deflate::open_against(p2, text, inner_codec());
  ASSERT_TRUE(no_base);
  EXPECT_EQ(no_base->recipe, alone->recipe);
  round_trip(p2, "torch archive", 3, 4);
}

}  // namespace vorl::deflate_zip_test

namespace vorl::deflate_zip_test {

// Two versions of one model (tests/data/torch/make.py): against the older,
// the storage trained further and the unchanged one are stored as XOR
// planes; the one that grew, the one that changed width and the constant
// one (whose XOR estimates as many bits as itself: none) as plain planes.
TEST(DeflateZip, TorchVersionsAgainstEachOther) {
  const Bytes v1 = torch("model_v1.pt"), v2 = torch("model_v2.pt");
  const auto listed = [](const Bytes& d) {
    std::vector<std::tuple<std::string, uint32_t, uint64_t>> out;
    if (auto s = deflate::torch_storages(d))
      for (const auto& x : *s) out.emplace_back(std::string(x.key.begin(), x.key.end()), x.width, x.size);
    return out;
  };
  using Row = std::tuple<std::string, uint32_t, uint64_t>;
  EXPECT_EQ(listed(v1), (std::vector<Row>{{"data/0", 4, 256}, {"data/1", 2, 128}, {"data/2", 4, 128},
                                          {"data/3", 4, 256}, {"data/4", 4, 256}}));
  EXPECT_EQ(listed(v2), (std::vector<Row>{{"data/0", 4, 256}, {"data/1", 2, 128}, {"data/2", 4, 160},
                                          {"data/3", 8, 256}, {"data/4", 4, 256}}));
  auto against = opened_of(v2, &v1);
  ASSERT_TRUE(against);
  EXPECT_EQ(real_ops(*against, v1), (std::vector<uint8_t>{19, 19, 18, 18, 18}));
  auto alone = opened_of(v2);
  ASSERT_TRUE(alone);
  EXPECT_EQ(real_ops(*alone), std::vector<uint8_t>(5, 18));
  round_trip(v2, "torch model", 5, 5);
}

}  // namespace vorl::deflate_zip_test
