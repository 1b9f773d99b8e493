/*
 * Small text, date and hash helpers for the S3 code: lookups in XML, JSON and INI text, calendar
 * arithmetic, percent and hex encoding, and SHA-256 with its keyed form. They keep no state
 * between calls. Lookups and number parsing report missing or malformed input as nullopt, whereas
 * a failing digest ends in vorl::fatal, as no request could be signed without it.
 */
#include "vorl-store/src/s3/text.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "error.h"
#include "vorl-store/src/fs.h"

namespace vorl_store::s3 {

namespace {

// Changes ASCII letters only, whatever the locale.
char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string trim(const std::string& s) {
  size_t a = 0, b = s.size();
  while (a < b && is_space(s[a])) ++a;
  while (b > a && is_space(s[b - 1])) --b;
  return s.substr(a, b - a);
}

// Goes on behind the inserted text, so a replacement is not scanned again. `from` must not be
// empty, or the search would match at every step and not end.
void replace_all(std::string& s, const std::string& from, const std::string& to) {
  size_t p = 0;
  while ((p = s.find(from, p)) != std::string::npos) {
    s.replace(p, from.size(), to);
    p += to.size();
  }
}

}  // namespace

// Compares names without regard to ASCII case, as HTTP requires; of repeated headers the first
// wins.
std::optional<std::string> Response::header(const std::string& name) const {
  for (const auto& [n, v] : headers) {
    if (n.size() != name.size()) continue;
    bool same = true;
    for (size_t i = 0; i < n.size() && same; ++i) same = lower(n[i]) == lower(name[i]);
    if (same) return v;
  }
  return std::nullopt;
}

std::optional<std::string> xml_text(std::span<const uint8_t> body, const std::string& tag) {
  if (!valid_utf8(body)) return std::nullopt;
  return xml_text(std::string(body.begin(), body.end()), tag);
}

// A plain search for the first "<tag>" and the next "</tag>" after it, so an opening tag with
// attributes is not found.
std::optional<std::string> xml_text(const std::string& body, const std::string& tag) {
  const std::string open = "<" + tag + ">", close = "</" + tag + ">";
  size_t a = body.find(open);
  if (a == std::string::npos) return std::nullopt;
  a += open.size();
  size_t b = body.find(close, a);
  if (b == std::string::npos) return std::nullopt;
  std::string t = body.substr(a, b - a);
  replace_all(t, "&lt;", "<");
  replace_all(t, "&gt;", ">");
  replace_all(t, "&quot;", "\"");
  replace_all(t, "&apos;", "'");
  // Must come last: "&amp;lt;" stands for the text "&lt;", and decoding the ampersand earlier
  // would turn it into "<".
  replace_all(t, "&amp;", "&");
  return t;
}

// Steps from the quoted key to the colon and on to the next pair of quotes, which suits flat
// documents with plain string values. In {"Token":"ab"} the key is at 1, the colon at 8 and the
// quotes at 9 and 12, so two characters from 10 are returned. Backslash escapes are not decoded.
std::optional<std::string> json_string(const std::string& text, const std::string& key) {
  size_t k = text.find("\"" + key + "\"");
  if (k == std::string::npos) return std::nullopt;
  size_t colon = text.find(':', k + key.size() + 2);
  if (colon == std::string::npos) return std::nullopt;
  size_t q = text.find('"', colon);
  if (q == std::string::npos) return std::nullopt;
  size_t e = text.find('"', q + 1);
  if (e == std::string::npos) return std::nullopt;
  return text.substr(q + 1, e - q - 1);
}

// Returns the first match in the section; a section that appears twice is searched in both places.
std::optional<std::string> ini_value(const std::string& text, const std::string& section, const std::string& key) {
  bool inside = false;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string l = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    // A last line without a newline moves pos past text.size(), which ends the loop.
    pos = nl == std::string::npos ? text.size() + 1 : nl + 1;
    if (!l.empty() && l.back() == '\r') l.pop_back();
    l = trim(l);
    if (l.empty()) continue;
    if (l[0] == '[') {
      size_t a = 0, b = l.size();
      while (a < b && (l[a] == '[' || l[a] == ']')) ++a;
      while (b > a && (l[b - 1] == '[' || l[b - 1] == ']')) --b;
      inside = trim(l.substr(a, b - a)) == section;
      continue;
    }
    if (!inside) continue;
    // Splits at the first "=" only, so a value may contain more of them: "k = a=b" gives "a=b".
    size_t eq = l.find('=');
    if (eq == std::string::npos) continue;
    if (trim(l.substr(0, eq)) == key) return trim(l.substr(eq + 1));
  }
  return std::nullopt;
}

// The variable holds a whole path and, when set, rules out the home directory even if its file
// cannot be read. An unreadable file looks the same as an absent one, so callers move on to their
// next source.
std::optional<std::string> home_file(const char* variable, const std::string& name) {
  std::string path;
  if (const char* v = std::getenv(variable)) {
    path = v;
  } else if (const char* home = std::getenv("HOME")) {
    path = std::string(home) + "/.aws/" + name;
  } else {
    return std::nullopt;
  }
  auto bytes = read_file(path);
  if (!bytes.ok() || !valid_utf8(*bytes)) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

std::string profile_name() {
  const char* p = std::getenv("AWS_PROFILE");
  return p ? p : "default";
}

// Counts years from March, so that a leap day falls at the end of its year, in eras of 400 years
// or 146097 days. For 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe 135080; 584388 +
// 135080 - 719468 = 0.
int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  // Division rounds toward zero, so negative years are shifted first to round down and keep yoe in
  // 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * ((m + 9) % 12) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// The inverse of days_from_civil, with the same March-based year. For z = 0, era is 4, doe 135080,
// yoe 369, doy 306 and mp 10, which gives day 1, month 1 and, with one added for January, year
// 1970.
void civil_from_days(int64_t z, int64_t& year, unsigned& month, unsigned& day) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  day = unsigned(doy - (153 * mp + 2) / 5 + 1);
  month = unsigned(mp < 10 ? mp + 3 : mp - 9);
  year = yoe + era * 400 + (month <= 2);
}

std::optional<uint64_t> parse_u64(const std::string& s) {
  size_t i = s.size() > 0 && s[0] == '+' ? 1 : 0;
  if (i == s.size()) return std::nullopt;
  uint64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    const uint64_t d = uint64_t(s[i] - '0');
    // Tests before multiplying, as unsigned overflow would wrap unnoticed. With v =
    // 1844674407370955161 a final 5 still fits and gives the largest value; a final 6 is refused.
    if (v > (~uint64_t(0) - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Works on bytes, so a character of two UTF-8 bytes becomes two escapes. The digits are upper case
// because the signature's canonical form demands it.
std::string uri_encode(const std::string& text, bool keep_slash) {
  static const char* const DIGITS = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  // Unsigned, so that c >> 4 stays within 0 to 15 for bytes above 127.
  for (unsigned char c : text) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~' || (keep_slash && c == '/');
    if (plain) {
      out += char(c);
    } else {
      out += '%';
      out += DIGITS[c >> 4];
      out += DIGITS[c & 15];
    }
  }
  return out;
}

// Lower case, which the signature format requires for hashes.
std::string hex(std::span<const uint8_t> bytes) {
  static const char* const DIGITS = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out += DIGITS[b >> 4];
    out += DIGITS[b & 15];
  }
  return out;
}

namespace {

// SHA-256 over the concatenation of the parts.
std::array<uint8_t, 32> sha256_of(std::initializer_list<std::span<const uint8_t>> parts) {
  std::array<uint8_t, 32> d;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx) vorl::fatal("sha256: out of memory");
  unsigned len = 0;
  bool ok = EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1;
  // After a failure the remaining steps are skipped, but control still reaches the free below
  // before the result is judged.
  for (auto p : parts) ok = ok && EVP_DigestUpdate(ctx, p.data(), p.size()) == 1;
  ok = ok && EVP_DigestFinal_ex(ctx, d.data(), &len) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok || len != 32) vorl::fatal("sha256: digest failed");
  return d;
}

}  // namespace

std::array<uint8_t, 32> sha256(std::span<const uint8_t> data) { return sha256_of({data}); }

// HMAC-SHA256 by hand. 64 is the block size of SHA-256: a longer key is replaced by its hash, and
// a shorter one is filled up with zeros.
std::array<uint8_t, 32> sign(std::span<const uint8_t> key, std::span<const uint8_t> message) {
  uint8_t k[64] = {};
  if (key.size() > 64) {
    auto d = sha256(key);
    std::memcpy(k, d.data(), 32);
  } else if (!key.empty()) {
    std::memcpy(k, key.data(), key.size());
  }
  uint8_t pad[64];
  for (int i = 0; i < 64; ++i) pad[i] = k[i] ^ 0x36;
  const std::array<uint8_t, 32> inner = sha256_of({{pad, 64}, message});
  // Built from k again, not from the pad above, which already carries the inner constant.
  for (int i = 0; i < 64; ++i) pad[i] = k[i] ^ 0x5C;
  return sha256_of({{pad, 64}, {inner.data(), 32}});
}

// 33 to 126 leaves out the space, control characters and bytes above ASCII. An empty string
// passes, so resolve checks for that first.
bool visible_ascii(const std::string& s) {
  for (unsigned char c : s)
    if (c < 33 || c > 126) return false;
  return true;
}

}  // namespace vorl_store::s3
