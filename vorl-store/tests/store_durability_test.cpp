// What a store leaves on disk and what outlives its process: the calls that
// make a put, a flush, a delete and a close durable (fsync, rename, msync,
// in the order a power cut relies on), what a process killed without a
// flush leaves, the lock that keeps a second handle out, and what a damaged
// index, table or object file does to the open, to reads and to verify.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "vorl-store/tests/store_fixtures.h"
#include "util/capped_child.h"
#include "vorl-store/src/fs.h"
#include "vorl.h"
#include "test_hooks.h"

namespace store_durability_test {
namespace {

// The durable calls of the library code, recorded while RECORDING is set:
// "fsync {path}", "rename {from} {to}", "msync {file}" and "append index"
// (the step before an index append), each path relative to RECORD_ROOT.
std::atomic<bool> RECORDING{false};
std::mutex RECORD_MUTEX;
std::string RECORD_ROOT;
std::vector<std::string> RECORDED;

std::string relative(const std::string& path) {
  if (path == RECORD_ROOT) return ".";
  if (path.rfind(RECORD_ROOT + "/", 0) == 0) return path.substr(RECORD_ROOT.size() + 1);
  return path;
}

std::string fd_path(int fd) {
  char buf[4096];
  const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, size_t(n)) : "?";
}

std::string real_path(const char* path) {
  std::error_code ec;
  const auto p = std::filesystem::weakly_canonical(path, ec);
  return ec ? std::string(path) : p.string();
}

// The file mapped at an address, from /proc/self/maps.
std::string mapped_file(const void* addr) {
  std::ifstream maps("/proc/self/maps");
  const uintptr_t a = reinterpret_cast<uintptr_t>(addr);
  for (std::string l; std::getline(maps, l);) {
    uintptr_t lo = 0, hi = 0;
    if (std::sscanf(l.c_str(), "%lx-%lx", &lo, &hi) == 2 && a >= lo && a < hi) {
      const size_t slash = l.find('/');
      return slash == std::string::npos ? "?" : l.substr(slash);
    }
  }
  return "?";
}

void note(const std::string& call) {
  std::lock_guard<std::mutex> g(RECORD_MUTEX);
  RECORDED.push_back(call);
}

void note_step(vorl_store::Step s) {
  if (s == vorl_store::Step::Append && RECORDING.load()) note("append index");
}

// Starts recording the calls under `dir`; the next take_calls returns them.
void start_recording(const std::string& dir) {
  std::lock_guard<std::mutex> g(RECORD_MUTEX);
  RECORD_ROOT = real_path(dir.c_str());
  RECORDED.clear();
  vorl_store::set_step_hook(note_step);
  RECORDING = true;
}

std::vector<std::string> take_calls() {
  std::lock_guard<std::mutex> g(RECORD_MUTEX);
  std::vector<std::string> out;
  out.swap(RECORDED);
  return out;
}

void stop_recording() {
  RECORDING = false;
  vorl_store::set_step_hook(nullptr);
}

}  // namespace
}  // namespace store_durability_test

// This executable's own definitions of the calls take the place of the C
// library's for the library code linked into it; each passes the call on to
// the kernel unchanged.
extern "C" int fsync(int fd) {
  using namespace store_durability_test;
  if (RECORDING.load()) note("fsync " + relative(fd_path(fd)));
  return int(::syscall(SYS_fsync, fd));
}

extern "C" int rename(const char* from, const char* to) noexcept {
  using namespace store_durability_test;
  if (RECORDING.load()) note("rename " + relative(real_path(from)) + " " + relative(real_path(to)));
  return int(::syscall(SYS_rename, from, to));
}

extern "C" int msync(void* addr, size_t len, int flags) {
  using namespace store_durability_test;
  if (RECORDING.load()) note("msync " + relative(mapped_file(addr)));
  return int(::syscall(SYS_msync, addr, len, flags));
}

namespace store_durability_test {
namespace {

using vorl::test::Bytes;
using vorl::test::store_file_size;
using vorl::test::store_get;
using vorl::test::store_read_text;
using vorl::test::store_write_text;

int64_t put(vorl_store_t* s, const std::string& name, const Bytes& b) {
  return vorl_store_put(s, name.c_str(), b.data(), b.size());
}

// The names in the store's "objects" folder, sorted.
std::vector<std::string> object_files(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir + "/objects", ec)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// Whether the index holds an entry line for the id.
bool has_line(const std::string& dir, uint32_t id) {
  std::istringstream lines(store_read_text(dir + "/index"));
  for (std::string l; std::getline(lines, l);)
    if (l.rfind(std::to_string(id) + "\t", 0) == 0) return true;
  return false;
}

// A large object and a version of it a few edits away.
Bytes large_object(int version) {
  Bytes b = vorl::test::text_bytes(400000, 77);
  for (int k = 1; k <= version; ++k) b[size_t(k) * 104729 % b.size()] ^= uint8_t(0x40 + k);
  return b;
}

// The calls a fresh store makes: a put under 256 KiB writes nothing; a
// larger one is written by the writer thread, its bytes and their copy of
// the line each through a temporary file that is fsync'ed, renamed and its
// folder fsync'ed, and only then its line appended to the index and the
// index fsync'ed (the folder too when the append made the file). A flush
// writes the pack the same way before its lines, syncs the table, and
// returns with all of it fsync'ed; so does a delete. A close with nothing
// waiting syncs the table only. The store directory's parent is never
// fsync'ed.
TEST(StoreDurability, DurableCallsInOrder) {
  const std::string dir = vorl::test::temp_dir() + "/store";
  start_recording(dir);
  vorl_store_t* s = vorl_store_open(dir.c_str(), nullptr);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(take_calls(), (std::vector<std::string>{"msync table.tmp", "rename table.tmp table", "fsync ."}));

  ASSERT_EQ(put(s, "small", vorl::test::text_bytes(1000, 1)), 0);
  ASSERT_EQ(put(s, "large", large_object(0)), 1);
  ASSERT_EQ(vorl_store_flush(s), 0);
  note("flush returned");
  EXPECT_EQ(take_calls(), (std::vector<std::string>{
                              // the writer thread: object 1
                              "fsync objects/.1.tmp",
                              "rename objects/.1.tmp objects/1",
                              "fsync objects",
                              "fsync objects/.1.index.tmp",
                              "rename objects/.1.index.tmp objects/1.index",
                              "fsync objects",
                              "append index",
                              "fsync index",
                              "fsync .",
                              // the flush: pack 2 holding object 0
                              "fsync objects/.2.tmp",
                              "rename objects/.2.tmp objects/2",
                              "fsync objects",
                              "append index",
                              "fsync index",
                              "msync table",
                              "fsync objects/.2.index.tmp",
                              "rename objects/.2.index.tmp objects/2.index",
                              "fsync objects",
                              "flush returned",
                          }));

  ASSERT_EQ(vorl_store_delete(s, 0), 0);
  note("delete returned");
  vorl_store_close(s);
  stop_recording();
  EXPECT_EQ(take_calls(), (std::vector<std::string>{
                              "append index",
                              "fsync index",
                              "fsync objects/.0.index.tmp",
                              "rename objects/.0.index.tmp objects/0.index",
                              "fsync objects",
                              "delete returned",
                              "msync table",
                          }));
}

// What is on disk when a put returns: nothing for an object under 256 KiB
// (it is read from memory); for a larger one, possibly nothing yet, while
// the writer thread is busy. A flush returns once both are in the index.
TEST(StoreDurability, WhatAPutLeavesOnDisk) {
  const std::string dir = vorl::test::temp_dir();
  vorl::test::StoreTestBackend* backend = nullptr;
  auto s = vorl::test::store_open_counted(dir, &backend);
  ASSERT_TRUE(s);
  const Bytes small = vorl::test::text_bytes(262143, 3), large = large_object(0);
  ASSERT_EQ(s->put_bytes("small", small).value(), 0u);
  EXPECT_EQ(store_file_size(dir + "/index"), ~uint64_t(0));
  EXPECT_EQ(object_files(dir), std::vector<std::string>{});
  EXPECT_EQ(s->get(0).value(), small);

  backend->hold = true;  // the writer thread stops in its first write
  ASSERT_EQ(s->put_bytes("large", large).value(), 1u);
  EXPECT_EQ(store_file_size(dir + "/index"), ~uint64_t(0));
  EXPECT_EQ(object_files(dir), std::vector<std::string>{});
  backend->hold = false;
  ASSERT_TRUE(s->flush().ok());
  EXPECT_TRUE(has_line(dir, 0));
  EXPECT_TRUE(has_line(dir, 1));
  EXPECT_TRUE(has_line(dir, 2));
  EXPECT_EQ(object_files(dir), (std::vector<std::string>{"1", "1.index", "2", "2.index"}));
}

// ---- Killed processes ---------------------------------------------------

const Bytes& small_object(int k) {
  static const Bytes s[3] = {vorl::test::text_bytes(5000, 11), vorl::test::text_bytes(6000, 12),
                             vorl::test::text_bytes(7000, 13)};
  return s[k];
}

// Runs the child test DISABLED_{name} with the store directory; returns its
// wait status.
int run_child(const std::string& name, const std::string& dir) {
  return vorl::test::run_test("StoreDurabilityChild.DISABLED_" + name, {{"VORL_STORE_TEST_DIR", dir.c_str()}});
}

bool killed(int status) { return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL; }

// A process killed without a flush: the flushed small object and the large
// object whose line the writer appended survive; the small objects that
// waited in memory are lost. The one put before the large object keeps its
// id, which now reads as deleted; the one put after it gives its id to the
// next put.
TEST(StoreDurability, KilledWithoutAFlush) {
  const std::string dir = vorl::test::temp_dir();
  ASSERT_TRUE(killed(run_child("PutsThenKilled", dir)));
  EXPECT_EQ(object_files(dir), (std::vector<std::string>{"1", "1.index", "3", "3.index"}));
  vorl_store_t* s = vorl_store_open(dir.c_str(), nullptr);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(vorl_store_count(s), 4);
  EXPECT_EQ(store_get(s, 0), small_object(0));
  EXPECT_EQ(store_get(s, 3), large_object(0));
  EXPECT_EQ(store_get(s, 2), std::nullopt);
  EXPECT_EQ(vorl_store_id_of(s, "flushed"), 0);
  EXPECT_EQ(vorl_store_id_of(s, "waiting before"), -1);
  EXPECT_EQ(vorl_store_id_of(s, "waiting after"), -1);
  EXPECT_EQ(vorl_store_verify(s), 0);
  EXPECT_EQ(put(s, "next", small_object(2)), 4);
  ASSERT_EQ(vorl_store_flush(s), 0);
  vorl_store_close(s);
}

TEST(StoreDurabilityChild, DISABLED_PutsThenKilled) {
  const char* dir = std::getenv("VORL_STORE_TEST_DIR");
  ASSERT_NE(dir, nullptr);
  vorl_store_t* s = vorl_store_open(dir, nullptr);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(put(s, "flushed", small_object(0)), 0);
  ASSERT_EQ(vorl_store_flush(s), 0);  // pack 1
  ASSERT_EQ(put(s, "waiting before", small_object(1)), 2);
  ASSERT_EQ(put(s, "large", large_object(0)), 3);
  ASSERT_EQ(put(s, "waiting after", small_object(2)), 4);
  // No flush: wait until the writer thread has appended the large object's
  // line, then die.
  for (int k = 0; k < 30000 && !has_line(dir, 3); ++k) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(has_line(dir, 3));
  raise(SIGKILL);
}

// Killed between a file's write and its rename: the hidden temporary file
// stays in "objects", no line names the id, and the store reads around it;
// the id's next write replaces it.
TEST(StoreDurability, KilledBeforeARename) {
  const std::string dir = vorl::test::temp_dir();
  ASSERT_TRUE(killed(run_child("KilledAtRename", dir)));
  EXPECT_EQ(object_files(dir), std::vector<std::string>{".0.tmp"});
  EXPECT_EQ(store_file_size(dir + "/index"), ~uint64_t(0));
  vorl_store_t* s = vorl_store_open(dir.c_str(), nullptr);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(vorl_store_count(s), 0);
  EXPECT_EQ(vorl_store_verify(s), 0);
  ASSERT_EQ(put(s, "large", large_object(1)), 0);
  ASSERT_EQ(vorl_store_flush(s), 0);
  EXPECT_EQ(object_files(dir), (std::vector<std::string>{"0", "0.index"}));
  EXPECT_EQ(store_get(s, 0), large_object(1));
  vorl_store_close(s);
}

void kill_at_rename(vorl_store::Step s) {
  if (s == vorl_store::Step::Rename) raise(SIGKILL);
}

TEST(StoreDurabilityChild, DISABLED_KilledAtRename) {
  const char* dir = std::getenv("VORL_STORE_TEST_DIR");
  ASSERT_NE(dir, nullptr);
  vorl_store_t* s = vorl_store_open(dir, nullptr);
  ASSERT_NE(s, nullptr);
  vorl_store::set_step_hook(kill_at_rename);
  ASSERT_EQ(put(s, "large", large_object(0)), 0);
  vorl_store_flush(s);
  ADD_FAILURE() << "not killed";
}

// ---- One handle per directory -------------------------------------------

// A second open of a directory that a handle holds fails, in the same
// process (under another path to the same directory too) and in another
// one; the lock goes with the handle, or with a process killed holding it.
TEST(StoreDurability, SecondOpenIsRefused) {
  const std::string dir = vorl::test::temp_dir();
  vorl_store_t* s = vorl_store_open(dir.c_str(), nullptr);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(vorl_store_open(dir.c_str(), nullptr), nullptr);
  EXPECT_EQ(vorl_store_open((dir + "/.").c_str(), nullptr), nullptr);
  EXPECT_EQ(run_child("OpenOnce", dir), 1 << 8) << "another process opened the store";
  vorl_store_close(s);
  EXPECT_EQ(run_child("OpenOnce", dir), 0);

  // A holder killed with SIGKILL leaves no lock behind.
  const pid_t pid =
      vorl::test::spawn_test("StoreDurabilityChild.DISABLED_HoldOpen", {{"VORL_STORE_TEST_DIR", dir.c_str()}});
  for (int k = 0; k < 30000 && store_file_size(dir + "/held") == ~uint64_t(0); ++k)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(vorl_store_open(dir.c_str(), nullptr), nullptr);
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(killed(status));
  s = vorl_store_open(dir.c_str(), nullptr);
  EXPECT_NE(s, nullptr);
  vorl_store_close(s);
}

// Exits 0 when the open gives a handle, 1 when it gives NULL.
TEST(StoreDurabilityChild, DISABLED_OpenOnce) {
  vorl_store_t* s = vorl_store_open(std::getenv("VORL_STORE_TEST_DIR"), nullptr);
  vorl_store_close(s);
  std::fflush(stdout);
  _exit(s ? 0 : 1);
}

TEST(StoreDurabilityChild, DISABLED_HoldOpen) {
  const std::string dir = std::getenv("VORL_STORE_TEST_DIR");
  vorl_store_t* s = vorl_store_open(dir.c_str(), nullptr);
  ASSERT_NE(s, nullptr);
  store_write_text(dir + "/held", "");
  for (;;) pause();
}

// ---- Damage ---------------------------------------------------------------

std::vector<std::string> fields(const std::string& line) {
  std::vector<std::string> f;
  std::istringstream in(line);
  for (std::string x; std::getline(in, x, '\t');) f.push_back(x);
  return f;
}

// The index text with the fields of the last line for `id` changed.
std::string edit_line(const std::string& index, uint32_t id, const std::function<void(std::vector<std::string>&)>& edit) {
  std::istringstream in(index);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  for (size_t k = lines.size(); k-- > 0;) {
    std::vector<std::string> f = fields(lines[k]);
    if (f[0] != std::to_string(id)) continue;
    edit(f);
    std::string joined;
    for (size_t i = 0; i < f.size(); ++i) joined += (i ? "\t" : "") + f[i];
    lines[k] = joined;
    break;
  }
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

// An index that cannot be read shuts the store: the open gives NULL and
// rewrites nothing. A torn last line is cut off. A damaged table is
// replaced by a new empty one, or its stray slots dropped. A damaged or
// missing object file, or a line that no longer fits its bytes, leaves the
// open alone: get refuses that object and the deltas built on it, verify
// counts them, every other object reads back. A put of an object similar to
// an unreadable one fails until that one is deleted; other puts go on.
TEST(StoreDurability, DamageAtOpenAndVerify) {
  const std::string dir = vorl::test::temp_dir();
  // Objects 0 to 2 small, packed into 5 at the flush; 3 large and alone, 4
  // a delta against 3.
  std::map<uint32_t, Bytes> objects;
  {
    vorl_store_t* s = vorl_store_open(dir.c_str(), nullptr);
    ASSERT_NE(s, nullptr);
    for (int k = 0; k < 3; ++k) objects[uint32_t(put(s, "small " + std::to_string(k), small_object(k)))] = small_object(k);
    for (int v = 0; v < 2; ++v) objects[uint32_t(put(s, "large", large_object(v)))] = large_object(v);
    ASSERT_EQ(vorl_store_flush(s), 0);
    vorl_store_close(s);
  }
  ASSERT_EQ(objects.size(), 5u);
  const std::string index = store_read_text(dir + "/index");
  ASSERT_EQ(fields(index.substr(index.find("\n4\t") + 1))[1], "3") << "4 is a delta against 3";
  ASSERT_EQ(fields(index.substr(index.find("\n1\t") + 1))[5], "5:1") << "1 is in pack 5";
  std::map<std::string, std::string> files;
  for (const char* name : {"index", "table", "objects/3", "objects/4", "objects/5"})
    files[name] = store_read_text(dir + "/" + name);
  const std::string& table = files["table"];
  auto write = [&](const char* name, const std::string& text) { return [&, name, text] { store_write_text(dir + "/" + name, text); }; };

  std::string not_utf8 = index;
  not_utf8[not_utf8.find("small 1") + 5] = char(0xC3);
  std::string scrambled = table;
  std::mt19937_64 rng(5);
  for (size_t i = 16; i < scrambled.size(); i += 12) {
    const uint64_t key = rng();
    const uint32_t id = uint32_t(rng() % 8);
    std::memcpy(&scrambled[i], &key, 8);
    std::memcpy(&scrambled[i + 8], &id, 4);
  }
  std::string flipped = files["objects/5"];
  flipped[flipped.size() / 2] ^= 0x10;
  const std::string& delta = files["objects/4"];

  struct Case {
    const char* what;
    std::function<void()> damage;
    bool opens;
    std::string index_after;           // the index once opened
    std::vector<uint32_t> unreadable;  // also verify's count
  };
  const std::string torn = index.substr(0, index.size() - 1);
  const Case cases[] = {
      {"index: a line cut to three fields", write("index", edit_line(index, 3, [](auto& f) { f.resize(3); })), false,
       "", {}},
      {"index: a letter in a number", write("index", edit_line(index, 3, [](auto& f) { f[3] = "4OOOOO"; })), false,
       "", {}},
      {"index: a byte that is not UTF-8", write("index", not_utf8), false, "", {}},
      {"index: the last line torn", write("index", torn), true, torn.substr(0, torn.rfind('\n') + 1), {}},
      {"index: a length that does not fit", write("index", edit_line(index, 4, [](auto& f) { f[3] = "400001"; })),
       true, edit_line(index, 4, [](auto& f) { f[3] = "400001"; }), {4}},
      {"table: zeroed", write("table", std::string(table.size(), '\0')), true, index, {}},
      {"table: every slot scrambled", write("table", scrambled), true, index, {}},
      {"object: a byte of the pack flipped", write("objects/5", flipped), true, index, {0, 1, 2}},
      {"object: the base removed", [&] { std::remove((dir + "/objects/3").c_str()); }, true, index, {3, 4}},
      {"object: the delta cut short", write("objects/4", delta.substr(0, delta.size() - 9)), true, index, {4}},
  };
  for (const Case& c : cases) {
    c.damage();
    const std::string damaged = store_read_text(dir + "/index");
    vorl_store_t* s = vorl_store_open(dir.c_str(), nullptr);
    EXPECT_EQ(store_read_text(dir + "/index"), c.opens ? c.index_after : damaged) << c.what;
    if (!c.opens) {
      EXPECT_EQ(s, nullptr) << c.what;
    } else {
      ASSERT_NE(s, nullptr) << c.what;
      EXPECT_EQ(store_file_size(dir + "/table"), table.size()) << c.what;
      EXPECT_EQ(vorl_store_verify(s), int64_t(c.unreadable.size())) << c.what;
      bool similar_unreadable = false;
      for (const auto& [id, b] : objects) {
        const bool bad = std::find(c.unreadable.begin(), c.unreadable.end(), id) != c.unreadable.end();
        EXPECT_EQ(store_get(s, id), bad ? std::nullopt : std::optional<Bytes>(b)) << c.what << ": " << id;
        similar_unreadable |= bad && id >= 3;
      }
      // A third version of the large object.
      if (similar_unreadable) {
        EXPECT_EQ(put(s, "large", large_object(2)), -1) << c.what;
        for (uint32_t id : c.unreadable) ASSERT_EQ(vorl_store_delete(s, id), 0) << c.what;
      }
      ASSERT_EQ(put(s, "large", large_object(2)), 6) << c.what;
      ASSERT_EQ(vorl_store_flush(s), 0) << c.what;
      EXPECT_EQ(store_get(s, 6), large_object(2)) << c.what;
      vorl_store_close(s);
    }
    for (const auto& [name, text] : files) store_write_text(dir + "/" + name, text);
    std::remove((dir + "/objects/6").c_str());
    std::remove((dir + "/objects/6.index").c_str());
  }
}

}  // namespace
}  // namespace store_durability_test
