// The C exports of the default level and the utility exports. Every export is
// a boundary: nothing unwinds past it.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "block.h"
#include "lib/dispatch.h"
#include "mmap.h"
#include "format.h"
#include "lib/gate.h"
#include "lib/handout.h"
#include "parallel.h"
#include "vorl.h"
#include "x86_compress.h"

namespace vorl {

namespace {
// Empty results are handed out as this address, which owns no storage.
uint8_t EMPTY_RESULT[1];

// Pieces of a parallel hand-out copy: whole 2 MiB pages, so that each huge
// page of the fresh buffer is first touched by one thread only.
constexpr size_t COPY_PIECE = size_t(4) << 20;
}  // namespace

void hand_out(std::span<const uint8_t> result, uint8_t** out_ptr, size_t* out_len, bool parallel) {
  if (!try_hand_out(result, out_ptr, out_len, parallel)) fatal("out of memory");
}

bool try_hand_out(std::span<const uint8_t> result, uint8_t** out_ptr, size_t* out_len, bool parallel) {
  if (result.empty()) {
    *out_ptr = EMPTY_RESULT;
    *out_len = 0;
    return true;
  }
  auto* p = static_cast<uint8_t*>(std::malloc(result.size()));
  if (!p) return false;
  mmap::huge_hint(p, result.size());
  if (parallel && result.size() > 2 * COPY_PIECE) {
    // Filling a fresh buffer is mostly the kernel handing out its pages; on
    // several threads that runs side by side instead of after the parallel
    // work that made the result.
    const size_t pieces = (result.size() + COPY_PIECE - 1) / COPY_PIECE;
    (void)par_units(pieces, [&](size_t i) -> Status<> {
      const size_t at = i * COPY_PIECE;
      std::memcpy(p + at, result.data() + at, std::min(COPY_PIECE, result.size() - at));
      return OK;
    });
  } else {
    std::memcpy(p, result.data(), result.size());
  }
  *out_ptr = p;
  *out_len = result.size();
  return true;
}

int64_t compress_to_caller(const uint8_t* src, size_t src_len, uint8_t* dst, size_t dst_cap,
                           void (*compress)(std::span<const uint8_t>, std::vector<uint8_t>&)) {
  if (!src || !dst) return -2;
  try {
    OutputLease lease;
    std::vector<uint8_t>& out = lease.buffer();
    // The reservation only saves growth steps: it is capped by the
    // recommended capacity so that a huge dst_cap cannot exhaust memory.
    reserve_output(out, std::min(dst_cap, vorl_max_compressed_len(src_len)));
    compress({src, src_len}, out);
    if (out.size() > dst_cap) return -1;
    if (!out.empty()) std::memcpy(dst, out.data(), out.size());
    return static_cast<int64_t>(out.size());
  } catch (...) {
    fatal("out of memory");
  }
}

}  // namespace vorl

using namespace vorl;

extern "C" {

int64_t vorl_compress_impl(const uint8_t* src, size_t src_len, uint8_t* dst, size_t dst_cap) {
  return compress_to_caller(src, src_len, dst, dst_cap, compress_into);
}

int64_t vorl_decompress_impl(const uint8_t* src, size_t src_len, uint8_t* dst, size_t dst_cap, int parallel) {
  if (!src || !dst) return -3;
  try {
    auto r = decompress_into({src, src_len}, dst, dst_cap, parallel != 0);
    if (r.ok()) return static_cast<int64_t>(*r);
    return r.error().kind == CodecError::Kind::OutputBufferTooSmall ? -1 : -2;
  } catch (...) {
    // An allocation that fails while decoding caller input is a decode error.
    return -2;
  }
}

void vorl_free_impl(uint8_t* ptr, size_t len) {
  if (!ptr || len == 0) return;
  std::free(ptr);
}

}  // extern "C"
