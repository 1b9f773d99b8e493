// The S3 backend against moto's S3 server with every signature checked:
// objects around the 16 MiB piece size round-trip, listings span pages, and
// a wrong secret is refused.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "vorl-store/tests/s3_fixtures.h"
#include "vorl-store/src/s3/s3_backend.h"

namespace s3_moto_test {
namespace {

using vorl::test::Bytes;
using vorl_store::s3::S3Backend;

// Runs the S3 backend against one server process that the whole suite shares, started before the
// first test and stopped after the last. Before each test the environment is pointed at that
// server, and the test then creates its own backend from a URL. Objects stay on the server between
// tests, so the round-trip test removes what it writes and the listing test counts on finding only
// its own keys.
class S3MotoTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new vorl::test::S3Moto(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    ASSERT_GT(server_->port(), 0) << "moto's server did not start (python3 with moto 5.2.1 is needed)";
    server_->use();
  }
  // ASSERT_ macros need a void function, so a failed create is recorded with EXPECT_ and yields
  // null.
  std::unique_ptr<S3Backend> backend(const std::string& url) {
    auto b = S3Backend::create(url);
    EXPECT_TRUE(b.ok());
    return b.ok() ? std::move(*b) : nullptr;
  }
  // Built before SetUp runs and destroyed after the test, so it also undoes variables a test
  // overwrites itself.
  vorl::test::S3EnvScope env_;
  static inline vorl::test::S3Moto* server_ = nullptr;
};

TEST_F(S3MotoTest, ObjectsRoundTrip) {
  auto b = backend("s3://vorl-test/prefix/");
#ifdef VORL_SANITIZE
  const size_t sizes[] = {0, 1000, 16777217};
#else
  // Exactly one 16 MiB piece, one byte more, and 40 MiB, which is two full pieces and a half.
  const size_t sizes[] = {0, 1000, 16777216, 16777217, 41943040};
#endif
  for (size_t n : sizes) {
    const std::string key = std::to_string(n);
    const Bytes object = vorl::test::random_bytes(n, n + 1);
    auto w = b->write(key, object);
    ASSERT_TRUE(w.ok()) << n << ": " << w.error().message;
    EXPECT_EQ(b->len(key), uint64_t(n));
    EXPECT_TRUE(b->exists(key));
    auto r = b->read(key);
    ASSERT_TRUE(r.ok()) << n << ": " << r.error().message;
    EXPECT_TRUE(*r == object) << n;
    ASSERT_TRUE(b->remove(key).ok());
    EXPECT_FALSE(b->exists(key));
    auto gone = b->read(key);
    ASSERT_FALSE(gone.ok());
    EXPECT_EQ(gone.error().message, "S3 GET prefix/" + key + ": not found");
    EXPECT_EQ(gone.error().kind, vorl::IoError::Kind::NotFound);
  }
  // Removing an absent key succeeds here, whereas the local backend reports NotFound.
  EXPECT_TRUE(b->remove("never").ok());
}

TEST_F(S3MotoTest, ListingSpansPages) {
  // Without a prefix: moto checks the signature of a query value holding
  // "%2F" against its decoded form and refuses it (the signing of such
  // values is compared with botocore's elsewhere).
  auto b = backend("s3://vorl-test");
  // S3 returns at most 1000 keys a page, so 1003 need a second one.
  const int n = 1003;
  std::atomic<int> next{0}, failed{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < 8; ++t)
    workers.emplace_back([&] {
      for (int i; (i = next.fetch_add(1)) < n;)
        if (!b->write(std::to_string(i) + ".index", vorl::test::bytes_of(std::string(size_t(i % 7), 'x'))).ok()) ++failed;
    });
  for (auto& w : workers) w.join();
  ASSERT_EQ(failed.load(), 0);
  auto l = b->list();
  ASSERT_TRUE(l.ok()) << l.error().message;
  ASSERT_EQ(l->size(), size_t(n));
  // '.' sorts before the digits, so "1.index" comes ahead of "10.index".
  EXPECT_EQ((*l)[0], std::make_pair(std::string("0.index"), uint64_t(0)));
  EXPECT_EQ((*l)[1], std::make_pair(std::string("1.index"), uint64_t(1)));
  EXPECT_TRUE(std::is_sorted(l->begin(), l->end()));
}

TEST_F(S3MotoTest, WrongSecretIsRefused) {
  // Must precede backend(), after SetUp has set the valid keys; the key id stays right, so only
  // the signature mismatches.
  setenv("AWS_SECRET_ACCESS_KEY", "not-the-secret", 1);
  auto b = backend("s3://vorl-test");
  auto w = b->write("k", vorl::test::bytes_of("x"));
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().message, "S3 PUT k: 403 SignatureDoesNotMatch");
  EXPECT_EQ(w.error().message.find("not-the-secret"), std::string::npos);
}

}  // namespace
}  // namespace s3_moto_test
