// Every vorl_ export, behind one processor check.
//
// The rest of the library is compiled for Haswell's instruction set and uses
// it without asking: on an older processor its first vector or bit-manipulation
// instruction would kill the host with an illegal instruction. This file is
// compiled for the baseline x86-64 (CMakeLists.txt strips the -march flag
// from it) and uses nothing compiled elsewhere before the check: it includes
// no header with inline code of the library's, and the check reads CPUID
// through <cpuid.h>, whose functions are static inline. Each export tests the
// processor first; on one that lacks an extension the library is built for,
// it returns the result of a failed call of its own kind instead of running
// the library, and vorl_store_open returns NULL. vorl_version and
// vorl_max_compressed_len work on any processor; vorl_free does nothing there,
// as the library cannot have handed out a buffer.
#include "lib/gate.h"

#include <cpuid.h>

#ifndef VORL_VERSION_TEXT
#error "the build defines VORL_VERSION_TEXT (the project's version)"
#endif

namespace vorl {
namespace {

// The extensions that -march=haswell lets the compiler use, found in CPUID
// leaf 1 (ECX), leaf 7 sub-leaf 0 (EBX) and leaf 0x80000001 (ECX). AES,
// PCLMUL and RDRND are part of Haswell too, but only intrinsics emit them and
// the library calls none.
constexpr unsigned LEAF1_ECX = bit_SSE3 | bit_SSSE3 | bit_FMA | bit_SSE4_1 | bit_SSE4_2 | bit_MOVBE | bit_POPCNT |
                               bit_OSXSAVE | bit_AVX | bit_F16C;
constexpr unsigned LEAF7_EBX = bit_BMI | bit_AVX2 | bit_BMI2;
constexpr unsigned EXT1_ECX = bit_LZCNT;
// XCR0 bits of the SSE and AVX register state: the operating system saves
// and restores the 256-bit registers (without it AVX instructions fault).
constexpr unsigned XCR0_SSE_AVX = 0x6;

bool test_processor() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d) || (c & LEAF1_ECX) != LEAF1_ECX) return false;
  // OSXSAVE is set, so XGETBV exists.
  unsigned xcr0_low = 0, xcr0_high = 0;
  __asm__("xgetbv" : "=a"(xcr0_low), "=d"(xcr0_high) : "c"(0));
  if ((xcr0_low & XCR0_SSE_AVX) != XCR0_SSE_AVX) return false;
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d) || (b & LEAF7_EBX) != LEAF7_EBX) return false;
  if (!__get_cpuid(0x80000001, &a, &b, &c, &d) || (c & EXT1_ECX) != EXT1_ECX) return false;
  return true;
}

// 0 before the first test, then 1 (supported) or 2 (refused). Threads that
// race on the first call all compute the same answer, so relaxed loads and
// stores suffice.
int PROCESSOR_STATE = 0;

}  // namespace

bool processor_supported() {
  int state = __atomic_load_n(&PROCESSOR_STATE, __ATOMIC_RELAXED);
  if (state == 0) {
    state = test_processor() ? 1 : 2;
    __atomic_store_n(&PROCESSOR_STATE, state, __ATOMIC_RELAXED);
  }
  return state == 1;
}

}  // namespace vorl

using vorl::processor_supported;

extern "C" {

// ---- Codec: caller-buffer forms. A refused compress call returns -2, a
// refused decompress call -2: the codes of a call that cannot be done, which
// a caller does not answer by retrying with a larger buffer.

VORL_API int64_t vorl_compress(const uint8_t* src, size_t src_len, uint8_t* dst, size_t dst_cap) {
  return processor_supported() ? vorl_compress_impl(src, src_len, dst, dst_cap) : -2;
}

VORL_API int64_t vorl_compress_fast(const uint8_t* src, size_t src_len, uint8_t* dst, size_t dst_cap) {
  return processor_supported() ? vorl_compress_fast_impl(src, src_len, dst, dst_cap) : -2;
}

VORL_API int64_t vorl_compress_turbo(const uint8_t* src, size_t src_len, uint8_t* dst, size_t dst_cap) {
  return processor_supported() ? vorl_compress_turbo_impl(src, src_len, dst, dst_cap) : -2;
}

VORL_API int64_t vorl_compress_max(const uint8_t* src, size_t src_len, uint8_t* dst, size_t dst_cap) {
  return processor_supported() ? vorl_compress_max_impl(src, src_len, dst, dst_cap) : -2;
}

VORL_API int64_t vorl_compress_max_parallel(const uint8_t* src, size_t src_len, uint8_t* dst, size_t dst_cap) {
  return processor_supported() ? vorl_compress_max_parallel_impl(src, src_len, dst, dst_cap) : -2;
}

VORL_API int64_t vorl_compress_ultra(const uint8_t* src, size_t src_len, uint8_t* dst, size_t dst_cap) {
  return processor_supported() ? vorl_compress_ultra_impl(src, src_len, dst, dst_cap) : -2;
}

VORL_API int64_t vorl_compress_ultra_parallel(const uint8_t* src, size_t src_len, uint8_t* dst, size_t dst_cap) {
  return processor_supported() ? vorl_compress_ultra_parallel_impl(src, src_len, dst, dst_cap) : -2;
}

VORL_API int64_t vorl_compress_parallel(const uint8_t* src, size_t src_len, uint8_t* dst, size_t dst_cap) {
  return processor_supported() ? vorl_compress_parallel_impl(src, src_len, dst, dst_cap) : -2;
}

VORL_API int64_t vorl_decompress(const uint8_t* src, size_t src_len, uint8_t* dst, size_t dst_cap) {
  return processor_supported() ? vorl_decompress_impl(src, src_len, dst, dst_cap, 0) : -2;
}

VORL_API int64_t vorl_decompress_parallel(const uint8_t* src, size_t src_len, uint8_t* dst, size_t dst_cap) {
  return processor_supported() ? vorl_decompress_impl(src, src_len, dst, dst_cap, 1) : -2;
}

// ---- Codec: allocating and value forms. The compress forms have one failure
// code, -1; the decompress forms return -2 as for a failed decoding; the
// value forms -1. The output slots stay untouched.

VORL_API int32_t vorl_compress2(const uint8_t* src, size_t src_len, uint32_t level, int records, int threads,
                                uint8_t** out, size_t* out_len) {
  return processor_supported() ? vorl_compress2_impl(src, src_len, level, records, threads, out, out_len) : -1;
}

VORL_API int32_t vorl_decompress2(const uint8_t* src, size_t src_len, uint8_t** out, size_t* out_len) {
  return processor_supported() ? vorl_decompress2_impl(src, src_len, out, out_len) : -2;
}

VORL_API int64_t vorl_decompressed_len(const uint8_t* src, size_t src_len) {
  return processor_supported() ? vorl_decompressed_len_impl(src, src_len) : -1;
}

VORL_API int32_t vorl_compress_with_base(const uint8_t* base, size_t base_len, const uint8_t* data, size_t data_len,
                                         int ultra, uint8_t** out, size_t* out_len) {
  return processor_supported() ? vorl_compress_with_base_impl(base, base_len, data, data_len, ultra, out, out_len)
                               : -1;
}

VORL_API int32_t vorl_decompress_with_base(const uint8_t* base, size_t base_len, const uint8_t* src, size_t src_len,
                                           uint8_t** out, size_t* out_len) {
  return processor_supported() ? vorl_decompress_with_base_impl(base, base_len, src, src_len, out, out_len) : -2;
}

VORL_API int32_t vorl_pack(const uint8_t* const* ptrs, const size_t* lens, size_t count, uint32_t level,
                           uint8_t** out, size_t* out_len) {
  return processor_supported() ? vorl_pack_impl(ptrs, lens, count, level, out, out_len) : -1;
}

VORL_API int64_t vorl_pack_len(const uint8_t* src, size_t src_len) {
  return processor_supported() ? vorl_pack_len_impl(src, src_len) : -1;
}

VORL_API int32_t vorl_unpack_object(const uint8_t* src, size_t src_len, size_t index, uint8_t** out,
                                    size_t* out_len) {
  return processor_supported() ? vorl_unpack_object_impl(src, src_len, index, out, out_len) : -2;
}

// ---- Codec: utilities, usable on any processor.

VORL_API void vorl_free(uint8_t* ptr, size_t len) {
  if (processor_supported()) vorl_free_impl(ptr, len);
}

VORL_API const char* vorl_version(void) { return VORL_VERSION_TEXT; }

// n + 64 + 1024 * max(1, ceil(n / 262144)) in wrapping 64-bit arithmetic,
// 262144 being the largest raw length of one block: compressed_bound
// (format.h) written out again, so that no code built for Haswell runs.
VORL_API size_t vorl_max_compressed_len(size_t n) {
  uint64_t blocks = (uint64_t(n) + 262144 - 1) / 262144;
  if (blocks < 1) blocks = 1;
  return size_t(uint64_t(n) + 64 + 1024 * blocks);
}

// ---- Object store. No handle can exist on a refused processor; the calls
// give what they give for a failed operation.

VORL_API vorl_store_t* vorl_store_open(const char* dir, const char* s3_url) {
  return processor_supported() ? vorl_store_open_impl(dir, s3_url) : nullptr;
}

VORL_API void vorl_store_close(vorl_store_t* store) {
  if (processor_supported()) vorl_store_close_impl(store);
}

VORL_API int64_t vorl_store_put(vorl_store_t* store, const char* name, const uint8_t* data, size_t len) {
  return processor_supported() ? vorl_store_put_impl(store, name, data, len) : -1;
}

VORL_API int32_t vorl_store_get(vorl_store_t* store, uint32_t id, uint8_t** out, size_t* out_len) {
  return processor_supported() ? vorl_store_get_impl(store, id, out, out_len) : -2;
}

VORL_API int64_t vorl_store_id_of(vorl_store_t* store, const char* name) {
  return processor_supported() ? vorl_store_id_of_impl(store, name) : -1;
}

VORL_API int32_t vorl_store_delete(vorl_store_t* store, uint32_t id) {
  return processor_supported() ? vorl_store_delete_impl(store, id) : -2;
}

VORL_API int32_t vorl_store_flush(vorl_store_t* store) {
  return processor_supported() ? vorl_store_flush_impl(store) : -2;
}

VORL_API int32_t vorl_store_rebase(vorl_store_t* store, uint32_t id) {
  return processor_supported() ? vorl_store_rebase_impl(store, id) : -2;
}

VORL_API int64_t vorl_store_compact(vorl_store_t* store) {
  return processor_supported() ? vorl_store_compact_impl(store) : -1;
}

VORL_API int64_t vorl_store_count(vorl_store_t* store) {
  return processor_supported() ? vorl_store_count_impl(store) : -1;
}

VORL_API int32_t vorl_store_set_level(vorl_store_t* store, int level) {
  return processor_supported() ? vorl_store_set_level_impl(store, level) : -1;
}

VORL_API int32_t vorl_store_stats(vorl_store_t* store, uint64_t* bytes, uint64_t* stored) {
  return processor_supported() ? vorl_store_stats_impl(store, bytes, stored) : -1;
}

VORL_API int64_t vorl_store_verify(vorl_store_t* store) {
  return processor_supported() ? vorl_store_verify_impl(store) : -1;
}

VORL_API const char* vorl_store_last_error(void) {
  return processor_supported() ? vorl_store_last_error_impl() : "processor not supported";
}

}  // extern "C"
