#include "deflate.h"

#include "jpeg.h"
#include "lib/max.h"
#include "record/varint.h"

namespace vorl::deflate {

void envelope(uint64_t restored_len, std::span<const uint8_t> recipe, std::vector<uint8_t>& out) {
  std::vector<uint8_t> packed;
  packed.reserve(recipe.size() / 2 + 64);
  {
    PartScope part;
    compress_max_from(recipe, 0, 0, false, false, packed);
  }
  static const char MAGIC[8] = {'V', 'O', 'R', 'L', 'D', 'E', 'F', '3'};
  out.insert(out.end(), MAGIC, MAGIC + 8);
  record::put_varint(out, restored_len);
  record::put_varint(out, packed.size());
  out.insert(out.end(), packed.begin(), packed.end());
}

bool wrap(std::span<const uint8_t> input, std::vector<uint8_t>& out, LevelFn f, LevelFn g) {
  if (PART) return false;
  if (!is_container(input)) return false;
  const size_t n = input.size();
  if (n >= 4 && input[0] == 0xFF && input[1] == 0xD8 && input[2] == 0xFF) return jpeg::wrap(input, out);
  std::optional<Opened> opened = open_with(input, false);
  if (!opened || opened->recipe.size() > recipe_cap(n)) return false;

  std::vector<uint8_t> e;
  e.reserve(opened->recipe.size() + opened->plain.size() / 4 + 32);
  envelope(n, opened->recipe, e);
  {
    PartScope part;
    f(opened->plain, e);
  }
  opened.reset();

  std::vector<uint8_t> d;
  d.reserve(n / 2 + 64);
  {
    PartScope part;
    g(input, d);
  }
  const std::vector<uint8_t>& kept = e.size() < d.size() ? e : d;
  out.insert(out.end(), kept.begin(), kept.end());
  return true;
}

}  // namespace vorl::deflate
