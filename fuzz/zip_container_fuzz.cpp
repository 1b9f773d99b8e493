// Zip archives, torch archives and safetensors files opened alone and
// against a base: the input is the data, optionally followed by a base after
// the last "\n--base--\n". Entries must lie inside the data in order, and
// every opening must close again to the data exactly.
#include <algorithm>
#include <string_view>
#include <vector>

#include "deflate.h"
#include "deflate/envelope.h"
#include "deflate/tensors.h"
#include "deflate/zip.h"
#include "fuzz_common.h"
#include "lib/inner.h"

using vorl::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  constexpr std::string_view mark = "\n--base--\n";
  std::span<const uint8_t> base;
  const auto it = std::find_end(in.begin(), in.end(), mark.begin(), mark.end());
  if (it != in.end()) {
    base = in.subspan(size_t(it - in.begin()) + mark.size());
    in = in.first(size_t(it - in.begin()));
  }
  if (auto entries = vorl::deflate::zip_entries(in)) {
    uint64_t previous = 0;
    for (const auto& e : *entries) {
      check(e.data_start >= previous && e.data_start <= e.data_end && e.data_end <= in.size(),
            "zip: an entry out of order or out of bounds");
      check(e.name_offset <= in.size() && e.name_length <= in.size() - e.name_offset, "zip: a name out of bounds");
      previous = e.data_end;
    }
  }
  (void)vorl::deflate::torch_storages(in);
  if (auto opened = vorl::deflate::open_against(in, base, vorl::inner_codec())) {
    auto closed = vorl::deflate::close_kind_with(vorl::deflate::EnvelopeKind::DEF3, opened->recipe, opened->plain, base,
                                                 in.size());
    check(closed && closed->size() == in.size() && std::equal(closed->begin(), closed->end(), in.begin()),
          "zip: the opened input does not close to its bytes");
  }
  return 0;
}
