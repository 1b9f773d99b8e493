// The S3 backend's configuration: bucket URLs, endpoint and region
// precedence, INI files, credential sources, expiry, calendar days, HMAC and
// the signature compared with botocore's signer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "vorl-store/tests/s3_fixtures.h"
#include "vorl-store/src/s3/s3_backend.h"

namespace s3_config_test {
namespace {

using namespace vorl_store::s3;

// Each test starts without S3, proxy and HOME settings of its own.
class S3EnvTest : public ::testing::Test {
 protected:
  std::unique_ptr<S3Backend> backend(const std::string& url = "s3://b") {
    auto b = S3Backend::create(url);
    EXPECT_TRUE(b.ok()) << (b.ok() ? "" : b.error().message);
    return b.ok() ? std::move(*b) : nullptr;
  }
  vorl::test::S3EnvScope env_;
  const std::string& home_ = env_.home;
};

// Accepted urls yield a bucket and a prefix without its trailing slashes, refused ones an
// InvalidInput error with one of two texts. A wrong scheme, upper case included, gets the shorter
// text; a bad or empty bucket gets the one that asks for a bucket.
TEST_F(S3EnvTest, BucketUrls) {
  struct Case {
    const char* url;
    const char* bucket;
    const char* prefix;
    const char* error;
  };
  const Case cases[] = {
      {"s3://b", "b", "", nullptr},
      {"s3://b/", "b", "", nullptr},
      {"s3://b/a/b/", "b", "a/b", nullptr},
      {"s3://b/x/y//", "b", "x/y", nullptr},
      {"s3://my.bucket_1-x/p q", "my.bucket_1-x", "p q", nullptr},
      {"s3://", nullptr, nullptr, "expected an s3:// url with a bucket"},
      {"s3:///x", nullptr, nullptr, "expected an s3:// url with a bucket"},
      {"s3://b@evil.com/x", nullptr, nullptr, "expected an s3:// url with a bucket"},
      {"s3://b:80", nullptr, nullptr, "expected an s3:// url with a bucket"},
      {"S3://b", nullptr, nullptr, "expected an s3:// url"},
      {"http://b", nullptr, nullptr, "expected an s3:// url"},
  };
  for (const Case& c : cases) {
    auto b = S3Backend::create(c.url);
    if (c.error) {
      ASSERT_FALSE(b.ok()) << c.url;
      EXPECT_EQ(b.error().message, c.error) << c.url;
      EXPECT_EQ(b.error().kind, vorl::IoError::Kind::InvalidInput);
    } else {
      ASSERT_TRUE(b.ok()) << c.url;
      EXPECT_EQ((*b)->bucket(), c.bucket);
      EXPECT_EQ((*b)->prefix(), c.prefix);
      EXPECT_FALSE((*b)->endpoint());
      EXPECT_EQ((*b)->region(), "us-east-1");
    }
  }
}

// Sets one variable on top of another without clearing the first, so each step shows which source
// wins. The order of the steps matters, since later ones rely on what is still set.
TEST_F(S3EnvTest, EndpointAndRegion) {
  setenv("AWS_ENDPOINT_URL", "http://other:1", 1);
  // The S3 variable beats the general one still set above, and both of its trailing slashes are
  // dropped.
  setenv("AWS_ENDPOINT_URL_S3", "http://127.0.0.1:9000//", 1);
  EXPECT_EQ(backend()->endpoint(), "http://127.0.0.1:9000");
  unsetenv("AWS_ENDPOINT_URL_S3");
  EXPECT_EQ(backend()->endpoint(), "http://other:1");
  // An empty value counts as set: the endpoint is an empty string here, not an absent value as in
  // BucketUrls.
  setenv("AWS_ENDPOINT_URL", "", 1);
  EXPECT_EQ(backend()->endpoint(), "");
  unsetenv("AWS_ENDPOINT_URL");

  const std::string config = home_ + "/config";
  // In the config file a named profile's section is spelled "profile dev", and blanks inside the
  // brackets do not matter. The plain [dev] section is a decoy: reading it would give xx-1 instead
  // of ap-south-1.
  vorl::test::store_write_text(config, "[default]\nregion = eu-west-1\n[ profile dev ]\nregion=ap-south-1\n[dev]\nregion=xx-1\n");
  setenv("AWS_CONFIG_FILE", config.c_str(), 1);
  EXPECT_EQ(backend()->region(), "eu-west-1");
  setenv("AWS_PROFILE", "dev", 1);
  EXPECT_EQ(backend()->region(), "ap-south-1");
  setenv("AWS_DEFAULT_REGION", "us-west-2", 1);
  EXPECT_EQ(backend()->region(), "us-west-2");
  setenv("AWS_REGION", "ca-central-1", 1);
  EXPECT_EQ(backend()->region(), "ca-central-1");
  // The region becomes part of a host name.
  setenv("AWS_REGION", "x.evil.com/", 1);
  // Without an endpoint the host is built from the region, and the slash in this one would end the
  // host name early, so create must refuse it.
  auto bad = S3Backend::create("s3://b");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind, vorl::IoError::Kind::InvalidInput);
  // With an endpoint set the host no longer comes from the region, so the same region value is
  // accepted.
  setenv("AWS_ENDPOINT_URL", "http://127.0.0.1:1", 1);
  EXPECT_TRUE(S3Backend::create("s3://b").ok());
  unsetenv("AWS_ENDPOINT_URL");
  unsetenv("AWS_REGION");
  unsetenv("AWS_DEFAULT_REGION");
  unsetenv("AWS_CONFIG_FILE");
  // Found under HOME, and nothing at all.
  mkdir((home_ + "/.aws").c_str(), 0777);
  // AWS_PROFILE is still dev here. Once it is unset the file has no section for the default
  // profile, and the region falls back to us-east-1.
  vorl::test::store_write_text(home_ + "/.aws/config", "[profile dev]\nregion = sa-east-1\n");
  EXPECT_EQ(backend()->region(), "sa-east-1");
  unsetenv("AWS_PROFILE");
  EXPECT_EQ(backend()->region(), "us-east-1");
}

TEST_F(S3EnvTest, CredentialsOrder) {
  const std::string file = home_ + "/creds";
  vorl::test::store_write_text(file,
                               "[default]\naws_access_key_id = FILEKEY\naws_secret_access_key = FILESECRET\n"
                               "[dev]\naws_access_key_id=DEVKEY\naws_secret_access_key=DEVSECRET\naws_session_token=DEVTOKEN\n");
  setenv("AWS_SHARED_CREDENTIALS_FILE", file.c_str(), 1);
  // A key id without its secret falls through to the file.
  setenv("AWS_ACCESS_KEY_ID", "ENVKEY", 1);
  auto c = backend()->credentials();
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->access_key_id, "FILEKEY");
  EXPECT_FALSE(c->session_token);
  EXPECT_FALSE(c->expiry);
  setenv("AWS_PROFILE", "dev", 1);
  c = backend()->credentials();
  EXPECT_EQ(c->access_key_id, "DEVKEY");
  EXPECT_EQ(c->session_token, "DEVTOKEN");
  // Both set: the environment wins; an empty session token sends none.
  setenv("AWS_SECRET_ACCESS_KEY", "ENVSECRET", 1);
  setenv("AWS_SESSION_TOKEN", "", 1);
  c = backend()->credentials();
  EXPECT_EQ(c->access_key_id, "ENVKEY");
  EXPECT_EQ(c->secret_access_key, "ENVSECRET");
  EXPECT_FALSE(c->session_token);
  setenv("AWS_SESSION_TOKEN", "ENVTOKEN", 1);
  EXPECT_EQ(backend()->credentials()->session_token, "ENVTOKEN");
  // A container URI that would leave the container endpoint is refused
  // before any request.
  for (const char* v : {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SHARED_CREDENTIALS_FILE"}) unsetenv(v);
  // Each value either does not begin with a slash or holds a blank. The value follows the base
  // directly, so one starting with @ would turn the base's host into a user name and send the
  // request to another host.
  for (const char* uri : {"@evil.example/x", "", "/a b", "x/y"}) {
    setenv("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", uri, 1);
    auto b = backend();
    b->set_container_base("http://127.0.0.1:9");
    auto r = b->credentials();
    ASSERT_FALSE(r.ok()) << uri;
    EXPECT_EQ(r.error().message.rfind("container credentials: ", 0), 0u) << r.error().message;
  }
}

// The sample holds the odd forms that ini_value must cope with: blanks, doubled or unclosed
// brackets, a value with a second equals sign, a section given twice and a carriage return.
TEST(S3Text, IniValues) {
  const std::string ini =
      "[other]\nregion = no\n"
      "[ default ]\n  region  =  eu-1  \nkey=a=b\nnoequals\n"
      "[[twice]]\nregion=two\n"
      "[open\nregion=open\n"
      "[default]\nextra = more\r\n";
  EXPECT_EQ(ini_value(ini, "default", "region"), "eu-1");
  EXPECT_EQ(ini_value(ini, "default", "key"), "a=b");
  // The key sits in the second [default] block, so the search must not stop at the first; the
  // carriage return is trimmed from the value.
  EXPECT_EQ(ini_value(ini, "default", "extra"), "more");
  EXPECT_EQ(ini_value(ini, "twice", "region"), "two");
  EXPECT_EQ(ini_value(ini, "open", "region"), "open");
  EXPECT_EQ(ini_value(ini, "other", "region"), "no");
  EXPECT_FALSE(ini_value(ini, "default", "noequals"));
  EXPECT_FALSE(ini_value(ini, "missing", "region"));
}

TEST(S3Text, XmlJsonAndNumbers) {
  // Entities are decoded once: an escaped ampersand followed by lt; stays as text and does not
  // turn into a less-than sign. Of the two Code elements the first is returned.
  EXPECT_EQ(xml_text(std::string("<a><Code>A&amp;lt;&lt;&quot;&apos;&gt;</Code><Code>x</Code>"), "Code"), "A&lt;<\"'>");
  EXPECT_FALSE(xml_text(std::string("<Code attr=\"1\">x</Code>"), "Code"));
  EXPECT_FALSE(xml_text(std::string("<Code>x"), "Code"));
  const std::vector<uint8_t> not_utf8 = {'<', 'a', '>', 0xff, '<', '/', 'a', '>'};
  EXPECT_FALSE(xml_text(not_utf8, "a"));
  EXPECT_EQ(json_string("{\"Token\" : \"a\\\"b\", \"X\":1}", "Token"), "a\\");
  EXPECT_FALSE(json_string("{\"Token\": 5}", "Token"));
  // 2^64 - 1 is the largest value that fits, and a leading plus is allowed. One more overflows and
  // gives no value instead of wrapping to 0.
  EXPECT_EQ(parse_u64("+18446744073709551615"), ~uint64_t(0));
  EXPECT_FALSE(parse_u64("18446744073709551616"));
  EXPECT_FALSE(parse_u64("+"));
  EXPECT_FALSE(parse_u64(" 1"));
  // The flag keeps slashes, as a path needs; without it the slash becomes %2F. A blank is %20, not
  // a plus, and each of the two bytes of the accented letter is encoded by itself.
  EXPECT_EQ(uri_encode("a b+c=d~e%/\xc3\xa9", true), "a%20b%2Bc%3Dd~e%25/%C3%A9");
  EXPECT_EQ(uri_encode("x/y", false), "x%2Fy");
  EXPECT_EQ(hex(std::vector<uint8_t>{0x00, 0xab, 0x7f}), "00ab7f");
  Response r;
  r.headers = {{"etag", "\"x\""}, {"content-length", "5"}};
  EXPECT_EQ(r.header("ETag"), "\"x\"");
  EXPECT_FALSE(r.header("range"));
}

TEST(S3Text, DaysAndExpiry) {
  EXPECT_EQ(days_from_civil(1970, 1, 1), 0);
  // 10957 days lead to the start of 2000, then 31 for January and 29 for that leap year's
  // February: 11017.
  EXPECT_EQ(days_from_civil(2000, 3, 1), 11017);
  EXPECT_EQ(days_from_civil(1969, 12, 31), -1);
  // The two functions must undo each other. 11016 is the leap day of 2000 and 11017 the day after
  // it; -800000 falls before year 0.
  for (int64_t d : {-800000, -1, 0, 11016, 11017, 60000, 2932896}) {
    int64_t y;
    unsigned m, day;
    civil_from_days(d, y, m, day);
    EXPECT_EQ(days_from_civil(y, m, day), d);
  }
  const int64_t now = 1700000000;
  const int64_t y2030 = days_from_civil(2030, 1, 1) * 86400;
  EXPECT_EQ(y2030, 1893456000);
  EXPECT_EQ(lifetime_of("2030-01-01T00:00:00Z", now), y2030 - now);
  EXPECT_EQ(lifetime_of("2030-01-01T00:00:00.123+05:00", now), y2030 - now);
  // Text that is no full timestamp, or none at all, gives an hour. This one is 20 characters, as
  // long as a real timestamp, so a check of the length alone would let it through.
  EXPECT_EQ(lifetime_of("not a date at all!!!", now), 3600);
  EXPECT_EQ(lifetime_of("2030-01-01", now), 3600);
  EXPECT_EQ(lifetime_of(std::nullopt, now), 3600);
  // A time already past gives 0, not a negative lifetime.
  EXPECT_EQ(lifetime_of("2020-01-01T00:00:00Z", now), 0);
}

TEST(S3Text, HmacRfc4231) {
  struct Case {
    std::string key, data, mac;
  };
  // SHA-256 works in blocks of 64 bytes, so a key of 131 bytes has to be hashed before use, which
  // the shorter keys do not need.
  const std::string big_key(131, '\xaa');
  const Case cases[] = {
      {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(20, '\xaa'), std::string(50, '\xdd'), "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19",
       std::string(50, '\xcd'), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {std::string(20, '\x0c'), "Test With Truncation", "a3b6167473100ee06e0c796c2955552b"},
      {big_key, "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {big_key,
       "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
       "hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const Case& c : cases) {
    const std::string mac = hex(sign(bytes_of(c.key), bytes_of(c.data)));
    // Compares only as many digits as the table gives: the truncation case lists 32 of the 64.
    EXPECT_EQ(mac.substr(0, c.mac.size()), c.mac) << c.data;
  }
}

TEST(S3Sign, AddressesAndHeaders) {
  EXPECT_EQ(address_of("b", std::nullopt, "eu-west-1", "p/k 1").host, "b.s3.eu-west-1.amazonaws.com");
  EXPECT_EQ(address_of("b", std::nullopt, "eu-west-1", "p/k 1").path, "/p/k%201");
  EXPECT_EQ(address_of("b", std::nullopt, "eu-west-1", "").path, "/");
  // A dotted bucket moves from the host into the path: a wildcard certificate covers a single
  // label, so my.b in front of the host would not match it.
  const Address dotted = address_of("my.b", std::nullopt, "us-east-1", "k");
  EXPECT_EQ(dotted.host, "s3.us-east-1.amazonaws.com");
  EXPECT_EQ(dotted.path, "/my.b/k");
  const Address bare = address_of("b", std::string("minio:9000"), "us-east-1", "");
  EXPECT_EQ(bare.scheme, "https");
  EXPECT_EQ(bare.host, "minio:9000");
  EXPECT_EQ(bare.path, "/b/");
  EXPECT_EQ(address_of("b", std::string("http://h:1"), "r", "k").scheme, "http");
  EXPECT_EQ(canonical_query({{"uploadId", "a/b"}, {"partNumber", "2"}, {"uploads", ""}}),
            "partNumber=2&uploadId=a%2Fb&uploads=");
  const Credentials c{"AK", "SK", std::nullopt, std::nullopt};
  // Time 0 makes the date header predictable. The range header is sent but left out of the
  // signature: the comma in the text searched for below shows that the signed list ends at
  // x-amz-date.
  const Signed get = sign_request("GET", bare, {}, hex(sha256({})), c, "us-east-1", {{"range", "bytes=0-9"}}, 0);
  EXPECT_EQ(get.url, "https://minio:9000/b/");
  std::vector<std::string> names;
  for (auto& [n, v] : get.headers) names.push_back(n);
  EXPECT_EQ(names, (std::vector<std::string>{"x-amz-content-sha256", "x-amz-date", "range", "authorization"}));
  EXPECT_EQ(get.headers[1].second, "19700101T000000Z");
  EXPECT_NE(get.authorization.find("SignedHeaders=host;x-amz-content-sha256;x-amz-date,"), std::string::npos);
  const Credentials t{"AK", "SK", std::string("TOKEN"), std::nullopt};
  // The token adds its own header, a PUT puts expect first, and the range passed in does not
  // appear among the headers.
  const Signed put = sign_request("PUT", bare, {}, hex(sha256({})), t, "us-east-1", {{"range", "x"}}, 0);
  names.clear();
  for (auto& [n, v] : put.headers) names.push_back(n);
  EXPECT_EQ(names, (std::vector<std::string>{"expect", "x-amz-content-sha256", "x-amz-date", "x-amz-security-token",
                                             "authorization"}));
}

// Signs each request here, hands the same requests as JSON to a Python script, and looks for our
// hash, date and authorization in what the script prints.
TEST(S3Sign, AgreesWithBotocore) {
  struct Case {
    std::string method, bucket;
    std::optional<std::string> endpoint;
    std::string key;
    Pairs query;
    std::string body;
    std::optional<std::string> token;
  };
  const std::vector<Case> cases = {
      {"GET", "bucket", std::nullopt, "pre fix/a b+c=d~e%f/\xc3\xa9\xe6\x97\xa5", {}, "", std::nullopt},
      {"HEAD", "bucket", std::nullopt, "0.index", {}, "", std::string("session/token+=")},
      {"PUT", "bucket", std::nullopt, "p/17", {}, "object bytes", std::nullopt},
      {"PUT", "my.dotted.bucket", std::nullopt, "p/1", {{"partNumber", "3"}, {"uploadId", "u/p=1"}}, "part", std::string("tok")},
      {"POST", "bucket", std::nullopt, "big", {{"uploads", ""}}, "", std::nullopt},
      {"POST", "bucket", std::string("http://127.0.0.1:9000"), "big", {{"uploadId", "x~y z"}}, "<Complete/>", std::nullopt},
      {"DELETE", "bucket", std::string("localhost:4566"), "k", {}, "", std::string("t")},
      {"GET", "bucket", std::string("http://127.0.0.1:9000"), "", {{"list-type", "2"}, {"prefix", "a b/"}, {"continuation-token", "1/x+="}}, "", std::nullopt},
  };
  const int64_t at = 1765843200 + 3723;  // 2025-12-16 01:02:03
  std::ostringstream json;
  json << "[";
  std::vector<Signed> ours;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const Address a = address_of(c.bucket, c.endpoint, "eu-central-1", c.key);
    const Credentials cred{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", c.token, std::nullopt};
    ours.push_back(sign_request(c.method, a, c.query, hex(sha256(bytes_of(c.body))), cred, "eu-central-1", {}, at));
    // The JSON is put together without escaping, so the methods, urls and tokens must hold no
    // quotes or backslashes. The body goes as hex, which fits in a JSON string whatever its bytes
    // are.
    json << (i ? "," : "") << "{\"method\":\"" << c.method << "\",\"url\":\"" << ours.back().url
         << "\",\"body\":\"" << hex(bytes_of(c.body)) << "\",\"access\":\"" << cred.access_key_id
         << "\",\"secret\":\"" << cred.secret_access_key << "\",\"region\":\"eu-central-1\",\"time\":" << at;
    if (c.token) json << ",\"token\":\"" << *c.token << "\"";
    json << "}";
  }
  json << "]";
  const std::string script = std::string(VORL_SOURCE_DIR) + "/vorl-store/tests/s3_sigv4.py";
  const vorl::test::Bytes out = vorl::test::run_filter("python3 '" + script + "'", vorl::test::bytes_of(json.str()));
  const std::string text(out.begin(), out.end());
  for (size_t i = 0; i < cases.size(); ++i) {
    auto value = [&](const std::string& name) {
      for (auto& [n, v] : ours[i].headers)
        if (n == name) return v;
      return std::string();
    };
    EXPECT_NE(text.find("\"sha\": \"" + value("x-amz-content-sha256") + "\""), std::string::npos) << i;
    EXPECT_NE(text.find("\"date\": \"" + value("x-amz-date") + "\""), std::string::npos) << i;
    EXPECT_NE(text.find("\"auth\": \"" + ours[i].authorization + "\""), std::string::npos)
        << i << " " << ours[i].url << "\n" << ours[i].canonical_request << "\n" << text;
  }
}

}  // namespace
}  // namespace s3_config_test
