// The fingerprint table file: its new layout, the eight-ids-per-key rule,
// growth, dropping ids, and damaged files (stale counts, full tables, bad
// headers, which give a new table).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>

#include "vorl-store/tests/store_fixtures.h"
#include "vorl-store/src/table.h"

namespace store_table_test {
namespace {

using vorl_store::Table;

uint64_t table_u64_at(const std::string& path, size_t at) {
  vorl::test::Bytes b = vorl::test::read_file(path);
  uint64_t v = 0;
  if (b.size() >= at + 8) std::memcpy(&v, b.data() + at, 8);
  return v;
}

TEST(StoreTable, NewFile) {
  const std::string path = vorl::test::temp_dir() + "/table";
  auto t = Table::open(path);
  ASSERT_TRUE(t.ok()) << t.error().message;
  EXPECT_EQ(t->capacity(), 65536u);
  EXPECT_EQ(t->count(), 0u);
  vorl::test::Bytes b = vorl::test::read_file(path);
  ASSERT_EQ(b.size(), 786448u);
  EXPECT_EQ(table_u64_at(path, 0), 65536u);
  EXPECT_EQ(table_u64_at(path, 8), 0u);
  // Every slot: key 0, id 0xFFFFFFFF.
  for (size_t i = 0; i < 65536; i += 4099) {
    const uint8_t* s = b.data() + 16 + i * 12;
    EXPECT_EQ(std::memcmp(s, "\0\0\0\0\0\0\0\0\xff\xff\xff\xff", 12), 0) << i;
  }
  EXPECT_TRUE(t->lookup(12345).empty());
}

TEST(StoreTable, NinthIdReplacesTheSmallest) {
  const std::string path = vorl::test::temp_dir() + "/table";
  auto t = Table::open(path);
  ASSERT_TRUE(t.ok());
  const uint64_t k = 0x1234567812345678ull;
  ASSERT_TRUE(t->insert(99, 1).ok());  // another key in the first probe slot's run
  for (uint32_t id : {30u, 10u, 40u, 10u, 50u, 90u, 20u, 60u}) ASSERT_TRUE(t->insert(k, id).ok());
  EXPECT_EQ(t->count(), 9u);
  EXPECT_EQ(t->lookup(k), (std::vector<uint32_t>{30, 10, 40, 10, 50, 90, 20, 60}));
  ASSERT_TRUE(t->insert(k, 70).ok());
  EXPECT_EQ(t->count(), 9u);
  // The first of the two 10s gave way.
  EXPECT_EQ(t->lookup(k), (std::vector<uint32_t>{30, 70, 40, 10, 50, 90, 20, 60}));
  ASSERT_TRUE(t->insert(k, 5).ok());
  EXPECT_EQ(t->lookup(k), (std::vector<uint32_t>{30, 70, 40, 5, 50, 90, 20, 60}));
  EXPECT_EQ(t->lookup(99), (std::vector<uint32_t>{1}));
}

TEST(StoreTable, GrowsAtHalfFull) {
  const std::string dir = vorl::test::temp_dir();
  const std::string path = dir + "/table";
  auto t = Table::open(path);
  ASSERT_TRUE(t.ok());
  auto key_of = [](uint64_t i) { return i * 0x9E3779B97F4A7C15ull; };
  for (uint64_t i = 0; i < 32768; ++i) ASSERT_TRUE(t->insert(key_of(i), uint32_t(i)).ok());
  EXPECT_EQ(t->capacity(), 65536u);
  EXPECT_EQ(t->count(), 32768u);
  ASSERT_TRUE(t->insert(key_of(32768), 32768).ok());
  EXPECT_EQ(t->capacity(), 131072u);
  EXPECT_EQ(t->count(), 32769u);
  EXPECT_EQ(vorl::test::store_file_size(path), 131072u * 12 + 16);
  EXPECT_EQ(vorl::test::store_file_size(dir + "/table.tmp"), ~uint64_t(0));
  EXPECT_EQ(table_u64_at(path, 8), 32768u);  // written by the growth's sync
  for (uint64_t i = 0; i <= 32768; i += 977) EXPECT_EQ(t->lookup(key_of(i)), (std::vector<uint32_t>{uint32_t(i)}));
  // Counts live in the header only after a sync; a reopen counts the slots.
  auto again = Table::open(path);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->count(), 32769u);
  t->sync();
  EXPECT_EQ(table_u64_at(path, 8), 32769u);
}

TEST(StoreTable, FullTableWithStaleCount) {
  // Eight slots, all taken, header count 0: a crash before any sync.
  const std::string path = vorl::test::temp_dir() + "/table";
  std::string file(16 + 8 * 12, '\0');
  file[0] = 8;
  for (uint32_t i = 0; i < 8; ++i) {
    uint64_t key = i;
    std::memcpy(&file[16 + i * 12], &key, 8);
    std::memcpy(&file[16 + i * 12 + 8], &i, 4);
  }
  vorl::test::store_write_text(path, file);
  auto t = Table::open(path);
  ASSERT_TRUE(t.ok()) << t.error().message;
  EXPECT_EQ(t->count(), 8u);
  EXPECT_TRUE(t->lookup(100).empty());  // stops after 8 slots
  EXPECT_EQ(t->lookup(3), (std::vector<uint32_t>{3}));
  ASSERT_TRUE(t->insert(100, 8).ok());
  EXPECT_EQ(t->capacity(), 16u);  // grown on the recounted count
  EXPECT_EQ(t->lookup(100), (std::vector<uint32_t>{8}));
  for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(t->lookup(i), (std::vector<uint32_t>{i}));
}

// A header that does not fit its file makes a new empty table, as a missing
// file does: zeroed, cut short, a capacity of 2^62 in 16 bytes, a capacity
// that is not a power of two.
TEST(StoreTable, DamagedHeaderGivesANewTable) {
  std::string zeroed(786448, '\0');
  std::string whole(786448, '\0');
  whole[2] = 1;  // 65536 slots, all id 0
  std::string huge_cap(16, '\0');
  huge_cap[7] = 0x40;
  std::string not_pow2(16 + 12 * 3, '\0');
  not_pow2[0] = 3;
  const std::pair<const char*, std::string> cases[] = {
      {"zeroed", zeroed},          {"cut to 100 bytes", whole.substr(0, 100)},
      {"one byte short", whole.substr(0, 786447)}, {"2^62 slots", huge_cap},
      {"3 slots", not_pow2},
  };
  for (const auto& [what, file] : cases) {
    const std::string dir = vorl::test::temp_dir();
    const std::string path = dir + "/table";
    vorl::test::store_write_text(path, file);
    auto t = Table::open(path);
    ASSERT_TRUE(t.ok()) << what << ": " << t.error().message;
    EXPECT_EQ(t->capacity(), 65536u) << what;
    EXPECT_EQ(t->count(), 0u) << what;
    EXPECT_EQ(vorl::test::store_file_size(path), 786448u) << what;
    EXPECT_EQ(vorl::test::store_file_size(dir + "/table.tmp"), ~uint64_t(0)) << what;
    EXPECT_EQ(table_u64_at(path, 0), 65536u) << what;
    EXPECT_TRUE(t->lookup(0).empty()) << what;
  }
}

// Dropping ids from runs of colliding keys, some wrapping from the last slot
// to the first: every other (key, id) is still found, none dropped is, and
// the count follows. Checked against a plain map over many random tables.
TEST(StoreTable, DroppedIdsLeaveEveryOtherKeyFindable) {
  std::mt19937_64 rng(7);
  const std::string path = vorl::test::temp_dir() + "/table";
  for (int round = 0; round < 300; ++round) {
    auto t = Table::create(path, 64);
    ASSERT_TRUE(t.ok());
    // Homes 58 to 63 and 0 to 3 of 64 slots; up to 31 pairs, below the
    // growth point.
    std::multimap<uint64_t, uint32_t> model;
    const int n = 1 + int(rng() % 31);
    for (int k = 0; k < n; ++k) {
      const uint64_t home = (58 + rng() % 10) % 64;
      const uint64_t key = home + 64 * (rng() % 4);  // repeated keys too
      const uint32_t id = uint32_t(rng() % 12);
      if (model.count(key) == Table::MAX_IDS_PER_KEY) continue;
      ASSERT_TRUE(t->insert(key, id).ok());
      model.emplace(key, id);
    }
    ASSERT_EQ(t->capacity(), 64u);
    const uint32_t mask = uint32_t(rng() % 4096);  // the ids to drop: bits of the mask
    auto stale = [&](uint32_t id) { return (mask >> id & 1) != 0; };
    uint64_t want_dropped = 0;
    for (auto it = model.begin(); it != model.end();) {
      if (stale(it->second)) {
        it = model.erase(it);
        ++want_dropped;
      } else {
        ++it;
      }
    }
    EXPECT_EQ(t->drop_if(stale), want_dropped) << round;
    EXPECT_EQ(t->count(), model.size()) << round;
    for (uint64_t key = 0; key < 256; ++key) {
      std::vector<uint32_t> got = t->lookup(key), want;
      for (auto [it, end] = model.equal_range(key); it != end; ++it) want.push_back(it->second);
      std::sort(got.begin(), got.end());
      std::sort(want.begin(), want.end());
      ASSERT_EQ(got, want) << "round " << round << " key " << key;
    }
  }
}

}  // namespace
}  // namespace store_table_test
