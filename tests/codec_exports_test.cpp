// The fast, turbo and parallel C exports and vorl_compress2 at the byte-token
// levels: result codes, null pointers, short buffers and round trips.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "deflate.h"
#include "lib/cold.h"
#include "lib/dispatch.h"
#include "lib/inner.h"
#include "lib/max.h"
#include "lib/ultra.h"
#include "parallel.h"
#include "record/varint.h"
#include "util/doubled_model.h"
#include "util/jpeg_fixtures.h"
#include "util/testutil.h"
#include "vorl.h"
#include "x86_compress.h"
#include "test_hooks.h"

namespace vorl::codec_exports_test {
namespace {

using test::Bytes;
constexpr size_t MIN_CHUNK = 2097152;
constexpr size_t MiB = 1048576;

// Saves the global worker count and puts it back after each test. The tests assign THREADS to
// force a count, and without the restore that count would carry over into later tests in the same
// process.
class CodecExportsTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = THREADS.load(); }
  void TearDown() override { THREADS.store(saved_); }
  size_t saved_ = 0;
};

using CallerForm = int64_t (*)(const uint8_t*, size_t, uint8_t*, size_t);

// Calls a compressor directly, without the C interface. Its output is the expected value that the
// exported functions are compared with.
Bytes internal(LevelFn f, const Bytes& in) {
  Bytes out;
  f(in, out);
  return out;
}
// Gives the parallel compressor the signature of LevelFn, with the chunk size and block compressor
// that vorl_compress_parallel is expected to use.
void parallel_default(std::span<const uint8_t> in, std::vector<uint8_t>& out) {
  compress_parallel_with(in, out, compress_into, MIN_CHUNK);
}

void expect_restores(const Bytes& comp, const Bytes& in, const char* what) {
  // One byte more than needed: the returned length must then be the data's own and not the room
  // offered, and the pointer is not null even for an empty input. The buffer is zeroed between the
  // two calls so that the second cannot pass on what the first one left.
  Bytes back(in.size() + 1, 0);
  EXPECT_EQ(vorl_decompress(comp.data(), comp.size(), back.data(), back.size()), int64_t(in.size())) << what;
  EXPECT_TRUE(std::equal(in.begin(), in.end(), back.begin())) << what;
  std::fill(back.begin(), back.end(), 0);
  EXPECT_EQ(vorl_decompress_parallel(comp.data(), comp.size(), back.data(), back.size()), int64_t(in.size()))
      << what;
  EXPECT_TRUE(std::equal(in.begin(), in.end(), back.begin())) << what;
}

TEST_F(CodecExportsTest, CallerBufferForms) {
  THREADS = 3;
  struct Case {
    const char* name;
    CallerForm form;
    LevelFn compressor;
  } cases[] = {
      {"fast", vorl_compress_fast, compress_into_fast},
      {"turbo", vorl_compress_turbo, compress_into_turbo},
      {"parallel", vorl_compress_parallel, parallel_default},
  };
  // Over two minimum chunks, so that the parallel form writes several units.
  Bytes in = test::system_text(MIN_CHUNK + 300000);
  for (const auto& c : cases) {
    Bytes out(vorl_max_compressed_len(in.size()));
    uint8_t one = 0;
    // A null pointer gives -2 even with length 0, while a real pointer with length 0 is the empty
    // input and gives 0, with nothing written.
    EXPECT_EQ(c.form(nullptr, 0, out.data(), out.size()), -2) << c.name;
    EXPECT_EQ(c.form(in.data(), in.size(), nullptr, 0), -2) << c.name;
    EXPECT_EQ(c.form(&one, 0, out.data(), out.size()), 0) << c.name << ": the empty input";

    int64_t n = c.form(in.data(), in.size(), out.data(), out.size());
    ASSERT_GT(n, 0) << c.name;
    Bytes comp(out.begin(), out.begin() + n);
    EXPECT_EQ(comp, internal(c.compressor, in)) << c.name;
    // One byte too little room must give -1 and leave the buffer alone; the 0xAA filling would
    // show a partial write. The exact size that follows must be enough, so no form may ask for
    // spare room.
    Bytes small(size_t(n) - 1, 0xAA);
    EXPECT_EQ(c.form(in.data(), in.size(), small.data(), small.size()), -1) << c.name;
    EXPECT_EQ(small, Bytes(small.size(), 0xAA)) << c.name << ": untouched after -1";
    Bytes exact(static_cast<size_t>(n), 0);
    EXPECT_EQ(c.form(in.data(), in.size(), exact.data(), exact.size()), n) << c.name;
    EXPECT_EQ(exact, comp) << c.name;
    expect_restores(comp, in, c.name);
  }
}

TEST_F(CodecExportsTest, ParallelOutputIgnoresThreadCount) {
  // Two whole minimum chunks and a rest, so that there is work to divide. The output of the first
  // forced count is the reference for the others.
  Bytes in = test::system_binary(MIN_CHUNK * 2 + 12345);
  Bytes first;
  for (size_t forced : {1, 2, 8}) {
    THREADS = forced;
    Bytes out(vorl_max_compressed_len(in.size()));
    int64_t n = vorl_compress_parallel(in.data(), in.size(), out.data(), out.size());
    ASSERT_GT(n, 0);
    out.resize(size_t(n));
    if (first.empty()) first = out;
    EXPECT_EQ(out, first) << forced;
  }
  expect_restores(first, in, "parallel");
}

struct Handed {
  int32_t rc;
  Bytes bytes;
};

// Runs vorl_compress2 and copies the result into a vector, so that the allocation is released here
// with the same pointer and length that were handed out. A null `in` passes a null pointer with
// length 0. On failure the bytes stay empty and nothing is freed.
Handed compress2(const Bytes* in, uint32_t level, int records, int threads) {
  uint8_t* p = nullptr;
  size_t len = 0;
  int32_t rc = vorl_compress2(in ? in->data() : nullptr, in ? in->size() : 0, level, records, threads, &p, &len);
  Handed h{rc, {}};
  if (rc == 0) {
    EXPECT_NE(p, nullptr);
    if (len) h.bytes.assign(p, p + len);
    vorl_free(p, len);
  }
  return h;
}

// Results of many megabytes are handed out by several threads when the call
// may use them: the bytes are the same as on one worker, and vorl_decompress2
// hands the input back whole.
TEST_F(CodecExportsTest, LargeResultsHandOutTheSameBytesOnAnyWorkerCount) {
  // Random bytes keep the result above 8 MiB, as the assertion below requires. The 3 MiB of text
  // placed 5 MiB in make one stretch compressible, so the result is not of one kind throughout.
  Bytes in = test::random_bytes(12 * MiB + 4321, 36);
  const Bytes head = test::system_text(3 * MiB);
  std::copy(head.begin(), head.end(), in.begin() + 5 * MiB);
  Bytes first;
  for (size_t forced : {1, 4}) {
    THREADS = forced;
    // Thread argument 0 leaves the count to THREADS, which is 1 in the first round and 4 in the
    // second.
    Handed par = compress2(&in, 1, 0, 0);
    ASSERT_EQ(par.rc, 0) << forced;
    ASSERT_GT(par.bytes.size(), 8 * MiB);
    if (first.empty()) first = par.bytes;
    EXPECT_TRUE(par.bytes == first) << forced;
    uint8_t* back = nullptr;
    size_t back_len = 0;
    ASSERT_EQ(vorl_decompress2(par.bytes.data(), par.bytes.size(), &back, &back_len), 0) << forced;
    EXPECT_TRUE(back_len == in.size() && std::memcmp(back, in.data(), in.size()) == 0) << forced;
    vorl_free(back, back_len);
  }
}

TEST_F(CodecExportsTest, Compress2Arguments) {
  Bytes in = test::bytes_of("some bytes to compress");
  // An address that is not null and is not dereferenced. If a refused call wrote to its output
  // slots, p or len would differ from the values set here.
  uint8_t* sentinel = reinterpret_cast<uint8_t*>(0x1);
  uint8_t* p = sentinel;
  size_t len = 77;
  // Levels run from 0 to 6, so 7 is the first one refused; UINT32_MAX covers the far end of the
  // type.
  EXPECT_EQ(vorl_compress2(in.data(), in.size(), 7, 0, 1, &p, &len), -1);
  EXPECT_EQ(vorl_compress2(in.data(), in.size(), UINT32_MAX, 0, 1, &p, &len), -1);
  EXPECT_EQ(vorl_compress2(nullptr, 1, 0, 0, 1, &p, &len), -1);
  EXPECT_EQ(p, sentinel);
  EXPECT_EQ(len, 77u) << "slots untouched on -1";
  EXPECT_EQ(vorl_compress2(in.data(), in.size(), 0, 0, 1, nullptr, &len), -1);
  EXPECT_EQ(vorl_compress2(in.data(), in.size(), 0, 0, 1, &p, nullptr), -1);

  // A null input of length 0 is the empty input: a non-null pointer of length 0.
  for (uint32_t level : {0u, 1u, 2u}) {
    for (int threads : {1, 0}) {
      p = nullptr;
      len = 77;
      ASSERT_EQ(vorl_compress2(nullptr, 0, level, 0, threads, &p, &len), 0);
      EXPECT_NE(p, nullptr);
      EXPECT_EQ(len, 0u);
      vorl_free(p, len);
    }
  }
}

TEST_F(CodecExportsTest, Compress2ByteTokenLevels) {
  THREADS = 4;
  Bytes big = test::system_text(MIN_CHUNK + 100000);
  // Exactly one minimum chunk, the largest size at which the parallel form must still equal the
  // single-threaded one. The larger input passes that limit by 100000 bytes.
  Bytes small(big.begin(), big.begin() + MIN_CHUNK);
  const LevelFn single[] = {compress_into, compress_into_fast, compress_into_turbo};
  for (uint32_t level = 0; level <= 2; ++level) {
    Handed one = compress2(&big, level, 0, 1);
    ASSERT_EQ(one.rc, 0) << level;
    EXPECT_EQ(one.bytes, internal(single[level], big)) << level << ": threads 1 is the single-threaded form";
    expect_restores(one.bytes, big, "compress2 single");

    Bytes want_parallel;
    compress_parallel_with(big, want_parallel, single[level], MIN_CHUNK);
    // Only 1 selects the single-threaded form. 0, a negative count and a count far above THREADS
    // must all give the parallel form's bytes, which depend on the chunk size and not on the
    // workers.
    for (int threads : {0, 2, -1, 64}) {
      Handed par = compress2(&big, level, 0, threads);
      ASSERT_EQ(par.rc, 0);
      EXPECT_EQ(par.bytes, want_parallel) << level << " threads " << threads;
    }
    expect_restores(want_parallel, big, "compress2 parallel");
    // Up to one minimum chunk the parallel form is the single-threaded one.
    EXPECT_EQ(compress2(&small, level, 0, 0).bytes, compress2(&small, level, 0, 1).bytes) << level;
  }
}

// A handed-out result: the code, the bytes, and whether the slots were
// written at all.
Handed decompress2(const uint8_t* src, size_t len) {
  uint8_t* p = reinterpret_cast<uint8_t*>(0x1);
  size_t n = 77;
  int32_t rc = vorl_decompress2(src, len, &p, &n);
  Handed h{rc, {}};
  if (rc == 0) {
    EXPECT_NE(p, nullptr);
    if (n) h.bytes.assign(p, p + n);
    vorl_free(p, n);
  } else {
    EXPECT_EQ(p, reinterpret_cast<uint8_t*>(0x1));
    EXPECT_EQ(n, 77u);
  }
  return h;
}

// threads == 1 keeps the whole compression on the calling thread, the JPEG
// model's chunks and the container opening included, and stores what any
// other thread count stores.
TEST_F(CodecExportsTest, Compress2OnOneThreadStartsNoWorker) {
  THREADS.store(4);
  // 1,100 rows make 137 block rows: a compact form of two chunks.
  const Bytes jpeg = test::jpeg_fixture::cjpeg("-quality 85", 640, 1100);
  const Bytes gz = test::run_filter("gzip -9 -n", test::system_text(400000));
  for (const Bytes* in : {&jpeg, &gz}) {
    for (uint32_t level : {3u, 4u}) {
      const bool is_jpeg = in == &jpeg;
      // The counter is read again before each call, so the comparison covers that one call. With
      // thread argument 1 it may not move at all, although THREADS allows four workers.
      size_t before = detail::threads_started_for_test();
      Handed one = compress2(in, level, 0, 1);
      ASSERT_EQ(one.rc, 0);
      EXPECT_EQ(detail::threads_started_for_test(), before) << "jpeg " << is_jpeg << " level " << level;
      before = detail::threads_started_for_test();
      Handed any = compress2(in, level, 0, 0);
      ASSERT_EQ(any.rc, 0);
      // Only the JPEG input is required to start workers when it may; for the gzip input the test
      // asks just for equal bytes. Without this check a model that ran on one thread in both calls
      // would pass unnoticed.
      if (is_jpeg) {
        EXPECT_GT(detail::threads_started_for_test(), before) << "level " << level;
      }
      EXPECT_EQ(one.bytes, any.bytes) << "jpeg " << is_jpeg << " level " << level;
      EXPECT_EQ(decompress2(one.bytes.data(), one.bytes.size()).bytes, *in);
    }
  }
}

TEST_F(CodecExportsTest, Compress2OtherLevelsAndRecordsRoundTrip) {
  // A hundred runs of 700 equal bytes, with the values 0 to 99.
  Bytes runs(70000);
  for (size_t i = 0; i < runs.size(); ++i) runs[i] = uint8_t(i / 700);
  // The shapes cover the empty input, a single byte, text one byte over 256 KiB, bytes that do not
  // compress, and long runs.
  const Bytes shapes[] = {Bytes{}, Bytes{0x42}, test::system_text(262145), test::random_bytes(5000, 2), runs};
  for (uint32_t level : {0u, 3u, 4u, 5u, 6u}) {
    for (int records : {0, 1}) {
      for (const Bytes& in : shapes) {
        if ((level == 4 || level == 5) && in.size() > 100000) continue;  // the ultra and cold levels are slow
        Handed c = compress2(&in, level, records, 1);
        ASSERT_EQ(c.rc, 0) << level;
        Handed d = decompress2(c.bytes.data(), c.bytes.size());
        ASSERT_EQ(d.rc, 0) << level << " records " << records << " size " << in.size();
        EXPECT_EQ(d.bytes, in) << level << " records " << records;
        EXPECT_EQ(vorl_decompressed_len(c.bytes.data(), c.bytes.size()), int64_t(in.size()));
      }
    }
  }
  // The records flag takes the records path whatever the thread argument.
  test::DoubledModelScope model;
  Bytes doubled = test::doubled_letters(300000, 3);
  for (int threads : {1, 0}) {
    Handed c = compress2(&doubled, 3, 1, threads);
    ASSERT_EQ(c.rc, 0);
    ASSERT_GE(c.bytes.size(), 8u);
    // The first eight bytes tell which path was taken: a plain level 3 stream would also restore,
    // so the round trip alone could not show that the records flag was followed.
    EXPECT_EQ(Bytes(c.bytes.begin(), c.bytes.begin() + 8), test::bytes_of("VORLRECS"));
    EXPECT_EQ(decompress2(c.bytes.data(), c.bytes.size()).bytes, doubled);
  }
}

TEST_F(CodecExportsTest, DecompressAndLengthArguments) {
  Bytes in = test::system_text(5000);
  Bytes c = internal(compress_into, in);
  uint8_t* p = nullptr;
  size_t n = 0;
  EXPECT_EQ(vorl_decompress2(c.data(), c.size(), nullptr, &n), -1);
  EXPECT_EQ(vorl_decompress2(c.data(), c.size(), &p, nullptr), -1);
  // A null source with a length is a wrong argument, -1, while null with length 0 is the empty
  // input and succeeds. A stream cut by one byte is a damaged input, -2.
  EXPECT_EQ(decompress2(nullptr, 1).rc, -1);
  Handed empty = decompress2(nullptr, 0);
  EXPECT_EQ(empty.rc, 0);
  EXPECT_TRUE(empty.bytes.empty());
  EXPECT_EQ(decompress2(c.data(), c.size() - 1).rc, -2);
  EXPECT_EQ(decompress2(c.data(), c.size()).bytes, in);

  EXPECT_EQ(vorl_decompressed_len(nullptr, 0), 0);
  EXPECT_EQ(vorl_decompressed_len(nullptr, 3), -1);
  EXPECT_EQ(vorl_decompressed_len(c.data(), c.size()), int64_t(in.size()));
  EXPECT_EQ(vorl_decompressed_len(c.data(), c.size() - 1), -1);
  // A recorded length beyond INT64_MAX is no answer, never a negative one.
  for (uint64_t recorded : {uint64_t(INT64_MAX), uint64_t(INT64_MAX) + 1, ~uint64_t(0)}) {
    // A recipe of one snappy block of no plain bytes (whose length no
    // reader knows before the rebuild).
    Bytes env;
    deflate::envelope(recorded, Bytes{1, 0, 13, 0, 0}, inner_codec(), env);
    // INT64_MAX is the last length that can be returned. One more would turn negative in the cast,
    // so that value and the all-ones value must both give -1.
    EXPECT_EQ(vorl_decompressed_len(env.data(), env.size()), recorded <= uint64_t(INT64_MAX) ? int64_t(recorded) : -1);
  }

  uint8_t dst[8];
  // This form has codes of its own: -3 for a null pointer, -1 for too little room, -2 for a
  // damaged stream. The last call has both a cut stream and only 8 bytes of room, and the damage
  // decides.
  EXPECT_EQ(vorl_decompress_parallel(nullptr, 0, dst, 8), -3);
  EXPECT_EQ(vorl_decompress_parallel(c.data(), c.size(), nullptr, 0), -3);
  Bytes small(in.size() - 1);
  EXPECT_EQ(vorl_decompress_parallel(c.data(), c.size(), small.data(), small.size()), -1);
  EXPECT_EQ(vorl_decompress_parallel(c.data(), c.size() - 1, dst, 8), -2);
}

Handed with_base(const Bytes& base, const Bytes& data, int ultra = 0) {
  uint8_t* p = nullptr;
  size_t n = 0;
  // An empty vector may return a null data pointer, and vorl_compress_with_base refuses null even
  // with length 0. The static byte gives an empty target a valid address.
  static const uint8_t none = 0;  // a non-null pointer for an empty target
  const uint8_t* d = data.empty() ? &none : data.data();
  Handed h{vorl_compress_with_base(base.data(), base.size(), d, data.size(), ultra, &p, &n), {}};
  if (h.rc == 0) {
    if (n) h.bytes.assign(p, p + n);
    vorl_free(p, n);
  }
  return h;
}

// The counterpart of with_base: copies and frees a restored result, and leaves the bytes empty
// when the code is not 0.
Handed restore_with_base(const Bytes& base, const Bytes& env) {
  uint8_t* p = nullptr;
  size_t n = 0;
  Handed h{vorl_decompress_with_base(base.data(), base.size(), env.data(), env.size(), &p, &n), {}};
  if (h.rc == 0) {
    EXPECT_NE(p, nullptr);
    if (n) h.bytes.assign(p, p + n);
    vorl_free(p, n);
  }
  return h;
}

TEST_F(CodecExportsTest, BaseExports) {
  Bytes base = test::system_text(200000), target = test::system_text(230000);
  // One changed bit inside the target, so that the delta has to carry a difference as well as the
  // length beyond the base.
  target[1000] ^= 1;
  uint8_t* p = nullptr;
  size_t n = 0;
  uint8_t one = 0;
  EXPECT_EQ(vorl_compress_with_base(nullptr, 0, target.data(), target.size(), 0, &p, &n), -1);
  EXPECT_EQ(vorl_compress_with_base(base.data(), base.size(), nullptr, 0, 0, &p, &n), -1);
  EXPECT_EQ(vorl_compress_with_base(base.data(), base.size(), &one, 0, 0, nullptr, &n), -1);
  EXPECT_EQ(vorl_compress_with_base(base.data(), base.size(), &one, 0, 0, &p, nullptr), -1);
  EXPECT_EQ(vorl_decompress_with_base(nullptr, 0, &one, 1, &p, &n), -1);
  EXPECT_EQ(vorl_decompress_with_base(&one, 1, nullptr, 0, &p, &n), -1);

  Handed env = with_base(base, target);
  ASSERT_EQ(env.rc, 0);
  // Without the base the envelope cannot be restored and gives -2, yet its recorded length can
  // still be read.
  EXPECT_EQ(decompress2(env.bytes.data(), env.bytes.size()).rc, -2);
  EXPECT_EQ(vorl_decompressed_len(env.bytes.data(), env.bytes.size()), int64_t(target.size()));
  Handed back = restore_with_base(base, env.bytes);
  ASSERT_EQ(back.rc, 0);
  EXPECT_EQ(back.bytes, target);
  // The ultra delta restores the same way.
  Handed env_ultra = with_base(base, target, 1);
  ASSERT_EQ(env_ultra.rc, 0);
  EXPECT_EQ(restore_with_base(base, env_ultra.bytes).bytes, target);
  // A base that differs in a single bit must be refused with -2 instead of giving wrong bytes. The
  // same code answers an ordinary stream that was not made against a base.
  Bytes other = base;
  other[0] ^= 1;
  EXPECT_EQ(restore_with_base(other, env.bytes).rc, -2);
  EXPECT_EQ(restore_with_base(base, internal(compress_into, target)).rc, -2);
  Handed empty = with_base(base, Bytes{});
  ASSERT_EQ(empty.rc, 0);
  Handed none = restore_with_base(base, empty.bytes);
  ASSERT_EQ(none.rc, 0);
  EXPECT_TRUE(none.bytes.empty());
}

TEST_F(CodecExportsTest, PackExports) {
  uint8_t* p = nullptr;
  size_t n = 0;
  // Zero objects with both arrays null.
  ASSERT_EQ(vorl_pack(nullptr, nullptr, 0, 3, &p, &n), 0);
  Bytes zero(p, p + n);
  vorl_free(p, n);
  EXPECT_EQ(vorl_pack_len(zero.data(), zero.size()), 0);
  EXPECT_EQ(decompress2(zero.data(), zero.size()).rc, 0);

  // An empty object sits between others, and the last one is a single byte, so object boundaries
  // are tested where lengths are 0 and 1.
  std::vector<Bytes> objects = {test::text_bytes(3000, 1), Bytes{}, test::system_binary(9000), Bytes{7}};
  std::vector<const uint8_t*> ptrs;
  std::vector<size_t> lens;
  for (const Bytes& o : objects) {
    // A null pointer is accepted for an object of length 0. The null_obj case below uses the first
    // object, whose length is 3000, and must be refused.
    ptrs.push_back(o.empty() ? nullptr : o.data());
    lens.push_back(o.size());
  }
  // Packs take levels 3 to 6; the values tried here are those below that range and the first one
  // above it.
  for (uint32_t bad : {0u, 1u, 2u, 7u}) EXPECT_EQ(vorl_pack(ptrs.data(), lens.data(), 4, bad, &p, &n), -1) << bad;
  EXPECT_EQ(vorl_pack(nullptr, lens.data(), 4, 3, &p, &n), -1);
  EXPECT_EQ(vorl_pack(ptrs.data(), nullptr, 4, 3, &p, &n), -1);
  EXPECT_EQ(vorl_pack(ptrs.data(), lens.data(), 4, 3, nullptr, &n), -1);
  // A count the head's 32 bits cannot hold is refused before any object is
  // read (the arrays hold only four).
  EXPECT_EQ(vorl_pack(ptrs.data(), lens.data(), size_t(1) << 32, 3, &p, &n), -1);
  std::vector<const uint8_t*> null_obj = ptrs;
  null_obj[0] = nullptr;
  EXPECT_EQ(vorl_pack(null_obj.data(), lens.data(), 4, 3, &p, &n), -1);

  for (uint32_t level : {3u, 4u, 5u, 6u}) {
    ASSERT_EQ(vorl_pack(ptrs.data(), lens.data(), 4, level, &p, &n), 0) << level;
    Bytes pack(p, p + n);
    vorl_free(p, n);
    EXPECT_EQ(vorl_pack_len(pack.data(), pack.size()), 4);
    for (size_t i = 0; i < objects.size(); ++i) {
      uint8_t* q = nullptr;
      size_t m = 0;
      ASSERT_EQ(vorl_unpack_object(pack.data(), pack.size(), i, &q, &m), 0);
      EXPECT_EQ(Bytes(q, q + m), objects[i]);
      EXPECT_NE(q, nullptr);
      vorl_free(q, m);
    }
    // Index 4 is one past the last object. It gives -2, whereas a null pack or a null output slot
    // gives -1.
    EXPECT_EQ(vorl_unpack_object(pack.data(), pack.size(), 4, &p, &n), -2);
    EXPECT_EQ(vorl_unpack_object(nullptr, 0, 0, &p, &n), -1);
    EXPECT_EQ(vorl_unpack_object(pack.data(), pack.size(), 0, nullptr, &n), -1);
    Bytes joined;
    for (const Bytes& o : objects) joined.insert(joined.end(), o.begin(), o.end());
    // The plain decompressor treats a pack as one stream and returns the objects joined in order.
    EXPECT_EQ(decompress2(pack.data(), pack.size()).bytes, joined);
  }
  EXPECT_EQ(vorl_pack_len(nullptr, 0), -1);
  // The real bytes of a pack of no objects, cut to nine, so the head is incomplete and the count
  // is refused.
  EXPECT_EQ(vorl_pack_len(zero.data(), 9), -1);
}

TEST_F(CodecExportsTest, FuzzedEnvelopesGiveNegativeCodes) {
  Bytes text = test::system_text(12000), other = test::text_bytes(5000);
  // Four kinds of input: a pack, an envelope made against a base, a records envelope and a level 3
  // stream. Each is damaged 120 times.
  std::vector<Bytes> inputs;
  {
    uint8_t* p = nullptr;
    size_t n = 0;
    const uint8_t* ptrs[] = {text.data(), other.data()};
    size_t lens[] = {text.size(), other.size()};
    ASSERT_EQ(vorl_pack(ptrs, lens, 2, 3, &p, &n), 0);
    inputs.emplace_back(p, p + n);
    vorl_free(p, n);
  }
  inputs.push_back(with_base(other, text).bytes);
  inputs.push_back(compress2(&text, 0, 1, 1).bytes);
  inputs.push_back(compress2(&text, 3, 0, 0).bytes);
  uint64_t x = 11;
  for (const Bytes& in : inputs) {
    for (int round = 0; round < 120; ++round) {
      const Bytes m = test::mutate(in, round, x);
      Handed d = decompress2(m.data(), m.size());
      // A mutation may leave the input decodable, so 0 is allowed. -1 is not, as that code is kept
      // for wrong arguments and these calls have none.
      EXPECT_TRUE(d.rc == 0 || d.rc == -2);
      (void)vorl_decompressed_len(m.data(), m.size());
    }
  }
}

// The caller-buffer forms and the allocating form give one answer for one
// input: what restores gives its bytes when they fit and -1 when not; a
// damaged input gives -2, or -1 when what its form records (headers, table,
// lengths) already passes the room, which is refused before anything is
// decoded; then the length query too tells more than the room, or refuses.
// Streams of one unit and of several, envelopes
// decoded straight into the buffer (records, cold) and whole (pack), each
// with every block's raw length raised by one (where the header form holds
// it in four bytes) and with random damage.
TEST_F(CodecExportsTest, DamagedInputsGetOneAnswerFromEveryForm) {
  const Bytes text = test::system_text(400000), other = test::text_bytes(200000, 3);
  struct Made {
    const char* name;
    Bytes input;
    // The length the undamaged input restores to, which is also the room given to each damaged
    // version.
    size_t len;
    int rounds;  // of random damage; the cold level decodes slowly
  };
  std::vector<Made> made;
  made.push_back({"default, one unit", internal(compress_into, text), text.size(), 80});
  {
    Bytes units;
    // A minimum chunk of 128 KiB, far below the 400000 bytes of text, makes this stream consist of
    // several units.
    compress_parallel_with(text, units, compress_into, 131072);
    made.push_back({"default, several units", units, text.size(), 80});
  }
  made.push_back({"max", internal(compress_into_max, other), other.size(), 80});
  const Bytes small = test::text_bytes(12000, 5);
  made.push_back({"cold", internal(compress_into_cold, small), small.size(), 12});
  made.push_back({"records", compress2(&text, 0, 1, 1).bytes, text.size(), 80});
  {
    uint8_t* p = nullptr;
    size_t n = 0;
    const uint8_t* ptrs[] = {text.data(), other.data()};
    size_t lens[] = {text.size(), other.size()};
    ASSERT_EQ(vorl_pack(ptrs, lens, 2, 3, &p, &n), 0);
    made.push_back({"pack", Bytes(p, p + n), text.size() + other.size(), 80});
    vorl_free(p, n);
  }
  // Takes the allocating form as the reference and compares both caller-buffer forms with it. If
  // it succeeds, they must return its length, or -1 when that exceeds cap. If it fails, -2 is
  // expected; -1 is accepted only when the length query also refuses or reports more than cap.
  auto check = [](const Bytes& m, size_t cap, const std::string& what) {
    Handed d = decompress2(m.data(), m.size());
    Bytes a(cap), b(cap);
    const int64_t got = vorl_decompress(m.data(), m.size(), a.data(), cap);
    EXPECT_EQ(vorl_decompress_parallel(m.data(), m.size(), b.data(), cap), got) << what;
    int64_t want = -2;
    if (d.rc == 0) {
      want = d.bytes.size() <= cap ? int64_t(d.bytes.size()) : -1;
    } else if (got == -1) {
      const int64_t told = vorl_decompressed_len(m.data(), m.size());
      EXPECT_TRUE(told == -1 || uint64_t(told) > cap) << what << ": told " << told;
      want = -1;
    }
    EXPECT_EQ(got, want) << what;
    // The bytes are compared only after a success, since a failed call may leave anything in its
    // buffer.
    if (want >= 0) {
      EXPECT_TRUE(std::equal(d.bytes.begin(), d.bytes.end(), a.begin())) << what;
      EXPECT_TRUE(std::equal(d.bytes.begin(), d.bytes.end(), b.begin())) << what;
    }
  };
#if defined(VORL_SANITIZE)
  // Divides the rounds of random damage: 80 become 20 and 12 become 3 in a sanitizer build.
  const int shrink = 4;
#else
  const int shrink = 1;
#endif
  uint64_t x = 17;
  for (const Made& c : made) {
    // Undamaged: restores at its length, -1 one byte short.
    check(c.input, c.len, std::string(c.name) + ": as made");
    check(c.input, c.len - 1, std::string(c.name) + ": one byte short");
    // Raw lengths raised by one in every full-form block header.
    const Bytes magic = test::bytes_of("DMIS");
    int raised = 0;
    // Visits up to eight headers. `at` moves one byte past each hit before any check, so the
    // `continue` for a header that runs past the end cannot find the same place again.
    for (auto at = c.input.begin(); raised < 8;) {
      at = std::search(at, c.input.end(), magic.begin(), magic.end());
      if (at == c.input.end()) break;
      const size_t off = size_t(at - c.input.begin());
      ++at;
      if (off + 36 > c.input.size()) continue;
      Bytes m = c.input;
      uint32_t raw;
      // The four bytes at offset 12 are copied out and back with memcpy, because a header may
      // start at any address and a direct 32-bit access could be misaligned.
      std::memcpy(&raw, m.data() + off + 12, 4);
      ++raw;
      std::memcpy(m.data() + off + 12, &raw, 4);
      check(m, c.len, std::string(c.name) + ": raw length raised at " + std::to_string(off));
      ++raised;
    }
    for (int round = 0; round < c.rounds / shrink; ++round) {
      check(test::mutate(c.input, round, x), c.len, std::string(c.name) + ": damage " + std::to_string(round));
    }
  }
}

// The coded-block and cold levels: each export and each vorl_compress2 level
// writes what its entry point writes, and the result restores.
TEST(CodecExportsLevelsTest, CodedAndColdLevelsThroughTheExports) {
  Bytes in = test::system_text(40000);
  // Pairs each level number with the entry points it must match: thread argument 1 with `single`,
  // 0 with `parallel`. Levels with a null caller_form skip the caller-buffer part of the loop.
  struct Case {
    const char* name;
    uint32_t level;
    LevelFn single;
    LevelFn parallel;
    int64_t (*caller_form)(const uint8_t*, size_t, uint8_t*, size_t);
  } cases[] = {
      {"max", 3, compress_into_max, compress_parallel_into_max, vorl_compress_max},
      {"ultra", 4, compress_into_ultra, compress_parallel_into_ultra, vorl_compress_ultra},
      {"cold", 5, compress_into_cold, compress_parallel_into_cold, nullptr},
      {"max_long", 6, compress_into_max_long, compress_parallel_into_max_long, nullptr},
  };
  for (const auto& c : cases) {
    Bytes want = internal(c.single, in);
    Handed one = compress2(&in, c.level, 0, 1);
    ASSERT_EQ(one.rc, 0) << c.name;
    EXPECT_EQ(one.bytes, want) << c.name;
    Handed par = compress2(&in, c.level, 0, 0);
    ASSERT_EQ(par.rc, 0) << c.name;
    EXPECT_EQ(par.bytes, internal(c.parallel, in)) << c.name;
    if (c.caller_form) {
      Bytes out(vorl_max_compressed_len(in.size()));
      int64_t n = c.caller_form(in.data(), in.size(), out.data(), out.size());
      ASSERT_EQ(n, static_cast<int64_t>(want.size())) << c.name;
      // Only the first want.size() bytes count, as the buffer has room for the worst case.
      EXPECT_TRUE(std::equal(want.begin(), want.end(), out.begin())) << c.name;
    }
    Bytes back(in.size());
    EXPECT_EQ(vorl_decompress(one.bytes.data(), one.bytes.size(), back.data(), back.size()),
              static_cast<int64_t>(in.size()))
        << c.name;
    EXPECT_EQ(back, in) << c.name;
  }
  Bytes out(vorl_max_compressed_len(in.size()));
  // The parallel caller-buffer exports answer a null input and a null output with the same -2 as
  // the other compressing forms.
  EXPECT_EQ(vorl_compress_max_parallel(nullptr, 0, out.data(), out.size()), -2);
  EXPECT_EQ(vorl_compress_ultra_parallel(in.data(), in.size(), nullptr, 0), -2);
}

}  // namespace
}  // namespace vorl::codec_exports_test
