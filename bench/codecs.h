// The in-process codecs of the benchmark: libvorl at every level it has, and
// the peers a user would pick instead, each set up as its command-line tool
// sets itself up (same container format, checksum and window), so that the
// ratios match what the tools write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace bench {

struct Codec {
  std::string name;    // as printed: "vorl default", "zstd -19"
  bool is_vorl = false;
  // Capacity the compressor needs for an input of n bytes.
  std::function<size_t(size_t n)> bound;
  // Compresses src into dst; the compressed length, or -1 on failure.
  std::function<int64_t(std::span<const uint8_t> src, std::span<uint8_t> dst)> compress;
  // Restores src into dst, whose size is the original length; true when
  // exactly dst.size() bytes came out.
  std::function<bool(std::span<const uint8_t> src, std::span<uint8_t> dst)> decompress;
  // Drops state a codec keeps between calls; run before each entry's warm-up.
  std::function<void()> reset;
};

// libvorl at every level that the library has, in level order, single-
// threaded.
std::vector<Codec> vorl_codecs();

// libvorl's parallel forms (default, max and ultra, named "vorl max x4"), each
// after its level on one thread; empty when the process may use only one
// processor.
std::vector<Codec> vorl_parallel_codecs();

// The worker count of the parallel forms: 4, or fewer when the process may use
// fewer processors.
int parallel_threads();

// The tools' forms: zstd -1, -3, -9, -19, --ultra -22 --long (frames with a
// content checksum), lz4 -1 (the frame with a content checksum), xz -9e,
// brotli -11, deflate -6; and the library forms that users racing for speed
// call: zstd -1 and -3 without a checksum, lz4's block functions.
std::vector<Codec> peer_codecs();

// The peer that a vorl level races, by codec name: lz4's block functions for
// the byte-token levels, zstd -3 without a checksum for max, zstd -19 for
// ultra; empty for a codec without one.
std::string peer_of(const std::string& codec);

// One line naming the library versions linked in.
std::string library_versions();

}  // namespace bench
