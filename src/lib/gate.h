// The bodies of the C exports, reached only through the processor check of
// gate.cpp. Everything but gate.cpp is compiled for Haswell's instruction set
// (AVX2, BMI2, LZCNT, SSE4.2 and their companions) and may use it anywhere,
// so the exports themselves live in gate.cpp, which is compiled for the
// baseline x86-64 and tests the processor before it calls any of these.
// Each has the arguments and results of the export of the same name without
// the "_impl" suffix (include/vorl.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "vorl.h"

#if defined(__GNUC__)
#define VORL_INTERNAL __attribute__((visibility("hidden")))
#else
#define VORL_INTERNAL
#endif

extern "C" {

// Codec, default level and utilities (exports.cpp).
VORL_INTERNAL int64_t vorl_compress_impl(const uint8_t* src, size_t src_len, uint8_t* dst, size_t dst_cap);
// The caller-buffer restore, units in parallel when `parallel` is not 0.
VORL_INTERNAL int64_t vorl_decompress_impl(const uint8_t* src, size_t src_len, uint8_t* dst, size_t dst_cap,
                                           int parallel);
VORL_INTERNAL void vorl_free_impl(uint8_t* ptr, size_t len);

// Codec, the other levels and forms (codec_exports.cpp).
VORL_INTERNAL int64_t vorl_compress_fast_impl(const uint8_t* src, size_t src_len, uint8_t* dst, size_t dst_cap);
VORL_INTERNAL int64_t vorl_compress_turbo_impl(const uint8_t* src, size_t src_len, uint8_t* dst, size_t dst_cap);
VORL_INTERNAL int64_t vorl_compress_max_impl(const uint8_t* src, size_t src_len, uint8_t* dst, size_t dst_cap);
VORL_INTERNAL int64_t vorl_compress_max_parallel_impl(const uint8_t* src, size_t src_len, uint8_t* dst,
                                                      size_t dst_cap);
VORL_INTERNAL int64_t vorl_compress_ultra_impl(const uint8_t* src, size_t src_len, uint8_t* dst, size_t dst_cap);
VORL_INTERNAL int64_t vorl_compress_ultra_parallel_impl(const uint8_t* src, size_t src_len, uint8_t* dst,
                                                        size_t dst_cap);
VORL_INTERNAL int64_t vorl_compress_parallel_impl(const uint8_t* src, size_t src_len, uint8_t* dst, size_t dst_cap);
VORL_INTERNAL int32_t vorl_compress2_impl(const uint8_t* src, size_t src_len, uint32_t level, int records,
                                          int threads, uint8_t** out, size_t* out_len);
VORL_INTERNAL int32_t vorl_decompress2_impl(const uint8_t* src, size_t src_len, uint8_t** out, size_t* out_len);
VORL_INTERNAL int64_t vorl_decompressed_len_impl(const uint8_t* src, size_t src_len);
VORL_INTERNAL int32_t vorl_compress_with_base_impl(const uint8_t* base, size_t base_len, const uint8_t* data,
                                                   size_t data_len, int ultra, uint8_t** out, size_t* out_len);
VORL_INTERNAL int32_t vorl_decompress_with_base_impl(const uint8_t* base, size_t base_len, const uint8_t* src,
                                                     size_t src_len, uint8_t** out, size_t* out_len);
VORL_INTERNAL int32_t vorl_pack_impl(const uint8_t* const* ptrs, const size_t* lens, size_t count, uint32_t level,
                                     uint8_t** out, size_t* out_len);
VORL_INTERNAL int64_t vorl_pack_len_impl(const uint8_t* src, size_t src_len);
VORL_INTERNAL int32_t vorl_unpack_object_impl(const uint8_t* src, size_t src_len, size_t index, uint8_t** out,
                                              size_t* out_len);

// Object store (vorl-store/src/capi.cpp).
VORL_INTERNAL vorl_store_t* vorl_store_open_impl(const char* dir, const char* s3_url);
VORL_INTERNAL void vorl_store_close_impl(vorl_store_t* store);
VORL_INTERNAL int64_t vorl_store_put_impl(vorl_store_t* store, const char* name, const uint8_t* data, size_t len);
VORL_INTERNAL int32_t vorl_store_get_impl(vorl_store_t* store, uint32_t id, uint8_t** out, size_t* out_len);
VORL_INTERNAL int64_t vorl_store_id_of_impl(vorl_store_t* store, const char* name);
VORL_INTERNAL int32_t vorl_store_delete_impl(vorl_store_t* store, uint32_t id);
VORL_INTERNAL int32_t vorl_store_flush_impl(vorl_store_t* store);
VORL_INTERNAL int32_t vorl_store_rebase_impl(vorl_store_t* store, uint32_t id);
VORL_INTERNAL int64_t vorl_store_compact_impl(vorl_store_t* store);
VORL_INTERNAL int64_t vorl_store_count_impl(vorl_store_t* store);
VORL_INTERNAL int32_t vorl_store_set_level_impl(vorl_store_t* store, int level);
VORL_INTERNAL int32_t vorl_store_stats_impl(vorl_store_t* store, uint64_t* bytes, uint64_t* stored);
VORL_INTERNAL int64_t vorl_store_verify_impl(vorl_store_t* store);
VORL_INTERNAL const char* vorl_store_last_error_impl(void);

}  // extern "C"

namespace vorl {

// Whether this processor has every instruction-set extension the library is
// built for (and the operating system keeps the AVX registers). Tested once
// per process; compiled for the baseline x86-64, so it is safe to call on
// any processor.
bool processor_supported();

}  // namespace vorl
