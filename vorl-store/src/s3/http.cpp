/*
 * Sends single HTTP requests through libcurl's blocking easy interface and returns the status,
 * headers and body. A call to perform borrows a handle from a mutex-guarded idle list, or makes
 * one, sets every option afresh, and points the callbacks at a Transfer on its own stack. The
 * callbacks fill that Transfer while curl_easy_perform runs, and can end the transfer early by
 * their return value, leaving a flag that perform turns into the error text. An HTTP error status
 * is still a successful result here; only a failed transfer is an error.
 */
#include "vorl-store/src/s3/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>

namespace vorl_store::s3 {

namespace {

// Shared by all clients in the process, so libcurl's global setup runs once, before the first
// handle is made.
std::once_flag CURL_ONCE;

using Clock = std::chrono::steady_clock;

struct Transfer {
  CURL* curl = nullptr;
  Response response;
  std::vector<std::pair<std::string, std::string>> raw_headers;
  BodyCaps caps;
  bool over_cap = false;
  // The stall watch: the current window's start and the bytes moved when
  // it opened.
  bool watch_stall = true;
  uint64_t stall_bytes = 0;
  Clock::duration stall_time{};
  Clock::time_point window_start;
  uint64_t window_bytes = 0;
  bool stalled = false;
};

// The cap depends on the status: 206 has its own, other 2xx answers another, and the rest a third.
// Testing len against the cap first keeps cap - len from wrapping: with a cap of 100 and 90 bytes
// held, a piece of 20 is refused because 90 > 80. Returning less than len makes libcurl fail the
// transfer.
size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  long status = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
  const uint64_t cap = status == 206 ? t->caps.partial : (status >= 200 && status < 300) ? t->caps.ok : t->caps.other;
  if (len > cap || t->response.body.size() > cap - len) {
    t->over_cap = true;
    return 0;
  }
  // An exception must not unwind through libcurl's C frames, so running out of memory becomes a
  // failed transfer.
  try {
    if (t->response.body.empty()) {
      // Room for the declared length at once, never more than the cap nor
      // 64 MiB on the answer's word; longer bodies grow as they arrive.
      curl_off_t declared = -1;
      curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
      if (declared > 0)
        t->response.body.reserve(size_t(std::min<uint64_t>({uint64_t(declared), cap, uint64_t(1) << 26})));
    }
    t->response.body.insert(t->response.body.end(), reinterpret_cast<uint8_t*>(data),
                            reinterpret_cast<uint8_t*>(data) + len);
  } catch (const std::bad_alloc&) {
    t->over_cap = true;
    return 0;
  }
  return len;
}

// Fails the transfer when fewer than stall_bytes moved, either way, since
// the window opened stall_time ago; each time they have, a new window opens.
int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  if (!t->watch_stall) return 0;
  const Clock::time_point now = Clock::now();
  const uint64_t moved = uint64_t(dlnow) + uint64_t(ulnow);
  // Bytes are tested before time, so a late call that finds enough of them opens a new window
  // instead of failing.
  if (moved - t->window_bytes >= t->stall_bytes) {
    t->window_start = now;
    t->window_bytes = moved;
    return 0;
  }
  if (now - t->window_start < t->stall_time) return 0;
  t->stalled = true;
  return 1;
}

// The whole time a request may take: a POST's own, else the base and an
// allowance in proportion to the bytes it sends or may receive.
long time_allowed(const HttpRequest& r, const Limits& l) {
  if (r.method == "POST") return l.post_ms;
  const uint64_t bytes = std::min<uint64_t>(uint64_t(r.body.size()) + r.caps.wanted, uint64_t(1) << 50);
  // Counts in KiB and multiplies before dividing, so parts of a MiB count: at 100 ms per MiB, 1.5
  // MiB is 100 x 1536 / 1024 = 150 ms on top of the base.
  const uint64_t ms = uint64_t(l.base_ms) + uint64_t(l.per_mib_ms) * (bytes >> 10) / 1024;
  return long(std::min<uint64_t>(ms, uint64_t(1) << 40));
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  std::string l(data, len);
  while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
  if (l.rfind("HTTP/", 0) == 0) {
    // A new status line (after an interim answer): start over.
    t->raw_headers.clear();
    return len;
  }
  const size_t colon = l.find(':');
  if (colon == std::string::npos) return len;
  std::string name = l.substr(0, colon), value = l.substr(colon + 1);
  // Lower case lets perform group the values of a name however the server spelled it.
  for (char& c : name) c = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
  size_t a = 0, b = value.size();
  while (a < b && (value[a] == ' ' || value[a] == '\t')) ++a;
  while (b > a && (value[b - 1] == ' ' || value[b - 1] == '\t')) --b;
  value = value.substr(a, b - a);
  // A value with a control or non-ASCII byte is emptied whole, but its name stays in the list.
  for (unsigned char c : value)
    if ((c < 32 || c > 126) && c != '\t') {
      value.clear();
      break;
    }
  t->raw_headers.emplace_back(std::move(name), std::move(value));
  return len;
}

// The first set variable of the list, or nullptr.
const char* first_env(std::initializer_list<const char*> names) {
  // A variable set to the empty string counts as set and ends the search, so an empty ALL_PROXY
  // means no proxy even when HTTPS_PROXY names one.
  for (const char* n : names)
    if (const char* v = std::getenv(n)) return v;
  return nullptr;
}

}  // namespace

HttpClient::HttpClient(long total_timeout_ms) : total_timeout_ms_(total_timeout_ms) {
  std::call_once(CURL_ONCE, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Frees only idle handles, so no request may still be running.
HttpClient::~HttpClient() {
  for (void* h : idle_) curl_easy_cleanup(static_cast<CURL*>(h));
}

// Takes the handle returned last, whose connection is the likeliest to be still open. May return
// null, which perform checks.
void* HttpClient::take() {
  {
    std::lock_guard<std::mutex> g(mutex_);
    if (!idle_.empty()) {
      void* h = idle_.back();
      idle_.pop_back();
      return h;
    }
  }
  return curl_easy_init();
}

void HttpClient::give_back(void* handle) {
  std::lock_guard<std::mutex> g(mutex_);
  idle_.push_back(handle);
}

IoResult<Response> HttpClient::perform(const HttpRequest& r) {
  CURL* c = static_cast<CURL*>(take());
  if (!c) return IoError::other("S3 " + r.method + " " + r.url + ": the HTTP client could not start");
  // Clears the options of the previous request, including pointers into its finished stack frame,
  // but keeps open connections for reuse.
  curl_easy_reset(c);
  Transfer t;
  t.curl = c;
  t.caps = r.caps;
  t.watch_stall = r.method != "POST";
  t.stall_bytes = limits_.stall_bytes;
  t.stall_time = std::chrono::milliseconds(limits_.stall_ms);
  t.window_start = Clock::now();
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_URL, r.url.c_str());
  curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // A redirect is not followed; its 3xx answer goes back to the caller.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // Keeps libcurl from using signals for timeouts, which is unsafe with several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 10L);
  curl_easy_setopt(c, CURLOPT_EXPECT_100_TIMEOUT_MS, 3000L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "vorl-store/0.24.0");
  // This floor also holds for a POST, which on_progress does not watch.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 60L);
  long allowed = time_allowed(r, limits_);
  // The client's total can only shorten the allowance; zero or less leaves it as computed.
  if (total_timeout_ms_ > 0) allowed = std::min(allowed, total_timeout_ms_);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, allowed);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  // One proxy for both schemes, from the first of these that is set.
  const char* proxy = first_env({"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"});
  // An empty string, unlike null, stops libcurl from looking up proxy variables itself.
  curl_easy_setopt(c, CURLOPT_PROXY, proxy ? proxy : "");
  if (const char* no = first_env({"NO_PROXY", "no_proxy"})) curl_easy_setopt(c, CURLOPT_NOPROXY, no);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);

  struct curl_slist* list = nullptr;
  auto add = [&](const std::string& h) { list = curl_slist_append(list, h.c_str()); };
  add("Host: " + r.host);
  for (const auto& [n, v] : r.headers) add(n + ": " + v);
  // A name with nothing after the colon removes the header libcurl would add by itself.
  add("Accept:");
  const bool with_body = r.method == "PUT" || r.method == "POST";
  if (with_body) {
    static const char EMPTY[1] = {0};
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    // libcurl does not copy the body, so r.body must outlive the transfer. A null pointer would
    // make it ask a read callback for data, hence EMPTY.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, r.body.empty() ? EMPTY : reinterpret_cast<const char*>(r.body.data()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(r.body.size()));
    add("Content-Type:");
    add("Transfer-Encoding:");
  } else {
    add("Content-Length: 0");
    if (r.method == "HEAD") {
      curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else if (r.method == "GET") {
      curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else {
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    }
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  const CURLcode rc = curl_easy_perform(c);
  curl_slist_free_all(list);
  long status = 0;
  // Must come before give_back, after which another thread may take the handle and reset it.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  give_back(c);
  if (rc != CURLE_OK) {
    // The flags come first because libcurl's own message would only say that a callback stopped
    // the transfer.
    std::string why = t.over_cap  ? "the answer's body is longer than allowed"
                      : t.stalled ? "fewer than " + std::to_string(limits_.stall_bytes) + " bytes moved in " +
                                        std::to_string(limits_.stall_ms) + " ms"
                      : errbuf[0] ? errbuf
                                  : curl_easy_strerror(rc);
    return IoError::other(why);
  }
  t.response.status = uint16_t(status);
  // One pair per value, the values of a name together, names in the order
  // first received.
  std::vector<std::string> order;
  // The map sorts names, so order keeps their arrival: a:1, b:2, a:3 comes out as a:1, a:3, b:2.
  std::map<std::string, std::vector<std::string>> values;
  for (auto& [n, v] : t.raw_headers) {
    if (!values.count(n)) order.push_back(n);
    values[n].push_back(std::move(v));
  }
  for (const std::string& n : order)
    for (std::string& v : values[n]) t.response.headers.emplace_back(n, std::move(v));
  if (r.method == "HEAD") t.response.body.clear();
  return std::move(t.response);
}

}  // namespace vorl_store::s3
