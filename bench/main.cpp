// vorl_bench: compresses every file of a corpus with libvorl at each of its
// levels and with the compressors a user would pick instead, checks that
// every file comes back, and reports ratio, speed and peak memory as Markdown
// tables (one per corpus entry, then the whole corpus) and as CSV.
//
// Usage: vorl_bench CORPUS_DIR [--csv FILE] [--budget SECONDS] [--only NAME,...]
//                              [--codecs TEXT,...] [--no-process] [--no-parallel] [--no-snappy]
//                              [--interleave N]
//
// Each top-level entry of CORPUS_DIR is one corpus entry: a file, or a
// directory whose files are compressed one by one and added up. The optional
// file SOURCES.tsv (entry name, tab, description) says where each came from.
//
// Timing: each figure is the best of several timed passes over the entry
// after one warm-up pass. A warm-up of a second or more is itself the figure
// (slow codecs run once), otherwise enough passes follow to fill about
// --budget seconds (0.3 by default), at most 15. MB is 10^6 bytes; speeds are
// input bytes over the processor time of the call (see cpu_s).
//
// Each vorl level's speeds are also given as a ratio to the peer it races
// (bench::peer_of). One-shot figures on a loaded machine move by a tenth:
// --interleave N measures each level and its peer N more times, alternately
// (vorl, peer, vorl, peer ...), and the column then shows the median of the N
// ratios.
//
// A last section sets libvorl's parallel forms beside the same levels on one
// thread, over the whole corpus joined into one input (a single corpus file is
// too short to be cut into chunks). Everything in it is timed in wall time,
// since a parallel call's processor time adds up all its threads.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "codecs.h"
#include "commands.h"
#include "memtrack.h"
#include "snappy_bench.h"

namespace fs = std::filesystem;
using bench::Codec;

namespace {

struct Entry {
  std::string name;
  std::string source;
  std::vector<fs::path> files;
  std::vector<std::vector<uint8_t>> data;
  uint64_t bytes = 0;
};

struct Result {
  std::string entry;
  std::string codec;
  bool is_vorl = false;
  bool process = false;  // timed as a whole process
  bool wall = false;     // timed in wall time (the parallel section)
  bool ok = false;
  std::string error;
  uint64_t in_bytes = 0, out_bytes = 0;
  double comp_s = 0, decomp_s = 0;
  int64_t comp_peak = 0, decomp_peak = 0;
  int comp_runs = 0, decomp_runs = 0;
  // Interleaved rounds against the peer (--interleave): the seconds of each
  // round, this codec's and the peer's, over the same input.
  std::vector<double> il_self_c, il_self_d, il_peer_c, il_peer_d;

  double ratio() const { return out_bytes ? double(in_bytes) / double(out_bytes) : 0; }
  double comp_mbps() const { return comp_s > 0 ? double(in_bytes) / 1e6 / comp_s : 0; }
  double decomp_mbps() const { return decomp_s > 0 ? double(in_bytes) / 1e6 / decomp_s : 0; }
};

struct Options {
  fs::path corpus;
  fs::path csv = "vorl-bench.csv";
  double budget_s = 0.3;
  std::vector<std::string> only;
  std::vector<std::string> codecs;
  bool process_peers = true;
  bool parallel = true;
  bool snappy = true;
  int interleave = 0;
};

std::vector<std::string> split_list(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream ss(s);
  std::string part;
  while (std::getline(ss, part, ','))
    if (!part.empty()) out.push_back(part);
  return out;
}

bool wanted(const std::string& name, const std::vector<std::string>& filters) {
  if (filters.empty()) return true;
  for (const std::string& f : filters)
    if (name.find(f) != std::string::npos) return true;
  return false;
}

std::vector<uint8_t> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<Entry> load_corpus(const Options& opt) {
  std::map<std::string, std::string> sources;
  std::ifstream src(opt.corpus / "SOURCES.tsv");
  for (std::string line; std::getline(src, line);) {
    size_t tab = line.find('\t');
    if (tab != std::string::npos) sources[line.substr(0, tab)] = line.substr(tab + 1);
  }
  std::vector<fs::path> tops;
  for (const auto& e : fs::directory_iterator(opt.corpus)) {
    std::string n = e.path().filename().string();
    if (n.empty() || n[0] == '.' || n == "SOURCES.tsv" || n == "MANIFEST.sha256") continue;
    tops.push_back(e.path());
  }
  std::sort(tops.begin(), tops.end());
  std::vector<Entry> entries;
  for (const fs::path& top : tops) {
    Entry e;
    e.name = top.filename().string();
    if (!wanted(e.name, opt.only)) continue;
    e.source = sources.count(e.name) ? sources[e.name] : "";
    if (fs::is_directory(top)) {
      for (const auto& f : fs::recursive_directory_iterator(top))
        if (f.is_regular_file()) e.files.push_back(f.path());
      std::sort(e.files.begin(), e.files.end());
    } else if (fs::is_regular_file(top)) {
      e.files.push_back(top);
    }
    if (e.files.empty()) continue;
    for (const fs::path& f : e.files) {
      e.data.push_back(read_file(f));
      e.bytes += e.data.back().size();
    }
    entries.push_back(std::move(e));
  }
  return entries;
}

double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Processor time of the whole process (every thread), in seconds. Speeds are
// measured in it rather than in wall time: the machine's other load stretches
// wall time but barely moves it, and for a single-threaded call on an idle
// machine the two agree.
double cpu_s() {
  struct timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// Measures one in-process codec over one entry, in processor time or, with
// `wall`, in wall time.
Result measure(const Codec& codec, const Entry& entry, double budget_s, bool wall = false) {
  Result r;
  r.entry = entry.name;
  r.codec = codec.name;
  r.is_vorl = codec.is_vorl;
  r.wall = wall;
  double (*clock)() = wall ? now_s : cpu_s;
  r.in_bytes = entry.bytes;
  size_t nfiles = entry.data.size();
  std::vector<std::vector<uint8_t>> packed(nfiles), restored(nfiles);
  std::vector<size_t> packed_len(nfiles, 0);
  for (size_t i = 0; i < nfiles; ++i) {
    packed[i].resize(codec.bound(entry.data[i].size()));
    restored[i].resize(entry.data[i].size());
  }

  // One pass of compression over every file; with `track`, the peak memory of
  // each call (above what was held before it) is kept.
  auto compress_pass = [&](bool track) -> double {
    double total = 0;
    for (size_t i = 0; i < nfiles; ++i) {
      int64_t base = bench::memory_current();
      bench::memory_reset_peak();
      double t0 = clock();
      int64_t n = codec.compress(entry.data[i], packed[i]);
      total += clock() - t0;
      if (track) r.comp_peak = std::max(r.comp_peak, bench::memory_peak() - base);
      if (n < 0) return -1;
      packed_len[i] = static_cast<size_t>(n);
    }
    return total;
  };
  auto decompress_pass = [&](bool track) -> double {
    double total = 0;
    for (size_t i = 0; i < nfiles; ++i) {
      std::fill(restored[i].begin(), restored[i].end(), uint8_t{0xA5});
      int64_t base = bench::memory_current();
      bench::memory_reset_peak();
      double t0 = clock();
      bool ok = codec.decompress(std::span<const uint8_t>(packed[i].data(), packed_len[i]), restored[i]);
      total += clock() - t0;
      if (track) r.decomp_peak = std::max(r.decomp_peak, bench::memory_peak() - base);
      if (!ok || restored[i] != entry.data[i]) {
        r.error = "round trip failed on " + entry.files[i].filename().string();
        return -1;
      }
    }
    return total;
  };
  // Best of the timed passes that follow the warm-up (or the warm-up itself
  // when it was slow).
  auto timed = [&](auto pass, double first, int& runs) -> double {
    int planned = bench::planned_runs(first, budget_s);
    if (planned == 0) {
      runs = 1;
      return first;
    }
    double best = 1e300;
    for (runs = 0; runs < planned; ++runs) {
      double t = pass(false);
      if (t < 0) return -1;
      best = std::min(best, t);
    }
    return best;
  };

  if (codec.reset) codec.reset();
  double first = compress_pass(true);
  if (first < 0) {
    r.error = "compression failed";
    return r;
  }
  r.comp_s = timed(compress_pass, first, r.comp_runs);
  if (r.comp_s < 0) {
    r.error = "compression failed";
    return r;
  }
  for (size_t n : packed_len) r.out_bytes += n;
  first = decompress_pass(true);
  if (first < 0) return r;
  r.decomp_s = timed(decompress_pass, first, r.decomp_runs);
  if (r.decomp_s < 0) return r;
  r.ok = true;
  return r;
}

std::string fmt(const char* f, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, f, v);
  return buf;
}

std::string mib(int64_t bytes) { return fmt("%.1f", double(bytes) / 1048576.0); }

std::string speed(double mbps) { return mbps >= 100 ? fmt("%.0f", mbps) : fmt("%.1f", mbps); }

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// A vorl row's compression and decompression speed over its peer's, as
// "0.74x / 1.10x (peer)": the median of the interleaved rounds when there
// are some, else from the peer's row in the same table.
std::string vs_peer(const Result& r, const std::vector<Result>& rows) {
  if (!r.is_vorl || !r.ok) return "";
  const std::string peer = bench::peer_of(r.codec);
  if (peer.empty()) return "";
  if (!r.il_self_c.empty() && r.il_self_c.size() == r.il_peer_c.size()) {
    std::vector<double> c, d;
    for (size_t i = 0; i < r.il_self_c.size(); ++i) {
      c.push_back(r.il_peer_c[i] / r.il_self_c[i]);
      d.push_back(r.il_peer_d[i] / r.il_self_d[i]);
    }
    return fmt("%.2fx", median(c)) + " / " + fmt("%.2fx", median(d)) + " (" + peer + ", median of " +
           std::to_string(c.size()) + ")";
  }
  auto p = std::find_if(rows.begin(), rows.end(), [&](const Result& x) { return x.codec == peer && x.ok; });
  if (p == rows.end()) return "";
  return fmt("%.2fx", r.comp_mbps() / p->comp_mbps()) + " / " + fmt("%.2fx", r.decomp_mbps() / p->decomp_mbps()) +
         " (" + peer + ")";
}

void print_table(const std::vector<Result>& rows, bool show_runs) {
  std::printf("| codec | ratio | compression MB/s | decompression MB/s | speed vs peer (c / d) | peak memory MiB, heap + maps (c / d) |%s\n",
              show_runs ? " runs (c / d) |" : "");
  std::printf("|---|---:|---:|---:|---:|---:|%s\n", show_runs ? "---:|" : "");
  for (const Result& r : rows) {
    std::string name = r.is_vorl ? "**" + r.codec + "**" : r.codec;
    if (!r.ok) {
      std::printf("| %s | FAILED: %s | | | | |%s\n", name.c_str(), r.error.c_str(), show_runs ? " |" : "");
      continue;
    }
    std::printf("| %s | %.3f | %s | %s | %s | %s / %s |", name.c_str(), r.ratio(), speed(r.comp_mbps()).c_str(),
                speed(r.decomp_mbps()).c_str(), vs_peer(r, rows).c_str(), mib(r.comp_peak).c_str(),
                mib(r.decomp_peak).c_str());
    if (show_runs) std::printf(" %d / %d |", r.comp_runs, r.decomp_runs);
    std::printf("\n");
  }
}

// For each vorl level: the peer whose compression speed is nearest on a log
// scale, and how the two compare.
void print_summary(const std::vector<Result>& rows) {
  for (const Result& v : rows) {
    if (!v.is_vorl || !v.ok) continue;
    const Result* best = nullptr;
    double best_d = 1e300;
    for (const Result& p : rows) {
      if (p.is_vorl || !p.ok) continue;
      double d = std::fabs(std::log(v.comp_mbps() / p.comp_mbps()));
      if (d < best_d) {
        best_d = d;
        best = &p;
      }
    }
    if (best == nullptr) continue;
    // How much smaller (or larger) vorl's output is than the peer's.
    double smaller = (1 - double(v.out_bytes) / double(best->out_bytes)) * 100;
    std::printf("- %s against the peer nearest in compression speed, %s: ratio %.3f vs %.3f (output %.1f%% %s), "
                "compression %.2fx, decompression %.2fx its speed, peak memory (heap + maps) %s vs %s MiB (compression).\n",
                v.codec.c_str(), best->codec.c_str(), v.ratio(), best->ratio(), std::fabs(smaller),
                smaller >= 0 ? "smaller" : "larger", v.comp_mbps() / best->comp_mbps(),
                v.decomp_mbps() / best->decomp_mbps(), mib(v.comp_peak).c_str(), mib(best->comp_peak).c_str());
  }
}

std::string cpu_model() {
  std::ifstream in("/proc/cpuinfo");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("model name", 0) == 0) {
      size_t colon = line.find(':');
      return colon == std::string::npos ? line : line.substr(colon + 2);
    }
  return "unknown processor";
}

void write_csv(const fs::path& path, const std::vector<Result>& rows) {
  std::ofstream out(path);
  out << "entry,codec,kind,input_bytes,output_bytes,ratio,compress_s,decompress_s,compress_MBps,decompress_MBps,"
         "compress_peak_bytes,decompress_peak_bytes,compress_runs,decompress_runs,status\n";
  for (const Result& r : rows) {
    const char* kind = r.process ? "process" : r.wall ? "in-process-wall-time" : "in-process";
    out << r.entry << ',' << r.codec << ',' << kind << ',' << r.in_bytes << ','
        << r.out_bytes << ',' << fmt("%.4f", r.ratio()) << ',' << fmt("%.6f", r.comp_s) << ','
        << fmt("%.6f", r.decomp_s) << ',' << fmt("%.2f", r.comp_mbps()) << ',' << fmt("%.2f", r.decomp_mbps()) << ','
        << r.comp_peak << ',' << r.decomp_peak << ',' << r.comp_runs << ',' << r.decomp_runs << ','
        << (r.ok ? "ok" : "FAILED " + r.error) << '\n';
  }
}

int usage() {
  std::fprintf(stderr,
               "usage: vorl_bench CORPUS_DIR [--csv FILE] [--budget SECONDS] [--only NAME,...] [--codecs TEXT,...] "
               "[--no-process] [--no-parallel] [--no-snappy] [--interleave N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--csv")
      opt.csv = value();
    else if (a == "--budget")
      opt.budget_s = std::atof(value().c_str());
    else if (a == "--only")
      opt.only = split_list(value());
    else if (a == "--codecs")
      opt.codecs = split_list(value());
    else if (a == "--no-process")
      opt.process_peers = false;
    else if (a == "--no-parallel")
      opt.parallel = false;
    else if (a == "--no-snappy")
      opt.snappy = false;
    else if (a == "--interleave")
      opt.interleave = std::max(0, std::atoi(value().c_str()));
    else if (!a.empty() && a[0] != '-' && opt.corpus.empty())
      opt.corpus = a;
    else
      return usage();
  }
  if (opt.corpus.empty() || !fs::is_directory(opt.corpus)) return usage();

  std::vector<Codec> codecs = bench::vorl_codecs();
  for (Codec& c : bench::peer_codecs()) codecs.push_back(std::move(c));
  std::erase_if(codecs, [&](const Codec& c) { return !wanted(c.name, opt.codecs); });
  std::vector<std::string> missing;
  std::vector<bench::CommandPeer> commands;
  if (opt.process_peers) commands = bench::command_peers(missing);
  std::erase_if(commands, [&](const bench::CommandPeer& c) { return !wanted(c.name, opt.codecs); });

  std::vector<Entry> entries = load_corpus(opt);
  if (entries.empty()) {
    std::fprintf(stderr, "vorl_bench: no corpus entries in %s\n", opt.corpus.c_str());
    return 2;
  }

  char date[32];
  std::time_t t = std::time(nullptr);
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M UTC", std::gmtime(&t));
  std::printf("# libvorl benchmark, %s\n\n", date);
  std::printf("%s, %ld logical processors; %s.\n\n", cpu_model().c_str(), sysconf(_SC_NPROCESSORS_ONLN),
              bench::library_versions().c_str());
  std::printf("Ratio is input over output bytes. Speeds are MB (10^6 bytes) of input per second of processor time "
              "(every codec runs on one thread, except the row marked 4 threads, whose time is that of all its "
              "threads; the last section, libvorl's parallel forms, is timed in wall time), best of several runs "
              "after a warm-up (runs under a second are "
              "repeated for about %.1f s, at most 15 times; a run of a second or more is measured once). Peak memory "
              "is what a call held at most, heap and anonymous mappings together (a mapping with its whole length, "
              "touched or not; input and output buffers excluded); codecs marked (process) are "
              "timed as whole processes reading and writing files (their user and system time), and their peak "
              "memory is the process's maximum resident set. Every round trip is checked byte for byte.\n",
              opt.budget_s);
  if (!missing.empty()) {
    std::printf("\nNot installed, so not measured:");
    for (const std::string& m : missing) std::printf(" %s", m.c_str());
    std::printf(".\n");
  }

  std::vector<Result> all;
  fs::path scratch = fs::temp_directory_path() / ("vorl-bench-" + std::to_string(getpid()));
  double started = now_s();
  for (const Entry& e : entries) {
    std::vector<Result> rows;
    for (const Codec& c : codecs) {
      double t0 = now_s();
      rows.push_back(measure(c, e, opt.budget_s));
      std::fprintf(stderr, "%-12s %-26s %7.1f s %s\n", e.name.c_str(), c.name.c_str(), now_s() - t0,
                   rows.back().ok ? "" : rows.back().error.c_str());
    }
    for (const bench::CommandPeer& p : commands) {
      double t0 = now_s();
      bench::CommandRun run = bench::run_command_peer(p, e.files, e.data, scratch / p.program, opt.budget_s);
      Result r;
      r.entry = e.name;
      r.codec = p.name;
      r.process = true;
      r.ok = run.ok;
      r.error = run.error;
      r.in_bytes = e.bytes;
      r.out_bytes = run.out_bytes;
      r.comp_s = run.comp_s;
      r.decomp_s = run.decomp_s;
      r.comp_peak = run.comp_rss;
      r.decomp_peak = run.decomp_rss;
      r.comp_runs = run.comp_runs;
      r.decomp_runs = run.decomp_runs;
      rows.push_back(r);
      std::fprintf(stderr, "%-12s %-26s %7.1f s %s\n", e.name.c_str(), p.name.c_str(), now_s() - t0,
                   run.ok ? "" : run.error.c_str());
    }
    // Interleaved rounds: each vorl level and its peer, alternately.
    for (int round = 0; round < opt.interleave; ++round) {
      for (Result& r : rows) {
        if (!r.is_vorl || !r.ok) continue;
        const std::string peer = bench::peer_of(r.codec);
        auto vc = std::find_if(codecs.begin(), codecs.end(), [&](const Codec& c) { return c.name == r.codec; });
        auto pc = std::find_if(codecs.begin(), codecs.end(), [&](const Codec& c) { return c.name == peer; });
        if (peer.empty() || vc == codecs.end() || pc == codecs.end()) continue;
        Result a = measure(*vc, e, opt.budget_s);
        Result b = measure(*pc, e, opt.budget_s);
        if (!a.ok || !b.ok) continue;
        r.il_self_c.push_back(a.comp_s);
        r.il_self_d.push_back(a.decomp_s);
        r.il_peer_c.push_back(b.comp_s);
        r.il_peer_d.push_back(b.decomp_s);
      }
      std::fprintf(stderr, "%-12s interleaved round %d of %d\n", e.name.c_str(), round + 1, opt.interleave);
    }
    std::printf("\n## %s: %s (%zu file%s, %.2f MiB)\n\n", e.name.c_str(), e.source.empty() ? "" : e.source.c_str(),
                e.files.size(), e.files.size() == 1 ? "" : "s", double(e.bytes) / 1048576.0);
    print_table(rows, true);
    std::printf("\n");
    print_summary(rows);
    std::fflush(stdout);
    all.insert(all.end(), rows.begin(), rows.end());
  }
  std::error_code ec;
  fs::remove_all(scratch, ec);

  // The whole corpus: bytes and times added up over the entries.
  std::vector<Result> total;
  uint64_t corpus_bytes = 0;
  for (const Entry& e : entries) corpus_bytes += e.bytes;
  for (const Result& r : all) {
    auto it = std::find_if(total.begin(), total.end(), [&](const Result& t) { return t.codec == r.codec; });
    if (it == total.end()) {
      Result t;
      t.entry = "ALL";
      t.codec = r.codec;
      t.is_vorl = r.is_vorl;
      t.process = r.process;
      t.ok = true;
      total.push_back(t);
      it = total.end() - 1;
    }
    if (!r.ok) {
      it->ok = false;
      it->error = "fails on " + r.entry;
    }
    it->in_bytes += r.in_bytes;
    it->out_bytes += r.out_bytes;
    // Interleaved rounds add up round by round over the entries.
    for (auto [sum, part] : {std::pair{&it->il_self_c, &r.il_self_c}, std::pair{&it->il_self_d, &r.il_self_d},
                             std::pair{&it->il_peer_c, &r.il_peer_c}, std::pair{&it->il_peer_d, &r.il_peer_d}}) {
      sum->resize(std::max(sum->size(), part->size()), 0.0);
      for (size_t i = 0; i < part->size(); ++i) (*sum)[i] += (*part)[i];
    }
    it->comp_s += r.comp_s;
    it->decomp_s += r.decomp_s;
    it->comp_peak = std::max(it->comp_peak, r.comp_peak);
    it->decomp_peak = std::max(it->decomp_peak, r.decomp_peak);
  }
  std::printf("\n## The whole corpus (%zu entries, %.2f MiB)\n\n", entries.size(), double(corpus_bytes) / 1048576.0);
  print_table(total, false);
  std::printf("\n");
  print_summary(total);

  std::printf("\n## Ratio by entry\n\n| codec |");
  for (const Entry& e : entries) std::printf(" %s |", e.name.c_str());
  std::printf("\n|---|");
  for (size_t i = 0; i < entries.size(); ++i) std::printf("---:|");
  std::printf("\n");
  for (const Result& t : total) {
    std::printf("| %s |", t.is_vorl ? ("**" + t.codec + "**").c_str() : t.codec.c_str());
    for (const Entry& e : entries) {
      auto it = std::find_if(all.begin(), all.end(), [&](const Result& r) { return r.entry == e.name && r.codec == t.codec; });
      std::printf(" %s |", it != all.end() && it->ok ? fmt("%.2f", it->ratio()).c_str() : "-");
    }
    std::printf("\n");
  }

  all.insert(all.end(), total.begin(), total.end());

  if (opt.snappy) {
    std::vector<bench::SnappyEntry> snappy_entries;
    for (const Entry& e : entries) snappy_entries.push_back({e.name, &e.data});
    bench::print_snappy_section(snappy_entries, opt.budget_s);
  }

  // The parallel forms beside the same levels on one thread, over the corpus
  // joined into one input.
  std::vector<Codec> parallel;
  if (opt.parallel) parallel = bench::vorl_parallel_codecs();
  std::erase_if(parallel, [&](const Codec& c) { return !wanted(c.name, opt.codecs); });
  if (!parallel.empty()) {
    Entry joined;
    joined.name = "joined";
    joined.files.push_back("joined");
    joined.data.emplace_back();
    for (const Entry& e : entries)
      for (const auto& d : e.data) joined.data[0].insert(joined.data[0].end(), d.begin(), d.end());
    joined.bytes = joined.data[0].size();
    std::vector<Result> rows;
    for (const Codec& c : parallel) {
      double t0 = now_s();
      rows.push_back(measure(c, joined, opt.budget_s, true));
      std::fprintf(stderr, "%-12s %-26s %7.1f s %s\n", joined.name.c_str(), c.name.c_str(), now_s() - t0,
                   rows.back().ok ? "" : rows.back().error.c_str());
    }
    int n = bench::parallel_threads();
    std::printf("\n## Parallel forms: the whole corpus joined into one input (%.2f MiB)\n\n",
                double(joined.bytes) / 1048576.0);
    std::printf("Rows named x%d are libvorl's parallel forms on %d threads (vorl_compress2 with more than one thread, "
                "restored by vorl_decompress_parallel), each beside its level on one thread. **Speeds in this "
                "table are MB of input per second of wall time**, not processor time, for every row; peak memory "
                "adds up every thread's. The parallel forms cut their input into independent chunks of a sixteenth "
                "of it, at least 2 MiB (default), 8 MiB (max) or 16 MiB (ultra), which costs some ratio.\n\n",
                n, n);
    print_table(rows, true);
    all.insert(all.end(), rows.begin(), rows.end());
  }
  write_csv(opt.csv, all);
  int failures = 0;
  for (const Result& r : all)
    if (!r.ok && r.entry != "ALL") ++failures;
  std::printf("\nCSV: %s. Run time %.0f s. %s\n", opt.csv.c_str(), now_s() - started,
              failures ? "SOME ROUND TRIPS FAILED." : "Every round trip verified.");
  return failures ? 1 : 0;
}
