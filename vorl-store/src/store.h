// An open object store: its records in memory, the fingerprint table, the
// small objects that wait for a flush, the decoded-object and pack caches,
// and the writer thread. The directory holds "index" and "table"; object
// bytes and sidecar texts live in the backend. One handle owns a directory
// at a time: the open takes an exclusive flock on the directory itself.
//
// A store is driven by one caller thread at a time; it takes no lock of its
// own. Releasing it runs its flush (the result ignored) and joins the writer
// thread last.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lib/base_delta.h"
#include "lib/base_index.h"
#include "parallel.h"
#include "vorl-store/src/backend.h"
#include "vorl-store/src/fingerprints.h"
#include "vorl-store/src/index.h"
#include "vorl-store/src/table.h"
#include "vorl-store/src/writer.h"

namespace vorl_store {

// The compressors of a store level (0 to 2): packs of small objects, and
// objects stored alone again by rebase.
struct LevelCompressors {
  vorl::LevelFn pack;
  vorl::LevelFn rebase;
};
const LevelCompressors& compressors(uint8_t level);

// A decoded object shared by the object cache and its users; its base index
// and its opened form are built at most once, on first use, even when
// several threads ask.
class Cached {
 public:
  explicit Cached(Bytes b) : bytes(std::move(b)) {}
  Cached(const Cached&) = delete;
  Cached& operator=(const Cached&) = delete;

  // The base index over the bytes.
  const vorl::BaseIndex& index();
  // The bytes as a writer of a container delta finds them
  // (vorl::open_writer_base): when they are a container that opens within
  // the budget of compressing them, their plain data and the base index
  // over it.
  const vorl::WriterBase& plain();

  const Bytes bytes;

 private:
  std::once_flag index_once_;
  std::once_flag plain_once_;
  vorl::BaseIndex index_;
  vorl::WriterBase plain_;
};

class Store {
 public:
  // The bound on the decoded bytes the object cache keeps: 256 MiB.
  static constexpr uint64_t CACHE_LIMIT = 268435456;
  // The most objects one fetch reads from the backend.
  static constexpr size_t CHAIN_CAP = 5;

  // Opens or creates the store in `dir` with the given backend.
  static IoResult<std::unique_ptr<Store>> open_with(const std::string& dir, std::unique_ptr<Backend> backend);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // A copy of the object's bytes. The caches are only caches: when memory
  // runs out (std::bad_alloc) they are dropped and the read runs once more,
  // its codec work on the calling thread alone; a second shortage goes on to
  // the caller.
  IoResult<Bytes> get(uint32_t id);
  // Drops the decoded objects and the pack kept for later reads.
  void drop_caches();
  // The decoded object of an id that is not packed, through its base chain.
  IoResult<std::shared_ptr<Cached>> fetch(uint32_t id);
  // Puts a decoded object into the object cache, evicting the oldest ones
  // past the bound; objects longer than the bound are not kept.
  // The cache is only a cache: when its list cannot grow it is emptied.
  void remember(uint32_t id, std::shared_ptr<Cached> cached) noexcept;
  // Writes the waiting objects as one pack; with none waiting, syncs the
  // table.
  IoStatus flush();
  // Marks an object deleted; its bytes stay in the backend until compact.
  IoStatus del(uint32_t id);
  // Stores a delta object again as a self-contained one.
  IoStatus rebase(uint32_t id);
  // Reads every live object back: the count read and the (id, message) of
  // each failure (bytes that do not restore to what the object's line
  // records, or that cannot be read); a writer failure is recorded under id
  // 0xFFFFFFFF. An object whose restore could not get its memory, with the
  // cache dropped, failed nothing: it goes to `unchecked` when given.
  using Failures = std::vector<std::pair<uint32_t, std::string>>;
  std::pair<uint64_t, Failures> verify(Failures* unchecked = nullptr);
  // Removes from the backend what no live object needs, and the temporary
  // files of writes that a killed process left; the bytes freed.
  IoResult<uint64_t> compact();
  // The bytes put of the live objects and the bytes they take in the
  // backend: (bytes, stored).
  std::pair<uint64_t, uint64_t> stats();
  // The id of the last live object put under the name, after the name's
  // tabs, line feeds and carriage returns become spaces.
  std::optional<uint32_t> id_of(std::string_view name) const;
  // Stores one named object; its id, or the error that stopped it.
  IoResult<uint32_t> put_bytes(std::string_view name, Bytes bytes);
  // Waits until the writer has written every queued job.
  IoStatus wait_writer() { return writer->wait_all(); }
  // At most two earlier live objects that share the most fingerprints with
  // a new object (the primary first), and the part of the fingerprints found
  // in the table at all. Changes nothing.
  Candidates candidates(std::span<const uint64_t> fingerprints) const;

  static IoStatus append_index(const std::string& dir, const Entry& e);
  static IoStatus write_sidecar(Backend& backend, uint32_t id, const std::string& text);

  // Lowers the object cache's bound (tests show eviction with small objects).
  void set_cache_limit(uint64_t limit) { cache_limit_ = limit; }

  // What a pack may hold: the objects whose lines name it, the count one
  // past their largest member index and the bytes their lengths add up to.
  // A pack whose own line was lost to a crash (the lines of one flush are a
  // prefix of what it wrote) may hold members whose lines were lost with
  // it: no more bytes than a flush packs beside them, FLUSH_BYTES +
  // SMALL_OBJECT, and no more than LOST_PACK_MEMBERS objects.
  static constexpr uint64_t LOST_PACK_MEMBERS = uint64_t(1) << 20;
  struct PackRoom {
    uint64_t bytes = 0;
    uint32_t count = 0;
  };
  PackRoom pack_room(uint32_t pack);
  void add_pack_room(uint32_t pack, PackRoom room);

  std::string dir;
  std::shared_ptr<Backend> backend;
  Entries entries;
  Table table;
  std::unordered_map<std::string, uint32_t> names;
  std::vector<std::pair<uint32_t, Bytes>> pending;
  uint64_t pending_bytes = 0;
  std::optional<std::pair<uint32_t, std::vector<Bytes>>> pack_cache;
  std::vector<std::pair<uint32_t, std::shared_ptr<Cached>>> cache;
  uint8_t level = 0;
  std::unique_ptr<Writer> writer;

 private:
  Store(std::string d, std::shared_ptr<Backend> b, Table t, int lock_fd)
      : dir(std::move(d)), backend(std::move(b)), table(std::move(t)), lock_fd_(lock_fd) {}
  std::shared_ptr<Cached> cached(uint32_t id) const;
  // Empties the table slots of ids that are not objects stored under their
  // own key: ids no line names, lost ids, packed objects and packs.
  void drop_stale_fingerprints();
  // Removes what a process killed during a write left in the directory: the
  // local objects' ".{key}.tmp" files (see remove_write_leftovers) and the
  // fingerprint table's "table.tmp". The bytes they held.
  static uint64_t remove_leftovers(const std::string& dir);
  IoResult<std::shared_ptr<Cached>> decode(uint32_t id, const Bytes& stored, std::shared_ptr<Cached> below);
  IoResult<Bytes> get_once(uint32_t id);
  void keep(uint32_t id, std::shared_ptr<Cached> cached);

  uint64_t cache_limit_ = CACHE_LIMIT;
  // The members' rooms by pack id, gathered from the entries at the first
  // pack read; a flush adds its pack's.
  std::optional<std::unordered_map<uint32_t, PackRoom>> pack_rooms_;
  int lock_fd_ = -1;
};

}  // namespace vorl_store
