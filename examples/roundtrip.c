/* Compresses each file given at every level the library offers, restores it,
 * checks that the bytes are equal, and prints size, ratio and speed. Uses only
 * the public header. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "vorl.h"

static double now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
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

/* The allocating form, seen through the caller-buffer signature. */
static int64_t via_compress2(uint32_t level, const uint8_t* src, size_t len, uint8_t* dst, size_t cap) {
  uint8_t* out = NULL;
  size_t out_len = 0;
  if (vorl_compress2(src, len, level, 0, 1, &out, &out_len) != 0) return -2;
  int64_t r = -1;
  if (out_len <= cap) {
    memcpy(dst, out, out_len);
    r = (int64_t)out_len;
  }
  vorl_free(out, out_len);
  return r;
}
static int64_t compress_cold(const uint8_t* s, size_t n, uint8_t* d, size_t c) { return via_compress2(5, s, n, d, c); }
static int64_t compress_max_long(const uint8_t* s, size_t n, uint8_t* d, size_t c) {
  return via_compress2(6, s, n, d, c);
}

struct level {
  const char* name;
  int64_t (*compress)(const uint8_t*, size_t, uint8_t*, size_t);
};

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s FILE...\n", argv[0]);
    return 2;
  }
  const struct level levels[] = {
      {"default", vorl_compress},
      {"fast", vorl_compress_fast},
      {"turbo", vorl_compress_turbo},
      {"parallel", vorl_compress_parallel},
      {"max", vorl_compress_max},
      {"max-par", vorl_compress_max_parallel},
      {"max_long", compress_max_long},
      {"ultra", vorl_compress_ultra},
      {"ultra-par", vorl_compress_ultra_parallel},
      {"cold", compress_cold},
  };
  int failures = 0;
  printf("libvorl %s\n", vorl_version());
  printf("%-40s %-9s %12s %12s %8s %10s %10s\n", "file", "level", "size", "compressed", "ratio", "comp MB/s",
         "dec MB/s");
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
      /* Best of three runs, so that first-touch page faults do not count. */
      double tc = 1e30, td = 1e30;
      int64_t c = -9, d = -9;
      for (int run = 0; run < 3; ++run) {
        double t0 = now();
        c = levels[l].compress(data, len, comp, cap);
        double t1 = now();
        d = c >= 0 ? vorl_decompress(comp, (size_t)c, back, len ? len : 1) : -9;
        double t2 = now();
        if (t1 - t0 < tc) tc = t1 - t0;
        if (t2 - t1 < td) td = t2 - t1;
      }
      int ok = c >= 0 && d == (int64_t)len && memcmp(back, data, len) == 0;
      if (!ok) failures++;
      double mb = len / 1e6;
      printf("%-40.40s %-9s %12zu %12lld %8.3f %10.1f %10.1f %s\n", argv[a], levels[l].name, len, (long long)c,
             c > 0 ? (double)len / c : 0.0, mb / (tc + 1e-9), mb / (td + 1e-9), ok ? "" : "FAILED");
    }
    free(comp);
    free(back);
    free(data);
  }
  return failures ? 1 : 0;
}
