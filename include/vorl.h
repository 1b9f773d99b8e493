/* libvorl: lossless compression.
 *
 * This header gives each function's contract: what it returns, who owns what
 * and which threads it starts. What a call holds in memory and how long it
 * takes, each level and layer with its measured figures, is in
 * docs/cost-model.md; the stored forms are in FORMAT.md.
 *
 * Buffers. Input buffers are only read, and no pointer to a caller's buffer
 * is kept after a call returns. Caller-buffer forms (src, src_len, dst,
 * dst_cap) return the number of bytes written, or a negative code. Allocating
 * forms return 0 and store a buffer the library allocated in *out and its
 * length in *out_len; the caller owns it and releases it with
 * vorl_free(*out, *out_len). An empty result is length 0 with a non-null
 * pointer that must not be read. On a negative result the slots are left
 * untouched.
 *
 * Failures. Every failure of a call (a bad argument, an input that does not
 * decode, a buffer too small, a store operation that fails) leaves it as its
 * result code, with two exceptions that end the process: running out of
 * memory, and a broken internal invariant (a fault of the library). Either
 * writes one line to standard error, "libvorl: fatal: " and the cause ("out
 * of memory" for the first), and calls abort(): the host gets SIGABRT and no
 * result code. Every compress function ends the process when memory runs
 * out; a restore returns -2 when the buffer for the restored bytes or a
 * worker thread's work cannot get memory, but ends the process when the cold
 * level's model tables or a buffer it hands out cannot. A worker thread that
 * the system will not start is done without: its units run on the threads
 * that started, the calling thread at the least, with the same result, and
 * what a worker's unit throws (out of memory) reaches the calling thread,
 * where the call fails as above. A limit on address space (RLIMIT_AS,
 * ulimit -v) counts each worker's stack and allocator arena, about 220 MiB
 * a processor the call may use (docs/cost-model.md, "Memory of a call"). A
 * host stays clear of both by bounding its inputs to the memory their level
 * needs (docs/cost-model.md, "Memory of a call"), by narrowing the workers
 * (threads == 1, or a smaller affinity mask), or by making the calls it
 * cannot bound in a child process.
 *
 * Threads. Every codec function may be called from several threads at once.
 * A function starts threads only where its comment below says so, and joins
 * them all before it returns, except the writer thread of vorl_store_open,
 * which lives until vorl_store_close. Each parallel step starts at most one
 * thread fewer than the processors the process's affinity mask allows (the
 * calling thread works as well); with a mask of one processor the compress
 * and restore functions start none. "Containers" below are the files max,
 * ultra and cold open: gzip, zip and jar, PNG, PDF, tar, zstd, Parquet, torch
 * and safetensors files. */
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

/* Processors: the library is built for x86-64 processors with AVX2, BMI2,
 * LZCNT and SSE4.2 (Haswell and later). On an older processor no function
 * dies of an illegal instruction: each tests the processor first (once per
 * process) and, instead of running, returns the code of a failed call: the
 * caller-buffer compress and decompress functions -2; vorl_compress2,
 * vorl_compress_with_base and vorl_pack -1; vorl_decompress2,
 * vorl_decompress_with_base and vorl_unpack_object -2;
 * vorl_decompressed_len and vorl_pack_len -1; vorl_store_open NULL, and the
 * other store functions -2 where they report a failed operation (get,
 * delete, flush, rebase), else -1. Output slots are left untouched.
 * vorl_version and vorl_max_compressed_len work on any processor, and
 * vorl_free does nothing there (no buffer can have been handed out). */

/* Compresses at the default level. Returns bytes written; -1 when the result
 * is longer than dst_cap (dst untouched); -2 when src or dst is null. Runs on
 * the calling thread. */
VORL_API int64_t vorl_compress(const uint8_t* src, size_t src_len, uint8_t* dst, size_t dst_cap);

/* Compresses at the fast level (dense tokens). Returns bytes written; -1 when
 * the result is longer than dst_cap (dst untouched); -2 when src or dst is null.
 * Runs on the calling thread. */
VORL_API int64_t vorl_compress_fast(const uint8_t* src, size_t src_len, uint8_t* dst, size_t dst_cap);

/* Compresses at the turbo level (turbo tokens). Result codes as
 * vorl_compress_fast. Runs on the calling thread. */
VORL_API int64_t vorl_compress_turbo(const uint8_t* src, size_t src_len, uint8_t* dst, size_t dst_cap);

/* Compresses at the max level (entropy-coded blocks), after the container
 * preamble. Result codes as vorl_compress_fast. Starts workers to open a
 * container or code a JPEG; other input runs on the calling thread. */
VORL_API int64_t vorl_compress_max(const uint8_t* src, size_t src_len, uint8_t* dst, size_t dst_cap);

/* The max level on several threads, in independent chunks of at least 8 MiB.
 * Result codes as vorl_compress_fast. Starts workers for input longer than
 * 8 MiB and for containers and JPEGs. */
VORL_API int64_t vorl_compress_max_parallel(const uint8_t* src, size_t src_len, uint8_t* dst, size_t dst_cap);

/* Compresses at the ultra level (optimal parse), after the container preamble.
 * Result codes as vorl_compress_fast. Starts workers to open a container or
 * code a JPEG; other input runs on the calling thread. */
VORL_API int64_t vorl_compress_ultra(const uint8_t* src, size_t src_len, uint8_t* dst, size_t dst_cap);

/* The ultra level on several threads, in independent chunks of at least 16 MiB.
 * Result codes as vorl_compress_fast. Starts workers for input longer than
 * 16 MiB and for containers and JPEGs. */
VORL_API int64_t vorl_compress_ultra_parallel(const uint8_t* src, size_t src_len, uint8_t* dst, size_t dst_cap);

/* Compresses at the default level on several threads, in independent chunks of
 * at least 2 MiB (the output does not depend on the thread count). Result
 * codes as vorl_compress_fast. Starts workers for input longer than 2 MiB. */
VORL_API int64_t vorl_compress_parallel(const uint8_t* src, size_t src_len, uint8_t* dst, size_t dst_cap);

/* Compresses src at a level (0 default, 1 fast, 2 turbo, 3 max, 4 ultra,
 * 5 cold, 6 max_long) into a buffer the library allocates; the caller
 * releases it with vorl_free(*out, *out_len). A null src with src_len 0 is
 * the empty input. Returns 0; -1 when out or out_len is null, src is null
 * with src_len > 0, or the level is above 6 (out slots untouched). Once the
 * arguments pass, compressing does not fail.
 * records != 0 first tests for line records and codes them in a column form
 * where that is smaller; its output does not depend on threads.
 * threads == 1 compresses on the calling thread alone, whatever the input.
 * Any other value (it is not a count) starts workers for input longer than
 * one chunk (2 MiB at levels 0 to 2, 8 MiB at 3 and 6, 16 MiB at 4, 32 MiB
 * at 5) and, at levels 3 to 6, for containers and JPEGs; at levels 0 to 4
 * and 6 such input is cut into independent chunks, so its bytes differ from
 * those of threads == 1 (they never depend on the number of processors).
 * For a container that levels 3, 4 and 6 open, the length that counts is
 * that of its opened plain data. Cold's bytes never depend on threads.
 * Max_long matches farther back than max only with threads == 1 and
 * records == 0 (otherwise it writes max's bytes).
 * docs/cost-model.md gives each level's memory and time. */
VORL_API int32_t vorl_compress2(const uint8_t* src, size_t src_len, uint32_t level, int records, int threads,
                                uint8_t** out, size_t* out_len);

/* Restores anything the library writes, except a base envelope (see
 * vorl_decompress_with_base), into dst. Returns bytes written; -1 when
 * dst_cap is too small; -2 on any other decode error; -3 when src or dst is
 * null. After -1 or -2 the contents of dst are unspecified; nothing is
 * written past dst_cap. -1 is decided from the lengths the form records,
 * before any data is decoded: it says the input asks for more room, not that
 * it is valid. With enough room, every restore of one input gives the same
 * bytes or refuses it, and vorl_decompressed_len gave that length.
 * Block streams and records restore on the calling thread; containers and
 * JPEGs that max, ultra or cold opened, and cold output of more than one
 * chunk, start workers where their size pays for them.
 * A block stream has no count and no trailer: one cut at a block boundary,
 * or with whole units dropped or repeated, restores without error to other
 * bytes (README.md, "What a restore notices"), so a host that keeps the
 * original length checks the returned count. */
VORL_API int64_t vorl_decompress(const uint8_t* src, size_t src_len, uint8_t* dst, size_t dst_cap);

/* As vorl_decompress, but a block stream of several units (the parallel
 * forms' output) also restores on workers. Returns bytes written; -1 when
 * dst_cap is too small (decided as vorl_decompress decides it); -2 on any
 * other decode error; -3 when src or dst is null. */
VORL_API int64_t vorl_decompress_parallel(const uint8_t* src, size_t src_len, uint8_t* dst, size_t dst_cap);

/* Restores anything the library writes into a buffer it allocates; release
 * it with vorl_free(*out, *out_len). Starts workers as
 * vorl_decompress_parallel does, and for a records envelope's units. A null
 * src with src_len 0 is the empty input.
 * Returns 0; -1 when out or out_len is null or src is null with src_len > 0;
 * -2 on any decode error (a base envelope needs vorl_decompress_with_base).
 * On a negative result the slots are untouched. */
VORL_API int32_t vorl_decompress2(const uint8_t* src, size_t src_len, uint8_t** out, size_t* out_len);

/* The length that restoring src gives. Returns that length; -1 for a null
 * src with src_len > 0, a malformed input, or a length beyond INT64_MAX; 0
 * for a null src with src_len 0. Runs on the calling thread and starts no
 * thread. It reads headers, tables and recipes, never the data they
 * describe, so its time and memory are a small multiple of src_len, never set
 * by a length the input states.
 * When a restore succeeds, this query gave its length. Any other answer is
 * the form's own claim, which a host checks against its own limit before it
 * allocates: the query decodes within a budget of 4 bytes an input byte plus
 * 256 KiB, and past it answers the length the envelope records. It gives -1
 * wherever every restore refuses the input from what it reads (a unit of a
 * records or base envelope whose headers record another length than its
 * table, a base envelope anywhere but at the top or inside deflate
 * envelopes, nesting past 16 levels); a restore may still refuse, for damage
 * in the data, an input it answers for. docs/cost-model.md, "Queries,
 * budgets and embedded envelopes", gives what it reads and holds. */
VORL_API int64_t vorl_decompressed_len(const uint8_t* src, size_t src_len);

/* Compresses data as a delta against base (a base envelope), into a buffer
 * the library allocates (release it with vorl_free); ultra != 0 codes the
 * delta with the optimal parse, else at max. Returns 0; -1 when base, data,
 * out or out_len is null, whatever the lengths. Starts workers to open
 * containers. A container is delta-coded through its plain data against the
 * base's, each opened as max opens it to compress it; a base whose opening
 * passes max's opening budget (docs/cost-model.md, "Compression") is not
 * opened, and the container is delta-coded through its own bytes. */
VORL_API int32_t vorl_compress_with_base(const uint8_t* base, size_t base_len, const uint8_t* data, size_t data_len,
                                         int ultra, uint8_t** out, size_t* out_len);

/* Restores a delta made by vorl_compress_with_base against the same base,
 * into a buffer the library allocates (release it with vorl_free). Returns 0;
 * -1 when base, src, out or out_len is null, whatever the lengths; -2 when it
 * fails (not a base envelope, another base, damage). May start workers, as
 * vorl_decompress2. A delta of a container opens the base as max opens it
 * to compress it, at that cost in time and memory (docs/cost-model.md,
 * "Records, Parquet, tensors and base deltas"); what needs no opening is
 * checked first, but another base that opens is refused only after its
 * opening. */
VORL_API int32_t vorl_decompress_with_base(const uint8_t* base, size_t base_len, const uint8_t* src, size_t src_len,
                                           uint8_t** out, size_t* out_len);

/* Packs count objects (ptrs[i], lens[i]) into one envelope compressed at
 * level 3 (max), 4 (ultra), 5 (cold) or 6 (max_long), into a buffer the
 * library allocates (release it with vorl_free). Null arrays are accepted
 * only with count 0, a null object pointer only with length 0. Returns 0; -1
 * for a bad argument or level, or a count past 2^32 - 1 (the pack records
 * its count in 32 bits). Starts workers for a long pack (at max, objects of
 * more than 8 MiB in all). */
VORL_API int32_t vorl_pack(const uint8_t* const* ptrs, const size_t* lens, size_t count, uint32_t level,
                           uint8_t** out, size_t* out_len);

/* The number of objects in a pack; -1 for a null src or a malformed pack:
 * one whose length stream holds more or fewer lengths than its count, whose
 * lengths do not add up to what its payload records, whose payload is a
 * base envelope, or that nests deeper than vorl_decompress2 reads (the
 * restores refuse these too). Runs on the calling thread and starts no
 * thread. It keeps vorl_decompressed_len's budget: past it, or when the
 * length stream is a deflate envelope, it answers the count the pack records,
 * the pack's own claim, which a restore may still refuse. */
VORL_API int64_t vorl_pack_len(const uint8_t* src, size_t src_len);

/* Takes object `index` (0-based) out of a pack, into a buffer the library
 * allocates (release it with vorl_free). Returns 0; -1 when src, out or
 * out_len is null; -2 when it fails (no such object, damage). It restores
 * and checks the whole payload, as vorl_decompress2 does, and may start
 * workers as it does. */
VORL_API int32_t vorl_unpack_object(const uint8_t* src, size_t src_len, size_t index, uint8_t** out,
                                    size_t* out_len);

/* Releases a buffer handed out by the library; a null pointer or a length of
 * 0 does nothing. */
VORL_API void vorl_free(uint8_t* ptr, size_t len);

/* The library's version text, "0.24.0"; static, never released. */
VORL_API const char* vorl_version(void);

/* Recommended output capacity for compressing n bytes with the caller-buffer
 * forms: n + 64 + 1024 * max(1, ceil(n / 262144)). */
VORL_API size_t vorl_max_compressed_len(size_t n);

/* ---- Object store ------------------------------------------------------
 *
 * A store keeps named objects under 32-bit ids, small ones packed together
 * and large ones as deltas against similar earlier objects. Its index and
 * fingerprint table live in a local directory; object bytes live in that
 * directory's "objects" folder or in an S3 bucket. A handle must not be used
 * from two threads at once, and one directory is open in one handle at a
 * time. Errors become result codes, their message kept for
 * vorl_store_last_error. Names and the bucket URL are read as UTF-8, each
 * invalid sequence becoming U+FFFD; the directory is used as the bytes given.
 *
 * Reads hold every stored object, pack and chain link to the length its
 * index line records: a file that restores to more, or is longer than its
 * line allows, is refused (-2) before it is decoded past that length, so no
 * content of the directory or bucket ends the process. Decoded objects are
 * cached up to 256 MiB per handle, and only cached: when memory runs out the
 * cache is dropped and the read runs again on the calling thread alone. Each
 * processor a read may use reserves about 220 MiB of address space (its
 * thread's stack and allocator arena; 1.3 GB for 8, 39 MB for one, on a
 * 0.9 MB gzip file; README, "What ends the process"). A store call ends the
 * process ("libvorl: fatal: " and the cause) only with "out of memory" (the
 * cold level's model tables, level 5) or with another message, a broken
 * internal invariant; never on file content. */
typedef struct vorl_store_t vorl_store_t;

/* Opens or creates the store in dir, and starts the handle's writer thread,
 * which writes object bytes in the background until vorl_store_close joins
 * it. With s3_url NULL the objects live in
 * dir/objects; otherwise s3_url ("s3://bucket/prefix") names the bucket, and
 * credentials, region and endpoint come from the usual AWS variables and
 * files. Opening on a bucket sends no request: a missing bucket or bad
 * credentials first show as -2 from vorl_store_flush. Returns NULL when dir
 * is NULL, opening fails (an s3_url of "" is not a URL and fails; a library
 * built without the S3 backend, VORL_S3=OFF, fails every s3_url), or the
 * writer thread cannot be started (nothing is left running then). */
VORL_API vorl_store_t* vorl_store_open(const char* dir, const char* s3_url);

/* Releases the store; NULL is ignored. Objects that wait for a flush are
 * written first, but a failure to write them is not reported and they are
 * lost: call vorl_store_flush first and check its result. */
VORL_API void vorl_store_close(vorl_store_t* store);

/* Stores a copy of len bytes under name. A null data with len 0 is the empty
 * object. A large object is compared with earlier ones on a thread per
 * sampled window (on the calling thread when none starts) and compressed
 * with workers as at its level (a container, a JPEG, or plain data longer
 * than 8 MiB compressed alone, as the put does also to weigh most deltas: a
 * worker that will not start ends the process, see Failures at the top). Objects under 256 KiB wait in memory until a flush
 * (vorl_store_flush, or one that the store starts when 2 MiB wait). Returns
 * the new id; -1 when store or name is NULL, data is NULL with len > 0, or
 * the put fails. */
VORL_API int64_t vorl_store_put(vorl_store_t* store, const char* name, const uint8_t* data, size_t len);

/* Reads object id into a buffer the library allocates; release it with
 * vorl_free(*out, *out_len). A delta object's chain is read on a thread per
 * object in it (on the calling thread when none starts), and restored with
 * workers as vorl_decompress2 (an opened container or JPEG: a worker that
 * will not start ends the process). An empty object gives *out_len 0 and a
 * non-NULL *out that must not be dereferenced. Returns 0; -1 when store, out
 * or out_len is NULL; -2 when the read fails (no such id, deleted, damage). */
VORL_API int32_t vorl_store_get(vorl_store_t* store, uint32_t id, uint8_t** out, size_t* out_len);

/* The id of the newest live object put under name (tabs, line feeds and
 * carriage returns read as spaces); -1 when an argument is NULL or there is
 * none. */
VORL_API int64_t vorl_store_id_of(vorl_store_t* store, const char* name);

/* Marks object id deleted; its bytes go at the next vorl_store_compact.
 * Returns 0; -1 for a NULL store; -2 when it fails. */
VORL_API int32_t vorl_store_delete(vorl_store_t* store, uint32_t id);

/* Writes the objects that wait in memory as one pack (which takes the next
 * id of its own, so the ids of later puts skip it) and waits for every
 * queued write. Returns 0; -1 for a NULL store;
 * -2 when it fails. */
VORL_API int32_t vorl_store_flush(vorl_store_t* store);

/* Stores a delta object again as a self-contained one. Returns 0; -1 for a
 * NULL store; -2 when it fails. */
VORL_API int32_t vorl_store_rebase(vorl_store_t* store, uint32_t id);

/* Removes what no live object needs from the object storage. Returns the
 * bytes freed; -1 for a NULL store or a failure. */
VORL_API int64_t vorl_store_compact(vorl_store_t* store);

/* The number of ids handed out (objects, packs, deleted and lost ids
 * included); -1 for a NULL store. */
VORL_API int64_t vorl_store_count(vorl_store_t* store);

/* Sets the level of later puts, flushes and rebases: 3 (max, the default),
 * 4 (ultra) or 5 (cold). Returns 0; -1 for another level (the level stays)
 * or a NULL store. */
VORL_API int32_t vorl_store_set_level(vorl_store_t* store, int level);

/* Writes the bytes put of the live objects and the bytes they take in the
 * object storage. Returns 0; -1 when an argument is NULL. */
VORL_API int32_t vorl_store_stats(vorl_store_t* store, uint64_t* bytes, uint64_t* stored);

/* Reads every live object back. Returns the number whose bytes do not
 * restore to what their index line records (0 when all are good); -1 for a
 * NULL store; -2 when an object could not be read for want of memory even
 * with the cache dropped (no object is counted failed for that). */
VORL_API int64_t vorl_store_verify(vorl_store_t* store);

/* The message of the last store call on this thread that failed (naming the
 * object it read, e.g. "object 7: store: object length"), "" before any;
 * valid until the next store call on this thread. */
VORL_API const char* vorl_store_last_error(void);

#ifdef __cplusplus
}
#endif

#endif /* VORL_H */
