// The store's C interface: result codes and argument checks, the empty
// object's handed-out address, names read as UTF-8 with invalid sequences
// replaced, objects of every size through reopen, and the exports of the
// shared library.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <map>

#include "vorl-store/tests/s3_fixtures.h"
#include "vorl-store/tests/store_fixtures.h"
#include "util/store_tar_versions.h"
#include "util/zlib_streams.h"
#include "vorl-store/src/capi.h"
#include "vorl.h"

namespace store_capi_test {
namespace {

using vorl::test::Bytes;

// The object's bytes through vorl_store_get, or nothing when it fails.
int64_t put_object(vorl_store_t* s, const std::string& name, const Bytes& b) {
  return vorl_store_put(s, name.c_str(), b.data(), b.size());
}

std::string utf8_of(const std::string& s) {
  return vorl_store::lossy_utf8({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
}

TEST(StoreCapi, NullArgumentsGiveTheirCodes) {
  EXPECT_EQ(vorl_store_open(nullptr, nullptr), nullptr);
  EXPECT_EQ(vorl_store_open(nullptr, "s3://b"), nullptr);
  vorl_store_close(nullptr);
  uint8_t* out = nullptr;
  size_t len = 0;
  uint64_t a = 0, b = 0;
  EXPECT_EQ(vorl_store_put(nullptr, "x", nullptr, 0), -1);
  EXPECT_EQ(vorl_store_get(nullptr, 0, &out, &len), -1);
  EXPECT_EQ(vorl_store_id_of(nullptr, "x"), -1);
  EXPECT_EQ(vorl_store_delete(nullptr, 0), -1);
  EXPECT_EQ(vorl_store_flush(nullptr), -1);
  EXPECT_EQ(vorl_store_rebase(nullptr, 0), -1);
  EXPECT_EQ(vorl_store_compact(nullptr), -1);
  EXPECT_EQ(vorl_store_count(nullptr), -1);
  EXPECT_EQ(vorl_store_set_level(nullptr, 3), -1);
  EXPECT_EQ(vorl_store_stats(nullptr, &a, &b), -1);
  EXPECT_EQ(vorl_store_verify(nullptr), -1);

  const std::string dir = vorl::test::temp_dir();
  vorl_store_t* s = vorl_store_open(dir.c_str(), nullptr);
  ASSERT_NE(s, nullptr);
  const uint8_t byte = 7;
  EXPECT_EQ(vorl_store_put(s, nullptr, &byte, 1), -1);
  EXPECT_EQ(vorl_store_put(s, "x", nullptr, 1), -1);
  EXPECT_EQ(vorl_store_get(s, 0, nullptr, &len), -1);
  EXPECT_EQ(vorl_store_get(s, 0, &out, nullptr), -1);
  EXPECT_EQ(vorl_store_id_of(s, nullptr), -1);
  EXPECT_EQ(vorl_store_stats(s, nullptr, &b), -1);
  EXPECT_EQ(vorl_store_stats(s, &a, nullptr), -1);
  // Nothing was stored by the refused calls.
  EXPECT_EQ(vorl_store_count(s), 0);
  vorl_store_close(s);
}

TEST(StoreCapi, OpenRefusesWhatIsNoBucketUrl) {
  vorl::test::S3EnvScope env;
  const std::string dir = vorl::test::temp_dir();
  // Only NULL selects the local backend: "" is a URL, and not an S3 one.
  for (const char* url : {"", "http://127.0.0.1:9/b", "S3://b", "s3://", "s3:///x", "s3://b\xff/"}) {
    EXPECT_EQ(vorl_store_open(dir.c_str(), url), nullptr) << url;
  }
  // The directory of a refused bucket URL gets no local objects folder.
  struct stat st;
  EXPECT_NE(::stat((dir + "/objects").c_str(), &st), 0);
}

TEST(StoreCapi, EdgeCasesOfAFreshStore) {
  const std::string dir = vorl::test::temp_dir();
  vorl_store_t* s = vorl_store_open(dir.c_str(), nullptr);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(vorl_store_verify(s), 0);
  EXPECT_EQ(vorl_store_count(s), 0);
  uint64_t bytes = 1, stored = 1;
  EXPECT_EQ(vorl_store_stats(s, &bytes, &stored), 0);
  EXPECT_EQ(bytes, 0u);
  EXPECT_EQ(stored, 0u);

  // Levels 3 to 5 select store levels 0 to 2; others leave the level.
  EXPECT_EQ(s->store->level, 0);
  EXPECT_EQ(vorl_store_set_level(s, 5), 0);
  EXPECT_EQ(s->store->level, 2);
  for (int bad : {2, 6, -1, 0}) {
    EXPECT_EQ(vorl_store_set_level(s, bad), -1) << bad;
    EXPECT_EQ(s->store->level, 2) << bad;
  }
  EXPECT_EQ(vorl_store_set_level(s, 4), 0);
  EXPECT_EQ(s->store->level, 1);
  EXPECT_EQ(vorl_store_set_level(s, 3), 0);
  EXPECT_EQ(s->store->level, 0);

  // The empty object: data NULL with len 0; its handed-out address is
  // fixed, non-null and never allocated, the same on every get.
  const int64_t empty = vorl_store_put(s, "empty", nullptr, 0);
  ASSERT_EQ(empty, 0);
  uint8_t* out1 = nullptr;
  uint8_t* out2 = nullptr;
  size_t len1 = 9, len2 = 9;
  ASSERT_EQ(vorl_store_get(s, 0, &out1, &len1), 0);
  ASSERT_EQ(vorl_store_get(s, 0, &out2, &len2), 0);
  EXPECT_NE(out1, nullptr);
  EXPECT_EQ(out1, out2);
  EXPECT_EQ(len1, 0u);
  vorl_free(out1, len1);

  EXPECT_EQ(put_object(s, "a", vorl::test::bytes_of("first")), 1);
  EXPECT_EQ(put_object(s, "b", vorl::test::bytes_of("second")), 2);
  EXPECT_EQ(vorl_store_count(s), 3);
  // A flushed pack takes one id of its own.
  ASSERT_EQ(vorl_store_flush(s), 0);
  EXPECT_EQ(vorl_store_count(s), 4);
  EXPECT_EQ(vorl_store_id_of(s, "a"), 1);
  EXPECT_EQ(vorl_store_id_of(s, "nothing"), -1);

  // Deleted ids and ids beyond the store fail the get with -2.
  EXPECT_EQ(vorl_store_delete(s, 1), 0);
  EXPECT_EQ(vorl_store_id_of(s, "a"), -1);
  uint8_t* out = nullptr;
  size_t len = 0;
  for (uint32_t id : {1u, 4u, 1000u, 0xFFFFFFFFu}) EXPECT_EQ(vorl_store_get(s, id, &out, &len), -2) << id;
  EXPECT_EQ(vorl_store_delete(s, 1000), -2);
  EXPECT_EQ(vorl_store_rebase(s, 1000), -2);
  EXPECT_EQ(vorl::test::store_get(s, 2), vorl::test::bytes_of("second"));
  EXPECT_EQ(vorl_store_verify(s), 0);
  vorl_store_close(s);
}

TEST(StoreCapi, InvalidUtf8BecomesReplacementCharacters) {
  // Unicode's example of maximal ill-formed subsequences, and the edges
  // of each lead byte's first continuation range.
  const std::pair<std::string, std::string> cases[] = {
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a\uFFFD\uFFFD\uFFFDb\uFFFDc\uFFFD\uFFFDd"},
      {"\xC0\xAF", "\uFFFD\uFFFD"},
      {"\xE0\x80\x80", "\uFFFD\uFFFD\uFFFD"},
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},
      {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"\xF0\x9F\x98", "\uFFFD"},
      {"\xF0\x9F\x98\x80!", "\U0001F600!"},
      {"\xE2\x82\xAC\xFF", "\u20AC\uFFFD"},
      {"\xDF\xBF\xEF\xBF\xBF\xF4\x8F\xBF\xBF", "\u07FF\uFFFF\U0010FFFF"},
      {"plain", "plain"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(utf8_of(in), want) << in;

  // Python's "replace" error handler follows the same practice: random
  // bytes rich in lead and continuation bytes decode alike.
  Bytes noise = vorl::test::random_bytes(1 << 16, 77);
  for (size_t i = 0; i < noise.size(); ++i)
    if (noise[i] % 3 == 0) noise[i] = uint8_t(0x80 | (noise[i] & 0x3F));
  const Bytes oracle = vorl::test::run_filter(
      "python3 -c \"import sys; sys.stdout.buffer.write(sys.stdin.buffer.read().decode('utf-8', 'replace').encode())\"",
      noise);
  EXPECT_EQ(vorl::test::bytes_of(vorl_store::lossy_utf8(noise)), oracle);

  // Names are read so: the stored name is the replaced one, found by
  // either spelling. The directory is used as given.
  const std::string dir = vorl::test::temp_dir() + "/d\xFF";
  vorl_store_t* s = vorl_store_open(dir.c_str(), nullptr);
  ASSERT_NE(s, nullptr);
  struct stat st;
  EXPECT_EQ(::stat((dir + "/objects").c_str(), &st), 0);
  const int64_t id = put_object(s, "n\xE2\x82\t\xC3", vorl::test::bytes_of("x"));
  ASSERT_EQ(id, 0);
  EXPECT_EQ(s->store->entries[0].name, "n\uFFFD \uFFFD");
  EXPECT_EQ(vorl_store_id_of(s, "n\xE2\x82\t\xC3"), 0);
  EXPECT_EQ(vorl_store_id_of(s, "n\uFFFD\n\uFFFD"), 0);
  ASSERT_EQ(vorl_store_flush(s), 0);
  vorl_store_close(s);
  s = vorl_store_open(dir.c_str(), nullptr);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(vorl_store_id_of(s, "n\xE2\x82\r\xC3"), 0);
  vorl_store_close(s);
}

TEST(StoreCapi, ObjectsOfEverySizeSurviveReopen) {
  const std::string dir = vorl::test::temp_dir();
  const Bytes source = vorl::test::system_binary(3 * vorl::test::MIB);
  // Around the 256 KiB line between packed and stored-alone objects.
  const size_t sizes[] = {0, 1, 1000, 262143, 262144, 262145, 3 * vorl::test::MIB};
  std::map<int64_t, Bytes> put;
  vorl_store_t* s = vorl_store_open(dir.c_str(), nullptr);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(vorl_store_set_level(s, 3), 0);
  for (size_t n : sizes) {
    Bytes b(source.begin(), source.begin() + ptrdiff_t(n));
    const int64_t id = put_object(s, "size " + std::to_string(n), b);
    ASSERT_GE(id, 0) << n;
    // Readable at once, before any flush.
    EXPECT_EQ(vorl::test::store_get(s, id), b) << n;
    put[id] = std::move(b);
  }
  // Two versions under one name: the name gives the newer.
  const Bytes older = vorl::test::text_bytes(5000, 1), newer = vorl::test::text_bytes(5000, 2);
  const int64_t v1 = put_object(s, "doc", older), v2 = put_object(s, "doc", newer);
  put[v1] = older;
  put[v2] = newer;
  EXPECT_EQ(vorl_store_id_of(s, "doc"), v2);
  ASSERT_EQ(vorl_store_flush(s), 0);
  uint64_t bytes = 0, stored = 0;
  ASSERT_EQ(vorl_store_stats(s, &bytes, &stored), 0);
  uint64_t total = 0;
  for (const auto& [id, b] : put) total += b.size();
  EXPECT_EQ(bytes, total);
  EXPECT_GT(stored, 0u);
  EXPECT_LT(stored, total);
  vorl_store_close(s);

  s = vorl_store_open(dir.c_str(), nullptr);
  ASSERT_NE(s, nullptr);
  for (const auto& [id, b] : put) EXPECT_EQ(vorl::test::store_get(s, id), b) << id;
  EXPECT_EQ(vorl_store_id_of(s, "doc"), v2);
  // Deleting the newer version gives the name back to the older one.
  EXPECT_EQ(vorl_store_delete(s, uint32_t(v2)), 0);
  EXPECT_EQ(vorl_store_id_of(s, "doc"), v1);
  const int64_t big = vorl_store_id_of(s, ("size " + std::to_string(3 * vorl::test::MIB)).c_str());
  ASSERT_GE(big, 0);
  EXPECT_EQ(vorl_store_rebase(s, uint32_t(big)), 0);
  EXPECT_EQ(vorl_store_delete(s, uint32_t(big)), 0);
  EXPECT_GT(vorl_store_compact(s), 0);
  EXPECT_EQ(vorl_store_verify(s), 0);
  put.erase(v2);
  put.erase(big);
  for (const auto& [id, b] : put) EXPECT_EQ(vorl::test::store_get(s, id), b) << id;
  // New puts go on after the ids handed out.
  const int64_t count = vorl_store_count(s);
  EXPECT_EQ(put_object(s, "later", vorl::test::bytes_of("later")), count);
  vorl_store_close(s);
}

// Under a process limit that refuses every new thread, the store's own
// threads (the writer aside) and the codec's workers give way to the calling
// thread: a put or get that opens a container runs there, and only the open,
// whose writer thread cannot start, fails. Root ignores the limit, so each
// case runs in a child as "nobody" (uid 65534), in a store directory of its
// own that it may write.
TEST(StoreCapi, UnderAThreadLimitTheWorkRunsOnTheCallingThread) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a child as another user";
  const Bytes text = vorl::test::system_text(vorl::test::MIB);
  Bytes edited = text;
  for (size_t i = 0; i < edited.size(); i += 4099) edited[i] = '#';
  const Bytes gzip = vorl::test::zlib_deflated(text, 6, 31, 8);  // a gzip file, as zlib writes it
  ASSERT_GE(gzip.size(), size_t(262144));  // large enough to be stored on its own

  struct Case {
    const char* name;
    std::function<void(vorl_store_t*)> before;  // runs before the limit
    std::function<bool(vorl_store_t*&, const char*)> under;  // true when it went as documented
  };
  const Case cases[] = {
      {"open", nullptr,
       [](vorl_store_t*& s, const char* dir) {
         vorl_store_close(s);
         s = vorl_store_open(dir, nullptr);  // its writer thread cannot start
         return s == nullptr;
       }},
      {"put and get of plain text, alone and as a delta", nullptr,
       [&](vorl_store_t*& s, const char*) {
         uint8_t* out = nullptr;
         size_t len = 0;
         if (put_object(s, "a", text) != 0 || put_object(s, "b", edited) != 1) return false;
         if (vorl_store_flush(s) != 0 || vorl_store_get(s, 1, &out, &len) != 0) return false;
         const bool same = Bytes(out, out + len) == edited;
         vorl_free(out, len);
         return same;
       }},
      {"put of a gzip file", nullptr, [&](vorl_store_t*& s, const char*) { return put_object(s, "g", gzip) == 0; }},
      {"get of a stored gzip file", [&](vorl_store_t* s) { put_object(s, "g", gzip); },
       [&](vorl_store_t*& s, const char*) {
         uint8_t* out = nullptr;
         size_t len = 0;
         if (vorl_store_get(s, 0, &out, &len) != 0) return false;
         const bool same = Bytes(out, out + len) == gzip;
         vorl_free(out, len);
         return same;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char dir[] = "/tmp/vorl-nproc-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    ASSERT_EQ(chown(dir, 65534, 65534), 0);
    const std::string err = std::string(dir) + ".err";
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = fork();
    if (pid == 0) {
      FILE* f = std::freopen(err.c_str(), "w", stderr);
      if (!f || setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
      vorl_store_t* s = vorl_store_open(dir, nullptr);
      if (!s) _exit(11);
      if (c.before) {
        c.before(s);
        vorl_store_close(s);  // a reopened store reads the bytes back, not its cache
        s = vorl_store_open(dir, nullptr);
        if (!s) _exit(11);
      }
      const rlimit none{1, 1};
      if (setrlimit(RLIMIT_NPROC, &none) != 0) _exit(12);
      const bool as_documented = c.under(s, dir);
      vorl_store_close(s);
      _exit(as_documented ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    const std::string said = vorl::test::store_read_text(err);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << ": " << said;
    EXPECT_EQ(said, "");
    std::filesystem::remove_all(dir);
    std::filesystem::remove(err);
  }
}

TEST(StoreCapi, CloseFlushesWaitingObjects) {
  const std::string dir = vorl::test::temp_dir();
  vorl_store_t* s = vorl_store_open(dir.c_str(), nullptr);
  ASSERT_NE(s, nullptr);
  // One handle per directory: a second open fails while the first lives.
  EXPECT_EQ(vorl_store_open(dir.c_str(), nullptr), nullptr);
  ASSERT_EQ(put_object(s, "kept", vorl::test::bytes_of("kept without a flush")), 0);
  vorl_store_close(s);
  s = vorl_store_open(dir.c_str(), nullptr);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(vorl::test::store_get(s, 0), vorl::test::bytes_of("kept without a flush"));
  EXPECT_EQ(vorl_store_count(s), 2);
  vorl_store_close(s);
}

#ifdef VORL_SHARED_LIBRARY
// Twenty versions of a tar of part of /usr/include, a few percent of the
// files rewritten at each step, put through the C interface: every version
// after the first is a delta, depths stay at 4 or less, a head is stored
// again against an older ancestor, and after a reopen everything reads back
// and verify finds nothing wrong.
TEST(StoreCapi, TarVersions) {
#ifdef VORL_SANITIZE
  const uint64_t want = 600000;
  const int versions = 8;
#else
  const uint64_t want = 3000000;
  const int versions = 20;
#endif
  const std::string dir = vorl::test::temp_dir();
  vorl::test::StoreTarVersions tree(vorl::test::temp_dir() + "/tree", want);
  ASSERT_GT(tree.file_count(), 50u);
  vorl_store_t* s = vorl_store_open(dir.c_str(), nullptr);
  ASSERT_NE(s, nullptr);
  std::vector<Bytes> tars;
  for (int v = 0; v < versions; ++v) {
    tars.push_back(tree.next());
    ASSERT_GT(tars.back().size(), want);
    EXPECT_EQ(put_object(s, "tree.tar", tars.back()), v);
  }
  ASSERT_EQ(vorl_store_flush(s), 0);
  vorl_store_close(s);

  s = vorl_store_open(dir.c_str(), nullptr);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(s->store->entries.size(), size_t(versions));
  bool rewritten = false;
  for (const auto& e : s->store->entries) {
    EXPECT_LE(e.depth, 4u) << e.id;
    EXPECT_EQ(bool(e.base), e.id > 0) << e.id;
    if (e.base && *e.base + 1 != e.id) rewritten = true;
  }
  EXPECT_TRUE(rewritten);
  for (int v = 0; v < versions; ++v) {
    const auto got = vorl::test::store_get(s, v);
    ASSERT_TRUE(got) << v;
    EXPECT_TRUE(*got == tars[size_t(v)]) << v;
  }
  EXPECT_EQ(vorl_store_verify(s), 0);
  EXPECT_EQ(vorl_store_count(s), versions);
  EXPECT_EQ(vorl_store_id_of(s, "tree.tar"), versions - 1);
  uint64_t bytes = 0, stored = 0;
  ASSERT_EQ(vorl_store_stats(s, &bytes, &stored), 0);
  uint64_t total = 0;
  for (const Bytes& t : tars) total += t.size();
  EXPECT_EQ(bytes, total);
  EXPECT_LT(stored, total / 4);
  vorl_store_close(s);
}

TEST(StoreCapi, SharedLibraryExportsTheStoreFunctions) {
  void* lib = dlopen(VORL_SHARED_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  for (const char* name :
       {"vorl_store_open", "vorl_store_close", "vorl_store_put", "vorl_store_get", "vorl_store_id_of",
        "vorl_store_delete", "vorl_store_flush", "vorl_store_rebase", "vorl_store_compact", "vorl_store_count",
        "vorl_store_set_level", "vorl_store_stats", "vorl_store_verify"})
    EXPECT_NE(dlsym(lib, name), nullptr) << name;
  // Internal names stay hidden.
  EXPECT_EQ(dlsym(lib, "_ZN10vorl_store5Store5flushEv"), nullptr);
  dlclose(lib);
}
#endif

}  // namespace
}  // namespace store_capi_test
