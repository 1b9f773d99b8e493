/* Prints a checksum of what every content-opening level stores for each file
 * given, so that two builds can be compared byte for byte: speed work on the
 * content paths must leave every stored byte as it was.
 *
 *   stored_sums [-l LEVELS] FILE...
 *
 * LEVELS is a comma-separated list of vorl_compress2 levels (default 3,4,6:
 * max, ultra, max_long; add 5 for cold). Each level runs with threads 1 and
 * threads 0. One line per file, level and thread argument:
 *   <fnv-1a 64 of the output> <output length> <level> t<threads> <path>
 * Each output is also restored and compared; a mismatch prints "RESTORE-FAIL"
 * in place of the checksum and the exit status is 1.
 *
 * Built against the library under test alone (scripts/stored-sums.sh), so the
 * same source measures an older build and a newer one. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vorl.h>

static uint64_t fnv1a(const uint8_t* p, size_t n) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (size_t i = 0; i < n; i++) {
    h ^= p[i];
    h *= 0x100000001b3ull;
  }
  return h;
}

static uint8_t* read_file(const char* path, size_t* len) {
  FILE* f = fopen(path, "rb");
  if (!f) return NULL;
  size_t cap = 1 << 16, n = 0;
  uint8_t* buf = malloc(cap);
  for (;;) {
    if (n == cap) {
      cap *= 2;
      buf = realloc(buf, cap);
    }
    size_t got = fread(buf + n, 1, cap - n, f);
    if (got == 0) break;
    n += got;
  }
  fclose(f);
  *len = n;
  return buf;
}

int main(int argc, char** argv) {
  const char* levels = "3,4,6";
  int first = 1;
  if (argc > 2 && strcmp(argv[1], "-l") == 0) {
    levels = argv[2];
    first = 3;
  }
  if (first >= argc) {
    fprintf(stderr, "usage: stored_sums [-l LEVELS] FILE...\n");
    return 2;
  }
  int status = 0;
  for (int a = first; a < argc; a++) {
    size_t len = 0;
    uint8_t* data = read_file(argv[a], &len);
    if (!data) {
      fprintf(stderr, "cannot read %s\n", argv[a]);
      status = 1;
      continue;
    }
    for (const char* l = levels; *l;) {
      unsigned level = (unsigned)strtoul(l, (char**)&l, 10);
      if (*l == ',') l++;
      for (int threads = 1; threads >= 0; threads--) {
        uint8_t* out = NULL;
        size_t out_len = 0;
        if (vorl_compress2(data, len, level, 0, threads, &out, &out_len) != 0) {
          printf("COMPRESS-FAIL 0 %u t%d %s\n", level, threads, argv[a]);
          status = 1;
          continue;
        }
        uint8_t* back = NULL;
        size_t back_len = 0;
        int ok = vorl_decompress2(out, out_len, &back, &back_len) == 0 && back_len == len &&
                 (len == 0 || memcmp(back, data, len) == 0);
        if (ok) {
          printf("%016llx %zu %u t%d %s\n", (unsigned long long)fnv1a(out, out_len), out_len, level, threads,
                 argv[a]);
        } else {
          printf("RESTORE-FAIL %zu %u t%d %s\n", out_len, level, threads, argv[a]);
          status = 1;
        }
        vorl_free(back, back_len);
        vorl_free(out, out_len);
      }
    }
    fflush(stdout);
    free(data);
  }
  return status;
}
