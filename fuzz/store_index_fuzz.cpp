// The object store's index reader, fingerprint table open, and reads of a
// store directory whose files another writer replaced. Input byte 0
// chooses: even, the rest is an index text; odd below 0x80, the rest is a
// table file opened from a temporary directory, looked up and added to; odd
// from 0x80, a small store (an object alone, a delta on it, a pack of two)
// has one file replaced as the rest describes (directory_case), and every
// object is read, verified and rebased: a read that succeeds gives the
// length the object's line records, and a replaced file costs no more than
// those lengths (the fuzzer's memory and time limits).
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include <filesystem>

#include "fuzz_common.h"
#include "lib/max.h"
#include "magic.h"
#include "record/varint.h"
#include "vorl-store/src/index.h"
#include "vorl-store/src/local_backend.h"
#include "vorl-store/src/store.h"
#include "vorl-store/src/table.h"
#include "x86_compress.h"

using vorl::fuzz::check;

namespace {

// The temporary directory of this process, removed at exit. Kept in a
// buffer that outlives every destructor, since the exit handler reads it.
char g_store_dir[] = "/tmp/vorl-store-fuzz-XXXXXX";

const char* store_dir() {
  static const bool made = [] {
    if (!::mkdtemp(g_store_dir)) vorl::fuzz::fail("store: no temporary directory");
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(g_store_dir, ec);
    });
    return true;
  }();
  (void)made;
  return g_store_dir;
}

using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

// The template store, made once: 0 is 300 KiB of text stored alone, 1 an
// edit of it (a delta on 0 when the put finds it pays), 2 and 3 small
// objects in pack 4.
const std::string& template_store() {
  static const std::string dir = [] {
    const std::string d = std::string(store_dir()) + "/template";
    fs::remove_all(d);
    fs::create_directories(d + "/objects");
    auto s = vorl_store::Store::open_with(d, std::make_unique<vorl_store::LocalBackend>(d + "/objects"));
    if (!s.ok()) vorl::fuzz::fail("store: template does not open");
    Bytes text;
    for (uint32_t i = 0; text.size() < 300 * 1024; ++i) {
      const std::string line = "line " + std::to_string(i * 7919 % 100003) + " of the template store\n";
      text.insert(text.end(), line.begin(), line.end());
    }
    Bytes edit = text;
    for (size_t i = 0; i < edit.size(); i += 40009) edit[i] = '#';
    Bytes small_a(100, 'a'), small_b = {'b', 'c'};
    for (Bytes* b : {&text, &edit, &small_a, &small_b}) {
      if (!(*s)->put_bytes("o", *b).ok()) vorl::fuzz::fail("store: template put");
    }
    if (!(*s)->flush().ok()) vorl::fuzz::fail("store: template flush");
    s->reset();
    return d;
  }();
  return dir;
}

// A stream of `n` MiB of zeros: the max level's stream of 1 MiB of zeros,
// repeated, as the parallel compressors join their chunks' streams.
Bytes zeros_stream(uint32_t n) {
  static const Bytes unit = [] {
    Bytes out;
    vorl::compress_into_max(Bytes(size_t(1) << 20, 0), out);
    return out;
  }();
  Bytes out;
  out.reserve(unit.size() * n);
  for (uint32_t i = 0; i < n; ++i) out.insert(out.end(), unit.begin(), unit.end());
  return out;
}

// A pack of n empty objects, as the pack writer lays it out.
Bytes empty_pack(uint32_t n) {
  Bytes lengths;
  vorl::compress_into_max(Bytes(n, 0), lengths);
  Bytes out;
  vorl::put_magic(out, vorl::Magic::PACK);
  vorl::record::put_varint(out, n);
  vorl::record::put_varint(out, uint32_t(lengths.size()));
  out.insert(out.end(), lengths.begin(), lengths.end());
  vorl::compress_into_max_long({}, out);
  return out;
}

// rest[0]: the file replaced (0 the object alone, 1 the delta, 2 the
// pack); rest[1]: its new bytes: 0 a stream of rest[2..3] MiB of zeros, 1 a
// pack of rest[2..4] (below 2^20) empty objects, 2 the bytes after it
// compressed at the default level, 3 the bytes after it as they are.
void directory_case(std::span<const uint8_t> rest) {
  if (rest.size() < 2) return;
  static const char* const FILES[3] = {"0", "1", "4"};
  const std::string file = FILES[rest[0] % 3];
  const std::span<const uint8_t> more = rest.subspan(2);
  auto number = [&](size_t n) {
    uint32_t v = 0;
    for (size_t i = 0; i < n && i < more.size(); ++i) v |= uint32_t(more[i]) << (8 * i);
    return v;
  };
  Bytes replaced;
  switch (rest[1] % 4) {
    case 0:
      replaced = zeros_stream(number(2));
      break;
    case 1:
      replaced = empty_pack(number(3) & 0xFFFFF);
      break;
    case 2:
      vorl::compress_into(more, replaced);
      break;
    default:
      replaced.assign(more.begin(), more.end());
  }
  const std::string dir = std::string(store_dir()) + "/case";
  fs::remove_all(dir);
  fs::copy(template_store(), dir, fs::copy_options::recursive);
  {
    std::ofstream f(dir + "/objects/" + file, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(replaced.data()), std::streamsize(replaced.size()));
  }
  auto s = vorl_store::Store::open_with(dir, std::make_unique<vorl_store::LocalBackend>(dir + "/objects"));
  check(s.ok(), "store: a replaced object file stops the open");
  vorl_store::Store& store = **s;
  for (uint32_t id = 0; id < 4; ++id) {
    auto got = store.get(id);
    if (got.ok()) check(got->size() == store.entries[id].length, "store: a read past its line's length");
  }
  const auto [read, failures] = store.verify();
  check(read + failures.size() == 4, "store: verify does not read every object");
  (void)store.rebase(1);
  (void)store.compact();
  s->reset();
  fs::remove_all(dir);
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
  if (data[0] & 0x80) {
    directory_case(rest);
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
