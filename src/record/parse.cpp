// The record model's front end: the text is parsed in the detected mode into
// columns and the mode's leading streams, every column is encoded, and the
// record image is written.
#include "record/parse.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_map>

#include "record/columns.h"
#include "record/detect.h"
#include "record/image.h"
#include "record/varint.h"

namespace vorl::record {

namespace {

using Bytes = std::vector<uint8_t>;

// Once this many paths are known, values under known paths are still extracted and only those
// under new ones are left out.
constexpr size_t MAX_PATHS = 4096;
// A line whose new template would pass this column total is kept raw, so the rest of the text can
// still be modelled.
constexpr size_t MAX_TEMPLATE_COLUMNS = 4096;
// Added to both of the walker's limits, so that a short text with long keys is not refused.
constexpr uint64_t PATHS_SLACK = 1048576;
// Every JSON value looks its whole key path up, so a long path over many
// short values costs path length x values, quadratic in the line. Real JSON
// lines look up a few path bytes per byte of text; past this many the text
// is refused.
constexpr uint64_t PATH_WORK_PER_BYTE = 64;

// Calls f(start, end) for every newline-separated line of [0, n).
template <typename F>
void each_line(std::span<const uint8_t> text, size_t n, F&& f) {
  // With n = 0 this still calls f(0, 0) once, and a newline at the very end yields a last empty
  // line: "a" and a newline with n = 2 give (0, 1) and (2, 2). Callers that count lines therefore
  // take the trailing newline off first.
  size_t pos = 0;
  for (;;) {
    const void* lf = pos < n ? std::memchr(text.data() + pos, '\n', n - pos) : nullptr;
    const size_t end = lf ? static_cast<const uint8_t*>(lf) - text.data() : n;
    f(pos, end);
    if (!lf) return;
    pos = end + 1;
  }
}

Bytes image_of(Mode mode, uint8_t sep, uint64_t records, bool trailing, std::vector<Bytes>&& streams,
               std::span<const uint8_t> text, const std::vector<Column>& columns) {
  std::vector<uint8_t> types(columns.size());
  // The columns' streams are appended behind the mode's leading streams, so the order in which a
  // caller pushes those is part of the image's layout.
  for (size_t c = 0; c < columns.size(); ++c) encode_column(text, columns[c], types[c], streams);
  return write_image(mode, sep, columns.size(), records, trailing, types, streams);
}

// Raw lines joined by single newlines.
struct RawLines {
  Bytes bytes;
  // Tells "no line yet" from a first line that was empty: an empty line followed by "x" must give
  // a newline and then "x", which a test of bytes.empty() would lose.
  bool any = false;
  void add(std::span<const uint8_t> text, size_t start, size_t end) {
    if (any) bytes.push_back('\n');
    any = true;
    bytes.insert(bytes.end(), text.begin() + start, text.begin() + end);
  }
};

std::optional<Bytes> transform_delimited(std::span<const uint8_t> text, uint8_t sep, unsigned fields) {
  size_t n = text.size();
  const bool trailing = n > 0 && text[n - 1] == '\n';
  // The last newline is kept as a flag, because each_line would otherwise report one more, empty
  // record after it.
  if (trailing) --n;
  std::vector<Column> columns(fields);
  for (Column& c : columns) c.reserve(text.size() / 64 + 1);
  Bytes kinds;
  kinds.reserve(text.size() / 16 + 1);
  RawLines raw;
  std::vector<uint32_t> seps(fields);
  each_line(text, n, [&](size_t start, size_t end) {
    unsigned found = 0;
    // Counting stops as soon as there are clearly too many separators. With ',' and 3 fields, the
    // line "a,b,c" at position 0 puts 1 and 3 into seps and yields the cells [0, 1), [2, 3) and
    // [4, 5).
    for (size_t i = start; i < end && found <= fields; ++i) {
      if (text[i] == sep) {
        if (found < fields) seps[found] = uint32_t(i);
        ++found;
      }
    }
    if (found != fields - 1) {
      // A line with another field count adds no cell to the columns; its kind byte 1 holds its
      // place among the records.
      kinds.push_back(1);
      raw.add(text, start, end);
      return;
    }
    kinds.push_back(0);
    uint32_t from = uint32_t(start);
    for (unsigned f = 0; f + 1 < fields; ++f) {
      columns[f].push_back({from, seps[f]});
      from = seps[f] + 1;
    }
    columns[fields - 1].push_back({from, uint32_t(end)});
  });
  const uint64_t records = kinds.size();
  std::vector<Bytes> streams;
  streams.push_back(std::move(kinds));
  streams.push_back(std::move(raw.bytes));
  return image_of(MODE_DELIMITED, sep, records, trailing, std::move(streams), text, columns);
}

struct Tuple {
  uint32_t open = 0, close = 0;  // the "(" and the position after the ")"
  uint32_t first = 0, count = 0; // its fields in the flat field list
};

// Finds the tuple lists of a SQL dump: after every "VALUES" (and at the very
// start when the text begins with "(").
void find_tuples(std::span<const uint8_t> text, std::vector<Tuple>& tuples, std::vector<Cell>& fields) {
  const size_t n = text.size();
  const uint8_t* t = text.data();
  // Parses the list whose first "(" is at p; returns where the search for
  // "VALUES" resumes, or n when the text ended inside a tuple.
  auto parse_list = [&](size_t p) -> size_t {
    while (p < n && t[p] == '(') {
      Tuple tu;
      tu.open = uint32_t(p);
      tu.first = uint32_t(fields.size());
      size_t q = p + 1, field = q;
      bool closed = false;
      while (q < n) {
        const uint8_t c = t[q];
        // Commas and parentheses inside quotes do not count. A backslash skips two bytes and can
        // carry q to n + 1, hence the >= test below. A doubled quote closes the string and reopens
        // it at once, so 'it''s' stays within one field.
        if (c == '\'') {
          ++q;
          while (q < n && t[q] != '\'') q += t[q] == '\\' ? 2 : 1;
          if (q >= n) break;
          ++q;
        } else if (c == ',') {
          fields.push_back({uint32_t(field), uint32_t(q)});
          field = ++q;
        } else if (c == ')') {
          fields.push_back({uint32_t(field), uint32_t(q)});
          closed = true;
          ++q;
          break;
        } else {
          ++q;
        }
      }
      // The fields already pushed for the unfinished tuple are taken back, so that the field list
      // matches the finished tuples; its text stays in the frame.
      if (!closed) {
        fields.resize(tu.first);
        return n;
      }
      tu.close = uint32_t(q);
      tu.count = uint32_t(fields.size() - tu.first);
      tuples.push_back(tu);
      // The list goes on only if another "(" follows the blanks and commas: "(1,2), (3,4);" gives
      // two tuples and stops at the ";".
      p = q;
      while (p < n && (t[p] == ' ' || t[p] == '\n' || t[p] == ',')) ++p;
    }
    return p;
  };
  size_t pos = 0;
  if (n > 0 && t[0] == '(') pos = parse_list(0);
  while (pos < n && n - pos >= 6) {
    const uint8_t* v = static_cast<const uint8_t*>(memmem(t + pos, n - pos, "VALUES", 6));
    if (!v) break;
    size_t p = size_t(v - t) + 6;
    while (p < n && (t[p] == ' ' || t[p] == '\n')) ++p;
    pos = p < n && t[p] == '(' ? parse_list(p) : p;
  }
}

std::optional<Bytes> transform_tuples(std::span<const uint8_t> text) {
  std::vector<Tuple> tuples;
  std::vector<Cell> fields;
  tuples.reserve(text.size() / 64 + 1);
  fields.reserve(text.size() / 16 + 1);
  find_tuples(text, tuples, fields);
  if (tuples.empty()) return std::nullopt;
  std::unordered_map<uint32_t, size_t> freq;
  for (const Tuple& tu : tuples) ++freq[tu.count];
  uint32_t c = 0;
  size_t best = 0;
  // The most frequent field count wins, and a tie goes to the smaller count, so the choice does
  // not depend on the map's iteration order: five tuples of 4 fields and five of 3 give 3.
  for (auto [count, times] : freq) {
    if (times > best || (times == best && count < c)) {
      c = count;
      best = times;
    }
  }
  if (c < 1 || c > 64) return std::nullopt;
  std::vector<Column> columns(c);
  for (Column& col : columns) col.reserve(best);
  Bytes frame;
  frame.reserve(text.size() / 4);
  size_t at = 0;
  uint64_t records = 0;
  for (const Tuple& tu : tuples) {
    // Since `at` does not move here, a tuple with another field count is copied whole into the
    // frame with the text around it.
    if (tu.count != c) continue;
    for (uint32_t i = 0; i < c; ++i) {
      const Cell f = fields[tu.first + i];
      // One extracted cell with a newline refuses the whole text, so no column of this mode holds
      // a cell that spans lines.
      if (std::memchr(text.data() + f.start, '\n', f.end - f.start)) return std::nullopt;
      columns[i].push_back(f);
    }
    // One zero byte stands for the whole tuple, parentheses included: "VALUES (1,2),(3,4);" leaves
    // "VALUES ", a zero, ",", a zero and ";".
    frame.insert(frame.end(), text.begin() + at, text.begin() + tu.open);
    frame.push_back(0);
    at = tu.close;
    ++records;
  }
  frame.insert(frame.end(), text.begin() + at, text.end());
  // A zero byte that was already in the text could not be told from a tuple's mark, so any surplus
  // refuses the text.
  if (size_t(std::count(frame.begin(), frame.end(), uint8_t(0))) != records) return std::nullopt;
  std::vector<Bytes> streams;
  streams.push_back(std::move(frame));
  // The trailing flag is false because the frame keeps the text's last newline itself.
  return image_of(MODE_TUPLES, ',', records, false, std::move(streams), text, columns);
}

// The JSON lines walker: every scalar value of a line that begins with "{"
// and ends with "}" is recorded under its key path.
class JsonWalker {
 public:
  explicit JsonWalker(std::span<const uint8_t> text)
      : text_(text), work_limit_(PATH_WORK_PER_BYTE * text.size() + PATHS_SLACK) {
    holes_.reserve(text.size() / 16);
  }

  // False when the key paths would outgrow the text, or looking them up
  // would cost far more than the text's length.
  bool line(size_t start, size_t end) {
    const uint8_t* t = text_.data();
    path_.clear();
    stack_.clear();
    pending_ = false;
    size_t i = start;
    while (i < end) {
      const uint8_t c = t[i];
      if (c == '\t' || c == '\r' || c == ' ' || c == ':') {
        ++i;
      } else if (c == ',') {
        pending_ = false;
        ++i;
      } else if (c == '{' || c == '[') {
        // The length is saved before the key and "[]" are added, so one resize at the closing
        // bracket removes both.
        stack_.push_back(path_.size());
        if (pending_) extend(path_, key_);
        if (c == '[') extend(path_, Cell{0, 0}, "[]");
        pending_ = false;
        ++i;
      } else if (c == '}' || c == ']') {
        // A closing bracket without an opening one is ignored.
        if (!stack_.empty()) {
          path_.resize(stack_.back());
          stack_.pop_back();
        }
        pending_ = false;
        ++i;
      } else if (c == '"') {
        const size_t s = i + 1;
        size_t j = s;
        while (j < end && t[j] != '"') j = t[j] == '\\' ? std::min(j + 2, end) : j + 1;
        if (j >= end) {  // an unclosed string runs to the line end
          if (!record({uint32_t(s), uint32_t(end)})) return false;
          i = end;
          continue;
        }
        size_t k = j + 1;
        while (k < end && t[k] == ' ') ++k;
        // A string followed by a colon is a key and is only remembered; it becomes part of a path
        // when its value or container arrives.
        if (k < end && t[k] == ':') {
          key_ = {uint32_t(s), uint32_t(j)};
          pending_ = true;
          i = k + 1;
        } else {
          if (!record({uint32_t(s), uint32_t(j)})) return false;
          i = j + 1;
        }
      } else {
        // The bytes that stop this loop were all handled by the branches above, so j moves at
        // least one byte and the outer loop cannot stall.
        size_t j = i;
        while (j < end && t[j] != ' ' && t[j] != '"' && t[j] != ',' && t[j] != ']' && t[j] != '}') ++j;
        if (!record({uint32_t(i), uint32_t(j)})) return false;
        i = j;
      }
    }
    return true;
  }

  // columns[i] holds the cells found under paths[i]; both grow together, in the order in which the
  // paths first appear.
  std::vector<Column> columns;
  std::vector<std::string> paths;
  // One recorded value. The list is in text order across all columns, which is what lets
  // transform_json cut the frame in a single pass.
  struct Hole {
    uint32_t column;
    Cell cell;
  };
  std::vector<Hole> holes_;

 private:
  void extend(std::string& p, Cell key, std::string_view literal = {}) {
    if (!p.empty()) p.push_back('.');
    if (literal.empty()) {
      p.append(reinterpret_cast<const char*>(text_.data()) + key.start, key.end - key.start);
    } else {
      p.append(literal);
    }
  }

  bool record(Cell cell) {
    // The work is charged before the lookup, with one byte for the dot that joins the key, so the
    // limit also covers paths that turn out to be known.
    work_ += path_.size() + (pending_ ? key_.end - key_.start + 1 : 0);
    if (work_ > work_limit_) return false;
    const std::string* path = &path_;
    // The key is joined in full_ and not in path_, because it belongs to this value alone while
    // path_ must still name the container for the next one.
    if (pending_) {
      full_ = path_;
      extend(full_, key_);
      path = &full_;
    }
    auto it = ids_.find(*path);
    uint32_t column;
    if (it != ids_.end()) {
      column = it->second;
    } else {
      if (paths.size() >= MAX_PATHS) return true;  // stays in the frame
      // Counts the paths as transform_json will join them, one newline between neighbours.
      paths_bytes_ += path->size() + (paths.empty() ? 0 : 1);
      if (paths_bytes_ > text_.size() + PATHS_SLACK) return false;
      column = uint32_t(paths.size());
      ids_.emplace(*path, column);
      paths.push_back(*path);
      columns.emplace_back();
    }
    columns[column].push_back(cell);
    holes_.push_back({column, cell});
    return true;
  }

  std::span<const uint8_t> text_;
  std::string path_, full_;
  std::vector<size_t> stack_;
  Cell key_;
  bool pending_ = false;
  std::unordered_map<std::string, uint32_t> ids_;
  uint64_t paths_bytes_ = 0;
  uint64_t work_ = 0;  // path bytes looked up so far
  const uint64_t work_limit_;
};

std::optional<Bytes> transform_json(std::span<const uint8_t> text) {
  JsonWalker walker(text);
  bool fits = true;
  each_line(text, text.size(), [&](size_t start, size_t end) {
    // Other lines, such as blank ones or those ending in a carriage return, stay in the frame
    // untouched. After the first failure the remaining lines are passed over.
    if (fits && end > start && text[start] == '{' && text[end - 1] == '}') fits = walker.line(start, end);
  });
  if (!fits) return std::nullopt;
  const size_t c = walker.columns.size();
  std::vector<uint8_t> types(c);
  std::vector<Bytes> column_streams;
  std::vector<bool> extracted(c);
  for (size_t i = 0; i < c; ++i) {
    const size_t before = column_streams.size();
    encode_column(text, walker.columns[i], types[i], column_streams);
    extracted[i] = types[i] != COL_RAW;
    // A column that encodes as raw gains nothing from extraction: its streams are dropped, one
    // empty stream keeps its place, and its values stay in the frame.
    if (!extracted[i]) {
      column_streams.resize(before);
      column_streams.emplace_back();
    }
  }
  Bytes frame, order;
  frame.reserve(text.size() / 2);
  size_t at = 0;
  uint64_t holes = 0;
  for (const JsonWalker::Hole& h : walker.holes_) {
    if (!extracted[h.column]) continue;
    // Holes come in ascending order and do not overlap, so `at` never passes the next start. A
    // string's quotes lie outside its cell: {"a":"x"} leaves {"a":"", with a zero byte between the
    // last two quotes, and then }.
    frame.insert(frame.end(), text.begin() + at, text.begin() + h.cell.start);
    frame.push_back(0);
    at = h.cell.end;
    // The frame's zeros do not say which column they draw from, so the column number of each is
    // listed here in the same order.
    put_varint(order, h.column);
    ++holes;
  }
  frame.insert(frame.end(), text.begin() + at, text.end());
  // Refused when nothing was extracted, or when the text has zero bytes of its own that would pass
  // for holes.
  if (holes == 0 || size_t(std::count(frame.begin(), frame.end(), uint8_t(0))) != holes) return std::nullopt;
  Bytes paths;
  for (size_t i = 0; i < c; ++i) {
    // A newline can separate the paths because each key comes from within a single line.
    if (i) paths.push_back('\n');
    paths.insert(paths.end(), walker.paths[i].begin(), walker.paths[i].end());
  }
  std::vector<Bytes> streams;
  streams.reserve(3 + column_streams.size());
  streams.push_back(std::move(paths));
  streams.push_back(std::move(frame));
  streams.push_back(std::move(order));
  for (Bytes& s : column_streams) streams.push_back(std::move(s));
  return write_image(MODE_JSON, 0, c, holes, false, types, streams);
}

std::optional<Bytes> transform_templates(std::span<const uint8_t> text) {
  if (!text.empty() && std::memchr(text.data(), 0, text.size())) return std::nullopt;
  size_t n = text.size();
  const bool trailing = n > 0 && text[n - 1] == '\n';
  if (trailing) --n;
  std::unordered_map<std::string, uint32_t> ids;
  std::vector<Column> columns;
  Bytes kinds, templates, template_ids, tpl;
  RawLines raw;
  std::vector<uint32_t> base;
  std::vector<Cell> cells;
  each_line(text, n, [&](size_t start, size_t end) {
    cells.clear();
    // The line's start is passed along because the cells must be positions in the whole text,
    // which is what the columns are encoded against.
    const unsigned holes = template_cells(text.subspan(start, end - start), uint32_t(start), tpl, &cells);
    std::string key(tpl.begin(), tpl.end());
    auto it = ids.find(key);
    uint32_t id;
    if (it != ids.end()) {
      id = it->second;
    } else {
      // The refused template is not registered, so a later one with fewer holes can still fit: at
      // 4090 columns one with 7 holes goes raw and one with 6 is taken.
      if (columns.size() + holes > MAX_TEMPLATE_COLUMNS) {
        kinds.push_back(1);
        raw.add(text, start, end);
        return;
      }
      id = uint32_t(base.size());
      ids.emplace(std::move(key), id);
      // base[id] is the template's first column. If the first two templates have 2 and 3 holes,
      // their columns begin at 0 and 2, and the third's at 5.
      base.push_back(uint32_t(columns.size()));
      columns.resize(columns.size() + holes);
      templates.insert(templates.end(), tpl.begin(), tpl.end());
      templates.push_back('\n');
    }
    kinds.push_back(0);
    // Only modelled lines add an id, so the ids pair up with the zero bytes in kinds, not with the
    // line numbers.
    put_varint(template_ids, id);
    for (unsigned k = 0; k < holes; ++k) columns[base[id] + k].push_back(cells[k]);
  });
  const uint64_t records = kinds.size();
  std::vector<Bytes> streams;
  streams.push_back(std::move(kinds));
  streams.push_back(std::move(raw.bytes));
  streams.push_back(std::move(templates));
  streams.push_back(std::move(template_ids));
  return image_of(MODE_TEMPLATES, 0, records, trailing, std::move(streams), text, columns);
}

}  // namespace

// The length is checked before `detect` runs, so an overlong text is not scanned at all.
std::optional<std::vector<uint8_t>> transform_text(std::span<const uint8_t> text) {
  if (text.size() > TEXT_LIMIT) return std::nullopt;
  return transform_as(text, detect(text));
}

std::optional<std::vector<uint8_t>> transform_as(std::span<const uint8_t> text, const Detection& d) {
  // Checked here too because this function can be called directly, and the parsers store text
  // positions in 32 bits.
  if (text.size() > TEXT_LIMIT) return std::nullopt;
  switch (d.mode) {
    case MODE_DELIMITED: return transform_delimited(text, d.separator, d.fields);
    case MODE_TUPLES: return transform_tuples(text);
    case MODE_JSON: return transform_json(text);
    case MODE_TEMPLATES: return transform_templates(text);
    default: return std::nullopt;
  }
}

}  // namespace vorl::record
