/* Compresses each file given at every level the library offers, single-
 * threaded and in its parallel forms, restores it, checks that the bytes are
 * equal, and prints size, ratio and speed. Uses only the public header.
 *
 * Speeds of the single-threaded rows are over the processor time of the
 * process; the parallel rows (named "xN", N the processors the process may
 * use) are restored with vorl_decompress_parallel and timed in wall time,
 * since their processor time adds up every thread's. */
#define _GNU_SOURCE
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "vorl.h"

static double now(clockid_t clock) {
  struct timespec ts;
  clock_gettime(clock, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

/* The worker count of the parallel forms: the processors this process may
 * use. */
static int processors(void) {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return CPU_COUNT(&set);
}

static unsigned char* read_all(const char* path, size_t* len) {
  FILE* f = fopen(path, "rb");
  if (!f) return NULL;
  size_t cap = 1 << 16, n = 0;
  unsigned char* buf = malloc(cap);
  size_t got;
  while (buf && (got = fread(buf + n, 1, cap - n, f)) > 0) {
    n += got;
    if (n == cap) {
      cap *= 2;
      buf = realloc(buf, cap);
    }
  }
  fclose(f);
  *len = n;
  return buf;
}

/* The allocating form, seen through the caller-buffer signature; threads 1
 * runs on the calling thread, any other count in parallel. */
static int64_t via_compress2(uint32_t level, int threads, const uint8_t* src, size_t len, uint8_t* dst, size_t cap) {
  uint8_t* out = NULL;
  size_t out_len = 0;
  if (vorl_compress2(src, len, level, 0, threads, &out, &out_len) != 0) return -2;
  int64_t r = -1;
  if (out_len <= cap) {
    memcpy(dst, out, out_len);
    r = (int64_t)out_len;
  }
  vorl_free(out, out_len);
  return r;
}
/* Levels and forms without a caller-buffer export of their own. */
static int64_t compress_cold(const uint8_t* s, size_t n, uint8_t* d, size_t c) { return via_compress2(5, 1, s, n, d, c); }
static int64_t compress_max_long(const uint8_t* s, size_t n, uint8_t* d, size_t c) {
  return via_compress2(6, 1, s, n, d, c);
}
static int64_t compress_fast_parallel(const uint8_t* s, size_t n, uint8_t* d, size_t c) {
  return via_compress2(1, 0, s, n, d, c);
}
static int64_t compress_turbo_parallel(const uint8_t* s, size_t n, uint8_t* d, size_t c) {
  return via_compress2(2, 0, s, n, d, c);
}

struct level {
  const char* name;
  int64_t (*compress)(const uint8_t*, size_t, uint8_t*, size_t);
  int parallel; /* restored in parallel and timed in wall time */
};

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s FILE...\n", argv[0]);
    return 2;
  }
  const struct level levels[] = {
      {"default", vorl_compress, 0},
      {"fast", vorl_compress_fast, 0},
      {"turbo", vorl_compress_turbo, 0},
      {"max", vorl_compress_max, 0},
      {"max_long", compress_max_long, 0},
      {"ultra", vorl_compress_ultra, 0},
      {"cold", compress_cold, 0},
      {"default", vorl_compress_parallel, 1},
      {"fast", compress_fast_parallel, 1},
      {"turbo", compress_turbo_parallel, 1},
      {"max", vorl_compress_max_parallel, 1},
      {"ultra", vorl_compress_ultra_parallel, 1},
  };
  int failures = 0;
  int nproc = processors();
  printf("libvorl %s\n", vorl_version());
  printf("Speeds: MB (10^6 bytes) of input per second of processor time; rows xN run on N threads and are\n"
         "timed in wall time instead (marked \"wall\"), which counts waiting for a processor: on a busy\n"
         "machine an xN row can read slower than its one-thread row. Parallel forms cut the input into chunks\n"
         "of at least 2 MiB (default, fast, turbo), 8 MiB (max) or 16 MiB (ultra); shorter inputs take one\n"
         "thread.\n");
  printf("%-40s %-11s %12s %12s %8s %10s %10s %s\n", "file", "level", "size", "compressed", "ratio", "comp MB/s",
         "dec MB/s", "clock");
  for (int a = 1; a < argc; ++a) {
    size_t len = 0;
    unsigned char* data = read_all(argv[a], &len);
    if (!data) {
      fprintf(stderr, "cannot read %s\n", argv[a]);
      failures++;
      continue;
    }
    size_t cap = vorl_max_compressed_len(len);
    uint8_t* comp = malloc(cap ? cap : 1);
    uint8_t* back = malloc(len ? len : 1);
    for (size_t l = 0; l < sizeof levels / sizeof levels[0]; ++l) {
      const struct level* lv = &levels[l];
      clockid_t clock = lv->parallel ? CLOCK_MONOTONIC : CLOCK_PROCESS_CPUTIME_ID;
      /* Best of three runs, so that first-touch page faults do not count; a
       * compression of a second or more is run once. */
      double tc = 1e30, td = 1e30;
      int64_t c = -9, d = -9;
      for (int run = 0; run < 3; ++run) {
        double t0 = now(clock);
        c = lv->compress(data, len, comp, cap);
        double t1 = now(clock);
        if (c < 0)
          d = -9;
        else if (lv->parallel)
          d = vorl_decompress_parallel(comp, (size_t)c, back, len ? len : 1);
        else
          d = vorl_decompress(comp, (size_t)c, back, len ? len : 1);
        double t2 = now(clock);
        if (t1 - t0 < tc) tc = t1 - t0;
        if (t2 - t1 < td) td = t2 - t1;
        if (t1 - t0 >= 1.0) break;
      }
      int ok = c >= 0 && d == (int64_t)len && memcmp(back, data, len) == 0;
      if (!ok) failures++;
      double mb = len / 1e6;
      char name[32];
      if (lv->parallel)
        snprintf(name, sizeof name, "%s x%d", lv->name, nproc);
      else
        snprintf(name, sizeof name, "%s", lv->name);
      printf("%-40.40s %-11s %12zu %12lld %8.3f %10.1f %10.1f %s%s\n", argv[a], name, len, (long long)c,
             c > 0 ? (double)len / c : 0.0, mb / (tc + 1e-9), mb / (td + 1e-9), lv->parallel ? "wall" : "cpu",
             ok ? "" : " FAILED");
    }
    free(comp);
    free(back);
    free(data);
  }
  return failures ? 1 : 0;
}
