/*
 * Picks the record kind of a text through a chain of tests on its opening sample, where the first
 * match decides. SQL markers are tried first, then JSON lines, lines of tuples, one dominant
 * separator and last the repeated templates; a zero byte, markup or too few lines end the search
 * with no kind. The later tests work on lines cut from the sample.
 */
#include "record/detect.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace vorl::record {

namespace {

constexpr size_t SAMPLE = 1048576;
constexpr size_t STATEMENT_SCAN = 4096;

// Bytes from 128 up stay false, so UTF-8 letters are copied into a template as they are.
constexpr std::array<bool, 256> WORD_BYTES = [] {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (char c : std::string_view("-./:_")) t[uint8_t(c)] = true;
  return t;
}();

bool starts_with(std::span<const uint8_t> s, std::string_view p) {
  return s.size() >= p.size() && std::memcmp(s.data(), p.data(), p.size()) == 0;
}

bool ends_with(std::span<const uint8_t> s, std::string_view p) {
  return s.size() >= p.size() && std::memcmp(s.data() + s.size() - p.size(), p.data(), p.size()) == 0;
}

bool tuple_line(std::span<const uint8_t> s) {
  return s.size() > 1 && s[0] == '(' && (ends_with(s, ")") || ends_with(s, "),") || ends_with(s, ");"));
}

struct Candidate {
  unsigned fields = 0;
  size_t agreement = 0;
  bool strong = false;
};

// The modal separator count over the lines (ties to the smaller count).
std::optional<Candidate> candidate_of(const std::vector<std::span<const uint8_t>>& lines, uint8_t sep) {
  std::unordered_map<size_t, size_t> histogram;
  for (std::span<const uint8_t> line : lines) ++histogram[size_t(std::count(line.begin(), line.end(), sep))];
  size_t modal = 0, agreement = 0;
  for (auto [count, lines_with] : histogram) {
    // The map has no fixed order, so the tie rule is what keeps the result the same from run to
    // run.
    if (lines_with > agreement || (lines_with == agreement && count < modal)) {
      modal = count;
      agreement = lines_with;
    }
  }
  if (modal == 0) return std::nullopt;
  Candidate c;
  // 65 stands for too many: detect takes at most 64 fields.
  c.fields = modal + 1 > 65 ? 65 : unsigned(modal + 1);
  c.agreement = agreement;
  // Strong means that at least 98 in 100 lines agree; below 50 lines that takes all of them.
  c.strong = 50 * agreement >= 49 * lines.size();
  return c;
}

}  // namespace

bool is_word_byte(uint8_t b) { return WORD_BYTES[b]; }

unsigned template_of(std::span<const uint8_t> line, std::vector<uint8_t>& out) {
  return template_cells(line, 0, out, nullptr);
}

unsigned template_cells(std::span<const uint8_t> line, uint32_t offset, std::vector<uint8_t>& out,
                        std::vector<Cell>* cells) {
  // The line "job 12 took 3.5ms" keeps job and took and has 2 holes: a word is replaced whole, so
  // 3.5ms is one hole and its letters are gone.
  out.clear();
  unsigned holes = 0;
  size_t i = 0;
  while (i < line.size()) {
    if (!WORD_BYTES[line[i]]) {
      out.push_back(line[i++]);
      continue;
    }
    const size_t start = i;
    bool digit = false;
    while (i < line.size() && WORD_BYTES[line[i]]) digit |= uint8_t(line[i++] - '0') <= 9;
    if (digit) {
      out.push_back(0);
      ++holes;
      if (cells) cells->push_back({uint32_t(offset + start), uint32_t(offset + i)});
    } else {
      out.insert(out.end(), line.begin() + start, line.begin() + i);
    }
  }
  return holes;
}

Detection detect(std::span<const uint8_t> text) {
  Detection none;
  const std::span<const uint8_t> sample = text.first(std::min(text.size(), SAMPLE));
  // A zero byte marks a hole in frames and templates, so one in the text itself could not be told
  // from a hole.
  if (!sample.empty() && std::memchr(sample.data(), 0, sample.size())) return none;

  if (text.size() > 12) {
    bool sql = starts_with(text, "-- MySQL dump");
    for (size_t p = 0; !sql && p < STATEMENT_SCAN && p + 13 <= sample.size(); ++p) {
      sql = sample[p] == 'I' && std::memcmp(sample.data() + p, "INSERT INTO `", 13) == 0;
    }
    if (sql) return {MODE_TUPLES, 0, 0};
  }

  std::vector<std::span<const uint8_t>> pieces;
  size_t pos = 0;
  for (;;) {
    const void* lf = pos < sample.size() ? std::memchr(sample.data() + pos, '\n', sample.size() - pos) : nullptr;
    const size_t end = lf ? static_cast<const uint8_t*>(lf) - sample.data() : sample.size();
    pieces.push_back(sample.subspan(pos, end - pos));
    if (!lf) break;
    pos = end + 1;
  }
  const size_t P = pieces.size();
  // The last piece is empty after a final newline, or may be a line cut by the sample's end, so it
  // is left out unless it is the only one.
  const size_t L = P > 1 ? P - 1 : 1;

  size_t json = 0;
  for (size_t i = 0; i < L; ++i) {
    std::span<const uint8_t> s = pieces[i];
    json += !s.empty() && s.front() == '{' && s.back() == '}';
  }
  // At least 8 such lines and nine in ten: 18 of 20 pass, 17 do not.
  if (json > 7 && 10 * json >= 9 * L) return {MODE_JSON, 0, 0};

  bool markup = true;
  for (size_t i = 0; i < std::min<size_t>(P, 64) && markup; ++i) {
    std::span<const uint8_t> s = pieces[i];
    markup = s.empty() || s[0] == '<' || s[0] == '[' || s[0] == '{';
  }
  if (markup) return none;
  if (P < 2) return none;

  bool tuples = true;
  for (size_t i = 0; i < std::min<size_t>(P - 1, 64) && tuples; ++i) tuples = tuple_line(pieces[i]);
  if (tuples) return {MODE_TUPLES, 0, 0};
  if (P < 8) return none;

  const std::vector<std::span<const uint8_t>> lines(pieces.begin(), pieces.end() - 1);
  const size_t n = lines.size();
  std::optional<Candidate> best;
  uint8_t best_sep = 0;
  for (uint8_t sep : {uint8_t(' '), uint8_t('\t'), uint8_t(',')}) {
    std::optional<Candidate> c = candidate_of(lines, sep);
    if (!c) continue;
    // A strong candidate beats a weak one, more fields decide between two strong ones and more
    // agreeing lines between two weak ones; on a tie the earlier separator stays.
    bool take = !best || (c->strong && !best->strong) || (c->strong && best->strong && c->fields > best->fields) ||
                (!c->strong && !best->strong && c->agreement > best->agreement);
    if (take) {
      best = c;
      best_sep = sep;
    }
  }
  if (best && best->fields >= 2 && best->fields <= 64 && 10 * best->agreement >= 9 * n) {
    return {MODE_DELIMITED, best_sep, best->fields};
  }

  std::unordered_set<std::string> templates;
  size_t holes = 0;
  std::vector<uint8_t> tpl;
  for (std::span<const uint8_t> line : lines) {
    holes += template_of(line, tpl);
    templates.emplace(tpl.begin(), tpl.end());
  }
  // 100 lines need at most 25 different templates and at least 100 holes, so one hole a line on
  // average.
  if (n >= 4 * templates.size() && holes >= n) return {MODE_TEMPLATES, 0, 0};
  return none;
}

}  // namespace vorl::record
