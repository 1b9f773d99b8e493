// The safetensors header reader and the byte planes: the tensor list stays
// inside the file, and join undoes split for every width.
#include <vector>

#include "fuzz_common.h"
#include "safetensors.h"

using vorl::fuzz::check;
namespace st = vorl::safetensors;

// Two independent checks share the input: the whole of it is read as a file with a tensor list,
// then byte 0 picks a width and the bytes after it are split into planes and joined again.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  if (auto ts = st::tensors(in)) {
    uint64_t last = 0;
    for (const st::Tensor& t : *ts) {
      check(t.start <= t.end && t.end <= size, "safetensors: a tensor reaches past the file");
      // Gaps and empty tensors pass; only a start before the previous end fails.
      check(t.start >= last, "safetensors: tensors overlap or are out of order");
      last = t.end;
      check(t.width == 1 || t.width == 2 || t.width == 4 || t.width == 8, "safetensors: odd width");
    }
  }
  if (size == 0) return 0;
  // Widths run from 1 to 9, beyond those a tensor may have.
  const size_t width = size_t(data[0] % 9) + 1;
  std::span<const uint8_t> body = in.subspan(1);
  std::vector<uint8_t> planes;
  st::split(body, width, planes);
  // A trailing partial element is dropped: 10 bytes at width 4 leave 8.
  const size_t whole = body.size() / width * width;
  check(planes.size() == whole, "safetensors: planes differ in length from the whole elements");
  auto back = st::join(planes, width);
  check(back.has_value() && back->size() == whole && std::equal(back->begin(), back->end(), body.begin()),
        "safetensors: join does not undo split");
  return 0;
}
