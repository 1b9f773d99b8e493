/*
 * Rebuilds the text of each column from its streams, the reverse of the column encoder.
 * Decoded::make is called for the columns in order, since each call moves the shared stream
 * position on; it checks the type and header bytes and cuts dictionary entries. decode_columns
 * then runs the decoder for each type, which appends cells through a ColumnWriter and counts them
 * against one budget shared by all columns. Decoders and entries point into the streams, so those
 * bytes must outlive them. Finished tables go back to the thread's pool through return_tables.
 */
#include "record/decode.h"

#include <cstring>

#include "record/columns.h"
#include "record/varint.h"

namespace vorl::record {

namespace {

// Empty from the moment decode_columns takes the tables until return_tables puts some back; a
// decode in between simply allocates new ones.
thread_local std::vector<ColTable> TABLES;

// Bounds the seconds on both sides of 1970 so that the minute and day arithmetic stays far from
// overflow.
constexpr int64_t TIME_RANGE = int64_t(1) << 40;
constexpr uint64_t POW10[10] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000, 1000000000};

CodecError too_long() { return CodecError::corrupted("record envelope: unit length"); }

// The next newline-terminated piece of a stream, consumed with its newline.
bool next_line(Stream s, size_t& pos, Stream& piece) {
  // When no newline is left, `pos` and `piece` stay untouched, and decode_raw relies on that to
  // take the rest of the stream.
  const void* lf = pos < s.size() ? std::memchr(s.data() + pos, '\n', s.size() - pos) : nullptr;
  if (!lf) return false;
  const size_t end = static_cast<const uint8_t*>(lf) - s.data();
  piece = s.subspan(pos, end - pos);
  pos = end + 1;
  return true;
}

// Decimal digits of v, right-aligned into buf[20]; returns how many.
unsigned digits_of(uint64_t v, uint8_t* buf) {
  unsigned n = 0;
  // The loop runs at least once so that 0 gives one digit. For 42 it sets buf[18] and buf[19] and
  // returns 2; the largest 64-bit value fills all twenty places.
  do {
    buf[19 - n++] = uint8_t('0' + v % 10);
    v /= 10;
  } while (v);
  return n;
}

// A step of a time pattern's part before the seconds, written once a minute.
using TimeOp = TimeElem;

// The time decoder's running state beyond `Decoded`: the rendered prefix of
// the current minute.
struct TimeState {
  DayCache days;
  int64_t minute = 0;
  // Needed because minute 0 is a real minute and cannot stand for "nothing rendered yet".
  bool have_minute = false;
  uint8_t prefix[32] = {};
};

// Appends cells to one table. The order for each cell is take, open, write, close: open grows the
// table without consulting the budget, so take must have succeeded first. put does all of it for
// bytes that already exist.
class ColumnWriter {
 public:
  ColumnWriter(ColTable& t, Budget& b) : t_(t), b_(b) {}
  // Room for a cell of n bytes, counted against the budget.
  uint8_t* open(size_t n) {
    // The cell's start is kept as an offset because a resize may move the buffer; the returned
    // pointer holds only until the next one.
    at_ = t_.cells.size();
    t_.cells.resize(at_ + n);
    return t_.cells.data() + at_;
  }
  bool take(size_t n) { return b_.take(n); }
  void close(size_t n) {
    t_.cells.resize(at_ + n);
    t_.ends.push_back(uint32_t(at_ + n));
  }
  Status<> put(Stream s) {
    if (!b_.take(s.size())) return too_long();
    // An empty cell skips the copy, as its span may have no data pointer, but still calls open so
    // that close records the right end.
    if (!s.empty()) std::memcpy(open(s.size()), s.data(), s.size());
    else open(0);
    close(s.size());
    return OK;
  }

 private:
  ColTable& t_;
  Budget& b_;
  size_t at_ = 0;
};

// A stream that runs out yields empty cells, not an error: "ab", newline, "cd" read for three
// cells gives "ab", "cd" and an empty one.
Status<> decode_raw(Decoded& d, uint64_t count, ColumnWriter& w) {
  for (uint64_t i = 0; i < count; ++i) {
    Stream piece;
    if (!next_line(d.first, d.pos1, piece)) {
      piece = d.pos1 < d.first.size() ? d.first.subspan(d.pos1) : Stream{};
      d.pos1 = d.first.size();
    }
    VORL_TRY(w.put(piece));
  }
  return OK;
}

Status<> decode_integer(Decoded& d, uint64_t count, ColumnWriter& w) {
  uint8_t buf[21];
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t v = VORL_TRY(get_varint(d.first, d.pos1));
    // The sum is kept unsigned, so corrupted differences wrap instead of overflowing a signed
    // integer.
    d.running += uint64_t(unzigzag(v));
    const bool neg = int64_t(d.running) < 0;
    // Negating in unsigned arithmetic gives the right magnitude even for the lowest int64_t.
    const uint64_t mag = neg ? 0 - d.running : d.running;
    unsigned n = digits_of(mag, buf + 1);
    // The digits end at buf[20], so the sign goes just before them: -42 puts '-' at index 18 and
    // the cell starts there.
    if (neg) buf[20 - n++] = '-';
    VORL_TRY(w.put(Stream(buf + 21 - n, n)));
  }
  return OK;
}

Status<> decode_dict(Decoded& d, uint64_t count, ColumnWriter& w) {
  for (uint64_t i = 0; i < count; ++i) {
    if (d.pos2 >= d.second.size()) return CodecError::corrupted("record image: ids overrun");
    const uint8_t id = d.second[d.pos2++];
    if (id >= d.entries.size()) return CodecError::corrupted("record image: dictionary id");
    VORL_TRY(w.put(d.entries[id]));
  }
  return OK;
}

// Replays the encoder's move-to-front list, so the shifts and the growth of `fill` must match
// write_recency step by step or later ranks name the wrong entries.
Status<> decode_recency(Decoded& d, uint64_t count, ColumnWriter& w) {
  for (uint64_t i = 0; i < count; ++i) {
    if (d.pos2 >= d.second.size()) return CodecError::corrupted("record image: ranks overrun");
    const unsigned rank = d.second[d.pos2++];
    uint64_t entry;
    if (rank) {
      // A rank past `fill` would name a slot that no entry has reached yet.
      if (rank > d.fill) return CodecError::corrupted("record image: recency rank");
      entry = d.recent[rank - 1];
      std::memmove(d.recent + 1, d.recent, (rank - 1) * sizeof(uint32_t));
    } else {
      const uint64_t x = VORL_TRY(get_varint(d.third, d.pos3));
      // Only 0 advances `handed`; a code of 6 names entry 5 again and leaves the next new entry
      // unchanged.
      entry = x == 0 ? d.handed++ : x - 1;
      if (entry >= d.entries.size()) return CodecError::corrupted("record image: dictionary id");
      if (d.fill < 64) ++d.fill;
      std::memmove(d.recent + 1, d.recent, (d.fill - 1) * sizeof(uint32_t));
    }
    if (entry >= d.entries.size()) return CodecError::corrupted("record image: dictionary id");
    d.recent[0] = uint32_t(entry);
    VORL_TRY(w.put(d.entries[entry]));
  }
  return OK;
}

Status<> decode_time(Decoded& d, uint64_t count, ColumnWriter& w) {
  const TimePattern& pat = *d.pattern;
  const size_t len = pat.text.size();
  TimeState st;
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t v = VORL_TRY(get_varint(d.first, d.pos1));
    if (v == 0) {
      Stream esc;
      if (!next_line(d.third, d.pos3, esc)) return CodecError::corrupted("record image: time escape");
      VORL_TRY(w.put(esc));
      continue;
    }
    d.running += uint64_t(unzigzag(v - 1));
    const int64_t secs = int64_t(d.running);
    // Checked after every difference, as the wrapped sum of corrupted input can land anywhere.
    if (secs > TIME_RANGE || secs < -TIME_RANGE) return CodecError::corrupted("record image: time out of range");
    uint64_t fraction = 0;
    if (pat.fraction) {
      fraction = VORL_TRY(get_varint(d.second, d.pos2));
      if (fraction >= pat.scale) return CodecError::corrupted("record image: time fraction");
    }
    // A kept cell has the pattern's fixed length, so it is paid for up front and rendered directly
    // into the table.
    if (!w.take(len)) return too_long();
    // Floor division: a time before 1970 belongs to the minute below it.
    const int64_t minute = secs >= 0 ? secs / 60 : -((59 - secs) / 60);
    TimeParts t;
    // Cells in the same minute share everything before the seconds, so calendar work and prefix
    // are redone only when the minute changes.
    if (!st.have_minute || st.minute != minute) {
      // Rounds down like the minute: minute -1 falls on day -1 with 1439 minutes left over, which
      // is 23:59.
      const int64_t day = minute >= 0 ? minute / 1440 : -((1439 - minute) / 1440);
      const int64_t mod = minute - day * 1440;
      civil_cached(day, st.days);
      t.year = st.days.year;
      t.month = st.days.month;
      t.mday = st.days.mday;
      t.hour = unsigned(mod / 60);
      t.minute = unsigned(mod % 60);
      write_time_elems(pat, 0, pat.prefix, t, st.prefix);
      st.minute = minute;
      st.have_minute = true;
    }
    uint8_t* dst = w.open(len);
    std::memcpy(dst, st.prefix, pat.prefix_len);
    t.second = unsigned(secs - minute * 60);
    t.fraction = fraction;
    // When the prefix is reused, only `second` and `fraction` are set in `t`, so the elements from
    // pat.prefix on must need nothing else.
    write_time_elems(pat, pat.prefix, pat.count, t, dst + pat.prefix_len);
    w.close(len);
  }
  return OK;
}

Status<> decode_decimal(Decoded& d, uint64_t count, ColumnWriter& w) {
  const unsigned scale = d.scale;
  uint8_t buf[48];
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t v = VORL_TRY(get_varint(d.first, d.pos1));
    if (v == 0) {
      Stream esc;
      if (!next_line(d.third, d.pos3, esc)) return CodecError::corrupted("record image: decimal escape");
      VORL_TRY(w.put(esc));
      continue;
    }
    d.running += uint64_t(unzigzag(v - 1));
    if (d.pos2 >= d.second.size()) return CodecError::corrupted("record image: places overrun");
    const unsigned places = d.second[d.pos2++];
    // More places than the scale would copy digits that were never written to `frac`.
    if (places > scale) return CodecError::corrupted("record image: decimal places");
    const bool neg = int64_t(d.running) < 0;
    const uint64_t mag = neg ? 0 - d.running : d.running;
    size_t n = 0;
    if (neg) buf[n++] = '-';
    uint8_t digits[20];
    // With scale 2, a running value of 150 and one place, the integer part is 1, the fraction
    // digits are "50" and the cell becomes "1.5".
    const unsigned k = digits_of(mag / POW10[scale], digits);
    std::memcpy(buf + n, digits + 20 - k, k);
    n += k;
    if (places) {
      buf[n++] = '.';
      uint64_t f = mag % POW10[scale];
      uint8_t frac[9];
      // Fills all `scale` digits so that leading zeros survive: a remainder of 5 at scale 2
      // becomes "05".
      for (unsigned j = scale; j-- > 0;) {
        frac[j] = uint8_t('0' + f % 10);
        f /= 10;
      }
      std::memcpy(buf + n, frac, places);
      n += places;
    }
    VORL_TRY(w.put(Stream(buf, n)));
  }
  return OK;
}

}  // namespace

// The entries are views into the stream, not copies.
std::vector<Stream> dict_entries(Stream stream) {
  std::vector<Stream> out;
  size_t pos = 0;
  Stream piece;
  while (next_line(stream, pos, piece)) out.push_back(piece);
  return out;
}

namespace {
constexpr unsigned NEEDS[6] = {1, 1, 3, 3, 2, 3};
}  // namespace

unsigned column_streams(uint8_t type) { return type > COL_DECIMAL ? 0 : NEEDS[type]; }

Result<Decoded> Decoded::make(uint8_t type, std::span<const Stream> streams, size_t& next) {
  if (type > COL_DECIMAL) return CodecError::corrupted("record image: column type");
  Decoded d;
  d.type = type;
  // `next` must not be past the end of the list, or this subtraction wraps.
  const size_t left = streams.size() - next;
  if (type == COL_TIME && left >= 1) {
    Stream first = streams[next];
    if (first.empty() || first[0] > 7) return CodecError::corrupted("record image: time pattern");
  }
  if (left < NEEDS[type]) return CodecError::corrupted("record image: missing stream");
  d.first = streams[next];
  if (NEEDS[type] > 1) d.second = streams[next + 1];
  if (NEEDS[type] > 2) d.third = streams[next + 2];
  next += NEEDS[type];
  switch (type) {
    case COL_TIME:
      d.pattern = &TIME_PATTERNS[d.first[0]];
      // Reading starts after the header byte, which held the pattern number.
      d.pos1 = 1;
      break;
    case COL_DECIMAL:
      // Bounds the index into POW10, which has ten entries.
      if (d.first.empty() || d.first[0] > 9) return CodecError::corrupted("record image: decimal scale");
      d.scale = d.first[0];
      d.pos1 = 1;
      break;
    case COL_DICT:
    case COL_RECENCY:
      d.entries = dict_entries(d.first);
      break;
    default:
      break;
  }
  return d;
}

// `counts` needs an entry for each decoder. The decoders keep their positions and running values,
// so a further call with the same ones continues where this one stopped.
Result<std::vector<ColTable>> decode_columns(std::span<Decoded> decoders, std::span<const uint64_t> counts,
                                             Budget& budget) {
  std::vector<ColTable> tables = std::move(TABLES);
  TABLES.clear();
  // Tables taken from the pool keep their buffers through this resize and the clears below, which
  // is what makes reuse cheaper.
  tables.resize(decoders.size());
  for (size_t c = 0; c < decoders.size(); ++c) {
    ColTable& t = tables[c];
    t.cells.clear();
    t.ends.clear();
    ColumnWriter w(t, budget);
    Decoded& d = decoders[c];
    Status<> r = OK;
    switch (d.type) {
      case COL_RAW: r = decode_raw(d, counts[c], w); break;
      case COL_INTEGER: r = decode_integer(d, counts[c], w); break;
      case COL_RECENCY: r = decode_recency(d, counts[c], w); break;
      case COL_TIME: r = decode_time(d, counts[c], w); break;
      case COL_DICT: r = decode_dict(d, counts[c], w); break;
      default: r = decode_decimal(d, counts[c], w); break;
    }
    if (!r.ok()) return r.error();  // the tables are freed with `tables`
    // The slack is added once all cells are written; it is counted neither in `ends` nor against
    // the budget.
    t.cells.resize(t.cells.size() + TABLE_SLACK, 0);
  }
  return tables;
}

void return_tables(std::vector<ColTable>&& tables) { TABLES = std::move(tables); }

size_t pooled_tables() { return TABLES.size(); }

}  // namespace vorl::record
