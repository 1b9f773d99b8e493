// Zip archives for the container walker: the central directory read into
// entry ranges, archives opened entry by entry (torch storages as byte
// planes, against a base archive as planes of the XOR of the two), and the
// local header walk for archives whose directory cannot be read.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "deflate/builder.h"
#include "torchzip.h"

namespace vorl::deflate {

// One central directory record: its data range, method, flags and where its
// name lies inside the directory.
struct ZipEntry {
  uint64_t data_start = 0;
  uint64_t data_end = 0;
  uint64_t method = 0;
  uint64_t flags = 0;
  uint64_t name_offset = 0;
  uint64_t name_length = 0;
};

// The entries of the central directory (ZIP64 included), sorted by local
// header offset and not overlapping; nothing when the directory is missing,
// out of bounds or inconsistent.
std::optional<std::vector<ZipEntry>> zip_entries(std::span<const uint8_t> data);

// The entries with their names, as the torch reader takes them.
std::vector<torchzip::Entry> named(std::span<const uint8_t> data, std::span<const ZipEntry> entries);

// Opens a zip archive into b (its depth and trevane_only are used), the
// storages of a torch archive against those of `base` when given.
std::optional<Parts> open_zip_against(std::span<const uint8_t> data, std::optional<std::span<const uint8_t>> base,
                                      Builder& b);

// A storage of a torch archive: its key (the name after the first "/"), its
// element width and its size in bytes.
struct Storage {
  std::vector<uint8_t> key;
  uint32_t width = 0;
  uint64_t size = 0;
};

// The storages of width 2 or more of a torch archive, in entry order; nothing
// for data that is no readable zip or no torch archive.
std::optional<std::vector<Storage>> torch_storages(std::span<const uint8_t> data);

}  // namespace vorl::deflate
