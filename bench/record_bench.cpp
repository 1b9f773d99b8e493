// record_bench FILE...: the record model on each file: which record kind it
// takes, the image size, and the speed of `transform` and `inverse_into`
// (MB of text per second, best of several runs on one thread).
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "record/detect.h"
#include "record/model.h"

namespace {

double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Best seconds of one call of fn, over runs of at least `budget` seconds in all.
template <typename F>
double best_of(F&& fn, double budget = 1.0) {
  double best = 1e30, spent = 0;
  for (int i = 0; i < 20 && (i < 3 || spent < budget); ++i) {
    double t0 = now_s();
    fn();
    double t = now_s() - t0;
    best = std::min(best, t);
    spent += t;
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: record_bench FILE...\n");
    return 2;
  }
  std::printf("| file | MiB | mode | image / text | transform MB/s | inverse_into MB/s |\n|---|---:|---:|---:|---:|---:|\n");
  for (int i = 1; i < argc; ++i) {
    std::ifstream f(argv[i], std::ios::binary);
    std::vector<uint8_t> text((std::istreambuf_iterator<char>(f)), {});
    const double mb = double(text.size()) / 1e6;
    const auto image = vorl::record::transform(text);
    if (!image) {
      std::printf("| %s | %.2f | none | | | |\n", argv[i], double(text.size()) / 1048576.0);
      continue;
    }
    std::vector<uint8_t> back;
    if (!vorl::record::inverse_into(*image, back).ok() || back != text) {
      std::printf("| %s | %.2f | %d | ROUND TRIP FAILED | | |\n", argv[i], double(text.size()) / 1048576.0, (*image)[8]);
      continue;
    }
    const double t_tr = best_of([&] { (void)vorl::record::transform(text); });
    const double t_inv = best_of([&] { (void)vorl::record::inverse_into(*image, back); });
    std::printf("| %s | %.2f | %d | %.3f | %.0f | %.0f |\n", argv[i], double(text.size()) / 1048576.0, (*image)[8],
                double(image->size()) / double(text.size()), mb / t_tr, mb / t_inv);
  }
  return 0;
}
