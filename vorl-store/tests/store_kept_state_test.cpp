// What a store keeps from call to call (the fingerprint table's mapping,
// the decoded-object and pack caches) never answers a read with bytes older
// than the last change: reads right after a put whose bytes the writer
// thread still holds, after a rebase rewrote an object under its key, after
// a delete, a flush and a compact, and after a reopen, each with the cache
// emptied so that delta chains are read from the backend on threads of
// their own.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "vorl-store/tests/store_fixtures.h"

namespace store_kept_state_test {
namespace {

using vorl::test::Bytes;
using vorl::test::store_message;

// Version v of a 300 KB text: each a few edits away from the one before, so
// that later versions are stored as deltas.
Bytes kept_version(int v) {
  Bytes b = vorl::test::text_bytes(300000, 21);
  for (int k = 1; k <= v; ++k)
    for (int e = 0; e < 8; ++e) b[(size_t(k) * 7919 + size_t(e) * 36011) % b.size()] ^= uint8_t(k + e + 1);
  return b;
}

TEST(StoreKeptStateTest, ReadsSeeEveryChange) {
  const std::string dir = vorl::test::temp_dir();
  vorl::test::StoreTestBackend* backend = nullptr;
  auto s = vorl::test::store_open_counted(dir, &backend);
  ASSERT_TRUE(s);
  constexpr int VERSIONS = 5;
  std::vector<uint32_t> ids;
  // Every id's expected bytes, or nothing once deleted.
  std::vector<std::optional<Bytes>> want;
  auto check_all = [&](const std::string& when) {
    s->cache.clear();
    s->pack_cache.reset();
    for (size_t i = 0; i < ids.size(); ++i) {
      auto got = s->get(ids[i]);
      if (want[i]) {
        ASSERT_TRUE(got.ok()) << when << ", object " << i << ": " << store_message(got);
        EXPECT_TRUE(*got == *want[i]) << when << ", object " << i;
      } else {
        EXPECT_EQ(store_message(got), "store: object deleted") << when << ", object " << i;
      }
    }
  };
  for (int v = 0; v < VERSIONS; ++v) {
    // The writer holds the new object's bytes while the read starts: the
    // read waits for them, on its chain's reader threads.
    backend->hold = true;
    auto id = s->put_bytes("doc", kept_version(v));
    ASSERT_TRUE(id.ok()) << store_message(id);
    ids.push_back(*id);
    want.push_back(kept_version(v));
    s->cache.clear();
    std::thread release([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      backend->hold = false;
    });
    auto got = s->get(*id);
    release.join();
    ASSERT_TRUE(got.ok()) << "version " << v << ": " << store_message(got);
    EXPECT_TRUE(*got == kept_version(v)) << "version " << v;
    check_all("after put " + std::to_string(v));
  }
  // The later versions are deltas down a chain.
  ASSERT_TRUE(s->entries[ids[VERSIONS - 1]].base.has_value());
  // Small objects wait in memory, then in a pack.
  auto small = s->put_bytes("small", vorl::test::bytes_of("a small object"));
  ASSERT_TRUE(small.ok());
  ids.push_back(*small);
  want.push_back(vorl::test::bytes_of("a small object"));
  check_all("small object pending");
  ASSERT_TRUE(s->flush().ok());
  check_all("after the flush");

  // A rebase writes other bytes under a key a cached chain was read from.
  const uint32_t middle = ids[2];
  ASSERT_TRUE(s->entries[middle].base.has_value());
  ASSERT_TRUE(s->get(ids[VERSIONS - 1]).ok());  // the chain through it cached
  ASSERT_TRUE(s->rebase(middle).ok());
  EXPECT_FALSE(s->entries[middle].base.has_value());
  check_all("after the rebase");

  // A deleted object is refused even while its decoded bytes are cached.
  ASSERT_TRUE(s->get(ids[1]).ok());
  ASSERT_TRUE(s->del(ids[1]).ok());
  EXPECT_EQ(store_message(s->get(ids[1])), "store: object deleted");
  want[1].reset();
  check_all("after the delete");
  ASSERT_TRUE(s->compact().ok());
  check_all("after the compact");

  // A new version finds a base through the table as it stands now.
  auto last = s->put_bytes("doc", kept_version(VERSIONS));
  ASSERT_TRUE(last.ok());
  ids.push_back(*last);
  want.push_back(kept_version(VERSIONS));
  EXPECT_TRUE(s->entries[*last].base.has_value());
  check_all("after the last put");

  ASSERT_TRUE(s->flush().ok());
  s.reset();
  s = vorl::test::store_open_counted(dir, &backend);
  ASSERT_TRUE(s);
  check_all("after the reopen");
  EXPECT_TRUE(s->verify().second.empty());
}

}  // namespace
}  // namespace store_kept_state_test
