/* Speed of one level on one file, in processor time: compresses the file with
 * vorl_compress2 (threads 1, records 0) and restores it with vorl_decompress2,
 * each repeated until it has taken at least MIN_SECONDS of the process's
 * processor time (every thread counted), after one call that is not timed.
 * Run it pinned to one processor (taskset -c N) so that restores start no
 * workers either. Uses only the public header.
 *
 *   speedhost LEVEL FILE [MIN_SECONDS]
 *
 * Prints one line: "<in bytes> <out bytes> <compress MB/s> <restore MB/s>",
 * MB of input (10^6 bytes) per second of processor time. Exits with status 1
 * when a call fails or a restore differs from the file. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "vorl.h"

static double cpu_seconds(void) {
  struct timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

static int compress_once(const uint8_t* in, size_t n, uint32_t level, uint8_t** out, size_t* out_len) {
  return vorl_compress2(in, n, level, 0, 1, out, out_len) == 0;
}

static int restore_once(const uint8_t* packed, size_t packed_len, const uint8_t* in, size_t n) {
  uint8_t* back;
  size_t back_len;
  if (vorl_decompress2(packed, packed_len, &back, &back_len) != 0) return 0;
  int same = back_len == n && (n == 0 || memcmp(back, in, n) == 0);
  vorl_free(back, back_len);
  return same;
}

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    fprintf(stderr, "usage: speedhost LEVEL FILE [MIN_SECONDS]\n");
    return 2;
  }
  uint32_t level = (uint32_t)atoi(argv[1]);
  double min_seconds = argc == 4 ? atof(argv[3]) : 1.0;
  FILE* f = fopen(argv[2], "rb");
  if (!f) return 1;
  fseek(f, 0, SEEK_END);
  size_t n = (size_t)ftell(f);
  rewind(f);
  uint8_t* in = malloc(n ? n : 1);
  if (!in || fread(in, 1, n, f) != n) return 1;
  fclose(f);

  uint8_t* packed;
  size_t packed_len;
  if (!compress_once(in, n, level, &packed, &packed_len)) return 1;
  long calls = 0;
  double t0 = cpu_seconds(), spent;
  do {
    uint8_t* again;
    size_t again_len;
    if (!compress_once(in, n, level, &again, &again_len)) return 1;
    vorl_free(again, again_len);
    ++calls;
  } while ((spent = cpu_seconds() - t0) < min_seconds);
  double compress_rate = (double)n * calls / spent / 1e6;

  if (!restore_once(packed, packed_len, in, n)) return 1;
  calls = 0;
  t0 = cpu_seconds();
  do {
    if (!restore_once(packed, packed_len, in, n)) return 1;
    ++calls;
  } while ((spent = cpu_seconds() - t0) < min_seconds);
  double restore_rate = (double)n * calls / spent / 1e6;

  printf("%zu %zu %.2f %.2f\n", n, packed_len, compress_rate, restore_rate);
  vorl_free(packed, packed_len);
  free(in);
  return 0;
}
