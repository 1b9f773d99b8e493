// Compression at every level and form, then restoring: byte 0 picks the level
// (0 to 6), byte 1 the records flag and the thread argument; the rest is the
// data. Every result must restore to the data exactly.
#include <cstring>
#include <vector>

#include "fuzz_common.h"
#include "vorl.h"

using vorl::fuzz::check;

// Drives the C interface from two setting bytes and requires success at every step, since all
// packed input here is the library's own output. The allocating pair and the caller-buffer forms
// run for any input of two bytes or more; bits 4 and 5 of byte 1 add a delta and a pack. Buffers
// the library hands out go back through vorl_free with their lengths.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint32_t level = data[0] % 7;
  const int records = data[1] & 1;
  const int threads = (data[1] >> 1) & 1 ? 0 : 1;
  const uint8_t* src = data + 2;
  const size_t n = size - 2;

  uint8_t* packed = nullptr;
  size_t packed_len = 0;
  check(vorl_compress2(src, n, level, records, threads, &packed, &packed_len) == 0, "compress2 failed");
  uint8_t* back = nullptr;
  size_t back_len = 0;
  check(vorl_decompress2(packed, packed_len, &back, &back_len) == 0, "decompress2 failed on our own output");
  // memcmp needs valid pointers even for length 0, so empty data is compared by length alone.
  check(back_len == n && (n == 0 || std::memcmp(back, src, n) == 0), "round trip changed the data");
  check(vorl_decompressed_len(packed, packed_len) == int64_t(n), "decompressed_len of our own output");
  vorl_free(back, back_len);
  // Freed only now because the length check above still reads the packed bytes.
  vorl_free(packed, packed_len);

  // The caller-buffer forms of the byte-token levels.
  std::vector<uint8_t> dst(vorl_max_compressed_len(n));
  // Bits 2 to 7 modulo 3 choose the form, overlapping the delta and pack switches: 0x10 gives 4 %
  // 3 = 1, the fast form, and runs the delta too.
  const int64_t c = (data[1] >> 2) % 3 == 0   ? vorl_compress(src, n, dst.data(), dst.size())
                    : (data[1] >> 2) % 3 == 1 ? vorl_compress_fast(src, n, dst.data(), dst.size())
                                              : vorl_compress_turbo(src, n, dst.data(), dst.size());
  check(c >= 0, "caller-buffer compression failed at the bound");
  // The spare byte keeps the pointer non-null when n is 0; the capacity passed is still n.
  std::vector<uint8_t> plain(n + 1);
  check(vorl_decompress(dst.data(), size_t(c), plain.data(), n) == int64_t(n), "caller-buffer restore failed");
  check(n == 0 || std::memcmp(plain.data(), src, n) == 0, "caller-buffer round trip changed the data");

  // A delta against the fixed base.
  if ((data[1] & 0x10) != 0) {
    const std::vector<uint8_t>& base = vorl::fuzz::fixed_base();
    uint8_t* delta = nullptr;
    size_t delta_len = 0;
    check(vorl_compress_with_base(base.data(), base.size(), src, n, (data[1] >> 3) & 1, &delta, &delta_len) == 0,
          "compress_with_base failed");
    uint8_t* got = nullptr;
    size_t got_len = 0;
    check(vorl_decompress_with_base(base.data(), base.size(), delta, delta_len, &got, &got_len) == 0,
          "decompress_with_base failed on our own delta");
    check(got_len == n && (n == 0 || std::memcmp(got, src, n) == 0), "delta round trip changed the data");
    vorl_free(got, got_len);
    vorl_free(delta, delta_len);
  }

  // A pack of the data cut in three at the max level.
  if ((data[1] & 0x20) != 0) {
    const uint8_t* ptrs[3] = {src, src + n / 3, src + 2 * n / 3};
    // Lengths are differences of the rounded cut points, so no byte is lost: n = 10 cuts at 3 and
    // 6, giving 3, 3 and 4. Below 3 bytes some objects are empty.
    const size_t lens[3] = {n / 3, 2 * n / 3 - n / 3, n - 2 * n / 3};
    uint8_t* pack = nullptr;
    size_t pack_len = 0;
    // The top two bits move the fourth argument from 3 to 6.
    check(vorl_pack(ptrs, lens, 3, 3 + (data[1] >> 6) % 4, &pack, &pack_len) == 0, "pack failed");
    for (size_t i = 0; i < 3; ++i) {
      uint8_t* obj = nullptr;
      size_t obj_len = 0;
      check(vorl_unpack_object(pack, pack_len, i, &obj, &obj_len) == 0, "unpack failed");
      check(obj_len == lens[i] && (obj_len == 0 || std::memcmp(obj, ptrs[i], obj_len) == 0), "unpack differs");
      vorl_free(obj, obj_len);
    }
    vorl_free(pack, pack_len);
  }
  return 0;
}
