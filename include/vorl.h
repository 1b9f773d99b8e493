/* libvorl: lossless compression.
 *
 * Caller-buffer forms return the number of bytes written, or a negative code.
 * Buffers handed out by allocating forms are released with vorl_free (pointer,
 * length).
 *
 * Failures. Every failure of a call (a bad argument, an input that does not
 * decode, a buffer too small, a store operation that fails) leaves it as its
 * result code, with two exceptions that end the process: running out of
 * memory, and a broken internal invariant (a fault of the library). Either
 * writes one line to standard error, "libvorl: fatal: " and the cause ("out
 * of memory" for the first), and calls abort(): the host gets SIGABRT and no
 * result code. Every compress function ends the process when memory runs out;
 * a restore returns -2 when the buffer for the restored bytes or a worker
 * thread's work cannot get memory, but ends the process when the cold
 * level's model tables or a buffer it hands out cannot. A host stays clear of it
 * by giving each call the memory listed below for the level and the input
 * lengths it accepts (bounding its inputs to what it can give), by narrowing
 * the workers (threads == 1, or a smaller affinity mask), or by making calls
 * it cannot bound in a child process. A limit on address space (RLIMIT_AS,
 * ulimit -v) counts more than is resident: mapped tables before they are
 * touched, and each worker's stack and allocator arena, so it grows with the
 * workers that ran at once (max on a 381 KB zip file of 1 MiB of plain data
 * with 8 processors: 532 to 785 MiB of address space over ten runs, 18 to
 * 19 MiB resident; 30 MiB of address space with threads == 1). A worker
 * thread that the system will not start is done without: its units run on
 * the threads that started, the calling thread at the least, with the same
 * result; and what a worker's unit throws (out of memory) reaches the
 * calling thread, where the call fails as above.
 *
 * Memory. Peak resident memory of a process that makes one call, measured
 * with 8 processors (scripts/measure-memory.sh), its own input and output
 * buffers and the loaded library (about 9 MiB) included; one thread / all:
 *   0 default, 1 fast, 2 turbo: 12 MiB up to 1 MiB of input; 62-71 MiB to
 *     compress 32 MiB of text and 51-53 MiB to restore it (input, output and
 *     about 15 MiB).
 *   3 max, 6 max_long: text as default (56-61 MiB at 32 MiB); an opened
 *     container about three times its plain data (a zip file of 32 MiB of
 *     plain data: 108 / 142 MiB to compress, 92 / 99 MiB to restore).
 *   Containers, compressing (3, 4, 5, 6, and the store's puts): the opening
 *     decodes at most 2 bytes an input byte plus a floor, 128 MiB at max and
 *     max_long, 32 MiB at ultra, 8 MiB at cold (and never more than 200
 *     times the input or 16 GiB), whatever the container hides, nested
 *     levels and members opened side by side counted together; a container
 *     whose plain data passes that is compressed as it stands. A deflate
 *     stream counts what its parse holds: its plain data and 512 bytes a
 *     block (k), and, as its tokens are held only while it opens,
 *     max(k, (k + 12 bytes a token) / 2 - 8 MiB); a stream of literals only
 *     counts about 6.5 bytes a plain byte. A Parquet dictionary-index page
 *     counts its model's body too (1 to 4 bytes an index), told before any
 *     index is decoded. Peak
 *     memory stays within the level's figure here + 4 x the input + 512 MiB.
 *     Measured at max, one thread / all: a 12 KB zip of 16 zips of 16 zips
 *     of 256 MiB of zeros 306 / 306 MiB; a 42 MB gzip of 40 GiB of zeros
 *     348 / 353 MiB (under a 1.5 GiB address-space limit); a 24 MB gzip of
 *     4,000,000 one-byte stored blocks 144 / 155 MiB; a 14.6 MB zip of 16 x
 *     200 MiB of zeros 321 / 590 MiB; a 21 MB gzip of 168 MB of literals
 *     only 195 / 198 MiB, and a 2.6 MB one of a single block of 22 MB of
 *     literals, within its budget, 381 / 383 MiB; a 224 KB Parquet file of
 *     4,000 index pages of 2^26 indices each 67 / 68 MiB in 0.5 / 0.6 s.
 *     Processor time of a container, all
 *     threads counted: at max and max_long at most about 2 us an input byte
 *     plus 10 s; at ultra 3 us plus 10 s; at cold 4 us plus 10 s (measured:
 *     that zip bomb 5 s at max, 1 s at ultra, 0.2 s at cold; a 242 KB gzip
 *     of 250 MB of zeros 0.5 s at cold; the 42 MB gzip 11 s at max, 6 s at
 *     ultra, 56 s at cold; the 14.6 MB zip 6 / 17 s at max). See
 *     docs/cost-model.md, "Compression".
 *   4 ultra: 136 / 220 MiB to compress 32 MiB of text, 185 / 342 MiB for that
 *     zip file; restoring takes what max takes.
 *   5 cold: a model per chunk of up to 32 MiB in flight, of 176 bytes per
 *     byte of the power of two above the chunk's length (352 MiB from 1 MiB
 *     up): 36 MiB at 64 KiB, 380 MiB to compress and 404 MiB to restore 1 MiB,
 *     440 MiB at 32 MiB of text, 490 / 520 MiB to compress that zip file;
 *     with threads != 1 (and in every restore) as many
 *     chunks at once as min(processors, physical memory / 800 MiB).
 *   A JPEG at max, ultra or cold (alone or in a container): compressing
 *     holds its coefficients whole, 128 bytes a block (a photograph some ten
 *     times its length), twice with threads != 1, and codes a picture whose
 *     blocks would take more than its length and 160 MiB as plain data
 *     instead: 125 / 215 MiB for a 6.5 MB photograph of 24 megapixels, 163 /
 *     316 MiB for a flat 8192 x 8192 picture of 256 KiB, 15 MiB for a flat
 *     32768 x 32768 one of 4 MiB. Restoring holds them whole up to 48 MiB and
 *     six times the stored form's length, else a few block rows of each
 *     component and 10 to 40 MiB of model state: 124 MiB for that
 *     photograph, 17 MiB for the flat 8192 x 8192 picture, 26 MiB for the
 *     19 KB form of the 32768 x 32768 one that earlier versions wrote.
 *     docs/cost-model.md gives what each step holds and does.
 *   Restores: within the level's working memory above + 3 x the larger of
 *     the output and the room + 8 x the input + 64 MiB. A container's
 *     re-created streams (deflate, zstd, snappy, Parquet page models) may
 *     add the plain data they are made from, which a restore holds once, at
 *     its exact length, while it makes them; that plain data is refused,
 *     before any of it is decoded, past what a writer decodes for a
 *     container of the output's length L: 2 x (L + min(16 GiB, max(256 MiB,
 *     200 x L))) (page model bodies counted in), no one stream of it past
 *     min(8 GiB, max(256 MiB, 200 x L)), and 8 GiB in all. A host works the
 *     bound out from the length query's answer. Work grows with the input,
 *     the output and that plain data.
 *     Besides, in these layers: a deflate stream being made by the engine
 *     (not by the zlib model) a copy of its own plain data and one block's
 *     tokens, and by the zlib model one group's tokens a worker (at most
 *     1 MiB of plain data and a block, 6 bytes a token); a records envelope,
 *     per unit restored at once (one a worker), the unit's record image,
 *     which the reader refuses past 32 bytes a byte of the unit's length L
 *     plus 4 KiB plus min(4 x L^2, 1 MiB) and past 128 MiB before it decodes
 *     it, its text and the column tables of a band of 65,536 lines; a
 *     Parquet page model its body and the page it rebuilds; a delta of a
 *     container against a base (vorl_decompress_with_base) the base's form
 *     (see that function). Work grows with the input, the output and those
 *     images and bodies. docs/cost-model.md gives each layer's figures and
 *     the crafted case that tests them.
 *
 * Threads. A function starts threads only where its comment below says so,
 * and joins them all before it returns, except the writer thread of
 * vorl_store_open, which lives until vorl_store_close. Each parallel step
 * starts at most one thread fewer than the processors the process's affinity
 * mask allows (the calling thread works as well), and a call may run several
 * steps one after another; with a mask of one processor the compress and
 * restore functions start none. "Containers" below are the files max, ultra
 * and cold open: gzip, zip and jar, PNG, PDF, tar, zstd, Parquet, torch and
 * safetensors files. */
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

/* Compresses at a level (0 default, 1 fast, 2 turbo, 3 max, 4 ultra, 5 cold,
 * 6 max_long) into a buffer the library allocates; release it with
 * vorl_free(*out, *out_len). threads == 1 compresses on the calling thread
 * alone, whatever the input; any other value (it is not a count) starts
 * workers for input longer than one chunk (2 MiB at levels 0 to 2, 8 MiB at
 * 3 and 6, 16 MiB at 4, 32 MiB at 5) and, at levels 3 to 6, for containers
 * and JPEGs. At levels 0 to 4 and 6 such input is cut into independent
 * chunks, so its bytes differ from those of threads == 1. For a container
 * that levels 3, 4 and 6 open, the length that counts is that of its opened
 * plain data, which holds, behind the inflated bytes, the container's own
 * bytes kept verbatim and the re-creators' records: so the switch comes
 * below 8 MiB of inflated bytes at max (two gzip -1 files of text: from
 * 8,367,688 and from 8,346,161 bytes of text, where the kept bytes, 20,921
 * and 42,448, take the plain data past 8 MiB). At max_long each chunk is
 * coded as max codes it, so with threads != 1 max_long writes max's bytes
 * and finds no match farther back than its chunk: long-distance matching
 * needs threads == 1 and records == 0. Its scan for long matches also gives
 * up at min(length / 2, 16 MiB) unless matches 1 MiB or more back cover
 * 1/32 of what it has read (and at min(length / 2, 4 MiB) unless long
 * matches cover 1/64), so it gains on input whose distant repeats begin
 * before its middle, not on a text that merely repeats once (README.md,
 * "Max_long: which inputs gain"). Cold cuts every input into chunks of
 * 32 MiB, with threads == 1 too, and codes them on workers only when
 * threads != 1: its bytes never depend on threads. records != 0 asks for
 * the records-aware path, whose output does not depend on threads (at
 * max_long, an input that stays out of the column form gets max's bytes as
 * above).
 * A null src with src_len 0 is the empty input. Returns 0; -1 when out or
 * out_len is null, src is null with src_len > 0, or the level is above 6
 * (out slots untouched). */
VORL_API int32_t vorl_compress2(const uint8_t* src, size_t src_len, uint32_t level, int records, int threads,
                                uint8_t** out, size_t* out_len);

/* Restores anything the library writes. Returns bytes written; -1 when dst_cap
 * is too small; -2 on any other decode error; -3 when src or dst is null.
 * -1 is decided from what the form records (an envelope's restored length,
 * a table's or a pack's lengths, the block headers' raw lengths) before any
 * data is decoded: it says the input asks for more room, not that it is
 * valid. Nothing is decoded beyond dst_cap, and no buffer of the recorded
 * length is set aside. With enough room, every restore of one input gives
 * the same bytes or refuses it, and vorl_decompressed_len gave that length.
 * Block streams and records restore on the calling thread. Containers and
 * JPEGs that max, ultra or cold opened, and cold output of more than one
 * chunk, start workers where their size pays for them: a container about
 * one per 32 KiB of plain data, so a small one restores on the calling
 * thread alone; a JPEG one per coded chunk after the first.
 * A block stream has no count and no trailer, so one cut at a block boundary
 * restores without error to a prefix, and one with whole units dropped or
 * repeated (the parallel forms write a unit per chunk) restores without
 * error to other bytes: a host that keeps the original length checks the
 * returned count. A block dropped or repeated inside a unit moves what the
 * blocks after it copy from, and the first that copies across the change
 * fails its checksum (-2); where none does (raw blocks, which random data
 * makes), that stream too restores without error to other bytes.
 * A deflate or JPEG envelope that records more than dst_cap gives -1 before
 * anything is decoded. A deflate envelope's recipe is walked as it is
 * decoded, in an 8 MiB window (FORMAT.md, deflate envelopes): its restore
 * holds the output, the container's plain data and that window, and takes
 * time in proportion to its output and its recipe, which is at most 64 bytes
 * a restored byte plus 1 MiB. */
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

/* The length that decompressing src gives, from the recorded lengths where
 * the form records them; -1 for a null src with src_len > 0, a malformed
 * input, or a length beyond INT64_MAX. A null src with length 0 gives 0.
 * It reads headers, a pack's length stream and a deflate envelope's recipe,
 * never the data they describe, and decodes a recipe only as far as it is
 * valid: its time and memory are a small multiple of reading those, never
 * set by a length the input states. It gives -1 wherever every restore
 * refuses the input from those alone (a unit of a records or base envelope
 * whose headers record another length than its table, a base envelope
 * anywhere but at the top or inside deflate envelopes, nesting past 16
 * levels), and reads a form as every restore reads it. Runs on the calling
 * thread and starts no thread. A deflate envelope's recipe is decoded and
 * walked (its nested levels, the plain data it asks for, the fewest bytes it
 * makes) within a budget of 4 decoded bytes an input byte plus 256 KiB,
 * shared by everything the query decodes. The recipes of envelopes embedded
 * between the blocks of a block stream (written by early versions) are
 * decoded within one more budget of that size for the whole call, in the
 * query and in every restore alike, however many units carry them: past it,
 * the query gives -1 and every restore fails. When a restore succeeds, the
 * query gave its length; a length it gives is
 * otherwise the form's own claim (past the budget, the length the envelope
 * records), which a host checks against its own limit before it allocates. */
VORL_API int64_t vorl_decompressed_len(const uint8_t* src, size_t src_len);

/* Compresses data as a delta against base (a base envelope); ultra != 0
 * codes the delta with the optimal parse. Returns 0; -1 when base, data, out
 * or out_len is null, whatever the lengths. Starts workers to open
 * containers. A container is delta-coded through its plain data against the
 * base's, each opened as max opens it to compress it, within the budget of
 * compressing it (above, "Containers, compressing", for each of the two
 * lengths); a base whose opening passes its budget is not opened, and the
 * container is delta-coded through its own bytes, a base envelope whose
 * restore opens nothing. */
VORL_API int32_t vorl_compress_with_base(const uint8_t* base, size_t base_len, const uint8_t* data, size_t data_len,
                                         int ultra, uint8_t** out, size_t* out_len);

/* Restores a delta made by vorl_compress_with_base against the same base.
 * Returns 0; -1 when base, src, out or out_len is null, whatever the
 * lengths; -2 when it fails (not a base envelope, another base, damage).
 * May start workers, as vorl_decompress2. A delta of a container is
 * restored against the base's form, the base opened as max opens it to
 * compress it (at that cost in time and memory, and within what earlier
 * writers opened: at most min(16 GiB, max(256 MiB, 200 x base_len))
 * decoded, which a host works out from base_len; deltas written now open
 * at most what compressing the base decodes); what needs no form is
 * checked first (the recipe, the lengths and block headers of the stream
 * inside, and the identity of a base that is no container), but the
 * identity of a base that opens is its form's, so another base that opens
 * is refused only after its opening, at that same cost. */
VORL_API int32_t vorl_decompress_with_base(const uint8_t* base, size_t base_len, const uint8_t* src, size_t src_len,
                                           uint8_t** out, size_t* out_len);

/* Packs count objects (ptrs[i], lens[i]) into one envelope compressed at
 * level 3 (max), 4 (ultra), 5 (cold) or 6 (max_long). Null arrays are
 * accepted only with count 0, a null object pointer only with length 0.
 * Returns 0; -1 for a bad argument or level, or a count past 2^32 - 1 (the
 * pack records its count in 32 bits). Starts workers for a long pack
 * (at max, objects of more than 8 MiB in all). */
VORL_API int32_t vorl_pack(const uint8_t* const* ptrs, const size_t* lens, size_t count, uint32_t level,
                           uint8_t** out, size_t* out_len);

/* The number of objects in a pack; -1 for a null src or a malformed pack:
 * one whose length stream holds more or fewer lengths than its count, whose
 * lengths do not add up to what its payload records, whose payload is a
 * base envelope, or that nests deeper than vorl_decompress2 reads (the
 * restores refuse these too). Runs on the calling thread, starts no thread
 * and keeps vorl_decompressed_len's budget (4 decoded bytes an input byte,
 * plus 256 KiB): it walks the lengths as they are decoded only that far.
 * Past the budget, or when the length stream is a deflate envelope (which
 * the writer makes only of lengths whose own bytes open as a container), it
 * checks what it has read and answers the count the pack records (and
 * vorl_decompressed_len the length the payload records): the pack's own
 * claim, which a restore may still refuse. */
VORL_API int64_t vorl_pack_len(const uint8_t* src, size_t src_len);

/* Takes object `index` (0-based) out of a pack. Returns 0; -1 when src, out
 * or out_len is null; -2 when it fails (no such object, damage). It restores
 * and checks the whole payload, as vorl_decompress2 does, and hands the
 * object out from the restored bytes, cut in place. Like every restore of a
 * pack it walks all the objects' lengths, decoded in a window of at most
 * 17 MiB: about 4 ns an object, and 0.5 ns in a run of equal lengths (2^28
 * empty objects, a 27 KB pack: about 0.1 s). May start workers, as
 * vorl_decompress2. */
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
