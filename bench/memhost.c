/* One library call per process, for measuring what a call costs the process
 * that makes it: peak resident memory (the process's maximum resident set,
 * every thread included, as getrusage reports it) and wall time. Uses only
 * the public header. scripts/measure-memory.sh builds and runs it.
 *
 *   memhost compress2 LEVEL RECORDS THREADS IN OUT   vorl_compress2
 *   memhost FUNCTION IN OUT                          one caller-buffer or allocating function:
 *     compress compress_fast compress_turbo compress_max compress_max_parallel compress_ultra
 *     compress_ultra_parallel compress_parallel decompress decompress_parallel decompress2
 *   memhost pack LEVEL IN OUT                        vorl_pack of the one object IN
 *   memhost with_base ULTRA BASE IN OUT              vorl_compress_with_base
 *   memhost none IN                                  reads IN and calls nothing (the host's own cost)
 *
 * Prints one line: "<in bytes> <out bytes> <wall seconds> <max resident KiB>
 * <peak address space KiB>". The resident figure includes the input and the
 * output buffers the host holds; the address space (VmPeak, what an
 * RLIMIT_AS limit such as `ulimit -v` bounds) adds every mapping whether
 * touched or not, thread stacks included. A call that fails exits with
 * status 1. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>

#include "vorl.h"

static unsigned char* read_all(const char* path, size_t* len) {
  FILE* f = fopen(path, "rb");
  if (!f) return NULL;
  if (fseek(f, 0, SEEK_END) != 0) {
    fclose(f);
    return NULL;
  }
  long n = ftell(f);
  rewind(f);
  unsigned char* buf = malloc(n > 0 ? (size_t)n : 1);
  if (buf && n > 0 && fread(buf, 1, (size_t)n, f) != (size_t)n) {
    free(buf);
    buf = NULL;
  }
  fclose(f);
  *len = n > 0 ? (size_t)n : 0;
  return buf;
}

static int write_all(const char* path, const unsigned char* p, size_t n) {
  FILE* f = fopen(path, "wb");
  if (!f) return 0;
  int ok = fwrite(p, 1, n, f) == n;
  return fclose(f) == 0 && ok;
}

/* The process's peak address space in KiB (VmPeak), or -1. */
static long peak_address_space(void) {
  FILE* f = fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  long kib = -1;
  while (fgets(line, sizeof line, f)) {
    if (strncmp(line, "VmPeak:", 7) == 0) kib = strtol(line + 7, NULL, 10);
  }
  fclose(f);
  return kib;
}

static double now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

typedef int64_t (*CallerBuffer)(const uint8_t*, size_t, uint8_t*, size_t);

static const struct {
  const char* name;
  CallerBuffer f;
  int restores;
} CALLER_BUFFER[] = {
    {"compress", vorl_compress, 0},
    {"compress_fast", vorl_compress_fast, 0},
    {"compress_turbo", vorl_compress_turbo, 0},
    {"compress_max", vorl_compress_max, 0},
    {"compress_max_parallel", vorl_compress_max_parallel, 0},
    {"compress_ultra", vorl_compress_ultra, 0},
    {"compress_ultra_parallel", vorl_compress_ultra_parallel, 0},
    {"compress_parallel", vorl_compress_parallel, 0},
    {"decompress", vorl_decompress, 1},
    {"decompress_parallel", vorl_decompress_parallel, 1},
};

static int usage(void) {
  fprintf(stderr, "usage: memhost compress2 LEVEL RECORDS THREADS IN OUT | memhost FUNCTION IN OUT |\n"
                  "       memhost pack LEVEL IN OUT | memhost with_base ULTRA BASE IN OUT | memhost none IN\n");
  return 2;
}

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const char* op = argv[1];
  const char* in_path;
  const char* out_path = NULL;
  if (strcmp(op, "compress2") == 0) {
    if (argc != 7) return usage();
    in_path = argv[5];
    out_path = argv[6];
  } else if (strcmp(op, "pack") == 0) {
    if (argc != 5) return usage();
    in_path = argv[3];
    out_path = argv[4];
  } else if (strcmp(op, "with_base") == 0) {
    if (argc != 6) return usage();
    in_path = argv[4];
    out_path = argv[5];
  } else if (strcmp(op, "none") == 0) {
    in_path = argv[2];
  } else {
    if (argc != 4) return usage();
    in_path = argv[2];
    out_path = argv[3];
  }
  size_t n = 0;
  unsigned char* in = read_all(in_path, &n);
  if (!in) {
    fprintf(stderr, "memhost: cannot read %s\n", in_path);
    return 1;
  }

  uint8_t* out = NULL;
  size_t out_len = 0;
  int allocated = 0;
  int64_t r = 0;
  double t0 = now();
  if (strcmp(op, "compress2") == 0) {
    r = vorl_compress2(in, n, (uint32_t)atoi(argv[2]), atoi(argv[3]), atoi(argv[4]), &out, &out_len);
    allocated = 1;
  } else if (strcmp(op, "decompress2") == 0) {
    r = vorl_decompress2(in, n, &out, &out_len);
    allocated = 1;
  } else if (strcmp(op, "pack") == 0) {
    const uint8_t* ptrs[1] = {in};
    size_t lens[1] = {n};
    r = vorl_pack(ptrs, lens, 1, (uint32_t)atoi(argv[2]), &out, &out_len);
    allocated = 1;
  } else if (strcmp(op, "with_base") == 0) {
    size_t base_len = 0;
    unsigned char* base = read_all(argv[3], &base_len);
    if (!base) return 1;
    r = vorl_compress_with_base(base, base_len, in, n, atoi(argv[2]), &out, &out_len);
    allocated = 1;
  } else if (strcmp(op, "none") == 0) {
    r = 0;
  } else {
    size_t i = 0, count = sizeof CALLER_BUFFER / sizeof CALLER_BUFFER[0];
    while (i < count && strcmp(op, CALLER_BUFFER[i].name) != 0) ++i;
    if (i == count) return usage();
    int64_t cap = CALLER_BUFFER[i].restores ? vorl_decompressed_len(in, n) : (int64_t)vorl_max_compressed_len(n);
    if (cap < 0) return 1;
    out = malloc(cap > 0 ? (size_t)cap : 1);
    if (!out) return 1;
    r = CALLER_BUFFER[i].f(in, n, out, (size_t)cap);
    if (r >= 0) out_len = (size_t)r;
  }
  double wall = now() - t0;
  if (r < 0) {
    fprintf(stderr, "memhost: %s returned %lld\n", op, (long long)r);
    return 1;
  }
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  if (out_path && !write_all(out_path, out, out_len)) {
    fprintf(stderr, "memhost: cannot write %s\n", out_path);
    return 1;
  }
  printf("%zu %zu %.3f %ld %ld\n", n, out_len, wall, ru.ru_maxrss, peak_address_space());
  if (allocated) vorl_free(out, out_len);
  else free(out);
  free(in);
  return 0;
}
