// Fingerprints of stored objects, the sample windows and the scoring of
// earlier objects as candidate bases.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "parallel.h"
#include "vorl-store/tests/store_fixtures.h"
#include "vorl-store/src/fingerprints.h"

namespace store_fp_test {
namespace {

using vorl::test::Bytes;

struct Tensor {
  std::string name;
  std::string dtype;
  uint64_t width;
  uint64_t size;
};

// A safetensors file holding the tensors in order, each filled from `seed`.
Bytes safetensors_file(const std::vector<Tensor>& tensors, uint8_t seed) {
  std::string header = "{";
  uint64_t at = 0;
  for (const Tensor& t : tensors) {
    if (header.size() > 1) header += ",";
    header += "\"" + t.name + "\":{\"dtype\":\"" + t.dtype + "\",\"shape\":[" + std::to_string(t.size / t.width) +
              "],\"data_offsets\":[" + std::to_string(at) + "," + std::to_string(at + t.size) + "]}";
    at += t.size;
  }
  header += "}";
  Bytes out(8);
  const uint64_t n = header.size();
  for (int i = 0; i < 8; ++i) out[size_t(i)] = uint8_t(n >> (8 * i));
  out.insert(out.end(), header.begin(), header.end());
  for (uint64_t i = 0; i < at; ++i) out.push_back(uint8_t(i * 131 + seed));
  return out;
}

// FNV-1a 64 over the name, then width and size as 8 bytes little-endian
// each, written out byte by byte.
uint64_t expected_fingerprint(const Tensor& t) {
  std::string key = t.name;
  for (uint64_t v : {t.width, t.size})
    for (int i = 0; i < 8; ++i) key.push_back(char(uint8_t(v >> (8 * i))));
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : key) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return (h >> 2) | 1;
}

TEST(StoreFingerprints, TensorFingerprintsAreFnvOfNameWidthAndSize) {
  const std::vector<Tensor> table = {
      {"embed.weight", "F16", 2, 4096}, {"layers.0.bias", "F32", 4, 64},  {"mask", "BOOL", 1, 7},
      {"step", "I64", 8, 8},            {"norm.weight", "BF16", 2, 300}, {"ids", "U8", 1, 1000},
  };
  const auto a = vorl_store::fingerprints_and_anchors(safetensors_file(table, 1));
  ASSERT_EQ(a.fingerprints.size(), table.size());
  for (size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(a.fingerprints[i], expected_fingerprint(table[i])) << table[i].name;
    EXPECT_EQ(a.fingerprints[i] & 1, 1u);
    EXPECT_LT(a.fingerprints[i], vorl_store::FP_LIMIT);
  }
  EXPECT_TRUE(a.anchors.empty());
  // New values under the same layout keep every fingerprint.
  EXPECT_EQ(vorl_store::fingerprints_and_anchors(safetensors_file(table, 77)).fingerprints, a.fingerprints);
  // A file without tensors is a tensor object with no fingerprints at all.
  const auto none = vorl_store::fingerprints_and_anchors(safetensors_file({}, 0));
  EXPECT_TRUE(none.fingerprints.empty());
  EXPECT_TRUE(none.anchors.empty());
}

// The segments' anchors together are the anchors of one pass over the whole
// object, whatever the number of threads; the fingerprints are their hashes
// below 2^62.
TEST(StoreFingerprints, SegmentsGiveTheAnchorsOfOnePass) {
#ifdef VORL_SANITIZE
  const size_t len = 2 * vorl::test::MIB;
#else
  const size_t len = vorl_store::FP_SEGMENT + 3000;
#endif
  const Bytes data = vorl::test::system_binary(len);
  ASSERT_EQ(data.size(), len);
  std::vector<vorl::ldm::Anchor> whole;
  vorl::ldm::sparse_anchors(data.data(), data.size(), 0, whole);
  const auto a = vorl_store::fingerprints_and_anchors(data);
  EXPECT_EQ(a.anchors, whole);
  std::vector<uint64_t> fps;
  for (const auto& [h, p] : whole)
    if (h < (uint64_t(1) << 62)) fps.push_back(h);
  EXPECT_EQ(a.fingerprints, fps);
  EXPECT_GT(fps.size(), whole.size() / 8);
  EXPECT_LT(fps.size(), whole.size() / 2);
  for (uint64_t empty : {0, 31}) {
    const auto small = vorl_store::fingerprints_and_anchors(std::span<const uint8_t>(data.data(), empty));
    EXPECT_TRUE(small.anchors.empty());
  }
}

TEST(StoreFingerprints, SampleWindows) {
  constexpr uint64_t M = 1048576;
  struct Case {
    uint64_t length;
    std::vector<uint64_t> starts;  // of 8 MiB windows; empty: the whole object
  };
  const Case cases[] = {
      {0, {}},
      {262144, {}},
      {64 * M, {}},
      {64 * M + 1, {4 * M, 20 * M, 36 * M, 52 * M}},  // q = 8 MiB
      {96 * M, {8 * M, 32 * M, 56 * M, 80 * M}},      // q = 12 MiB
      {100 * M + 7, {(100 * M + 7) / 8 - 4 * M, 3 * ((100 * M + 7) / 8) - 4 * M, 5 * ((100 * M + 7) / 8) - 4 * M,
                     7 * ((100 * M + 7) / 8) - 4 * M}},
  };
  for (const Case& c : cases) {
    const vorl_store::Windows w = vorl_store::sample_windows(c.length);
    if (c.starts.empty()) {
      ASSERT_EQ(w.list.size(), 1u) << c.length;
      EXPECT_EQ(w.list[0].start, 0u);
      EXPECT_EQ(w.list[0].length, c.length);
      EXPECT_EQ(w.total, c.length);
      continue;
    }
    ASSERT_EQ(w.list.size(), 4u) << c.length;
    for (size_t k = 0; k < 4; ++k) {
      EXPECT_EQ(w.list[k].start, c.starts[k]) << c.length << " window " << k;
      EXPECT_EQ(w.list[k].length, 8 * M);
      EXPECT_LE(w.list[k].start + w.list[k].length, c.length);
    }
    EXPECT_EQ(w.total, 32 * M);
  }
}

// A store whose index names objects 0 to 5 (2 deleted), all large, with
// fingerprints placed in its table by hand.
class StoreCandidatesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = vorl::test::temp_dir();
    std::string index;
    for (uint32_t id = 0; id < 6; ++id) index += vorl::test::store_line(id, std::nullopt, 300000, 1000, "o");
    index += "D\t2\n";
    vorl::test::store_write_text(dir_ + "/index", index);
    store_ = vorl::test::store_open_counted(dir_, nullptr);
    ASSERT_TRUE(store_);
  }
  // Fingerprints first .. first + n - 1, each held by every id of `ids`.
  void hold(uint64_t first, uint64_t n, std::vector<uint32_t> ids) {
    for (uint64_t f = first; f < first + n; ++f)
      for (uint32_t id : ids) ASSERT_TRUE(store_->table.insert(f << 8, id).ok());
  }
  vorl_store::Candidates find(uint64_t first, uint64_t n) {
    std::vector<uint64_t> fps;
    for (uint64_t f = first; f < first + n; ++f) fps.push_back(f << 8);
    return store_->candidates(fps);
  }
  std::vector<uint32_t> ids(const vorl_store::Candidates& c) {
    std::vector<uint32_t> out;
    for (const auto& x : c.list) out.push_back(x.id);
    return out;
  }

  std::string dir_;
  std::unique_ptr<vorl_store::Store> store_;
};

TEST_F(StoreCandidatesTest, ThreeWayTieGoesToTheHighestId) {
  hold(1, 30, {1, 3, 4});
  const auto c = find(1, 30);
  ASSERT_EQ(ids(c), (std::vector<uint32_t>{4, 3}));
  EXPECT_DOUBLE_EQ(c.list[0].share, 1.0 / 3);
  EXPECT_DOUBLE_EQ(c.list[0].holds, 1.0);
  EXPECT_DOUBLE_EQ(c.coverage, 1.0);
}

TEST_F(StoreCandidatesTest, DeletedAndUnknownIdsNeverScore) {
  // 2 is deleted, 6 and 1000 lie past the entries: 0 takes each whole weight.
  hold(1, 10, {0, 2, 6, 1000});
  hold(11, 10, {2, 7});
  const auto c = find(1, 20);
  ASSERT_EQ(ids(c), (std::vector<uint32_t>{0}));
  EXPECT_DOUBLE_EQ(c.list[0].share, 0.5);
  EXPECT_DOUBLE_EQ(c.list[0].holds, 0.5);
  EXPECT_DOUBLE_EQ(c.coverage, 0.5);
}

TEST_F(StoreCandidatesTest, PrimaryAndSecond) {
  // 40 against 39 fingerprints: 39 >= 0.95 x 40, so the newer one leads.
  hold(1, 40, {1});
  hold(101, 39, {3});
  auto both = [&](uint64_t second_first, uint64_t second_n) {
    std::vector<uint64_t> fps;
    for (uint64_t f = 1; f <= 40; ++f) fps.push_back(f << 8);
    for (uint64_t f = second_first; f < second_first + second_n; ++f) fps.push_back(f << 8);
    return store_->candidates(fps);
  };
  EXPECT_EQ(ids(both(101, 39)), (std::vector<uint32_t>{3, 1}));
  // 37 < 0.95 x 40: the older one leads; 2 x 37 >= 40 keeps the second.
  EXPECT_EQ(ids(both(101, 37)), (std::vector<uint32_t>{1, 3}));
  // 2 x 20 >= 40 is a second candidate; 2 x 19 < 40 is not.
  EXPECT_EQ(ids(both(101, 20)), (std::vector<uint32_t>{1, 3}));
  EXPECT_EQ(ids(both(101, 19)), (std::vector<uint32_t>{1}));
  // Of two possible seconds the larger share wins, then the higher id.
  hold(201, 30, {5});
  hold(301, 30, {4});
  std::vector<uint64_t> fps;
  for (uint64_t f : {1, 101, 201, 301})
    for (uint64_t k = 0; k < 30; ++k) fps.push_back((f + k) << 8);
  EXPECT_EQ(ids(store_->candidates(fps)), (std::vector<uint32_t>{5, 4}));
}

TEST_F(StoreCandidatesTest, NoCandidates) {
  EXPECT_TRUE(find(1, 0).list.empty());
  EXPECT_EQ(find(1, 0).coverage, 0.0);
  EXPECT_TRUE(find(1, 10).list.empty());
  // One fingerprint of a hundred: share 0.01 < 0.02 gives none, the
  // coverage still counts it; two of a hundred give a candidate.
  hold(1, 2, {3});
  const auto one = find(2, 100);
  EXPECT_TRUE(one.list.empty());
  EXPECT_DOUBLE_EQ(one.coverage, 0.01);
  EXPECT_EQ(ids(find(1, 100)), (std::vector<uint32_t>{3}));
}

// Only objects kept under their own key are bases. A slot under a packed
// object's id, a waiting one's or a pack's was left by a put that never
// finished (the id was handed out again): it takes no share of the weight.
TEST_F(StoreCandidatesTest, PackedWaitingAndPackIdsNeverScore) {
  store_.reset();
  std::string index = vorl::test::store_read_text(dir_ + "/index");
  index += vorl::test::store_line(6, std::nullopt, 1000, 0, "packed", std::make_pair(8u, 0u));
  index += vorl::test::store_line(7, std::nullopt, 1000, 0, "packed too", std::make_pair(8u, 1u));
  index += vorl::test::store_line(8, std::nullopt, 0, 600, "pack of 2");
  vorl::test::store_write_text(dir_ + "/index", index);
  store_ = vorl::test::store_open_counted(dir_, nullptr);
  ASSERT_TRUE(store_);
  auto waiting = store_->put_bytes("waiting", vorl::test::Bytes(100, 'w'));
  ASSERT_TRUE(waiting.ok());
  ASSERT_EQ(*waiting, 9u);
  hold(1, 10, {0, 6, 8});
  hold(11, 10, {1, 9, 7});
  const auto c = find(1, 20);
  ASSERT_EQ(ids(c), (std::vector<uint32_t>{1, 0}));
  EXPECT_DOUBLE_EQ(c.list[0].share, 0.5);
  EXPECT_DOUBLE_EQ(c.list[1].share, 0.5);
}

}  // namespace
}  // namespace store_fp_test
