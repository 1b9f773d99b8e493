/* A small program on the object store's C interface: it opens a store,
 * puts a few small objects and two versions of a larger one, flushes, reads
 * them back, looks one up by name, deletes one, rebases the second version,
 * compacts, verifies and closes.
 *
 * Usage: store DIR [s3://bucket/prefix]
 * With a bucket URL the objects go to S3 (credentials, region and endpoint
 * from the usual AWS variables); DIR keeps the index either way. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vorl.h"

static int fail(const char* what) {
  fprintf(stderr, "store example: %s\n", what);
  return 1;
}

/* A text of numbered records; `edit` changes every 500th one. */
static uint8_t* records(size_t n, int edit, size_t* len) {
  uint8_t* buf = malloc(n);
  size_t pos = 0;
  unsigned k = 0;
  if (!buf) return NULL;
  while (pos < n) {
    char line[96];
    int w = snprintf(line, sizeof line, "record %u: sensor %u reads %u.%02u\n", k, k % 17,
                     (k * 2654435761u) % 1000, (edit && k % 500 == 0) ? 99 : k % 100);
    size_t take = (size_t)w < n - pos ? (size_t)w : n - pos;
    memcpy(buf + pos, line, take);
    pos += take;
    ++k;
  }
  *len = n;
  return buf;
}

/* Reads object id back and compares it with the expected bytes. */
static int same(vorl_store_t* s, int64_t id, const uint8_t* want, size_t want_len) {
  uint8_t* got = NULL;
  size_t got_len = 0;
  int ok;
  if (id < 0 || vorl_store_get(s, (uint32_t)id, &got, &got_len) != 0) return 0;
  ok = got_len == want_len && (want_len == 0 || memcmp(got, want, want_len) == 0);
  vorl_free(got, got_len);
  return ok;
}

int main(int argc, char** argv) {
  static const char* const small[] = {"hello, store", "a second small object", ""};
  int64_t small_ids[3];
  uint8_t *v1, *v2;
  size_t v1_len, v2_len;
  int64_t id1, id2, freed;
  uint64_t bytes, stored;
  vorl_store_t* s;
  int i;

  if (argc < 2 || argc > 3) {
    fprintf(stderr, "usage: %s DIR [s3://bucket/prefix]\n", argv[0]);
    return 2;
  }
  s = vorl_store_open(argv[1], argc == 3 ? argv[2] : NULL);
  if (!s) return fail("cannot open the store");

  for (i = 0; i < 3; ++i) {
    char name[32];
    snprintf(name, sizeof name, "note-%d", i);
    small_ids[i] = vorl_store_put(s, name, (const uint8_t*)small[i], strlen(small[i]));
    if (small_ids[i] < 0) return fail("put of a small object failed");
  }
  v1 = records(600000, 0, &v1_len);
  v2 = records(600000, 1, &v2_len);
  if (!v1 || !v2) return fail("out of memory");
  id1 = vorl_store_put(s, "records", v1, v1_len);
  id2 = vorl_store_put(s, "records", v2, v2_len);
  if (id1 < 0 || id2 < 0) return fail("put of a large object failed");
  if (vorl_store_flush(s) != 0) return fail("flush failed");

  for (i = 0; i < 3; ++i)
    if (!same(s, small_ids[i], (const uint8_t*)small[i], strlen(small[i]))) return fail("a small object differs");
  if (!same(s, id1, v1, v1_len) || !same(s, id2, v2, v2_len)) return fail("a large object differs");
  if (vorl_store_id_of(s, "records") != id2) return fail("the name does not give the newest version");

  if (vorl_store_delete(s, (uint32_t)small_ids[1]) != 0) return fail("delete failed");
  if (vorl_store_id_of(s, "note-1") != -1) return fail("a deleted object is still found by name");
  if (vorl_store_rebase(s, (uint32_t)id2) != 0) return fail("rebase failed");
  if (vorl_store_delete(s, (uint32_t)id1) != 0) return fail("delete failed");
  freed = vorl_store_compact(s);
  if (freed < 0) return fail("compact failed");
  if (!same(s, id2, v2, v2_len)) return fail("the rebased object differs");
  if (vorl_store_verify(s) != 0) return fail("verify found damage");
  if (vorl_store_stats(s, &bytes, &stored) != 0) return fail("stats failed");

  printf("%lld ids, %llu bytes stored in %llu, compact freed %lld\n", (long long)vorl_store_count(s),
         (unsigned long long)bytes, (unsigned long long)stored, (long long)freed);
  free(v1);
  free(v2);
  if (vorl_store_flush(s) != 0) return fail("flush failed");
  vorl_store_close(s);
  return 0;
}
