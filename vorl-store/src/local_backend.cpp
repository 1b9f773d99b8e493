/*
 * Keeps each value as a regular file directly under the root, named by its key. Every keyed call
 * first refuses a key that is not a plain file name; reads and writes then go through the shared
 * file helpers, the rest straight to system calls. Existence and length have no way to report an
 * error, so a refused key or failed stat reads as absent. The two directory scans skip links and
 * subdirectories.
 */
#include "vorl-store/src/local_backend.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <vector>

namespace vorl_store {

namespace {

// Keys name files directly inside the root: no separators, no hidden or
// temporary names, nothing that climbs out.
bool plain_key(const std::string& key) {
  // Refusing a leading dot also rules out ".", ".." and temporary names; a NUL would cut the path
  // short at c_str() and name another file.
  return !key.empty() && key[0] != '.' && key.find('/') == std::string::npos && key.find('\0') == std::string::npos;
}

IoError bad_key() { return IoError::invalid_input("store: backend key"); }

// The temporary name that a write of a plain key goes through (see
// replace_file): "." + key + ".tmp".
bool write_leftover(const std::string& name) {
  constexpr std::string_view TMP = ".tmp";
  // ".12.tmp" has 7 characters, more than 5, and yields the key "12"; "..tmp" has exactly 5, so
  // its key would be empty.
  return name.size() > 1 + TMP.size() && name[0] == '.' && name.ends_with(TMP) &&
         plain_key(name.substr(1, name.size() - 1 - TMP.size()));
}

}  // namespace

IoResult<Bytes> LocalBackend::read(const std::string& key) {
  if (!plain_key(key)) return bad_key();
  return read_file(root_ + "/" + key);
}

IoResult<Bytes> LocalBackend::read_within(const std::string& key, uint64_t, uint64_t most) {
  if (!plain_key(key)) return bad_key();
  return read_file(root_ + "/" + key, most);
}

IoStatus LocalBackend::write(const std::string& key, std::span<const uint8_t> bytes) {
  if (!plain_key(key)) return bad_key();
  return replace_file(root_, key, bytes);
}

IoStatus LocalBackend::remove(const std::string& key) {
  if (!plain_key(key)) return bad_key();
  if (::unlink((root_ + "/" + key).c_str()) != 0) return os_error(errno);
  return vorl::OK;
}

bool LocalBackend::exists(const std::string& key) {
  struct stat st;
  return plain_key(key) && ::stat((root_ + "/" + key).c_str(), &st) == 0;
}

std::optional<uint64_t> LocalBackend::len(const std::string& key) {
  struct stat st;
  if (!plain_key(key) || ::stat((root_ + "/" + key).c_str(), &st) != 0) return std::nullopt;
  return uint64_t(st.st_size);
}

IoResult<std::vector<std::pair<std::string, uint64_t>>> LocalBackend::list() {
  DIR* d = ::opendir(root_.c_str());
  if (!d) return os_error(errno);
  std::vector<std::pair<std::string, uint64_t>> out;
  for (;;) {
    // readdir returns null both at the end and on failure; only errno tells them apart, and lstat
    // below may have set it.
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (!e) {
      // Saved first, since closedir may change errno.
      const int err = errno;
      ::closedir(d);
      if (err != 0) return os_error(err);
      break;
    }
    std::string name = e->d_name;
    if (name.empty() || name[0] == '.' || !valid_utf8({reinterpret_cast<const uint8_t*>(name.data()), name.size()})) continue;
    struct stat st;
    if (::lstat((root_ + "/" + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    out.emplace_back(std::move(name), uint64_t(st.st_size));
  }
  // Directory order is unspecified; keys sort as text, so "10" comes before "2".
  std::sort(out.begin(), out.end());
  return out;
}

uint64_t remove_write_leftovers(const std::string& root) {
  DIR* d = ::opendir(root.c_str());
  if (!d) return 0;
  std::vector<std::string> found;
  while (struct dirent* e = ::readdir(d)) {
    // Only collected here, so that no file is unlinked while the scan is running.
    if (write_leftover(e->d_name)) found.emplace_back(e->d_name);
  }
  ::closedir(d);
  uint64_t freed = 0;
  for (const std::string& name : found) {
    const std::string path = root + "/" + name;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlink(path.c_str()) == 0) freed += uint64_t(st.st_size);
  }
  return freed;
}

}  // namespace vorl_store
