// The entries of a small zip archive (no ZIP64) read from its central
// directory, for tests that need entry names and data ranges.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace vorl::test {

struct ZipEntry {
  std::vector<uint8_t> name;
  uint64_t start = 0, end = 0;
  uint16_t method = 0;
};

inline uint32_t zip_le(std::span<const uint8_t> d, size_t at, int n) {
  uint32_t v = 0;
  for (int i = n - 1; i >= 0; i--) v = v << 8 | d[at + i];
  return v;
}

// Empty when the archive's end record or directory cannot be read.
inline std::vector<ZipEntry> zip_entries(std::span<const uint8_t> d) {
  std::vector<ZipEntry> out;
  if (d.size() < 22) return out;
  size_t eocd = d.size() - 22;
  while (eocd > 0 && zip_le(d, eocd, 4) != 0x06054b50) eocd--;
  if (zip_le(d, eocd, 4) != 0x06054b50) return out;
  const uint32_t count = zip_le(d, eocd + 10, 2);
  size_t at = zip_le(d, eocd + 16, 4);
  for (uint32_t i = 0; i < count; i++) {
    if (at + 46 > d.size() || zip_le(d, at, 4) != 0x02014b50) return {};
    ZipEntry e;
    e.method = uint16_t(zip_le(d, at + 10, 2));
    const uint32_t csize = zip_le(d, at + 20, 4);
    const uint32_t nlen = zip_le(d, at + 28, 2), xlen = zip_le(d, at + 30, 2), clen = zip_le(d, at + 32, 2);
    const uint32_t local = zip_le(d, at + 42, 4);
    e.name.assign(d.begin() + at + 46, d.begin() + at + 46 + nlen);
    e.start = local + 30 + zip_le(d, local + 26, 2) + zip_le(d, local + 28, 2);
    e.end = e.start + csize;
    out.push_back(std::move(e));
    at += 46 + nlen + xlen + clen;
  }
  return out;
}

}  // namespace vorl::test
