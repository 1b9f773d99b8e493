// Torch archive storage widths: the pickle interpreter opcode by opcode,
// the entry rules, archives written by torch itself (pickle protocols 2 and
// 4) against the element sizes torch reports, and mutated pickles.
#include "torchzip.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "util/capped_child.h"
#include "util/testutil.h"
#include "util/zip_entries.h"

namespace vorl::torchzip::torchzip_test {
namespace {

using test::Bytes;
using namespace std::string_literals;

// The returned span only borrows the string's bytes, so the string must outlive its use. A
// temporary is fine inside a single call, since it lives until the end of the full expression.
std::span<const uint8_t> as_span(const std::string& s) {
  return std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// Pickle pieces, protocol 2 style.
std::string pickle_str(const std::string& s) {
  // BINUNICODE: the opcode X, then a 32-bit length, lowest byte first, then the text. The cast to
  // char keeps the low byte of each shifted value, so a 7-character string gets 07 00 00 00.
  std::string out = "X";
  for (int i = 0; i < 4; i++) out += char(s.size() >> (8 * i));
  return out + s;
}
// GLOBAL: both names are plain text, each ended by its own line feed, which is how the reader
// finds where they stop.
std::string pickle_global(const std::string& module, const std::string& name) { return "c" + module + "\n" + name + "\n"; }
// A persistent id ('storage', class, key, 'cpu', 16) and BINPERSID.
std::string pickle_persid(const std::string& tag, const std::string& cls, const std::string& key) {
  // The mark "(" opens the tuple that "t" closes, and K with byte 0x10 pushes the number 16. The
  // class goes in as raw opcodes, not as text, so a case can pass "N" to put None where a class
  // belongs.
  return "(" + pickle_str(tag) + cls + pickle_str(key) + pickle_str("cpu") + "K\x10" + "tQ";
}
// PROTO 2 in front and STOP behind. Cases about a missing stop, a cut-off argument or another
// protocol spell out their bytes instead.
std::string pickled(const std::string& body) { return "\x80\x02" + body + "."; }

TEST(Torchzip, WidthOf) {
  // The match is exact, module prefix and letter case included. A name outside the table gives 1,
  // not an error.
  const std::pair<const char*, uint32_t> cases[] = {
      {"torch.HalfStorage", 2},   {"torch.BFloat16Storage", 2}, {"torch.ShortStorage", 2},
      {"torch.IntStorage", 4},    {"torch.FloatStorage", 4},    {"torch.LongStorage", 8},
      {"torch.DoubleStorage", 8}, {"torch.ByteStorage", 1},     {"torch.BoolStorage", 1},
      {"torch.ComplexFloatStorage", 1}, {"torch.UntypedStorage", 1}, {"torch.floatstorage", 1},
      {"FloatStorage", 1},
  };
  for (const auto& [name, w] : cases) EXPECT_EQ(width_of(as_span(name)), w) << name;
}

TEST(Torchzip, Interpreter) {
  const std::string fl = pickle_global("torch", "FloatStorage");
  const std::string half = pickle_global("torch", "HalfStorage");
  // The value -1 means the whole pickle is refused, while 0 means it is accepted with an empty
  // map. The key and width are compared only when keys is above 0.
  struct Case {
    const char* what;
    std::string pickle;
    int keys;  // -1: absent
    const char* key = "";
    uint32_t width = 0;
  };
  // The innermost "t" closes an empty tuple and each further one wraps the result once more, so
  // 1000 pairs nest 1000 deep. That is the deepest nesting accepted; the next string goes one
  // level past it.
  const std::string deep_ok = std::string(1000, '(') + std::string(1000, 't');
  const std::string deep_bad = std::string(1001, '(') + std::string(1001, 't');
  // (None,) memoised at 0, then 60 times: a pair of it memoised at 0.
  std::string doubled = "N\x85q\0"s;
  // Each round fetches the memoised value twice, pairs it and stores the pair back at 0. After 60
  // rounds the value stands for 2^60 leaves in a few hundred bytes, so an interpreter that copied
  // or walked it in full would never finish. The s suffix keeps the zero bytes, which would
  // otherwise end the literal.
  for (int i = 0; i < 60; i++) doubled += "h\0h\0\x86q\0"s;
  // Literals are split where a hex digit follows an escape: "\x02" "e" in one piece would read as
  // the single escape \x02e. In "memo fetch" the tag is stored at index 0xffffffff, leaving one
  // entry in the memo, so MEMOIZE (0x94) puts the class at index 1, where "h\x01" finds it.
  const Case cases[] = {
      {"one storage", pickled(pickle_persid("storage", fl, "0")), 1, "0", 4},
      {"later id replaces", pickled(pickle_persid("storage", fl, "0") + pickle_persid("storage", half, "0")), 1, "0", 2},
      {"capital tag", pickled(pickle_persid("Storage", fl, "0")), 0},
      {"class through Other", pickled(pickle_persid("storage", "N", "0")), 0},
      {"key not a string", pickled("(" + pickle_str("storage") + fl + "K\0"s + "tQ"), 0},
      {"two-value id", pickled("(" + pickle_str("storage") + fl + "tQ"), 0},
      {"stack global", pickled("(" + pickle_str("storage") + pickle_str("torch") + pickle_str("LongStorage") + "\x93" +
                                 pickle_str("k") + "tQ"),
       1, "k", 8},
      {"stack global of Other", pickled("(" + pickle_str("storage") + "N" + pickle_str("LongStorage") + "\x93" +
                                          pickle_str("k") + "tQ"),
       0},
      {"stack global short", pickled(pickle_str("x") + "\x93"), -1},
      {"memo round trip", pickled("(" + pickle_str("storage") + "q\x01" + fl + "q\x02" + pickle_str("7") + "tq\x03" +
                                    "0"),
       -1},  // POP (0x30) is not accepted
      {"memo fetch", pickled(pickle_str("storage") + "r\xff\xff\xff\xff" + fl + "\x94" + "(" + "j\xff\xff\xff\xff" +
                               "h\x01" + pickle_str("9") + "tQ"),
       1, "9", 4},
      {"binget of nothing", pickled("h\x05"), 0},
      {"appends without mark", pickled("]e"), -1},
      {"appends after mark", pickled("](K\x01K\x02" "e"), 0},
      {"tuple without mark", pickled("Nt"), -1},
      {"tuple1 of nothing", pickled("\x85"), -1},
      {"tuple3 short", pickled("NN\x87"), -1},
      {"no stop", "\x80\x02N", -1},
      {"truncated binunicode", "\x80\x02X\x05\0\0\0ab"s, -1},
      {"global without line feed", "\x80\x02" "ctorch\nFloat", -1},
      {"text opcode", pickled("I1\n"), -1},
      {"frame and proto", "\x80\x04\x95\x01\0\0\0\0\0\0\0N."s, 0},
      {"frame truncated", "\x80\x04\x95\x01\0"s, -1},
      {"other scalars", pickled("B\x01\0\0\0xC\x01y\x8a\x01\x05G"s + std::string(8, '\0') +
                                  "J\0\0\0\0M\0\0\x88\x89)}]RbsaN"s),
       0},
      {"tuples 1000 deep", pickled(deep_ok), 0},
      {"tuples 1001 deep", pickled(deep_bad), -1},
      {"doubled 60 times", pickled(doubled), 0},
  };
  for (const Case& c : cases) {
    const auto map = storage_widths(as_span(c.pickle));
    // A refused pickle leaves no map to look into, so the case ends here.
    if (c.keys < 0) {
      EXPECT_FALSE(map) << c.what;
      continue;
    }
    ASSERT_TRUE(map) << c.what;
    EXPECT_EQ(int(map->size()), c.keys) << c.what;
    if (c.keys > 0) {
      // The key is asserted first because at() throws when it is absent.
      ASSERT_TRUE(map->count(c.key)) << c.what;
      EXPECT_EQ(map->at(c.key), c.width) << c.what;
    }
  }
}

// An archive image: the pickle's bytes at offset 0, entries pointing anywhere.
struct ListedEntry {
  // Owns its name, so a list can be written with literals. The range is half open, counted from
  // the start of the archive; method 0 is stored and 8 is deflated.
  std::string name;
  uint64_t start, end;
  uint16_t method;
};

std::optional<std::vector<uint32_t>> archive_widths(const std::string& archive, const std::vector<ListedEntry>& list) {
  std::vector<Entry> entries;
  // The loop takes a reference because as_span points into the name: a view of a per-iteration
  // copy would dangle by the time entry_widths runs.
  for (const ListedEntry& e : list) entries.push_back(Entry{as_span(e.name), e.start, e.end, e.method});
  return entry_widths(as_span(archive), entries);
}

TEST(Torchzip, EntryRules) {
  const std::string pkl = pickled(pickle_persid("storage", pickle_global("torch", "FloatStorage"), "0") +
                                    pickle_persid("storage", pickle_global("torch", "ByteStorage"), "1") +
                                    pickle_persid("storage", pickle_global("torch", "DoubleStorage"), "2"));
  // The filler gives the data entries below a range inside the archive. Their widths follow from
  // name, length and method, so it does not matter what bytes they cover or that they overlap one
  // another.
  const std::string archive = pkl + std::string(4096, 'x');
  const uint64_t p = pkl.size();
  // The pickle at the top level and under one directory are found, under two not.
  for (const char* name : {"data.pkl", "arch/data.pkl"})
    EXPECT_TRUE(archive_widths(archive, {{name, 0, p, 0}})) << name;
  EXPECT_FALSE(archive_widths(archive, {{"a/b/data.pkl", 0, p, 0}}));
  EXPECT_FALSE(archive_widths(archive, {{"arch/data.pkl", 0, p, 8}}));  // deflated only
  // A deflated pickle entry is passed over and does not end the search: the stored one after it is
  // used.
  EXPECT_TRUE(archive_widths(archive, {{"arch/data.pkl", 0, p, 8}, {"arch/data.pkl", 0, p, 0}}));
  // An end one byte past the archive is refused, and so is the next case, whose end lies before
  // its start.
  EXPECT_FALSE(archive_widths(archive, {{"data.pkl", 0, archive.size() + 1, 0}}));
  EXPECT_FALSE(archive_widths(archive, {{"data.pkl", 5, 4, 0}}));

  const auto w = archive_widths(archive, {
                                        {"arch/data.pkl", 0, p, 0},
                                        {"arch/data/0", 100, 164, 0},   // 64 bytes of floats: 4
                                        {"arch/data/0", 100, 160, 0},   // 60: not above 63
                                        {"arch/data/0", 100, 166, 0},   // 66: not a multiple of 4
                                        {"arch/data/0", 100, 164, 8},   // deflated
                                        {"arch/data/1", 100, 228, 0},   // byte storage
                                        {"arch/data/2", 100, 228, 0},   // 128 bytes of doubles: 8
                                        {"arch/data/3", 100, 228, 0},   // no such key
                                        {"data/0", 100, 164, 0},        // top level
                                        {"x/y/data/0", 100, 164, 0},
                                        {"arch/data0", 100, 164, 0},
                                    });
  ASSERT_TRUE(w);
  // One width per entry, in list order, with 0 for an entry left as it is. The byte storage has
  // width 1 in the pickle but also comes out as 0.
  EXPECT_EQ(*w, (std::vector<uint32_t>{0, 4, 0, 0, 0, 0, 8, 0, 0, 0, 0}));
}

// Archives written by torch.save (tests/data/torch/make.py); each .truth file
// lists the element size torch gives every storage key.
TEST(Torchzip, TorchArchives) {
  for (const char* name : {"weights_p2", "weights_p4"}) {
    const std::string dir = std::string(VORL_TEST_DATA) + "/torch/";
    const Bytes archive = test::read_file(dir + name + ".pt");
    ASSERT_FALSE(archive.empty()) << name;
    std::map<std::string, uint32_t> truth;
    std::ifstream in(dir + name + ".truth");
    std::string key;
    uint32_t size;
    while (in >> key >> size) truth[key] = size;
    // The stream is not checked for being open, so this count is what catches a missing or
    // shortened truth file.
    ASSERT_EQ(truth.size(), 12u) << name;

    const auto zip = test::zip_entries(archive);
    ASSERT_FALSE(zip.empty());
    std::vector<Entry> entries;
    for (const auto& e : zip) entries.push_back(Entry{e.name, e.start, e.end, e.method});
    const auto widths = entry_widths(archive, entries);
    ASSERT_TRUE(widths) << name;
    int regrouped = 0;
    for (size_t i = 0; i < zip.size(); i++) {
      const std::string n(zip[i].name.begin(), zip[i].name.end());
      const size_t at = n.find("/data/");
      uint32_t want = 0;
      if (at != std::string::npos) {
        // "/data/" is 6 characters long, so the key starts at at + 6: in "a/data/10" the match is
        // at 1 and the key is "10". A key that the truth file lacks throws and fails the test.
        const uint32_t elem = truth.at(n.substr(at + 6));
        const uint64_t bytes = zip[i].end - zip[i].start;
        // The entry rule worked out again from torch's own sizes: 66 bytes of 2-byte elements give
        // 2, while 60 bytes of floats divide evenly but are not above 63.
        if (elem >= 2 && bytes % elem == 0 && bytes > 63) want = elem;
      }
      EXPECT_EQ((*widths)[i], want) << name << " " << n;
      regrouped += want != 0;
    }
    // f32, f16, bf16, f64, i64, i32, i16 (66 bytes) and the shared storage;
    // the 60-byte float storage and the byte-sized ones stay as they are.
    EXPECT_EQ(regrouped, 8) << name;

    const auto pkl = std::find_if(zip.begin(), zip.end(), [](const test::ZipEntry& e) {
      return std::string(e.name.begin(), e.name.end()).ends_with("/data.pkl");
    });
    ASSERT_NE(pkl, zip.end());
    // The range is read directly as pickle bytes, which holds only for a stored entry.
    const std::span<const uint8_t> pickle(archive.data() + pkl->start, pkl->end - pkl->start);
    const auto map = storage_widths(pickle);
    ASSERT_TRUE(map);
    // The map also holds the byte-sized storages, so its size matches the full key count and not
    // the 8 regrouped entries.
    EXPECT_EQ(map->size(), truth.size());

    // Mutated pickles: never a crash, never a width outside the table.
#ifdef VORL_SANITIZE
    const int rounds = 1000;
#else
    const int rounds = 3000;
#endif
    const Bytes base(pickle.begin(), pickle.end());
    test::run_capped([&] {
      uint64_t x = 99;
      for (int r = 0; r < rounds; r++) {
        const Bytes m = test::mutate(base, r, x);
        const auto got = storage_widths(m);
        // Refusing a damaged pickle is a valid outcome; only accepted ones have widths to check.
        if (!got) continue;
        // A damaged class name may still parse and then gets 1, so 1 is allowed here but 0 is not.
        // A failing ASSERT leaves only this lambda, not the test body.
        for (const auto& [k, w] : *got) ASSERT_TRUE(w == 1 || w == 2 || w == 4 || w == 8);
      }
    });
  }
}

}  // namespace
}  // namespace vorl::torchzip::torchzip_test
