#include "vorl-store/src/store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "vorl-store/src/local_backend.h"

namespace vorl_store {

namespace {

// Drops a torn last line (a crash during an append leaves one without its
// line feed) from the text and cuts the file back to the last whole line,
// so that the next append starts a line of its own.
IoStatus cut_torn_tail(const std::string& path, Bytes& text) {
  size_t whole = text.size();
  while (whole > 0 && text[whole - 1] != '\n') --whole;
  if (whole == text.size()) return vorl::OK;
  text.resize(whole);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return os_error(errno);
  const bool ok = ::ftruncate(fd, off_t(whole)) == 0 && ::fsync(fd) == 0;
  const int err = errno;
  ::close(fd);
  if (!ok) return os_error(err);
  return vorl::OK;
}

}  // namespace

IoResult<std::unique_ptr<Store>> Store::open_with(const std::string& dir, std::unique_ptr<Backend> backend) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return os_error(ec.value());
  // Two handles on one directory would hand out the same ids: the lock
  // lives as long as the handle.
  const int lock = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (lock < 0) return os_error(errno);
  if (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(lock);
    if (err == EWOULDBLOCK) return IoError::other("store: the store is open elsewhere");
    return os_error(err);
  }
  // Under the lock no write of this directory is under way: what a killed
  // writer left goes before the table is opened.
  remove_leftovers(dir);
  auto table = Table::open(dir + "/table");
  if (!table.ok()) {
    ::close(lock);
    return table.error();
  }
  std::unique_ptr<Store> s(new Store(dir, std::shared_ptr<Backend>(std::move(backend)), std::move(*table), lock));
  const std::string index = dir + "/index";
  struct stat st;
  if (::stat(index.c_str(), &st) == 0) {
    Bytes text = VORL_TRY(read_file(index));
    VORL_TRY(cut_torn_tail(index, text));
    s->entries = VORL_TRY(read_index(text));
  }
  for (const Entry& e : s->entries)
    if (!e.deleted && !is_pack(e)) s->names[e.name] = e.id;
  s->drop_stale_fingerprints();
  s->writer = VORL_TRY(Writer::start(s->backend, dir, uint32_t(s->entries.size())));
  return s;
}

Store::~Store() {
  if (writer) (void)flush();
  cache.clear();
  pack_cache.reset();
  pending.clear();
  names.clear();
  entries.clear();
  backend.reset();
  writer.reset();
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

uint64_t Store::remove_leftovers(const std::string& dir) {
  // Only the local backend writes under "objects"; for a bucket the folder
  // is missing or holds nothing of this kind.
  uint64_t freed = remove_write_leftovers(dir + "/objects");
  const std::string table_tmp = dir + "/table.tmp";
  struct stat st;
  if (::lstat(table_tmp.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::unlink(table_tmp.c_str()) == 0)
    freed += uint64_t(st.st_size);
  return freed;
}

void Store::drop_stale_fingerprints() {
  // Fingerprints go into the table while their object is still being
  // written, so a process that ends first (killed, or its write failed)
  // leaves them under an id that no line names. That id is handed out again
  // and may end up on a small object in a pack, or on a pack, while the
  // backend key of the id may still hold the unfinished object's bytes.
  // Only objects stored under their own key are bases.
  table.drop_if([&](uint32_t id) {
    const Entry* e = entries.find(id);  // nullptr for lost ids and ids past the entries
    return !e || !own_key(*e);
  });
}

IoStatus Store::append_index(const std::string& dir, const Entry& e) { return append_index_text(dir, line(e)); }

IoStatus Store::write_sidecar(Backend& backend, uint32_t id, const std::string& text) {
  return backend.write(sidecar_key(id), {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

}  // namespace vorl_store
