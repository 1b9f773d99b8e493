// The torch pickle interpreter, alone and through the archive's entries: the
// input is the pickle, stored as "archive/data.pkl" beside four storages.
#include <string>
#include <vector>

#include "fuzz_common.h"
#include "torchzip.h"

using vorl::fuzz::check;
namespace tz = vorl::torchzip;

// The same bytes serve twice: first as a bare pickle whose storage widths are checked, then as an
// archive whose hand-built entry list must get one width per entry.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  auto map = tz::storage_widths(in);
  if (map) {
    for (const auto& [key, w] : *map) check(w == 1 || w == 2 || w == 4 || w == 8, "torch: odd storage width");
  }
  static const std::string names[] = {"archive/data.pkl", "archive/data/0", "archive/data/1", "archive/data/2",
                                      "archive/version"};
  std::vector<tz::Entry> entries;
  for (size_t i = 0; i < 5; ++i) {
    tz::Entry e;
    // The entry only views the name, so the strings are static and outlive it.
    e.name = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(names[i].data()), names[i].size());
    // Entries 1 to 4 cut the input into quarters overlapping the pickle: size 10 gives 0-2, 2-5,
    // 5-7 and 7-10.
    e.start = i == 0 ? 0 : size * (i - 1) / 4;
    e.end = i == 0 ? size : size * i / 4;
    e.method = 0;
    entries.push_back(e);
  }
  if (auto widths = tz::entry_widths(in, entries)) check(widths->size() == entries.size(), "torch: widths per entry");
  return 0;
}
