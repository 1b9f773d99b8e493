// Writes a hand-made gzip file of one dynamic deflate block of n 3-byte
// matches (tests/util/crafted_deflate.h), for timing what an opening spends
// on streams that no encoder made.
//
//   crafted_gzip MATCHES MAX_DISTANCE OUT [PREFIX]
//
// PREFIX (default MAX_DISTANCE) literals of 'a' and 'b' come first.
#include <cstdio>
#include <cstdlib>

#include "../tests/util/crafted_deflate.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: crafted_gzip MATCHES MAX_DISTANCE OUT [PREFIX]\n");
    return 2;
  }
  const uint64_t n = std::strtoull(argv[1], nullptr, 10);
  const uint32_t d = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10));
  const uint32_t prefix = argc > 4 ? static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 10)) : d;
  if (d == 0 || d > 32768) return 2;
  const auto s = vorl::test::crafted::matches(n, d, prefix);
  const auto gz = vorl::test::crafted::gzip(s);
  FILE* f = std::fopen(argv[3], "wb");
  if (!f || std::fwrite(gz.data(), 1, gz.size(), f) != gz.size() || std::fclose(f) != 0) return 1;
  std::printf("%zu bytes, %zu plain\n", gz.size(), s.plain.size());
  return 0;
}
