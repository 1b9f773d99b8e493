#include "deflate.h"

#include <algorithm>
#include <atomic>

#include "jpeg.h"
#include "lib/max.h"
#include "lib/parallel.h"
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

namespace {

constexpr uint64_t SIDE_BY_SIDE_PER_WORKER = 16384;

}  // namespace

bool wrap(std::span<const uint8_t> input, std::vector<uint8_t>& out, LevelFn f, LevelFn g) {
  if (PART) return false;
  if (!is_container(input)) return false;
  const size_t n = input.size();
  if (n >= 4 && input[0] == 0xFF && input[1] == 0xD8 && input[2] == 0xFF) return jpeg::wrap(input, out);
  std::optional<Opened> opened = open_with(input, false);
  if (!opened || opened->recipe.size() > recipe_cap(n)) return false;

  // The opened form and the input as it stands are compressed side by side:
  // the calling thread, whose tables stay warm from call to call, takes the
  // plain data, the larger part, and a worker the input. Each of the two
  // units takes whichever of the two jobs is still free, the calling
  // thread's first choice being the plain data, so both run whatever the
  // number of threads. A small input stays on the calling thread: starting a
  // worker would cost more than the input's compression (a worker pays from
  // about 16 KiB of input).
  std::vector<uint8_t> e, d;
  // The opened form is usually the one kept. Into an empty output it is
  // written in the output's own storage, which the exports keep from call to
  // call, rather than in fresh pages that would first be faulted in.
  const bool into_out = out.empty();
  if (into_out) e.swap(out);
  std::atomic<bool> taken[2] = {false, false};
  auto unit = [&](size_t worker, size_t) -> bool {
    const size_t first = worker == 0 ? 0 : 1;
    const size_t job = !taken[first].exchange(true) ? first : 1 - first;
    PartScope part;
    if (job == 0) {
      e.reserve(opened->recipe.size() + opened->plain.size() / 4 + 32);
      envelope(n, opened->recipe, e);
      f(opened->plain, e);
    } else {
      d.reserve(n / 2 + 64);
      g(input, d);
    }
    return true;
  };
  detail::run_units(2, workers_for(2, n, SIDE_BY_SIDE_PER_WORKER), detail::unit_ref(unit));
  opened.reset();

  const bool keep_e = e.size() < d.size();
  if (into_out) {
    out.swap(e);
    if (!keep_e) out.assign(d.begin(), d.end());
  } else {
    const std::vector<uint8_t>& kept = keep_e ? e : d;
    out.insert(out.end(), kept.begin(), kept.end());
  }
  return true;
}

}  // namespace vorl::deflate
