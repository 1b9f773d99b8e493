// The JPEG model on photographs: the compact form's size against the input,
// beside zstd -19, xz -9e and the max level's own path on the same files, and
// pack and restore speed on 1 and 4 threads (MB/s of JPEG per second of wall
// time). Files: every .jpg/.jpeg under the given directories (default
// /usr/share/wallpapers), and a generated set that cjpeg makes from
// synthetic pictures when cjpeg is installed.
//
// A second table gives what refusing damaged forms costs a restore on one
// thread: restores with the check that every coefficient chunk ends exactly
// where the coder's output ends (jpg::model::CHECK_CLOSED) over restores
// without it, and, for comparison, what re-encoding the restored
// coefficients to compare them with the chunks would add.
//
//   jpeg_bench [directory ...]
#include <lzma.h>
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench_util.h"
#include "jpg/model.h"
#include "jpg/pack.h"
#include "lib/inner.h"
#include "jpg/parse.h"
#include "lib/max.h"
#include "parallel.h"

namespace {

using bench::read_file;

using Bytes = std::vector<uint8_t>;

// A synthetic photograph-like picture as a PPM.
Bytes picture(size_t w, size_t h, uint64_t seed) {
  std::string head = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
  Bytes out(head.begin(), head.end());
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (size_t y = 0; y < h; ++y) {
    for (size_t i = 0; i < w; ++i) {
      x = x * 6364136223846793005ull + 1442695040888963407ull;
      for (int c = 0; c < 3; ++c) {
        double v = 128 + 80 * std::sin(double(i) * (0.013 + 0.004 * c) + double(seed)) *
                             std::cos(double(y) * (0.009 + 0.003 * c)) +
                   double(int((x >> (40 + 6 * c)) & 15) - 8);
        out.push_back(uint8_t(v < 0 ? 0 : v > 255 ? 255 : v));
      }
    }
  }
  return out;
}

Bytes cjpeg(const Bytes& ppm, const std::string& args) {
  const std::string in = std::filesystem::temp_directory_path() / "jpeg_bench.ppm";
  std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(ppm.data()), std::streamsize(ppm.size()));
  FILE* p = popen(("cjpeg " + args + " " + in + " 2>/dev/null").c_str(), "r");
  Bytes out;
  if (!p) return out;
  uint8_t buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.insert(out.end(), buf, buf + n);
  pclose(p);
  return out;
}

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct Totals {
  size_t files = 0, declined = 0;
  double in = 0, compact = 0, zstd = 0, xz = 0, max = 0;
  double pack_s[2] = {0, 0}, restore_s[2] = {0, 0}, packed_in = 0;
  // One thread, medians of interleaved rounds: restore with the end check,
  // without it, and a re-encoding of the coefficients.
  double checked_s = 0, unchecked_s = 0, reencode_s = 0;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The end check's cost and the re-encoding's, for a form that restores.
void measure_check(const Bytes& jpeg, const Bytes& form, Totals& t) {
  vorl::THREADS = 1;
  std::vector<double> on, off, enc;
  for (int round = 0; round < 5; ++round) {
    for (bool check : {true, false}) {
      vorl::jpg::model::CHECK_CLOSED = check;
      const double t0 = now();
      auto back = vorl::jpg::unpack(form);
      (check ? on : off).push_back(now() - t0);
      if (!back || *back != jpeg) std::fprintf(stderr, "jpeg_bench: a form did not restore\n");
    }
  }
  vorl::jpg::model::CHECK_CLOSED = true;
  auto image = vorl::jpg::parse_with(jpeg, nullptr);
  const size_t n = vorl::jpg::chunk_count(image->components[0].block_rows, jpeg.size());
  for (int round = 0; round < 5; ++round) {
    const double t0 = now();
    auto chunks = vorl::jpg::model::encode(*image, n);
    enc.push_back(now() - t0);
    if (!chunks) std::fprintf(stderr, "jpeg_bench: an image did not encode\n");
  }
  vorl::THREADS = 0;
  t.checked_s += median(on);
  t.unchecked_s += median(off);
  t.reencode_s += median(enc);
}

void measure(const Bytes& jpeg, Totals& t) {
  ++t.files;
  t.in += double(jpeg.size());
  Bytes z(ZSTD_compressBound(jpeg.size()));
  t.zstd += double(ZSTD_compress(z.data(), z.size(), jpeg.data(), jpeg.size(), 19));
  Bytes x(lzma_stream_buffer_bound(jpeg.size()));
  size_t xl = 0;
  lzma_easy_buffer_encode(9 | LZMA_PRESET_EXTREME, LZMA_CHECK_CRC64, nullptr, jpeg.data(), jpeg.size(), x.data(),
                          &xl, x.size());
  t.xz += double(xl);
  Bytes m;
  {
    vorl::PartScope part;  // the level's own path, without the JPEG model
    vorl::compress_into_max(jpeg, m);
  }
  t.max += double(m.size());
  std::optional<Bytes> form;
  const size_t workers[2] = {1, 4};
  for (int k = 0; k < 2; ++k) {
    vorl::THREADS = workers[k];
    double t0 = now();
    form = vorl::jpg::pack(jpeg, vorl::inner_codec());
    double t1 = now();
    if (!form) break;
    auto back = vorl::jpg::unpack(*form);
    double t2 = now();
    t.pack_s[k] += t1 - t0;
    t.restore_s[k] += t2 - t1;
    if (!back || *back != jpeg) std::fprintf(stderr, "jpeg_bench: a form did not restore\n");
  }
  vorl::THREADS = 0;
  if (!form) {
    ++t.declined;
    t.compact += double(jpeg.size());
    return;
  }
  t.compact += double(form->size());
  t.packed_in += double(jpeg.size());
  measure_check(jpeg, *form, t);
}

void report(const char* name, const Totals& t) {
  auto pct = [&](double v) { return 100.0 * v / t.in; };
  auto mbs = [&](double s) { return s > 0 ? t.packed_in / s / 1e6 : 0.0; };
  std::printf("| %s | %zu (%zu declined) | %.1f | %.1f%% | %.1f%% | %.1f%% | %.1f%% | %.1f / %.1f | %.1f / %.1f |\n",
              name, t.files, t.declined, t.in / 1e6, pct(t.compact), pct(t.zstd), pct(t.xz), pct(t.max),
              mbs(t.pack_s[0]), mbs(t.pack_s[1]), mbs(t.restore_s[0]), mbs(t.restore_s[1]));
}

void report_check(const char* name, const Totals& t) {
  if (t.unchecked_s <= 0) return;
  std::printf("| %s | %.3f | %.2f |\n", name, t.checked_s / t.unchecked_s,
              (t.unchecked_s + t.reencode_s) / t.unchecked_s);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> dirs;
  for (int i = 1; i < argc; ++i) dirs.push_back(argv[i]);
  if (dirs.empty()) dirs.push_back("/usr/share/wallpapers");
  std::printf("| set | files | MB | compact | zstd -19 | xz -9e | vorl max | pack MB/s 1 / 4 | restore MB/s 1 / 4 |\n");
  std::printf("|---|---:|---:|---:|---:|---:|---:|---:|---:|\n");
  std::vector<std::pair<std::string, Totals>> sets;
  for (const std::string& dir : dirs) {
    Totals t;
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(dir, ec), end; it != end; it.increment(ec)) {
      const std::string ext = it->path().extension().string();
      if (ext != ".jpg" && ext != ".jpeg" && ext != ".JPG" && ext != ".JPEG") continue;
      measure(read_file(it->path().string()), t);
    }
    report(dir.c_str(), t);
    sets.emplace_back(dir, t);
  }
  Totals g;
  for (uint64_t seed = 1; seed <= 4; ++seed) {
    const Bytes ppm = picture(1024 + 256 * seed, 768 + 128 * seed, seed);
    for (const char* args : {"-quality 75", "-quality 90 -sample 1x1", "-quality 85 -optimize -restart 8"}) {
      Bytes j = cjpeg(ppm, args);
      if (!j.empty()) measure(j, g);
    }
  }
  if (g.files) {
    report("generated (cjpeg)", g);
    sets.emplace_back("generated (cjpeg)", g);
  }
  std::printf("\n| set | restore with the end check / without (1 thread) | with a re-encoding check instead |\n");
  std::printf("|---|---:|---:|\n");
  for (const auto& [name, t] : sets) report_check(name.c_str(), t);
  return 0;
}
