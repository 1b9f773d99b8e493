// Frames written under a build, and the search for the build that writes a
// given frame again.
#include <algorithm>

#include "le.h"
#include "rezstd/decode.h"
#include "rezstd/mod.h"
#include "rezstd/xxh64.h"

namespace vorl::rezstd {
namespace {

// The frame of the build; with `expect`, nothing as soon as a block differs
// from the one at the same place in `expect`.
std::optional<std::vector<uint8_t>> write_frame(std::span<const uint8_t> plain, const Build& build,
                                                std::span<const uint8_t> expect);

}  // namespace

// Packs a build into one byte: the row index in the low seven bits, the checksum flag in bit 7.
// Row 5 with a checksum gives 0x85. A checksum value above 1 is refused because the shift would
// push it out of the byte.
std::optional<uint8_t> build_byte(const Build& b) {
  if (b.checksum > 1) return std::nullopt;
  for (uint8_t i = 0; i < 18; ++i) {
    const BuildRow& r = ZSTD_BUILDS[i];
    if (r.generation == b.generation && r.level == b.level && r.mode == b.mode) {
      return static_cast<uint8_t>(i | b.checksum << 7);
    }
  }
  return std::nullopt;
}

std::optional<Build> build_from_byte(uint8_t byte) {
  const uint8_t index = byte & 0x7F;
  if (index >= 18) return std::nullopt;
  const BuildRow& r = ZSTD_BUILDS[index];
  return Build{static_cast<uint8_t>(byte >> 7), r.generation, r.level, r.mode};
}

// With an empty `expect` the header comparison is skipped. The dereference requires every run to
// succeed.
std::vector<uint8_t> compress(std::span<const uint8_t> plain, const Build& build) {
  return *write_frame(plain, build, {});
}

namespace {

std::optional<std::vector<uint8_t>> write_frame(std::span<const uint8_t> plain, const Build& build,
                                                std::span<const uint8_t> expect) {
  const uint64_t n = plain.size();
  const CompressionParameters p = parameters(build.level, n);
  const uint64_t W = uint64_t{1} << p.window_log;
  std::vector<uint8_t> out;
  // Room for half the input up front, but no more than 256 MiB before any
  // block is written.
  out.reserve(std::min<uint64_t>(n / 2 + 64, uint64_t{256} << 20));
  append_le(out, 0xFD2FB528u, 4);
  // The two-byte size field stores n - 256, so it reaches 65535 + 256 = 65791, and 65792 is the
  // first length that needs four bytes.
  const int code = (n >= 256) + (n >= 65792) + (n >= 0xFFFFFFFFull);
  // When the window covers the whole input, the window byte is dropped and even code 0 carries a
  // one-byte size.
  const bool single = W >= n;
  out.push_back(static_cast<uint8_t>(code << 6 | (single ? 1 : 0) << 5 | (build.checksum ? 1 : 0) << 2));
  if (!single) out.push_back(static_cast<uint8_t>((p.window_log - 10) << 3));
  switch (code) {
    case 0: out.push_back(static_cast<uint8_t>(n)); break;
    case 1: append_le(out, n - 256, 2); break;
    case 2: append_le(out, n, 4); break;
    default: append_le(out, n, 8); break;
  }
  const uint64_t h = out.size();
  // A header that differs ends the candidate before any block is compressed.
  if (!expect.empty() && (expect.size() < h || !std::equal(out.begin(), out.end(), expect.begin()))) {
    return std::nullopt;
  }
  if (n == 0) {
    // An empty input still needs one block: last flag set, type raw, size 0.
    out.insert(out.end(), {0x01, 0x00, 0x00});
  } else if (build.mode == 0) {
    Job job;
    job.start = 0;
    job.end = n;
    job.chunk = n;
    // For n = 1000 this is 1000 + 3 + 63, less the header already written.
    job.capacity = n + n / 256 + (n < 131072 ? (131072 - n) >> 11 : 0) - h;
    job.header_length = h;
    if (!run(plain, n, build.generation, p, job, out, expect)) return std::nullopt;
  } else if (build.mode == 1 || n <= 524288) {
    const uint64_t block = std::min({n, W, uint64_t{131072}});
    Job job;
    job.stream_buffer = std::min(n, W) + block;
    job.end = n;
    // Up to 131072 bytes the chunk is the whole input, even where a smaller window makes `block`
    // shorter.
    job.chunk = n <= 131072 ? n : block;
    job.capacity = 131591 - h;
    job.header_length = h;
    job.streaming = true;
    if (!run(plain, n, build.generation, p, job, out, expect)) return std::nullopt;
  } else {
    // A job spans four windows, held between 1 MiB and 1 GiB. A window_log of 21 gives 8 MiB jobs,
    // each later one seeing O = 256 KiB of the input before it.
    const uint64_t J = uint64_t{1} << std::min(std::max(p.window_log + 2, 20u), 30u);
    const uint64_t O = uint64_t{1} << (p.window_log - 3);
    for (uint64_t t = 0; t < n; t += J) {
      Job job;
      // O is smaller than J, so t - O cannot wrap for the second job onwards.
      job.history_start = t == 0 ? 0 : t - O;
      job.start = t;
      job.end = std::min(n, t + J);
      job.chunk = 524288;
      job.capacity = J + J / 256 - (t == 0 ? h : 0);
      job.header_length = t == 0 ? h : 0;
      // Later jobs start with zeroed repeat offsets instead of inheriting any from the job before.
      if (t != 0) std::fill(job.rep, job.rep + 3, 0u);
      if (!run(plain, n, build.generation, p, job, out, expect)) return std::nullopt;
    }
  }
  if (build.checksum) append_le(out, static_cast<uint32_t>(xxh64::xxh64(plain)), 4);
  return out;
}

}  // namespace

std::vector<uint8_t> try_order(std::span<const size_t> block_sizes, bool checksum) {
  bool split = false;
  // The last block may be short in any frame, so it is left out of the test. One other block of a
  // different size restricts the search to the first six rows.
  for (size_t i = 0; i + 1 < block_sizes.size(); ++i) split |= block_sizes[i] != 131072;
  std::vector<uint8_t> rows;
  for (uint8_t i = 0; i < (split ? 6 : 18); ++i) rows.push_back(i);
  if (checksum) {
    // The stable partition moves rows of mode 0 to the back and keeps table order within both
    // groups, so the order of candidates, and thus which match is found first, stays fixed.
    std::stable_partition(rows.begin(), rows.end(), [](uint8_t r) { return ZSTD_BUILDS[r].mode != 0; });
  }
  return rows;
}

uint64_t plain_limit(uint64_t frame_length) {
  constexpr uint64_t LOW = uint64_t{256} << 20, HIGH = uint64_t{8} << 30;
  // The first comparison keeps 200 * frame_length from overflowing. A 1 MiB frame would get 200
  // MiB and is raised to 256 MiB; a 10 MiB frame gets 2000 MiB.
  return frame_length > HIGH / 200 ? HIGH : std::clamp<uint64_t>(200 * frame_length, LOW, HIGH);
}

std::optional<Reproduced> reproduce(std::span<const uint8_t> frame) { return reproduce(frame, plain_limit(frame.size())); }

std::optional<Reproduced> reproduce(std::span<const uint8_t> frame, uint64_t limit, bool* over_limit) {
  auto decoded = decode::decompress_blocks(frame, limit, nullptr, over_limit);
  if (!decoded) return std::nullopt;
  // Successful decoding proves that the frame has at least five bytes. The checksum flag is read
  // from the frame, so the search runs over table rows alone.
  const uint8_t c = (frame[4] >> 2) & 1;
  const uint64_t n = decoded->plain.size();
  for (uint8_t r : try_order(decoded->block_sizes, c)) {
    const Build b{c, ZSTD_BUILDS[r].generation, ZSTD_BUILDS[r].level, ZSTD_BUILDS[r].mode};
    // One-shot and streaming calls cover the whole input in one slice.
    if (b.mode != 2 || n <= 524288) {
      if (n >= INDEX_LIMIT) continue;
    }
    // A candidate stops at its first block that differs from the frame.
    const auto again = write_frame(decoded->plain, b, frame);
    // The lengths must agree before the three-argument std::equal may walk the frame.
    if (again && again->size() == frame.size() && std::equal(again->begin(), again->end(), frame.begin())) {
      return Reproduced{std::move(decoded->plain), b};
    }
  }
  return std::nullopt;
}

}  // namespace vorl::rezstd
