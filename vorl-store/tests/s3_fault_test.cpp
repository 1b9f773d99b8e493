// The S3 backend against a scripted server of the test's own: retries,
// region answers, expired tokens, instance and container credentials,
// ranged reads, multipart uploads, stalls, resets and oversized bodies.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>

#include "lib/inner.h"
#include "util/cost_meter.h"
#include "vorl-store/tests/s3_fixtures.h"
#include "vorl-store/src/s3/s3_backend.h"

namespace s3_fault_test {
namespace {

using vorl::test::Bytes;
using vorl_store::s3::S3Backend;

// A scripted server and a backend on it (bucket "bk", no prefix, static
// credentials unless the test clears them).
class S3FaultTest : public ::testing::Test {
 protected:
  // Writes the script, starts the server on it, then creates the backend. The endpoint must be in
  // the environment before create, which reads it there; a session token or a container URI may
  // still be set after this call, as two tests do.
  void start(const std::string& script_json, bool static_keys = true, const std::string& cert = "") {
    dir_ = vorl::test::temp_dir();
    vorl::test::store_write_text(dir_ + "/script.json", script_json);
    std::vector<std::string> args = {"python3", vorl::test::s3_script_path("s3_fault_server.py"), dir_ + "/script.json",
                                     dir_ + "/log"};
    if (!cert.empty()) args.push_back(cert);
    server_ = std::make_unique<vorl::test::S3ServerProcess>(args);
    ASSERT_GT(server_->port, 0);
    std::string url = server_->url();
    if (!cert.empty()) url.replace(0, 4, "https");
    setenv("AWS_ENDPOINT_URL_S3", url.c_str(), 1);
    if (static_keys) {
      setenv("AWS_ACCESS_KEY_ID", "AKTEST", 1);
      setenv("AWS_SECRET_ACCESS_KEY", "secret-never-shown", 1);
    }
    auto b = S3Backend::create("s3://bk");
    ASSERT_TRUE(b.ok());
    backend_ = std::move(*b);
    // Credential requests go to the same server, so they use up script answers and appear in the
    // log like object requests.
    backend_->set_metadata_base(server_->url());
    backend_->set_container_base(server_->url());
  }
  // The logged requests as "METHOD path" lines, and their raw JSON.
  std::vector<std::string> requests() {
    // Reads the whole log again on each call and appends it to raw_, which is not cleared. After a
    // second call the old lines stand in raw_ twice, but the indices of the first call still hold.
    std::vector<std::string> out;
    std::ifstream f(dir_ + "/log");
    for (std::string l; std::getline(f, l);) {
      auto field = [&](const std::string& k) {
        size_t a = l.find("\"" + k + "\": \"") + k.size() + 5;
        return l.substr(a, l.find('"', a) - a);
      };
      out.push_back(field("method") + " " + field("path"));
      raw_.push_back(l);
    }
    return out;
  }
  vorl::test::S3EnvScope env_;
  std::string dir_;
  std::unique_ptr<vorl::test::S3ServerProcess> server_;
  std::unique_ptr<S3Backend> backend_;
  std::vector<std::string> raw_;
};

// The headers argument is a whole JSON object, while extra is raw text that must begin with its
// own comma, such as the fill and action fields.
std::string answer(int status, const std::string& body = "", const std::string& headers = "{}",
                         const std::string& extra = "") {
  std::string b;
  // Escapes quotes, line feeds and carriage returns, so a plain body fits in the script's JSON.
  // Backslashes pass through as they are, so a body that is already escaped must not come this
  // way.
  for (char c : body) b += c == '"' ? std::string("\\\"") : c == '\n' ? std::string("\\n") : c == '\r' ? std::string("\\r") : std::string(1, c);
  return "{\"status\": " + std::to_string(status) + ", \"body\": \"" + b + "\", \"headers\": " + headers + extra + "}";
}

std::string error_body(const std::string& code) { return "<Error><Code>" + code + "</Code></Error>"; }

// The repeating pattern the server fills bodies with.
Bytes fill_pattern(uint64_t start, uint64_t n) {
  Bytes b(n);
  // The values repeat every 251 bytes, which does not divide 16 MiB, so a range put at the wrong
  // place shows. At 16777216 the remainder is 125 and the byte 875 % 251 = 122, while offset 0
  // holds 0.
  for (uint64_t i = 0; i < n; ++i) b[i] = uint8_t((start + i) * 7 % 251);
  return b;
}

// The script has a single answer and the server gives it to all four attempts: the last answer of
// a script repeats. Other tests rely on this too.
TEST_F(S3FaultTest, SlowDownGivesUp) {
  start("[" + answer(503, error_body("SlowDown")) + "]");
  const auto t0 = std::chrono::steady_clock::now();
  auto r = backend_->read("k");
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "S3 GET k: gave up after 4 attempts (503 SlowDown)");
  EXPECT_EQ(r.error().kind, vorl::IoError::Kind::Other);
  // The three pauses between four attempts must take at least 1.4 s together, so retrying without
  // waiting would fail here.
  EXPECT_GE(secs, 1.4);
  EXPECT_EQ(requests().size(), 4u);
  // The secret never travels or shows.
  for (const std::string& l : raw_) EXPECT_EQ(l.find("secret-never-shown"), std::string::npos);
  EXPECT_NE(raw_[0].find("\"user-agent\": \"vorl-store/0.24.0\""), std::string::npos);
  EXPECT_NE(raw_[0].find("\"range\": \"bytes=0-16777215\""), std::string::npos);
  EXPECT_EQ(raw_[0].find("\"accept\""), std::string::npos);
}

// Three failures of different kinds use up all but the last of the four attempts.
TEST_F(S3FaultTest, RetriesThenAnswers) {
  // 500, a reset before the answer, a body cut short, 429, then the object.
  start("[" + answer(500, error_body("InternalError")) + ", {\"action\": \"reset\"}, " +
        answer(200, "", "{}", ", \"fill\": 1000, \"action\": \"cut\"") + "," + answer(200, "hello") + "]");
  auto r = backend_->read("k");
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(*r, vorl::test::bytes_of("hello"));
  EXPECT_EQ(requests().size(), 4u);
}

// The first attempt ends by the client's stall limit, the second by the length of its body. A 404
// would settle the read as not found, but with 2000000 bytes of body it counts as a failed attempt
// and is tried again.
TEST_F(S3FaultTest, StallsAndOversizedBodiesFailTheAttempt) {
  start("[" + answer(200, "", "{}", ", \"fill\": 100, \"action\": \"stall\", \"seconds\": 4") + "," +
        answer(404, "", "{}", ", \"fill\": 2000000") + "," + answer(200, "ok") + "]");
  vorl_store::s3::Limits limits;
  limits.stall_ms = 1000;
  backend_->set_limits(limits);
  auto r = backend_->read("k");
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(*r, vorl::test::bytes_of("ok"));
  EXPECT_EQ(requests().size(), 3u);
}

// A 301 that names a region makes the client sign again for that region, once: the second 301 ends
// the read. The region is kept, so the later 400 naming the same one gives nothing new to try.
// That makes three requests for two reads.
TEST_F(S3FaultTest, RegionAnswers) {
  const std::string moved = answer(301, "", "{\"x-amz-bucket-region\": \"eu-west-3\"}");
  start("[" + moved + "," + moved + "," + answer(400, "<Error><Region>eu-west-3</Region></Error>") + "]");
  auto r = backend_->read("k");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "S3 GET k: 301 ");
  EXPECT_EQ(backend_->region(), "eu-west-3");
  auto again = backend_->read("k");
  EXPECT_EQ(again.error().message, "S3 GET k: 400 ");
  requests();
  ASSERT_EQ(raw_.size(), 3u);
  EXPECT_NE(raw_[0].find("/us-east-1/s3/aws4_request"), std::string::npos);
  EXPECT_NE(raw_[1].find("/eu-west-3/s3/aws4_request"), std::string::npos);
}

// Without keys in the environment the backend asks the instance service in three steps: a session
// token, the role's name, the role's keys. After an ExpiredToken answer to the object read the
// cached keys are not used again: the three steps run once more before the read is repeated.
TEST_F(S3FaultTest, InstanceCredentialsAndExpiredToken) {
  const std::string doc1 =
      "{\\\"AccessKeyId\\\": \\\"AK1\\\", \\\"SecretAccessKey\\\": \\\"S1\\\", \\\"Token\\\": \\\"T1\\\", "
      "\\\"Expiration\\\": \\\"2099-01-01T00:00:00Z\\\"}";
  std::string doc2 = doc1;
  doc2.replace(doc2.find("AK1"), 3, "AK2").replace(doc2.find("T1"), 2, "T2");
  // The documents already hold escaped quotes; answer() would escape them a second time and end
  // the JSON string early.
  auto doc = [](const std::string& d) { return "{\"status\": 200, \"body\": \"" + d + "\"}"; };
  // Only the first line of the role list counts, without its blanks and carriage return, so the
  // next path ends in role1.
  start("[" + answer(200, "TOKEN") + "," + answer(200, " role1 \r\nother\n") + "," + doc(doc1) + "," +
            answer(403, error_body("ExpiredToken")) + "," + answer(200, "TOKEN2") + "," +
            answer(200, "role1") + "," + doc(doc2) + "," + answer(200, "data") + "]",
        false);
  auto r = backend_->read("k");
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(*r, vorl::test::bytes_of("data"));
  EXPECT_EQ(requests(), (std::vector<std::string>{"PUT /latest/api/token", "GET /latest/meta-data/iam/security-credentials/",
                                                  "GET /latest/meta-data/iam/security-credentials/role1", "GET /bk/k",
                                                  "PUT /latest/api/token", "GET /latest/meta-data/iam/security-credentials/",
                                                  "GET /latest/meta-data/iam/security-credentials/role1", "GET /bk/k"}));
  EXPECT_NE(raw_[0].find("\"x-aws-ec2-metadata-token-ttl-seconds\": \"21600\""), std::string::npos);
  EXPECT_NE(raw_[1].find("\"x-aws-ec2-metadata-token\": \"TOKEN\""), std::string::npos);
  EXPECT_NE(raw_[3].find("\"x-amz-security-token\": \"T1\""), std::string::npos);
  EXPECT_NE(raw_[3].find("Credential=AK1/"), std::string::npos);
  EXPECT_NE(raw_[7].find("\"x-amz-security-token\": \"T2\""), std::string::npos);
  // Cached now: the next request asks for nothing else.
  ASSERT_TRUE(backend_->read("k").ok());
  // Eight requests from before and one more: the log grew by the object read alone.
  EXPECT_EQ(requests().size(), 9u);
}

TEST_F(S3FaultTest, ContainerCredentials) {
  start("[{\"status\": 200, \"body\": \"{\\\"AccessKeyId\\\":\\\"C1\\\",\\\"SecretAccessKey\\\":\\\"S\\\",\\\"Token\\\":\\\"CT\\\"}\"}," +
            answer(200, "x") + "]",
        false);
  // Set after start(), because the URI is read when credentials are first needed. With it present
  // the instance service is not asked, as the two logged requests show.
  setenv("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "/v2/credentials/abc", 1);
  ASSERT_TRUE(backend_->read("k").ok());
  EXPECT_EQ(requests(), (std::vector<std::string>{"GET /v2/credentials/abc", "GET /bk/k"}));
  EXPECT_NE(raw_[1].find("Credential=C1/"), std::string::npos);
}

TEST_F(S3FaultTest, RangedReads) {
  // One byte more than the 16 MiB of the first range, so the second range is the single byte at
  // 16777216.
  const uint64_t total = 16777217;
  const std::string first = answer(206, "", "{\"content-range\": \"bytes 0-16777215/16777217\", \"etag\": \"\\\"e1\\\"\"}",
                                         ", \"fill\": 16777216");
  start("[" + first + "," + answer(206, "", "{}", ", \"fill\": 1, \"fill_from\": 16777216") + "," + first + "," +
        answer(412, error_body("PreconditionFailed")) + "," + answer(206, "abc") + "," + answer(416) +
        "," + answer(404, error_body("NoSuchKey")) + "," +
        answer(206, "", "{\"content-range\": \"bytes 0-2/3\"}", ", \"fill\": 3") + "]");
  auto whole = backend_->read("k");
  ASSERT_TRUE(whole.ok()) << whole.error().message;
  EXPECT_EQ(whole->size(), total);
  EXPECT_TRUE(*whole == fill_pattern(0, total));
  auto changed = backend_->read("k");
  // The second range carries the first answer's etag as if-match, so a 412 means the object was
  // replaced in between. The read fails instead of joining pieces of two objects.
  EXPECT_EQ(changed.error().message, "S3 GET k range at 16777216: 412 PreconditionFailed");
  // A 206 must say in content-range how long the whole object is; without that the client cannot
  // tell whether bytes are missing.
  EXPECT_EQ(backend_->read("k").error().message, "S3 GET k: a range without its size");
  // No byte range fits an object of length 0, so the 416 is read as an empty object, not as an
  // error.
  auto empty = backend_->read("k");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  auto missing = backend_->read("k");
  EXPECT_EQ(missing.error().message, "S3 GET k: not found");
  EXPECT_EQ(missing.error().kind, vorl::IoError::Kind::NotFound);
  EXPECT_EQ(*backend_->read("k"), fill_pattern(0, 3));
  requests();
  ASSERT_GE(raw_.size(), 4u);
  EXPECT_NE(raw_[1].find("\"range\": \"bytes=16777216-16777216\""), std::string::npos);
  EXPECT_NE(raw_[1].find("\"if-match\": \"\\\"e1\\\"\""), std::string::npos);
}

TEST_F(S3FaultTest, ReadsWithinBoundsRefuseOtherLengths) {
  const std::string over = answer(200, "", "{}", ", \"fill\": 11");
  // The first answer carries 100 bytes but announces 3221225472, and the announced size alone is
  // enough to refuse it against a most of 1000.
  start("[" + answer(206, "", "{\"content-range\": \"bytes 0-99/3221225472\"}", ", \"fill\": 100") + "," +
        answer(206, "", "{\"content-range\": \"bytes 0-2/3\"}", ", \"fill\": 3") + "," +
        answer(200, "", "{}", ", \"fill\": 3") + "," + answer(416) + "," + over + "," + over + "," + over +
        "," + over + "," + answer(200, "", "{}", ", \"fill\": 10") + "]");
  // A session token, which no message may show either.
  setenv("AWS_SESSION_TOKEN", "token-never-shown", 1);
  const std::string gave = "S3 GET k: the answer gives the object ";
  struct Case {
    uint64_t least, most;
    std::string message;
  };
  const Case cases[] = {
      {0, 1000, gave + "3221225472 bytes, the store expects at most 1000"},
      {5, 5, gave + "3 bytes, the store expects 5"},
      {4, 10, gave + "3 bytes, the store expects at least 4"},
      {1, 10, gave + "0 bytes, the store expects at least 1"},
      // A body past the most is cut off in each attempt.
      {0, 10, "S3 GET k: gave up after 4 attempts (S3 GET " + server_->url().substr(7) +
                  "/bk/k: the answer's body is longer than allowed)"},
  };
  for (const Case& c : cases) {
    auto r = backend_->read_within("k", c.least, c.most);
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_EQ(r.error().message, c.message);
    for (const char* secret : {"AKTEST", "secret-never-shown", "token-never-shown"})
      EXPECT_EQ(r.error().message.find(secret), std::string::npos);
  }
  auto fits = backend_->read_within("k", 10, 10);
  ASSERT_TRUE(fits.ok()) << fits.error().message;
  EXPECT_EQ(*fits, fill_pattern(0, 10));
  // One request each: nothing was asked beyond the first range.
  EXPECT_EQ(requests().size(), 9u);
  // The token went out with each request, so its absence from the messages above is a real result.
  for (const std::string& l : raw_) EXPECT_NE(l.find("\"x-amz-security-token\": \"token-never-shown\""), std::string::npos);
}

// Three uploads of the same object. The first takes 4 requests (create, two parts, complete), the
// second 5 with the abort, the third 6 with the repeated completion and the HEAD: 15 in all.
TEST_F(S3FaultTest, MultipartUploads) {
  const std::string created = answer(200, "<R><UploadId>U&amp;1</UploadId></R>");
  const std::string part = answer(200, "", "{\"ETag\": \"\\\"p&<\\\"\"}");
  start("[" + created + "," + part + "," + part + "," + answer(200, "<R><Bucket>bk</Bucket></R>") + "," + created +
        "," + part + "," + part + "," + answer(200, "<Error><Code>InternalError</Code></Error>") + "," +
        answer(204) + "," + created + "," + part + "," + part + ", {\"action\": \"reset\"}," +
        answer(404, error_body("NoSuchUpload")) + "," + answer(200, "", "{\"content-length\": \"16777217\"}") + "]");
  const Bytes object = fill_pattern(5, 16777217);
  ASSERT_TRUE(backend_->write("big", object).ok());
  auto failed = backend_->write("big", object);
  // S3 can answer a completion with status 200 and an error in the body, so the status alone does
  // not prove success.
  EXPECT_EQ(failed.error().message, "S3 complete upload big: 200 InternalError");
  // The completion's answer was lost: the retry finds the upload gone and
  // the object in place.
  auto dropped = backend_->write("big", object);
  EXPECT_TRUE(dropped.ok()) << dropped.error().message;
  const std::vector<std::string> r = requests();
  ASSERT_EQ(r.size(), 15u);
  EXPECT_EQ(r[0], "POST /bk/big?uploads=");
  // The parts are sent side by side and may arrive in either order; the completion at r[3] comes
  // after both.
  EXPECT_TRUE((r[1] == "PUT /bk/big?partNumber=1&uploadId=U%261") || (r[1] == "PUT /bk/big?partNumber=2&uploadId=U%261"));
  EXPECT_EQ(r[3], "POST /bk/big?uploadId=U%261");
  // A failed completion is followed by a DELETE of the upload, so its parts do not stay behind.
  EXPECT_EQ(r[8], "DELETE /bk/big?uploadId=U%261");
  EXPECT_EQ(r[14], "HEAD /bk/big");
  // The etag goes back as it came, quotes included, with its ampersand and less-than sign escaped
  // for XML. The backslashes are here because the log line is JSON.
  const std::string part_xml = "<ETag>\\\"p&amp;&lt;\\\"</ETag></Part>";
  EXPECT_NE(raw_[3].find("\"text\": \"<CompleteMultipartUpload><Part><PartNumber>1</PartNumber>" + part_xml +
                         "<Part><PartNumber>2</PartNumber>" + part_xml + "</CompleteMultipartUpload>\""),
            std::string::npos)
      << raw_[3];
  EXPECT_NE(raw_[0].find("\"expect\": \"100-continue\""), std::string::npos);
  // Every request's declared payload hash is the hash of the body it sent.
  for (const std::string& l : raw_) {
    const size_t at = l.find("\"sha\": \"");
    ASSERT_NE(at, std::string::npos);
    EXPECT_NE(l.find("\"x-amz-content-sha256\": \"" + l.substr(at + 8, 64) + "\""), std::string::npos) << l;
  }
  EXPECT_NE(raw_[0].find("\"content-length\": \"0\""), std::string::npos);
}

TEST_F(S3FaultTest, SmallWritesRemovesAndLists) {
  const std::string page1 =
      "<R><Contents><Key>b</Key><Size>2</Size></Contents><Contents><Key>a</Key><Size>1</Size></Contents>"
      "<IsTruncated>true</IsTruncated><NextContinuationToken>t/1</NextContinuationToken></R>";
  const std::string page2 = "<R><Contents><Key>c</Key><Size>x</Size></Contents><Contents><Key>0</Key><Size>5</Size>"
                            "</Contents><IsTruncated>false</IsTruncated></R>";
  start("[" + answer(200) + "," + answer(403, error_body("AccessDenied")) + "," + answer(204) + "," +
        answer(404) + "," + answer(200) + "," + answer(200, page1) + "," + answer(200, page2) +
        "," + answer(200, page1) + "," + answer(200, page1) + "]");
  EXPECT_TRUE(backend_->write("k", {}).ok());
  EXPECT_EQ(backend_->write("k", vorl::test::bytes_of("x")).error().message, "S3 PUT k: 403 AccessDenied");
  // This remove gets 204 and the next one 404: an object already gone counts as removed. The third
  // gets 200, which is taken as an error.
  EXPECT_TRUE(backend_->remove("k").ok());
  EXPECT_TRUE(backend_->remove("k").ok());
  EXPECT_EQ(backend_->remove("k").error().message, "S3 DELETE k: 200 ");
  auto l = backend_->list();
  ASSERT_TRUE(l.ok()) << l.error().message;
  // The key c is left out because its size is not a number, and the keys of both pages come back
  // sorted.
  EXPECT_EQ(*l, (std::vector<std::pair<std::string, uint64_t>>{{"0", 5}, {"a", 1}, {"b", 2}}));
  // Both pages hand out the token t/1. Following it again could fetch the same page without end,
  // so the second sighting is an error.
  EXPECT_EQ(backend_->list().error().message, "S3 list bk: repeated continuation token");
  // Keys and prefixes go percent-encoded byte by byte, their slashes kept.
  auto odd = S3Backend::create("s3://bk/a b+=~/\xc3\xa9/");
  ASSERT_TRUE(odd.ok());
  EXPECT_TRUE((*odd)->write("1.index", vorl::test::bytes_of("x")).ok());
  const std::vector<std::string> r = requests();
  // r[0] to r[4] are the writes and removes, r[5] the first page; the second page's request
  // carries the token with its slash encoded.
  EXPECT_EQ(r[6], "GET /bk/?continuation-token=t%2F1&list-type=2&prefix=");
  EXPECT_EQ(r.back(), "PUT /bk/a%20b%2B%3D~/%C3%A9/1.index");
}

TEST_F(S3FaultTest, SelfSignedCertificateIsRefused) {
  const std::string certs = vorl::test::temp_dir();
  const std::string pem = certs + "/server.pem";
  // The certificate names the server's own address, so the name matches and the refusal comes from
  // the unknown issuer.
  vorl::test::run_filter("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=127.0.0.1 -addext "
                         "subjectAltName=IP:127.0.0.1 -keyout '" + certs + "/key.pem' -out '" + certs +
                         "/cert.pem' 2>/dev/null && cat '" + certs + "/cert.pem' '" + certs + "/key.pem' > '" + pem + "'",
                         {});
  start("[" + answer(200, "secret data") + "]", true, pem);
  auto r = backend_->read("k");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message.find("S3 GET k: gave up after 4 attempts (S3 GET 127.0.0.1:"), std::string::npos)
      << r.error().message;
  // The handshake fails before any HTTP is sent, so neither a path nor a signature reached the
  // server.
  EXPECT_TRUE(requests().empty());
}

}  // namespace

// A store on moto's server behind a fault proxy of the test's own, which
// hands on moto's answers to object reads endless, with a lying size or
// dripping, as its fault file says. Every such read ends soon in an error,
// in little memory, with no credential in its message; with the faults gone
// every object reads back through the same proxy.
class S3FaultMotoTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    moto_ = new vorl::test::S3Moto();
    // A server that did not start is not reported here; SetUp() checks both servers and fails the
    // test with a message.
    if (moto_->port() <= 0) return;
    work_ = vorl::test::temp_dir();
    vorl::test::store_write_text(work_ + "/faults", "");
    vorl::test::store_write_text(work_ + "/script", "{\"proxy\": \"" + moto_->url() + "\", \"faults\": \"" + work_ +
                                                        "/faults\"}");
    proxy_ = new vorl::test::S3ServerProcess(
        {"python3", vorl::test::s3_script_path("s3_fault_server.py"), work_ + "/script", work_ + "/log"});
  }
  static void TearDownTestSuite() {
    // The proxy goes first, since it passes requests on to moto. Deleting a null proxy_ after a
    // failed start does nothing.
    delete proxy_;
    delete moto_;
    proxy_ = nullptr;
    moto_ = nullptr;
  }
  void SetUp() override {
    ASSERT_GT(moto_->port(), 0) << "moto's server did not start (python3 with moto 5.2.1 is needed)";
    ASSERT_TRUE(proxy_ && proxy_->port > 0) << "the fault proxy did not start";
    moto_->use(proxy_->url());
  }
  static void fault(const std::string& json) { vorl::test::store_write_text(work_ + "/faults", json); }
  // The signatures of every request the proxy has seen.
  static std::vector<std::string> signatures() {
    std::vector<std::string> out;
    std::ifstream f(work_ + "/log");
    for (std::string l; std::getline(f, l);) {
      const size_t at = l.find("\"signature\": \"");
      if (at != std::string::npos && l.size() > at + 14 + 64) out.push_back(l.substr(at + 14, 64));
    }
    return out;
  }
  vorl::test::S3EnvScope env_;
  static inline vorl::test::S3Moto* moto_ = nullptr;
  static inline vorl::test::S3ServerProcess* proxy_ = nullptr;
  static inline std::string work_;
};

TEST_F(S3FaultMotoTest, EndlessLyingAndDrippingAnswersEndInErrors) {
  auto created = S3Backend::create("s3://vorl-test/faults");
  ASSERT_TRUE(created.ok());
  // open_with takes the backend over, so this plain pointer is kept to change its limits later; it
  // is good as long as the store lives.
  S3Backend* backend = created->get();
  const std::string dir = vorl::test::temp_dir();
  auto opened = vorl_store::Store::open_with(dir, std::move(*created));
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  vorl_store::Store& s = **opened;
  // Three small objects go into pack 4; the large random one is stored
  // alone, about as long as it is.
  std::vector<Bytes> objects;
  for (uint64_t i = 0; i < 3; ++i) objects.push_back(vorl::test::text_bytes(5000, i + 1));
  objects.push_back(vorl::test::random_bytes(300000, 9));
  for (size_t i = 0; i < objects.size(); ++i) ASSERT_EQ(*s.put_bytes("o" + std::to_string(i), Bytes(objects[i])), i);
  ASSERT_TRUE(s.flush().ok());
  const uint64_t pack_stored = s.entries[4].stored, large_stored = s.entries[3].stored;
  ASSERT_GT(pack_stored, 0u);
  ASSERT_GE(large_stored, 300000u);
  // 300000 + 75000 + 1048576 = 1423576, the most the store accepts for the object stored alone.
  const uint64_t large_limit = 300000 + 300000 / 4 + 1048576;

  struct Case {
    const char* what;
    std::string fault;
    uint32_t id;
    vorl_store::s3::Limits limits;
    std::string message;  // a part of the error's message
  };
  auto limits = [](long stall_ms, long base_ms, long per_mib_ms) {
    vorl_store::s3::Limits l;
    l.stall_ms = stall_ms;
    l.base_ms = base_ms;
    l.per_mib_ms = per_mib_ms;
    return l;
  };
  const std::string lie = "{\"kind\": \"lie\", \"total\": 3221225472}";
  const std::string lied = "S3 GET faults/%: the answer gives the object 3221225472 bytes, the store expects ";
  auto at = [](std::string m, uint32_t id) { return m.replace(m.find('%'), 1, std::to_string(id)); };
  // The lying pack case reads object 1 but its error names 4, because the object lies inside that
  // pack. At 2 bytes a second 500 ms bring 1 byte, under the 1024 needed; at 8192 a second 2000 ms
  // bring 16384, which is enough, but 300000 bytes would take over 36 s.
  const Case cases[] = {
      // Refused at its cap, on each of the four attempts.
      {"endless", "{\"kind\": \"endless\"}", 3, limits(5000, 60000, 10000),
       "S3 GET faults/3: gave up after 4 attempts (S3 GET 127.0.0.1:" + std::to_string(proxy_->port) +
           "/vorl-test/faults/3: the answer's body is longer than allowed)"},
      // Refused before any buffer is sized from the total.
      {"lying object", lie, 3, limits(5000, 60000, 10000), at(lied, 3) + "at most " + std::to_string(large_limit)},
      {"lying pack", lie, 1, limits(5000, 60000, 10000), at(lied, 4) + std::to_string(pack_stored)},
      // 2 bytes a second: a stall.
      {"drip", "{\"kind\": \"drip\", \"rate\": 2}", 3, limits(500, 60000, 10000),
       "/vorl-test/faults/3: fewer than 1024 bytes moved in 500 ms)"},
      // 8 KiB a second passes the stall rule but not the time that the
      // object's size allows: about 0.4 s.
      {"slow drip", "{\"kind\": \"drip\", \"rate\": 8192}", 3, limits(2000, 250, 125), "timed out"},
  };
  const auto [key_id, secret] = moto_->keys();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fault(c.fault);
    backend->set_limits(c.limits);
    // An object or pack still cached would be answered without a request, and the fault would not
    // be met.
    s.cache.clear();
    s.pack_cache.reset();
    const auto t0 = std::chrono::steady_clock::now();
    vorl::test::CostMeter meter;
    auto r = s.get(c.id);
    const double peak = meter.peak_growth_mib();
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message.find(c.message), std::string::npos) << r.error().message;
    EXPECT_LT(secs, 60.0);
    // A buffer sized from the announced 3 GiB would go far past this bound.
    EXPECT_LT(peak, 256.0);
    for (const std::string& secret_text : {key_id, secret}) EXPECT_EQ(r.error().message.find(secret_text), std::string::npos);
    for (const std::string& sig : signatures()) EXPECT_EQ(r.error().message.find(sig), std::string::npos);
    std::printf("[ case     ] %s: %.1f s, peak +%.0f MiB\n", c.what, secs, peak);
  }
  fault("");
  // The limits of the last case are still set, and the reads below are meant to run under the
  // defaults.
  backend->set_limits({});
  s.cache.clear();
  s.pack_cache.reset();
  for (uint32_t id = 0; id < objects.size(); ++id) {
    auto r = s.get(id);
    ASSERT_TRUE(r.ok()) << id << ": " << r.error().message;
    EXPECT_TRUE(*r == objects[id]) << id;
  }
}

}  // namespace s3_fault_test
