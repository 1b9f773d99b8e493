// Element widths of the storages of a torch zip archive.
//
// A torch archive is a zip archive holding a pickle ("data.pkl", usually
// under one directory named after the archive) and one entry per tensor
// storage ("<dir>/data/<key>"). The pickle names each storage through a
// persistent id ('storage', <storage class>, <key>, ...); the class gives the
// element width. A small pickle interpreter that follows only strings,
// globals and tuples collects those ids; everything else it sees becomes an
// opaque value. Nothing is inflated: a compressed pickle is not read.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace vorl::torchzip {

// One entry of the archive's central directory, in directory order: its name,
// the range of its data in the archive and its compression method (0 stored).
struct Entry {
  std::span<const uint8_t> name;
  uint64_t start = 0;
  uint64_t end = 0;
  uint16_t method = 0;
};

// Storage key -> element width (1, 2, 4 or 8).
using StorageMap = std::unordered_map<std::string, uint32_t>;

// One width per entry (0: not a storage to regroup; else 2, 4 or 8), or
// nothing when the archive holds no stored pickle the interpreter accepts.
std::optional<std::vector<uint32_t>> entry_widths(std::span<const uint8_t> archive, std::span<const Entry> entries);

// Runs the interpreter over a pickle; nothing on an opcode or argument it
// does not accept, on tuples nested over 1000 deep, or without STOP.
std::optional<StorageMap> storage_widths(std::span<const uint8_t> pickle);

// Element width of a storage class given as "module.name".
uint32_t width_of(std::span<const uint8_t> class_name);

}  // namespace vorl::torchzip
