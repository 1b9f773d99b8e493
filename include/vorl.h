/* libvorl: lossless compression.
 *
 * Caller-buffer forms return the number of bytes written, or a negative code.
 * Buffers handed out by allocating forms are released with vorl_free (pointer,
 * length). No failure leaves a function other than as its result code. */
#ifndef VORL_H
#define VORL_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define VORL_API __attribute__((visibility("default")))
#else
#define VORL_API
#endif

/* Compresses at the default level. Returns bytes written; -1 when the result
 * is longer than dst_cap (dst untouched); -2 when src or dst is null. */
VORL_API int64_t vorl_compress(const uint8_t* src, size_t src_len, uint8_t* dst, size_t dst_cap);

/* Compresses at the fast level (dense tokens). Returns bytes written; -1 when
 * the result is longer than dst_cap (dst untouched); -2 when src or dst is null. */
VORL_API int64_t vorl_compress_fast(const uint8_t* src, size_t src_len, uint8_t* dst, size_t dst_cap);

/* Compresses at the turbo level (turbo tokens). Result codes as vorl_compress_fast. */
VORL_API int64_t vorl_compress_turbo(const uint8_t* src, size_t src_len, uint8_t* dst, size_t dst_cap);

/* Compresses at the max level (entropy-coded blocks), after the container
 * preamble. Result codes as vorl_compress_fast. */
VORL_API int64_t vorl_compress_max(const uint8_t* src, size_t src_len, uint8_t* dst, size_t dst_cap);

/* The max level on several threads, in independent chunks of at least 8 MiB.
 * Result codes as vorl_compress_fast. */
VORL_API int64_t vorl_compress_max_parallel(const uint8_t* src, size_t src_len, uint8_t* dst, size_t dst_cap);

/* Compresses at the ultra level (optimal parse), after the container preamble.
 * Result codes as vorl_compress_fast. */
VORL_API int64_t vorl_compress_ultra(const uint8_t* src, size_t src_len, uint8_t* dst, size_t dst_cap);

/* The ultra level on several threads, in independent chunks of at least 16 MiB.
 * Result codes as vorl_compress_fast. */
VORL_API int64_t vorl_compress_ultra_parallel(const uint8_t* src, size_t src_len, uint8_t* dst, size_t dst_cap);

/* Compresses at the default level on several threads, in independent chunks of
 * at least 2 MiB (the output does not depend on the thread count). Result
 * codes as vorl_compress_fast. */
VORL_API int64_t vorl_compress_parallel(const uint8_t* src, size_t src_len, uint8_t* dst, size_t dst_cap);

/* Compresses at a level (0 default, 1 fast, 2 turbo, 3 max, 4 ultra, 5 cold,
 * 6 max_long) into a buffer the library allocates; release it with
 * vorl_free(*out, *out_len). threads == 1 compresses on the calling thread,
 * any other value in parallel; records != 0 asks for the records-aware path.
 * A null src with src_len 0 is the empty input. Returns 0; -1 when out or
 * out_len is null, src is null with src_len > 0, the level is above 6, or
 * records != 0 (the records-aware path is not available in this build; out
 * slots untouched). */
VORL_API int32_t vorl_compress2(const uint8_t* src, size_t src_len, uint32_t level, int records, int threads,
                                uint8_t** out, size_t* out_len);

/* Restores anything the library writes. Returns bytes written; -1 when dst_cap
 * is too small; -2 on any other decode error; -3 when src or dst is null. */
VORL_API int64_t vorl_decompress(const uint8_t* src, size_t src_len, uint8_t* dst, size_t dst_cap);

/* As vorl_decompress, but a plain block stream's units are decoded on several
 * threads. Returns bytes written; -1 when dst_cap is too small; -2 on any
 * other decode error; -3 when src or dst is null. */
VORL_API int64_t vorl_decompress_parallel(const uint8_t* src, size_t src_len, uint8_t* dst, size_t dst_cap);

/* Releases a buffer handed out by the library; a null pointer or a length of
 * 0 does nothing. */
VORL_API void vorl_free(uint8_t* ptr, size_t len);

/* The library's version text, "0.24.0"; static, never released. */
VORL_API const char* vorl_version(void);

/* Recommended output capacity for compressing n bytes with the caller-buffer
 * forms: n + 64 + 1024 * max(1, ceil(n / 262144)). */
VORL_API size_t vorl_max_compressed_len(size_t n);

#ifdef __cplusplus
}
#endif

#endif /* VORL_H */
