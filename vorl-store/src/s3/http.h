// The HTTP client of the S3 backend, on libcurl: http and https only, no
// redirects, peer and host verification on (the system's CA bundle), a
// connect time-out of 10 s, a 3 s wait for "100-continue", the user agent
// "vorl-store/0.24.0", and idle connections kept for reuse.
//
// No answer may run for ever, however the server sends it:
// - Bodies are capped by status, each at what the request can need (1 MiB
//   unless the caller says more); a body past its cap fails the request
//   like a transport failure, so that an endless body costs no more than
//   its cap.
// - A transfer that moves fewer than 1 KiB in 30 s fails (a stall).
// - A request's whole time is bounded by its size: 30 s plus 10 s for each
//   MiB it sends or may receive.
// POST is spared the stall rule and has 15 minutes: the service may spend
// minutes completing a multipart upload, sending only blanks meanwhile.
// Those requests fail only when nothing at all moves for 60 s.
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

// The most body bytes taken for an answer of each kind of status, and the
// body the request is made for, which buys it time (see Limits).
struct BodyCaps {
  uint64_t ok = SMALL_BODY;       // 200 and the other 2xx except 206
  uint64_t partial = SMALL_BODY;  // 206
  uint64_t other = SMALL_BODY;
  uint64_t wanted = 0;
};

// The time rules of a client; tests shorten them.
struct Limits {
  uint64_t stall_bytes = 1024;   // a transfer that moves fewer bytes than this
  long stall_ms = 30000;         // in this long fails
  long base_ms = 30000;          // a request's time: this much,
  long per_mib_ms = 10000;       // and this much per MiB sent or wanted
  long post_ms = 900000;         // a POST's time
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
  // total_timeout_ms: an overall time-out shorter than the limits give
  // (0: none).
  explicit HttpClient(long total_timeout_ms = 0);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Any answer is a success; transport failures (and bodies past their
  // caps) are errors of kind other with the client's message.
  IoResult<Response> perform(const HttpRequest& request);

  // Set while no request of the client runs.
  void set_limits(const Limits& limits) { limits_ = limits; }
  const Limits& limits() const { return limits_; }

 private:
  void* take();
  void give_back(void* handle);

  long total_timeout_ms_;
  Limits limits_;
  std::mutex mutex_;
  std::vector<void*> idle_;
};

}  // namespace vorl_store::s3
