// The S3 backend: the store's objects in a bucket, under an optional key
// prefix, on AWS or behind an S3-compatible endpoint. Every request passes
// through request_with, which supplies credentials (environment, shared
// credentials file, container endpoint, instance metadata; cached until 300
// seconds before they expire), signs and sends the request, and retries
// transport failures, throttling and server errors (4 attempts, sleeping
// 0.2, 0.4 and 0.8 s), a region named by the service (once a call) and
// expired tokens. Creating the backend sends no request. Credentials are
// never logged or put into messages.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "vorl-store/src/backend.h"
#include "vorl-store/src/s3/http.h"
#include "vorl-store/src/s3/sign.h"

namespace vorl_store::s3 {

inline constexpr uint64_t PIECE = 16777216;
inline constexpr int ATTEMPTS = 4;

// The metadata and container endpoints' base addresses.
inline constexpr const char* METADATA_BASE = "http://169.254.169.254";
inline constexpr const char* CONTAINER_BASE = "http://169.254.170.2";

// The lifetime in seconds left by a credentials document's "Expiration"
// at `now` (seconds since 1970): 3600 when missing or unreadable, 0 when
// past.
int64_t lifetime_of(const std::optional<std::string>& expiration, int64_t now);

class S3Backend final : public Backend {
 public:
  // From "s3://bucket[/prefix]" and the environment; "expected an s3://
  // url", "expected an s3:// url with a bucket" or a bad region (invalid
  // input).
  static IoResult<std::unique_ptr<S3Backend>> create(const std::string& url);

  IoResult<Bytes> read(const std::string& key) override;
  IoResult<Bytes> read_within(const std::string& key, uint64_t least, uint64_t most) override;
  IoStatus write(const std::string& key, std::span<const uint8_t> bytes) override;
  IoStatus remove(const std::string& key) override;
  bool exists(const std::string& key) override;
  std::optional<uint64_t> len(const std::string& key) override;
  IoResult<std::vector<std::pair<std::string, uint64_t>>> list() override;

  // One request with credentials, signing and retries. `failed_before` is
  // set when an attempt of this call failed in transport or with a 5xx.
  IoResult<Response> request_with(const std::string& method, const std::string& key, const Pairs& query,
                                  std::span<const uint8_t> body, const Pairs& headers, const BodyCaps& caps = {},
                                  bool* failed_before = nullptr);
  // One signed attempt.
  IoResult<Response> send(const std::string& method, const std::string& key, const Pairs& query,
                          std::span<const uint8_t> body, const Credentials& credentials, const Pairs& headers,
                          const BodyCaps& caps);

  // Cached credentials, resolved anew when missing or within 300 s of
  // their expiry.
  IoResult<Credentials> credentials();

  const std::string& bucket() const { return bucket_; }
  const std::string& prefix() const { return prefix_; }
  const std::optional<std::string>& endpoint() const { return endpoint_; }
  std::string region();

  // For tests: other metadata and container addresses, and shorter stall
  // and time limits; shorter retry sleeps are not offered (the sleeps are
  // part of the behaviour).
  void set_metadata_base(std::string base) { metadata_base_ = std::move(base); }
  void set_container_base(std::string base) { container_base_ = std::move(base); }
  void set_limits(const Limits& limits) { agent_.set_limits(limits); }

 private:
  S3Backend() = default;
  IoResult<Credentials> resolve();
  IoStatus write_parts(const std::string& key, std::span<const uint8_t> bytes);
  std::string display_key(const std::string& key) const;

  std::string bucket_;
  std::string prefix_;
  std::optional<std::string> endpoint_;
  HttpClient agent_;
  std::mutex region_mutex_;
  std::string region_;
  std::mutex credentials_mutex_;
  std::optional<Credentials> credentials_;
  std::string metadata_base_ = METADATA_BASE;
  std::string container_base_ = CONTAINER_BASE;
};

}  // namespace vorl_store::s3
