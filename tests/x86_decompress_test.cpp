// The byte-token decoder: the errors of every failure, and agreement of the
// grouped AVX2 path, the token-by-token path and the scalar twin on valid and
// on mutated streams.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>

#include "fallback.h"
#include "format.h"
#include "x86_compress.h"
#include "x86_decompress.h"
#include "util/testutil.h"

namespace vorl::x86_decompress_test {
namespace {

using test::Bytes;
using x86_decompress::Sections;

struct Kind {
  const char* name;
  const uint32_t* table;
  uint32_t min;
};
const Kind KINDS[] = {{"normal", format::TOKEN_TABLE.data(), 7},
                      {"dense", format::TOKEN_TABLE_DENSE.data(), 5},
                      {"turbo", format::TOKEN_TABLE_TURBO.data(), 10}};

// Sections held in separate exact-size buffers, so that the sanitizers see
// any read past a section's end.
struct OwnedSections {
  Bytes tokens, offsets, extras, literals;
  Sections view() const { return {tokens, offsets, extras, literals}; }
};

constexpr uint8_t CANARY = 0xA5;

// Output of one decoder run: the result and the whole buffer (history,
// block region and the slack after it).
struct Outcome {
  bool ok;
  CodecError error;
  Bytes buffer;
};

enum class Path { Grouped, Tokenwise, Fallback };

// Decodes into a buffer laid out as [history | raw_len bytes | 64 canary
// bytes]; capacity excludes the canary unless `capacity` is given.
Outcome decode(Path path, const OwnedSections& s, const Kind& k, const Bytes& history, uint32_t raw_len,
           size_t capacity = SIZE_MAX) {
  Bytes buf(history.size() + raw_len + 64, CANARY);
  std::copy(history.begin(), history.end(), buf.begin());
  uint8_t* out = buf.data() + history.size();
  size_t cap = capacity == SIZE_MAX ? raw_len : capacity;
  uint32_t base = k.min + 14;
  Result<size_t> r = size_t(0);
  switch (path) {
    case Path::Grouped:
      r = x86_decompress::decompress_avx2(s.view(), out, cap, buf.data(), raw_len, k.table, base);
      break;
    case Path::Tokenwise:
      r = x86_decompress::decompress_tokenwise(s.view(), out, cap, buf.data(), raw_len, k.table, base);
      break;
    case Path::Fallback:
      r = fallback::decompress_fallback_raw(s.view(), out, cap, buf.data(), raw_len, k.min, base);
      break;
  }
  Outcome run{r.ok(), r.ok() ? CodecError{} : r.error(), std::move(buf)};
  if (r.ok()) {
    EXPECT_EQ(*r, raw_len);
  }
  return run;
}

bool canary_intact(const Outcome& r, size_t from) {
  for (size_t i = from; i < r.buffer.size(); ++i)
    if (r.buffer[i] != CANARY) return false;
  return true;
}

TEST(ByteTokenDecoderTest, FailureTable) {
  const CodecError extras = CodecError::corrupted("Insufficient extras in bitstream");
  const CodecError exceeds = CodecError::corrupted("Token output exceeds declared block length");
  const CodecError overrun = CodecError::corrupted("Literal stream overrun");
  const CodecError offsets = CodecError::corrupted("Insufficient match offsets in bitstream");
  const CodecError mismatch = CodecError::corrupted("Decompressed length mismatch");
  struct Case {
    const char* name;
    OwnedSections s;
    uint32_t raw_len;
    size_t history;
    CodecError error;
    size_t decoded;  // bytes the tokens before the failing one produced
    size_t capacity = SIZE_MAX;
  } cases[] = {
      {"capacity", {{0x01}, {}, {}, {'a'}}, 10, 0, CodecError::output_too_small(10, 9), 0, 9},
      {"literal extension missing", {{0x01, 0x07}, {}, {}, {'a'}}, 10, 0, extras, 1},
      {"literal extension 255 without u16", {{0x07}, {}, {255, 1}, {}}, 300, 0, extras, 0},
      {"match extension missing", {{0x01, 0x78}, {1, 0}, {}, {'a'}}, 100, 0, extras, 1},
      {"match extension after literal extension", {{0x7F}, {1, 0}, {0}, Bytes(7, 'x')}, 100, 0, extras, 0},
      {"literals past raw_len", {{0x02, 0x05}, {}, {}, Bytes(7, 'x')}, 6, 0, exceeds, 2},
      {"match past raw_len", {{0x01, 0x08}, {1, 0}, {}, {'a'}}, 7, 0, exceeds, 1},
      {"extended match past raw_len", {{0x01, 0x78}, {1, 0}, {200}, {'a'}}, 200, 0, exceeds, 1},
      {"literal section short", {{0x02, 0x05}, {}, {}, Bytes(6, 'x')}, 100, 0, overrun, 2},
      {"offset section empty", {{0x01, 0x08}, {}, {}, {'a'}}, 100, 0, offsets, 1},
      {"offset section one byte", {{0x01, 0x08}, {1}, {}, {'a'}}, 100, 0, offsets, 1},
      {"offset 0", {{0x06, 0x08}, {0, 0}, {}, Bytes(6, 'x')}, 100, 0, CodecError::offset_out_of_bounds(0, 6), 6},
      {"offset past output", {{0x06, 0x08}, {7, 0}, {}, Bytes(6, 'x')}, 100, 0,
       CodecError::offset_out_of_bounds(7, 6), 6},
      {"offset past history", {{0x06, 0x08}, {17, 0}, {}, Bytes(6, 'x')}, 100, 10,
       CodecError::offset_out_of_bounds(17, 16), 6},
      {"offset bit 16", {{0x06, 0x88}, {0, 0}, {}, Bytes(6, 'x')}, 100, 10,
       CodecError::offset_out_of_bounds(65536, 16), 6},
      {"tokens end early", {{0x03, 0x00}, {}, {}, Bytes(3, 'x')}, 5, 0, mismatch, 3},
      {"no tokens", {{}, {}, {}, {}}, 1, 0, mismatch, 0},
  };
  for (const auto& c : cases) {
    Bytes history = test::random_bytes(c.history, 9);
    for (Path p : {Path::Grouped, Path::Tokenwise, Path::Fallback}) {
      Outcome r = decode(p, c.s, KINDS[0], history, c.raw_len, c.capacity);
      ASSERT_FALSE(r.ok) << c.name;
      EXPECT_EQ(r.error, c.error) << c.name << ": " << r.error.to_string();
      // What the tokens before the failing one wrote is in place.
      for (size_t i = 0; i < c.decoded; ++i) EXPECT_EQ(r.buffer[c.history + i], c.s.literals[i]) << c.name;
    }
  }
}

TEST(ByteTokenDecoderTest, AcceptedOddities) {
  // An empty token (L = 0, C = 0) does nothing; unused trailing section bytes
  // are not an error; an offset of 1 repeats the last byte; offset bit 16.
  OwnedSections s{{0x00, 0x02, 0x00, 0x08}, {1, 0, 9, 9}, {7, 7}, {'a', 'b', 'z', 'z'}};
  for (Path p : {Path::Grouped, Path::Tokenwise, Path::Fallback}) {
    Outcome r = decode(p, s, KINDS[0], {}, 9);
    ASSERT_TRUE(r.ok) << r.error.to_string();
    EXPECT_EQ(std::string(r.buffer.begin(), r.buffer.begin() + 9), "abbbbbbbb");
  }
  Bytes history(65536, 'h');
  history[0] = 'Q';
  OwnedSections far{{0x80 | 0x08}, {0, 0}, {}, {}};
  for (Path p : {Path::Grouped, Path::Tokenwise, Path::Fallback}) {
    Outcome r = decode(p, far, KINDS[0], history, 7);
    ASSERT_TRUE(r.ok) << r.error.to_string();
    EXPECT_EQ(r.buffer[history.size()], 'Q') << "offset 65536 reaches the history's first byte";
  }
}

// A random valid stream of sequences: sections made by the encoders' token
// emission, and the output it must restore.
struct SeqStream {
  OwnedSections s;
  Bytes history, expected;
};

// With `one_byte_extensions`, nearly every token extends both its literal
// count and its match length by one byte (no 16-bit ones but a rare few), so
// that whole groups carry many extensions.
SeqStream make_stream(const Kind& k, size_t sequences, std::mt19937_64& rng, bool long_lengths,
                      bool one_byte_extensions = false) {
  SeqStream st;
  st.history = test::random_bytes(rng() % 3 == 0 ? 0 : 1 + rng() % 70000, rng());
  struct Seq {
    size_t lits;
    uint32_t len, off;
  };
  std::vector<Seq> seqs;
  size_t produced = 0;
  const uint32_t base = k.min + 14;
  for (size_t i = 0; i < sequences; ++i) {
    Seq q{};
    uint32_t r = rng() % 100;
    q.lits = r < 50 ? rng() % 7 : r < 85 ? 7 + rng() % 40 : r < 95 ? 200 + rng() % 100 : 261 + rng() % 700;
    if (long_lengths && (i == 3 || i == sequences - 1)) q.lits = 65790 + rng() % 20;  // around the longest token
    if (one_byte_extensions) q.lits = rng() % 300 == 0 ? 262 + rng() % 50 : 7 + rng() % 254;
    bool last = i + 1 == sequences;
    size_t avail = st.history.size() + produced + q.lits;
    if (!(last && rng() % 2) && avail > 0) {
      r = rng() % 100;
      q.len = r < 50 ? k.min + rng() % 14 : r < 80 ? base + rng() % 260 : base + 250 + rng() % 20;
      if (long_lengths && rng() % 10 == 0) q.len = base + 255 + rng() % 2000;
      if (one_byte_extensions) q.len = rng() % 300 == 0 ? base + 255 + rng() % 50 : base + rng() % 255;
      r = rng() % 100;
      uint64_t off = r < 15 ? 1 + rng() % 7 : r < 30 ? 8 + rng() % 8 : r < 45 ? 16 + rng() % 16
                   : r < 80 ? 32 + rng() % 500 : 1 + rng() % 131071;
      q.off = static_cast<uint32_t>(std::min<uint64_t>(off, std::min<size_t>(avail, 131071)));
    }
    produced += q.lits + q.len;
    seqs.push_back(q);
  }
  st.expected.resize(st.history.size() + produced);
  std::copy(st.history.begin(), st.history.end(), st.expected.begin());
  size_t pos = st.history.size();
  for (const Seq& q : seqs) {
    for (size_t i = 0; i < q.lits; ++i) st.expected[pos++] = static_cast<uint8_t>(rng() % 8 ? 'a' + rng() % 4 : rng());
    for (size_t i = 0; i < q.len; ++i, ++pos) st.expected[pos] = st.expected[pos - q.off];
  }
  // Emit through the encoders' shared token emission.
  x86_compress::Sections sec;
  sec.prepare(produced);
  {
    const uint8_t* end = st.expected.data() + st.expected.size();
    x86_compress::Emitter e(sec, end);
    const uint8_t* p = st.expected.data() + st.history.size();
    for (const Seq& q : seqs) {
      switch (k.min) {
        case 7: e.sequence<7>(p, q.lits, q.len, q.off); break;
        case 5: e.sequence<5>(p, q.lits, q.len, q.off); break;
        default: e.sequence<10>(p, q.lits, q.len, q.off); break;
      }
      p += q.lits + q.len;
    }
  }
  auto own = [](std::span<const uint8_t> v) { return Bytes(v.begin(), v.end()); };
  st.s = {own(sec.tokens()), own(sec.offsets()), own(sec.extras()), own(sec.literals())};
  st.expected.erase(st.expected.begin(), st.expected.begin() + st.history.size());
  return st;
}

TEST(ByteTokenDecoderTest, GroupedPathEqualsTokenwiseAndFallback) {
  std::mt19937_64 rng(42);
  // Token counts around the group size, multiples of it, and longer streams;
  // offsets below 8, 8-15, 16-31 and farther; lengths with 16-bit extensions;
  // groups whose every token has one-byte extensions, with a rare 16-bit one.
  const size_t counts[] = {1, 31, 32, 33, 63, 64, 65, 97, 500, 2000};
  for (const Kind& k : KINDS) {
    for (size_t n : counts) {
      for (int rep = 0; rep < 6; ++rep) {
        SeqStream st = make_stream(k, n, rng, rep % 2 == 1 && rep < 4, rep >= 4);
        ASSERT_LT(st.expected.size(), size_t(1) << 24);
        uint32_t raw_len = static_cast<uint32_t>(st.expected.size());
        for (Path p : {Path::Grouped, Path::Tokenwise, Path::Fallback}) {
          Outcome r = decode(p, st.s, k, st.history, raw_len);
          ASSERT_TRUE(r.ok) << k.name << " n=" << n << " " << r.error.to_string();
          ASSERT_TRUE(std::equal(st.expected.begin(), st.expected.end(), r.buffer.begin() + st.history.size()))
              << k.name << " n=" << n << " path " << int(p);
          ASSERT_TRUE(canary_intact(r, st.history.size() + raw_len)) << "wrote past the block";
        }
      }
    }
  }
}

// Every near offset (1 to 40) with lengths around the wide copies' steps (16,
// 32, 64) and far beyond them, each match after 0 to 2 literals, in streams
// long enough that the grouped path copies them: each path restores every
// byte as a forward byte copy would.
TEST(ByteTokenDecoderTest, NearOffsetsAtEveryLengthStep) {
  std::mt19937_64 rng(7);
  for (const Kind& k : KINDS) {
    const uint32_t lens[] = {k.min, 15, 16, 17, 24, 31, 32, 33, 47, 48, 63, 64, 65, 96, 97, 130, 300};
    const Bytes history = test::random_bytes(64, rng());
    Bytes expected = history;
    x86_compress::Sections sec;
    std::vector<std::array<uint32_t, 3>> seqs;  // literals, length, offset
    for (uint32_t off = 1; off <= 40; ++off)
      for (uint32_t len : lens)
        if (len >= k.min) seqs.push_back({static_cast<uint32_t>(rng() % 3), len, off});
    size_t produced = 0;
    for (auto& q : seqs) {
      for (uint32_t i = 0; i < q[0]; ++i) expected.push_back(static_cast<uint8_t>(rng()));
      for (uint32_t i = 0; i < q[1]; ++i) expected.push_back(expected[expected.size() - q[2]]);
      produced += q[0] + q[1];
    }
    sec.prepare(produced);
    {
      x86_compress::Emitter e(sec, expected.data() + expected.size());
      const uint8_t* p = expected.data() + history.size();
      for (auto& q : seqs) {
        switch (k.min) {
          case 7: e.sequence<7>(p, q[0], q[1], q[2]); break;
          case 5: e.sequence<5>(p, q[0], q[1], q[2]); break;
          default: e.sequence<10>(p, q[0], q[1], q[2]); break;
        }
        p += q[0] + q[1];
      }
    }
    auto own = [](std::span<const uint8_t> v) { return Bytes(v.begin(), v.end()); };
    OwnedSections s{own(sec.tokens()), own(sec.offsets()), own(sec.extras()), own(sec.literals())};
    ASSERT_GE(s.tokens.size(), 32u * 20);
    const uint32_t raw_len = static_cast<uint32_t>(produced);
    for (Path path : {Path::Grouped, Path::Tokenwise, Path::Fallback}) {
      Outcome r = decode(path, s, k, history, raw_len);
      ASSERT_TRUE(r.ok) << k.name << " " << r.error.to_string();
      for (size_t i = 0; i < raw_len; ++i)
        ASSERT_EQ(r.buffer[history.size() + i], expected[history.size() + i])
            << k.name << " path " << int(path) << " byte " << i;
      ASSERT_TRUE(canary_intact(r, history.size() + raw_len)) << "wrote past the block";
    }
  }
}

// Truncations and single-byte changes of valid sections and of raw_len: the
// three paths agree on every result and never write past the block.
TEST(ByteTokenDecoderTest, MutatedStreamsAgreeAcrossPaths) {
  std::mt19937_64 rng(7);
  int iterations = 0;
  for (const Kind& k : KINDS) {
    for (int rep = 0; rep < 12; ++rep) {
      SeqStream st = make_stream(k, 40 + rng() % 80, rng, false);
      for (int m = 0; m < 40; ++m, ++iterations) {
        OwnedSections s = st.s;
        uint32_t raw_len = static_cast<uint32_t>(st.expected.size());
        Bytes* parts[] = {&s.tokens, &s.offsets, &s.extras, &s.literals};
        Bytes& part = *parts[rng() % 4];
        switch (rng() % 4) {
          case 0:
            if (!part.empty()) part.resize(rng() % part.size());
            break;
          case 1:
          case 2:
            if (!part.empty()) part[rng() % part.size()] = static_cast<uint8_t>(rng());
            break;
          default:
            raw_len = static_cast<uint32_t>(rng() % (raw_len + 100));
            break;
        }
        Outcome g = decode(Path::Grouped, s, k, st.history, raw_len);
        Outcome t = decode(Path::Tokenwise, s, k, st.history, raw_len);
        Outcome f = decode(Path::Fallback, s, k, st.history, raw_len);
        ASSERT_EQ(g.ok, t.ok);
        ASSERT_EQ(g.ok, f.ok);
        if (g.ok) {
          EXPECT_EQ(g.buffer, t.buffer);
          EXPECT_EQ(g.buffer, f.buffer);
        } else {
          EXPECT_EQ(g.error, t.error) << g.error.to_string() << " / " << t.error.to_string();
          EXPECT_EQ(g.error, f.error) << g.error.to_string() << " / " << f.error.to_string();
        }
        for (const Outcome* r : {&g, &t, &f}) ASSERT_TRUE(canary_intact(*r, st.history.size() + raw_len));
      }
    }
  }
  EXPECT_GT(iterations, 1000);
}

// A zero offset at each place in turn: the failing token lies at every
// position of a group, and a group that fails part way through must give the
// checked path's error and never write past the block.
TEST(ByteTokenDecoderTest, ZeroOffsetAtEveryTokenAgreesAcrossPaths) {
  std::mt19937_64 rng(11);
  for (const Kind& k : KINDS) {
    SeqStream st = make_stream(k, 150, rng, false);
    const uint32_t raw_len = static_cast<uint32_t>(st.expected.size());
    for (size_t at = 0; at + 2 <= st.s.offsets.size(); at += 2) {
      OwnedSections s = st.s;
      s.offsets[at] = 0;
      s.offsets[at + 1] = 0;
      Outcome g = decode(Path::Grouped, s, k, st.history, raw_len);
      Outcome t = decode(Path::Tokenwise, s, k, st.history, raw_len);
      ASSERT_EQ(g.ok, t.ok) << k.name << " offset " << at / 2;
      if (g.ok) {
        EXPECT_EQ(g.buffer, t.buffer);
      } else {
        EXPECT_EQ(g.error, t.error) << g.error.to_string() << " / " << t.error.to_string();
      }
      ASSERT_TRUE(canary_intact(g, st.history.size() + raw_len));
    }
  }
}

}  // namespace
}  // namespace vorl::x86_decompress_test
