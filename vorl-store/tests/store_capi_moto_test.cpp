// The store on S3 end to end through the C interface, against moto's S3
// server: with moto checking every signature, and behind the checking proxy
// for prefixes with "+", "=" and non-ASCII characters, which moto itself
// cannot check. The store example runs on a bucket too.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>

#include "vorl-store/tests/s3_fixtures.h"
#include "vorl-store/src/s3/s3_backend.h"
#include "vorl.h"

namespace store_capi_moto_test {
namespace {

using vorl::test::Bytes;

// Objects above 16 MiB go up in parts: 40 MiB in three, the smaller one in
// two.
#ifdef VORL_SANITIZE
constexpr size_t LARGE = 16777216 + 4096;
#else
constexpr size_t LARGE = 41943040;
#endif
// One full 16 MiB part plus a 4096-byte tail, the cheapest size that still takes the multipart
// path.
constexpr size_t TWO_PARTS = 16777216 + 4096;

// Puts small objects and one large random object, flushes, reads back,
// rebases, deletes, compacts, verifies, and reads everything again after a
// reopen.
void round_trip(const std::string& url, size_t large) {
  const std::string dir = vorl::test::temp_dir();
  vorl_store_t* s = vorl_store_open(dir.c_str(), url.c_str());
  ASSERT_NE(s, nullptr) << url;
  std::map<int64_t, Bytes> put;
  for (int i = 0; i < 5; ++i) {
    // Sizes run 1000, 4000, 7000, 10000 and 13000 bytes, each from its own seed, so a read that
    // returned the wrong object would not compare equal.
    Bytes b = vorl::test::text_bytes(1000 + 3000 * size_t(i), uint64_t(i) + 1);
    const int64_t id = vorl_store_put(s, ("small " + std::to_string(i)).c_str(), b.data(), b.size());
    ASSERT_GE(id, 0);
    put[id] = std::move(b);
  }
  Bytes big = vorl::test::random_bytes(large, 40);
  const int64_t big_id = vorl_store_put(s, "big", big.data(), big.size());
  ASSERT_GE(big_id, 0);
  // The move comes after the put has returned, since the put reads through big.data(). From here
  // on the map holds the expected bytes.
  put[big_id] = std::move(big);
  ASSERT_EQ(vorl_store_flush(s), 0) << url;
  for (const auto& [id, b] : put) EXPECT_EQ(vorl::test::store_get(s, id), b) << id;
  EXPECT_EQ(vorl_store_id_of(s, "big"), big_id);
  EXPECT_EQ(vorl_store_rebase(s, uint32_t(big_id)), 0);
  const int64_t gone = vorl_store_id_of(s, "small 1");
  ASSERT_GE(gone, 0);
  EXPECT_EQ(vorl_store_delete(s, uint32_t(gone)), 0);
  // The deleted object leaves the expectations too, or the read loop after the reopen would ask
  // for it and fail.
  put.erase(gone);
  EXPECT_GE(vorl_store_compact(s), 0);
  EXPECT_EQ(vorl_store_verify(s), 0);
  uint64_t bytes = 0, stored = 0;
  EXPECT_EQ(vorl_store_stats(s, &bytes, &stored), 0);
  // Random bytes do not compress, so the big object alone accounts for at least its own length,
  // and the small objects left beside it push the total above that.
  EXPECT_GT(stored, uint64_t(large));
  // An explicit flush gives a result code to assert on, where the close below reports nothing.
  ASSERT_EQ(vorl_store_flush(s), 0);
  vorl_store_close(s);

  // The same directory and URL again. The first handle has to be closed by now, because a
  // directory admits one open handle at a time.
  s = vorl_store_open(dir.c_str(), url.c_str());
  ASSERT_NE(s, nullptr);
  for (const auto& [id, b] : put) EXPECT_EQ(vorl::test::store_get(s, id), b) << id;
  EXPECT_EQ(vorl_store_verify(s), 0);
  const Bytes later = vorl::test::bytes_of("after the reopen");
  const int64_t id = vorl_store_put(s, "later", later.data(), later.size());
  ASSERT_GE(id, 0);
  EXPECT_EQ(vorl_store_flush(s), 0);
  EXPECT_EQ(vorl::test::store_get(s, id), later);
  vorl_store_close(s);
}

class StoreCapiMoto : public vorl::test::MotoSuite<StoreCapiMoto> {};

TEST_F(StoreCapiMoto, StoreOnABucketRoundTrips) {
  round_trip("s3://vorl-test/prefix", LARGE);
}

TEST_F(StoreCapiMoto, MissingBucketShowsFirstAtTheFlush) {
  const std::string dir = vorl::test::temp_dir();
  // Opening sends no request.
  vorl_store_t* s = vorl_store_open(dir.c_str(), "s3://no-such-bucket/p");
  ASSERT_NE(s, nullptr);
  ASSERT_GE(vorl_store_put(s, "x", reinterpret_cast<const uint8_t*>("x"), 1), 0);
  // The put above only queues its byte and succeeds. The flush is the first call that needs the
  // bucket, and -2 marks a failed operation, as opposed to -1 for bad arguments.
  EXPECT_EQ(vorl_store_flush(s), -2);
  vorl_store_close(s);
}

#ifdef VORL_STORE_EXAMPLE
TEST_F(StoreCapiMoto, ExampleRunsOnABucket) {
  const std::string dir = vorl::test::temp_dir();
  const std::string command =
      std::string(VORL_STORE_EXAMPLE) + " '" + dir + "' s3://vorl-test/example > /dev/null";
  EXPECT_EQ(std::system(command.c_str()), 0);
}
#endif

// moto unchecked behind the checking proxy: keys under prefixes with "+",
// "=" and non-ASCII characters, each request's body hash and signature
// checked against botocore.
class StoreCapiMotoProxy : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    moto_ = new vorl::test::S3Moto(false);
    // Leaves proxy_ null. A failure to start is reported by SetUp, in each test.
    if (moto_->port() <= 0) return;
    const std::string work = vorl::test::temp_dir();
    log_ = work + "/log";
    keys_ = work + "/keys";
    {
      const auto [id, secret] = moto_->keys();
      // Both streams are temporaries, closed at the end of their statements, so the files are
      // complete before the proxy process starts and reads them.
      std::ofstream(keys_) << id << "\n" << secret << "\n";
      std::ofstream(work + "/script") << "{\"proxy\": \"" << moto_->url() << "\", \"keys\": \"" << keys_
                                      << "\", \"region\": \"us-east-1\"}";
    }
    proxy_ = new vorl::test::S3ServerProcess(
        {"python3", vorl::test::s3_script_path("s3_fault_server.py"), work + "/script", log_});
  }
  static void TearDownTestSuite() {
    // The proxy goes first because it forwards to moto. Deleting null is harmless when either was
    // not started.
    delete proxy_;
    delete moto_;
    proxy_ = nullptr;
    moto_ = nullptr;
  }
  void SetUp() override {
    ASSERT_GT(moto_->port(), 0) << "moto's server did not start (python3 with moto 5.2.1 is needed)";
    ASSERT_TRUE(proxy_ && proxy_->port > 0) << "the checking proxy did not start";
    moto_->use(proxy_->url());
  }
  // The requests the proxy saw, and those it refused as forged.
  static std::pair<int, int> verdicts() {
    // The log is read from its start on each call, so the counts cover the whole suite so far.
    // Tests therefore compare a count taken before with one taken after.
    std::ifstream f(log_);
    int seen = 0, refused = 0;
    for (std::string l; std::getline(f, l);) {
      ++seen;
      if (l.find("\"verdict\": \"ok\"") != std::string::npos) continue;
      ++refused;
      // A refusal for a reason other than the signature fails the test that is counting, whatever
      // numbers it expects.
      EXPECT_NE(l.find("\"verdict\": \"SignatureDoesNotMatch\""), std::string::npos) << l;
    }
    return {seen, refused};
  }
  vorl::test::S3EnvScope env_;
  static inline vorl::test::S3Moto* moto_ = nullptr;
  static inline vorl::test::S3ServerProcess* proxy_ = nullptr;
  static inline std::string log_, keys_;
};

TEST_F(StoreCapiMotoProxy, PrefixesWithReservedAndNonAsciiCharactersRoundTrip) {
  const auto before = verdicts();
  // The escapes are the UTF-8 bytes of two non-ASCII characters. The prefix also holds a slash, a
  // space and a bare "%", which must travel as data and not as the start of an escape.
  round_trip("s3://vorl-test/a+b=c/caf\xC3\xA9 \xE6\x97\xA5~%", TWO_PARTS);
  const auto after = verdicts();
  // Without new requests in the log, the unchanged refusal count below would prove nothing.
  EXPECT_GT(after.first, before.first + 10);
  EXPECT_EQ(after.second, before.second);
}

TEST_F(StoreCapiMotoProxy, KeysWithReservedAndNonAsciiCharactersRoundTrip) {
  auto b = vorl_store::s3::S3Backend::create("s3://vorl-test/k=v+w");
  ASSERT_TRUE(b.ok()) << b.error().message;
  const auto before = verdicts();
  const std::string keys[] = {"a+b", "c=d", "caf\xC3\xA9", "\xE6\x97\xA5 x~y%z"};
  for (size_t i = 0; i < std::size(keys); ++i) {
    // Sizes are 0, 1000, 2000 and 3000, so the first key also covers an empty body.
    const Bytes object = vorl::test::random_bytes(1000 * i, i + 3);
    ASSERT_TRUE((*b)->write(keys[i], object).ok()) << keys[i];
    EXPECT_EQ((*b)->len(keys[i]), uint64_t(object.size())) << keys[i];
    auto r = (*b)->read(keys[i]);
    ASSERT_TRUE(r.ok()) << keys[i] << ": " << r.error().message;
    EXPECT_TRUE(*r == object) << keys[i];
  }
  auto listed = (*b)->list();
  ASSERT_TRUE(listed.ok()) << listed.error().message;
  // An exact count: objects that other tests leave in the same bucket under other prefixes must
  // not be listed.
  ASSERT_EQ(listed->size(), std::size(keys));
  for (const std::string& k : keys) {
    // Listed names are compared with the bare keys, so the backend has to strip its prefix and
    // undo any encoding. Order does not matter.
    EXPECT_TRUE(std::any_of(listed->begin(), listed->end(), [&](const auto& e) { return e.first == k; })) << k;
    EXPECT_TRUE((*b)->remove(k).ok()) << k;
    EXPECT_FALSE((*b)->exists(k)) << k;
  }
  const auto after = verdicts();
  // Write, len, read, remove and exists for four keys make 20 calls, and the listing is one more:
  // 21 at one request each.
  EXPECT_GT(after.first, before.first + 20);
  EXPECT_EQ(after.second, before.second);
}

TEST_F(StoreCapiMotoProxy, TheProxyRefusesAWrongSecret) {
  const int refused = verdicts().second;
  // Changes only the client's side. The proxy still checks against the secret in its keys file, so
  // the signatures no longer match.
  setenv("AWS_SECRET_ACCESS_KEY", "not-the-secret", 1);
  const std::string dir = vorl::test::temp_dir();
  vorl_store_t* s = vorl_store_open(dir.c_str(), "s3://vorl-test/a+b");
  ASSERT_NE(s, nullptr);
  ASSERT_GE(vorl_store_put(s, "x", reinterpret_cast<const uint8_t*>("x"), 1), 0);
  EXPECT_EQ(vorl_store_flush(s), -2);
  vorl_store_close(s);
  // Shows that the -2 came with a signature refusal, since verdicts() rejects other reasons. The
  // number of refused requests is left open.
  EXPECT_GT(verdicts().second, refused);
}

}  // namespace
}  // namespace store_capi_moto_test
