// The decompression entry points of the C interface on arbitrary bytes. The
// allocating, caller-buffer and parallel forms and the length queries must
// agree with each other whenever one of them restores the input; the length
// queries must cost what reading the input's headers and recipes costs, and
// every restore what its input, its output and its room justify.
#include <cstring>
#include <vector>

#include "fuzz_common.h"
#include "vorl.h"

using vorl::fuzz::check;
using vorl::fuzz::within_restore_cost;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);
  const int64_t declared =
      vorl::fuzz::within_cost(size, "vorl_decompressed_len", [&] { return vorl_decompressed_len(data, size); });
  // A restore that fails may have decoded what the query names, up to what
  // the densest form codes from this input.
  const uint64_t justified = declared < 0 ? 0 : std::min<uint64_t>(uint64_t(declared), uint64_t(size) << 15);
  if (vorl::fuzz::cold_too_slow(in, declared)) {
    (void)vorl::fuzz::within_cost(size, "vorl_pack_len", [&] { return vorl_pack_len(data, size); });
    return 0;
  }
  uint8_t* out = nullptr;
  size_t out_len = 0;
  const int32_t r = within_restore_cost(in, justified, "vorl_decompress2",
                                        [&] { return vorl_decompress2(data, size, &out, &out_len); });
  if (r == 0) {
    check(declared == int64_t(out_len), "decompressed_len differs from the restored length");
    // The caller-buffer forms restore the same bytes into exactly that room
    // and report a buffer one byte short as too small.
    std::vector<uint8_t> dst(out_len + 1);
    check(within_restore_cost(in, out_len, "vorl_decompress",
                              [&] { return vorl_decompress(data, size, dst.data(), out_len); }) == int64_t(out_len),
          "vorl_decompress failed");
    check(out_len == 0 || std::memcmp(dst.data(), out, out_len) == 0, "vorl_decompress differs");
    check(within_restore_cost(in, out_len, "vorl_decompress_parallel",
                              [&] { return vorl_decompress_parallel(data, size, dst.data(), out_len); }) ==
              int64_t(out_len),
          "vorl_decompress_parallel failed");
    check(out_len == 0 || std::memcmp(dst.data(), out, out_len) == 0, "vorl_decompress_parallel differs");
    if (out_len > 0)
      check(within_restore_cost(in, out_len - 1, "vorl_decompress short",
                                [&] { return vorl_decompress(data, size, dst.data(), out_len - 1); }) == -1,
            "short buffer not refused");
    vorl_free(out, out_len);
  } else {
    check(out == nullptr && out_len == 0, "a failed call handed out a buffer");
    // A small declared length gets a buffer of its own size, so that the
    // caller-buffer path is driven as a host would drive it.
    if (declared >= 0 && declared <= (int64_t(1) << 20)) {
      std::vector<uint8_t> dst(size_t(declared) + 1);
      check(within_restore_cost(in, uint64_t(declared), "vorl_decompress",
                                [&] { return vorl_decompress(data, size, dst.data(), size_t(declared)); }) < 0,
            "caller-buffer form restored it");
    }
  }

  const int64_t count = vorl::fuzz::within_cost(size, "vorl_pack_len", [&] { return vorl_pack_len(data, size); });
  if (count > 0) {
    for (size_t i : {size_t(0), size_t(count - 1), size_t(count)}) {
      uint8_t* obj = nullptr;
      size_t obj_len = 0;
      const int32_t u = within_restore_cost(in, justified, "vorl_unpack_object",
                                            [&] { return vorl_unpack_object(data, size, i, &obj, &obj_len); });
      check(!(u == 0 && i == size_t(count)), "an object past the count was unpacked");
      if (u == 0) vorl_free(obj, obj_len);
    }
  }

  const std::vector<uint8_t>& base = vorl::fuzz::fixed_base();
  uint8_t* delta_out = nullptr;
  size_t delta_len = 0;
  if (within_restore_cost(in, justified + base.size(), "vorl_decompress_with_base", [&] {
        return vorl_decompress_with_base(base.data(), base.size(), data, size, &delta_out, &delta_len);
      }) == 0)
    vorl_free(delta_out, delta_len);
  return 0;
}
