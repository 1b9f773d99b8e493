// The local backend: one file per key in a directory (the store's
// "objects"). A write goes through ".{key}.tmp" and a rename, so a crash
// leaves either the old or the new value, never a torn one; list skips the
// names that begin with ".". A process killed between the two leaves the
// ".{key}.tmp" file behind; remove_write_leftovers clears such files.
#pragma once

#include <string>

#include "vorl-store/src/backend.h"

namespace vorl_store {

class LocalBackend final : public Backend {
 public:
  explicit LocalBackend(std::string root) : root_(std::move(root)) {}

  IoResult<Bytes> read(const std::string& key) override;
  // A file longer than `most` is refused before it is read.
  IoResult<Bytes> read_within(const std::string& key, uint64_t least, uint64_t most) override;
  IoStatus write(const std::string& key, std::span<const uint8_t> bytes) override;
  IoStatus remove(const std::string& key) override;
  bool exists(const std::string& key) override;
  std::optional<uint64_t> len(const std::string& key) override;
  IoResult<std::vector<std::pair<std::string, uint64_t>>> list() override;

  const std::string& root() const { return root_; }

 private:
  std::string root_;
};

// Removes from `root` the ".{key}.tmp" files that writes cut off before
// their rename left behind, and returns the bytes they held. No other name
// is touched, and a missing root holds none. Call it only while no write of
// a backend on `root` is under way: the store does at open, under its lock,
// and at compact, with its writer drained. A file that will not go is left
// for the next call.
uint64_t remove_write_leftovers(const std::string& root);

}  // namespace vorl_store
