#include "lib/records.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>

#include "block.h"
#include "deflate.h"
#include "format.h"
#include "lib/cold.h"
#include "lib/dense.h"
#include "lib/inner.h"
#include "lib/max.h"
#include "lib/ultra.h"
#include "magic.h"
#include "parallel.h"
#include "record/image.h"
#include "record/model.h"
#include "record/varint.h"
#include "x86_compress.h"

namespace vorl {

namespace {

constexpr size_t SAMPLE_MIN = 262144;
constexpr size_t SAMPLE_MAX = 4194304;
constexpr size_t FALLBACK_MIN_CHUNK = 8388608;
// The largest image a unit's payload may hold: what the record model writes
// for a text of the unit's raw length (record::image_bound), and never more
// than 128 MiB, which the writer keeps by coding a unit whose image would be
// larger as plain text. A larger image is refused before it is restored.
constexpr uint64_t IMAGE_LIMIT = 4 * uint64_t(RECORDS_UNIT);
uint64_t image_limit(uint64_t raw_len) { return std::min(IMAGE_LIMIT, record::image_bound(raw_len)); }

// The per-thread buffers of record-image decoding: the decompressed image and
// the text restored from it. `busy` marks the borrow, so that a damaged
// envelope nesting record images inside record images decodes with buffers
// of its own instead of clobbering the outer unit's.
struct RecordBufs {
  std::vector<uint8_t> image;
  std::vector<uint8_t> text;
  bool busy = false;
};
thread_local RecordBufs RECORD_BUFS;

std::span<const uint8_t> sample_of(std::span<const uint8_t> text) {
  return text.first(records_sample_len(text.size()));
}

// The records path of one level: container preamble with `self` (skipped
// when null), the records test on the input's sample, then the records units
// with `unit` or the level's fallback.
void records_path(std::span<const uint8_t> input, std::vector<uint8_t>& out, LevelFn self, LevelFn unit,
                  void (*fallback)(std::span<const uint8_t>, std::vector<uint8_t>&),
                  deflate::OpeningRule rule = deflate::OPEN_AT_MAX) {
  if (self && deflate::wrap(input, out, self, inner_codec(), 0, rule)) return;
  if (records_pay(sample_of(input))) {
    records_units(input, out, unit);
  } else {
    fallback(input, out);
  }
}

void records_default(std::span<const uint8_t> in, std::vector<uint8_t>& out) {
  compress_records_with(in, out, compress_into);
}
void records_fast(std::span<const uint8_t> in, std::vector<uint8_t>& out) {
  compress_records_with(in, out, compress_into_fast);
}
void records_turbo(std::span<const uint8_t> in, std::vector<uint8_t>& out) {
  compress_records_with(in, out, compress_into_turbo);
}

// Decodes one unit into its slice of the destination.
Status<> decode_unit(const RecordUnit& u, std::span<uint8_t> slice, const ReadContext& ctx) {
  const CodecError unit_length = CodecError::corrupted("record envelope: unit length");
  if (!u.image) {
    auto n = inner_codec().decompress_into(u.payload, slice.data(), slice.size(), ctx);
    // A payload that holds more than its table entry says is a wrong unit
    // length, not a caller buffer that is too small.
    if (!n.ok()) return n.error().kind == CodecError::Kind::OutputBufferTooSmall ? unit_length : n.error();
    if (*n != u.raw_len) return unit_length;
    return OK;
  }
  RecordBufs own;
  RecordBufs& bufs = RECORD_BUFS.busy ? own : RECORD_BUFS;
  bufs.busy = true;
  struct Release {
    RecordBufs& b;
    ~Release() { b.busy = false; }
  } release{bufs};
  const uint64_t limit = image_limit(u.raw_len);
  uint64_t image_len = VORL_TRY(inner_codec().decompressed_len(u.payload, ctx));
  if (image_len > limit) return CodecError::corrupted("record envelope: image size");
  // Restored with room made as its blocks decode, and never past the limit:
  // the headers' claim is not zero-filled up front.
  bufs.image = VORL_TRY(inner_codec().decompress_at_most(u.payload, ctx.with_room(limit)));
  VORL_TRY(record::inverse_into(bufs.image, bufs.text, u.raw_len));
  if (bufs.text.size() != u.raw_len) return unit_length;
  if (!bufs.text.empty()) std::memcpy(slice.data(), bufs.text.data(), bufs.text.size());
  return OK;
}

}  // namespace

size_t records_sample_len(size_t n) { return std::min({n, std::max(n / 8, SAMPLE_MIN), SAMPLE_MAX}); }

bool records_win(uint64_t image_len, uint64_t plain_len) { return 100 * image_len < 95 * plain_len; }

bool records_pay(std::span<const uint8_t> sample) {
  std::optional<std::vector<uint8_t>> image = record::transform(sample);
  if (!image) return false;
  PartScope part;
  std::vector<uint8_t> plain_c, image_c;
  compress_into_max(sample, plain_c);
  compress_into_max(*image, image_c);
  return records_win(image_c.size(), plain_c.size());
}

std::vector<size_t> records_cuts(std::span<const uint8_t> input) {
  const size_t n = input.size();
  std::vector<size_t> ends;
  if (n == 0) {
    ends.push_back(0);
    return ends;
  }
  size_t s = 0;
  while (s < n) {
    size_t end;
    if (n - s <= RECORDS_UNIT) {
      end = n;
    } else {
      end = s + RECORDS_UNIT;
      const uint8_t* w = input.data() + s;
      const void* lf = memrchr(w, '\n', RECORDS_UNIT);
      if (lf) {
        size_t p = static_cast<const uint8_t*>(lf) - input.data();
        if (p > s) end = p + 1;
      }
    }
    ends.push_back(end);
    s = end;
  }
  return ends;
}

void records_units(std::span<const uint8_t> input, std::vector<uint8_t>& out, LevelFn f) {
  std::vector<size_t> ends = records_cuts(input);
  const size_t count = ends.size();
  struct Slot {
    std::mutex lock;
    bool image = false;
    std::vector<uint8_t> payload;
  };
  std::unique_ptr<Slot[]> slots(new Slot[count]);
  auto code = [&](size_t i) -> Status<> {
    size_t start = i == 0 ? 0 : ends[i - 1];
    std::span<const uint8_t> unit = input.subspan(start, ends[i] - start);
    std::vector<uint8_t> payload;
    payload.reserve(unit.size() / 3 + 1024);
    bool image = false;
    if (records_pay(sample_of(unit))) {
      std::optional<std::vector<uint8_t>> img = record::transform(unit);
      if (img && img->size() <= image_limit(unit.size())) {
        PartScope part;
        f(*img, payload);
        image = true;
      }
    }
    if (!image) {
      PartScope part;
      f(unit, payload);
    }
    std::lock_guard<std::mutex> hold(slots[i].lock);
    slots[i].image = image;
    slots[i].payload = std::move(payload);
    return OK;
  };
  (void)par_units(count, code);  // coding a unit does not fail

  put_magic(out, Magic::RECORDS);
  record::put_varint(out, count);
  size_t total = 0;
  for (size_t i = 0; i < count; ++i) {
    std::lock_guard<std::mutex> hold(slots[i].lock);
    record::put_varint(out, ends[i] - (i == 0 ? 0 : ends[i - 1]));
    record::put_varint(out, slots[i].payload.size());
    out.push_back(slots[i].image ? 1 : 0);
    total += slots[i].payload.size();
  }
  out.reserve(out.size() + total);
  for (size_t i = 0; i < count; ++i) {
    std::lock_guard<std::mutex> hold(slots[i].lock);
    out.insert(out.end(), slots[i].payload.begin(), slots[i].payload.end());
  }
}

void compress_records_with(std::span<const uint8_t> input, std::vector<uint8_t>& out, LevelFn f) {
  // The preamble compresses the container's plain data with this same
  // records path, so it needs the path as a plain function of its own.
  LevelFn self = f == compress_into        ? records_default
                 : f == compress_into_fast  ? records_fast
                 : f == compress_into_turbo ? records_turbo
                                            : nullptr;
  if (self && deflate::wrap(input, out, self, inner_codec())) return;
  if (records_pay(sample_of(input))) {
    records_units(input, out, f);
  } else {
    compress_parallel_with(input, out, f, FALLBACK_MIN_CHUNK);
  }
}

void compress_records_into_max(std::span<const uint8_t> input, std::vector<uint8_t>& out) {
  records_path(input, out, compress_records_into_max, compress_into_max,
               [](std::span<const uint8_t> in, std::vector<uint8_t>& o) {
                 PartScope part;
                 compress_parallel_into_max(in, o);
               });
}

void compress_records_into_max_long(std::span<const uint8_t> input, std::vector<uint8_t>& out) {
  records_path(input, out, compress_records_into_max_long, compress_into_max_long,
               [](std::span<const uint8_t> in, std::vector<uint8_t>& o) {
                 PartScope part;
                 compress_parallel_into_max_long(in, o);
               });
}

void compress_records_into_ultra(std::span<const uint8_t> input, std::vector<uint8_t>& out) {
  records_path(input, out, compress_records_into_ultra, compress_into_ultra,
               [](std::span<const uint8_t> in, std::vector<uint8_t>& o) {
                 PartScope part;
                 compress_parallel_into_ultra(in, o);
               },
               deflate::OPEN_AT_ULTRA);
}

void compress_records_into_cold(std::span<const uint8_t> input, std::vector<uint8_t>& out) {
  records_path(input, out, compress_records_into_cold, compress_into_cold,
               [](std::span<const uint8_t> in, std::vector<uint8_t>& o) {
                 PartScope part;
                 compress_parallel_into_cold(in, o);
               },
               deflate::OPEN_AT_COLD);
}

void compress_records_into_max_dense(std::span<const uint8_t> input, std::vector<uint8_t>& out) {
  records_path(input, out, compress_records_into_max_dense, compress_into_max_long,
               [](std::span<const uint8_t> in, std::vector<uint8_t>& o) {
                 PartScope part;
                 compress_into_max_dense(in, o);
               });
}

std::optional<std::vector<RecordUnit>> records_envelope(std::span<const uint8_t> data) {
  const size_t m = data.size();
  if (!has_magic(data, Magic::RECORDS)) return std::nullopt;
  size_t pos = 8;
  std::optional<uint32_t> count = get_varint32(data, pos);
  if (!count || *count > m) return std::nullopt;
  struct Entry {
    uint64_t raw, payload;
    bool image;
  };
  std::vector<Entry> table;
  table.reserve(*count);
  for (uint32_t i = 0; i < *count; ++i) {
    std::optional<uint32_t> raw = get_varint32(data, pos);
    if (!raw) return std::nullopt;
    std::optional<uint32_t> len = get_varint32(data, pos);
    if (!len || pos >= m) return std::nullopt;
    bool image = data[pos++] != 0;
    if (*raw > RECORDS_UNIT) return std::nullopt;
    table.push_back({*raw, *len, image});
  }
  std::vector<RecordUnit> units;
  units.reserve(table.size());
  for (const Entry& e : table) {
    if (e.payload > m - pos) return std::nullopt;
    units.push_back({data.subspan(pos, e.payload), e.raw, e.image});
    pos += e.payload;
  }
  if (pos != m) return std::nullopt;
  return units;
}

uint64_t records_len(std::span<const RecordUnit> units) { return units_len(units); }

Result<uint64_t> records_told_len(std::span<const RecordUnit> units, const ReadContext& ctx) {
  for (const RecordUnit& u : units) {
    const uint64_t len = VORL_TRY(inner_codec().decompressed_len(u.payload, ctx));
    if (u.image ? len > image_limit(u.raw_len) : len != u.raw_len) {
      return CodecError::corrupted(u.image ? "record envelope: image size" : "record envelope: unit length");
    }
  }
  return records_len(units);
}

Result<size_t> records_into(std::span<const RecordUnit> units, std::span<uint8_t> dst, const ReadContext& ctx) {
  const uint64_t total = records_len(units);
  if (dst.size() < total) return CodecError::output_too_small(total, dst.size());
  const std::vector<size_t> starts = unit_starts(units);
  // Each unit is restored on a worker in the call's context.
  Status<> r = par_units(units.size(), [&](size_t i) -> Status<> {
    return decode_unit(units[i], dst.subspan(starts[i], units[i].raw_len), ctx);
  });
  if (!r.ok()) return r.error();
  return size_t(total);
}

Result<std::vector<uint8_t>> decompress_records(std::span<const RecordUnit> units, const ReadContext& ctx) {
  const uint64_t total = records_len(units);
  // Plain units tell their length from their headers: check them before the
  // room for the whole output is set aside, so that a forged table cannot
  // claim gigabytes for a few bytes of input.
  for (const RecordUnit& u : units) {
    if (u.image) continue;
    uint64_t len = VORL_TRY(inner_codec().decompressed_len(u.payload, ctx));
    if (len != u.raw_len) return CodecError::corrupted("record envelope: unit length");
  }
  // Image units tell their length only once restored. When the table claims
  // more than the payloads justify, the units are restored in order, each
  // into room made for it alone, so a forged table costs no more than the
  // units before the first one that fails.
  uint64_t payload_bytes = 0;
  for (const RecordUnit& u : units) payload_bytes += u.payload.size();
  std::vector<uint8_t> out;
  if (total > first_room(UINT64_MAX, size_t(payload_bytes), 0)) {
    for (size_t i = 0; i < units.size(); ++i) {
      const size_t at = out.size();
      grow_output(out, at + size_t(units[i].raw_len));
      VORL_TRY(records_into(units.subspan(i, 1), std::span<uint8_t>(out).subspan(at), ctx));
    }
    return out;
  }
  // Advised before the first touch: the zero fill of resize faults the
  // pages in, and advice given after that does not change them.
  reserve_output(out, total);
  out.resize(total);
  VORL_TRY(records_into(units, out, ctx));
  return out;
}

}  // namespace vorl
