// The byte-token levels' output, pinned by checksum: default, fast and turbo,
// on one thread and in parallel, over generated and real inputs. Speed work on
// the encoders must leave every stored byte as it is.
#include <gtest/gtest.h>
#include <vorl.h>

#include <bit>
#include <cstdio>
#include <random>
#include <span>

#include "util/testutil.h"
#include "util/zlib_streams.h"

namespace vorl::byte_token_pin_test {
namespace {

using test::Bytes;

// FNV-1a over 64 bits: each byte is xored in before the multiply. Empty input runs no step and
// returns the starting value, which is why the "empty" row lists 0xcbf29ce484222325 with size 0.
uint64_t fnv64(std::span<const uint8_t> b) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (uint8_t c : b) h = (h ^ c) * 0x100000001b3ull;
  return h;
}

// Text, noise, byte runs, the text again with sparse edits, 24-bit counters
// and a skewed source: about 1.3 MiB.
Bytes mixed_input() {
  Bytes in = test::text_bytes(300000, 31);
  Bytes edited = in;
  // Flips one bit in every 41st byte, so at most 40 bytes in a row still equal the first copy at
  // the same position.
  for (size_t i = 0; i < edited.size(); i += 41) edited[i] ^= 0x20;
  Bytes noise = test::random_bytes(150000, 32);
  in.insert(in.end(), noise.begin(), noise.end());
  std::mt19937_64 rng(33);
  for (int r = 0; r < 2000; ++r) in.insert(in.end(), 1 + rng() % 90, uint8_t(rng()));
  in.insert(in.end(), edited.begin(), edited.end());
  for (uint32_t v = 0; v < 100000; ++v) {
    in.push_back(uint8_t(v));
    in.push_back(uint8_t(v >> 8));
    // The third byte is not the counter's top byte but v * 7 / 4096, which steps up about every
    // 585 values. For v = 4096 the three bytes are 0, 16 and 7; the largest v gives 170, so
    // nothing is cut off here.
    in.push_back(uint8_t(v * 7 >> 12));
  }
  // The bit set at 15 caps the count of trailing zeros, so the letters run from 'a' to 'p'. 'a'
  // comes up half the time, 'b' a quarter, and so on down.
  for (int i = 0; i < 200000; ++i) in.push_back(uint8_t('a' + std::countr_zero(rng() | (uint64_t(1) << 15))));
  return in;
}

// 6 MiB for the parallel forms (chunks of at least 2 MiB): the mixed input,
// text and binaries of the machine.
Bytes large_input() {
  Bytes in = mixed_input();
  Bytes t = test::text_bytes(2500000, 34);
  in.insert(in.end(), t.begin(), t.end());
  Bytes b = test::read_file("/bin/bash");
  while (in.size() < 6 * test::MIB && !b.empty()) in.insert(in.end(), b.begin(), b.end());
  // Cuts the last copy of the binary to land on exactly 6 MiB. If the file read was empty, the
  // loop above is skipped and this pads with zero bytes instead.
  in.resize(6 * test::MIB);
  return in;
}

// The order matters: a value indexes FORM_NAMES and the hash and size arrays of PinnedInput, and
// the parallel forms must follow in the same order as the plain ones because compress_as subtracts
// DefaultX to get the level.
enum class Form { Default, Fast, Turbo, DefaultX, FastX, TurboX };
constexpr const char* FORM_NAMES[] = {"default", "fast", "turbo", "default parallel", "fast parallel",
                                          "turbo parallel"};

Bytes compress_as(Form form, const Bytes& in) {
  if (form >= Form::DefaultX) {
    uint8_t* out = nullptr;
    size_t len = 0;
    // DefaultX gives level 0, FastX 1 and TurboX 2.
    const uint32_t level = uint32_t(form) - uint32_t(Form::DefaultX);
    EXPECT_EQ(vorl_compress2(in.data(), in.size(), level, 0, 0, &out, &len), 0);
    // Copied out first, because the buffer belongs to the library and goes back through vorl_free
    // with its length.
    Bytes r(out, out + len);
    vorl_free(out, len);
    return r;
  }
  // The caller-buffer forms refuse null pointers, also for empty input.
  const uint8_t none = 0;
  const uint8_t* src = in.empty() ? &none : in.data();
  Bytes out(vorl_max_compressed_len(in.size()) + 1);
  const int64_t n = form == Form::Default ? vorl_compress(src, in.size(), out.data(), out.size())
                    : form == Form::Fast  ? vorl_compress_fast(src, in.size(), out.data(), out.size())
                                             : vorl_compress_turbo(src, in.size(), out.data(), out.size());
  EXPECT_GE(n, 0);
  // A negative return has already failed the check above; clamping it to 0 yields an empty result,
  // where the bare cast to size_t would ask for an enormous buffer.
  out.resize(size_t(std::max<int64_t>(n, 0)));
  return out;
}

struct PinnedInput {
  const char* name;
  Bytes (*make)();
  uint64_t input_hash;  // 0: generated here, the same on every machine
  bool parallel;        // also pinned through the parallel forms
  // Rows without parallel forms list three values; the other three are zero and are not compared.
  uint64_t hash[6];     // by Form
  size_t size[6];
};

}  // namespace

// Each row's input is built once, compressed in every form that applies and compared by hash and
// by size. The checks do not stop the test, so one run reports all forms that changed, each with
// its new hash and size.
TEST(ByteTokenPins, OutputIsUnchanged) {
  const PinnedInput cases[] = {
      {"empty", [] { return Bytes{}; }, 0, false,
       {0xcbf29ce484222325ull, 0xcbf29ce484222325ull, 0xcbf29ce484222325ull},
       {0, 0, 0}},
      {"one byte", [] { return Bytes{'a'}; }, 0, false,
       {0x38fa71792a523ec0ull, 0x38fa71792a523ec0ull, 0x38fa71792a523ec0ull},
       {37, 37, 37}},
      {"text 13", [] { return test::text_bytes(13, 35); }, 0, false,
       {0x99c15a05604f1a15ull, 0x99c15a05604f1a15ull, 0x99c15a05604f1a15ull},
       {49, 49, 49}},
      {"text 4097", [] { return test::text_bytes(4097, 36); }, 0, false,
       {0xf392f1e28615f15bull, 0x1d9b0c7067728d04ull, 0xbcfdb1236dcee584ull},
       {2409, 2142, 3098}},
      {"text 262145", [] { return test::text_bytes(262145, 37); }, 0, false,
       {0xa984cfb7510f8419ull, 0x17bacffeb9413482ull, 0x78086a4577881194ull},
       {94488, 113722, 126312}},
      {"random", [] { return test::random_bytes(300000, 38); }, 0, false,
       {0x0056032d37378b43ull, 0x0056032d37378b43ull, 0x0056032d37378b43ull},
       {300072, 300072, 300072}},
      {"mixed", mixed_input, 0, false,
       {0x1a8adca38ef6423eull, 0x52d31f08e17d2ebdull, 0xfd81ba5700365f55ull},
       {821546, 844342, 984153}},
      {"large", large_input, 0, true,
       {0xba2f888477db1e54ull, 0xc213193dfdbbc758ull, 0x465fb147e7197e91ull, 0x101eb953387a6e1eull, 0xe300b46bc732a2f3ull, 0x77e94bfbc902850cull},
       {3493125, 3589562, 4267592, 3503606, 3590719, 4270870}},
      {"GPL-3", [] { return test::read_file("/usr/share/common-licenses/GPL-3"); }, 0x3a7b2fcbc1b66470ull, false,
       {0x3a821d8c6a1aa06eull, 0xacbb0813904b35d8ull, 0x21e06fb4be370c81ull},
       {20248, 18830, 24611}},
      {"bash", [] { return test::read_file("/bin/bash"); }, 0xd9c8318afb7eb9d1ull, false,
       {0x64527c191aebf43bull, 0x61413e7a6e4c93e0ull, 0x6ebd71a91aaecb14ull},
       {920982, 847038, 1085984}},
      {"deflate", test::deflated_bash, 0x96e3c47e37beaeb5ull, false,
       {0x68293ad330b00f67ull, 0x11a3f4ac7ac9da3aull, 0x11a3f4ac7ac9da3aull},
       {609622, 609633, 609633}},
  };
  for (const PinnedInput& c : cases) {
    const Bytes in = c.make();
    // Files of the machine differ between installations. Another version of the file skips the row
    // with a printed note instead of failing it, since the pinned output belongs to one exact
    // input.
    if (c.input_hash != 0 && fnv64(in) != c.input_hash) {
      std::printf("pinned output: %s differs on this machine (input 0x%016llxull), skipped\n", c.name,
                  (unsigned long long)fnv64(in));
      continue;
    }
    for (int f = 0; f < 6; ++f) {
      if (f >= 3 && !c.parallel) continue;
#ifdef VORL_SANITIZE
      // Under sanitizers an input above 2 MiB runs only as Default and DefaultX (0 and 3), which
      // still covers one plain and one parallel form.
      if (in.size() > 2 * test::MIB && f != 0 && f != 3) continue;
#endif
      const Bytes out = compress_as(Form(f), in);
      EXPECT_EQ(fnv64(out), c.hash[f]) << c.name << " " << FORM_NAMES[f] << ": 0x" << std::hex
                                           << fnv64(out) << std::dec << " size " << out.size();
      EXPECT_EQ(out.size(), c.size[f]) << c.name << " " << FORM_NAMES[f];
    }
  }
}

}  // namespace vorl::byte_token_pin_test
