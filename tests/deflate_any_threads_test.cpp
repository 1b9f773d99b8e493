// A form restores the same on any number of processors, and compressing
// gives the same bytes whatever the threads and on every run: zlib streams
// of 400 KB to 1 MB of real text at small and large windows, every lazy
// level and several memory levels, bare and inside gzip, zip and PNG,
// compressed through the C interface with one thread and with all of them,
// and restored with 1, 2, 3, 4, 8 and 16 workers and in a child that may run
// on one processor only. Large streams are modelled in stretches run ahead
// on spare threads, which must never change a prediction, and never need a
// pass to be made again with the model alone.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "reflate/ahead.h"
#include "util/any_threads.h"
#include "util/testutil.h"
#include "util/zlib_streams.h"

namespace vorl::deflate_any_threads_test {

using test::Bytes;

// The Perl modules on the machine, then its C headers, each in name order,
// joined: `n` bytes of them.
const Bytes& machine_text(size_t n) {
  static const Bytes all = [] {
    Bytes out;
    constexpr size_t MOST = 3 << 20;
    for (const char* dir : {"/usr/share/perl5", "/usr/include"}) {
      std::vector<std::filesystem::path> files;
      std::error_code ec;
      for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
           !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        const auto ext = it->path().extension();
        if (it->is_regular_file(ec) && (ext == ".pm" || ext == ".h")) files.push_back(it->path());
      }
      std::sort(files.begin(), files.end());
      for (const auto& f : files) {
        if (out.size() >= MOST) break;
        std::ifstream in(f, std::ios::binary);
        out.insert(out.end(), std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      }
    }
    return out;
  }();
  static const Bytes fallback = test::system_text(3 << 20);
  const Bytes& src = all.size() >= n ? all : fallback;
  static thread_local Bytes cut;
  cut.assign(src.begin(), src.begin() + static_cast<std::ptrdiff_t>(std::min(n, src.size())));
  return cut;
}

void put_le(Bytes& b, uint32_t v, int n) {
  for (int i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put_be32(Bytes& b, uint32_t v) {
  for (int i = 3; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A zip archive of one member holding `plain` as the raw stream `raw`.
Bytes zip_of(const Bytes& plain, const Bytes& raw) {
  const std::string name = "text.txt";
  const uint32_t crc = static_cast<uint32_t>(crc32(0, plain.data(), static_cast<uInt>(plain.size())));
  Bytes z;
  put_le(z, 0x04034b50, 4);
  put_le(z, 20, 2), put_le(z, 0, 2), put_le(z, 8, 2), put_le(z, 0, 2), put_le(z, 0x21, 2);
  put_le(z, crc, 4), put_le(z, static_cast<uint32_t>(raw.size()), 4), put_le(z, static_cast<uint32_t>(plain.size()), 4);
  put_le(z, static_cast<uint32_t>(name.size()), 2), put_le(z, 0, 2);
  z.insert(z.end(), name.begin(), name.end());
  z.insert(z.end(), raw.begin(), raw.end());
  const uint32_t directory = static_cast<uint32_t>(z.size());
  put_le(z, 0x02014b50, 4);
  put_le(z, 20, 2), put_le(z, 20, 2), put_le(z, 0, 2), put_le(z, 8, 2), put_le(z, 0, 2), put_le(z, 0x21, 2);
  put_le(z, crc, 4), put_le(z, static_cast<uint32_t>(raw.size()), 4), put_le(z, static_cast<uint32_t>(plain.size()), 4);
  put_le(z, static_cast<uint32_t>(name.size()), 2), put_le(z, 0, 2), put_le(z, 0, 2), put_le(z, 0, 2), put_le(z, 0, 2);
  put_le(z, 0, 4), put_le(z, 0, 4);
  z.insert(z.end(), name.begin(), name.end());
  const uint32_t directory_size = static_cast<uint32_t>(z.size()) - directory;
  put_le(z, 0x06054b50, 4);
  put_le(z, 0, 2), put_le(z, 0, 2), put_le(z, 1, 2), put_le(z, 1, 2);
  put_le(z, directory_size, 4), put_le(z, directory, 4), put_le(z, 0, 2);
  return z;
}

void png_chunk(Bytes& png, const char* type, const Bytes& data) {
  put_be32(png, static_cast<uint32_t>(data.size()));
  const size_t at = png.size();
  png.insert(png.end(), type, type + 4);
  png.insert(png.end(), data.begin(), data.end());
  put_be32(png, static_cast<uint32_t>(crc32(0, png.data() + at, static_cast<uInt>(png.size() - at))));
}

// A 600 x 400 RGB PNG image of the text's bytes, every row Sub-filtered, its
// image data one zlib stream at the given window.
Bytes png_of(const Bytes& text, int level, int window_bits, int mem_level) {
  constexpr uint32_t W = 600, H = 400;
  Bytes rows;
  for (uint32_t y = 0; y < H; ++y) {
    rows.push_back(1);
    for (uint32_t i = 0; i < 3 * W; ++i) {
      const size_t at = (size_t{y} * 3 * W + i) % text.size();
      rows.push_back(static_cast<uint8_t>(text[at] - (i >= 3 ? text[at - 3] : 0)));
    }
  }
  Bytes png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  Bytes ihdr;
  put_be32(ihdr, W), put_be32(ihdr, H);
  ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});
  png_chunk(png, "IHDR", ihdr);
  png_chunk(png, "IDAT", test::zlib_deflated(rows, level, window_bits, mem_level));
  png_chunk(png, "IEND", {});
  return png;
}

struct Case {
  const char* wrapper;  // "zlib", "gzip", "zip" or "png"
  int level, window, mem;
  size_t plain;
};

// Compresses the case's file with one thread, then twice with all of them:
// the same bytes each time; then restores it with every worker count.
void expect_any_threads(const Case& c) {
  const Bytes& text = machine_text(c.plain);
  const std::string w = c.wrapper;
  Bytes file;
  if (w == "zlib") file = test::zlib_deflated(text, c.level, c.window, c.mem);
  else if (w == "gzip") file = test::zlib_deflated(text, c.level, 16 + c.window, c.mem);
  else if (w == "zip") file = zip_of(text, test::zlib_deflated(text, c.level, -c.window, c.mem));
  else file = png_of(text, c.level, c.window, c.mem);
  const std::string name = w + " level " + std::to_string(c.level) + " window " + std::to_string(c.window) + " mem " +
                           std::to_string(c.mem) + " plain " + std::to_string(c.plain);
  ASSERT_GT(file.size(), 1000u) << name;
  const uint64_t retries = reflate::zlib::stretch_retries();
  const Bytes form = test::expect_form_any_threads(file, name);
  // The stream was opened: the form is the deflate envelope.
  EXPECT_TRUE(form.size() > 8 && std::equal(form.begin(), form.begin() + 8, "VORLDEF3")) << name;
  EXPECT_EQ(reflate::zlib::stretch_retries(), retries) << name;
}

// Windows 9 to 11 at every lazy level, memory levels and sizes taken in
// turn: where a window slides most often.
TEST(DeflateAnyThreadsTest, SmallWindowsAtEveryLevel) {
#ifdef VORL_SANITIZE
  const std::vector<Case> cases = {{"zlib", 9, 9, 9, 400000}, {"zlib", 6, 10, 8, 420000}};
#else
  std::vector<Case> cases;
  const int mems[] = {1, 8, 9};
  const size_t sizes[] = {400000, 600000, 450000, 800000};
  size_t k = 0;
  for (int window : {9, 10, 11})
    for (int level = 4; level <= 9; ++level, ++k) cases.push_back({"zlib", level, window, mems[k % 3], sizes[k % 4]});
#endif
  for (const Case& c : cases) expect_any_threads(c);
}

// Larger windows, sampled; and every wrapper around a small window.
TEST(DeflateAnyThreadsTest, LargeWindowsAndWrappers) {
#ifdef VORL_SANITIZE
  const std::vector<Case> cases = {{"gzip", 9, 9, 9, 400000}, {"png", 6, 9, 8, 720000}};
#else
  const std::vector<Case> cases = {
      {"zlib", 9, 12, 9, 500000}, {"zlib", 6, 13, 8, 700000}, {"zlib", 4, 14, 1, 400000},
      {"zlib", 4, 15, 1, 600000}, {"gzip", 9, 9, 9, 400000}, {"gzip", 6, 10, 8, 500000},
      {"zip", 9, 9, 9, 400000},    {"zip", 7, 11, 9, 450000}, {"png", 6, 9, 8, 720000},
      {"png", 9, 10, 9, 720000}};
#endif
  for (const Case& c : cases) expect_any_threads(c);
}

}  // namespace vorl::deflate_any_threads_test
