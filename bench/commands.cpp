/*
 * Measures external compressors by running each as a child process in a scratch directory and
 * reading its resource usage when it exits. A PATH search first decides which peers can run. For a
 * chosen peer, the inputs are copied in, a plan of command lines is built, and the compress step
 * is repeated, then the restore step, with every restore compared byte for byte to the originals.
 * The steps depend on files left on disk by the earlier ones, so their order is fixed.
 */
#include "commands.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

namespace fs = std::filesystem;

namespace bench {

namespace {

// Tries each colon-separated entry in turn. With "/a:/b" the starts are 0 and 3, and the next
// start, 6, passes the length 5 and ends the loop. An empty entry yields the bare program name,
// which is looked up in the current directory.
bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    fs::path candidate = fs::path(p.substr(start, end - start)) / program;
    if (access(candidate.c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

// The defaults stand when fork or wait4 fails, so the figures mean something only once the child
// has been waited for.
struct Process {
  bool ok = false;
  double seconds = 0;       // user and system time of the process
  double wall_seconds = 0;
  int64_t max_rss = 0;
};

// Runs argv in `dir` with standard input, output and error on /dev/null.
Process run(const std::vector<std::string>& argv, const fs::path& dir) {
  // The pointers refer to the strings in argv, which outlive the call; execvp needs the null at
  // the end.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  Process result;
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid < 0) return result;
  if (pid == 0) {
    int null_fd = open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
      dup2(null_fd, 0);
      dup2(null_fd, 1);
      dup2(null_fd, 2);
    }
    // _exit leaves without flushing the stdio buffers copied from the parent at fork, which would
    // otherwise be written twice. Either exit code makes ok false in the parent.
    if (chdir(dir.c_str()) != 0) _exit(126);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  struct rusage usage;
  std::memset(&usage, 0, sizeof usage);
  // wait4 reports the usage of this one child, where getrusage would add up all children waited
  // for so far.
  if (wait4(pid, &status, 0, &usage) != pid) return result;
  result.wall_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  result.seconds = double(usage.ru_utime.tv_sec) + double(usage.ru_stime.tv_sec) +
                   (double(usage.ru_utime.tv_usec) + double(usage.ru_stime.tv_usec)) * 1e-6;
  // Linux gives ru_maxrss in KiB.
  result.max_rss = static_cast<int64_t>(usage.ru_maxrss) * 1024;
  // A child ended by a signal counts as failed too.
  result.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return result;
}

bool same_file(const fs::path& p, const std::vector<uint8_t>& want) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return false;
  std::vector<uint8_t> got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return got == want;
}

// One peer's commands over a scratch layout: in/ holds the inputs, the
// compressed form is made from there, and out/ receives the restored files.
struct Plan {
  std::vector<std::string> compress;    // run in in/
  std::vector<std::string> decompress;  // run in out/
  std::vector<fs::path> packed;         // what the compressed size counts
  // Plain function pointers, so the hooks capture nothing and get the scratch directory as an
  // argument.
  void (*before_compress)(const fs::path& work) = nullptr;
  void (*before_decompress)(const fs::path& work) = nullptr;
};

Plan plan_for(const CommandPeer& peer, const std::vector<std::string>& names, const fs::path& work) {
  Plan plan;
  if (peer.program == "zpaq") {
    // One archive of all the files, single-threaded.
    plan.compress = {"zpaq", "a", (work / "packed.zpaq").string()};
    plan.compress.insert(plan.compress.end(), names.begin(), names.end());
    plan.compress.insert(plan.compress.end(), {"-m5", "-t1"});
    plan.decompress = {"zpaq", "x", (work / "packed.zpaq").string(), "-to", (work / "out").string(), "-t1", "-f"};
    plan.packed = {work / "packed.zpaq"};
    // zpaq appends to an existing archive: start from none.
    plan.before_compress = [](const fs::path& w) { fs::remove(w / "packed.zpaq"); };
    // out/ must exist again before the child starts, since run changes into it.
    plan.before_decompress = [](const fs::path& w) {
      fs::remove_all(w / "out");
      fs::create_directories(w / "out");
    };
  } else {
    // bzip3 writes NAME.bz3 beside each input; restoring runs on copies of
    // those in out/ and writes NAME there.
    plan.compress = {"bzip3", "-e", "-k", "-f", "-j", "1", "-B"};
    plan.compress.insert(plan.compress.end(), names.begin(), names.end());
    plan.decompress = {"bzip3", "-d", "-k", "-f", "-j", "1", "-B"};
    for (const std::string& n : names) {
      plan.decompress.push_back(n + ".bz3");
      plan.packed.push_back(work / "in" / (n + ".bz3"));
    }
  }
  return plan;
}

}  // namespace

int planned_runs(double first_s, double budget_s) {
  // For example, 0.3 s with a budget of 2 s gives ceil(6.67) = 7 runs. The floor of 1e-6 avoids
  // dividing by a zero time, and such a tiny time ends at the cap of 15. A zero budget still gives
  // one run.
  if (first_s >= 1.0) return 0;
  double n = std::ceil(budget_s / std::max(first_s, 1e-6));
  return static_cast<int>(std::clamp(n, 1.0, 15.0));
}

std::vector<CommandPeer> command_peers(std::vector<std::string>& missing) {
  std::vector<CommandPeer> all = {{"zpaq -m5 (process)", "zpaq"}, {"bzip3 (process)", "bzip3"}};
  std::vector<CommandPeer> found;
  for (const CommandPeer& p : all) {
    if (on_path(p.program))
      found.push_back(p);
    else
      missing.push_back(p.program);
  }
  return found;
}

CommandRun run_command_peer(const CommandPeer& peer, const std::vector<fs::path>& files,
                            const std::vector<std::vector<uint8_t>>& originals, const fs::path& work,
                            double budget_s) {
  CommandRun r;
  std::error_code ec;
  fs::remove_all(work, ec);
  fs::create_directories(work / "in");
  fs::create_directories(work / "out");
  std::vector<std::string> names;
  for (const fs::path& f : files) {
    // Folders are dropped here, so the files need distinct names: two of the same name would share
    // one copy in in/.
    names.push_back(f.filename().string());
    fs::copy_file(f, work / "in" / f.filename(), fs::copy_options::overwrite_existing);
  }
  Plan plan = plan_for(peer, names, work);

  // The preparation runs in the parent before the fork, so its cost stays out of the child's
  // figures.
  auto compress_once = [&]() {
    if (plan.before_compress) plan.before_compress(work);
    return run(plan.compress, work / "in");
  };
  auto decompress_once = [&]() {
    if (plan.before_decompress) plan.before_decompress(work);
    if (peer.program == "bzip3") {
      for (const std::string& n : names) {
        // Removing the last restored file means a run that writes nothing cannot pass verify with
        // an old result.
        fs::remove(work / "out" / n);
        fs::copy_file(work / "in" / (n + ".bz3"), work / "out" / (n + ".bz3"), fs::copy_options::overwrite_existing);
      }
    }
    return run(plan.decompress, work / "out");
  };
  auto verify = [&]() {
    for (size_t i = 0; i < names.size(); ++i)
      if (!same_file(work / "out" / names[i], originals[i])) return false;
    return true;
  };

  Process first = compress_once();
  if (!first.ok) {
    r.error = peer.program + " failed to compress";
    return r;
  }
  for (const fs::path& p : plan.packed) r.out_bytes += fs::file_size(p, ec);
  // The warm-up is the measurement only when no timed runs follow it.
  int runs = planned_runs(first.seconds, budget_s);
  // 1e300 is a placeholder that the first timed run replaces through min. The warm-up's time is
  // then dropped, but its peak memory still counts towards the maximum.
  r.comp_s = runs == 0 ? first.seconds : 1e300;
  r.comp_rss = first.max_rss;
  r.comp_runs = runs == 0 ? 1 : 0;
  for (int i = runs; i > 0; --i) {
    Process p = compress_once();
    if (!p.ok) {
      r.error = peer.program + " failed to compress";
      return r;
    }
    r.comp_s = std::min(r.comp_s, p.seconds);
    r.comp_rss = std::max(r.comp_rss, p.max_rss);
    ++r.comp_runs;
  }

  Process back = decompress_once();
  if (!back.ok || !verify()) {
    r.error = peer.program + " did not restore the files";
    return r;
  }
  // Restoring gets its own run count from its own warm-up, so a slow compressor with a quick
  // decoder is still timed several times here.
  runs = planned_runs(back.seconds, budget_s);
  r.decomp_s = runs == 0 ? back.seconds : 1e300;
  r.decomp_rss = back.max_rss;
  r.decomp_runs = runs == 0 ? 1 : 0;
  for (int i = runs; i > 0; --i) {
    Process p = decompress_once();
    if (!p.ok || !verify()) {
      r.error = peer.program + " did not restore the files";
      return r;
    }
    r.decomp_s = std::min(r.decomp_s, p.seconds);
    r.decomp_rss = std::max(r.decomp_rss, p.max_rss);
    ++r.decomp_runs;
  }
  // Reached only on success; after a failure the scratch files stay until the next call with the
  // same directory clears them.
  fs::remove_all(work, ec);
  r.ok = true;
  return r;
}

}  // namespace bench
