// The fingerprint table "table": an open-addressing hash table of
// (64-bit fingerprint, 32-bit id) slots in a memory-mapped file.
//
//   offset 0   u64 LE   capacity: slots, a power of two
//   offset 8   u64 LE   count: occupied slots as of the last sync
//   offset 16  12 bytes a slot: u64 LE key, u32 LE id (0xFFFFFFFF: empty)
//
// The file is exactly capacity x 12 + 16 bytes; a new table has 65536 slots.
// A key holds at most 8 ids: a ninth replaces the smallest. The table grows
// to twice its capacity when half full, through "table.tmp" and a rename.
// The header count is written only by a sync, so after a crash it may be
// stale: the open counts the occupied slots itself. Every probe stops after
// `capacity` slots. A file whose header does not fit its length is
// replaced by a new empty table, like a missing one: the table only guides
// the choice of delta bases.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "mmap.h"
#include "vorl-store/src/fs.h"

namespace vorl_store {

class Table {
 public:
  static constexpr uint64_t NEW_CAPACITY = 65536;
  static constexpr uint32_t EMPTY = 0xFFFFFFFF;
  static constexpr unsigned MAX_IDS_PER_KEY = 8;

  // Opens the table file, creating it with 65536 slots (through
  // "{path}.tmp" and a rename) when it is missing, shorter than 16 bytes, or
  // its capacity is not a power of two or does not fit its length. File
  // errors, a full disk among them, are returned.
  static IoResult<Table> open(const std::string& path);
  // A new, empty table file of `capacity` slots at `path` (truncated).
  static IoResult<Table> create(const std::string& path, uint64_t capacity);

  // Adds (key, id), growing the table first when it is half full.
  IoStatus insert(uint64_t key, uint32_t id);
  // The ids stored under the key, in probe order.
  std::vector<uint32_t> lookup(uint64_t key) const;
  // Writes count into the header and flushes the mapping; 0 or -1.
  int sync();
  // Empties every slot whose id `stale` picks, moving later slots of the
  // same probe runs back so that every other key is still found; the
  // number of slots emptied. Works in place: a crash part way leaves at
  // worst a slot twice, which lookups tolerate.
  uint64_t drop_if(const std::function<bool(uint32_t)>& stale);

  uint64_t capacity() const { return capacity_; }
  uint64_t count() const { return count_; }
  const std::string& path() const { return path_; }
  uint64_t slot_key(uint64_t i) const;
  uint32_t slot_id(uint64_t i) const;

 private:
  Table(std::string path, vorl::Mapping map, uint64_t capacity, uint64_t count)
      : path_(std::move(path)), map_(std::move(map)), capacity_(capacity), count_(count) {}
  void set_slot(uint64_t i, uint64_t key, uint32_t id);
  // Places (key, id) without growing; false when no empty slot was met and
  // the key holds fewer than 8 ids.
  bool place(uint64_t key, uint32_t id);
  // Empties slot i and closes the gap in its probe run.
  void erase(uint64_t i);
  IoStatus grow();

  std::string path_;
  vorl::Mapping map_;
  uint64_t capacity_ = 0;
  uint64_t count_ = 0;
};

}  // namespace vorl_store
