// Peers that exist only as command-line programs (zpaq -m5 and bzip3, the
// neighbours of the cold level). They are timed as whole processes (user and
// system time): start, reading and writing files, and exit are all inside the
// figure, and their peak memory is the process's maximum resident set.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace bench {

struct CommandPeer {
  std::string name;     // as printed
  std::string program;  // looked up on PATH
};

struct CommandRun {
  bool ok = false;
  std::string error;
  uint64_t out_bytes = 0;
  double comp_s = 0, decomp_s = 0;         // best user + system time of the process over the item
  int64_t comp_rss = 0, decomp_rss = 0;    // maximum resident set, bytes
  int comp_runs = 0, decomp_runs = 0;
};

// The command peers installed on this machine; the missing ones are named in
// `missing`.
std::vector<CommandPeer> command_peers(std::vector<std::string>& missing);

// Compresses the files as one invocation (one archive for zpaq, one output
// file per input for bzip3), restores them, compares them with `originals`
// and times both steps. `work` is a scratch directory that is emptied first.
// Timing follows `planned_runs`: a first run warms up, and further runs are
// made only while they are cheap.
CommandRun run_command_peer(const CommandPeer& peer, const std::vector<std::filesystem::path>& files,
                            const std::vector<std::vector<uint8_t>>& originals, const std::filesystem::path& work,
                            double budget_s);

// How many timed runs follow a warm-up run that took `first_s` seconds: none
// when the warm-up took a second or more (it is then the measurement), else
// enough to fill about `budget_s`, at most 15.
int planned_runs(double first_s, double budget_s);

}  // namespace bench
