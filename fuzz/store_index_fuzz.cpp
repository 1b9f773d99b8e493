// The object store's index reader and fingerprint table open. Input byte 0
// chooses: even, the rest is an index text; odd, the rest is a table file
// opened from a temporary directory, looked up and added to.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "fuzz_common.h"
#include "vorl-store/src/index.h"
#include "vorl-store/src/table.h"

using vorl::fuzz::check;

namespace {

// The temporary directory of this process, removed at exit. Kept in a
// buffer that outlives every destructor, since the exit handler reads it.
char g_store_dir[] = "/tmp/vorl-store-fuzz-XXXXXX";

const char* store_dir() {
  static const bool made = [] {
    if (!::mkdtemp(g_store_dir)) vorl::fuzz::fail("store: no temporary directory");
    std::atexit([] {
      const std::string dir = g_store_dir;
      ::unlink((dir + "/table").c_str());
      ::unlink((dir + "/table.tmp").c_str());
      ::rmdir(dir.c_str());
    });
    return true;
  }();
  (void)made;
  return g_store_dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::span<const uint8_t> rest(data + 1, size - 1);
  if ((data[0] & 1) == 0) {
    if (auto entries = vorl_store::read_index(rest)) {
      // Held entries sit in id order below the count, each where its id
      // finds it; an id between them reads as lost.
      uint64_t next = 0;
      for (const vorl_store::Entry& e : *entries) {
        check(e.id >= next && e.id < entries->size(), "store: held ids out of order");
        check(entries->find(e.id) == &e, "store: a held id is not found");
        if (e.id > next) check((*entries)[e.id - 1].deleted, "store: an id between entries is not lost");
        next = uint64_t(e.id) + 1;
      }
      if (next < entries->size()) {
        const uint32_t last = uint32_t(entries->size() - 1);
        check((*entries)[last].id == last && (*entries)[last].deleted, "store: the last id is not lost");
      }
    }
    return 0;
  }
  const std::string path = std::string(store_dir()) + "/table";
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(rest.data()), std::streamsize(rest.size()));
  }
  auto t = vorl_store::Table::open(path);
  if (!t) return 0;
  check(t->count() <= t->capacity(), "store: more occupied slots than slots");
  uint64_t key = 0;
  for (size_t i = 0; i + 8 <= rest.size() && i < 256; i += 37) {
    std::memcpy(&key, rest.data() + i, 8);
    (void)t->lookup(key);
  }
  for (uint32_t i = 0; i < 4; ++i) (void)t->insert(key + i, i);
  return 0;
}
