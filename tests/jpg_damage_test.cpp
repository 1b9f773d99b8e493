// Damaged JPEG forms: the range decoder's end state tells the coder's own
// bytes from any others, and every single-bit flip of real envelopes is
// refused or restores the original, unless the flip turns the envelope into
// the library's own envelope of another JPEG, which nothing can tell from an
// undamaged one.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>

#include "jpeg.h"
#include "jpg/pack.h"
#include "jpg/coder.h"
#include "lib/dispatch.h"
#include "lib/inner.h"
#include "record/varint.h"
#include "util/jpeg_fixtures.h"
#include "util/jpg_check.h"
#include "util/testutil.h"
#include "util/threads_scope.h"

namespace vorl::jpg_damage_test {
namespace {

using test::Bytes;
namespace jd = test::jpeg_fixture;
using jpg::coder::Cell;

// A coder stream of `count` decisions, a seventh of them direct bits, and
// the decisions.
std::pair<Bytes, std::vector<int>> damaged_stream(size_t count, uint64_t seed) {
  jpg::coder::Encoder enc;
  std::vector<Cell> cells(32);
  std::vector<int> bits;
  uint64_t x = seed;
  for (size_t i = 0; i < count; ++i) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    const int b = int(x >> 60) < int(i % 16) ? 1 : 0;
    bits.push_back(b);
    if (i % 7 == 3) enc.direct(b);
    else enc.bit(cells[i % 32], b);
  }
  return {enc.finish(), bits};
}

// Decodes `count` decisions as damaged_stream codes them: true when they are
// `want` and the decoder closes.
bool decodes_and_closes(const Bytes& bytes, const std::vector<int>& want) {
  jpg::coder::Decoder dec(bytes);
  std::vector<Cell> cells(32);
  bool same = true;
  for (size_t i = 0; i < want.size(); ++i) {
    const int b = i % 7 == 3 ? dec.direct(0) : dec.bit(cells[i % 32], 0);
    same &= b == want[i];
  }
  return same && dec.closed();
}

TEST(JpgDamage, DecoderClosesOnTheEncodersBytesOnly) {
  for (size_t count : {size_t{0}, size_t{1}, size_t{40}, size_t{3000}, size_t{20000}}) {
    const auto [bytes, bits] = damaged_stream(count, count + 3);
    EXPECT_TRUE(decodes_and_closes(bytes, bits)) << count;
    // One byte more or less does not close.
    Bytes longer = bytes;
    longer.push_back(0);
    EXPECT_FALSE(decodes_and_closes(longer, bits)) << count;
    EXPECT_FALSE(decodes_and_closes(Bytes(bytes.begin(), bytes.end() - 1), bits)) << count;
    // Two codings of the same length differ by at least the final range
    // (2^24 or more in units of the last byte): a flip in the last three
    // bytes never closes. The first byte is never read, but is always 0.
    for (size_t at : {size_t{0}, bytes.size() - 3, bytes.size() - 2, bytes.size() - 1}) {
      for (int bit = 0; bit < 8; ++bit) {
        Bytes flipped = bytes;
        flipped[at] ^= uint8_t(1 << bit);
        jpg::coder::Decoder dec(flipped);
        std::vector<Cell> cells(32);
        for (size_t i = 0; i < count; ++i) (void)(i % 7 == 3 ? dec.direct(0) : dec.bit(cells[i % 32], 0));
        EXPECT_FALSE(dec.closed()) << count << " byte " << at << " bit " << bit;
      }
    }
  }
  // Values the encoder never leaves in code: all ones at the start, and the
  // top value of an odd range that a direct bit leaves unused.
  jpg::coder::Decoder top(Bytes{0, 0xFF, 0xFF, 0xFF, 0xFF});
  EXPECT_TRUE(top.lost);
  jpg::coder::Decoder odd(Bytes{0, 0xFF, 0xFF, 0xFF, 0xFE});
  EXPECT_FALSE(odd.lost);
  EXPECT_EQ(odd.direct(0), 0);
  EXPECT_TRUE(odd.lost);
  EXPECT_FALSE(odd.closed());
}

// The coefficient chunks of a form: offsets [first, end) in the payload, in
// chunk order.
std::vector<std::pair<size_t, size_t>> payload_chunks(const Bytes& payload) {
  size_t pos = 5;
  pos += size_t(*record::get_varint(payload, pos));
  const uint64_t scans = *record::get_varint(payload, pos);
  for (uint64_t s = 0; s < scans; ++s) {
    const uint64_t pads = *record::get_varint(payload, pos);
    for (uint64_t i = 0; i < pads; ++i) {
      (void)*record::get_varint(payload, pos);
      ++pos;
    }
  }
  std::vector<uint64_t> lens(size_t(*record::get_varint(payload, pos)));
  for (uint64_t& len : lens) len = *record::get_varint(payload, pos);
  std::vector<std::pair<size_t, size_t>> out;
  for (uint64_t len : lens) {
    out.emplace_back(pos, pos + len);
    pos += len;
  }
  return out;
}

struct Tally {
  size_t flips = 0, refused = 0, exact = 0;
  // Wrong bytes restored from an envelope that is the library's own envelope
  // of them: nothing in the envelope tells it from an undamaged one.
  std::vector<size_t> undetectable;
  // Wrong bytes restored from any other envelope: the faults this test is for.
  std::vector<size_t> wrong;
};

// Flips each chosen bit of the envelope in turn and restores it through the
// decompression dispatch, on several threads.
Tally flip_each(const Bytes& envelope, const Bytes& original, size_t stride) {
  std::vector<size_t> bits;
  for (size_t b = 0; b < envelope.size() * 8; b += stride) bits.push_back(b);
  std::atomic<size_t> next{0}, refused{0}, exact{0};
  std::mutex lock;
  Tally t;
  auto work = [&] {
    for (size_t i; (i = next++) < bits.size();) {
      Bytes damaged = envelope;
      damaged[bits[i] / 8] ^= uint8_t(1u << (bits[i] % 8));
      auto r = decompress(damaged);
      if (!r.ok()) {
        ++refused;
      } else if (*r == original) {
        ++exact;
      } else {
        Bytes again;
        const bool own = jpeg::wrap(*r, again, inner_codec()) && again == damaged;
        std::lock_guard<std::mutex> g(lock);
        (own ? t.undetectable : t.wrong).push_back(bits[i]);
      }
    }
  };
  std::vector<std::thread> pool;
  const size_t threads = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 4);
  for (size_t k = 0; k < threads; ++k) pool.emplace_back(work);
  for (std::thread& th : pool) th.join();
  t.flips = bits.size();
  t.refused = refused;
  t.exact = exact;
  std::sort(t.undetectable.begin(), t.undetectable.end());
  std::sort(t.wrong.begin(), t.wrong.end());
  return t;
}

TEST(JpgDamage, EverySingleBitFlipIsRefusedOrExact) {
  struct Case {
    const char* name;
    const char* args;
    size_t w, h;
    bool grey;
    size_t chunks;  // coefficient chunks stored
    int kind;       // header blob kind: 1 compressed (block checksums), 0 stored as is
  };
  const Case cases[] = {
      {"small, 4:2:0", "-sample 2x2", 16, 16, false, 2, 1},
      {"restart every MCU, 4:2:2", "-restart 1B -sample 2x1", 32, 16, false, 2, 1},
      {"grayscale", "-grayscale -quality 30", 96, 64, true, 2, 0},
      {"three chunks, 4:4:4", "-sample 1x1 -quality 25", 8, 1024, false, 3, 1},
  };
#ifdef VORL_SANITIZE
  const size_t stride = 29;
#else
  const size_t stride = 1;
#endif
  // Restores run on the calling threads; the flips are spread over a few.
  test::ThreadsScope one(1);
  for (const Case& c : cases) {
    const Bytes file = jd::cjpeg(c.args, c.w, c.h, c.grey);
    Bytes envelope;
    ASSERT_TRUE(jpeg::wrap(file, envelope, inner_codec())) << c.name;
    Bytes head;
    record::put_varint(head, file.size());
    const size_t payload_at = 8 + head.size();
    const Bytes payload(envelope.begin() + ptrdiff_t(payload_at), envelope.end());
    ASSERT_EQ(payload[4], c.kind) << c.name;
    const auto chunks = payload_chunks(payload);
    ASSERT_EQ(chunks.size(), c.chunks) << c.name;
    auto whole = decompress(envelope);
    ASSERT_TRUE(whole.ok() && *whole == file) << c.name;

    const Tally t = flip_each(envelope, file, stride);
    EXPECT_EQ(t.refused + t.exact + t.undetectable.size() + t.wrong.size(), t.flips) << c.name;
    EXPECT_TRUE(t.wrong.empty()) << c.name << ": " << t.wrong.size() << " of " << t.flips
                                 << " flips restore other bytes, the first at bit " << t.wrong.front();
    // What no check can see lies where nothing is checked: a header blob
    // stored as it is, and the first decisions of the chunk that starts from
    // fresh contexts (chunk 0 of several, or chunk 1 alone after an empty
    // chunk 0), whose fresh cells split a power-of-two range in halves, so
    // that a flipped bit there flips one decision and leaves the rest in
    // step (the brightness of a whole component, say).
    const auto fresh = chunks[chunks.size() == 2 ? 1 : 0];
    for (size_t bit : t.undetectable) {
      const size_t at = bit / 8 - payload_at;
      const bool in_blob = c.kind == 0 && at < chunks[0].first;
      EXPECT_TRUE(in_blob || (at >= fresh.first && at < fresh.second))
          << c.name << ": an undetectable flip at payload byte " << at;
    }
    std::printf("[ %s ] %zu flips: %zu refused, %zu restore exactly, %zu undetectable\n", c.name, t.flips, t.refused,
                t.exact, t.undetectable.size());
  }
}


// A payload restored from a row window gives what it gives from whole stores:
// the same file, or no file, for every single-bit flip.
TEST(JpgDamage, RowWindowAgreesWithWholeStoresOnEveryFlip) {
  const std::string one_per_scan = test::temp_dir() + "/window-scans.txt";
  std::ofstream(one_per_scan) << "0;\n1;\n2;\n";
  struct Case {
    const char* name;
    std::string args;
    size_t w, h;
    bool grey;
  };
  const Case cases[] = {
      {"4:2:0", "-sample 2x2", 32, 24, false},
      {"restart every MCU, 4:2:2", "-restart 1B -sample 2x1", 32, 16, false},
      {"grayscale, three chunks", "-grayscale -quality 30", 8, 1024, true},
      {"one scan per component, three chunks", "-sample 2x2 -quality 30 -scans " + one_per_scan, 16, 1024, false},
  };
  // Every bit of the small forms; of the larger ones, bits spread over every
  // chunk.
#ifdef VORL_SANITIZE
  const size_t most = 150;
#else
  const size_t most = 1500;
#endif
  test::ThreadsScope one(1);
  for (const Case& c : cases) {
    const Bytes file = jd::cjpeg(c.args, c.w, c.h, c.grey);
    auto payload = jpg::pack(file, inner_codec());
    ASSERT_TRUE(payload) << c.name;
    ASSERT_EQ(jpg::unpack(*payload, file.size(), jpg::Holding{0, 0}), file) << c.name;
    size_t refused = 0, flips = 0;
    const size_t stride = std::max<size_t>(1, payload->size() * 8 / most) | 1;
    for (size_t bit = 0; bit < payload->size() * 8; bit += stride, ++flips) {
      Bytes damaged = *payload;
      damaged[bit / 8] ^= uint8_t(1u << (bit % 8));
      const auto whole = jpg::unpack(damaged, file.size());
      const auto window = jpg::unpack(damaged, file.size(), jpg::Holding{0, 0});
      ASSERT_EQ(whole, window) << c.name << ": bit " << bit;
      refused += !whole;
    }
    EXPECT_GT(refused, flips / 2) << c.name;
    std::printf("[ %s ] %zu flips of %zu bytes: %zu refused\n", c.name, flips, payload->size(), refused);
  }
}

}  // namespace
}  // namespace vorl::jpg_damage_test
