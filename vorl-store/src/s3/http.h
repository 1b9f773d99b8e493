// The HTTP client of the S3 backend, on libcurl: http and https only, no
// redirects, peer and host verification on (the system's CA bundle), a
// connect time-out of 10 s, a 3 s wait for "100-continue", the user agent
// "vorl-store/0.24.0", and idle connections kept for reuse. A transfer that
// makes no progress for 60 s fails. Bodies are capped by status: 2xx bodies
// as the caller says, every other body at 1 MiB; a body past its cap fails
// the request like a transport failure.
#pragma once

#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "vorl-store/src/fs.h"
#include "vorl-store/src/s3/text.h"

namespace vorl_store::s3 {

inline constexpr uint64_t NO_CAP = ~uint64_t(0);
inline constexpr uint64_t SMALL_BODY = 1048576;

// The most body bytes taken for an answer of each kind of status.
struct BodyCaps {
  uint64_t ok = NO_CAP;       // 200 and the other 2xx except 206
  uint64_t partial = NO_CAP;  // 206
  uint64_t other = SMALL_BODY;
};

struct HttpRequest {
  std::string method;  // GET, HEAD, PUT, POST, DELETE
  std::string url;
  std::string host;    // sent as the Host header, exactly
  std::vector<std::pair<std::string, std::string>> headers;  // in send order
  std::span<const uint8_t> body;
  BodyCaps caps;
};

class HttpClient {
 public:
  // total_timeout_ms 0: no overall time-out.
  explicit HttpClient(long total_timeout_ms = 0);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Any answer is a success; transport failures (and bodies past their
  // caps) are errors of kind other with the client's message.
  IoResult<Response> perform(const HttpRequest& request);

  // Seconds without progress after which a transfer fails.
  void set_low_speed_time(long seconds) { low_speed_time_ = seconds; }

 private:
  void* take();
  void give_back(void* handle);

  long total_timeout_ms_;
  long low_speed_time_ = 60;
  std::mutex mutex_;
  std::vector<void*> idle_;
};

}  // namespace vorl_store::s3
