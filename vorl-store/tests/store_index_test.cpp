// The index lines, reading an index back, and opening crafted store
// directories (torn tails, ids named only by member or deletion lines,
// links that point the wrong way, one handle per directory).
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <map>

#include "byte_token_blocks.h"
#include "lib/inner.h"
#include "util/capped_child.h"
#include "util/cost_meter.h"
#include "vorl-store/tests/store_fixtures.h"
#include "vorl-store/src/capi.h"
#include "vorl-store/src/index.h"
#include "vorl.h"
#include "x86_compress.h"

namespace store_index_test {
namespace {

using vorl::test::Bytes;
using vorl::test::store_line;
using vorl::test::store_message;
using vorl::test::store_read_text;
using vorl::test::store_write_text;
using vorl_store::Entry;
using vorl_store::read_index;

vorl::IoResult<vorl_store::Entries> index_of(const std::string& text) {
  return read_index({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

// Processor time bounds; sanitizer builds run many times slower.
#ifdef VORL_SANITIZE
constexpr double CHEAP_MS = 2000;
#else
constexpr double CHEAP_MS = 100;
#endif

void expect_lost(const Entry& e, uint32_t id) {
  EXPECT_EQ(e.id, id);
  EXPECT_EQ(e.name, "(lost: not flushed)") << id;
  EXPECT_TRUE(e.deleted) << id;
  EXPECT_FALSE(e.base) << id;
  EXPECT_EQ(e.depth, 0u) << id;
  EXPECT_EQ(e.length, 0u) << id;
  EXPECT_EQ(e.stored, 0u) << id;
  EXPECT_EQ(e.pack, std::make_pair(0xFFFFFFFFu, 0xFFFFFFFFu)) << id;
  EXPECT_EQ(e.head, id);
}

TEST(StoreIndex, LineForms) {
  Entry e;
  e.id = 17;
  e.base = 3;
  e.depth = 2;
  e.length = 300000;
  e.stored = 1234;
  e.head = 3;
  e.name = "model v2";
  EXPECT_EQ(vorl_store::line(e), "17\t3\t2\t300000\t1234\t-\t3\tmodel v2\n");
  Entry p;
  p.id = 9;
  p.length = 10;
  p.pack = std::make_pair(12u, 2u);
  p.head = 9;
  p.name = "";
  EXPECT_EQ(vorl_store::line(p), "9\t-\t0\t10\t0\t12:2\t9\t\n");
  EXPECT_EQ(vorl_store::deletion_line(42), "D\t42\n");
  EXPECT_EQ(vorl_store::key(0), "0");
  EXPECT_EQ(vorl_store::key(4294967294u), "4294967294");
  EXPECT_EQ(vorl_store::sidecar_key(17), "17.index");
  EXPECT_EQ(vorl_store::bad("x").message, "store: x");
  EXPECT_EQ(vorl_store::bad("x").kind, vorl::IoError::Kind::InvalidData);
}

TEST(StoreIndex, LostIdsAndLaterLines) {
  // Ids 0, 1 and 4: five entries, 2 and 3 lost.
  auto r = index_of(store_line(0, {}, 5, 5, "a") + store_line(1, {}, 6, 6, "b") + store_line(4, {}, 7, 7, "c") +
                    store_line(1, {}, 8, 9, "b2"));
  ASSERT_TRUE(r.ok()) << store_message(r);
  ASSERT_EQ(r->size(), 5u);
  for (uint32_t id : {2u, 3u}) {
    const Entry& e = (*r)[id];
    EXPECT_EQ(e.id, id);
    EXPECT_EQ(e.name, "(lost: not flushed)");
    EXPECT_TRUE(e.deleted);
    EXPECT_FALSE(e.base);
    EXPECT_EQ(e.length, 0u);
    EXPECT_EQ(e.stored, 0u);
    EXPECT_EQ(e.pack, std::make_pair(0xFFFFFFFFu, 0xFFFFFFFFu));
    EXPECT_EQ(e.head, id);
  }
  // The later of two lines wins.
  EXPECT_EQ((*r)[1].name, "b2");
  EXPECT_EQ((*r)[1].length, 8u);
  EXPECT_FALSE((*r)[4].deleted);
}

// The entries' own invariants stop the process with a fixed message in every
// build type (the release flags define no NDEBUG, and the checks do not
// depend on it).
TEST(StoreIndex, BrokenInvariantsStopTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto r = index_of(store_line(0, {}, 5, 5, "a") + store_line(2, {}, 6, 6, "b"));
  ASSERT_TRUE(r.ok()) << store_message(r);
  ASSERT_EQ(r->size(), 3u);
  EXPECT_DEATH((void)(*r)[3], "^libvorl: fatal: index: an entry past the end\n");
  Entry next = (*r)[0];
  next.id = 4;
  EXPECT_DEATH(r->push_back(next), "^libvorl: fatal: index: an entry out of order\n");
  next.id = 3;
  r->push_back(next);
  EXPECT_EQ(r->size(), 4u);
}

// Every id up to the largest one named is handed out, but an index costs
// memory and work by its lines: ids up to 4294967294, the largest there is,
// open at once and the ones between the lines read as lost.
TEST(StoreIndex, HugeIdsCostTheirLines) {
  struct Case {
    std::string text;
    uint64_t size;
    std::vector<uint32_t> held;
  };
  const Case cases[] = {
      // As the fuzzer found it: a base and head that no line holds, and a
      // name with tabs.
      {"666666660\t1\t1\t1002\t402\t-\t1\to\t-\tobject 7\n", 666666661, {666666660}},
      {"666666660\t-\t0\t1\t1\t-\t666666660\tx\n", 666666661, {666666660}},
      {"66666666\t1\t1\t1002\t402\t-\t1\to\n", 66666667, {66666666}},
      {store_line(0, {}, 1, 1, "a") + store_line(4294967294u, {}, 1, 1, "last") + store_line(0, {}, 2, 2, "a2"),
       4294967295, {0, 4294967294u}},
      {store_line(3, {}, 1, 0, "m", std::make_pair(4294967294u, 0u)), 4294967295, {3}},
      {"D\t4294967294\n", 4294967295, {}},
      {store_line(1, {}, 1, 1, "b") + "D\t3000000000\n" + "D\t1\n", 3000000001, {1}},
  };
  // Capped: an index read that made room for every id would take gigabytes.
  vorl::test::run_capped([&] {
    vorl::test::CostMeter meter;
    for (const Case& c : cases) {
      auto r = index_of(c.text);
      ASSERT_TRUE(r.ok()) << store_message(r);
      EXPECT_EQ(r->size(), c.size) << c.text;
      std::vector<uint32_t> held;
      for (const Entry& e : *r) held.push_back(e.id);
      EXPECT_EQ(held, c.held) << c.text;
      for (uint32_t id : held) EXPECT_EQ(r->find(id)->id, id);
      for (uint64_t id : {uint64_t(0), uint64_t(1), uint64_t(2), c.size / 2, c.size - 2, c.size - 1}) {
        if (std::find(held.begin(), held.end(), id) != held.end()) continue;
        expect_lost((*r)[uint32_t(id)], uint32_t(id));
        EXPECT_EQ(r->find(uint32_t(id)), nullptr);
      }
    }
    EXPECT_LT(meter.peak_growth_mib(), 64.0);
    EXPECT_LT(meter.cpu_ms(), CHEAP_MS);
  });

  auto r = index_of(cases[0].text);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)[666666660].name, "o\t-\tobject 7");
  EXPECT_EQ((*r)[666666660].head, 1u);
  EXPECT_EQ((*r)[666666660].base, 1u);
  EXPECT_FALSE((*r)[666666660].deleted);
  // The later line of id 0 counts; a deletion marks a held id.
  r = index_of(cases[3].text);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)[0].name, "a2");
  EXPECT_TRUE(index_of(cases[6].text)->find(1)->deleted);
  // Older lines over lost bases: the root of a chain is the lost id it
  // ends at.
  r = index_of("100000000\t50\t1\t1\t1\t-\tolder\n200000000\t100000000\t2\t1\t1\t-\tolder too\n");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)[100000000].head, 50u);
  EXPECT_EQ((*r)[200000000].head, 50u);
}

TEST(StoreIndex, HeadsAndFieldCounts) {
  // Seven-field lines take the root of their chain as head; an eight-field
  // line whose seventh field is no number is a seven-field line whose name
  // holds a tab.
  std::string text = "0\t-\t0\t10\t10\t-\tzero\n"
                     "1\t0\t1\t10\t10\t-\tone\n"
                     "2\t1\t2\t10\t10\t-\ttwo\n"
                     "3\t-\t0\t10\t10\t-\tx\ty\n"
                     "4\t2\t3\t10\t10\t-\t1\tfour\n"
                     "5\t4\t4\t10\t10\t-\tfive\n";
  auto r = index_of(text);
  ASSERT_TRUE(r.ok()) << store_message(r);
  EXPECT_EQ((*r)[0].head, 0u);
  EXPECT_EQ((*r)[2].head, 0u);
  EXPECT_EQ((*r)[2].base, 1u);
  EXPECT_EQ((*r)[3].name, "x\ty");
  EXPECT_EQ((*r)[3].head, 3u);
  EXPECT_EQ((*r)[4].head, 1u);  // written head kept
  EXPECT_EQ((*r)[5].head, 0u);  // the chain's root, not the base's head
}

TEST(StoreIndex, Deletions) {
  std::string ten;
  for (uint32_t i = 0; i < 10; ++i) ten += store_line(i, {}, 1, 1, "n" + std::to_string(i));
  auto plus = index_of(ten + "D\t+3\n");
  ASSERT_TRUE(plus.ok());
  EXPECT_TRUE((*plus)[3].deleted);
  EXPECT_FALSE((*plus)[2].deleted);
  // A deletion line past the entries hands its id out: 10 to 98 are lost.
  auto past = index_of(ten + "D\t99\n");
  ASSERT_TRUE(past.ok());
  ASSERT_EQ(past->size(), 100u);
  EXPECT_EQ((*past)[50].name, "(lost: not flushed)");
  EXPECT_TRUE((*past)[99].deleted);
  for (const char* bad : {"D\t\n", "D\t-1\n", "D\t+\n", "D\t1x\n", "D\t4294967296\n"})
    EXPECT_EQ(store_message(index_of(ten + bad)), "store: index deletion") << bad;
  EXPECT_EQ(store_message(index_of(ten + "D\t4294967295\n")), "store: index number");
}

TEST(StoreIndex, Numbers) {
  struct Case {
    std::string line;
    std::string expect;  // "ok" or the message
  };
  const Case cases[] = {
      {"+7\t-\t007\t1\t1\t-\t7\ta\n", "ok"},
      {"7\t+3\t1\t1\t1\t+2:+0\t7\ta\n", "ok"},
      {"0\t-\t18446744073709551615\t1\t1\t-\t0\ta\n", "ok"},
      {"0\t-\t18446744073709551616\t1\t1\t-\t0\ta\n", "store: index number"},
      {"++7\t-\t0\t1\t1\t-\t7\ta\n", "store: index number"},
      {"+\t-\t0\t1\t1\t-\t0\ta\n", "store: index number"},
      {"-1\t-\t0\t1\t1\t-\t0\ta\n", "store: index number"},
      {"\t-\t0\t1\t1\t-\t0\ta\n", "store: index number"},
      {"1\tx\t0\t1\t1\t-\t1\ta\n", "store: index number"},
      {"4294967296\t-\t0\t1\t1\t-\t0\ta\n", "store: index number"},
      {"4294967295\t-\t0\t1\t1\t-\t0\ta\n", "store: index number"},
      {"1\t-\t0\t1\t0\t4294967295:0\t1\ta\n", "store: index number"},
      {"1\t-\t0\t1\t0\t2:\t1\ta\n", "store: index number"},
      {"1\t-\t0\t1\t0\t2-0\t1\ta\n", "store: index pack"},
      {"0\t-\t0\t1\t1\n", "store: index line"},
      {"\n", "store: index line"},
      {"3\t3\t1\t1\t1\t-\t3\tself\n", "store: index line"},
      {"3\t5\t1\t1\t1\t-\t3\tabove\n", "store: index line"},
      {"3\t-\t0\t1\t1\t-\t4\thead above\n", "store: index line"},
      {"4294967294\t-\t0\t1\t1\t-\t0\thuge\n", "ok"},
  };
  for (const Case& c : cases) EXPECT_EQ(store_message(index_of(c.line)), c.expect) << c.line;
  auto cr = index_of("0\t-\t0\t1\t1\t-\t0\tname\r\n1\t-\t0\t1\t1\t-\t1\tname\r\r\n");
  ASSERT_TRUE(cr.ok());
  EXPECT_EQ((*cr)[0].name, "name");
  EXPECT_EQ((*cr)[1].name, "name\r");
  EXPECT_EQ(store_message(index_of("0\t-\t0\t1\t1\t-\t0\t\xff\n")), "store: index is not UTF-8");
}

TEST(StoreIndex, MemberLinesWithoutTheirPack) {
  // A flush cut short after the member lines: the pack's id stays handed out.
  auto r = index_of(store_line(0, {}, 300000, 900, "big") + store_line(1, {}, 10, 0, "s1", std::make_pair(3u, 0u)) +
                    store_line(2, {}, 10, 0, "s2", std::make_pair(3u, 1u)));
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 4u);
  EXPECT_EQ((*r)[3].name, "(lost: not flushed)");
  EXPECT_TRUE((*r)[3].deleted);
}

class StoreOpenTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = vorl::test::temp_dir(); }
  std::unique_ptr<vorl_store::Store> open() { return vorl::test::store_open_counted(dir_, nullptr); }
  std::string dir_;
};

TEST_F(StoreOpenTest, EmptyDirectory) {
  auto s = open();
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->entries.empty());
  EXPECT_EQ(vorl::test::store_file_size(dir_ + "/table"), 786448u);
  EXPECT_EQ(vorl::test::store_file_size(dir_ + "/index"), ~uint64_t(0));
  EXPECT_EQ(vorl::test::store_file_size(dir_ + "/table.tmp"), ~uint64_t(0));
  EXPECT_EQ(s->writer->next(), 0u);
}

TEST_F(StoreOpenTest, NamesAndNextId) {
  store_write_text(dir_ + "/index",
                   store_line(0, {}, 300000, 9, "pack of 2") + store_line(1, {}, 10, 0, "pack of 1", std::make_pair(4u, 0u)) +
                       store_line(2, {}, 10, 0, "a", std::make_pair(4u, 1u)) + store_line(3, {}, 10, 0, "a", std::make_pair(4u, 2u)) +
                       store_line(4, {}, 0, 77, "pack of 3") + "D\t3\n" + store_line(6, {}, 300000, 9, "late"));
  auto s = open();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->entries.size(), 7u);
  EXPECT_EQ(s->writer->next(), 7u);
  // Objects named like packs stay; the pack itself, deleted and lost ids do not.
  std::map<std::string, uint32_t> names(s->names.begin(), s->names.end());
  EXPECT_EQ(names, (std::map<std::string, uint32_t>{{"pack of 2", 0}, {"pack of 1", 1}, {"a", 2}, {"late", 6}}));
  // A store opened on ids 0 to 6 waits for none of them.
  EXPECT_TRUE(s->writer->wait_for(5).ok());
}

TEST_F(StoreOpenTest, TornTailInsideUtf8) {
  const std::string whole = store_line(0, {}, 3, 3, "caf\xc3\xa9");
  store_write_text(dir_ + "/index", whole + "1\t-\t0\t3\t3\t-\t1\tcaf\xc3");
  {
    auto s = open();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->entries.size(), 1u);
    EXPECT_EQ(s->entries[0].name, "caf\xc3\xa9");
  }
  EXPECT_EQ(store_read_text(dir_ + "/index"), whole);
  ASSERT_TRUE(vorl_store::Store::append_index(dir_, vorl_store::Entry{1, {}, 0, 1, 1, {}, 1, "next", false}).ok());
  auto s = open();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->entries.size(), 2u);
  EXPECT_EQ(s->entries[1].name, "next");
}

// An append that fails part way leaves no half line: the next append starts
// a line of its own and the store opens with both whole lines.
TEST_F(StoreOpenTest, FailedAppendLeavesNoHalfLine) {
  const std::string first = store_line(0, {}, 3, 3, "first");
  store_write_text(dir_ + "/index", first);
  ASSERT_TRUE(vorl::test::in_child([&] {
    // A file size limit 5 bytes past the index makes the next line's write
    // stop part way (EFBIG instead of the signal).
    signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    getrlimit(RLIMIT_FSIZE, &old);
    rlimit small = old;
    small.rlim_cur = first.size() + 5;
    setrlimit(RLIMIT_FSIZE, &small);
    EXPECT_FALSE(vorl_store::Store::append_index(dir_, vorl_store::Entry{1, {}, 0, 1, 1, {}, 1, "second", false}).ok());
    setrlimit(RLIMIT_FSIZE, &old);
    EXPECT_TRUE(vorl_store::Store::append_index(dir_, vorl_store::Entry{1, {}, 0, 1, 1, {}, 1, "third", false}).ok());
  }));
  auto s = open();
  ASSERT_TRUE(s);
  ASSERT_EQ(s->entries.size(), 2u);
  EXPECT_EQ(s->entries[1].name, "third");
}

TEST_F(StoreOpenTest, BrokenFilesFailTheOpen) {
  struct Case {
    std::string index;
    std::string table;  // empty: none
    std::string expect;
  };
  // A table whose header does not fit its file is replaced, not refused
  // (DamagedTableIsReplaced).
  const Case cases[] = {
      {store_line(0, {}, 1, 1, "a") + "2\t1\t1\t1\t1\t-\t2\tb\n" + "1\t1\t1\t1\t1\t-\t1\tc\n", "", "store: index line"},
      {"x\n", "", "store: index line"},
  };
  for (const Case& c : cases) {
    const std::string dir = vorl::test::temp_dir();
    if (!c.index.empty()) store_write_text(dir + "/index", c.index);
    if (!c.table.empty()) store_write_text(dir + "/table", c.table);
    auto s = vorl_store::Store::open_with(dir, std::make_unique<vorl::test::StoreTestBackend>(dir));
    EXPECT_EQ(store_message(s), c.expect) << c.index;
    if (!s.ok()) {
      EXPECT_EQ(s.error().kind, vorl::IoError::Kind::InvalidData);
    }
  }
}

// The table only guides the choice of bases: a damaged one (zeroed, cut
// short, a header that does not fit) is replaced by a new empty table at
// the open, every object still reads back, and puts go on, similar objects
// finding each other again.
TEST_F(StoreOpenTest, DamagedTableIsReplaced) {
  std::map<int64_t, Bytes> put;
  vorl_store_t* s = vorl_store_open(dir_.c_str(), nullptr);
  ASSERT_NE(s, nullptr);
  for (int i = 0; i < 4; ++i) {
    Bytes b = vorl::test::text_bytes(i < 3 ? 5000 : 400000, uint64_t(i) + 1);
    const int64_t id = vorl_store_put(s, ("o" + std::to_string(i)).c_str(), b.data(), b.size());
    ASSERT_GE(id, 0);
    put[id] = std::move(b);
  }
  ASSERT_EQ(vorl_store_flush(s), 0);
  vorl_store_close(s);
  const std::string table = dir_ + "/table";
  const Bytes whole = vorl::test::read_file(table);
  std::string huge_cap(16, '\0');
  huge_cap[7] = 0x40;  // 2^62 slots in a 16-byte file
  std::string not_pow2(16 + 12 * 3, '\0');
  not_pow2[0] = 3;
  const std::pair<const char*, std::string> damages[] = {
      {"zeroed", std::string(whole.size(), '\0')},
      {"cut to 4096 bytes", std::string(whole.begin(), whole.begin() + 4096)},
      {"one byte short", std::string(whole.begin(), whole.end() - 1)},
      {"2^62 slots", huge_cap},
      {"3 slots", not_pow2},
  };
  for (const auto& [what, file] : damages) {
    store_write_text(table, file);
    s = vorl_store_open(dir_.c_str(), nullptr);
    ASSERT_NE(s, nullptr) << what;
    EXPECT_EQ(vorl::test::store_file_size(table), 786448u) << what;
    for (const auto& [id, b] : put) {
      uint8_t* out = nullptr;
      size_t len = 0;
      ASSERT_EQ(vorl_store_get(s, uint32_t(id), &out, &len), 0) << what << " " << id;
      EXPECT_TRUE(Bytes(out, out + len) == b) << what << " " << id;
      vorl_free(out, len);
    }
    EXPECT_EQ(vorl_store_verify(s), 0) << what;
    vorl_store_close(s);
  }
  // The large object goes back into the new table at its next put.
  s = vorl_store_open(dir_.c_str(), nullptr);
  const Bytes& large = put.rbegin()->second;
  ASSERT_GE(vorl_store_put(s, "large again", large.data(), large.size()), 0);
  const int64_t third = vorl_store_put(s, "large a third time", large.data(), large.size());
  ASSERT_GE(third, 0);
  vorl_store_close(s);
  auto opened = open();
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->entries[uint32_t(third)].base) << "the copy finds the one before it";
}

// The store that the fuzzer's index makes: its open and every call cost by
// the few lines, while the calls see the ids as always. Lost ids read as
// deleted, the name of a deleted object goes back to the newest earlier one
// across half a billion lost ids, the next put takes the id after the
// largest one, and a reopen gives the same.
TEST_F(StoreOpenTest, HugeIdsOpenByTheirLines) {
  const Bytes zero = vorl::test::bytes_of("the bytes of object zero");
  Bytes stored;
  vorl::compress_into(zero, stored);
  mkdir((dir_ + "/objects").c_str(), 0777);
  store_write_text(dir_ + "/objects/0", std::string(stored.begin(), stored.end()));
  store_write_text(dir_ + "/index", store_line(0, {}, zero.size(), stored.size(), "zero") +
                                        store_line(500000000, {}, 7, 7, "zero") +
                                        "666666660\t1\t1\t1002\t402\t-\t1\to\t-\tobject 7\n");
  const Bytes small = vorl::test::bytes_of("small");
  vorl::test::run_capped([&] {
    vorl::test::CostMeter meter;
    double open_ms = 1e9;
    for (int k = 0; k < 3; ++k) {
      vorl::test::CostMeter once;
      vorl_store_t* h = vorl_store_open(dir_.c_str(), nullptr);
      open_ms = std::min(open_ms, once.cpu_ms());
      ASSERT_NE(h, nullptr);
      vorl_store_close(h);
    }
    EXPECT_LT(open_ms, CHEAP_MS);
    vorl_store_t* h = vorl_store_open(dir_.c_str(), nullptr);
    ASSERT_NE(h, nullptr);
    vorl_store::Store& s = *h->store;
    EXPECT_EQ(vorl_store_count(h), 666666661);
    EXPECT_EQ(s.writer->next(), 666666661u);
    EXPECT_EQ(s.entries.held(), 3u);
    EXPECT_EQ(*s.get(0), zero);
    for (uint32_t id : {1u, 2u, 499999999u, 500000001u, 666666659u}) {
      expect_lost(s.entries[id], id);
      EXPECT_EQ(store_message(s.get(id)), "store: object deleted") << id;
    }
    EXPECT_EQ(store_message(s.get(666666661)), "store: no such object");
    EXPECT_EQ(s.entries[666666660].head, 1u);
    EXPECT_EQ(vorl_store_id_of(h, "zero"), 500000000);
    uint64_t bytes = 0, stored_bytes = 0;
    ASSERT_EQ(vorl_store_stats(h, &bytes, &stored_bytes), 0);
    EXPECT_EQ(bytes, zero.size() + 7 + 1002);
    EXPECT_EQ(stored_bytes, stored.size() + 7 + 402);
    // Two live objects have no bytes in the backend.
    const auto [read, failures] = s.verify();
    EXPECT_EQ(read, 1u);
    ASSERT_EQ(failures.size(), 2u);
    EXPECT_EQ(failures[0].first, 500000000u);
    EXPECT_EQ(failures[1].first, 666666660u);
    EXPECT_EQ(vorl_store_compact(h), 0);
    EXPECT_EQ(*s.get(0), zero);
    EXPECT_EQ(vorl_store_delete(h, 500000000), 0);
    EXPECT_EQ(vorl_store_id_of(h, "zero"), 0);
    EXPECT_EQ(vorl_store_delete(h, 7), 0);  // lost: deleted already, no line
    EXPECT_EQ(vorl_store_rebase(h, 7), 0);
    EXPECT_LT(meter.peak_growth_mib(), 64.0);
    EXPECT_LT(meter.cpu_ms(), 3 * CHEAP_MS + 500);

    EXPECT_EQ(vorl_store_put(h, "new", small.data(), small.size()), 666666661);
    EXPECT_EQ(vorl_store_count(h), 666666662);
    vorl_store_close(h);  // the flush writes pack 666666662

    vorl::test::CostMeter again;
    h = vorl_store_open(dir_.c_str(), nullptr);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(vorl_store_count(h), 666666663);
    EXPECT_EQ(*h->store->get(666666661), small);
    EXPECT_TRUE(vorl_store::is_pack(h->store->entries[666666662]));
    EXPECT_EQ(h->store->entries[666666661].pack, std::make_pair(666666662u, 0u));
    EXPECT_EQ(store_message(h->store->get(500000000)), "store: object deleted");
    EXPECT_EQ(store_message(h->store->get(666666659)), "store: object deleted");
    EXPECT_EQ(vorl_store_id_of(h, "zero"), 0);
    EXPECT_EQ(vorl_store_id_of(h, "new"), 666666661);
    EXPECT_EQ(h->store->entries.held(), 5u);
    EXPECT_LT(again.peak_growth_mib(), 64.0);
    EXPECT_EQ(vorl_store_put(h, "newer", small.data(), small.size()), 666666663);
    vorl_store_close(h);
  });
}

// The largest id there is: the store opens with every id handed out, and a
// put finds none left.
TEST_F(StoreOpenTest, LargestIdLeavesNoIdToHandOut) {
  const std::string index = store_line(4294967294u, {}, 1, 1, "last");
  store_write_text(dir_ + "/index", index);
  vorl::test::run_capped([&] {
    vorl::test::CostMeter meter;
    for (int k = 0; k < 2; ++k) {
      vorl_store_t* h = vorl_store_open(dir_.c_str(), nullptr);
      ASSERT_NE(h, nullptr);
      EXPECT_EQ(vorl_store_count(h), 4294967295);
      for (uint32_t id : {0u, 2147483647u, 4294967293u}) {
        expect_lost(h->store->entries[id], id);
        EXPECT_EQ(store_message(h->store->get(id)), "store: object deleted");
      }
      EXPECT_FALSE(h->store->entries[4294967294u].deleted);
      EXPECT_EQ(vorl_store_id_of(h, "last"), 4294967294);
      const uint8_t byte = 1;
      EXPECT_EQ(vorl_store_put(h, "more", &byte, 1), -1);
      EXPECT_EQ(store_message(h->store->put_bytes("more", {1})), "store: no id left");
      EXPECT_EQ(vorl_store_count(h), 4294967295);
      vorl_store_close(h);
    }
    EXPECT_LT(meter.peak_growth_mib(), 64.0);
    EXPECT_LT(meter.cpu_ms(), 2 * CHEAP_MS);
  });
  EXPECT_EQ(store_read_text(dir_ + "/index"), index);
}

TEST_F(StoreOpenTest, OneHandlePerDirectory) {
  auto s = open();
  ASSERT_TRUE(s);
  auto second = vorl_store::Store::open_with(dir_, std::make_unique<vorl::test::StoreTestBackend>(dir_));
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message, "store: the store is open elsewhere");
  EXPECT_EQ(second.error().kind, vorl::IoError::Kind::Other);
  EXPECT_EQ(vorl::test::run_child("StoreOpenChild", {{"VORL_STORE_TEST_DIR", dir_.c_str()}}),
            "store: the store is open elsewhere");
  s.reset();
  EXPECT_EQ(vorl::test::run_child("StoreOpenChild", {{"VORL_STORE_TEST_DIR", dir_.c_str()}}), "ok");
}

TEST(StoreOpenChild, DISABLED_StoreOpenChild) {
  const char* dir = std::getenv("VORL_STORE_TEST_DIR");
  ASSERT_NE(dir, nullptr);
  auto s = vorl_store::Store::open_with(dir, std::make_unique<vorl::test::StoreTestBackend>(dir));
  vorl::test::child_write(store_message(s));
}

}  // namespace
}  // namespace store_index_test
