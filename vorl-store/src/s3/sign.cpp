/*
 * Builds the address, the signature and the header list of one S3 request, without sending
 * anything or keeping state. address_of runs first, and sign_request then uses its path and host
 * both in the signed text and in the url, since the service recomputes the signature from what it
 * receives.
 */
#include "vorl-store/src/s3/sign.h"

#include <algorithm>
#include <cstdio>

#include "vorl-store/src/s3/text.h"

namespace vorl_store::s3 {

Address address_of(const std::string& bucket, const std::optional<std::string>& endpoint, const std::string& region,
                   const std::string& full_key) {
  // Encoded once, here; sign_request takes the path as it stands.
  const std::string key = uri_encode(full_key, true);
  if (!endpoint) {
    // A wildcard certificate covers a single label, so a bucket such as "a.b" would fail host
    // verification as part of the host name.
    if (bucket.find('.') == std::string::npos)
      return {"https", bucket + ".s3." + region + "." + S3_DOMAIN, "/" + key};
    return {"https", "s3." + region + "." + S3_DOMAIN, "/" + bucket + "/" + key};
  }
  const size_t sep = endpoint->find("://");
  if (sep == std::string::npos) return {"https", *endpoint, "/" + bucket + "/" + key};
  return {endpoint->substr(0, sep), endpoint->substr(sep + 3), "/" + bucket + "/" + key};
}

std::string canonical_query(Pairs query) {
  std::sort(query.begin(), query.end());
  std::string q;
  for (const auto& [n, v] : query) {
    if (!q.empty()) q += '&';
    // The "=" stays even for an empty value, as the canonical form wants: {"uploads", ""} gives
    // "uploads=".
    q += uri_encode(n, false) + "=" + uri_encode(v, false);
  }
  return q;
}

Signed sign_request(const std::string& method, const Address& address, const Pairs& query,
                    const std::string& payload_hash, const Credentials& credentials, const std::string& region,
                    const Pairs& extra, int64_t now) {
  if (now < 0) now = 0;
  int64_t year;
  unsigned month, day;
  civil_from_days(now / 86400, year, month, day);
  // For now = 90061 the day is 1 and tod is 3661, which makes the stamp 19700102T010101Z.
  const int64_t tod = now % 86400;
  char date[16], stamp[24];
  std::snprintf(date, sizeof date, "%04d%02u%02u", int(year), month, day);
  std::snprintf(stamp, sizeof stamp, "%sT%02d%02d%02dZ", date, int(tod / 3600), int(tod / 60 % 60), int(tod % 60));

  // The names must be in ascending order in the canonical request, and nothing sorts them later; a
  // new signed header has to go in at its place.
  Pairs signed_headers = {{"host", address.host}, {"x-amz-content-sha256", payload_hash}, {"x-amz-date", stamp}};
  if (credentials.session_token) signed_headers.emplace_back("x-amz-security-token", *credentials.session_token);
  std::string names, canonical_headers;
  for (const auto& [n, v] : signed_headers) {
    if (!names.empty()) names += ';';
    names += n;
    canonical_headers += n + ":" + v + "\n";
  }
  const std::string q = canonical_query(query);
  Signed s;
  // canonical_headers already ends in a newline, so the one added after it makes the blank line
  // the format requires.
  s.canonical_request =
      method + "\n" + address.path + "\n" + q + "\n" + canonical_headers + "\n" + names + "\n" + payload_hash;
  const std::string scope = std::string(date) + "/" + region + "/s3/aws4_request";
  const std::string to_sign =
      std::string("AWS4-HMAC-SHA256\n") + stamp + "\n" + scope + "\n" + hex(sha256(bytes_of(s.canonical_request)));
  // Each result is the key of the next step, so the order is fixed, and date and region must equal
  // those in the scope.
  auto k = sign(bytes_of("AWS4" + credentials.secret_access_key), bytes_of(date));
  k = sign(k, bytes_of(region));
  k = sign(k, bytes_of("s3"));
  k = sign(k, bytes_of("aws4_request"));
  const std::string signature = hex(sign(k, bytes_of(to_sign)));
  s.authorization = "AWS4-HMAC-SHA256 Credential=" + credentials.access_key_id + "/" + scope +
                    ", SignedHeaders=" + names + ", Signature=" + signature;
  s.url = address.scheme + "://" + address.host + address.path + (q.empty() ? "" : "?" + q);
  const bool with_body = method == "PUT" || method == "POST";
  if (with_body) s.headers.emplace_back("expect", "100-continue");
  // Starts at 1 to leave out "host", which the caller passes to the HTTP client separately.
  for (size_t i = 1; i < signed_headers.size(); ++i) s.headers.push_back(signed_headers[i]);
  if (!with_body)
    for (const auto& h : extra) s.headers.push_back(h);
  s.headers.emplace_back("authorization", s.authorization);
  return s;
}

}  // namespace vorl_store::s3
