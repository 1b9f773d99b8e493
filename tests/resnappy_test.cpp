// The Snappy re-creator: exact blocks, the decoder's refusals, re-creation of
// libsnappy's own blocks, agreement of every setting with a plain reference
// encoder, and a bounded fuzz of reproduce.
#include <gtest/gtest.h>
#include <immintrin.h>
#include <snappy-c.h>

#include <bit>
#include <cstdio>
#include <random>

#include "resnappy.h"
#include "util/testutil.h"

namespace vorl::resnappy_test {
namespace {

using test::Bytes;

// libsnappy's block of `in`.
Bytes libsnappy_block(const Bytes& in) {
  // snappy_compress reads len as the room in out and writes back the block's size, so the buffer
  // starts at the worst-case size and is cut afterwards.
  size_t len = snappy_max_compressed_length(in.size());
  Bytes out(len);
  EXPECT_EQ(snappy_compress(reinterpret_cast<const char*>(in.data()), in.size(), reinterpret_cast<char*>(out.data()),
                            &len),
            SNAPPY_OK);
  out.resize(len);
  return out;
}

// Runs of one byte with lengths from 1 to 300, some repeated patterns between.
Bytes runs(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  Bytes out;
  out.reserve(n);
  while (out.size() < n) {
    // One draw feeds the whole piece: bit 0 picks run or pattern, the bits from 8 up give the
    // length, and higher bits give the run's byte or the shift of the letters. The last piece may
    // overshoot n, hence the resize at the end.
    const uint64_t r = rng();
    const size_t len = 1 + (r >> 8) % 300;
    if (r & 1) {
      out.insert(out.end(), len, uint8_t(r >> 24));
    } else {
      for (size_t i = 0; i < len; ++i) out.push_back(uint8_t("abcab"[i % 5] + (r >> 40) % 3));
    }
  }
  out.resize(n);
  return out;
}

// make must return exactly the number of bytes asked for; LibsnappyBlocksAndReference asserts it.
struct InputKind {
  const char* name;
  Bytes (*make)(size_t);
};
// The name "text" is also compared in the sanitizer build, where it is the one kind still run
// above 131072 bytes, so renaming it changes what is covered.
const InputKind INPUT_KINDS[] = {
    {"text", [](size_t n) { return test::text_bytes(n, 22); }},
    {"binary", [](size_t n) { return test::system_binary(n); }},
    {"random", [](size_t n) { return test::random_bytes(n, 22); }},
    {"runs", [](size_t n) { return runs(n, 22); }},
};

// The sizes sit on both sides of the encoder's borders: 14/15 for a literal-only fragment, 255/256
// for the table rule, 65536 for the fragment length. 65550, 65551, 65664 and 65665 leave last
// fragments of 14, 15, 128 and 129 bytes, the edges of last_fragment_differs.
constexpr size_t SIZES[] = {0,     1,     14,    15,    16,    31,    32,     33,          255,
                                   256,   257,   300,   4096,  16384, 65535, 65536,  65537,       65550,
                                   65551, 65600, 65636, 65664, 65665, 131072, 1 << 20, (1 << 20) + 100};

// libsnappy sizes its last fragment's table by the fragment alone; the block
// format's own rule looks at the whole length, and the two differ only for a
// last fragment of 15 to 128 bytes after the first 64 KiB.
bool last_fragment_differs(size_t n) {
  // Below 15 bytes no table is used, and from 129 bytes up rounding to a power of two gives at
  // least 256 entries anyway. For example, 65636 leaves 100 bytes, which get 128 entries by the
  // whole-length rule.
  const size_t last = n % 65536;
  return n > 65536 && last >= 15 && last <= 128;
}

// ---- A plain reference encoder: one position at a time, no shortcuts. ----

uint32_t ref_index(uint32_t x, uint32_t bits, uint32_t variant, uint32_t size) {
  // size must be a power of two above 1, as a log2 of 0 would make the default case shift by 32,
  // which is undefined. ref_compress passes at least 16.
  const uint32_t log2 = uint32_t(std::countr_zero(size));
  switch (variant) {
    case 0:
      // The shift depends on bits even when the table is smaller. With 512 entries, bits 14
      // selects product bits 18 to 26 and bits 15 selects 17 to 25.
      return ((x * 0x1E35A7BDu) >> (32 - bits)) & (size - 1);
    case 1: {
      // The mask is both the starting register and the final filter. Its bit 0 is clear, so the
      // result is shifted down once: 512 entries give mask 1022 and indices 0 to 511.
      const uint32_t mask = 2 * (size - 1);
      uint32_t r = mask ^ x;
      for (int k = 0; k < 4; ++k) r = (r >> 8) ^ resnappy::CRC[r & 0xFF];
      return (r & mask) >> 1;
    }
    default:
      // Here the top bits of the product are used whatever the setting's bits: 512 entries take
      // bits 23 to 31.
      return (x * 0x1E35A7BDu) >> (32 - log2);
  }
}

// Writes a copy with a two-byte offset, low byte first. len must be 1 to 64 to fit the six bits
// above the tag; length 64 at offset 1 gives FE 01 00.
void ref_copy(Bytes& out, uint32_t offset, uint32_t len) {
  out.push_back(uint8_t(((len - 1) << 2) | 2));
  out.push_back(uint8_t(offset & 0xFF));
  out.push_back(uint8_t(offset >> 8));
}

// Writes the length preamble, then encodes fragments of up to 65536 bytes independently. The table
// is new for each fragment and positions count from its start, so no match reaches into an earlier
// one and offsets fit in 16 bits.
Bytes ref_compress(const Bytes& plain, uint32_t bits, uint32_t variant) {
  Bytes out;
  // Seven bits per byte, lowest first, with the high bit set while more follow: 200 becomes C8 01.
  // The test sits after the push so that a length of 0 still writes one byte.
  for (uint32_t v = uint32_t(plain.size());; v >>= 7) {
    out.push_back(uint8_t((v & 0x7F) | (v >= 0x80 ? 0x80 : 0)));
    if (v < 0x80) break;
  }
  const size_t n = plain.size();
  for (size_t at = 0; at < n; at += 65536) {
    const size_t s = std::min<size_t>(65536, n - at);
    const uint8_t* f = plain.data() + at;
    auto literal = [&](int64_t from, int64_t to) {
      resnappy::emit_literal(out, std::span<const uint8_t>(f + from, size_t(to - from)));
    };
    if (s < 15) {
      literal(0, int64_t(s));
      continue;
    }
    // The fragment length s sets the size, but whether the 256-entry minimum holds depends on the
    // whole length n. With bits 14, a 100-byte input gets 256 entries, a 300-byte input 512, and a
    // 20000-byte fragment the full 16384.
    uint32_t size = 256;
    if (s > (size_t{1} << bits)) {
      size = 1u << bits;
    } else if (n >= 256) {
      size = 1;
      while (size < s) size *= 2;
    }
    // Zero is also a real position, so an unused slot offers position 0 as a candidate. That is
    // harmless because the words are compared before a match is taken, and searches start at
    // position 1, so the offset cannot be 0.
    std::vector<uint32_t> table(size, 0);
    auto word = [&](int64_t p) { return uint32_t(f[p]) | f[p + 1] << 8 | f[p + 2] << 16 | uint32_t(f[p + 3]) << 24; };
    auto index = [&](int64_t p) { return ref_index(word(p), bits, variant, size); };
    // Signed, because a 15-byte fragment has limit 0 and the first probe at 1 is already past it;
    // such a fragment comes out as one literal. Stopping here also keeps the four-byte reads of
    // word inside the fragment.
    const int64_t limit = int64_t(s) - 15;
    int64_t e = 0;
    for (;;) {
      // Look for a match from e + 1, the step growing by one every 32 misses.
      int64_t p = e + 1;
      uint32_t skip = 32;
      int64_t c = 0;
      bool last = false;
      for (;;) {
        const uint32_t h = index(p);
        // skip grows by the step itself: 32 probes of step 1 take it from 32 to 64, then 16 probes
        // of step 2 take it to 96.
        const uint32_t step = skip >> 5;
        skip += step;
        // The bound is tested on the next position, before the table is touched, so p itself is
        // given up when its successor would pass the limit.
        if (p + step > limit) {
          last = true;
          break;
        }
        // The old entry must be read before p replaces it, or p would match itself at offset 0.
        c = table[h];
        table[h] = uint32_t(p);
        if (word(c) == word(p)) break;
        p += step;
      }
      if (last) {
        literal(e, int64_t(s));
        break;
      }
      literal(e, p);
      bool finished = false;
      for (;;) {
        // The four bytes are already known equal. The match may run past p into its own output, as
        // in a run at offset 1, but stops at the fragment's end.
        int64_t len = 4;
        while (size_t(p + len) < s && f[p + len] == f[c + len]) ++len;
        const uint32_t o = uint32_t(p - c);
        uint32_t m = uint32_t(len);
        // Splitting keeps the final piece at 4 bytes or more, the least a one-byte-offset copy can
        // hold. 70 becomes 64 + 6, while 67 becomes 60 + 7 rather than 64 + 3.
        while (m >= 68) {
          ref_copy(out, o, 64);
          m -= 64;
        }
        if (m > 64) {
          ref_copy(out, o, 60);
          m -= 60;
        }
        // The short form has room for lengths 4 to 11 and 11 offset bits, the top three of them in
        // the tag. Length 6 at offset 100 gives 09 64.
        if (o <= 2047 && m < 12) {
          out.push_back(uint8_t(((m - 4) << 2) | 1 | ((o >> 8) << 5)));
          out.push_back(uint8_t(o & 0xFF));
        } else {
          ref_copy(out, o, m);
        }
        p += len;
        if (p >= limit) {
          if (size_t(p) < s) literal(p, int64_t(s));
          finished = true;
          break;
        }
        // p - 1 is entered before p is looked up, so it can itself be the candidate. Other
        // positions inside the match stay out of the table, and changing that would change later
        // matches.
        table[index(p - 1)] = uint32_t(p - 1);
        const uint32_t h = index(p);
        c = table[h];
        table[h] = uint32_t(p);
        if (word(c) != word(p)) break;
      }
      if (finished) break;
      // p is already in the table but found no match, so it begins the next literal and the search
      // resumes at p + 1.
      e = p;
    }
  }
  return out;
}


Bytes block_with(std::initializer_list<uint8_t> head, const Bytes& body) {
  Bytes out(head);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

}  // namespace

TEST(Resnappy, SettingsTable) {
  const resnappy::Setting expected[] = {{14, 0}, {15, 0}, {14, 1}, {15, 1}, {14, 2}};
  for (uint8_t i = 0; i < 5; ++i) {
    auto s = resnappy::setting_of(i);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->bits, expected[i].bits);
    EXPECT_EQ(s->variant, expected[i].variant);
  }
  // The loop variable is an int so that a failure prints a number, not a character.
  for (int i : {5, 6, 255}) EXPECT_FALSE(resnappy::setting_of(uint8_t(i))) << i;
  EXPECT_EQ(resnappy::CRC[0], 0u);
  EXPECT_EQ(resnappy::CRC[1], 0xF26B8303u);
  EXPECT_EQ(resnappy::CRC[128], 0x82F63B78u);
  EXPECT_EQ(resnappy::CRC[255], 0xAD7D5351u);
}

// The crc32 instruction and four table steps give the same register.
TEST(Resnappy, CrcInstructionMatchesTable) {
  std::mt19937 rng(7);
  for (int i = 0; i < 10000; ++i) {
    // Gives the masks of table sizes 256 to 32768, 510 to 65534, built as in ref_index.
    const uint32_t mask = 2 * ((1u << (8 + i % 8)) - 1);
    const uint32_t x = rng();
    uint32_t r = mask ^ x;
    for (int k = 0; k < 4; ++k) r = (r >> 8) ^ resnappy::CRC[r & 0xFF];
    ASSERT_EQ(_mm_crc32_u32(mask, x), r) << x;
  }
}

TEST(Resnappy, ExactBlocks) {
  const Bytes fourteen = test::bytes_of("fourteen bytes");
  ASSERT_EQ(fourteen.size(), 14u);
  for (const auto& s : resnappy::SNAPPY_SETTINGS) {
    EXPECT_EQ(resnappy::compress({}, s.bits, s.variant), Bytes{0x00});
    // 0E is the length 14, and 34 is the literal tag (14 - 1) << 2.
    EXPECT_EQ(resnappy::compress(fourteen, s.bits, s.variant), block_with({0x0E, 0x34}, fourteen));
  }
  EXPECT_EQ(resnappy::decompress(Bytes{0x00}), Bytes{});
  EXPECT_EQ(resnappy::decompress(block_with({0x0E, 0x34}, fourteen)), fourteen);

  // 'x', 98 bytes 'z', then the first 70 bytes again and a tail: the run is a
  // match at offset 1 that ends at 100, where the repeat of the start is
  // found at once, 70 bytes at offset 100: FE 64 00 then 09 64.
  Bytes plain(1, 'x');
  plain.insert(plain.end(), 99, 'z');
  plain.insert(plain.end(), plain.begin(), plain.begin() + 70);
  // The tail is the 30 distinct values 48 to 77, so nothing in it repeats, and its first byte ends
  // the 70-byte match.
  for (int i = 0; i < 30; ++i) plain.push_back(uint8_t("0123456789"[i % 10] + i / 10 * 10));
  ASSERT_EQ(plain.size(), 200u);
  for (const auto& s : resnappy::SNAPPY_SETTINGS) {
    const Bytes block = resnappy::compress(plain, s.bits, s.variant);
    // C8 01 is the length 200 and 04 the two-byte literal "xz". The 98-byte run splits into 64 (FE
    // 01 00) and 34 (86 01 00).
    const Bytes head{0xC8, 0x01, 0x04, 'x', 'z', 0xFE, 0x01, 0x00, 0x86, 0x01, 0x00, 0xFE, 0x64, 0x00, 0x09, 0x64};
    ASSERT_GE(block.size(), head.size());
    EXPECT_EQ(Bytes(block.begin(), block.begin() + long(head.size())), head) << s.bits << "," << s.variant;
    EXPECT_EQ(resnappy::decompress(block), plain);
  }
}

TEST(Resnappy, EmitLiteralLengths) {
  struct Case {
    size_t len;
    Bytes head;
  };
  // Lengths are stored minus one. Up to 60 they fit in the tag; the other cases stand on both
  // sides of each step to one, two and three extra bytes.
  const Case cases[] = {{1, {0x00}},          {60, {0xEC}},           {61, {0xF0, 60}},
                        {256, {0xF0, 0xFF}},  {257, {0xF4, 0x00, 0x01}}, {65536, {0xF4, 0xFF, 0xFF}},
                        {65537, {0xF8, 0x00, 0x00, 0x01}}};
  for (const Case& c : cases) {
    const Bytes lit = test::random_bytes(c.len, c.len);
    // The byte already in out shows that emit_literal appends and leaves earlier content alone.
    Bytes out{0xAA};
    resnappy::emit_literal(out, lit);
    Bytes want{0xAA};
    want.insert(want.end(), c.head.begin(), c.head.end());
    want.insert(want.end(), lit.begin(), lit.end());
    EXPECT_EQ(out, want) << c.len;
  }
}

// Well-formed and malformed blocks: what the decoder gives back.
TEST(Resnappy, DecompressCases) {
  struct Case {
    const char* name;
    Bytes block;
    std::optional<Bytes> plain;
  };
  const Bytes abc = test::bytes_of("abc");
  // An absent plain means refusal, which differs from an empty result. In the two-byte-offset
  // case, 0E 02 00 copies 4 bytes from 2 back, so "ab" grows to "ababab"; in the 3-bit case, 21 01
  // means offset 257, past the two bytes written.
  const Case cases[] = {
      {"empty input", {}, std::nullopt},
      {"empty plain", {0x00}, Bytes{}},
      {"preamble cut", {0x80}, std::nullopt},
      {"preamble of five bytes", {0x83, 0x80, 0x80, 0x80, 0x00, 0x08, 'a', 'b', 'c'}, abc},
      {"sixth preamble byte", {0x83, 0x80, 0x80, 0x80, 0x80, 0x00, 0x08, 'a', 'b', 'c'}, std::nullopt},
      {"literal", {0x03, 0x08, 'a', 'b', 'c'}, abc},
      {"literal cut", {0x03, 0x08, 'a', 'b'}, std::nullopt},
      {"literal length byte missing", {0x03, 0xF0}, std::nullopt},
      {"literal of 2^32 bytes", {0x03, 0xFC, 0xFF, 0xFF, 0xFF, 0xFF, 'a', 'b', 'c'}, std::nullopt},
      {"copy 1-byte offset", {0x05, 0x00, 'a', 0x01, 0x01}, test::bytes_of("aaaaa")},
      {"copy offset 0", {0x05, 0x00, 'a', 0x01, 0x00}, std::nullopt},
      {"copy offset past output", {0x06, 0x04, 'a', 'b', 0x01, 0x03}, std::nullopt},
      {"copy 1-byte offset cut", {0x05, 0x00, 'a', 0x01}, std::nullopt},
      {"copy 2-byte offset", {0x06, 0x04, 'a', 'b', 0x0E, 0x02, 0x00}, test::bytes_of("ababab")},
      {"copy 2-byte offset cut", {0x06, 0x04, 'a', 'b', 0x0E, 0x02}, std::nullopt},
      {"copy 4-byte offset", {0x05, 0x04, 'a', 'b', 0x0B, 0x01, 0x00, 0x00, 0x00}, test::bytes_of("abbbb")},
      {"copy 4-byte offset cut", {0x05, 0x04, 'a', 'b', 0x0B, 0x01, 0x00, 0x00}, std::nullopt},
      {"copy 4-byte offset past output", {0x05, 0x04, 'a', 'b', 0x0B, 0x00, 0x00, 0x00, 0x01}, std::nullopt},
      {"copy 3-bit high offset", {0x05, 0x04, 'a', 'b', 0x21, 0x01}, std::nullopt},
      {"output past claim", {0x02, 0x08, 'a', 'b', 'c'}, std::nullopt},
      {"copy past claim", {0x04, 0x00, 'a', 0x01, 0x01}, std::nullopt},
      {"output short of claim", {0x04, 0x08, 'a', 'b', 'c'}, std::nullopt},
      {"claim of 2^35 - 1", {0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x00, 'a'}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resnappy::decompress(c.block), c.plain) << c.name;
  }
}

// 300 bytes: a 512-entry table under every setting. (14, 0) and (15, 0) take
// different bits of the product, so their blocks differ for some inputs.
TEST(Resnappy, SmallInputTableBits) {
  int differ = 0;
  for (uint64_t seed = 0; seed < 20; ++seed) {
    Bytes plain = test::text_bytes(300, seed);
    for (const auto& s : resnappy::SNAPPY_SETTINGS) {
      EXPECT_EQ(resnappy::compress(plain, s.bits, s.variant), ref_compress(plain, s.bits, s.variant))
          << seed << " " << s.bits << "," << s.variant;
    }
    // Counts the seeds where the two settings part; with none, this test could not tell them
    // apart.
    differ += resnappy::compress(plain, 14, 0) != resnappy::compress(plain, 15, 0);
  }
  EXPECT_GT(differ, 0);
}

// Every block libsnappy writes comes back under (14, 0), except where its
// last fragment's table differs (see last_fragment_differs); every
// setting agrees with the reference encoder on the same inputs.
TEST(Resnappy, LibsnappyBlocksAndReference) {
  for (const InputKind& kind : INPUT_KINDS) {
    for (size_t n : SIZES) {
#ifdef VORL_SANITIZE
      if (n > 131072 && std::string(kind.name) != "text") continue;
#endif
      const Bytes plain = kind.make(n);
      ASSERT_EQ(plain.size(), n);
      const Bytes block = libsnappy_block(plain);
      const auto got = resnappy::reproduce(block);
      std::string found = "absent";
      if (got) {
        found = std::to_string(got->bits) + "," + std::to_string(got->variant);
        EXPECT_EQ(got->plain, plain);
        EXPECT_EQ(resnappy::SNAPPY_SETTINGS[got->index].bits, got->bits);
        EXPECT_EQ(resnappy::SNAPPY_SETTINGS[got->index].variant, got->variant);
        EXPECT_EQ(resnappy::compress(plain, got->bits, got->variant), block);
      }
      // For the excepted sizes an absent result or another setting is accepted, though a result
      // that is present has still passed the checks above.
      if (!last_fragment_differs(n)) {
        ASSERT_TRUE(got) << kind.name << " " << n;
        EXPECT_EQ(got->index, 0) << kind.name << " " << n;
      }
      std::printf("snappy %-6s %8zu: %s\n", kind.name, n, found.c_str());
      for (const auto& s : resnappy::SNAPPY_SETTINGS) {
        // (14, 0) is held to libsnappy's own block above instead of the reference.
        if (s.bits == 14 && s.variant == 0) continue;
        EXPECT_EQ(resnappy::compress(plain, s.bits, s.variant), ref_compress(plain, s.bits, s.variant))
            << kind.name << " " << n << " " << s.bits << "," << s.variant;
      }
    }
  }
}

// Damaged libsnappy blocks, random bytes and huge claims before short bodies:
// never a crash or a large reservation, and every success re-creates the
// block.
TEST(Resnappy, BoundedFuzz) {
#ifdef VORL_SANITIZE
  const int rounds = 300;
#else
  const int rounds = 2000;
#endif
  std::vector<Bytes> seeds;
  for (const InputKind& kind : INPUT_KINDS) {
    // 70000 bytes make two fragments, so damage can also fall in or after the second one.
    for (size_t n : {size_t(40), size_t(3000), size_t(70000)}) seeds.push_back(libsnappy_block(kind.make(n)));
  }
  auto check = [](const Bytes& block) {
    const auto got = resnappy::reproduce(block);
    if (got) {
      ASSERT_EQ(resnappy::compress(got->plain, got->bits, got->variant), block);
    }
  };
  uint64_t x = 22;
  for (int r = 0; r < rounds; ++r) {
    check(test::mutate(seeds[size_t(r) % seeds.size()], r, x));
    check(test::random_bytes(1 + r % 64, uint64_t(r)));
    // A five-byte preamble claiming up to 2^35 - 1, then a short body.
    Bytes b;
    uint64_t claim = (x >> 20) & ((uint64_t{1} << 35) - 1);
    if (r % 3 == 0) claim = (uint64_t{1} << 35) - 1 - uint64_t(r);
    // The continuation bit is set on the first four bytes even when the rest of the claim is zero,
    // so the preamble is five bytes long for any claim. The claim is below 2^35, so the fifth byte
    // stays under 0x80 and ends it.
    for (int k = 0; k < 4; ++k) b.push_back(uint8_t((claim >> (7 * k)) | 0x80));
    b.push_back(uint8_t(claim >> 28));
    const Bytes body = test::random_bytes(1 + r % 8, uint64_t(r) + 1000);
    b.insert(b.end(), body.begin(), body.end());
    EXPECT_FALSE(resnappy::decompress(b));
    check(b);
  }
}

}  // namespace vorl::resnappy_test
