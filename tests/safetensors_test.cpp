// Safetensors headers and byte planes: the header rules case by case, files
// laid out as safetensors writers lay them out, split/join round trips and
// the plane estimate, and mutated headers that must never read out of range.
#include "safetensors.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cmath>
#include <cstring>
#include <string>

#include "util/capped_child.h"
#include "util/testutil.h"

namespace vorl::safetensors::safetensors_test {
namespace {

using test::Bytes;

// A file: the 8-byte length, the header text, `pad` spaces, then the data.
Bytes file_of(const std::string& header, size_t data_len, size_t pad = 0) {
  const std::string text = header + std::string(pad, ' ');
  Bytes out(8);
  const uint64_t h = text.size();
  for (int i = 0; i < 8; i++) out[i] = uint8_t(h >> (8 * i));
  out.insert(out.end(), text.begin(), text.end());
  for (size_t i = 0; i < data_len; i++) out.push_back(uint8_t(i * 7 + 3));
  return out;
}

// As safetensors writers do: the header padded with spaces to a multiple of 8.
Bytes aligned_file(const std::string& header, size_t data_len) {
  return file_of(header, data_len, (8 - header.size() % 8) % 8);
}

std::string nested_header(int levels) {
  std::string v = "1";
  for (int i = 0; i < levels; i++) v = (i % 2 ? "{\"k\":" : "[") + v + (i % 2 ? "}" : "]");
  return v;
}

TEST(Safetensors, CheapTest) {
  struct Case {
    uint64_t h;
    size_t have;  // header bytes present after the length
    uint8_t first;
    bool ok;
  };
  const Case cases[] = {
      {1, 16, '{', false}, {2, 2, '{', true}, {2, 1, '{', false}, {8, 8, ' ', false},
      {8, 8, '[', false},  {0, 0, '{', false},
  };
  for (const Case& c : cases) {
    Bytes d(8 + c.have, 0);
    for (int i = 0; i < 8; i++) d[i] = uint8_t(c.h >> (8 * i));
    if (c.have) d[8] = c.first;
    EXPECT_EQ(is_safetensors(d), c.ok) << c.h << " " << c.have;
  }
  EXPECT_FALSE(is_safetensors(Bytes{2, 0, 0, 0, 0, 0, 0}));
  // The largest header, 100 MiB, passes; one byte more does not. The test
  // reads 9 bytes, so the rest is untouched anonymous memory.
  const size_t len = 8 + 104857601;
  void* mem = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  const std::span<uint8_t> big(static_cast<uint8_t*>(mem), len);
  big[8] = '{';
  for (uint64_t h : {uint64_t(104857600), uint64_t(104857601)}) {
    for (int i = 0; i < 8; i++) big[i] = uint8_t(h >> (8 * i));
    EXPECT_EQ(is_safetensors(big), h == 104857600) << h;
  }
  big[0] = 0, big[1] = 0, big[2] = 0x40, big[3] = 0x06;  // 104857600 again
  EXPECT_TRUE(is_safetensors(big.first(len - 1)));
  EXPECT_FALSE(is_safetensors(big.first(len - 2)));  // one byte short
  munmap(mem, len);
}

TEST(Safetensors, HeaderCases) {
  struct Case {
    std::string header;
    size_t data;
    int count;  // -1: absent
  };
  const std::string big_meta = "{\"__metadata__\":" + nested_header(64) + "}";
  const std::string deep_meta = "{\"__metadata__\":" + nested_header(65) + "}";
  const Case cases[] = {
      {"{}", 0, 0},
      {"{   }", 0, 0},
      {"{\"a\":{\"dtype\":\"F32\",\"shape\":[1],\"data_offsets\":[0,4]}}", 4, 1},
      {"{\"a\":{\"dtype\":\"F32\",\"data_offsets\":[0,4]}}", 3, -1},  // end beyond the file
      {"{\"a\":{\"dtype\":\"F32\",\"data_offsets\":[-1,4]}}", 8, -1},
      {"{\"a\":{\"dtype\":\"F32\",\"data_offsets\":[0.5,4]}}", 8, -1},
      {"{\"a\":{\"dtype\":\"F32\",\"data_offsets\":[0,4,8]}}", 8, -1},
      {"{\"a\":{\"data_offsets\":[0,4]}}", 8, -1},
      {"{\"a\":{\"dtype\":\"F32\"}}", 8, -1},
      {"{\"a\":{}}", 8, -1},
      {"{\"a\":{\"dtype\":\"F32\",\"data_offsets\":[4,0]}}", 8, -1},
      {"{\"a\":{\"dtype\":\"U8\",\"data_offsets\":[3,3]}}", 8, 1},
      {"{\"a\":{\"dtype\":\"F32\",\"data_offsets\":[0,8]},\"b\":{\"dtype\":\"F32\",\"data_offsets\":[8,16]}}", 16, 2},
      {"{\"a\":{\"dtype\":\"F32\",\"data_offsets\":[0,8]},\"b\":{\"dtype\":\"F32\",\"data_offsets\":[4,12]}}", 16, -1},
      {"{\"b\":{\"dtype\":\"F32\",\"data_offsets\":[4,12]},\"a\":{\"dtype\":\"F32\",\"data_offsets\":[0,8]}}", 16, -1},
      // A zero-length tensor where another begins, listed after it.
      {"{\"a\":{\"dtype\":\"F32\",\"data_offsets\":[0,8]},\"z\":{\"dtype\":\"F32\",\"data_offsets\":[0,0]}}", 8, 2},
      {"{\"a\":{\"dtype\":\"F32\",\"data_offsets\":[0,4]},}", 8, -1},       // trailing comma, top level
      {"{\"a\":{\"dtype\":\"F32\",\"data_offsets\":[0,4],}}", 8, -1},       // trailing comma, tensor
      {"{\"__metadata__\":{\"k\":[1,2,]}}", 0, -1},                          // trailing comma, array
      {"{\"__metadata__\":{\"k\":\"v\",}}", 0, -1},                          // trailing comma, object
      {"{\"__metadata__\":{\"format\":\"pt\"},\"a\":{\"dtype\":\"I64\",\"data_offsets\":[0,8]}}", 8, 1},
      {"{\"__metadata__\":\"plain\"}", 0, 0},
      {big_meta, 0, 0},
      {deep_meta, 0, -1},
      {"{\"a\\\"b\":{\"dtype\":\"F16\",\"data_offsets\":[0,2]}}", 2, 1},  // escaped quote in a name
      {"{\"a\":{\"dtype\":\"F32\",\"data_offsets\":[0,4]}", 4, -1},         // unclosed
      {"{\"a\":{\"dtype\":\"F32\",\"data_offsets\":[0,18446744073709551616]}}", 4, -1},
      {"{\"a\":{\"dtype\":\"F32\",\"data_offsets\":[0,4e0]}}", 4, -1},
      {"{\"a\":[1]}", 4, -1},
  };
  for (const Case& c : cases) {
    const auto list = tensors(file_of(c.header, c.data));
    if (c.count < 0) {
      EXPECT_FALSE(list) << c.header;
    } else {
      ASSERT_TRUE(list) << c.header;
      EXPECT_EQ(int(list->size()), c.count) << c.header;
    }
  }
}

TEST(Safetensors, OffsetsWidthsAndOrder) {
  // Header length 100: data offsets [0, 4] are 108 and 112 in the file.
  std::string h = "{\"w\":{\"dtype\":\"BF16\",\"data_offsets\":[0,4]}}";
  const Bytes f = file_of(h, 4, 100 - h.size());
  const auto one = tensors(f);
  ASSERT_TRUE(one && one->size() == 1);
  EXPECT_EQ((*one)[0].start, 108u);
  EXPECT_EQ((*one)[0].end, 112u);
  EXPECT_EQ((*one)[0].width, 2u);
  EXPECT_EQ(std::string((*one)[0].name.begin(), (*one)[0].name.end()), "w");

  // Dtype widths, case-sensitive; a later dtype or offsets member replaces an earlier one.
  const std::pair<const char*, uint32_t> dtypes[] = {
      {"F16", 2}, {"I16", 2}, {"U16", 2}, {"BF16", 2}, {"bf16", 1}, {"F32", 4}, {"I32", 4}, {"U32", 4},
      {"F64", 8}, {"I64", 8}, {"U64", 8}, {"U8", 1},   {"BOOL", 1}, {"F8_E4M3", 1}, {"", 1},
  };
  for (const auto& [dt, w] : dtypes)
    EXPECT_EQ(dtype_width(std::span(reinterpret_cast<const uint8_t*>(dt), std::strlen(dt))), w) << dt;
  const auto re = tensors(file_of("{\"a\":{\"dtype\":\"U8\",\"data_offsets\":[0,1],\"dtype\":\"F64\",\"data_offsets\":[0,8]}}", 8));
  ASSERT_TRUE(re && re->size() == 1);
  EXPECT_EQ((*re)[0].width, 8u);
  EXPECT_EQ((*re)[0].end - (*re)[0].start, 8u);
}

// A file as a safetensors writer lays it out: spaces pad the header, metadata
// first, tensors of several dtypes out of header order, a zero-length tensor.
TEST(Safetensors, WrittenFile) {
  const std::string header =
      "{\"__metadata__\":{\"format\":\"pt\",\"note\":\"x\"},"
      "\"z.bias\":{\"dtype\":\"F32\",\"shape\":[3],\"data_offsets\":[64,76]},"
      "\"a.half\":{\"dtype\":\"F16\",\"shape\":[2,2],\"data_offsets\":[0,8]},"
      "\"a.bf\":{\"dtype\":\"BF16\",\"shape\":[4],\"data_offsets\":[8,16]},"
      "\"ids\":{\"dtype\":\"I64\",\"shape\":[4],\"data_offsets\":[16,48]},"
      "\"mask\":{\"dtype\":\"BOOL\",\"shape\":[5],\"data_offsets\":[48,53]},"
      "\"bytes\":{\"dtype\":\"U8\",\"shape\":[11],\"data_offsets\":[53,64]},"
      "\"empty\":{\"dtype\":\"F32\",\"shape\":[0],\"data_offsets\":[76,76]}}";
  const Bytes f = aligned_file(header, 76);
  ASSERT_EQ((f.size() - 76) % 8, 0u);
  const auto list = tensors(f);
  ASSERT_TRUE(list);
  const uint64_t base = f.size() - 76;
  const std::tuple<const char*, uint64_t, uint64_t, uint32_t> want[] = {
      {"a.half", 0, 8, 2}, {"a.bf", 8, 16, 2},   {"ids", 16, 48, 8},  {"mask", 48, 53, 1},
      {"bytes", 53, 64, 1}, {"z.bias", 64, 76, 4}, {"empty", 76, 76, 4},
  };
  ASSERT_EQ(list->size(), std::size(want));
  for (size_t i = 0; i < list->size(); i++) {
    const auto& [name, s, e, w] = want[i];
    const Tensor& t = (*list)[i];
    EXPECT_EQ(std::string(t.name.begin(), t.name.end()), name);
    EXPECT_EQ(t.start, base + s);
    EXPECT_EQ(t.end, base + e);
    EXPECT_EQ(t.width, w);
  }
}

TEST(Safetensors, SplitJoin) {
  // Exact layout for width 3 over 7 bytes: two elements, the 7th byte dropped.
  const Bytes d = {1, 2, 3, 4, 5, 6, 7};
  Bytes planes = {0xEE};
  split(d, 3, planes);
  EXPECT_EQ(planes, (Bytes{0xEE, 1, 4, 2, 5, 3, 6}));
  EXPECT_EQ(*join(std::span(planes).subspan(1), 3), (Bytes{1, 2, 3, 4, 5, 6}));

  const Bytes src = test::random_bytes(1037, 5);
  for (size_t w = 1; w <= 8; w++) {
    for (size_t len : {0, 1, 7, 8, 9, 63, 1001, 1037}) {
      const std::span<const uint8_t> in(src.data(), len);
      Bytes out;
      split(in, w, out);
      ASSERT_EQ(out.size(), len / w * w);
      const auto back = join(out, w);
      ASSERT_TRUE(back);
      EXPECT_TRUE(std::equal(back->begin(), back->end(), in.begin())) << w << " " << len;
      // Plane i holds byte i of every element.
      const size_t n = len / w;
      for (size_t e = 0; e < n; e += 97)
        for (size_t i = 0; i < w; i++) ASSERT_EQ(out[i * n + e], in[e * w + i]);
    }
  }
  EXPECT_FALSE(join(Bytes(7), 2));
  EXPECT_FALSE(join(Bytes(8), 0));
  EXPECT_TRUE(join(Bytes{}, 4) && join(Bytes{}, 4)->empty());
}

TEST(Safetensors, PlaneBits) {
  EXPECT_EQ(plane_bits(Bytes(4000, 9), 4), 0.0);
  EXPECT_TRUE(std::isnan(plane_bits(Bytes(3, 1), 4)));
  EXPECT_FALSE(plane_bits(Bytes(3, 1), 4) < 0.0);
  // Two values in equal numbers in one plane: one bit per element.
  Bytes half(256);
  for (size_t i = 0; i < half.size(); i++) half[i] = i % 2 ? 0 : 1;
  EXPECT_EQ(plane_bits(half, 1), 256.0);
  EXPECT_EQ(plane_bits(half, 2), 0.0);  // plane 0 all ones, plane 1 all zeros
  // All 256 values once: 8 bits each.
  Bytes all(256);
  for (size_t i = 0; i < 256; i++) all[i] = uint8_t(i);
  EXPECT_EQ(plane_bits(all, 1), 2048.0);
  // Past 65536 elements the planes are sampled with a step of n / 65536:
  // 200000 elements take every third one, 66667 samples.
  Bytes big(200000);
  for (size_t i = 0; i < big.size(); i++) big[i] = i % 3 == 0 ? uint8_t(i / 3 % 2) : 7;
  EXPECT_DOUBLE_EQ(plane_bits(big, 1), 200000.0 * (-(33334.0 * std::log2(33334.0 / 66667.0)) -
                                                  33333.0 * std::log2(33333.0 / 66667.0)) / 66667.0);
}

TEST(Safetensors, MutatedHeadersFuzz) {
  const std::string header =
      "{\"__metadata__\":{\"format\":\"pt\",\"l\":[1,{\"x\":null}]},"
      "\"a\":{\"dtype\":\"F16\",\"shape\":[2,2],\"data_offsets\":[0,8]},"
      "\"b\":{\"dtype\":\"F32\",\"shape\":[2],\"data_offsets\":[8,16]}}";
  const Bytes f = aligned_file(header, 16);
#ifdef VORL_SANITIZE
  const int rounds = 1500;
#else
  const int rounds = 4000;
#endif
  test::run_capped([&] {
    uint64_t x = 77;
    for (int r = 0; r < rounds; r++) {
      const Bytes m = test::mutate(f, r, x);
      const auto list = tensors(m);
      if (!list) continue;
      for (size_t i = 0; i < list->size(); i++) {
        const Tensor& t = (*list)[i];
        ASSERT_LE(t.start, t.end);
        ASSERT_LE(t.end, m.size());
        if (i) {
          ASSERT_GE(t.start, (*list)[i - 1].end);
        }
      }
    }
  });
}

}  // namespace
}  // namespace vorl::safetensors::safetensors_test
