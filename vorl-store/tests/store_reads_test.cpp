// Reads: pending objects, packs and the pack cache, base chains read in
// parallel (or on the calling thread when no thread starts), the chain cap, the object cache's bound, and bytes newer than
// their line after a crash.
#include <gtest/gtest.h>

#include "lib/base_delta.h"
#include "lib/inner.h"
#include "lib/max.h"
#include "lib/pack.h"
#include "vorl-store/tests/store_fixtures.h"
#include "util/threads_scope.h"
#include "x86_compress.h"

namespace store_reads_test {
namespace {

using vorl::test::Bytes;
using vorl::test::store_line;
using vorl::test::store_message;
using vorl::test::StoreTestBackend;

// Versions of one text, each a small edit of the one before.
Bytes text_version(int v) {
  Bytes b = vorl::test::text_bytes(20000, 7);
  for (int k = 1; k <= v; ++k) b[size_t(k) * 997 % b.size()] ^= uint8_t(k);
  return b;
}

Bytes stored_alone(const Bytes& b) {
  Bytes out;
  vorl::compress_into(b, out);
  return out;
}

Bytes stored_delta(const Bytes& base, const Bytes& target) {
  Bytes out;
  vorl::compress_with_base(base, target, out, false);
  return out;
}

class StoreReadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = vorl::test::temp_dir();
    backend_ = std::make_unique<StoreTestBackend>(dir_);
  }
  void put_file(uint32_t id, const Bytes& stored) {
    StoreTestBackend* b = backend_ ? backend_.get() : counted_;
    ASSERT_TRUE(b->write(vorl_store::key(id), stored).ok());
  }
  // A chain 0 <- 1 <- ... <- n-1 of deltas, each against the one before.
  void write_chain(int n) {
    std::string index;
    for (int v = 0; v < n; ++v) {
      Bytes stored = v == 0 ? stored_alone(text_version(0)) : stored_delta(text_version(v - 1), text_version(v));
      put_file(uint32_t(v), stored);
      index += store_line(uint32_t(v), v ? std::optional<uint32_t>(v - 1) : std::nullopt, 20000, stored.size(),
                          "v" + std::to_string(v), {}, 0);
    }
    vorl::test::store_write_text(dir_ + "/index", index);
  }
  std::unique_ptr<vorl_store::Store> open() {
    backend_->reads = 0;
    StoreTestBackend* b = backend_.get();
    auto s = vorl_store::Store::open_with(dir_, std::move(backend_));
    EXPECT_TRUE(s.ok()) << store_message(s);
    counted_ = b;
    return s.ok() ? std::move(*s) : nullptr;
  }
  std::string dir_;
  std::unique_ptr<StoreTestBackend> backend_;
  StoreTestBackend* counted_ = nullptr;
};

TEST_F(StoreReadsTest, ChainCapAndCache) {
  write_chain(7);
  auto s = open();
  ASSERT_TRUE(s);
  EXPECT_EQ(store_message(s->get(6)), "store: chain deeper than the cap");
  EXPECT_EQ(counted_->reads.load(), 0);
  auto one = s->get(1);
  ASSERT_TRUE(one.ok()) << store_message(one);
  EXPECT_EQ(*one, text_version(1));
  EXPECT_EQ(counted_->reads.load(), 2);
  // With 1 cached, the chain of 6 stops there: five reads.
  auto six = s->get(6);
  ASSERT_TRUE(six.ok()) << store_message(six);
  EXPECT_EQ(*six, text_version(6));
  EXPECT_EQ(counted_->reads.load(), 7);
  for (int v = 0; v < 7; ++v) EXPECT_EQ(*s->get(uint32_t(v)), text_version(v));
  EXPECT_EQ(counted_->reads.load(), 7);
  std::vector<uint32_t> order;
  for (auto& [id, c] : s->cache) order.push_back(id);
  EXPECT_EQ(order, (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6}));
}

// A chain read whose threads the system will not start reads on the calling
// thread (the library's own work kept there too): the same bytes.
TEST_F(StoreReadsTest, ChainReadsWithoutThreads) {
  write_chain(5);
  auto s = open();
  ASSERT_TRUE(s);
  vorl::CallingThreadScope alone;
  vorl::test::RefusedThreadsScope refuse;
  auto four = s->get(4);
  ASSERT_TRUE(four.ok()) << store_message(four);
  EXPECT_EQ(*four, text_version(4));
  EXPECT_EQ(counted_->reads.load(), 5);
}

TEST_F(StoreReadsTest, CacheBound) {
  write_chain(4);
  auto s = open();
  ASSERT_TRUE(s);
  // Three 20000-byte objects fit, a fourth evicts the oldest.
  s->set_cache_limit(60000);
  ASSERT_TRUE(s->get(2).ok());  // caches 0, 1, 2
  ASSERT_TRUE(s->get(3).ok());  // 0 goes
  std::vector<uint32_t> order;
  for (auto& [id, c] : s->cache) order.push_back(id);
  EXPECT_EQ(order, (std::vector<uint32_t>{1, 2, 3}));
  // Remembering a cached id moves it to the end.
  s->remember(1, s->cache[0].second);
  EXPECT_EQ(s->cache.back().first, 1u);
  EXPECT_EQ(s->cache.size(), 3u);
  // An object longer than the bound is returned but never kept.
  s->set_cache_limit(19999);
  s->cache.clear();
  const int before = counted_->reads.load();
  ASSERT_TRUE(s->get(0).ok());
  ASSERT_TRUE(s->get(0).ok());
  EXPECT_EQ(counted_->reads.load(), before + 2);
  EXPECT_TRUE(s->cache.empty());
  // Exactly at the bound is kept.
  s->set_cache_limit(20000);
  ASSERT_TRUE(s->get(0).ok());
  EXPECT_EQ(s->cache.size(), 1u);
}

TEST_F(StoreReadsTest, PendingAndPacks) {
  std::vector<Bytes> members = {vorl::test::bytes_of("alpha"), vorl::test::bytes_of("beta beta"), Bytes{}};
  std::vector<std::span<const uint8_t>> spans(members.begin(), members.end());
  Bytes pack;
  vorl::compress_pack(spans, pack, vorl::compress_into_max_long);
  put_file(3, pack);
  vorl::test::store_write_text(dir_ + "/index",
                               store_line(0, {}, 5, 0, "a", std::make_pair(3u, 0u)) +
                                   store_line(1, {}, 9, 0, "b", std::make_pair(3u, 1u)) +
                                   store_line(2, {}, 0, 0, "c", std::make_pair(3u, 2u)) +
                                   store_line(3, {}, 0, pack.size(), "pack of 3") +
                                   store_line(4, {}, 6, 0, "wrong length", std::make_pair(3u, 0u)) +
                                   store_line(5, {}, 1, 0, "no member", std::make_pair(3u, 3u)) + "D\t2\n");
  auto s = open();
  ASSERT_TRUE(s);
  EXPECT_EQ(*s->get(1), members[1]);
  EXPECT_EQ(*s->get(0), members[0]);
  EXPECT_EQ(counted_->reads.load(), 1);  // one read serves both members
  EXPECT_TRUE(s->cache.empty());
  EXPECT_EQ(store_message(s->get(2)), "store: object deleted");
  EXPECT_EQ(store_message(s->get(4)), "store: object length");
  EXPECT_EQ(store_message(s->get(5)), "store: pack member");
  EXPECT_EQ(store_message(s->get(6)), "store: no such object");
  // Waiting objects come from memory.
  vorl_store::Entry e;
  e.id = 6;
  e.length = 4;
  e.pack = std::make_pair(vorl_store::PENDING, 0u);
  e.head = 6;
  s->entries.push_back(e);
  e.id = 7;
  e.pack = std::make_pair(vorl_store::PENDING, 1u);
  s->entries.push_back(e);
  s->pending.emplace_back(6, vorl::test::bytes_of("wait"));
  EXPECT_EQ(*s->get(6), vorl::test::bytes_of("wait"));
  EXPECT_EQ(store_message(s->get(7)), "store: object not flushed");
  EXPECT_EQ(counted_->reads.load(), 1);
  s->pending.clear();
  s->entries.resize(6);
  // A damaged pack is invalid data carrying the decode error.
  put_file(3, stored_alone(vorl::test::bytes_of("not a pack")));
  s->pack_cache.reset();
  auto broken = s->get(0);
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().kind, vorl::IoError::Kind::InvalidData);
  EXPECT_TRUE(broken.error().codec.has_value());
}

// A pack holds what the lines naming it record: no more objects, no more
// bytes. A pack whose own line was lost to a crash (its members' lines kept)
// is read within what a flush writes besides them.
TEST_F(StoreReadsTest, PacksHeldToTheirMembersLines) {
  std::vector<Bytes> members = {vorl::test::bytes_of("alpha"), vorl::test::bytes_of("beta beta"), Bytes(3000, 'c')};
  std::vector<std::span<const uint8_t>> spans(members.begin(), members.end());
  Bytes pack;
  vorl::compress_pack(spans, pack, vorl::compress_into_max_long);
  put_file(3, pack);
  const std::string lines = store_line(0, {}, 5, 0, "a", std::make_pair(3u, 0u)) +
                            store_line(1, {}, 9, 0, "b", std::make_pair(3u, 1u));
  struct Case {
    const char* name;
    std::string index;
    std::string get1;  // what get(1) gives
  } cases[] = {
      {"the pack's line lost, a member's too", lines, "ok"},
      {"two members named, three packed", lines + store_line(3, {}, 0, pack.size(), "pack of 2"),
       "store: pack holds more than its members' lines"},
      {"three members named, one shorter than packed",
       lines + store_line(2, {}, 2999, 0, "c", std::make_pair(3u, 2u)) + store_line(3, {}, 0, pack.size(), "pack of 3"),
       "store: pack holds more than its members' lines"},
      {"all three", lines + store_line(2, {}, 3000, 0, "c", std::make_pair(3u, 2u)) +
                        store_line(3, {}, 0, pack.size(), "pack of 3"),
       "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vorl::test::store_write_text(dir_ + "/index", c.index);
    backend_ = std::make_unique<StoreTestBackend>(dir_);
    auto s = open();
    ASSERT_TRUE(s);
    auto one = s->get(1);
    EXPECT_EQ(store_message(one), c.get1);
    if (one.ok()) EXPECT_EQ(*one, members[1]);
  }
}

TEST_F(StoreReadsTest, ReadFailuresAndLengths) {
  write_chain(3);
  vorl::test::store_write_text(dir_ + "/index", vorl::test::store_read_text(dir_ + "/index") +
                                                    store_line(3, {}, 12345, 10, "short") + store_line(4, {}, 5, 5, "gone"));
  put_file(3, stored_alone(text_version(0)));
  auto s = open();
  ASSERT_TRUE(s);
  EXPECT_EQ(store_message(s->get(3)), "store: object length");
  EXPECT_TRUE(s->cache.empty());
  auto gone = s->get(4);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().kind, vorl::IoError::Kind::NotFound);
  // A chain whose root is missing fails with the read's error.
  ASSERT_TRUE(counted_->remove("0").ok());
  EXPECT_EQ(s->get(2).error().kind, vorl::IoError::Kind::NotFound);
}

TEST_F(StoreReadsTest, BytesNewerThanTheirLine) {
  // 1's line names base 0 but holds the object alone (a rebase whose line
  // was lost); 2's line names base 1 but its bytes are a delta against 0
  // (a head rewritten against the chain's root).
  put_file(0, stored_alone(text_version(0)));
  put_file(1, stored_alone(text_version(1)));
  put_file(2, stored_delta(text_version(0), text_version(2)));
  vorl::test::store_write_text(dir_ + "/index", store_line(0, {}, 20000, 1, "v0") + store_line(1, 0, 20000, 1, "v1") +
                                                    store_line(2, 1, 20000, 1, "v2") + store_line(3, 2, 20000, 1, "v3"));
  put_file(3, stored_delta(text_version(9), text_version(3)));
  auto s = open();
  ASSERT_TRUE(s);
  auto two = s->get(2);
  ASSERT_TRUE(two.ok()) << store_message(two);
  EXPECT_EQ(*two, text_version(2));
  s->cache.clear();
  auto one = s->get(1);
  ASSERT_TRUE(one.ok()) << store_message(one);
  EXPECT_EQ(*one, text_version(1));
  // A delta that fits no object down its chain keeps the decode error.
  s->cache.clear();
  auto three = s->get(3);
  ASSERT_FALSE(three.ok());
  EXPECT_EQ(three.error().message, "Corrupted bitstream: base envelope: not this base");
}

TEST_F(StoreReadsTest, CachedBuildsOnce) {
  auto c = std::make_shared<vorl_store::Cached>(vorl::test::text_bytes(100000, 3));
  const vorl::BaseIndex* seen[2] = {};
  std::thread t([&] { seen[0] = &c->index(); });
  seen[1] = &c->index();
  t.join();
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_EQ(c->index().entries.size(), vorl::BaseIndex::build(c->bytes).entries.size());
  EXPECT_FALSE(c->plain().opened.has_value());  // text opens as no container
}

}  // namespace
}  // namespace store_reads_test
