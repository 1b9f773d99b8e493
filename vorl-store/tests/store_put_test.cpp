// The put pipeline: small objects waiting for a pack, large objects stored
// alone or as deltas, the delta-or-alone decision, head recompression and
// the VORL_STORE_TIMING lines.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "vorl-store/tests/store_fixtures.h"
#include "util/store_tar_versions.h"
#include "vorl-store/src/put.h"

namespace store_put_test {
namespace {

using vorl::test::Bytes;
using vorl_store::Verdict;

// Runs `f` with VORL_STORE_TIMING set and returns what went to stderr.
template <typename F>
std::string with_timing(F f) {
  ::setenv("VORL_STORE_TIMING", "", 1);
  testing::internal::CaptureStderr();
  f();
  std::string text = testing::internal::GetCapturedStderr();
  ::unsetenv("VORL_STORE_TIMING");
  return text;
}

// The stage labels of a timing line, in order.
std::vector<std::string> stages_of(const std::string& text) {
  std::vector<std::string> out;
  const size_t at = text.find("  timing ");
  if (at == std::string::npos) return out;
  std::string line = text.substr(at, text.find('\n', at) - at);
  line = line.substr(line.find(": ") + 2);
  line = line.substr(0, line.find("  total "));
  for (size_t pos = 0; pos < line.size();) {
    size_t end = line.find(", ", pos);
    if (end == std::string::npos) end = line.size();
    const std::string stage = line.substr(pos, end - pos);
    out.push_back(stage.substr(0, stage.rfind(' ')));
    pos = end + 2;
  }
  return out;
}

// Version v of a text: v rounds of 4 KiB blocks overwritten with fresh
// text, about 5 percent of the object each round, so that each version
// keeps under 98 percent of its predecessor's fingerprints.
Bytes sized_version(size_t len, int v) {
  Bytes b = vorl::test::text_bytes(len, 5);
  const size_t blocks = len / 4096, per_round = std::max<size_t>(1, blocks / 20);
  for (int k = 1; k <= v; ++k) {
    const Bytes fresh = vorl::test::text_bytes(per_round * 4096, 100 + uint64_t(k));
    for (size_t j = 0; j < per_round; ++j) {
      const size_t block = (size_t(k) * 7919 + j * 104729) % blocks;
      std::memcpy(b.data() + block * 4096, fresh.data() + j * 4096, 4096);
    }
  }
  return b;
}

class StorePutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = vorl::test::temp_dir();
    store_ = open();
  }
  std::unique_ptr<vorl_store::Store> open() { return vorl::test::store_open_counted(dir_, &backend_); }
  uint32_t put(const std::string& name, const Bytes& b) {
    auto r = store_->put_bytes(name, b);
    EXPECT_TRUE(r.ok()) << vorl::test::store_message(r);
    return r.ok() ? *r : 0xFFFFFFFF;
  }
  void expect_reads(vorl_store::Store& s, uint32_t id, const Bytes& want) {
    auto got = s.get(id);
    ASSERT_TRUE(got.ok()) << id << ": " << vorl::test::store_message(got);
    EXPECT_TRUE(*got == want) << id;
  }
  std::string index_text() { return vorl::test::store_read_text(dir_ + "/index"); }

  std::string dir_;
  vorl::test::StoreTestBackend* backend_ = nullptr;
  std::unique_ptr<vorl_store::Store> store_;
};

TEST_F(StorePutTest, SmallAndLargeBoundary) {
  const Bytes small = vorl::test::text_bytes(262143, 1), large = vorl::test::text_bytes(262144, 2);
  EXPECT_EQ(put("s0", Bytes(10, 'x')), 0u);
  EXPECT_EQ(put("s1", small), 1u);
  const vorl_store::Entry& e = store_->entries[1];
  EXPECT_EQ(e.stored, 0u);
  EXPECT_EQ(e.pack, std::make_optional(std::make_pair(vorl_store::PENDING, 1u)));
  EXPECT_EQ(e.head, 1u);
  EXPECT_EQ(store_->pending_bytes, 262153u);
  ASSERT_EQ(store_->pending.size(), 2u);

  EXPECT_EQ(put("l", large), 2u);
  const vorl_store::Entry& l = store_->entries[2];
  EXPECT_FALSE(l.pack);
  EXPECT_FALSE(l.base);
  EXPECT_EQ(l.head, 2u);
  EXPECT_GT(l.stored, 0u);
  EXPECT_EQ(store_->pending.size(), 2u);
  ASSERT_TRUE(store_->wait_writer().ok());
  EXPECT_EQ(vorl::test::store_file_size(dir_ + "/objects/2"), l.stored);
  EXPECT_NE(index_text().find(vorl_store::line(l)), std::string::npos);
  expect_reads(*store_, 1, small);
  expect_reads(*store_, 2, large);
  // The large object's fingerprints are in the table under its id.
  const auto fa = vorl_store::fingerprints_and_anchors(large);
  ASSERT_FALSE(fa.fingerprints.empty());
  for (uint64_t fp : fa.fingerprints) {
    const auto ids = store_->table.lookup(fp);
    EXPECT_NE(std::find(ids.begin(), ids.end(), 2u), ids.end());
  }
  store_.reset();
  auto again = open();
  expect_reads(*again, 0, Bytes(10, 'x'));
  expect_reads(*again, 1, small);
  expect_reads(*again, 2, large);
  EXPECT_EQ(again->put_bytes("next", Bytes(1, 'n')).value(), 4u);  // 3 is the pack
}

TEST_F(StorePutTest, FlushAtTwoMebibytes) {
  for (int i = 0; i < 8; ++i) put("s", vorl::test::text_bytes(262143, uint64_t(i)));
  put("seven", Bytes(7, '7'));
  EXPECT_EQ(store_->pending_bytes, 2097151u);
  EXPECT_EQ(store_->pending.size(), 9u);
  EXPECT_EQ(index_text(), "");
  EXPECT_EQ(put("one", Bytes(1, '1')), 9u);
  EXPECT_TRUE(store_->pending.empty());
  EXPECT_EQ(store_->pending_bytes, 0u);
  ASSERT_EQ(store_->entries.size(), 11u);
  EXPECT_EQ(store_->entries[10].name, "pack of 10");
  EXPECT_EQ(store_->entries[9].pack, std::make_optional(std::make_pair(10u, 9u)));
  EXPECT_NE(index_text().find("\tpack of 10\n"), std::string::npos);
  expect_reads(*store_, 8, Bytes(7, '7'));
}

TEST_F(StorePutTest, NamesAndRepeats) {
  EXPECT_EQ(put("a\tb\r\nc", Bytes(5, 'a')), 0u);
  EXPECT_EQ(store_->entries[0].name, "a b  c");
  EXPECT_EQ(store_->id_of("a\tb\r\nc"), std::make_optional(0u));
  EXPECT_EQ(store_->id_of("a b  c"), std::make_optional(0u));
  EXPECT_EQ(put("a b\n\rc", vorl::test::text_bytes(300000, 3)), 1u);
  EXPECT_EQ(store_->id_of("a\tb\r\nc"), std::make_optional(1u));
  ASSERT_TRUE(store_->flush().ok());
  store_.reset();
  auto again = open();
  EXPECT_EQ(again->id_of("a b  c"), std::make_optional(1u));
  expect_reads(*again, 0, Bytes(5, 'a'));
}

// The decision's rules at their boundaries, on lengths given by hand; each
// row lists the steps that the decision asked for.
TEST(StorePutDecision, Boundaries) {
  struct Row {
    const char* what;
    bool container;
    double coverage;
    uint64_t L, W, sd, sa, d, a;
    Verdict verdict;
    const char* steps;
  };
  const Row rows[] = {
      {"sample 4 sa < 5 sd: alone, no delta", false, 0.5, 100000, 100000, 1000, 700, 0, 0, Verdict::Alone, "S"},
      {"sample 4 sa = 5 sd goes on", false, 0.5, 32000, 32000, 800, 1000, 1000, 0, Verdict::Delta, "SD"},
      {"L = 32 |D|", false, 1.0, 32000, 32000, 0, 0, 1000, 0, Verdict::Delta, "D"},
      {"L = 32 |D| - 1 goes on", false, 1.0, 31999, 31999, 0, 31999, 1000, 0, Verdict::Delta, "DTE"},
      {"E = 2 |D|", false, 1.0, 1000, 1000, 0, 200, 100, 0, Verdict::Delta, "DTE"},
      {"E = 2 |D| - 2: full alone", false, 1.0, 1000, 1000, 0, 200, 101, 200, Verdict::Delta, "DTEA"},
      {"6 E = 5 |D|: alone without the full form", false, 1.0, 1000, 1000, 0, 100, 120, 0, Verdict::Alone, "DTE"},
      {"6 E = 5 |D| + 5: full alone", false, 1.0, 1000, 1000, 0, 100, 119, 149, Verdict::Delta, "DTEA"},
      {"4 |A| = 5 |D|", false, 1.0, 1000, 1000, 0, 100, 112, 140, Verdict::Delta, "DTEA"},
      {"4 |A| = 5 |D| - 4", false, 1.0, 1000, 1000, 0, 100, 112, 139, Verdict::Alone, "DTEA"},
      {"sampled sa is reused", false, 0.8999, 1000, 1000, 50, 200, 100, 0, Verdict::Delta, "SDE"},
      {"E = L sa / W, product first", false, 1.0, 3, 2, 0, 5, 3, 0, Verdict::Delta, "DTE"},
      {"W = 0 counts as 1", false, 1.0, 10, 0, 0, 1, 5, 0, Verdict::Delta, "DTE"},
      {"container: never sampled", true, 0.0, 32000, 32000, 0, 0, 1000, 0, Verdict::Delta, "D"},
      {"container: 4 |A| = 5 |D|", true, 0.0, 1000, 1000, 0, 0, 100, 125, Verdict::Delta, "DA"},
      {"container: 4 |A| < 5 |D|", true, 0.0, 1000, 1000, 0, 0, 100, 124, Verdict::Alone, "DA"},
  };
  for (const Row& r : rows) {
    std::string calls;
    vorl_store::DecisionSteps steps;
    steps.sample = [&] {
      calls += 'S';
      return std::make_pair(r.sd, r.sa);
    };
    steps.trial_alone = [&] {
      calls += 'T';
      return r.sa;
    };
    steps.delta = [&] {
      calls += 'D';
      return r.d;
    };
    steps.estimated = [&] { calls += 'E'; };
    steps.full_alone = [&] {
      calls += 'A';
      return r.a;
    };
    EXPECT_EQ(vorl_store::decide(r.L, r.W, r.container, r.coverage, steps), r.verdict) << r.what;
    EXPECT_EQ(calls, r.steps) << r.what;
  }
}

TEST(StorePutLines, Format) {
  vorl_store::Candidates c;
  EXPECT_EQ(vorl_store::candidates_line(0, c), "  candidates 0:  (coverage 0.000)\n");
  c.list = {{7, 0.33333, 0.996}, {4, 0.25, 0.5}};
  c.coverage = 0.9995;
  EXPECT_EQ(vorl_store::candidates_line(9, c),
            "  candidates 9: 7 (0.333, holds 1.00), 4 (0.250, holds 0.50) (coverage 1.000)\n");
  EXPECT_EQ(vorl_store::sample_line(3, 1000, 700), "  sample 3: delta 1000 B against alone 700 B (143%)\n");
  EXPECT_EQ(vorl_store::sample_line(3, 5, 0), "  sample 3: delta 5 B against alone 0 B (500%)\n");
  EXPECT_EQ(vorl_store::timing_line(2, {{"fingerprints", 0.25}, {"alone", 0.75}}, 3000000),
            "  timing 2: fingerprints 0.25, alone 0.75  total 1.00 s (3 MB/s)\n");
}

TEST_F(StorePutTest, FirstObjectAloneThenAnOutrightDelta) {
  const Bytes one = vorl::test::text_bytes(vorl::test::MIB, 21);
  const std::string first = with_timing([&] { EXPECT_EQ(put("one", one), 0u); });
  EXPECT_EQ(first.substr(0, first.find('\n') + 1), "  candidates 0:  (coverage 0.000)\n");
  EXPECT_EQ(stages_of(first), (std::vector<std::string>{"fingerprints", "candidates", "alone", "queued",
                                                         "table insert", "cache"}));
  EXPECT_FALSE(store_->entries[0].base);

  const std::string second = with_timing([&] { EXPECT_EQ(put("two", one), 1u); });
  EXPECT_EQ(second.rfind("  candidates 1: 0 (1.000, holds 1.00) (coverage 1.000)\n", 0), 0u) << second;
  EXPECT_EQ(stages_of(second),
            (std::vector<std::string>{"fingerprints", "candidates", "base fetched", "second candidate", "delta",
                                      "queued", "table insert", "cache"}));
  const vorl_store::Entry& e = store_->entries[1];
  EXPECT_EQ(e.base, std::make_optional(0u));
  EXPECT_EQ(e.depth, 1u);
  EXPECT_EQ(e.head, 0u);  // a near copy joins its base's family
  EXPECT_LE(e.stored * 32, e.length);
  // Diagnostics off: nothing is written.
  testing::internal::CaptureStderr();
  EXPECT_EQ(put("three", one), 2u);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  store_.reset();
  auto again = open();
  for (uint32_t id = 0; id < 3; ++id) expect_reads(*again, id, one);
}

// Two identical bases give equal trial totals: the primary's base is kept.
TEST_F(StorePutTest, EqualTrialsKeepTheFirstBase) {
  const Bytes one = vorl::test::text_bytes(vorl::test::MIB / 2, 23);
  put("a", one);
  put("b", one);
  const std::string text = with_timing([&] { put("c", one); });
  EXPECT_NE(text.find("  candidates 2: 1 (0.500, holds 1.00), 0 (0.500, holds 1.00)"), std::string::npos) << text;
  EXPECT_EQ(store_->entries[2].base, std::make_optional(1u));
}

// Each version keeps under 98 percent of the fingerprints of the one
// before, so each starts a family of its own and the chain deepens until a
// head at depth 4 is stored again against its first shallow ancestor.
TEST_F(StorePutTest, DeepHeadIsRecompressed) {
  const size_t len = vorl::test::MIB;
  for (int v = 0; v < 7; ++v) EXPECT_EQ(put("v", sized_version(len, v)), uint32_t(v));
  std::vector<std::pair<std::optional<uint32_t>, uint64_t>> links;
  for (const auto& e : store_->entries) links.emplace_back(e.base, e.depth);
  using L = std::pair<std::optional<uint32_t>, uint64_t>;
  const std::vector<L> want = {{std::nullopt, 0}, {0u, 1}, {1u, 2}, {2u, 3}, {1u, 2}, {4u, 3}, {5u, 4}};
  EXPECT_EQ(links, want);
  for (const auto& e : store_->entries) EXPECT_EQ(e.head, e.id);
  ASSERT_TRUE(store_->wait_writer().ok());
  // Object 4's first line and its rewrite against 1.
  const std::string text = index_text();
  EXPECT_NE(text.find("4\t3\t4\t"), std::string::npos);
  EXPECT_NE(text.find("4\t1\t2\t"), std::string::npos);
  EXPECT_EQ(vorl::test::store_read_text(dir_ + "/objects/4.index").rfind("4\t1\t2\t", 0), 0u);
  store_.reset();
  auto again = open();
  EXPECT_EQ(again->entries[4].base, std::make_optional(1u));
  for (int v = 0; v < 7; ++v) expect_reads(*again, uint32_t(v), sized_version(len, v));
  const auto verified = again->verify();
  EXPECT_EQ(verified.first, 7u);
  EXPECT_TRUE(verified.second.empty());
}

TEST_F(StorePutTest, WriterFailureStopsLaterPuts) {
  backend_->fail_at = 1;
  const Bytes big = vorl::test::text_bytes(300000, 31);
  EXPECT_EQ(put("a", big), 0u);  // queued; the writer fails it
  EXPECT_FALSE(store_->wait_writer().ok());
  auto r = store_->put_bytes("b", vorl::test::text_bytes(300000, 32));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "store: a write failed: test backend: write 1 refused");
  EXPECT_EQ(store_->entries.size(), 1u);
  EXPECT_FALSE(store_->id_of("b"));
}

// A fingerprint insertion that fails after the job was queued still leaves
// the entry and the name: the id is not handed out again.
TEST_F(StorePutTest, FailedInsertionKeepsTheEntry) {
  for (uint64_t k = 0; k < vorl_store::Table::NEW_CAPACITY / 2; ++k) ASSERT_TRUE(store_->table.insert(k << 3, 0).ok());
  ASSERT_EQ(::mkdir((dir_ + "/table.tmp").c_str(), 0777), 0);  // the growth cannot write its file
  const Bytes big = vorl::test::text_bytes(300000, 41);
  auto r = store_->put_bytes("big", big);
  ASSERT_FALSE(r.ok());
  ASSERT_EQ(store_->entries.size(), 1u);
  EXPECT_EQ(store_->id_of("big"), std::make_optional(0u));
  ASSERT_TRUE(store_->wait_writer().ok());
  expect_reads(*store_, 0, big);
  EXPECT_EQ(put("small", Bytes(3, 's')), 1u);
  ASSERT_TRUE(store_->flush().ok());
  EXPECT_EQ(store_->entries[2].name, "pack of 1");
  store_.reset();
  auto again = open();
  expect_reads(*again, 0, big);
  expect_reads(*again, 1, Bytes(3, 's'));
}

// A process killed after a large object's bytes were written and its
// fingerprints inserted, but before its index line: the store is opened
// again, the id goes to a small object that a flush packs, and the same
// large bytes are put again. The fingerprints left under that id must not
// make the packed object a base: its own key still holds the killed
// process's bytes, which decode to another length.
TEST_F(StorePutTest, FingerprintsOfAKilledPutAreDropped) {
  const Bytes big = vorl::test::random_bytes(300000, 51);
  EXPECT_EQ(put("big", big), 0u);
  ASSERT_TRUE(store_->wait_writer().ok());
  store_.reset();
  ASSERT_EQ(::unlink((dir_ + "/index").c_str()), 0);  // its only line
  store_ = open();
  ASSERT_TRUE(store_);
  EXPECT_EQ(store_->entries.size(), 0u);
  for (uint64_t i = 0; i < store_->table.capacity(); ++i)
    ASSERT_EQ(store_->table.slot_id(i), vorl_store::Table::EMPTY) << i;
  EXPECT_EQ(put("small", Bytes(1000, 's')), 0u);
  ASSERT_TRUE(store_->flush().ok());
  EXPECT_EQ(vorl::test::store_message(store_->fetch(0)), "store: object kept in a pack");
  EXPECT_EQ(put("big again", big), 2u);
  EXPECT_FALSE(store_->entries[2].base);
  ASSERT_TRUE(store_->flush().ok());
  store_.reset();
  // The table of an older store still holds such slots: the open drops
  // them, and only them.
  {
    auto s = open();
    ASSERT_TRUE(s->table.insert(12345, 0).ok());  // the packed object
    ASSERT_TRUE(s->table.insert(12345, 1).ok());  // the pack
    ASSERT_TRUE(s->table.insert(12345, 3).ok());  // past the entries
    ASSERT_TRUE(s->table.insert(12345, 2).ok());  // "big again"
  }
  auto again = open();
  EXPECT_EQ(again->table.lookup(12345), (std::vector<uint32_t>{2}));
  expect_reads(*again, 0, Bytes(1000, 's'));
  expect_reads(*again, 2, big);
}

#ifndef VORL_SANITIZE
// A 64 MiB object of the machine's files, then a copy with a few hundred
// scattered edits: a depth-1 delta under 2 percent of its size, without any
// alone form. Then 96 MiB half made of the first object: the coverage is
// below 0.9 and the four-window sample decides.
TEST_F(StorePutTest, RealEditsAndHalfCopies) {
  const size_t len = 64 * vorl::test::MIB;
  const Bytes a = vorl::test::system_binary(len);
  EXPECT_EQ(put("a", a), 0u);
  Bytes b = a;
  vorl::test::store_scattered_edits(b);
  const std::string edit = with_timing([&] { EXPECT_EQ(put("b", b), 1u); });
  const vorl_store::Entry& e = store_->entries[1];
  EXPECT_EQ(e.base, std::make_optional(0u));
  EXPECT_EQ(e.depth, 1u);
  EXPECT_LT(double(e.stored), 0.02 * double(b.size()));
  const auto stages = stages_of(edit);
  EXPECT_EQ(std::count(stages.begin(), stages.end(), "alone in full"), 0) << edit;
  EXPECT_EQ(std::count(stages.begin(), stages.end(), "alone"), 0) << edit;

  Bytes c(a.begin(), a.begin() + ptrdiff_t(48 * vorl::test::MIB));
  const Bytes other = vorl::test::system_text(48 * vorl::test::MIB);
  c.insert(c.end(), other.begin(), other.end());
  const std::string half = with_timing([&] { EXPECT_EQ(put("c", c), 2u); });
  const size_t cov = half.find("(coverage 0.");
  ASSERT_NE(cov, std::string::npos) << half;
  EXPECT_LT(std::stod(half.substr(cov + 10, 5)), 0.9) << half;
  EXPECT_NE(half.find("  sample 2: delta "), std::string::npos) << half;
  store_.reset();
  auto again = open();
  expect_reads(*again, 1, b);
  expect_reads(*again, 2, c);
}
#endif

}  // namespace
}  // namespace store_put_test
