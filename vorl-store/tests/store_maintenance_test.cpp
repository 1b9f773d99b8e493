// Maintenance: the flush of waiting objects into a pack, delete, rebase,
// verify, compact, stats and the name lookup.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "lib/base_delta.h"
#include "lib/max.h"
#include "lib/pack.h"
#include "util/jpeg_fixtures.h"
#include "vorl-store/tests/store_fixtures.h"
#include "vorl.h"
#include "x86_compress.h"

namespace store_maintenance_test {
namespace {

using vorl::test::Bytes;
using vorl::test::store_line;
using vorl::test::store_message;
using vorl::test::store_read_text;
using vorl::test::StoreTestBackend;

// Versions of one text, each a small edit of the one before.
Bytes text_version(int v) {
  Bytes b = vorl::test::text_bytes(30000, 11);
  for (int k = 1; k <= v; ++k) b[size_t(k) * 1237 % b.size()] ^= uint8_t(k);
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

bool is_delta(const Bytes& b) { return b.size() >= 8 && std::memcmp(b.data(), "VORLBASE", 8) == 0; }

class StoreMaintenanceTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = vorl::test::temp_dir(); }

  // Objects 0 (alone, "v0"), 1 (a delta against 0, "v1") and 2 (a delta
  // against 1, "v2"), with their bytes in the backend.
  void write_chain() {
    StoreTestBackend files(dir_);
    std::string index;
    for (int v = 0; v < 3; ++v) {
      Bytes stored = v == 0 ? stored_alone(text_version(0)) : stored_delta(text_version(v - 1), text_version(v));
      ASSERT_TRUE(files.write(vorl_store::key(uint32_t(v)), stored).ok());
      sizes_.push_back(stored.size());
      index += store_line(uint32_t(v), v ? std::optional<uint32_t>(v - 1) : std::nullopt, 30000, stored.size(),
                          "v" + std::to_string(v), {}, 0);
    }
    vorl::test::store_write_text(dir_ + "/index", index);
  }
  std::unique_ptr<vorl_store::Store> open() { return vorl::test::store_open_counted(dir_, &backend_); }
  // A directory in the index file's place makes every append fail.
  void refuse_index(bool refuse) {
    const std::string index = dir_ + "/index", saved = dir_ + "/index.saved";
    if (refuse) {
      ASSERT_EQ(std::rename(index.c_str(), saved.c_str()), 0);
      ASSERT_EQ(::mkdir(index.c_str(), 0777), 0);
    } else {
      ASSERT_EQ(::rmdir(index.c_str()), 0);
      ASSERT_EQ(std::rename(saved.c_str(), index.c_str()), 0);
    }
  }
  std::string index_text() { return store_read_text(dir_ + "/index"); }
  std::string object_text(const std::string& key) { return store_read_text(dir_ + "/objects/" + key); }
  bool has_key(const std::string& key) { return vorl::test::store_file_size(dir_ + "/objects/" + key) != ~uint64_t(0); }

  std::string dir_;
  StoreTestBackend* backend_ = nullptr;
  std::vector<uint64_t> sizes_;
};

// A small object waiting for a flush, as a put leaves it.
uint32_t add_waiting(vorl_store::Store& s, const std::string& name, const Bytes& bytes) {
  vorl_store::Entry e;
  e.id = uint32_t(s.entries.size());
  e.length = bytes.size();
  e.pack = std::make_pair(vorl_store::PENDING, uint32_t(s.pending.size()));
  e.head = e.id;
  e.name = name;
  s.entries.push_back(e);
  s.pending.emplace_back(e.id, bytes);
  s.pending_bytes += bytes.size();
  s.names[name] = e.id;
  return e.id;
}

TEST_F(StoreMaintenanceTest, FlushWritesOnePackAndItsLines) {
  write_chain();
  auto s = open();
  ASSERT_TRUE(s);
  // Nothing waiting: no backend write, no index line.
  const std::string before = index_text();
  ASSERT_TRUE(s->flush().ok());
  EXPECT_EQ(backend_->writes.load(), 0);
  EXPECT_EQ(index_text(), before);

  const std::vector<Bytes> members = {vorl::test::bytes_of("alpha"), vorl::test::bytes_of("beta beta"), Bytes{}};
  add_waiting(*s, "a", members[0]);
  add_waiting(*s, "b", members[1]);
  add_waiting(*s, "c", members[2]);
  // A refused pack write changes nothing.
  backend_->fail_at = 1;
  EXPECT_EQ(store_message(s->flush()), "test backend: write 1 refused");
  EXPECT_EQ(s->entries.size(), 6u);
  EXPECT_EQ(s->pending.size(), 3u);
  EXPECT_EQ(s->entries[3].pack, std::make_pair(vorl_store::PENDING, 0u));
  EXPECT_EQ(index_text(), before);

  ASSERT_TRUE(s->flush().ok());
  const uint64_t pack_size = vorl::test::store_file_size(dir_ + "/objects/6");
  const std::string lines = "3\t-\t0\t5\t0\t6:0\t3\ta\n"
                            "4\t-\t0\t9\t0\t6:1\t4\tb\n"
                            "5\t-\t0\t0\t0\t6:2\t5\tc\n"
                            "6\t-\t0\t0\t" + std::to_string(pack_size) + "\t-\t6\tpack of 3\n";
  EXPECT_EQ(index_text(), before + lines);
  EXPECT_EQ(object_text("6.index"), lines);
  auto unpacked = vorl::decompress_pack(vorl::test::read_file(dir_ + "/objects/6"));
  ASSERT_TRUE(unpacked.ok());
  EXPECT_EQ(*unpacked, members);
  EXPECT_TRUE(s->pending.empty());
  EXPECT_EQ(s->pending_bytes, 0u);
  ASSERT_EQ(s->entries.size(), 7u);
  EXPECT_TRUE(vorl_store::is_pack(s->entries[6]));
  EXPECT_EQ(*s->get(4), members[1]);

  s.reset();
  s = open();
  ASSERT_TRUE(s);
  EXPECT_EQ(*s->get(3), members[0]);
  EXPECT_EQ(*s->get(5), members[2]);
  EXPECT_EQ(s->id_of("b"), 4u);
  EXPECT_EQ(s->id_of("pack of 3"), std::nullopt);
}

TEST_F(StoreMaintenanceTest, FlushFailuresAfterThePackIsWritten) {
  write_chain();
  auto s = open();
  ASSERT_TRUE(s);
  add_waiting(*s, "a", vorl::test::bytes_of("first"));
  add_waiting(*s, "b", vorl::test::bytes_of("second"));
  // The index cannot take the lines: the objects go on waiting in memory.
  refuse_index(true);
  EXPECT_FALSE(s->flush().ok());
  refuse_index(false);
  EXPECT_EQ(s->entries.size(), 5u);
  EXPECT_EQ(s->entries[4].pack, std::make_pair(vorl_store::PENDING, 1u));
  EXPECT_EQ(*s->get(4), vorl::test::bytes_of("second"));
  // A refused sidecar comes after the lines: the pack is in the store and
  // its id taken.
  backend_->fail_at = backend_->writes.load() + 2;
  EXPECT_FALSE(s->flush().ok());
  EXPECT_EQ(s->entries.size(), 6u);
  EXPECT_TRUE(s->pending.empty());
  EXPECT_EQ(s->entries[4].pack, std::make_pair(5u, 1u));
  s.reset();
  s = open();
  ASSERT_TRUE(s);
  EXPECT_EQ(*s->get(3), vorl::test::bytes_of("first"));
  EXPECT_EQ(*s->get(4), vorl::test::bytes_of("second"));
  EXPECT_TRUE(vorl_store::is_pack(s->entries[5]));
}

TEST_F(StoreMaintenanceTest, DeleteAndNames) {
  write_chain();
  auto s = open();
  ASSERT_TRUE(s);
  EXPECT_EQ(store_message(s->del(3)), "store: no such object");
  // A delete whose line the index refuses leaves the object live.
  refuse_index(true);
  EXPECT_FALSE(s->del(2).ok());
  refuse_index(false);
  EXPECT_FALSE(s->entries[2].deleted);
  EXPECT_EQ(s->id_of("v2"), 2u);
  EXPECT_EQ(*s->compact(), 0u);
  const uint32_t packed = add_waiting(*s, "v1", vorl::test::bytes_of("newer v1"));  // 3
  EXPECT_EQ(s->id_of("v1"), packed);
  const std::string before = index_text();
  ASSERT_TRUE(s->del(1).ok());
  ASSERT_TRUE(s->del(1).ok());
  EXPECT_EQ(index_text(), before + "D\t1\n");
  // An object with its own line: that line, then the deletion.
  EXPECT_EQ(object_text("1.index"), store_line(1, 0, 30000, sizes_[1], "v1", {}, 0) + "D\t1\n");
  EXPECT_EQ(s->id_of("v1"), packed);  // a later object keeps the name

  // Deleting the newest object of a name hands the name back to the newest
  // earlier live one; a waiting object's sidecar is the deletion line alone.
  const uint32_t again = add_waiting(*s, "v0", vorl::test::bytes_of("v0 again"));  // 4
  EXPECT_EQ(s->id_of("v0"), again);
  ASSERT_TRUE(s->del(again).ok());
  EXPECT_EQ(object_text("4.index"), "D\t4\n");
  EXPECT_EQ(s->id_of("v0"), 0u);
  ASSERT_TRUE(s->del(packed).ok());
  EXPECT_EQ(s->id_of("v1"), std::nullopt);  // 1 is deleted too
  EXPECT_EQ(store_message(s->get(packed)), "store: object deleted");

  // Tabs, line feeds and carriage returns in a name are looked up as spaces.
  add_waiting(*s, "a b c d", vorl::test::bytes_of("spaced"));  // 5
  EXPECT_EQ(s->id_of("a\tb\rc\nd"), 5u);
  EXPECT_EQ(vorl_store::index_name("x\r\n\ty"), "x   y");

  // Deleted waiting objects are packed like the others and stay deleted.
  ASSERT_TRUE(s->flush().ok());
  s.reset();
  s = open();
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->entries[3].deleted);
  EXPECT_TRUE(s->entries[4].deleted);
  EXPECT_EQ(s->id_of("v0"), 0u);
  EXPECT_EQ(s->id_of("v1"), std::nullopt);
  EXPECT_EQ(s->id_of("a b c d"), 5u);
  EXPECT_EQ(*s->get(5), vorl::test::bytes_of("spaced"));
}

TEST_F(StoreMaintenanceTest, Rebase) {
  write_chain();
  auto s = open();
  ASSERT_TRUE(s);
  const uint32_t packed = add_waiting(*s, "small", vorl::test::bytes_of("small"));
  ASSERT_TRUE(s->flush().ok());
  ASSERT_TRUE(s->del(2).ok());
  EXPECT_EQ(store_message(s->rebase(5)), "store: no such object");
  // Self-contained, packed and deleted objects stay as they are.
  const std::string before = index_text();
  const int writes = backend_->writes.load();
  for (uint32_t id : {0u, packed, 2u}) EXPECT_TRUE(s->rebase(id).ok());
  EXPECT_EQ(index_text(), before);
  EXPECT_EQ(backend_->writes.load(), writes);

  // A refused write leaves the entry and the index as they were.
  backend_->fail_at = writes + 1;
  EXPECT_EQ(store_message(s->rebase(1)), "test backend: write " + std::to_string(writes + 1) + " refused");
  EXPECT_EQ(s->entries[1].base, 0u);
  EXPECT_EQ(index_text(), before);

  ASSERT_TRUE(s->rebase(1).ok());
  const Bytes stored = vorl::test::read_file(dir_ + "/objects/1");
  EXPECT_FALSE(is_delta(stored));
  const std::string line = "1\t-\t0\t30000\t" + std::to_string(stored.size()) + "\t-\t1\tv1\n";
  EXPECT_EQ(index_text(), before + line);
  EXPECT_EQ(object_text("1.index"), line);
  EXPECT_EQ(s->entries[1].base, std::nullopt);
  EXPECT_EQ(s->entries[1].head, 1u);
  EXPECT_EQ(s->entries[1].stored, stored.size());

  s.reset();
  s = open();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->entries[1].base, std::nullopt);
  EXPECT_EQ(*s->get(1), text_version(1));
  EXPECT_EQ(s->verify().first, 3u);  // 0, 1 and the packed object
}

TEST_F(StoreMaintenanceTest, RebaseWhoseLineFailsKeepsItsEntry) {
  write_chain();
  auto s = open();
  ASSERT_TRUE(s);
  // The index cannot take the line: the new bytes stay under the old line,
  // and the entry still names its base, so compact keeps that base.
  refuse_index(true);
  EXPECT_FALSE(s->rebase(1).ok());
  refuse_index(false);
  EXPECT_FALSE(is_delta(vorl::test::read_file(dir_ + "/objects/1")));
  EXPECT_EQ(s->entries[1].base, 0u);
  EXPECT_EQ(s->entries[1].stored, sizes_[1]);
  ASSERT_TRUE(s->del(0).ok());
  ASSERT_TRUE(s->del(2).ok());
  EXPECT_EQ(*s->compact(), sizes_[2]);
  EXPECT_TRUE(has_key("0"));
  s->cache.clear();
  EXPECT_EQ(*s->get(1), text_version(1));
  s.reset();
  s = open();
  ASSERT_TRUE(s);
  EXPECT_EQ(*s->get(1), text_version(1));
  ASSERT_TRUE(s->rebase(1).ok());
  EXPECT_EQ(s->entries[1].base, std::nullopt);
}

TEST_F(StoreMaintenanceTest, VerifyTellsPacksByTheirFields) {
  write_chain();
  auto s = open();
  ASSERT_TRUE(s);
  // A user's small object named like a pack is checked like any other.
  add_waiting(*s, "pack of x", vorl::test::bytes_of("user data"));  // 3
  ASSERT_TRUE(s->flush().ok());                                   // pack 4
  auto [count, failures] = s->verify();
  EXPECT_EQ(count, 4u);
  EXPECT_TRUE(failures.empty());
  // A missing key is one failure with the read's message; the rest go on.
  s->cache.clear();
  ASSERT_TRUE(backend_->remove("1").ok());
  auto [count2, failures2] = s->verify();
  EXPECT_EQ(count2, 2u);
  ASSERT_EQ(failures2.size(), 2u);
  EXPECT_EQ(failures2[0].first, 1u);
  EXPECT_EQ(failures2[1].first, 2u);
  EXPECT_EQ(failures2[0].second, failures2[1].second);

  // A writer failure is recorded under 0xFFFFFFFF and the reads go on.
  vorl_store::Entry e;
  e.id = 5;
  e.length = 3;
  e.stored = 3;
  e.head = 5;
  e.name = "lost write";
  s->entries.push_back(e);
  backend_->fail_at = backend_->writes.load() + 1;
  ASSERT_TRUE(s->writer->submit({vorl::test::bytes_of("abc"), vorl_store::line(e), 5}).ok());
  auto [count3, failures3] = s->verify();
  EXPECT_EQ(count3, 2u);
  const std::string message = "store: a write failed: test backend: write " + std::to_string(backend_->fail_at) + " refused";
  ASSERT_EQ(failures3.size(), 4u);
  EXPECT_EQ(failures3[0], std::make_pair(uint32_t(0xFFFFFFFF), message));
  EXPECT_EQ(failures3[3], std::make_pair(uint32_t(5), message));
  EXPECT_EQ(store_message(s->flush()), message);
}

TEST_F(StoreMaintenanceTest, CompactAndStats) {
  write_chain();
  auto s = open();
  ASSERT_TRUE(s);
  const uint32_t only = add_waiting(*s, "only", vorl::test::bytes_of("only member"));  // 3
  ASSERT_TRUE(s->flush().ok());                                                      // pack 4
  const uint64_t pack_size = s->entries[4].stored;
  const uint64_t all = sizes_[0] + sizes_[1] + sizes_[2] + pack_size;
  EXPECT_EQ(s->stats(), std::make_pair(uint64_t(90000 + 11), all));
  EXPECT_EQ(*s->compact(), 0u);

  // 1 is deleted but is the base of the live 2; the pack's only member goes.
  ASSERT_TRUE(s->del(1).ok());
  ASSERT_TRUE(s->del(only).ok());
  ASSERT_TRUE(s->get(0).ok());
  EXPECT_EQ(s->stats(), std::make_pair(uint64_t(60000), all));
  EXPECT_EQ(*s->compact(), pack_size);
  EXPECT_FALSE(has_key("4"));
  EXPECT_TRUE(has_key("1"));
  EXPECT_TRUE(has_key("4.index"));
  const uint64_t kept = sizes_[0] + sizes_[1] + sizes_[2];
  EXPECT_EQ(s->stats(), std::make_pair(uint64_t(60000), kept));
  EXPECT_EQ(*s->get(2), text_version(2));

  // Once 2 goes, the chain below it goes with it, except the live root.
  ASSERT_TRUE(s->del(2).ok());
  EXPECT_EQ(*s->compact(), sizes_[1] + sizes_[2]);
  EXPECT_FALSE(has_key("1"));
  EXPECT_FALSE(has_key("2"));
  EXPECT_TRUE(has_key("0"));
  for (const auto& [id, c] : s->cache) EXPECT_EQ(id, 0u);
  EXPECT_EQ(s->stats(), std::make_pair(uint64_t(30000), sizes_[0]));
  EXPECT_EQ(*s->compact(), 0u);

  // After a reopen the lines give the old sizes, but no removed key counts.
  s.reset();
  s = open();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->stats(), std::make_pair(uint64_t(30000), sizes_[0]));
  EXPECT_EQ(*s->compact(), 0u);
  EXPECT_EQ(s->verify().first, 1u);
}

// The temporary files that killed writes left are removed by compact, which
// counts their bytes among those it frees, and by the next open.
TEST_F(StoreMaintenanceTest, CompactAndOpenRemoveLeftovers) {
  write_chain();
  auto s = open();
  ASSERT_TRUE(s);
  const std::string objects = dir_ + "/objects/";
  vorl::test::store_write_text(objects + ".3.tmp", std::string(1000, 'x'));
  vorl::test::store_write_text(objects + ".2.index.tmp", "2\t1\t2");
  vorl::test::store_write_text(dir_ + "/table.tmp", std::string(16, '\0'));
  EXPECT_EQ(*s->compact(), 1000u + 5u + 16u);
  EXPECT_FALSE(has_key(".3.tmp"));
  EXPECT_FALSE(has_key(".2.index.tmp"));
  EXPECT_EQ(vorl::test::store_file_size(dir_ + "/table.tmp"), ~uint64_t(0));
  for (uint32_t id = 0; id < 3; ++id) EXPECT_EQ(*s->get(id), text_version(int(id)));

  s.reset();
  vorl::test::store_write_text(objects + ".4.index.tmp", "4");
  s = open();
  ASSERT_TRUE(s);
  EXPECT_FALSE(has_key(".4.index.tmp"));
  EXPECT_EQ(*s->compact(), 0u);
  EXPECT_EQ(s->verify().first, 3u);
}

// A JPEG stored alone restores through the JPEG model, whose coefficient
// data carries no checksum of its own: bits flipped near the end of its
// object file are reported by verify and refused by get, never read back as
// other bytes.
TEST_F(StoreMaintenanceTest, VerifyReportsADamagedJpeg) {
  const Bytes jpeg = vorl::test::jpeg_fixture::cjpeg("-quality 95 -sample 1x1", 800, 640);
  ASSERT_GE(jpeg.size(), size_t(256) << 10);
  vorl_store_t* s = vorl_store_open(dir_.c_str(), nullptr);
  ASSERT_NE(s, nullptr);
  const int64_t id = vorl_store_put(s, "photo", jpeg.data(), jpeg.size());
  ASSERT_EQ(id, 0);
  ASSERT_EQ(vorl_store_flush(s), 0);
  vorl_store_close(s);
  const std::string path = dir_ + "/objects/0";
  const Bytes stored = vorl::test::read_file(path);
  ASSERT_GT(stored.size(), 8u);
  ASSERT_EQ(std::memcmp(stored.data(), "VORLJPEG", 8), 0);
  ASSERT_LT(stored.size(), jpeg.size());
  auto write = [&](const Bytes& b) {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(b.data(), 1, b.size(), f), b.size());
    std::fclose(f);
  };
  // Each damaged copy is read by a fresh handle, whose cache is empty.
  auto check = [&](int64_t failures, const Bytes* want, const std::string& what) {
    vorl_store_t* h = vorl_store_open(dir_.c_str(), nullptr);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(vorl_store_verify(h), failures) << what;
    uint8_t* out = nullptr;
    size_t len = 0;
    const int32_t got = vorl_store_get(h, 0, &out, &len);
    if (want) {
      EXPECT_EQ(got, 0) << what;
      EXPECT_TRUE(got == 0 && Bytes(out, out + len) == *want) << what;
    } else {
      EXPECT_EQ(got, -2) << what;
    }
    vorl_free(out, len);
    vorl_store_close(h);
  };
#ifdef VORL_SANITIZE
  const std::vector<size_t> backs = {1, 3, 41};
#else
  const std::vector<size_t> backs = {1, 2, 3, 7, 20, 41, 63};
#endif
  for (size_t back : backs) {
    Bytes damaged = stored;
    damaged[stored.size() - back] ^= uint8_t(1u << (back % 8));
    write(damaged);
    check(1, nullptr, "byte " + std::to_string(back) + " from the end");
  }
  write(stored);
  check(0, &jpeg, "undamaged");
}

}  // namespace
}  // namespace store_maintenance_test
