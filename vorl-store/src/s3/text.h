// Text helpers of the S3 backend: the answer type, XML element text, JSON
// string values, INI lookups and the shared config files, calendar days,
// percent-encoding, hex, SHA-256 and HMAC-SHA256.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace vorl_store::s3 {

// One answer: status, headers (lower-case names, one pair per value; a value
// with a byte other than visible ASCII or tab is kept empty), body.
struct Response {
  uint16_t status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<uint8_t> body;

  // The first header of that name, ignoring ASCII case.
  std::optional<std::string> header(const std::string& name) const;
};

// The text between the first "<tag>" and the first "</tag>" after it, with
// &lt; &gt; &quot; &apos; and last &amp; replaced; nothing when the body is
// not UTF-8 or a tag is missing.
std::optional<std::string> xml_text(std::span<const uint8_t> body, const std::string& tag);
std::optional<std::string> xml_text(const std::string& body, const std::string& tag);

// The verbatim text between the double quotes that follow "key" and ":".
std::optional<std::string> json_string(const std::string& text, const std::string& key);

// The value of `key` in `section` of an INI text (first match wins).
std::optional<std::string> ini_value(const std::string& text, const std::string& section, const std::string& key);

// The file named by the environment variable, else "$HOME/.aws/{name}",
// read as UTF-8 text; nothing when it cannot be read.
std::optional<std::string> home_file(const char* variable, const std::string& name);

// AWS_PROFILE when set (even empty), else "default".
std::string profile_name();

// Days from 1970-01-01 to the date (negative before it), and back.
int64_t days_from_civil(int64_t year, int64_t month, int64_t day);
void civil_from_days(int64_t days, int64_t& year, unsigned& month, unsigned& day);

// An unsigned decimal: an optional "+", then digits only, no overflow.
std::optional<uint64_t> parse_u64(const std::string& s);

// Percent-encoding of every byte outside A-Z a-z 0-9 - . _ ~ (and "/" when
// keep_slash), as %XX with upper-case digits.
std::string uri_encode(const std::string& text, bool keep_slash);
// Two lower-case hex digits per byte.
std::string hex(std::span<const uint8_t> bytes);
std::array<uint8_t, 32> sha256(std::span<const uint8_t> data);
// HMAC-SHA256.
std::array<uint8_t, 32> sign(std::span<const uint8_t> key, std::span<const uint8_t> message);

inline std::span<const uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Whether a text holds only visible ASCII (33 to 126).
bool visible_ascii(const std::string& s);

}  // namespace vorl_store::s3
