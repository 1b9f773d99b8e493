// Content paths: what the content-opening levels make of files of the kinds
// they open (JPEG photographs, PNG, gzip, jar and zip), beside zstd -3,
// zstd -19 and xz -9e on the same files.
//
//   content_bench LIBVORL.so [--mb N] [--kinds jpeg,png,gzip,jar,zip] [--levels 3,4] [--keep DIR [--sets-only]]
//   content_bench --ab OLD.so NEW.so [--rounds N] [--mb N] [--kinds ...] [--levels 3,4]
//
// The library is loaded with dlopen, so the same program measures any build
// that exports vorl_compress2 (the second form loads two builds side by side,
// each with its own symbols).
//
// Sets. Each kind's set is made from this machine's files, the same way on
// every run: the candidates are listed in sorted path order (symbolic links
// resolved, duplicates dropped), a fixed ladder of sizes (geometric from
// 1 KiB to a third of the budget, no file above half of it) picks the candidate nearest each rung, and
// picks are kept from the largest rung down while the set stays within the
// budget (--mb, 4 MB a kind by default). Photographs: the JPEGs of
// /usr/share/wallpapers/*/contents/images/, decoded with djpeg and coded again
// with cjpeg at a quality from 75 to 92 (one per picture, in turn); PNG: files
// under /usr/share; gzip: .gz files under /usr/share/doc; jar: .jar files under
// /usr/share and /usr/lib; zip: .zip and .whl files under /usr/share and
// /usr/lib. --keep DIR writes the sets there (one folder per kind), for
// scripts/stored-sums.sh or a profiler; with --sets-only nothing is measured.
//
// Table form. Every file is compressed on its own. For each kind: the size
// fraction (output over input, summed over the set), and compress and restore
// speed in MB/s (10^6 bytes of input per second of wall time, summed over the
// set) with all processors (threads 0: vorl_compress2's thread argument 0,
// zstd's workers and xz's threaded encoder at the processor count) and on one
// (the process held to one processor; threads 1). Restores are vorl_decompress2
// and the peers' one-shot decoders; every restore is compared with the input.
// Each figure is the fastest of a few passes (one pass when it takes more than
// half a second); restores are timed again on their own until they have had
// half a second or five passes. A second table gives vorl's speeds as a ratio
// to each peer.
//
// Comparison form (--ab). The two builds run the same work alternately
// (old, new, old, new ...; --rounds rounds, 3 by default), per kind, level and
// thread setting; the figures are the medians of the per-round ratios old time
// over new time (above 1: the new build is faster), and the table says
// whether both builds stored the same bytes for every file.
#include <dlfcn.h>
#include <lzma.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "bench_util.h"

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

namespace {

// ------------------------------------------------------------ the library

struct Vorl {
  std::string path;
  void* handle = nullptr;
  int32_t (*compress2)(const uint8_t*, size_t, uint32_t, int, int, uint8_t**, size_t*) = nullptr;
  int32_t (*decompress2)(const uint8_t*, size_t, uint8_t**, size_t*) = nullptr;
  void (*release)(uint8_t*, size_t) = nullptr;
};

bool load(Vorl& v, const std::string& path) {
  v.path = path;
  // Local binding: a second build loaded beside the first keeps its own
  // symbols.
  v.handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND);
  if (!v.handle) {
    std::fprintf(stderr, "content_bench: %s\n", dlerror());
    return false;
  }
  v.compress2 = reinterpret_cast<decltype(v.compress2)>(dlsym(v.handle, "vorl_compress2"));
  v.decompress2 = reinterpret_cast<decltype(v.decompress2)>(dlsym(v.handle, "vorl_decompress2"));
  v.release = reinterpret_cast<decltype(v.release)>(dlsym(v.handle, "vorl_free"));
  if (!v.compress2 || !v.decompress2 || !v.release) {
    std::fprintf(stderr, "content_bench: %s lacks vorl_compress2, vorl_decompress2 or vorl_free\n", path.c_str());
    return false;
  }
  return true;
}

// ------------------------------------------------------------------- sets

struct Kind {
  std::string name;
  std::vector<std::string> paths;
  std::vector<Bytes> files;
  size_t bytes() const {
    size_t n = 0;
    for (const Bytes& f : files) n += f.size();
    return n;
  }
};

// Candidates: regular files below the roots whose extension is one of exts,
// with symbolic links resolved and duplicates dropped, in sorted path order.
std::vector<std::pair<std::string, size_t>> candidates(const std::vector<std::string>& roots,
                                                       const std::vector<std::string>& exts) {
  std::set<std::string> seen;
  for (const std::string& root : roots) {
    std::error_code ec;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      std::error_code e2;
      if (!it->is_regular_file(e2)) continue;
      if (std::find(exts.begin(), exts.end(), it->path().extension().string()) == exts.end()) continue;
      const fs::path real = fs::canonical(it->path(), e2);
      if (!e2) seen.insert(real.string());
    }
  }
  std::vector<std::pair<std::string, size_t>> out;
  for (const std::string& p : seen) {
    std::error_code ec;
    const auto size = fs::file_size(p, ec);
    if (!ec) out.emplace_back(p, size_t(size));
  }
  return out;
}

// The ladder pick described at the top: up to `rungs` files, sizes from 1 KiB
// to budget / 4, within `budget` bytes in all; returned in path order.
std::vector<std::string> spread(const std::vector<std::pair<std::string, size_t>>& cands, size_t budget,
                                size_t rungs = 14) {
  const double lo = 1024, hi = std::max(2048.0, double(budget) / 3);
  std::vector<size_t> picked;
  for (size_t r = 0; r < rungs; ++r) {
    const double target = std::log(lo) + (std::log(hi) - std::log(lo)) * double(r) / double(rungs - 1);
    size_t best = SIZE_MAX;
    double best_d = 1e300;
    for (size_t i = 0; i < cands.size(); ++i) {
      if (cands[i].second < 512 || cands[i].second > budget / 2) continue;
      if (std::find(picked.begin(), picked.end(), i) != picked.end()) continue;
      const double d = std::fabs(std::log(double(cands[i].second)) - target);
      if (d < best_d) best_d = d, best = i;
    }
    if (best != SIZE_MAX) picked.push_back(best);
  }
  std::sort(picked.begin(), picked.end(), [&](size_t a, size_t b) { return cands[a].second > cands[b].second; });
  std::vector<std::string> out;
  size_t total = 0;
  for (size_t i : picked) {
    if (total + cands[i].second > budget) continue;
    total += cands[i].second;
    out.push_back(cands[i].first);
  }
  std::sort(out.begin(), out.end());
  return out;
}

Bytes run_pipe(const std::string& cmd) {
  Bytes out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  uint8_t buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.insert(out.end(), buf, buf + n);
  if (pclose(p) != 0) out.clear();
  return out;
}

std::string quoted(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

Kind make_kind(const std::string& name, size_t budget) {
  Kind k;
  k.name = name;
  if (name == "jpeg") {
    std::vector<std::pair<std::string, size_t>> cands;
    for (const auto& c : candidates({"/usr/share/wallpapers"}, {".jpg", ".jpeg"}))
      if (c.first.find("/contents/images/") != std::string::npos) cands.push_back(c);
    size_t total = 0, turn = 0;
    for (const std::string& src : spread(cands, budget)) {
      const int quality = 75 + int(turn++ * 7 % 18);  // 75 to 92
      Bytes j = run_pipe("djpeg " + quoted(src) + " 2>/dev/null | cjpeg -quality " + std::to_string(quality) +
                         " 2>/dev/null");
      if (j.empty() || total + j.size() > budget) continue;
      total += j.size();
      k.paths.push_back(src + " (q" + std::to_string(quality) + ")");
      k.files.push_back(std::move(j));
    }
    return k;
  }
  std::vector<std::pair<std::string, size_t>> cands;
  if (name == "png") cands = candidates({"/usr/share"}, {".png"});
  if (name == "gzip") cands = candidates({"/usr/share/doc"}, {".gz"});
  if (name == "jar") cands = candidates({"/usr/share", "/usr/lib"}, {".jar"});
  if (name == "zip") cands = candidates({"/usr/share", "/usr/lib"}, {".zip", ".whl"});
  for (const std::string& p : spread(cands, budget)) {
    Bytes b = bench::read_file(p);
    if (b.empty()) continue;
    k.paths.push_back(p);
    k.files.push_back(std::move(b));
  }
  return k;
}

// ----------------------------------------------------------------- timing

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

int processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

// One codec as the tables use it: compress one file (threads 0 or 1), restore
// one output.
struct Codec {
  std::string name;
  std::function<bool(const Bytes&, int threads, Bytes& out)> compress;
  std::function<bool(const Bytes&, size_t size, Bytes& back)> restore;
};

Codec vorl_codec(const Vorl& v, uint32_t level) {
  Codec c;
  c.name = std::string("vorl ") + (level == 3 ? "max" : level == 4 ? "ultra" : std::to_string(level).c_str());
  c.compress = [&v, level](const Bytes& in, int threads, Bytes& out) {
    uint8_t* p = nullptr;
    size_t n = 0;
    if (v.compress2(in.data(), in.size(), level, 0, threads, &p, &n) != 0) return false;
    out.assign(p, p + n);
    v.release(p, n);
    return true;
  };
  c.restore = [&v](const Bytes& in, size_t, Bytes& back) {
    uint8_t* p = nullptr;
    size_t n = 0;
    if (v.decompress2(in.data(), in.size(), &p, &n) != 0) return false;
    back.assign(p, p + n);
    v.release(p, n);
    return true;
  };
  return c;
}

// As the zstd tool writes: a content checksum; -T0 runs its workers.
Codec zstd_codec(int level) {
  Codec c;
  c.name = "zstd -" + std::to_string(level);
  // One context a thread setting, kept for the whole run as the tool keeps
  // one for all its files (its workers are started once).
  c.compress = [level](const Bytes& in, int threads, Bytes& out) {
    static ZSTD_CCtx* contexts[2] = {ZSTD_createCCtx(), ZSTD_createCCtx()};
    ZSTD_CCtx* z = contexts[threads == 1];
    ZSTD_CCtx_reset(z, ZSTD_reset_session_and_parameters);
    ZSTD_CCtx_setParameter(z, ZSTD_c_compressionLevel, level);
    ZSTD_CCtx_setParameter(z, ZSTD_c_checksumFlag, 1);
    ZSTD_CCtx_setParameter(z, ZSTD_c_nbWorkers, threads == 1 ? 0 : processors());
    out.resize(ZSTD_compressBound(in.size()));
    const size_t n = ZSTD_compress2(z, out.data(), out.size(), in.data(), in.size());
    if (ZSTD_isError(n)) return false;
    out.resize(n);
    return true;
  };
  c.restore = [](const Bytes& in, size_t size, Bytes& back) {
    back.resize(size);
    const size_t n = ZSTD_decompress(back.data(), back.size(), in.data(), in.size());
    return !ZSTD_isError(n) && n == size;
  };
  return c;
}

// As xz -9e writes: CRC-64; -T0 the threaded encoder at the processor count.
Codec xz_codec() {
  Codec c;
  c.name = "xz -9e";
  c.compress = [](const Bytes& in, int threads, Bytes& out) {
    out.resize(lzma_stream_buffer_bound(in.size()));
    size_t pos = 0;
    if (threads == 1)
      return lzma_easy_buffer_encode(9 | LZMA_PRESET_EXTREME, LZMA_CHECK_CRC64, nullptr, in.data(), in.size(),
                                     out.data(), &pos, out.size()) == LZMA_OK &&
             (out.resize(pos), true);
    lzma_mt mt{};
    mt.threads = uint32_t(processors());
    mt.preset = 9 | LZMA_PRESET_EXTREME;
    mt.check = LZMA_CHECK_CRC64;
    lzma_stream s = LZMA_STREAM_INIT;
    if (lzma_stream_encoder_mt(&s, &mt) != LZMA_OK) return false;
    s.next_in = in.data();
    s.avail_in = in.size();
    s.next_out = out.data();
    s.avail_out = out.size();
    const lzma_ret r = lzma_code(&s, LZMA_FINISH);
    out.resize(s.total_out);
    lzma_end(&s);
    return r == LZMA_STREAM_END;
  };
  c.restore = [](const Bytes& in, size_t size, Bytes& back) {
    back.resize(size);
    uint64_t limit = UINT64_MAX;
    size_t in_pos = 0, out_pos = 0;
    return lzma_stream_buffer_decode(&limit, 0, nullptr, in.data(), &in_pos, in.size(), back.data(), &out_pos,
                                     back.size()) == LZMA_OK &&
           out_pos == size;
  };
  return c;
}

// Runs fn on one processor (threads 1) or on every processor the process has.
template <typename F>
auto with_threads(int threads, F&& fn) {
  if (threads == 1) return bench::on_processors(1, fn);
  return fn();
}

struct Pass {
  size_t out_bytes = 0;
  double compress_s = 0, restore_s = 0;
  bool ok = true;
  uint64_t sum = 0;  // of every output, in file order
};

uint64_t fnv(const Bytes& b, uint64_t h) {
  for (uint8_t c : b) h = (h ^ c) * 0x100000001b3ull;
  return h;
}

// Restores every output of a pass and compares it with its file; the time
// spent restoring.
double restore_all(const Codec& c, const Kind& k, const std::vector<Bytes>& outs, bool& ok) {
  Bytes back;
  double spent = 0;
  for (size_t i = 0; i < k.files.size(); ++i) {
    const double t0 = now();
    const bool same = c.restore(outs[i], k.files[i].size(), back);
    spent += now() - t0;
    if (!same || back != k.files[i]) ok = false;
  }
  return spent;
}

// One pass over the set: every file compressed, then every output restored
// and compared. The outputs are kept for more restores.
Pass pass(const Codec& c, const Kind& k, int threads, std::vector<Bytes>& outs) {
  return with_threads(threads, [&] {
    Pass p;
    p.sum = 0xcbf29ce484222325ull;
    outs.assign(k.files.size(), Bytes{});
    double t0 = now();
    for (size_t i = 0; i < k.files.size(); ++i)
      if (!c.compress(k.files[i], threads, outs[i])) p.ok = false;
    p.compress_s = now() - t0;
    for (const Bytes& o : outs) {
      p.out_bytes += o.size();
      p.sum = fnv(o, p.sum);
    }
    p.restore_s = restore_all(c, k, outs, p.ok);
    if (!p.ok) std::fprintf(stderr, "content_bench: %s on %s does not restore\n", c.name.c_str(), k.name.c_str());
    return p;
  });
}

// The fastest of a few passes; a pass of more than half a second is kept
// alone. Restores, which are often much faster than the compression, are
// then timed again on their own until they too have had half a second or
// five passes, so that a slow compression does not leave the restore timed
// once, on memory the compression left cold.
Pass best(const Codec& c, const Kind& k, int threads) {
  std::vector<Bytes> outs;
  Pass b = pass(c, k, threads, outs);
  double spent = b.compress_s + b.restore_s;
  int restores = 1;
  for (int r = 1; r < 5 && spent < 0.5; ++r, ++restores) {
    const Pass p = pass(c, k, threads, outs);
    spent += p.compress_s + p.restore_s;
    b.compress_s = std::min(b.compress_s, p.compress_s);
    b.restore_s = std::min(b.restore_s, p.restore_s);
    b.ok = b.ok && p.ok;
  }
  with_threads(threads, [&] {
    double restoring = b.restore_s;
    for (; restores < 5 && restoring < 0.5; ++restores) {
      const double s = restore_all(c, k, outs, b.ok);
      restoring += s;
      b.restore_s = std::min(b.restore_s, s);
    }
    return 0;
  });
  return b;
}

double mbs(size_t bytes, double s) { return s > 0 ? double(bytes) / 1e6 / s : 0; }

struct Row {
  std::string codec;
  Pass t0, t1;
};

void table(const Vorl& v, const std::vector<Kind>& kinds, const std::vector<uint32_t>& levels) {
  std::printf("| kind | files | MB | codec | fraction | compress MB/s all / one | restore MB/s all / one |\n");
  std::printf("|---|---:|---:|---|---:|---:|---:|\n");
  std::vector<std::pair<std::string, std::vector<Row>>> all;
  for (const Kind& k : kinds) {
    const size_t n = k.bytes();
    if (n == 0) continue;
    std::vector<Codec> codecs;
    for (uint32_t l : levels) codecs.push_back(vorl_codec(v, l));
    codecs.push_back(zstd_codec(3));
    codecs.push_back(zstd_codec(19));
    codecs.push_back(xz_codec());
    std::vector<Row> rows;
    for (const Codec& c : codecs) {
      Row r{c.name, best(c, k, 0), best(c, k, 1)};
      std::printf("| %s | %zu | %.2f | %s | %.3f | %.2f / %.2f | %.2f / %.2f |%s\n", k.name.c_str(), k.files.size(),
                  double(n) / 1e6, c.name.c_str(), double(r.t0.out_bytes) / double(n), mbs(n, r.t0.compress_s),
                  mbs(n, r.t1.compress_s), mbs(n, r.t0.restore_s), mbs(n, r.t1.restore_s),
                  r.t0.ok && r.t1.ok ? "" : " RESTORE FAILED");
      std::fflush(stdout);
      rows.push_back(r);
    }
    all.emplace_back(k.name, rows);
  }
  std::printf("\nvorl's speed as a ratio to each peer (above 1: vorl is faster), all processors / one:\n\n");
  std::printf("| kind | vorl | against | compress | restore |\n|---|---|---|---:|---:|\n");
  for (const auto& [kind, rows] : all) {
    for (size_t i = 0; i < levels.size(); ++i)
      for (size_t j = levels.size(); j < rows.size(); ++j) {
        const Row &a = rows[i], &b = rows[j];
        std::printf("| %s | %s | %s | %.3f / %.3f | %.3f / %.3f |\n", kind.c_str(), a.codec.c_str(), b.codec.c_str(),
                    b.t0.compress_s / a.t0.compress_s, b.t1.compress_s / a.t1.compress_s,
                    b.t0.restore_s / a.t0.restore_s, b.t1.restore_s / a.t1.restore_s);
      }
  }
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void compare(const Vorl& a, const Vorl& b, const std::vector<Kind>& kinds, const std::vector<uint32_t>& levels,
             int rounds) {
  std::printf("old: %s\nnew: %s\n\n", a.path.c_str(), b.path.c_str());
  std::printf("| kind | MB | level | threads | compress old/new | restore old/new | new MB/s c / d | same bytes |\n");
  std::printf("|---|---:|---|---:|---:|---:|---:|---|\n");
  for (const Kind& k : kinds) {
    const size_t n = k.bytes();
    if (n == 0) continue;
    for (uint32_t l : levels) {
      const Codec ca = vorl_codec(a, l), cb = vorl_codec(b, l);
      for (int threads : {0, 1}) {
        std::vector<double> rc, rd, nc, nd;
        bool same = true, ok = true;
        for (int r = 0; r < rounds; ++r) {
          std::vector<Bytes> outs;
          const Pass pa = pass(ca, k, threads, outs), pb = pass(cb, k, threads, outs);
          rc.push_back(pa.compress_s / pb.compress_s);
          rd.push_back(pa.restore_s / pb.restore_s);
          nc.push_back(pb.compress_s);
          nd.push_back(pb.restore_s);
          same = same && pa.sum == pb.sum && pa.out_bytes == pb.out_bytes;
          ok = ok && pa.ok && pb.ok;
        }
        std::printf("| %s | %.2f | %s | %d | %.3f | %.3f | %.2f / %.2f | %s |\n", k.name.c_str(), double(n) / 1e6,
                    ca.name.c_str() + 5, threads, median(rc), median(rd), mbs(n, median(nc)), mbs(n, median(nd)),
                    !ok ? "RESTORE FAILED" : same ? "yes" : "NO");
        std::fflush(stdout);
      }
    }
  }
}

std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= s.size()) {
    const size_t comma = s.find(',', start);
    const std::string item = s.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (!item.empty()) out.push_back(item);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> libs, kind_names = {"jpeg", "png", "gzip", "jar", "zip"};
  std::vector<uint32_t> levels = {3, 4};
  double mb = 4;
  int rounds = 3;
  bool ab = false, sets_only = false;
  std::string keep;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--ab")
      ab = true;
    else if (a == "--mb")
      mb = std::atof(value().c_str());
    else if (a == "--rounds")
      rounds = std::max(1, std::atoi(value().c_str()));
    else if (a == "--kinds")
      kind_names = split(value());
    else if (a == "--keep")
      keep = value();
    else if (a == "--sets-only")
      sets_only = true;
    else if (a == "--levels") {
      levels.clear();
      for (const std::string& l : split(value())) levels.push_back(uint32_t(std::atoi(l.c_str())));
    } else
      libs.push_back(a);
  }
  if (libs.size() != (ab ? 2u : 1u) || levels.empty()) {
    std::fprintf(stderr,
                 "usage: content_bench LIBVORL.so [--mb N] [--kinds jpeg,png,gzip,jar,zip] [--levels 3,4] [--keep DIR]\n"
                 "       content_bench --ab OLD.so NEW.so [--rounds N] [--mb N] [--kinds ...] [--levels 3,4]\n");
    return 2;
  }
  Vorl a, b;
  if (!load(a, libs[0]) || (ab && !load(b, libs[1]))) return 1;
  std::vector<Kind> kinds;
  for (const std::string& name : kind_names) {
    kinds.push_back(make_kind(name, size_t(mb * 1e6)));
    const Kind& k = kinds.back();
    std::fprintf(stderr, "content_bench: %s: %zu files, %zu bytes\n", name.c_str(), k.files.size(), k.bytes());
    if (!keep.empty()) {
      const fs::path dir = fs::path(keep) / name;
      fs::create_directories(dir);
      for (size_t i = 0; i < k.files.size(); ++i) {
        const std::string ext = name == "jpeg" ? ".jpg" : "." + name;
        std::ofstream(dir / (std::to_string(i) + ext), std::ios::binary)
            .write(reinterpret_cast<const char*>(k.files[i].data()), std::streamsize(k.files[i].size()));
      }
    }
  }
  if (sets_only)
    return 0;
  if (ab)
    compare(a, b, kinds, levels, rounds);
  else
    table(a, kinds, levels);
  return 0;
}
