// Store directories as another writer can leave them: object and pack files
// replaced by valid forms that restore to far more than their index lines
// record, and a store of many valid objects verified under an address-space
// limit. Each call runs in a fresh process (a child run of this program)
// under a 2 GiB address-space limit; it must be refused with -2, or verify
// must count exactly the replaced objects, within a second of processor time
// and 64 MiB of peak resident growth beyond what the lines record, and the
// process must end normally.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "lib/max.h"
#include "lib/pack.h"
#include "magic.h"
#include "record/varint.h"
#include "util/capped_child.h"
#include "util/cost_meter.h"
#include "util/threads_scope.h"
#include "util/zlib_streams.h"
#include "vorl-store/tests/store_fixtures.h"
#include "x86_compress.h"

namespace store_hostile_test {
namespace {

using vorl::test::Bytes;
using vorl::test::store_line;

constexpr uint64_t MIB = uint64_t(1) << 20;
constexpr uint64_t ADDRESS_SPACE = uint64_t(2) << 30;

// A block stream of `count` times 64 MiB of zeros: the max level's stream
// of 64 MiB of zeros, repeated, as the parallel compressors join the
// self-contained streams of their chunks.
Bytes zeros_stream(uint64_t count) {
  static const Bytes unit = [] {
    Bytes zeros(64 * MIB, 0);
    Bytes out;
    vorl::compress_into_max(zeros, out);
    return out;
  }();
  Bytes out;
  for (uint64_t i = 0; i < count; ++i) out.insert(out.end(), unit.begin(), unit.end());
  return out;
}

// A pack of `count` empty objects laid out as compress_pack lays it out: the
// count, the length stream (one zigzag 0 a length) compressed at max, and
// the max_long payload of nothing joined.
Bytes empty_pack(uint32_t count) {
  Bytes lengths;
  vorl::compress_into_max(Bytes(count, 0), lengths);
  Bytes out;
  out.reserve(16 + lengths.size() + 64);
  vorl::put_magic(out, vorl::Magic::PACK);
  vorl::record::put_varint(out, count);
  vorl::record::put_varint(out, uint32_t(lengths.size()));
  out.insert(out.end(), lengths.begin(), lengths.end());
  vorl::compress_into_max_long({}, out);
  return out;
}

// The crafted pack is what the library's pack writer makes of that many
// empty objects.
TEST(StoreHostile, CraftedPackIsThePackWritersOwn) {
  std::vector<std::span<const uint8_t>> none(1000);
  Bytes written;
  vorl::compress_pack(none, written, vorl::compress_into_max_long);
  EXPECT_EQ(empty_pack(1000), written);
  EXPECT_EQ(vorl::pack_length_stream(std::vector<uint64_t>(1000, 0)), Bytes(1000, 0));
}

const char* const DIR_VAR = "VORL_HOSTILE_DIR";

struct Row {
  const char* name;
  // Writes the store directory.
  std::function<void(const std::string& dir)> make;
  // The calls, in the child: every expectation on their results.
  std::function<void(vorl_store_t* s)> calls;
  // The bytes the lines of the objects read record, beyond which the peak
  // may grow by 64 MiB; and the processor time the calls may take.
  uint64_t recorded;
  double cpu_ms;
};

// 1 MiB of text and an edit of it: a self-contained object and a delta.
const Bytes& text_mib() {
  static const Bytes b = vorl::test::text_bytes(MIB, 85);
  return b;
}
Bytes edited_mib() {
  Bytes b = text_mib();
  for (size_t i = 0; i < b.size(); i += 65521) b[i] ^= 0x20;
  return b;
}

// A gzip file of 1 MiB of text, as zlib writes it: an object that opens and
// restores on workers.
const Bytes& gzip_object() {
  static const Bytes b = vorl::test::zlib_deflated(vorl::test::system_text(MIB), 6, 31, 8);
  return b;
}

int64_t put(vorl_store_t* s, const char* name, const Bytes& b) { return vorl_store_put(s, name, b.data(), b.size()); }

void write_file(const std::string& path, const Bytes& b) {
  vorl::test::store_write_text(path, std::string(b.begin(), b.end()));
}

// Three small objects in pack 3, whose file becomes a pack of 2^28 empty
// objects; with `line`, the pack's line is edited to the new file's length
// too, so that only what the pack holds can refuse it.
void packed_store(const std::string& dir, bool line) {
  vorl_store_t* s = vorl_store_open(dir.c_str(), nullptr);
  ASSERT_NE(s, nullptr);
  for (const char* name : {"a", "b", "c"}) ASSERT_GE(put(s, name, vorl::test::bytes_of(name)), 0);
  ASSERT_EQ(vorl_store_flush(s), 0);
  vorl_store_close(s);
  static const Bytes pack = empty_pack(uint32_t(1) << 28);
  ASSERT_EQ(pack.size(), 26641u);
  write_file(dir + "/objects/3", pack);
  if (line) {
    std::string index = vorl::test::store_read_text(dir + "/index");
    index += store_line(3, {}, 0, pack.size(), "pack of 3");
    vorl::test::store_write_text(dir + "/index", index);
  }
}

// Object 0 (1 MiB alone) and object 1 (a delta against it), and object 0's
// file replaced by a block stream of `count` x 64 MiB of zeros.
void chain_store(const std::string& dir, uint64_t count) {
  vorl_store_t* s = vorl_store_open(dir.c_str(), nullptr);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(put(s, "base", text_mib()), 0);
  ASSERT_EQ(put(s, "edit", edited_mib()), 1);
  ASSERT_EQ(vorl_store_flush(s), 0);
  vorl_store_close(s);
  ASSERT_NE(vorl::test::store_read_text(dir + "/index").find("1\t0\t1\t"), std::string::npos) << "1 is a delta on 0";
  const Bytes zeros = zeros_stream(count);
  ASSERT_EQ(vorl_decompressed_len(zeros.data(), zeros.size()), int64_t(count * 64 * MIB));
  write_file(dir + "/objects/0", zeros);
}

void refuses_chain(vorl_store_t* s) {
  uint8_t* out = nullptr;
  size_t len = 0;
  EXPECT_EQ(vorl_store_get(s, 0, &out, &len), -2);
  EXPECT_STREQ(vorl_store_last_error(), "object 0: store: object length");
  EXPECT_EQ(vorl_store_get(s, 1, &out, &len), -2);
  EXPECT_EQ(vorl_store_rebase(s, 1), -2);
  EXPECT_EQ(vorl_store_verify(s), 2);
  EXPECT_GE(vorl_store_compact(s), 0);
}

// How many valid 1 MiB objects the verify row reads: twice the cache's
// bound, so that a cache bounded by more shows in the peak (a bound of 4 GiB
// made verify count valid objects as failed under this limit once they
// passed it; 2048 objects, 2 GiB, read with 258 MiB of peak growth).
constexpr uint32_t MANY =
#ifdef VORL_SANITIZE
    64;
#else
    uint32_t(2 * vorl_store::Store::CACHE_LIMIT / MIB);
#endif

// MANY valid objects, each 1 MiB (4 KiB of text repeated) stored alone, one
// file's bytes under every id, and object MANY whose file is a 1 GiB stream
// of zeros.
void many_store(const std::string& dir) {
  std::filesystem::create_directories(dir + "/objects");
  const Bytes text = vorl::test::text_bytes(4096, 86);
  Bytes object;
  while (object.size() < MIB) object.insert(object.end(), text.begin(), text.end());
  Bytes stored;
  vorl::compress_into_max(object, stored);
  std::string index;
  for (uint32_t id = 0; id <= MANY; ++id) {
    const Bytes& b = id < MANY ? stored : zeros_stream(16);
    write_file(dir + "/objects/" + std::to_string(id), b);
    index += store_line(id, {}, MIB, b.size(), "o" + std::to_string(id));
  }
  vorl::test::store_write_text(dir + "/index", index);
}

const Row ROWS[] = {
    {"pack of 2^28 empty objects", [](const std::string& d) { packed_store(d, false); },
     [](vorl_store_t* s) {
       uint8_t* out = nullptr;
       size_t len = 0;
       EXPECT_EQ(vorl_store_get(s, 0, &out, &len), -2);
       EXPECT_STREQ(vorl_store_last_error(), "object 0: store: file longer than its line allows");
       EXPECT_EQ(vorl_store_verify(s), 3);
     },
     3, 1000},
    {"pack of 2^28 empty objects, its line edited", [](const std::string& d) { packed_store(d, true); },
     [](vorl_store_t* s) {
       uint8_t* out = nullptr;
       size_t len = 0;
       EXPECT_EQ(vorl_store_get(s, 1, &out, &len), -2);
       EXPECT_STREQ(vorl_store_last_error(), "object 1: store: pack holds more than its members' lines");
       EXPECT_EQ(vorl_store_verify(s), 3);
     },
     3, 1000},
    {"object of 4 GiB of zeros", [](const std::string& d) { chain_store(d, 64); }, refuses_chain, 2 * MIB, 1000},
    {"object of 1 GiB of zeros", [](const std::string& d) { chain_store(d, 16); }, refuses_chain, 2 * MIB, 1000},
    {"verify of valid objects", many_store,
     [](vorl_store_t* s) {
       EXPECT_EQ(vorl_store_verify(s), 1);
       EXPECT_STREQ(vorl_store_last_error(), ("verify: object " + std::to_string(MANY) + ": store: object length").c_str());
     },
     // The cache's bound and one object decoded beside it; every object is
     // decoded once.
     vorl_store::Store::CACHE_LIMIT + 2 * MIB, 6.0 * MANY},
};

// The directories are made here, and every row's calls run in one fresh
// process under the limit, each row's cost counted on its own.
TEST(StoreHostile, ReplacedFilesAreRefusedWithinTheirLines) {
  const std::string root = vorl::test::temp_dir();
  for (size_t i = 0; i < std::size(ROWS); ++i) {
    SCOPED_TRACE(ROWS[i].name);
    ROWS[i].make(root + "/" + std::to_string(i));
    if (HasFatalFailure()) return;
  }
  const int status = vorl::test::run_test("StoreHostileChild.DISABLED_Rows", {{DIR_VAR, root.c_str()}});
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  std::filesystem::remove_all(root);
}

TEST(StoreHostileChild, DISABLED_Rows) {
  const char* root = std::getenv(DIR_VAR);
  ASSERT_NE(root, nullptr);
#ifndef VORL_SANITIZE
  const rlimit limit{ADDRESS_SPACE, ADDRESS_SPACE};
  ASSERT_EQ(setrlimit(RLIMIT_AS, &limit), 0);
#endif
  for (size_t i = 0; i < std::size(ROWS); ++i) {
    const Row& row = ROWS[i];
    SCOPED_TRACE(row.name);
    vorl_store_t* s = vorl_store_open((std::string(root) + "/" + std::to_string(i)).c_str(), nullptr);
    ASSERT_NE(s, nullptr);
    const vorl::test::CostMeter meter;
    row.calls(s);
    const double cpu = meter.process_cpu_ms();
    const double peak = meter.peak_growth_mib();
    vorl_store_close(s);
    std::printf("%s: %.0f ms of processor time, peak grew %.1f MiB\n", row.name, cpu, peak);
#ifndef VORL_SANITIZE
    EXPECT_LT(cpu, row.cpu_ms);
    EXPECT_LT(peak, double(row.recorded) / double(MIB) + 64);
#endif
  }
}

// VmSize of this process, in bytes.
uint64_t address_space_now() {
  std::ifstream status("/proc/self/status");
  std::string word;
  while (status >> word)
    if (word == "VmSize:") {
      uint64_t kb = 0;
      status >> kb;
      return kb << 10;
    }
  return 0;
}

// Each worker reserves address space of its own (its stack and its
// allocator arena, up to 200 MiB at the peak): a get of an object restored
// on 8 workers, with room for about one, runs on the workers that start, the
// calling thread at the least, and gives the object.
TEST(StoreHostile, GetUnderAnAddressSpaceForOneWorker) {
  const std::string dir = vorl::test::temp_dir();
  vorl_store_t* s = vorl_store_open(dir.c_str(), nullptr);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(put(s, "gzip", gzip_object()), 0);
  vorl_store_close(s);
  const int status = vorl::test::run_test("StoreHostileChild.DISABLED_OneWorker", {{DIR_VAR, dir.c_str()}});
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  std::filesystem::remove_all(dir);
}

TEST(StoreHostileChild, DISABLED_OneWorker) {
  const char* dir = std::getenv(DIR_VAR);
  ASSERT_NE(dir, nullptr);
  vorl::test::ThreadsScope eight(8);
  vorl_store_t* s = vorl_store_open(dir, nullptr);
  ASSERT_NE(s, nullptr);
#ifndef VORL_SANITIZE
  const uint64_t room = address_space_now() + 64 * MIB;
  const rlimit limit{room, room};
  ASSERT_EQ(setrlimit(RLIMIT_AS, &limit), 0);
#endif
  EXPECT_EQ(vorl::test::store_get(s, 0), gzip_object());
  vorl_store_close(s);
}

}  // namespace
}  // namespace store_hostile_test
