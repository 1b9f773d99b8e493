// Signature Version 4 for S3 requests: addressing (virtual-hosted, dotted
// buckets path-style on the regional host, or path-style on an endpoint),
// the canonical request, the signing key and the headers sent.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vorl_store::s3 {

inline constexpr const char* S3_DOMAIN = "amazonaws.com";

struct Credentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::optional<std::string> session_token;
  std::optional<std::chrono::steady_clock::time_point> expiry;
};

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct Address {
  std::string scheme;
  std::string host;
  std::string path;
};

// The address of a full key (empty for the bucket itself).
Address address_of(const std::string& bucket, const std::optional<std::string>& endpoint, const std::string& region,
                   const std::string& full_key);

// Name=value pairs sorted by name then value, each side percent-encoded
// ("/" too), joined by "&".
std::string canonical_query(Pairs query);

struct Signed {
  std::string url;
  Pairs headers;  // in send order, "authorization" last; "host" not included
  std::string canonical_request;
  std::string authorization;
};

// Signs one request at `now` (seconds since 1970). `payload_hash` is the hex
// SHA-256 of the body. PUT and POST carry "expect: 100-continue" and no extra
// headers; the other methods send the extra headers unsigned.
Signed sign_request(const std::string& method, const Address& address, const Pairs& query,
                    const std::string& payload_hash, const Credentials& credentials, const std::string& region,
                    const Pairs& extra, int64_t now);

}  // namespace vorl_store::s3
