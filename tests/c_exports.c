/* Calls every export of vorl.h from C. Built for the baseline x86-64, as a
 * host program would be, so that it runs on processors older than the
 * library's own.
 *
 *   c_exports works DIR [s3|no-s3]   every call succeeds (a store in DIR);
 *                                    a bucket opens (s3) or gives NULL (no-s3)
 *   c_exports refused DIR            on a processor the library does not
 *                                    support: every call returns its refusal
 *                                    code, leaves its output slots alone and
 *                                    creates nothing in DIR
 *
 * Prints each failed check and exits 1 if there was one. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "vorl.h"

/* Raised by CHECK and read at the end of main, which turns it into the exit code. */
static int failures = 0;

/* Reports and counts a failure but does not return, so the checks after it still run. Code that
   cannot go on after a failed check needs its own test, as the compressor loop in works has. The
   do/while makes the macro a single statement that takes a semicolon. */
#define CHECK(cond)                                                  \
  do {                                                               \
    if (!(cond)) {                                                   \
      fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #cond); \
      failures++;                                                    \
    }                                                                \
  } while (0)

/* The signature shared by the compressors that write into a buffer of the caller: input, its
   length, output, its capacity. The result is the compressed size, or a negative code. */
typedef int64_t (*caller_buffer_fn)(const uint8_t*, size_t, uint8_t*, size_t);

/* Both modes loop over this table, so an entry added here is tested for success and for refusal
   alike. */
static const struct {
  const char* name;
  caller_buffer_fn fn;
} COMPRESSORS[] = {
    {"vorl_compress", vorl_compress},
    {"vorl_compress_fast", vorl_compress_fast},
    {"vorl_compress_turbo", vorl_compress_turbo},
    {"vorl_compress_max", vorl_compress_max},
    {"vorl_compress_max_parallel", vorl_compress_max_parallel},
    {"vorl_compress_ultra", vorl_compress_ultra},
    {"vorl_compress_ultra_parallel", vorl_compress_ultra_parallel},
    {"vorl_compress_parallel", vorl_compress_parallel},
};
#define COMPRESSOR_COUNT (sizeof COMPRESSORS / sizeof COMPRESSORS[0])

/* Text with repeats, different for each seed. */
static size_t sample(uint8_t* buf, size_t cap, unsigned seed) {
  size_t n = 0;
  unsigned i = 0;
  /* A line takes at most 48 bytes even with ten-digit numbers, so with 64 bytes kept free snprintf
     never truncates and its return value is the number of bytes written. A capacity of 64 or less
     gives an empty sample. */
  while (n + 64 < cap) {
    /* With seed 1 the first two values are 1 and 920 (7919 + 1 modulo 1000): the wording repeats
       while the numbers vary. */
    n += (size_t)snprintf((char*)buf + n, cap - n, "line %u of sample %u: value=%u\n", i, seed, (i * 7919u + seed) % 1000u);
    i++;
  }
  return n;
}

static int exists(const char* path) {
  struct stat st;
  return stat(path, &st) == 0;
}

static void works(const char* dir, int s3) {
  static uint8_t in[20000], comp[40000], back[20000];
  const size_t len = sample(in, sizeof in, 1);
  /* Makes sure that lack of room cannot be the reason when a compressor below fails. */
  CHECK(vorl_max_compressed_len(len) <= sizeof comp);
  size_t k;
  for (k = 0; k < COMPRESSOR_COUNT; ++k) {
    int64_t n = COMPRESSORS[k].fn(in, len, comp, sizeof comp);
    /* CHECK prints only its condition, which is the same for the whole table, so the name and the
       code are printed here. */
    if (n <= 0) fprintf(stderr, "%s gave %lld\n", COMPRESSORS[k].name, (long long)n);
    CHECK(n > 0);
    /* A negative n cast to size_t would become a huge length for the decoders. */
    if (n <= 0) continue;
    /* Either decoder must restore the output of every compressor, serial or parallel. The contents
       are compared only once the length is right. */
    CHECK(vorl_decompress(comp, (size_t)n, back, sizeof back) == (int64_t)len && memcmp(back, in, len) == 0);
    CHECK(vorl_decompress_parallel(comp, (size_t)n, back, sizeof back) == (int64_t)len && memcmp(back, in, len) == 0);
    CHECK(vorl_decompressed_len(comp, (size_t)n) == (int64_t)len);
  }

  uint32_t level;
  for (level = 0; level <= 6; ++level) {
    uint8_t* out = NULL;
    size_t out_len = 0;
    CHECK(vorl_compress2(in, len, level, 0, 1, &out, &out_len) == 0);
    uint8_t* plain = NULL;
    size_t plain_len = 0;
    CHECK(vorl_decompress2(out, out_len, &plain, &plain_len) == 0);
    CHECK(plain_len == len && memcmp(plain, in, len) == 0);
    /* Both buffers were allocated by the library and are released with the lengths it reported. */
    vorl_free(plain, plain_len);
    vorl_free(out, out_len);
  }

  {
    static uint8_t edited[20000];
    memcpy(edited, in, len);
    /* Overwrites seven bytes in the middle without a terminator, so the edited copy keeps the
       length of its base. */
    memcpy(edited + len / 2, "an edit", 7);
    uint8_t* delta = NULL;
    size_t delta_len = 0;
    CHECK(vorl_compress_with_base(in, len, edited, len, 0, &delta, &delta_len) == 0);
    uint8_t* out = NULL;
    size_t out_len = 0;
    CHECK(vorl_decompress_with_base(in, len, delta, delta_len, &out, &out_len) == 0);
    /* Compared with the edited copy, not the base: a decoder that merely gave back the base would
       fail. */
    CHECK(out_len == len && memcmp(out, edited, len) == 0);
    vorl_free(out, out_len);
    vorl_free(delta, delta_len);
  }

  {
    /* Two adjacent slices of the sample with different lengths, so unpacking index 1 shows that
       indices start at 0 and that the second object comes back whole. */
    const uint8_t* ptrs[2] = {in, in + 100};
    size_t lens[2] = {100, 300};
    uint8_t* pack = NULL;
    size_t pack_len = 0;
    CHECK(vorl_pack(ptrs, lens, 2, 3, &pack, &pack_len) == 0);
    CHECK(vorl_pack_len(pack, pack_len) == 2);
    uint8_t* obj = NULL;
    size_t obj_len = 0;
    CHECK(vorl_unpack_object(pack, pack_len, 1, &obj, &obj_len) == 0);
    CHECK(obj_len == 300 && memcmp(obj, in + 100, 300) == 0);
    vorl_free(obj, obj_len);
    vorl_free(pack, pack_len);
  }

  vorl_store_t* s = vorl_store_open(dir, NULL);
  CHECK(s != NULL);
  if (s) {
    /* The id is kept in 64 bits so that a negative failure code stays apart from an id; the calls
       below take it as uint32_t. */
    int64_t id = vorl_store_put(s, "sample", in, len);
    CHECK(id >= 0);
    /* Ids are expected to be handed out in sequence, and the delete below relies on it to name
       this object. */
    CHECK(vorl_store_put(s, "other", in, 1000) == id + 1);
    CHECK(vorl_store_set_level(s, 4) == 0);
    CHECK(vorl_store_flush(s) == 0);
    CHECK(vorl_store_id_of(s, "sample") == id);
    uint8_t* out = NULL;
    size_t out_len = 0;
    CHECK(vorl_store_get(s, (uint32_t)id, &out, &out_len) == 0);
    CHECK(out_len == len && memcmp(out, in, len) == 0);
    vorl_free(out, out_len);
    /* Fits in uint32_t but is far beyond the ids given out here. The error text checked next must
       name this id. */
    CHECK(vorl_store_get(s, 4000000000u, &out, &out_len) == -2);
    CHECK(strcmp(vorl_store_last_error(), "object 4000000000: store: no such object") == 0);
    CHECK(vorl_store_count(s) >= 2);
    CHECK(vorl_store_verify(s) == 0);
    /* A packed object is self-contained: rebasing it changes nothing. */
    int32_t rebased = vorl_store_rebase(s, (uint32_t)id);
    CHECK(rebased == 0 || rebased == -2);
    CHECK(vorl_store_delete(s, (uint32_t)(id + 1)) == 0);
    CHECK(vorl_store_compact(s) >= 0);
    uint64_t bytes = 0, stored = 0;
    /* With "other" deleted, only the sample's bytes may be counted. This holds only if DIR had no
       objects in it before the run. */
    CHECK(vorl_store_stats(s, &bytes, &stored) == 0 && bytes == len);
    vorl_store_close(s);
  }

  /* Opening on a bucket sends no request: it gives a handle when the build
   * has the S3 backend, NULL when it has not. */
  char bucket_dir[4096];
  /* The bucket's index gets a directory of its own, apart from the store opened in DIR above. */
  snprintf(bucket_dir, sizeof bucket_dir, "%s/bucket-index", dir);
  vorl_store_t* b = vorl_store_open(bucket_dir, "s3://vorl-test/prefix");
  if (s3) {
    CHECK(b != NULL);
  } else {
    CHECK(b == NULL);
  }
  /* Without S3 this passes NULL, which close has to accept. */
  vorl_store_close(b);
}

static void refused(const char* dir) {
  static uint8_t in[4096], comp[8192];
  /* A marker address that is only compared, never written through or freed. */
  uint8_t* const untouched = (uint8_t*)"untouched";
  const size_t len = sample(in, sizeof in, 2);

  /* The utilities work on any processor. */
  CHECK(vorl_version() != NULL && vorl_version()[0] != 0);
  /* These three sizes fit length + 64 + 1024 for each started 262144 bytes, counting at least one.
     So 0 gives 1088, and going from 262144 to 262145 adds 1 + 1024. */
  CHECK(vorl_max_compressed_len(0) == 1088);
  CHECK(vorl_max_compressed_len(262144) == 263232);
  CHECK(vorl_max_compressed_len(262145) == 264257);
  vorl_free(NULL, 5);

  size_t k;
  for (k = 0; k < COMPRESSOR_COUNT; ++k) {
    /* Refilled before each call, so a compressor that starts writing before it refuses shows in
       the first byte. */
    memset(comp, 0xAA, sizeof comp);
    int64_t n = COMPRESSORS[k].fn(in, len, comp, sizeof comp);
    if (n != -2) fprintf(stderr, "%s gave %lld\n", COMPRESSORS[k].name, (long long)n);
    CHECK(n == -2);
    CHECK(comp[0] == 0xAA);
  }
  CHECK(vorl_decompress(in, len, comp, sizeof comp) == -2);
  CHECK(vorl_decompress_parallel(in, len, comp, sizeof comp) == -2);
  CHECK(vorl_decompressed_len(in, len) == -1);

  /* One pair of slots goes through all the calls up to the check below, so a write by any of them
     is noticed there. The refusal code is -1 for some functions and -2 for others, hence the
     literal values. */
  uint8_t* out = untouched;
  size_t out_len = 12345;
  CHECK(vorl_compress2(in, len, 0, 0, 1, &out, &out_len) == -1);
  CHECK(vorl_decompress2(in, len, &out, &out_len) == -2);
  CHECK(vorl_compress_with_base(in, len, in, len, 0, &out, &out_len) == -1);
  CHECK(vorl_decompress_with_base(in, len, in, len, &out, &out_len) == -2);
  {
    const uint8_t* ptrs[1] = {in};
    size_t lens[1] = {len};
    CHECK(vorl_pack(ptrs, lens, 1, 3, &out, &out_len) == -1);
  }
  CHECK(vorl_pack_len(in, len) == -1);
  CHECK(vorl_unpack_object(in, len, 0, &out, &out_len) == -2);
  CHECK(out == untouched && out_len == 12345);

  CHECK(vorl_store_open(dir, NULL) == NULL);
  CHECK(vorl_store_open(dir, "s3://vorl-test/prefix") == NULL);
  char objects[4096];
  snprintf(objects, sizeof objects, "%s/objects", dir);
  /* A refused open must not leave the store's directory behind, so DIR has to be without one at
     the start. */
  CHECK(!exists(objects));
  /* No store can be opened in this mode, so the store functions are called with NULL and must
     return their codes without using the handle. */
  vorl_store_close(NULL);
  CHECK(vorl_store_put(NULL, "name", in, len) == -1);
  CHECK(vorl_store_get(NULL, 0, &out, &out_len) == -2);
  CHECK(vorl_store_id_of(NULL, "name") == -1);
  CHECK(vorl_store_delete(NULL, 0) == -2);
  CHECK(vorl_store_flush(NULL) == -2);
  CHECK(vorl_store_rebase(NULL, 0) == -2);
  CHECK(vorl_store_compact(NULL) == -1);
  CHECK(vorl_store_count(NULL) == -1);
  CHECK(vorl_store_set_level(NULL, 3) == -1);
  {
    uint64_t bytes = 7, stored = 7;
    CHECK(vorl_store_stats(NULL, &bytes, &stored) == -1 && bytes == 7 && stored == 7);
  }
  CHECK(vorl_store_verify(NULL) == -1);
  /* Checked again because vorl_store_get was handed the slots after the first check. */
  CHECK(out == untouched && out_len == 12345);
}

int main(int argc, char** argv) {
  if (argc >= 3 && strcmp(argv[1], "works") == 0) {
    /* Any fourth argument other than "no-s3", or none at all, expects the S3 backend to be
       present. */
    works(argv[2], !(argc >= 4 && strcmp(argv[3], "no-s3") == 0));
  } else if (argc == 3 && strcmp(argv[1], "refused") == 0) {
    refused(argv[2]);
  } else {
    fprintf(stderr, "usage: %s works DIR [s3|no-s3] | refused DIR\n", argv[0]);
    /* Wrong usage exits with 2, which keeps it apart from the 1 of failed checks. */
    return 2;
  }
  if (failures) {
    fprintf(stderr, "%d checks failed\n", failures);
    return 1;
  }
  printf("%s: every export as expected\n", argv[1]);
  return 0;
}
