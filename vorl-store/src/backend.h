// The store's backend: a flat key-value storage for object bytes, packs and
// sidecar texts. Keys are an id in decimal or an id followed by ".index".
// One backend object is shared by the store's caller thread, its writer
// thread and its read workers, so every implementation accepts concurrent
// calls.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "vorl-store/src/fs.h"

namespace vorl_store {

class Backend {
 public:
  virtual ~Backend() = default;
  // The whole value under the key; a missing key is an error.
  virtual IoResult<Bytes> read(const std::string& key) = 0;
  // The same, when the caller's records bound the value's length: a backend
  // that learns the length only from a remote answer refuses a value
  // shorter than `least` or longer than `most`, and never takes or sizes a
  // buffer beyond `most` on the answer's word. Local files, whose length is
  // their own, are simply read.
  virtual IoResult<Bytes> read_within(const std::string& key, uint64_t least, uint64_t most) {
    (void)least;
    (void)most;
    return read(key);
  }
  // Stores the bytes under the key, replacing an earlier value.
  virtual IoStatus write(const std::string& key, std::span<const uint8_t> bytes) = 0;
  // Deletes the key and its value.
  virtual IoStatus remove(const std::string& key) = 0;
  // Whether the key holds a value; any failure answers false.
  virtual bool exists(const std::string& key) = 0;
  // The size of the key's value; nothing when it is missing or unknown.
  virtual std::optional<uint64_t> len(const std::string& key) = 0;
  // Every key with its size.
  virtual IoResult<std::vector<std::pair<std::string, uint64_t>>> list() = 0;
};

}  // namespace vorl_store
