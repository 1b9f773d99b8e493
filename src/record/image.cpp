/*
 * Writes the record image and turns one back into its text. Decoding reads the header, which cuts
 * the image into streams, and hands it to the routine of its mode. Each routine checks its leading
 * streams and charges the bytes known in advance to a budget, then decodes the columns band by
 * band and weaves their cells into the kinds, frame or templates. The decoders, the stream
 * positions and the output pointer carry over from band to band, so bands have to be decoded in
 * text order. An error on the way ends the decoding and leaves an empty text.
 */
#include "record/image.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "magic.h"
#include "record/varint.h"

namespace vorl::record {

namespace {

CodecError bad(const char* message) { return CodecError::corrupted(message); }
CodecError too_long() { return CodecError::corrupted("record envelope: unit length"); }

size_t zeros_in(Stream s) { return size_t(std::count(s.begin(), s.end(), uint8_t(0))); }

// The most bytes that `lines` raw lines take from the raw stream: every
// newline they consume is not written.
uint64_t raw_bytes(Stream raw, uint64_t lines) {
  const uint64_t newlines = uint64_t(std::count(raw.begin(), raw.end(), uint8_t('\n')));
  // Raw lines ab and c are 4 bytes with their joining newline and give 4 - 1 = 3; the newlines of
  // the text are charged apart by the callers.
  return raw.size() - std::min(lines, newlines);
}

// Reads the cells of every column in order while the text is assembled.
class CellReader {
 public:
  // A reader serves one band: its positions start at the first cell of every column, so each band
  // needs a new one.
  explicit CellReader(std::span<const ColTable> tables) : tables_(tables), next_(tables.size(), 0) {}
  // Copies the next cell of column c to dst and returns the end. Cells of up
  // to 16 bytes go in one 16-byte copy: the table's slack covers the read
  // and the output's margin the write.
  uint8_t* copy(size_t c, uint8_t* dst) {
    const ColTable& t = tables_[c];
    const size_t i = next_[c]++;
    // The ends are running totals: with ends 3, 3, 8 the second cell is empty and the third is
    // bytes 3 to 7. The caller must not take more cells than the band decoded.
    const uint32_t start = i == 0 ? 0 : t.ends[i - 1];
    const uint32_t n = t.ends[i] - start;
    const uint8_t* src = t.cells.data() + start;
    // The bytes copied past n are overwritten by what is written next, or cut off when the text is
    // finished.
    if (n <= 16) {
      std::memcpy(dst, src, 16);
    } else {
      std::memcpy(dst, src, n);
    }
    return dst + n;
  }

 private:
  std::span<const ColTable> tables_;
  std::vector<size_t> next_;
};

// "1.25ms", "3µs": the largest unit in which the time is at least 1, with
// the decimals it needs.
std::string duration_text(uint64_t ns) {
  static const struct {
    uint64_t size;
    const char* name;
  } units[] = {{1000000000, "s"}, {1000000, "ms"}, {1000, "\xC2\xB5s"}, {1, "ns"}};
  for (const auto& u : units) {
    if (ns < u.size && u.size != 1) continue;
    std::string s = std::to_string(ns / u.size);
    uint64_t rest = ns % u.size;
    if (rest) {
      std::string frac;
      // For 1250000 ns the unit is 1000000 and the rest 250000: d runs from 100000 down and gives
      // the digits 250000, which lose their end zeros and leave 1.25ms.
      for (uint64_t d = u.size / 10; d; d /= 10) {
        frac.push_back(char('0' + rest / d));
        rest %= d;
      }
      while (!frac.empty() && frac.back() == '0') frac.pop_back();
      s += "." + frac;
    }
    return s + u.name;
  }
  return "0ns";
}

struct Header {
  uint8_t mode = 0, separator = 0;
  uint64_t columns = 0, records = 0;
  bool trailing = false;
  std::span<const uint8_t> types;
  std::vector<Stream> streams;
};

Result<Header> read_header(std::span<const uint8_t> image) {
  Header h;
  if (!has_magic(image, Magic::IMAGE)) return bad("record image: magic");
  h.mode = image[8];
  h.separator = image[9];
  size_t pos = 10;
  h.columns = VORL_TRY(get_varint(image, pos));
  h.records = VORL_TRY(get_varint(image, pos));
  if (pos >= image.size()) return bad("record image: truncated");
  const uint64_t max_columns = (h.mode == 3 || h.mode == 4) ? 4096 : 64;
  // Bounds the counts before anything is allocated by them; in modes 1 and 2 it also keeps records
  // times columns within 4096 times the image size plus 64.
  if (h.columns > max_columns || h.records > 64 * uint64_t(image.size()) + 1) return bad("record image: header sizes");
  if (image.size() - pos < 1 + h.columns) return bad("record image: truncated types");
  h.trailing = image[pos++] != 0;
  h.types = image.subspan(pos, h.columns);
  pos += h.columns;
  const uint64_t n = VORL_TRY(get_varint(image, pos));
  // n sizes two allocations below, so it is bounded first: at most 3 streams a column and 4
  // leading ones.
  if (n > 3 * h.columns + 4) return bad("record image: stream count");
  // The writer lays out exactly the streams the mode and the columns take;
  // one more is data nothing reads. Fewer are refused where they are missed.
  static constexpr uint64_t LEADING[5] = {0, 2, 1, 3, 4};
  // Two columns that take 1 and 3 streams need 2 + 1 + 3 = 6 in mode 1. An unknown mode has no
  // entry in LEADING and is refused later by decode_checked.
  if (h.mode >= 1 && h.mode <= 4) {
    uint64_t needed = LEADING[h.mode];
    bool typed = true;
    for (uint8_t type : h.types) {
      typed = typed && column_streams(type) != 0;
      needed += column_streams(type);
    }
    if (typed && n > needed) return bad("record image: streams past the last");
  }
  std::vector<uint64_t> lengths(n);
  for (uint64_t& len : lengths) len = VORL_TRY(get_varint(image, pos));
  uint64_t at = pos;
  h.streams.reserve(n);
  for (uint64_t len : lengths) {
    // Tested first because at + len could wrap round and pass the next test.
    if (len > UINT64_MAX - at) return bad("record image: stream length");
    if (at + len > image.size()) return bad("record image: truncated stream");
    h.streams.push_back(image.subspan(at, len));
    at += len;
  }
  if (at != image.size()) return bad("record image: trailing bytes");
  return h;
}

Result<std::vector<Decoded>> make_decoders(const Header& h, size_t first) {
  std::vector<Decoded> d;
  d.reserve(h.columns);
  size_t next = first;
  // next moves on past the streams each column takes, so the order of the types is the order of
  // the streams.
  for (uint8_t type : h.types) d.push_back(VORL_TRY(Decoded::make(type, h.streams, next)));
  return d;
}

// The columns are decoded a band of rows at a time (lines, tuples, holes),
// and each band's text written before the next is decoded, so that the
// tables hold one band's cells, not the whole text's.
constexpr size_t BAND = 65536;

// The text being written: room is made as it is needed, never past the
// limit the budget keeps the text to (plus the slack of the 16-byte copies).
class TextOut {
 public:
  // p is where the next byte goes and marks the text's true end: v_ is kept larger than the text
  // until finish, the last call, cuts it.
  TextOut(std::vector<uint8_t>& v, uint64_t limit) : v_(v), limit_(limit) { p = v_.data(); }
  uint8_t* p;
  // Room for n more bytes (or up to the limit: the budget has counted every
  // byte before it is written) and the copies' slack.
  void ensure(uint64_t n) {
    // Growing may move the buffer, so p is kept as an offset and set anew; a copy of p taken
    // before the call is stale after it.
    const size_t at = size_t(p - v_.data());
    if (limit_ >= at) n = std::min<uint64_t>(n, limit_ - at);
    if (v_.size() - at >= n + TABLE_SLACK) return;
    // Doubles the buffer, so that many small requests cost few moves, but stops at the limit.
    uint64_t want = std::min<uint64_t>(std::max<uint64_t>(2 * uint64_t(v_.size()), at + n), limit_) + TABLE_SLACK;
    want = std::max<uint64_t>(want, at + n + TABLE_SLACK);
    if (want > v_.capacity()) v_.reserve(size_t(want));
    v_.resize(size_t(want));
    p = v_.data() + at;
  }
  void put(const uint8_t* src, size_t n) {
    ensure(n);
    std::memcpy(p, src, n);
    p += n;
  }
  void finish() { v_.resize(size_t(p - v_.data())); }

 private:
  std::vector<uint8_t>& v_;
  uint64_t limit_;
};

// The bytes of the cells the tables hold.
uint64_t cell_bytes(std::span<const ColTable> tables) {
  uint64_t cells = 0;
  for (const ColTable& t : tables) cells += t.ends.empty() ? 0 : t.ends.back();
  return cells;
}

// Decodes one band (counts[c] cells of column c), hands the tables to `use`
// and gives them back to the pool.
template <class Use>
Status<> band(std::span<Decoded> dec, std::span<const uint64_t> counts, Budget& budget, Use&& use) {
  // The decoders keep their place between calls, so each call gives the cells after the last
  // band's. The tables go back to the pool at the end, so use must not keep the span; its result
  // is not looked at, and it reports through what it captures.
  std::vector<ColTable> tables = VORL_TRY(decode_columns(dec, counts, budget));
  use(std::span<const ColTable>(tables));
  return_tables(std::move(tables));
  return OK;
}

// The next raw line written: up to the raw stream's next newline (consumed
// with it), else the rest, else nothing.
void put_raw_line(Stream raw, size_t& pos, TextOut& o) {
  if (pos >= raw.size()) return;
  const void* lf = std::memchr(raw.data() + pos, '\n', raw.size() - pos);
  const size_t end = lf ? static_cast<const uint8_t*>(lf) - raw.data() : raw.size();
  o.put(raw.data() + pos, end - pos);
  pos = lf ? end + 1 : end;
}

Status<> mode_delimited(const Header& h, std::vector<uint8_t>& out, uint64_t limit) {
  if (h.streams.empty()) return bad("record image: missing kind");
  if (h.streams.size() < 2) return bad("record image: missing raw");
  const Stream kinds = h.streams[0], raw = h.streams[1];
  if (kinds.size() != h.records) return bad("record image: kind length");
  std::vector<Decoded> dec = VORL_TRY(make_decoders(h, 2));
  uint64_t records = 0;
  for (uint8_t k : kinds) {
    if (k > 1) return bad("record image: line kind");
    records += k == 0;
  }
  const uint64_t c = h.columns;
  // Each cell is followed by a byte of its own, except the text's last: 10 records of 3 columns
  // have 20 separators and 9 newlines, 29 bytes, so more than limit + 1 cells cannot fit.
  if (records * c > limit + 1) return too_long();
  const uint64_t newlines = (kinds.empty() ? 0 : kinds.size() - 1) + (h.trailing ? 1 : 0);
  // What the text holds besides cells: 3 lines, 2 of them records of 3 columns and one the raw
  // line ab, give 2 + 2 + 4 = 8 without a trailing newline. The cells are charged as they are
  // decoded.
  const uint64_t fixed = raw_bytes(raw, kinds.size() - records) + newlines + records * (c ? c - 1 : 0);
  Budget budget{limit, 0};
  if (!budget.take(fixed)) return too_long();

  const bool timing = std::getenv("REC_TIMING") != nullptr;
  std::chrono::steady_clock::duration decoding{}, assembling{};
  TextOut o(out, limit);
  std::vector<uint64_t> counts(c);
  size_t raw_pos = 0;
  const uint8_t sep = h.separator;
  for (size_t j0 = 0; j0 < kinds.size(); j0 += BAND) {
    const size_t j1 = std::min(kinds.size(), j0 + BAND);
    const uint64_t in_band = uint64_t(std::count(kinds.begin() + j0, kinds.begin() + j1, uint8_t(0)));
    std::fill(counts.begin(), counts.end(), in_band);
    const auto t0 = std::chrono::steady_clock::now();
    VORL_TRY(band(dec, counts, budget, [&](std::span<const ColTable> tables) {
      const auto t1 = std::chrono::steady_clock::now();
      // A record takes at most c bytes besides its cells: c - 1 separators and the newline in
      // front. The writes below go through p without a check, so this room has to be made first.
      o.ensure(cell_bytes(tables) + (j1 - j0) * std::max<uint64_t>(c, 1));
      CellReader cells(tables);
      for (size_t j = j0; j < j1; ++j) {
        // Tests j and not j - j0: the newline belongs before every line but the text's first, also
        // at the start of a later band.
        if (j) *o.p++ = '\n';
        if (kinds[j]) {
          put_raw_line(raw, raw_pos, o);
          // The raw line may have moved the text: room for the band's rest.
          o.ensure(cell_bytes(tables) + (j1 - j) * std::max<uint64_t>(c, 1));
          continue;
        }
        for (size_t col = 0; col < c; ++col) {
          if (col) *o.p++ = sep;
          o.p = cells.copy(col, o.p);
        }
      }
      const auto t2 = std::chrono::steady_clock::now();
      decoding += t1 - t0;
      assembling += t2 - t1;
    }));
  }
  if (h.trailing) {
    o.ensure(1);
    *o.p++ = '\n';
  }
  o.finish();
  if (timing) {
    using std::chrono::duration_cast;
    using std::chrono::nanoseconds;
    const std::string line = "decode " + duration_text(duration_cast<nanoseconds>(decoding).count()) + " assemble " +
                             duration_text(duration_cast<nanoseconds>(assembling).count()) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  return OK;
}

// Decodes and drops the cells that no row of the text takes, a band at a
// time: they are checked as every cell is.
Status<> drop_cells(std::span<Decoded> dec, std::span<const uint64_t> left, Budget& budget) {
  std::vector<uint64_t> counts(left.begin(), left.end());
  for (;;) {
    std::vector<uint64_t> now(counts.size());
    bool any = false;
    for (size_t c = 0; c < counts.size(); ++c) {
      // 70000 cells left are decoded as 65536 and then 4464; columns may run out at different
      // times and then ask for 0.
      now[c] = std::min<uint64_t>(counts[c], BAND);
      counts[c] -= now[c];
      any = any || now[c] != 0;
    }
    if (!any) return OK;
    VORL_TRY(band(dec, now, budget, [](std::span<const ColTable>) {}));
  }
}

// Copies the frame from `pos` up to its next zero byte, which it passes
// (true), or to its end (false).
bool frame_piece(Stream frame, size_t& pos, TextOut& o) {
  const void* z = pos < frame.size() ? std::memchr(frame.data() + pos, 0, frame.size() - pos) : nullptr;
  const size_t end = z ? static_cast<const uint8_t*>(z) - frame.data() : frame.size();
  // The bytes are copied in both cases, so the call that returns false has written the frame's
  // tail.
  o.put(frame.data() + pos, end - pos);
  pos = z ? end + 1 : end;
  return z != nullptr;
}

Status<> mode_tuples(const Header& h, std::vector<uint8_t>& out, uint64_t limit) {
  if (h.streams.empty()) return bad("record image: missing frame");
  const Stream frame = h.streams[0];
  std::vector<Decoded> dec = VORL_TRY(make_decoders(h, 1));
  const uint64_t c = h.columns;
  if (h.records * c > limit + 1) return too_long();
  const uint64_t zeros = zeros_in(frame);
  // A tuple adds two brackets and c - 1 commas, so c + 1 bytes, or 2 when there are no columns.
  // Only as many tuples are written as both the zero bytes and the records allow.
  const uint64_t fixed = (frame.size() - zeros) + std::min(zeros, h.records) * (std::max<uint64_t>(c, 1) + 1);
  Budget budget{limit, 0};
  if (!budget.take(fixed)) return too_long();
  TextOut o(out, limit);
  std::vector<uint64_t> counts(c);
  uint64_t rows = 0;  // records whose cells are decoded
  size_t pos = 0;
  bool frame_done = false;
  while (rows < h.records && !frame_done) {
    const uint64_t in_band = std::min<uint64_t>(BAND, h.records - rows);
    std::fill(counts.begin(), counts.end(), in_band);
    // Counted before the tuples are written: rows is what has been decoded, and the records past
    // it are what drop_cells gets if the frame ends early.
    rows += in_band;
    VORL_TRY(band(dec, counts, budget, [&](std::span<const ColTable> tables) {
      CellReader cells(tables);
      const uint64_t room = cell_bytes(tables) + in_band * (c + 2);
      for (uint64_t k = 0; k < in_band; ++k) {
        if (!frame_piece(frame, pos, o)) {
          frame_done = true;
          return;
        }
        // frame_piece makes room only for its own bytes, so the tuple's room is asked for after
        // it. The band's total covers any one tuple.
        o.ensure(room);
        *o.p++ = '(';
        for (size_t col = 0; col < c; ++col) {
          if (col) *o.p++ = ',';
          o.p = cells.copy(col, o.p);
        }
        *o.p++ = ')';
      }
    }));
  }
  // The frame_piece call here also writes the frame's tail, and with no records the whole frame.
  if (!frame_done) {
    // Every record has had its tuple: the rest of the frame holds none.
    if (frame_piece(frame, pos, o)) return bad("record image: more tuples than records");
  } else {
    VORL_TRY(drop_cells(dec, std::vector<uint64_t>(c, h.records - rows), budget));
  }
  o.finish();
  return OK;
}

// The key paths only have to be present: the frame keeps the keys, and the text is rebuilt from
// it, the order and the cells.
Status<> mode_json(const Header& h, std::vector<uint8_t>& out, uint64_t limit) {
  if (h.streams.empty()) return bad("record image: missing paths");
  if (h.streams.size() < 2) return bad("record image: missing frame");
  if (h.streams.size() < 3) return bad("record image: missing order");
  const Stream frame = h.streams[1], order = h.streams[2];
  std::vector<Decoded> dec = VORL_TRY(make_decoders(h, 3));
  std::vector<uint32_t> holes;
  holes.reserve(order.size());
  size_t pos = 0;
  while (pos < order.size()) {
    const uint64_t col = VORL_TRY(get_varint(order, pos));
    if (col >= h.columns) return bad("record image: column id");
    if (holes.size() + 1 > limit + 1) return too_long();
    holes.push_back(uint32_t(col));
  }
  if (holes.size() != h.records) return bad("record image: hole count");
  const uint64_t fixed = frame.size() - zeros_in(frame);
  Budget budget{limit, 0};
  if (!budget.take(fixed)) return too_long();
  TextOut o(out, limit);
  std::vector<uint64_t> counts(h.columns);
  size_t done = 0;  // holes whose cells are decoded
  pos = 0;
  bool frame_done = false;
  while (done < holes.size() && !frame_done) {
    const size_t h0 = done, h1 = std::min(holes.size(), done + BAND);
    std::fill(counts.begin(), counts.end(), 0);
    // Columns take different shares of a band: order 0, 1, 0 asks for 2 cells of column 0 and 1 of
    // column 1.
    for (size_t i = h0; i < h1; ++i) ++counts[holes[i]];
    done = h1;
    VORL_TRY(band(dec, counts, budget, [&](std::span<const ColTable> tables) {
      CellReader cells(tables);
      const uint64_t room = cell_bytes(tables);
      for (size_t i = h0; i < h1; ++i) {
        if (!frame_piece(frame, pos, o)) {
          frame_done = true;
          return;
        }
        o.ensure(room);
        o.p = cells.copy(holes[i], o.p);
      }
    }));
  }
  if (!frame_done) {
    if (frame_piece(frame, pos, o)) return bad("record image: more holes than values");
  } else {
    std::fill(counts.begin(), counts.end(), 0);
    for (size_t i = done; i < holes.size(); ++i) ++counts[holes[i]];
    VORL_TRY(drop_cells(dec, counts, budget));
  }
  o.finish();
  return OK;
}

Status<> mode_templates(const Header& h, std::vector<uint8_t>& out, uint64_t limit) {
  if (h.streams.empty()) return bad("record image: missing kind");
  if (h.streams.size() < 2) return bad("record image: missing raw");
  if (h.streams.size() < 3) return bad("record image: missing templates");
  if (h.streams.size() < 4) return bad("record image: missing template ids");
  const Stream kinds = h.streams[0], raw = h.streams[1], ids = h.streams[3];
  if (kinds.size() != h.records) return bad("record image: line kinds");
  for (uint8_t k : kinds)
    if (k > 1) return bad("record image: line kinds");
  const std::vector<Stream> templates = dict_entries(h.streams[2]);
  std::vector<uint64_t> base(templates.size()), holes(templates.size());
  uint64_t total = 0;
  for (size_t t = 0; t < templates.size(); ++t) {
    // Each template owns a run of columns, one a hole: templates with 2, 0 and 3 holes get bases
    // 0, 2 and 2, and 5 columns in all. The check after the loop keeps every base[t] + k a valid
    // column.
    base[t] = total;
    holes[t] = zeros_in(templates[t]);
    total += holes[t];
  }
  if (total != h.columns) return bad("record image: template columns");
  const uint64_t newlines = (kinds.empty() ? 0 : kinds.size() - 1) + (h.trailing ? 1 : 0);
  const uint64_t raw_lines = uint64_t(std::count(kinds.begin(), kinds.end(), uint8_t(1)));
  Budget budget{limit, 0};
  if (!budget.take(raw_bytes(raw, raw_lines)) || !budget.take(newlines)) return too_long();
  std::vector<uint32_t> line_ids;
  line_ids.reserve(std::min<size_t>(kinds.size(), ids.size()));
  uint64_t cell_count = 0;
  size_t pos = 0;
  // All ids are read before any column is decoded, so the literal bytes of every line are charged
  // by then and an id out of range is refused early.
  for (uint8_t k : kinds) {
    if (k) continue;
    const uint64_t t = VORL_TRY(get_varint(ids, pos));
    if (t >= templates.size()) return bad("record image: template id");
    cell_count += holes[t];
    if (cell_count > limit + 1 || !budget.take(templates[t].size() - holes[t])) return too_long();
    line_ids.push_back(uint32_t(t));
  }
  std::vector<Decoded> dec = VORL_TRY(make_decoders(h, 4));
  TextOut o(out, limit);
  std::vector<uint64_t> counts(h.columns);
  size_t raw_pos = 0, next_line = 0;
  for (size_t j0 = 0; j0 < kinds.size(); j0 += BAND) {
    const size_t j1 = std::min(kinds.size(), j0 + BAND);
    std::fill(counts.begin(), counts.end(), 0);
    uint64_t literal = 0;
    // l runs ahead of next_line in this counting pass; only the writing pass moves next_line
    // itself, over the same lines.
    for (size_t j = j0, l = next_line; j < j1; ++j) {
      if (kinds[j]) continue;
      const uint32_t t = line_ids[l++];
      literal += templates[t].size();
      for (uint64_t k = 0; k < holes[t]; ++k) ++counts[base[t] + k];
    }
    VORL_TRY(band(dec, counts, budget, [&](std::span<const ColTable> tables) {
      CellReader cells(tables);
      const uint64_t room = cell_bytes(tables) + literal + (j1 - j0);
      o.ensure(room);
      for (size_t j = j0; j < j1; ++j) {
        if (j) *o.p++ = '\n';
        if (kinds[j]) {
          put_raw_line(raw, raw_pos, o);
          o.ensure(room);
          continue;
        }
        const uint32_t t = line_ids[next_line++];
        const Stream tpl = templates[t];
        uint64_t col = base[t];
        for (uint8_t b : tpl) {
          if (b) {
            *o.p++ = b;
          } else {
            // Hole k of template t, counted from 0, takes the next cell of column base[t] + k, the
            // same column the counting pass counted.
            o.p = cells.copy(col++, o.p);
          }
        }
      }
    }));
  }
  if (h.trailing) {
    o.ensure(1);
    *o.p++ = '\n';
  }
  o.finish();
  return OK;
}

Status<> decode_checked(std::span<const uint8_t> image, std::vector<uint8_t>& out, uint64_t limit) {
  Header h = VORL_TRY(read_header(image));
  out.reserve(size_t(std::min<uint64_t>(4 * uint64_t(image.size()), limit)));
  switch (h.mode) {
    case 1: return mode_delimited(h, out, limit);
    case 2: return mode_tuples(h, out, limit);
    case 3: return mode_json(h, out, limit);
    case 4: return mode_templates(h, out, limit);
    default: return bad("record image: mode");
  }
}

}  // namespace

std::vector<uint8_t> write_image(uint8_t mode, uint8_t separator, uint64_t columns, uint64_t records,
                                 bool trailing_newline, std::span<const uint8_t> types,
                                 std::span<const std::vector<uint8_t>> streams) {
  size_t data = 0;
  for (const auto& s : streams) data += s.size();
  std::vector<uint8_t> out;
  out.reserve(32 + types.size() + 10 * streams.size() + data);
  put_magic(out, Magic::IMAGE);
  // The magic takes 8 bytes; the two added here are the mode and the separator, which read_header
  // takes from bytes 8 and 9.
  out.resize(10);
  out[8] = mode;
  out[9] = separator;
  put_varint(out, columns);
  put_varint(out, records);
  out.push_back(trailing_newline ? 1 : 0);
  out.insert(out.end(), types.begin(), types.end());
  put_varint(out, streams.size());
  for (const auto& s : streams) put_varint(out, s.size());
  for (const auto& s : streams) out.insert(out.end(), s.begin(), s.end());
  return out;
}

Status<> decode_image(std::span<const uint8_t> image, std::vector<uint8_t>& out, uint64_t limit) {
  out.clear();
  Status<> r = decode_checked(image, out, limit);
  // An error may come after whole bands have been written, so the partial text is dropped.
  if (!r.ok()) out.clear();
  return r;
}

}  // namespace vorl::record
