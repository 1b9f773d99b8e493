// The Snappy re-creator beside libsnappy: for each corpus entry, libsnappy's
// raw blocks of its files, how fast they are re-created from plain data
// (`resnappy::compress` under the setting found) and found again
// (`resnappy::reproduce`, a decode and up to five encodes), beside libsnappy's
// own compression, and which setting re-creates them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

struct SnappyEntry {
  std::string name;
  const std::vector<std::vector<uint8_t>>* files;
};

// Prints the section as a Markdown table; `budget_s` as for the other tables.
void print_snappy_section(const std::vector<SnappyEntry>& entries, double budget_s);

}  // namespace bench
