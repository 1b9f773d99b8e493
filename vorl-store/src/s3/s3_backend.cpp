#include "vorl-store/src/s3/s3_backend.h"

#include <chrono>
#include <cstdlib>
#include <thread>

namespace vorl_store::s3 {

namespace {

bool bucket_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
         c == '_';
}

// An empty string passes, so request_with tests for that separately before it takes a region from
// an answer.
bool region_text(const std::string& r) {
  for (char c : r)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

// Joins elsewhere add their own "/", so a slash left at the end would be doubled in keys and
// paths.
std::string strip_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Only an unset variable gives nullopt; one set to nothing gives an empty string, which resolve
// tests for itself where it matters.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

std::string code_of(const Response& r) { return xml_text(r.body, "Code").value_or(""); }

std::string body_text(const Response& r) { return std::string(r.body.begin(), r.body.end()); }

int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Takes one optional sign and then digits to the end of the string, so "-" alone or "1x" gives
// nullopt. The sum is not checked for overflow: pass short fields only, as lifetime_of does with
// at most four characters.
std::optional<int64_t> int_field(const std::string& s) {
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  if (i == s.size()) return std::nullopt;
  int64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return neg ? -v : v;
}

}  // namespace

// Reads the fields at fixed positions, which is why 19 characters are the least it accepts. With
// "1970-01-01T01:00:00Z" and now = 600, the day count is 0 and `at` is 3600, so 3000 seconds are
// left.
int64_t lifetime_of(const std::optional<std::string>& e, int64_t now) {
  if (!e || e->size() < 19 || now < 0) return 3600;
  const std::string& t = *e;
  auto y = int_field(t.substr(0, 4)), mo = int_field(t.substr(5, 2)), d = int_field(t.substr(8, 2)),
       h = int_field(t.substr(11, 2)), mi = int_field(t.substr(14, 2)), s = int_field(t.substr(17, 2));
  if (!y || !mo || !d || !h || !mi || !s) return 3600;
  const int64_t at = days_from_civil(*y, *mo, *d) * 86400 + *h * 3600 + *mi * 60 + *s;
  return at > now ? at - now : 0;
}

IoResult<std::unique_ptr<S3Backend>> S3Backend::create(const std::string& url) {
  if (url.rfind("s3://", 0) != 0) return IoError::invalid_input("expected an s3:// url");
  const std::string rest = url.substr(5);
  const size_t slash = rest.find('/');
  const std::string bucket = rest.substr(0, slash);
  const std::string prefix = slash == std::string::npos ? "" : strip_slashes(rest.substr(slash + 1));
  // The bucket goes into host names and paths as it is.
  bool ok = !bucket.empty();
  for (char c : bucket) ok = ok && bucket_char(c);
  if (!ok) return IoError::invalid_input("expected an s3:// url with a bucket");
  // The constructor is private, so std::make_unique could not reach it.
  std::unique_ptr<S3Backend> b(new S3Backend());
  b->bucket_ = bucket;
  b->prefix_ = prefix;
  if (auto e = env("AWS_ENDPOINT_URL_S3")) {
    b->endpoint_ = strip_slashes(*e);
  } else if (auto e2 = env("AWS_ENDPOINT_URL")) {
    b->endpoint_ = strip_slashes(*e2);
  }
  std::optional<std::string> region = env("AWS_REGION");
  if (!region) region = env("AWS_DEFAULT_REGION");
  if (!region) {
    if (auto config = home_file("AWS_CONFIG_FILE", "config")) {
      // The config file names its sections "profile x", except for plain "default"; the
      // credentials file read in resolve uses the bare profile name.
      const std::string profile = profile_name();
      region = ini_value(*config, profile == "default" ? "default" : "profile " + profile, "region");
    }
  }
  // With an endpoint set, the region enters only the signature and not the host name, so the check
  // below passes over it.
  b->region_ = region.value_or("us-east-1");
  // Without an endpoint the region becomes part of the host name.
  if (!b->endpoint_ && !region_text(b->region_)) return IoError::invalid_input("expected an S3 region of letters, digits and \"-\"");
  return b;
}

// Returns a copy made under the lock, since request_with may replace the string from another
// thread.
std::string S3Backend::region() {
  std::lock_guard<std::mutex> g(region_mutex_);
  return region_;
}

std::string S3Backend::display_key(const std::string& key) const {
  return prefix_.empty() ? key : prefix_ + "/" + key;
}

// The lock is held while resolve runs, so threads that arrive together wait for one lookup instead
// of each starting their own. Credentials without an expiry stay cached until request_with drops
// them. A lifetime of 3600 s serves for 3300 s; one of 0 serves the call that fetched it, and the
// next call resolves again.
IoResult<Credentials> S3Backend::credentials() {
  std::lock_guard<std::mutex> g(credentials_mutex_);
  if (credentials_ && (!credentials_->expiry ||
                       *credentials_->expiry > std::chrono::steady_clock::now() + std::chrono::seconds(300)))
    return *credentials_;
  Credentials c = VORL_TRY(resolve());
  credentials_ = c;
  return c;
}

// Tries the sources in a fixed order, and the first with both an id and a secret wins; half a pair
// in the environment or the file is passed over. Only the endpoint sources give an expiry.
IoResult<Credentials> S3Backend::resolve() {
  auto id = env("AWS_ACCESS_KEY_ID"), secret = env("AWS_SECRET_ACCESS_KEY");
  if (id && secret) {
    Credentials c{*id, *secret, std::nullopt, std::nullopt};
    if (auto t = env("AWS_SESSION_TOKEN"); t && !t->empty()) c.session_token = *t;
    return c;
  }
  if (auto file = home_file("AWS_SHARED_CREDENTIALS_FILE", "credentials")) {
    const std::string profile = profile_name();
    auto fid = ini_value(*file, profile, "aws_access_key_id");
    auto fsecret = ini_value(*file, profile, "aws_secret_access_key");
    if (fid && fsecret) return Credentials{*fid, *fsecret, ini_value(*file, profile, "aws_session_token"), std::nullopt};
  }
  // A separate client with 2 s for a whole request, so that a machine without these endpoints gets
  // its error soon.
  HttpClient client(2000);
  auto get = [&](const std::string& method, const std::string& url, Pairs headers) -> IoResult<std::string> {
    HttpRequest r;
    r.method = method;
    r.url = url;
    const size_t hs = url.find("://") + 3;
    r.host = url.substr(hs, url.find('/', hs) - hs);
    r.headers = std::move(headers);
    r.caps = {SMALL_BODY, SMALL_BODY, SMALL_BODY};
    auto resp = VORL_TRY(client.perform(r));
    return body_text(resp);
  };
  std::string document;
  if (auto relative = env("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI")) {
    // Only a path on the container endpoint: a value such as "@host/x"
    // would send the request to another host.
    if (relative->empty() || (*relative)[0] != '/' || !visible_ascii(*relative))
      return IoError::other("container credentials: the relative URI must be a path of visible ASCII");
    auto d = get("GET", container_base_ + *relative, {});
    if (!d.ok()) return IoError::other("container credentials: " + d.error().message);
    document = std::move(*d);
  } else {
    // The metadata service hands out a session token for a PUT, and the two GETs below must carry
    // it.
    auto token = get("PUT", metadata_base_ + "/latest/api/token", {{"x-aws-ec2-metadata-token-ttl-seconds", "21600"}});
    if (!token.ok())
      return IoError::other(
          "no AWS credentials: set AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY, a profile in ~/.aws/credentials, or run "
          "on an instance with a role");
    const Pairs auth = {{"x-aws-ec2-metadata-token", *token}};
    auto roles = get("GET", metadata_base_ + "/latest/meta-data/iam/security-credentials/", auth);
    if (!roles.ok()) return IoError::other("instance role: " + roles.error().message);
    // The answer may list several roles, one a line, and the first is taken: "app \r\nother"
    // becomes "app". Blanks must go because the name becomes part of the next url.
    std::string role = roles->substr(0, roles->find('\n'));
    if (!role.empty() && role.back() == '\r') role.pop_back();
    size_t a = 0, b = role.size();
    while (a < b && (role[a] == ' ' || role[a] == '\t')) ++a;
    while (b > a && (role[b - 1] == ' ' || role[b - 1] == '\t')) --b;
    role = role.substr(a, b - a);
    auto d = get("GET", metadata_base_ + "/latest/meta-data/iam/security-credentials/" + role, auth);
    if (!d.ok()) return IoError::other("instance role " + role + ": " + d.error().message);
    document = std::move(*d);
  }
  auto key_id = json_string(document, "AccessKeyId"), key = json_string(document, "SecretAccessKey"),
       token = json_string(document, "Token");
  if (!key_id || !key || !token) return IoError::other("instance role: credentials document without keys");
  const int64_t life = lifetime_of(json_string(document, "Expiration"), unix_now());
  // The wall clock serves only to work out the seconds left; the expiry itself is on the steady
  // clock, so later changes of the system time do not move it.
  return Credentials{*key_id, *key, *token, std::chrono::steady_clock::now() + std::chrono::seconds(life)};
}

IoResult<Response> S3Backend::send(const std::string& method, const std::string& key, const Pairs& query,
                                   std::span<const uint8_t> body, const Credentials& credentials, const Pairs& headers,
                                   const BodyCaps& caps) {
  if (method != "GET" && method != "HEAD" && method != "PUT" && method != "POST" && method != "DELETE")
    vorl::fatal("S3: unknown method");
  // An empty key means the bucket itself and must not get the prefix, or the path would name an
  // object "prefix/".
  const std::string full = key.empty() ? "" : display_key(key);
  // One copy serves both the address and the signature, so the two agree even if another thread
  // switches the region meanwhile.
  const std::string reg = region();
  const Address a = address_of(bucket_, endpoint_, reg, full);
  const Signed s = sign_request(method, a, query, hex(sha256(body)), credentials, reg, headers, unix_now());
  // The body is a view of the caller's bytes, which must stay alive until perform returns.
  HttpRequest r{method, s.url, a.host, s.headers, body, caps};
  auto resp = agent_.perform(r);
  if (!resp.ok()) return IoError::other("S3 " + method + " " + a.host + a.path + ": " + resp.error().message);
  return resp;
}

// Any `continue` uses up one attempt, whether the cause is a failure, a new region or an expired
// token, and leaves its reason in `last` for the final message.
IoResult<Response> S3Backend::request_with(const std::string& method, const std::string& key, const Pairs& query,
                                           std::span<const uint8_t> body, const Pairs& headers, const BodyCaps& caps,
                                           bool* failed_before) {
  bool switched = false;
  std::string last;
  if (failed_before) *failed_before = false;
  for (int attempt = 1; attempt <= ATTEMPTS; ++attempt) {
    // The shift starts at attempt 2: attempt 4 waits 200 << 2 = 800 ms. Sleeping at the top means
    // no wait after the last failure.
    if (attempt > 1) std::this_thread::sleep_for(std::chrono::milliseconds(200 << (attempt - 2)));
    // Fetched anew in each round, so that a round after "ExpiredToken" does not sign with the old
    // credentials.
    Credentials c = VORL_TRY(credentials());
    auto r = send(method, key, query, body, c, headers, caps);
    if (!r.ok()) {
      last = r.error().message;
      // A lost answer does not tell whether the service carried out the request; the flag lets the
      // caller allow for that.
      if (failed_before) *failed_before = true;
      continue;
    }
    const uint16_t st = r->status;
    if ((st == 301 || st == 400) && !switched) {
      // The header comes first because an answer to HEAD has no body to search.
      auto named = r->header("x-amz-bucket-region");
      if (!named) named = xml_text(r->body, "Region");
      // A region goes into host names: one that is not a plain name is not
      // taken from an answer.
      if (named && region_text(*named) && !named->empty()) {
        std::lock_guard<std::mutex> g(region_mutex_);
        if (*named != region_) {
          region_ = *named;
          switched = true;
          last = std::to_string(st) + " " + code_of(*r);
          continue;
        }
      }
    }
    if (st == 403 && xml_text(r->body, "Code") == std::optional<std::string>("ExpiredToken")) {
      // The guard ends with this block. credentials() takes the same mutex in the next round, and
      // a std::mutex still held by this thread would block there.
      std::lock_guard<std::mutex> g(credentials_mutex_);
      credentials_.reset();
      last = "ExpiredToken";
      continue;
    }
    if (st == 429 || st == 500 || st == 502 || st == 503 || st == 504) {
      last = std::to_string(st) + " " + code_of(*r);
      // 429 is retried too but leaves the flag alone.
      if (failed_before && st >= 500) *failed_before = true;
      continue;
    }
    // Any other status is returned as a success, 404 included; the caller must judge it.
    return r;
  }
  return IoError::other("S3 " + method + " " + display_key(key) + ": gave up after " + std::to_string(ATTEMPTS) +
                        " attempts (" + last + ")");
}

}  // namespace vorl_store::s3
