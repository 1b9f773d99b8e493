#include "lib/cold.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "cm.h"
#include "deflate.h"
#include "format.h"
#include "jpeg.h"
#include "le.h"
#include "lib/inner.h"
#include "magic.h"
#include "mmap.h"
#include "parallel.h"
#include "record/varint.h"

namespace vorl {

namespace {


// Memory one chunk in flight may take: its predictor (about 365 MiB for a
// chunk of 1 MiB or more), its coded stream and slack.
constexpr uint64_t WORKER_BYTES = uint64_t(400) << 20;

// The container preamble of the cold level, run with the level function
// itself: JPEG images go to the JPEG model; other containers are opened and
// the deflate envelope around the cold-compressed plain data is kept only
// when strictly shorter than the cold form of the input itself. Returns true
// when it has appended the result.
bool container_preamble(std::span<const uint8_t> input, std::vector<uint8_t>& out, LevelFn self, bool parallel) {
  if (PART || !deflate::is_container(input)) return false;
  const size_t n = input.size();
  if (jpeg_signature(input)) return jpeg::wrap(input, out, inner_codec());
  std::optional<deflate::Opened> opened = deflate::open_with(input, false, inner_codec(), deflate::opening_budget(n, deflate::OPEN_AT_COLD));
  if (!opened || opened->recipe.size() > deflate::recipe_cap(n)) return false;
  std::vector<uint8_t> envelope;
  envelope.reserve(opened->recipe.size() + opened->plain.size() / 4 + 32);
  deflate::envelope(n, opened->recipe, inner_codec(), envelope);
  {
    PartScope part;
    self(opened->plain, envelope);
  }
  opened.reset();
  std::vector<uint8_t> direct;
  direct.reserve(n / 2 + (parallel ? 64 : 0));
  {
    PartScope part;
    self(input, direct);
  }
  const std::vector<uint8_t>& kept = envelope.size() < direct.size() ? envelope : direct;
  out.insert(out.end(), kept.begin(), kept.end());
  return true;
}

// Chunks are processed in waves of at most cold_workers() so that no more
// predictors (and, when restoring, output chunks) exist at once than memory
// allows. Within a wave par_units spreads the chunks over the workers.
template <typename F>
Status<> in_waves(size_t count, F&& unit) {
  const size_t wave = cold_workers();
  for (size_t start = 0; start < count; start += wave) {
    const size_t k = std::min(wave, count - start);
    VORL_TRY(par_units(k, [&](size_t j) -> Status<> { return unit(start + j); }));
  }
  return OK;
}

}  // namespace

size_t cold_workers() {
  long pages = sysconf(_SC_PHYS_PAGES);
  long page = sysconf(_SC_PAGESIZE);
  uint64_t by_memory = 1;
  if (pages > 0 && page > 0) by_memory = std::max<uint64_t>(1, uint64_t(pages) * uint64_t(page) / 2 / WORKER_BYTES);
  return size_t(std::max<uint64_t>(1, std::min<uint64_t>(threads(), by_memory)));
}

void write_cold(std::vector<uint8_t>& out, std::span<const std::span<const uint8_t>> raw_chunks,
                std::span<const std::vector<uint8_t>> coded) {
  if (raw_chunks.size() != coded.size()) fatal("cold envelope: one coded stream per chunk");
  size_t coded_total = 0;
  for (const auto& c : coded) coded_total += c.size();
  out.reserve(out.size() + 8 + 5 + raw_chunks.size() * 14 + coded_total);
  put_magic(out, Magic::COLD);
  record::put_varint(out, uint32_t(raw_chunks.size()));
  for (size_t i = 0; i < raw_chunks.size(); ++i) {
    record::put_varint(out, uint32_t(raw_chunks[i].size()));
    record::put_varint(out, uint32_t(coded[i].size()));
    uint32_t sum = format::sum16(raw_chunks[i]);
    append_le(out, sum, 4);
  }
  for (const auto& c : coded) out.insert(out.end(), c.begin(), c.end());
}

void compress_cold_chunked(std::span<const uint8_t> input, std::vector<uint8_t>& out, size_t chunk, bool parallel) {
  if (chunk == 0 || chunk > COLD_CHUNK) fatal("cold: chunk length out of range");
  std::vector<std::span<const uint8_t>> chunks;
  for (size_t at = 0; at < input.size(); at += chunk) chunks.push_back(input.subspan(at, std::min(chunk, input.size() - at)));
  if (chunks.empty()) chunks.push_back(input);  // an empty input is one empty chunk
  std::vector<std::vector<uint8_t>> coded(chunks.size());
  // Each unit writes only its own slot; the joins order those writes before
  // the envelope is written.
  auto code = [&](size_t i) -> Status<> {
    std::vector<uint8_t> v;
    v.reserve(chunks[i].size() / 4 + (parallel ? 64 : 0));
    cm::encode(chunks[i], v);
    coded[i] = std::move(v);
    return OK;
  };
  if (parallel) {
    (void)in_waves(chunks.size(), code);
  } else {
    for (size_t i = 0; i < chunks.size(); ++i) (void)code(i);
  }
  write_cold(out, chunks, coded);
}

void compress_into_cold(std::span<const uint8_t> input, std::vector<uint8_t>& out) {
  if (container_preamble(input, out, compress_into_cold, false)) return;
  compress_cold_chunked(input, out, COLD_CHUNK, false);
}

void compress_parallel_into_cold(std::span<const uint8_t> input, std::vector<uint8_t>& out) {
  if (container_preamble(input, out, compress_parallel_into_cold, true)) return;
  compress_cold_chunked(input, out, COLD_CHUNK, true);
}

std::optional<std::vector<ColdUnit>> cold_envelope(std::span<const uint8_t> data) {
  const size_t m = data.size();
  if (!has_magic(data, Magic::COLD)) return std::nullopt;
  size_t pos = 8;
  std::optional<uint32_t> count = get_varint32(data, pos);
  if (!count || *count > m) return std::nullopt;
  // Every table entry takes at least 6 bytes, so the list never grows past
  // what the data holds: nothing is reserved from the declared count.
  std::vector<ColdUnit> units;
  std::vector<uint32_t> coded_lens;
  for (uint32_t i = 0; i < *count; ++i) {
    std::optional<uint32_t> raw = get_varint32(data, pos);
    if (!raw) return std::nullopt;
    std::optional<uint32_t> coded = get_varint32(data, pos);
    if (!coded) return std::nullopt;
    if (m - pos < 4) return std::nullopt;
    const uint32_t sum = load_le32(data.data() + pos);
    pos += 4;
    if (*raw > COLD_CHUNK) return std::nullopt;
    units.push_back(ColdUnit{{}, *raw, sum});
    coded_lens.push_back(*coded);
  }
  for (size_t i = 0; i < units.size(); ++i) {
    if (coded_lens[i] > m - pos) return std::nullopt;
    units[i].coded = data.subspan(pos, coded_lens[i]);
    pos += coded_lens[i];
  }
  if (pos != m) return std::nullopt;
  return units;
}

uint64_t cold_len(std::span<const ColdUnit> units) { return units_len(units); }

namespace {

// Restores chunks [first, first + count) into dst, whose byte 0 is the first
// chunk's first byte.
Status<> restore_range(std::span<const ColdUnit> units, size_t first, std::span<uint8_t> dst,
                       const std::vector<uint64_t>& offsets) {
  const uint64_t base = offsets[first];
  return in_waves(units.size() - first, [&](size_t j) -> Status<> {
    const size_t i = first + j;
    std::span<uint8_t> place = dst.subspan(offsets[i] - base, units[i].raw_len);
    // A stream that runs out before its chunk is restored cannot match its
    // checksum; stopping early only saves the work.
    if (!cm::decode_complete(units[i].coded, place) || format::sum16(place) != units[i].checksum)
      return CodecError::corrupted("cold envelope: checksum");
    return OK;
  });
}

std::vector<uint64_t> offsets_of(std::span<const ColdUnit> units) {
  std::vector<uint64_t> off(units.size() + 1, 0);
  for (size_t i = 0; i < units.size(); ++i) off[i + 1] = off[i] + units[i].raw_len;
  return off;
}

}  // namespace

Result<size_t> cold_into(std::span<const ColdUnit> units, std::span<uint8_t> dst) {
  const uint64_t total = cold_len(units);
  if (total > dst.size()) return CodecError::output_too_small(total, dst.size());
  std::vector<uint64_t> off = offsets_of(units);
  VORL_TRY(restore_range(units, 0, dst, off));
  return size_t(total);
}

Result<std::vector<uint8_t>> decompress_cold(std::span<const ColdUnit> units) {
  // The declared lengths are not trusted with memory up front: a few bytes of
  // envelope may declare 32 MiB per chunk. Each chunk of a wave is restored
  // into a buffer of its own that is never cleared (its pages are touched only
  // as the decoder reaches them), and the wave is appended once it has
  // restored; a damaged chunk stops the restore before later chunks take
  // any memory.
  std::vector<uint8_t> out;
  const size_t wave = cold_workers();
  std::vector<std::unique_ptr<uint8_t[]>> place(std::min(wave, units.size()));
  for (size_t first = 0; first < units.size(); first += wave) {
    const size_t count = std::min(wave, units.size() - first);
    VORL_TRY(in_waves(count, [&](size_t j) -> Status<> {
      const ColdUnit& u = units[first + j];
      place[j].reset(new uint8_t[u.raw_len]);
      std::span<uint8_t> dst(place[j].get(), u.raw_len);
      // A stream that runs out before its chunk is restored cannot match its
      // checksum; stopping early only saves the work.
      if (!cm::decode_complete(u.coded, dst) || format::sum16(dst) != u.checksum)
        return CodecError::corrupted("cold envelope: checksum");
      return OK;
    }));
    uint64_t end = out.size();
    for (size_t j = 0; j < count; ++j) end += units[first + j].raw_len;
    if (end > out.capacity()) {
      out.reserve(size_t(std::max<uint64_t>(end, 2 * uint64_t(out.capacity()))));
      mmap::huge_hint(out.data(), out.capacity());
    }
    for (size_t j = 0; j < count; ++j) {
      out.insert(out.end(), place[j].get(), place[j].get() + units[first + j].raw_len);
      place[j].reset();
    }
  }
  return out;
}

}  // namespace vorl
